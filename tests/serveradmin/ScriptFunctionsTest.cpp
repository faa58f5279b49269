// The functions a script finds controls with, converts and cuts strings
// with, splits texts with and logs with, and the operations on controls.
// Each script logs what it sees; the test compares the lines.
#include "tests/serveradmin/AdminFixture.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/combobox.h>
#include <wx/radiobut.h>
#include <wx/simplebook.h>
#include <wx/textctrl.h>

// Scripts call the helper functions and log the results, and the tests compare those lines in
// order. Most scripts run at the top level, where the dialog's controls already exist and can be
// found and changed before the dialog is shown. Where the effect on real widgets matters, a step
// passed to runScript inspects or clicks the shown dialog and then sees it closed. Failures a
// script can cause, such as a bad position, a deleted tokenizer or a missing control, must reach
// it as errors it can catch, so the lines after them still run.
class ScriptFunctions : public AdminFixture {};

TEST_F(ScriptFunctions, StringsAndNumbers)
{
    // The raw string leaves the backslashes alone, so escapes such as \r\n and \xc3 are resolved
    // by the script engine and not by the C++ compiler.
    runTopLevel(R"(
        Log("SizeT(-1) " + to_string(SizeT(-1)));
        Log("SizeT(5) " + to_string(SizeT(5)));
        Log("SubStr(1, 5) " + SubStr("abc", 1, 5));
        Log("SubStr(3, 1) [" + SubStr("abc", 3, 1) + "]");
        Log("SubStr(2, -1) " + SubStr("abcdef", 2, -1));
        try { SubStr("abc", 4, 1); Log("no error"); } catch (e) { Log("SubStr(4, 1) out of range: ${e.what().find("substr") != -1}"); }
        try { SubStr("abc", -1, 1); Log("no error"); } catch (e) { Log("SubStr(-1, 1) out of range"); }
        Log("trim [" + RemoveCRLFAndTrim("  a\r\nb \r\n") + "]");
        Log("version " + GetClientVersion());
        Log("isMR3040 " + to_string(isMR3040()));
        Log("wxStringLen " + to_string(wxStringLen(wxString("h\xc3\xa9llo"))));
        Log("StdString " + StdString(wxString("h\xc3\xa9llo")));
        Log("not UTF-8 [" + StdString(wxString("\xff")) + "]");
        Log("100%s sure %d");
        LogError("an error %s");
    )");
    // SizeT(-1) wraps to the largest 64-bit value. SubStr cuts an excessive length at the end of
    // the text, so (1, 5) on "abc" gives "bc", and a length of -1 means the rest. A start equal to
    // the length gives an empty string; only a start beyond it is an error, and -1 wraps to such a
    // start. The trim example loses both line breaks, also the inner one, and then the outer
    // blanks. The accented letter is two bytes but one character, so wxStringLen gives 5.
    EXPECT_EQ(log.scriptLog(), (std::vector<std::string>{
                                   "SizeT(-1) 18446744073709551615",
                                   "SizeT(5) 5",
                                   "SubStr(1, 5) bc",
                                   "SubStr(3, 1) []",
                                   "SubStr(2, -1) cdef",
                                   "SubStr(4, 1) out of range: true",
                                   "SubStr(-1, 1) out of range",
                                   "trim [ab]",
                                   "version 5.5.3",
                                   "isMR3040 false",
                                   "wxStringLen 5",
                                   "StdString h\xc3\xa9llo",
                                   "not UTF-8 []",
                                   "100%s sure %d",
                               }));
    // The error is looked up in the whole log because it is not among the script's own lines
    // above. Its percent sign must stay as written, like the one passed to Log.
    const auto errors = log.containing("an error %s");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].level, wxLOG_Error);
    EXPECT_EQ(errors[0].function, "logError");
    EXPECT_EQ(errors[0].text, "an error %s");
}

TEST_F(ScriptFunctions, TokenizersBelongToTheDialog)
{
    // Reading a tokenizer uses it up: tokens() moves the position kept in the object, so a second
    // call with the same one would return an empty string.
    runTopLevel(R"(
        def tokens(t) {
            var out = "";
            while (HasMoreTokens(t)) { out += "[" + StdString(GetNextToken(t)) + "]"; }
            return out;
        }
        var comma = StringTokenizer("a,,b", ",");
        Log("comma " + tokens(comma));
        var blank = StringTokenizer("a  b ", " ");
        Log("blank " + tokens(blank));
        DeleteStringTokenizer(comma);
        DeleteStringTokenizer(comma);
        try { HasMoreTokens(comma); Log("no error"); } catch (e) { Log(e.what()); }
        try { GetNextToken(comma); Log("no error"); } catch (e) { Log(e.what()); }
        Log("the other lives " + to_string(HasMoreTokens(blank)));
        var again = StringTokenizer("x;y", ";");
        Log("a new one " + tokens(again));
        // Forgotten tokenizers go with the dialog.
        for (var i = 0; i < 100; ++i) { StringTokenizer("leak ${i}", " "); }
    )");
    // A comma keeps empty fields, so "a,,b" has three tokens, whereas a blank as the delimiter
    // swallows runs and the trailing blank. Deleting twice is harmless, but using a deleted
    // tokenizer raises an error that names the function called. The blank one reports false only
    // because it is used up; deleting its neighbour did not affect it.
    EXPECT_EQ(log.scriptLog(), (std::vector<std::string>{
                                   "comma [a][][b]",
                                   "blank [a][b]",
                                   "HasMoreTokens: the tokenizer was deleted",
                                   "GetNextToken: the tokenizer was deleted",
                                   "the other lives false",
                                   "a new one [x][y]",
                               }));
}

TEST_F(ScriptFunctions, FindingControls)
{
    // The wording changes its sense on the way: the first two lines negate is_var_null, so true
    // means found, while from "right class" down to "button" false means found.
    runTopLevel(R"(
        Log("static text by name " + to_string(!is_var_null(GetControl("captionText"))));
        Log("the dialog itself " + to_string(!is_var_null(GetControl("mainDialog"))));
        Log("by label " + to_string(Enable(GetControl("Apply now"), false)));
        Log("nothing " + to_string(is_var_null(GetControl("nothing has this"))));
        Log("wrong class " + to_string(is_var_null(CheckBox("nameText"))));
        Log("right class " + to_string(is_var_null(TextCtrl("nameText"))));
        Log("book " + to_string(is_var_null(Book("pages"))));
        Log("choice " + to_string(is_var_null(Choice("modeChoice"))));
        Log("combo " + to_string(is_var_null(ComboBox("hostCombo"))));
        Log("radio " + to_string(is_var_null(RadioButton("radioA"))));
        Log("button " + to_string(is_var_null(Button("applyButton"))));
        Log("a menu is no control " + to_string(is_var_null(GetControl("actionMenu"))));
    )");
    // "by label" is true because Enable reports whether the state changed, which also shows that
    // the label led to an enabled control. A typed lookup gives null when the name exists but
    // belongs to another class, as CheckBox("nameText") does. A menu is not a window and so is not
    // found either.
    EXPECT_EQ(log.scriptLog(), (std::vector<std::string>{
                                   "static text by name true",
                                   "the dialog itself true",
                                   "by label true",
                                   "nothing true",
                                   "wrong class true",
                                   "right class false",
                                   "book false",
                                   "choice false",
                                   "combo false",
                                   "radio false",
                                   "button false",
                                   "a menu is no control true",
                               }));
}

TEST_F(ScriptFunctions, ControlOperations)
{
    // Later lines build on earlier ones: "three" must be appended before it can be selected, and
    // the button is found as "Apply later" only after SetLabel has run.
    const std::string script = R"(
        SetValue(TextCtrl("nameText"), wxString("typed"));
        Log("text " + StdString(GetValue(TextCtrl("nameText"))));
        Append(Choice("modeChoice"), wxString("three"));
        SetStringSelection(Choice("modeChoice"), wxString("three"));
        Log("choice " + to_string(GetSelection(Choice("modeChoice"))));
        SetSelection(Choice("modeChoice"), 7);
        SetSelection(Choice("modeChoice"), -2);
        Log("choice still " + to_string(GetSelection(Choice("modeChoice"))));
        SetSelection(Choice("modeChoice"), 1);
        Log("book " + to_string(SetSelection(Book("pages"), SizeT(1))));
        Log("book beyond its pages " + to_string(SetSelection(Book("pages"), SizeT(-1))));
        SetValue(CheckBox("enableCheck"), true);
        Log("checked " + to_string(IsChecked(CheckBox("enableCheck"))));
        SetValue(RadioButton("radioB"), true);
        Log("radio " + to_string(GetValue(RadioButton("radioA"))) + " " + to_string(GetValue(RadioButton("radioB"))));
        Clear(ComboBox("hostCombo"));
        Append(ComboBox("hostCombo"), wxString("beta"));
        SetStringSelection(ComboBox("hostCombo"), wxString("beta"));
        Log("combo " + StdString(GetValue(ComboBox("hostCombo"))));
        SetValue(ComboBox("hostCombo"), wxString("gamma"));
        SetLabel(Button("applyButton"), "Apply later");
        Log("enable " + to_string(Enable(GetControl("Apply later"), false)));
        // A control that is not there is a script error; nothing is touched.
        try { SetValue(TextCtrl("missing"), wxString("x")); Log("no error"); } catch (e) { Log("null to a reference"); }
        try { Clear(ComboBox("nameText")); Log("no error"); } catch (e) { Log(e.what()); }
        try { SetLabel(Button("missing"), "x"); Log("no error"); } catch (e) { Log(e.what()); }
        try { Append(Choice("missing"), wxString("x")); Log("no error"); } catch (e) { Log(e.what()); }
    )";
    // The script's changes are checked on the widgets themselves, since its getters alone could
    // agree with its setters without the dialog having changed.
    runScript(script, [](wxDialog* dialog) {
        EXPECT_EQ(find<wxTextCtrl>(dialog, "nameText")->GetValue(), "typed");
        EXPECT_EQ(find<wxChoice>(dialog, "modeChoice")->GetCount(), 3u);
        // Index 1 comes from the last valid call. The earlier 7, past the three entries, and -2,
        // below wxNOT_FOUND, were ignored and left 2 selected.
        EXPECT_EQ(find<wxChoice>(dialog, "modeChoice")->GetSelection(), 1);
        EXPECT_EQ(find<wxSimplebook>(dialog, "pages")->GetSelection(), 1);
        EXPECT_TRUE(find<wxCheckBox>(dialog, "enableCheck")->IsChecked());
        EXPECT_TRUE(find<wxRadioButton>(dialog, "radioB")->GetValue());
        // "gamma" was set as free text, so it shows in the field without joining the list, which
        // still holds only "beta".
        EXPECT_EQ(find<wxComboBox>(dialog, "hostCombo")->GetValue(), "gamma");
        EXPECT_EQ(find<wxComboBox>(dialog, "hostCombo")->GetCount(), 1u);
        auto* apply = find<wxButton>(dialog, "applyButton");
        EXPECT_EQ(apply->GetLabel(), "Apply later");
        EXPECT_FALSE(apply->IsEnabled());
        closeDialog(dialog);
    });
    // For a book, SetSelection returns the page shown before, here 0, or -1 for a page that does
    // not exist, in which case the book stays on page 1. Setting radioB clears radioA, as they
    // exclude each other. A control of the wrong class arrives as null, so Clear on "nameText"
    // gives the same error as a missing name.
    EXPECT_EQ(log.scriptLog(), (std::vector<std::string>{
                                   "text typed",
                                   "choice 2",
                                   "choice still 2",
                                   "book 0",
                                   "book beyond its pages -1",
                                   "checked true",
                                   "radio false true",
                                   "combo beta",
                                   "enable true",
                                   "null to a reference",
                                   "Clear: the control is null",
                                   "SetLabel: the control is null",
                                   "Append: the control is null",
                               }));
}

TEST_F(ScriptFunctions, CloseOnTheDialogEndsItAndOnAControlDoesNothing)
{
    // Both closes happen in the callback, while the dialog is running, so the first can be shown
    // to leave it open and the second to end it.
    const std::string script = R"(
        def buttonClicked(name) {
            if (name == "applyButton") { Log("close a button " + to_string(Close(GetControl("applyButton"), false))); }
            if (name == "wxID_CANCEL") { Close(GetControl("mainDialog"), false); }
        }
    )";
    runScript(script, [](wxDialog* dialog) {
        click(dialog, "applyButton");
        // This has to be checked between the two clicks; afterwards the dialog has ended and
        // nothing would tell which click did it.
        EXPECT_TRUE(stillRunning(dialog));
        click(dialog, "wxID_CANCEL");
        EXPECT_FALSE(stillRunning(dialog));
    });
        // Nothing handles a control's close request: the toolkit says false.
    EXPECT_EQ(log.scriptLog(), (std::vector<std::string>{"close a button false"}));
}

// The administration dialog's life: the password prompt, deciphering,
// loading, the script's top level, its callbacks, and every way it fails.
#include "script/Limits.h"
#include "tests/serveradmin/AdminFixture.h"

#include <wx/button.h>
#include <wx/textctrl.h>
#include <wx/textdlg.h>

namespace {

// Joins copies of a text; zero times gives an empty string. The unit counts as a whole, so 57
// copies of the two bytes of an accented letter make 57 characters but 114 bytes.
std::string repeat(const std::string& unit, size_t times)
{
    // Grows by appending, so the 100000 nested elements of a later test cost time in proportion to
    // their length.
    std::string out;
    for (size_t i = 0; i < times; ++i)
        out += unit;
    return out;
}

} // namespace

// Gives these tests their suite name. The frame, the locale, the log recorder and the modal driver
// come from the base class, whose teardown also checks that no test leaves a description loaded.
class AdminDialog : public AdminFixture {};

// Follows one dialog from the script's top level to its closing. Each control is operated in turn,
// and the script's own log shows which callback ran, with which arguments and in which order.
TEST_F(AdminDialog, TheScriptRunsTheDialogThroughItsControls)
{
    // The counter is a global, so it outlives a single callback: two clicks on the apply button
    // take it from 0 to 2. Only the OK branch closes the dialog, which is why Cancel can be shown
    // to do nothing by itself.
    const std::string script = R"(
        SetValue(TextCtrl("nameText"), wxString("from the top level"));
        Log("password " + GetAdminPassword());
        global clicks = 0;
        def buttonClicked(name) {
            Log("button " + name);
            if (name == "applyButton") {
                clicks += 1;
                SetValue(TextCtrl("nameText"), wxString("applied ${clicks}"));
            }
            if (name == "wxID_OK") { Close(GetControl("mainDialog"), true); }
        }
        def choiceSelected(name, item) { Log("choice " + name + " " + item); }
        def checkClicked(name, checked) { Log("check " + name + " " + to_string(checked)); }
        def radioButtonClicked(name) { Log("radio " + name); }
    )";
    // The checks below live in a step that runs only if the dialog opens. Without this flag a
    // dialog that never appeared would skip them unnoticed.
    bool ran = false;
    runScript(script, [&](wxDialog* dialog) {
        ran = true;
        EXPECT_EQ(dialog->GetTitle(), "Nimbrel Configuration for Lab hub");
        EXPECT_EQ(dialog->GetParent(), frame);
        EXPECT_TRUE(dialog->IsShown());
        // The description gives this field the value "initial", so the other text shows that the
        // top level ran before the dialog was handed over.
        EXPECT_EQ(find<wxTextCtrl>(dialog, "nameText")->GetValue(), "from the top level");
        saveScreenshot(dialog, "admin-dialog");

        click(dialog, "applyButton");
        click(dialog, "applyButton");
        // Reading "applied 2" after two clicks shows that both callbacks ran against the same
        // script state, and that they had finished when the click returned.
        EXPECT_EQ(find<wxTextCtrl>(dialog, "nameText")->GetValue(), "applied 2");
        // Indexes count from 0 and the items are one and two, so index 1 must reach the script as
        // the text "two".
        choose(dialog, "modeChoice", 1);
        tick(dialog, "enableCheck", true);
        tick(dialog, "enableCheck", false);
        pick(dialog, "radioB");
        // The standard buttons call the script and end nothing by themselves.
        click(dialog, "wxID_CANCEL");
        // The check handles waiting events before it looks, so a close that was merely queued by
        // the Cancel button would be noticed here.
        EXPECT_TRUE(stillRunning(dialog));
        // The script closes the dialog from the OK button's callback.
        click(dialog, "wxID_OK");
        EXPECT_FALSE(stillRunning(dialog));
    });
    EXPECT_TRUE(ran);
    // Compares the whole list, so an extra, missing or reordered callback fails as well. The line
    // from the top level has to come before those of the callbacks.
    EXPECT_EQ(log.scriptLog(), (std::vector<std::string>{
                                   "password s3cret admin",
                                   "button applyButton",
                                   "button applyButton",
                                   "choice modeChoice two",
                                   "check enableCheck true",
                                   "check enableCheck false",
                                   "radio radioB",
                                   "button wxID_CANCEL",
                                   "button wxID_OK",
                               }));
    EXPECT_EQ(log.countLevel(wxLOG_Error), 0u);
}

// Cancelling must leave no trace: no message box, no request to the hub and no log line.
TEST_F(AdminDialog, CancelAtThePromptEndsEverythingSilently)
{
    // No step for the main dialog is queued, since the prompt is the only dialog this test should
    // meet.
    driver.expect("", [](wxDialog* prompt) { prompt->EndModal(wxID_CANCEL); });
    // The script would send a request as soon as its top level ran, so a request count of zero
    // also proves that it never started. The bytes themselves are valid for the password.
    const std::vector<uint8_t> bytes = enciphered(kPassword, adminDescription("RemoteExec(\"x\");"));
    {
        ServerAdminController admin(frame, bytes.data(), static_cast<int>(bytes.size()), kConnection, kHub);
    }
    // Events may still be queued when the controller is gone. They have to be handled before a
    // count of zero means anything.
    pumpGui();
    EXPECT_EQ(driver.entered(), 1);
    EXPECT_EQ(events.count(EVT_DISPLAY_SINGLE_MESSAGE_BOX), 0u);
    EXPECT_EQ(events.count(EVT_REMOTE_EXEC_REQUEST), 0u);
    EXPECT_TRUE(log.lines().empty());
}

// Several ways for the typed password not to fit the data must all look the same to the user: one
// message box, no dialog, nothing left loaded and no request sent.
TEST_F(AdminDialog, AWrongPasswordIsToldAndNothingIsLoadedOrSent)
{
    const std::string description = adminDescription("RemoteExec(\"top level\");");
    // One more than the 56 bytes that a Blowfish key can have at most.
    const std::string fiftySeven(57, 'p');
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::string typed;
    };
    // The first case of 57 characters passes the description in the clear, so code that carried on
    // with undeciphered bytes would load it and be caught. The last case has 57 characters as
    // well, but 114 bytes in UTF-8.
    const Case cases[] = {
        {"another password", enciphered(kPassword, description), "not the password"},
        {"an empty description", {}, kPassword},
        {"a zero byte before xml", enciphered(kPassword, std::string("\0", 1) + description), kPassword},
        // No Blowfish key: refused without deciphering anything.
        {"a password of 57 characters", std::vector<uint8_t>(description.begin(), description.end()), fiftySeven},
        {"a password of 57 non-ASCII characters", enciphered(kPassword, description), repeat("\xc3\xa9", 57)},
    };
    size_t boxes = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The driver's count keeps growing over the cases, so each case compares with its own
        // starting value.
        const int prompts = driver.entered();
        // The null step means that no main dialog is expected after the prompt.
        runDialog(c.bytes, wxString::FromUTF8(c.typed), nullptr);
        pumpGui();
        EXPECT_EQ(driver.entered(), prompts + 1) << "only the prompt";
        // Events are not cleared between cases, so the expected total grows by one each time.
        // Stopping here on a mismatch keeps the next line from taking the last element of an empty
        // list.
        ASSERT_EQ(events.count(EVT_DISPLAY_SINGLE_MESSAGE_BOX), ++boxes);
        const MessageBoxEvent box = events.payloads<MessageBoxEvent>(EVT_DISPLAY_SINGLE_MESSAGE_BOX).back();
        EXPECT_EQ(box.message, "That password is not correct");
        EXPECT_EQ(box.style, 516);
        EXPECT_EQ(leftLoaded(), "");
    }
    {
        // No data at all, whatever the size claims.
        driver.expect("", [](wxDialog* prompt) {
            dynamic_cast<wxTextEntryDialog*>(prompt)->SetValue(kPassword);
            prompt->EndModal(wxID_OK);
        });
        // The size says 100 bytes but the pointer is null, so the pointer has to be checked before
        // the size is believed.
        ServerAdminController admin(frame, nullptr, 100, kConnection, kHub);
    }
    pumpGui();
    // Five cases have left five boxes, so this one is the sixth.
    EXPECT_EQ(events.count(EVT_DISPLAY_SINGLE_MESSAGE_BOX), boxes + 1);
    // Every usable description above sends a request from its top level, so zero over the whole
    // test means that no script was ever started.
    EXPECT_EQ(events.count(EVT_REMOTE_EXEC_REQUEST), 0u);
    EXPECT_EQ(log.countLevel(wxLOG_Error), 0u) << "a wrong password is a message, not an error record";
}

// Here the password is right and the description or its script is at fault. Each case must end
// with one error line that names the function reporting it, without a dialog, a message box or
// leftovers.
TEST_F(AdminDialog, FailuresLogTheirLineShowNothingAndLeaveNothingLoaded)
{
    const std::string dialogOnly = "<object class=\"wxDialog\" name=\"mainDialog\"><title>x</title></object>\n";
    // Each entity from b to h repeats the one before it 16 times, so the title asks for 16 to the
    // 7th power, 268435456 copies of a. A parser that expanded it in full would exhaust memory
    // long before the end.
    const std::string laughs = "<?xml version=\"1.0\"?>\n<!DOCTYPE resource [\n"
                               " <!ENTITY a \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\">\n"
                               " <!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">\n"
                               " <!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">\n"
                               " <!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">\n"
                               " <!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\">\n"
                               " <!ENTITY f \"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\">\n"
                               " <!ENTITY g \"&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;\">\n"
                               " <!ENTITY h \"&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;\">\n"
                               "]>\n<resource><object class=\"wxDialog\" name=\"mainDialog\"><title>&h;</title>"
                               "</object></resource>\n";
    // Well-formed XML whose only fault is its depth of 100000 elements. Code that handles each
    // level by recursion could run out of stack on it.
    const std::string deep = "<?xml version=\"1.0\"?><resource>" + repeat("<object class=\"wxPanel\">", 100000) +
                             repeat("</object>", 100000) + "</resource>";
    // The line is a part of the expected log text, not all of it, because script errors continue
    // with the engine's own message.
    struct Case {
        const char* name;
        std::string description;
        const char* line;
        const char* function;
    };
    const char* const loadFailed = "serverAdmin failed to load, did you enter the correct password?";
    // The cases go from text that cannot be loaded, through descriptions lacking a dialog or a
    // script, to scripts that fail to parse or throw. The last one logs before it throws, so it
    // fails while already running.
    const Case cases[] = {
        {"xml, but no description", "this mentions xml and is nothing", loadFailed, "ServerAdminController"},
        {"not UTF-8", "<?xml version=\"1.0\"?><resource>\xff\xfe</resource>", loadFailed, "ServerAdminController"},
        {"entities that expand without bound", laughs, loadFailed, "ServerAdminController"},
        {"elements nested without bound", deep, loadFailed, "ServerAdminController"},
        {"no mainDialog", descriptionWith("<object class=\"wxPanel\" name=\"other\"/>\n", "Log(\"x\");"),
         "No serverAdminDialog found in admin script!", "ServerAdminController"},
        {"no script", descriptionWith(dialogOnly, nullptr), "There is no script associated with this admin gui!",
         "scriptDialogSetup"},
        {"a syntax error", adminDescription("def ( {"), "scriptDialogSetup caught script exception ",
         "scriptDialogSetup"},
        {"an error at the top level", adminDescription("Log(\"before\"); throw(\"boom\");"),
         "scriptDialogSetup caught script exception ", "scriptDialogSetup"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each case with an empty log. Several cases share the same message, and the count
        // of exactly one below would otherwise include earlier ones.
        log.clear();
        const int entered = driver.entered();
        runDialog(enciphered(kPassword, c.description), kPassword, nullptr);
        pumpGui();
        // One more dialog than before is the password prompt, so the main dialog did not open.
        EXPECT_EQ(driver.entered(), entered + 1) << "the dialog is never shown";
        const auto lines = log.containing(c.line);
        // Has to stop the test on a mismatch, because the checks below read the first element.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, wxLOG_Error);
        EXPECT_EQ(lines[0].function, c.function);
        EXPECT_EQ(leftLoaded(), "") << "a second dialog can use the same names";
        EXPECT_EQ(events.count(EVT_DISPLAY_SINGLE_MESSAGE_BOX), 0u);
    }
    EXPECT_EQ(log.count("syntax"), 0u) << "the parse error is the engine's own text";
}

// A description that arrives while a dialog is open is dropped with a warning, not queued, and the
// block ends with the first dialog.
TEST_F(AdminDialog, OneDialogAtATime)
{
    // Valid bytes with the right password, so being busy is the only reason left for turning this
    // description down.
    const std::vector<uint8_t> bytes = enciphered(kPassword, adminDescription("Log(\"top\");"));
    runScript("Log(\"top\");", [&](wxDialog* dialog) {
        // Taken inside the running step, so it already includes the first prompt and the first
        // dialog. Any further prompt would raise it.
        const int entered = driver.entered();
        {
            // The hub may send its dialog again at any moment; this one runs
            // inside the first one's modal loop.
            ServerAdminController second(frame, bytes.data(), static_cast<int>(bytes.size()), 9, "Other hub");
        }
        EXPECT_EQ(driver.entered(), entered) << "no second password prompt";
        // The warning names the hub and the connection of the dropped description, not those of
        // the dialog that is open.
        const auto dropped = log.containing("the one of Other hub (connection 9) is dropped");
        ASSERT_EQ(dropped.size(), 1u);
        EXPECT_EQ(dropped[0].level, wxLOG_Warning);
        EXPECT_NE(find<wxButton>(dialog, "applyButton"), nullptr) << "the first one's description is still there";
        closeDialog(dialog);
    });
    // Once it has ended, the next one runs.
    bool secondRan = false;
    runScript("Log(\"again\");", [&](wxDialog* dialog) {
        secondRan = true;
        closeDialog(dialog);
    });
    EXPECT_TRUE(secondRan);
    // The dropped description logs "top" too, so a second "top" in this list would mean that its
    // script had run after all.
    EXPECT_EQ(log.scriptLog(), (std::vector<std::string>{"top", "again"}));
}

// A script without callbacks is allowed. Each event then gives one error line and the dialog keeps
// running.
TEST_F(AdminDialog, WithoutCallbacksEveryEventLogsOneLineAndTheDialogStays)
{
    // The names of controls reach the log as arguments, never as its format.
    const std::string item = "<object class=\"sizeritem\">";
    // A button name and a choice item contain printf directives. Used as a format they would be
    // replaced or would read arguments that do not exist; passed as arguments they arrive in the
    // log unchanged.
    const std::string objects = "<object class=\"wxDialog\" name=\"mainDialog\"><object class=\"wxBoxSizer\">" + item +
                                "<object class=\"wxButton\" name=\"odd%s%n\"><label>odd</label></object></object>" +
                                item + "<object class=\"wxButton\" name=\"wxID_OK\"><label>OK</label></object></object>" +
                                item + "<object class=\"wxChoice\" name=\"modeChoice\"><content><item>%d</item>"
                                       "</content></object></object>" +
                                item + "<object class=\"wxCheckBox\" name=\"enableCheck\"/></object>" + item +
                                "<object class=\"wxRadioButton\" name=\"radioA\"/></object></object></object>\n";
    runDialog(enciphered(kPassword, descriptionWith(objects, "Log(\"no callbacks\");")), kPassword,
              [](wxDialog* dialog) {
                  click(dialog, "odd%s%n");
                  click(dialog, "wxID_OK");
                  choose(dialog, "modeChoice", 0);
                  tick(dialog, "enableCheck", true);
                  pick(dialog, "radioA");
                  // After five failed callbacks the modal loop must still be running.
                  EXPECT_TRUE(stillRunning(dialog));
                  // This script has nothing that closes the dialog, so the step has to do it.
                  closeDialog(dialog);
                  EXPECT_FALSE(stillRunning(dialog));
              });
    struct Expected {
        const char* start;
        const char* function;
    };
    // In the order of the events above, each with the function that logs it. The check box shows
    // its state as 1, and the choice shows the item's text, here the literal %d.
    const Expected expected[] = {
        {"buttonClicked (odd%s%n) script failed, ", "handleButtonClicked"},
        {"buttonClicked (wxID_OK) script failed, ", "handleButtonClicked"},
        {"choiceSelected(modeChoice, %d) script failed, ", "handleChoiceSelected"},
        {"checkClicked(enableCheck, 1) script failed, ", "handleCheckBoxClicked"},
        {"radioButtonClicked(radioA) script failed, ", "handleRadioButtonClicked"},
    };
    std::vector<RecordLog::Line> errors;
    // Other levels are left out so that the errors can be compared one by one with the table.
    for (const RecordLog::Line& line : log.lines()) {
        if (line.level == wxLOG_Error)
            errors.push_back(line);
    }
    // Equal sizes are needed before the loop, which uses one index for both lists.
    ASSERT_EQ(errors.size(), std::size(expected));
    for (size_t i = 0; i < errors.size(); ++i) {
        SCOPED_TRACE(expected[i].start);
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix.
        EXPECT_EQ(errors[i].text.rfind(expected[i].start, 0), 0u) << errors[i].text;
        EXPECT_NE(errors[i].text.find("Can not find object"), std::string::npos) << errors[i].text;
        EXPECT_EQ(errors[i].function, expected[i].function);
    }
}

// The callback is found by name at each event. Had the function been kept from the first click,
// the log would show "first" twice.
TEST_F(AdminDialog, CallbacksAreLookedUpAtEveryEvent)
{
    // A global holding a function serves as the callback and replaces itself.
    const std::string script = R"(
        global buttonClicked = fun(name) {
            Log("first " + name);
            buttonClicked = fun(name) { Log("second " + name); };
        };
    )";
    runScript(script, [](wxDialog* dialog) {
        click(dialog, "applyButton");
        click(dialog, "applyButton");
        closeDialog(dialog);
    });
    EXPECT_EQ(log.scriptLog(), (std::vector<std::string>{"first applyButton", "second applyButton"}));
}

// Running out of steps ends the one callback, not the dialog: the next event calls the script
// again and succeeds.
TEST_F(AdminDialog, ACallbackThatHitsALimitLeavesTheDialogUsable)
{
    script::Limits small;
    // Enough for the ordinary callback, while the endless loop is cut off after a bounded amount
    // of work.
    small.steps = 200000;
    // Set before the dialog is created and held until the test ends, so that it covers both
    // callbacks.
    const ScopedEngineLimits limits(small);
    const std::string script = R"(
        def buttonClicked(name) {
            if (name == "applyButton") { while (true) { } }
            Log("still usable after ${name}");
        }
    )";
    runScript(script, [](wxDialog* dialog) {
        click(dialog, "applyButton");
        EXPECT_TRUE(stillRunning(dialog));
        // A second event after the failure shows that the used-up steps do not count against later
        // callbacks.
        click(dialog, "wxID_CANCEL");
        closeDialog(dialog);
    });
    const auto failed = log.containing("buttonClicked (applyButton) script failed, ");
    // Only the apply button fails; a failure in the second callback would carry the other button's
    // name.
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, wxLOG_Error);
    EXPECT_EQ(log.scriptLog(), (std::vector<std::string>{"still usable after wxID_CANCEL"}));
}

TEST_F(AdminDialog, ScriptTextOutsideTheLocaleRunsAsUtf8)
{
    // Under the "C" locale the text cannot be converted; it must still run.
    ASSERT_NE(std::setlocale(LC_CTYPE, "C"), nullptr);
    // The greeting has 9 characters, but two of them take two bytes each in UTF-8: 2 + 2 + 2 + 1 +
    // 4 = 11. The script's size counts bytes, so 11 shows that the text arrived without
    // conversion. The teardown restores the locale.
    runTopLevel("var greeting = \"gr\xc3\xbc\xc3\x9f dich\"; Log(greeting); Log(\"len ${greeting.size()}\");");
    EXPECT_EQ(log.scriptLog(), (std::vector<std::string>{"gr\xc3\xbc\xc3\x9f dich", "len 11"}));
}

// The specify-hubs dialog: rows from the configuration, adding and removing
// hubs (the events sent, the rows shown, bad input refused), the Delete key,
// closing, and the reverse-lookup switches.
#include "connection/ManualLookupService.h"
#include "gui/SpecifyHubsDialogController.h"
#include "tests/gui/GuiFixture.h"
#include "tests/support/EventPump.h"

#include <wx/button.h>
#include <wx/notebook.h>
#include <wx/stattext.h>
#include <wx/uiaction.h>
#include <wx/xrc/xmlres.h>

using namespace std::chrono_literals;

namespace {

// Holds neither a comma nor a colon, so it can stand in the stored comma-separated list as one
// entry. The tests use it both as typed input, which is refused, and as a stored row, which can
// still be removed.
const char* const kFindwellId = "abcdefghij-klmnopqrst"; // 21 characters, one hyphen

// Copies the texts in the order the list shows them. The list sorts itself, so expected values are
// written in sorted order, not in the order of the configuration string or of the adds.
std::vector<wxString> rows(wxListBox* list)
{
    std::vector<wxString> out;
    for (unsigned i = 0; i < list->GetCount(); ++i)
        out.push_back(list->GetString(i));
    return out;
}

wxListBox* listOf(wxDialog* dialog)
{
    return XRCCTRL(*dialog, "listBox", wxListBox);
}

// The prompt's own texts: the starting value and the message above it.
struct SeenPrompt {
    wxString caption, message, start;
};

// Answers the prompt without showing it: inside wxTEST_DIALOG the modal hook calls OnInvoked, and
// its return value becomes the result of ShowModal. OnInvoked is const, so what it saw leaves
// through the seen pointer; the caller owns that object and must keep it alive until the macro
// ends. A null pointer means nobody wants the texts.
class ExpectPrompt : public wxExpectModalBase<wxTextEntryDialog, ExpectPrompt> {
public:
    ExpectPrompt(const wxString& value, int id, SeenPrompt* seen) : value(value), id(id), seen(seen) {}

protected:
    int OnInvoked(wxTextEntryDialog* dialog) const override
    {
        // Read before SetValue below, or start would hold the answer instead of the text the
        // prompt opened with.
        if (seen != nullptr) {
            seen->caption = dialog->GetTitle();
            seen->start = dialog->GetValue();
            // The message may be spread over several static texts, one for each line, so they are
            // joined with no separator. The text is appended, so each SeenPrompt should serve one
            // prompt only.
            for (wxWindow* child : dialog->GetChildren()) {
                if (auto* text = dynamic_cast<wxStaticText*>(child))
                    seen->message += text->GetLabelText();
            }
        }
        dialog->SetValue(value);
        return id;
    }

private:
    wxString value;
    int id;
    SeenPrompt* seen;
};

// Replaces the selection from code, without mouse or keyboard. The ASSERT leaves only this helper,
// so after a missing text the calling test goes on with the rows selected so far.
void selectRows(wxListBox* list, std::initializer_list<const char*> texts)
{
    // The list takes multiple selections, so SetSelection adds to what is there; without this,
    // rows from an earlier call would stay selected.
    list->DeselectAll();
    for (const char* text : texts) {
        // The second argument makes the search case-sensitive. One test holds both "Hub:1" and
        // "hub:1", and a search that ignores case could pick the wrong twin.
        const int row = list->FindString(text, true);
        ASSERT_NE(row, wxNOT_FOUND) << text;
        list->SetSelection(row, true);
    }
}

} // namespace

// Runs the dialog together with the service that stores its hubs. With both in place a test can
// follow an add or a removal from the button through the event to the stored list and back to the
// rows.
class SpecifyHubs : public GuiFixture {
protected:
    void SetUp() override
    {
        GuiFixture::SetUp();
        create();
        // Keeps the list, as in the program: the dialog shows what it stored.
        manual = std::make_unique<ManualLookupService>(&app);
    }
    void TearDown() override
    {
        // Undoes SetUp in reverse: the service was given the address of app, so it goes before the
        // base fixture is torn down.
        manual.reset();
        GuiFixture::TearDown();
    }

    std::unique_ptr<ManualLookupService> manual;

    // Runs the dialog for real; step acts inside its modal loop. The dialog
    // is closed afterwards unless the step closed it.
    void run(std::function<void(wxDialog*)> step)
    {
        ModalDriver driver;
        // The step has to be registered before the controller is built, because building it opens
        // the dialog and blocks there until the dialog closes.
        driver.expect("specifyHubsDialog", [&](wxDialog* dialog) {
            step(dialog);
            // Two tests close the dialog within their step, by its Close button and by Escape. A
            // failed ASSERT in a step returns only from that step's lambda, so this close also
            // ends the modal loop then and keeps the test from hanging.
            if (dialog->IsModal())
                closeModalDialog(dialog, wxID_OK);
        });
        SpecifyHubsDialogController hubs(controller->frame(), &app);
        // Reached after the dialog has closed; a step still pending would mean that its checks did
        // not run.
        EXPECT_EQ(driver.pendingSteps(), 0u);
    }

    // Presses Add and answers the prompt; a refusal comes as a message box,
    // which seen receives.
    void add(wxDialog* dialog, const wxString& value, int answer = wxID_OK,
             std::vector<SeenMessageBox>* refused = nullptr, SeenPrompt* prompt = nullptr)
    {
        // wxTEST_DIALOG fails both when an expected dialog stays away and when an unexpected one
        // appears. So the choice of branch is itself a check: with refused set, a message box must
        // follow the prompt, and without it none may. The pumping is part of the tested expression
        // so that a dialog raised by a queued event still meets the hook, and the extra
        // parentheses keep the comma from splitting the macro's arguments.
        if (refused != nullptr) {
            wxTEST_DIALOG((pressButton(dialog, "addButton"), pumpGui()), ExpectPrompt(value, answer, prompt),
                          ExpectMessageBox(wxID_OK, refused));
        } else {
            wxTEST_DIALOG((pressButton(dialog, "addButton"), pumpGui()), ExpectPrompt(value, answer, prompt));
        }
    }
};

TEST_F(SpecifyHubs, FillsFromTheConfigurationAsDescribed)
{
    // The value is out of order, has an empty part between two commas and mixes upper and lower
    // case. The ReverseLookup key is left unwritten, so its box must show the default, off, while
    // the SSL box shows the stored true.
    app.configWriteString("/Settings/ManualHubs", "b:2,,A:1,a:3");
    app.configWriteBool("/General/SSLReverseLookup", true);
    run([&](wxDialog* dialog) {
        EXPECT_EQ(dialog->GetTitle(), "Specify Hubs");
        wxListBox* list = listOf(dialog);
        ASSERT_NE(list, nullptr);
        // GTK sorts without regard to case; the empty part stays a row.
        EXPECT_EQ(rows(list), (std::vector<wxString>{"", "A:1", "a:3", "b:2"}));
        EXPECT_TRUE(list->HasFlag(wxLB_MULTIPLE));
        EXPECT_TRUE(list->HasFlag(wxLB_SORT));
        EXPECT_EQ(list->GetMinSize(), wxSize(320, 100));
        EXPECT_FALSE(XRCCTRL(*dialog, "reverseCheckBox", wxCheckBox)->IsChecked());
        EXPECT_TRUE(XRCCTRL(*dialog, "sslReverseCheckBox", wxCheckBox)->IsChecked());
        auto* notebook = XRCCTRL(*dialog, "notebook", wxNotebook);
        ASSERT_NE(notebook, nullptr);
        ASSERT_EQ(notebook->GetPageCount(), 2u);
        EXPECT_EQ(wxStripMenuCodes(notebook->GetPageText(0)), "Hubs");
        EXPECT_EQ(wxStripMenuCodes(notebook->GetPageText(1)), "Advanced");
        EXPECT_EQ(notebook->GetPage(0)->GetName(), "panel1");
        EXPECT_EQ(notebook->GetPage(1)->GetName(), "panel3");
        EXPECT_EQ(notebook->GetSelection(), 0);
        for (const char* name : {"panel2", "panel4"})
            EXPECT_NE(dialog->FindWindow(XRCID(name)), nullptr) << name;
        EXPECT_EQ(XRCCTRL(*dialog, "addButton", wxButton)->GetLabelText(), "Add");
        EXPECT_EQ(XRCCTRL(*dialog, "delButton", wxButton)->GetLabelText(), "Remove");
        EXPECT_EQ(dynamic_cast<wxButton*>(dialog->FindWindow(wxID_OK))->GetLabelText(), "Close");

        bringToFront(dialog);
        EXPECT_FALSE(saveScreenshot(dialog, "specify-hubs").empty());
        // The second page has to be selected and given time to draw before its picture is taken.
        notebook->SetSelection(1);
        pumpGuiFor(100ms);
        EXPECT_FALSE(saveScreenshot(dialog, "specify-hubs-advanced").empty());
        // This button carries the stock id although its label reads Close. It ends the dialog
        // here, and run closes it only if it is still modal.
        clickButton(dialog, "wxID_OK");
    });
}

// Calls the static parser directly, so no dialog opens. A missing port becomes 17602, and outer
// blanks are trimmed. A given port must be plain digits from 1 to 65535, so "+80", "12abc" and
// 65536 fail. An address in brackets keeps them in the host, and "fe80::1", with several colons
// and no brackets, is taken whole as a host. A comma is refused, since it separates entries in the
// stored list.
TEST_F(SpecifyHubs, TypedHubsSplitOrAreRefused)
{
    // For a refused text only the return value is compared; host and port in those rows are
    // fillers.
    struct Row {
        const char* typed;
        bool ok;
        const char* host;
        int port;
    };
    const Row table[] = {
        {"192.168.1.20", true, "192.168.1.20", 17602},
        {"hub.local:17610", true, "hub.local", 17610},
        {"  spaced.host:1234  ", true, "spaced.host", 1234},
        {"hub:1", true, "hub", 1},
        {"hub:65535", true, "hub", 65535},
        {"[fe80::1]:17603", true, "[fe80::1]", 17603},
        {"[fe80::1]", true, "[fe80::1]", 17602},
        {"fe80::1", true, "fe80::1", 17602},
        {"hub:abc", false, "", 0},
        {"hub:12abc", false, "", 0},
        {"hub:", false, "", 0},
        {"hub:0", false, "", 0},
        {"hub:65536", false, "", 0},
        {"hub:-1", false, "", 0},
        {"hub:+80", false, "", 0},
        {"hub:99999999999", false, "", 0},
        {":17602", false, "", 0},
        {"", false, "", 0},
        {"a,b:1", false, "", 0},
    };
    for (const Row& row : table) {
        wxString host;
        // No row expects -1, so a parser that reports success without setting the port is caught.
        int port = -1;
        EXPECT_EQ(SpecifyHubsDialogController::parseTypedHub(row.typed, host, port), row.ok) << row.typed;
        if (row.ok) {
            EXPECT_EQ(host, row.host) << row.typed;
            EXPECT_EQ(port, row.port) << row.typed;
        }
    }
}

TEST_F(SpecifyHubs, AddSendsTheHubAndListsItOnce)
{
    // Stored with capitals, so that the later add of "hub.example:17602" differs from it in case
    // alone.
    app.configWriteString("/Settings/ManualHubs", "Hub.Example:17602");
    EventRecorder events({EVT_ADD_MANUAL_HUB, EVT_ADD_MANUAL_FINDWELL_HUB});
    run([&](wxDialog* dialog) {
        wxListBox* list = listOf(dialog);
        SeenPrompt prompt;
        // Confirming the example as it stands counts as entering nothing: no event is sent and no
        // message box appears, since add is called without a place for a refusal. The check of the
        // event order below covers this and the cancelled prompt together.
        add(dialog, "server.local:17602", wxID_OK, nullptr, &prompt); // the example unchanged
        EXPECT_EQ(prompt.caption, "Halvorn");
        EXPECT_EQ(prompt.start, "server.local:17602");
        EXPECT_EQ(prompt.message, "Enter the Hub to add in the format host:port");
        add(dialog, "typed.then.cancelled:1", wxID_CANCEL);
        EXPECT_EQ(events.order(), std::vector<int>{});

        add(dialog, "192.168.1.20");
        add(dialog, "hub.example:17602"); // listed already in another case
        add(dialog, "[fe80::1]:17603");
        pumpGui();
        // Three adds give two new rows. The address without a port is listed with 17602, and
        // "hub.example:17602" joins the existing row, which keeps its stored spelling. The bracket
        // comes before the H, which plain byte order would reverse.
        EXPECT_EQ(rows(list), (std::vector<wxString>{"192.168.1.20:17602", "[fe80::1]:17603", "Hub.Example:17602"}));
        const auto hubs = events.payloads<HostPortPayload>(EVT_ADD_MANUAL_HUB);
        // The repeated hub still sends its event, hence three payloads. They come in the order of
        // the adds, with the host as typed, not as stored.
        ASSERT_EQ(hubs.size(), 3u);
        EXPECT_EQ(hubs[0].host, "192.168.1.20");
        EXPECT_EQ(hubs[0].port, 17602);
        EXPECT_EQ(hubs[1].host, "hub.example");
        EXPECT_EQ(hubs[1].port, 17602);
        EXPECT_EQ(hubs[2].host, "[fe80::1]");
        EXPECT_EQ(hubs[2].port, 17603);
    });
}

// This client keeps no Findwell addresses: the dialog says so, as the IPC
// link does, rather than sending an event that nothing handles.
TEST_F(SpecifyHubs, AFindwellAddressIsRefusedWithTheReason)
{
    EventRecorder events({EVT_ADD_MANUAL_HUB, EVT_ADD_MANUAL_FINDWELL_HUB});
    run([&](wxDialog* dialog) {
        // The upper-case copy shows that the id is recognised whatever its case, and that the
        // message repeats it as typed.
        for (const wxString& typed : {wxString(kFindwellId), wxString(kFindwellId).Upper()}) {
            SCOPED_TRACE(typed);
            std::vector<SeenMessageBox> refused;
            add(dialog, typed, wxID_OK, &refused);
            ASSERT_EQ(refused.size(), 1u);
            EXPECT_EQ(refused[0].style, 516);
            EXPECT_TRUE(refused[0].message.Contains(typed));
            EXPECT_TRUE(refused[0].message.Contains("this client keeps no Findwell addresses"));
        }
        pumpGui();
        EXPECT_TRUE(rows(listOf(dialog)).empty());
    });
    EXPECT_EQ(events.order(), std::vector<int>{});
    // The fallback text tells a key that was not written from one written as an empty list.
    EXPECT_EQ(app.configReadString("/Settings/ManualHubs", "<absent>"), "<absent>");
}

TEST_F(SpecifyHubs, ABadPortAddsAndSendsNothingButSaysSo)
{
    EventRecorder events({EVT_ADD_MANUAL_HUB, EVT_ADD_MANUAL_FINDWELL_HUB});
    run([&](wxDialog* dialog) {
        // Each text is refused in the same open dialog. 70000 lies above 65535, and ",:1" has a
        // comma where the host belongs.
        for (const char* typed : {"hub:abc", "hub:0", "hub:70000", "hub:", ",:1"}) {
            SCOPED_TRACE(typed);
            std::vector<SeenMessageBox> refused;
            add(dialog, typed, wxID_OK, &refused);
            ASSERT_EQ(refused.size(), 1u);
            EXPECT_EQ(refused[0].style, 516);
            EXPECT_EQ(refused[0].caption, "Halvorn");
            EXPECT_TRUE(refused[0].message.Contains(typed));
            EXPECT_TRUE(refused[0].message.Contains("host:port"));
        }
        EXPECT_TRUE(rows(listOf(dialog)).empty());
        // Shows that the dialog still takes a good hub after five refusals. This add accounts for
        // the one event counted below.
        add(dialog, "hub"); // no port still means the default
        pumpGui();
        EXPECT_EQ(rows(listOf(dialog)), std::vector<wxString>{"hub:17602"});
    });
    EXPECT_EQ(events.count(EVT_ADD_MANUAL_HUB), 1u);
    EXPECT_EQ(events.count(EVT_ADD_MANUAL_FINDWELL_HUB), 0u);
}

// After an add the list shows what the configuration holds: a hub that was
// refused, or whose write failed, gets no row.
TEST_F(SpecifyHubs, AfterAnAddTheListShowsWhatIsStored)
{
    struct Case {
        const char* name;
        const char* typed;
        bool writesRefused;
        bool saysWhy; // the dialog's own message box
        const char* stored; // the list, and so the rows
    };
    // The order matters. The cases share one configuration, and the first two expect an empty
    // list, so the case that stores a hub must come last.
    const Case cases[] = {
        {"a host that no connection can reach", "bad host!", false, true, ""},
        {"a write the configuration refused", "good.example", true, false, ""},
        {"a hub that is stored", "good.example", false, false, "good.example:17602"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set anew for each case, so the refusal of the second case does not reach the third.
        app.refuseWrites = c.writesRefused;
        run([&](wxDialog* dialog) {
            std::vector<SeenMessageBox> refused;
            // In the second case no box is expected, so one raised while add runs would fail the
            // test.
            add(dialog, c.typed, wxID_OK, c.saysWhy ? &refused : nullptr);
            pumpGui();
            std::string shown;
            for (const wxString& row : rows(listOf(dialog)))
                shown += (shown.empty() ? "" : ",") + row.utf8_string();
            EXPECT_EQ(shown, c.stored);
            if (c.saysWhy) {
                ASSERT_EQ(refused.size(), 1u);
                EXPECT_TRUE(refused[0].message.Contains(c.typed));
            }
        });
        // Read once the dialog is gone: the configuration must hold the same text as the rows
        // showed.
        EXPECT_EQ(app.configReadString("/Settings/ManualHubs", "").utf8_string(), c.stored);
    }
}

TEST_F(SpecifyHubs, RemoveSendsEachSelectedRowAndDeletesExactlyThose)
{
    // Seven entries, among them two that differ only in case and two without a port. The three
    // removals below take two, one and three of them, which leaves "Hub:1".
    app.configWriteString("/Settings/ManualHubs",
                          wxString("alpha:17602,beta:17700,[fe80::1]:17602,Hub:1,hub:1,plainhost,") + kFindwellId);
    EventRecorder events({EVT_REMOVE_MANUAL_HUB_ENTRY, EVT_REMOVE_MANUAL_FINDWELL_HUB});
    // One removal of the selected rows (one save): their texts as the list
    // separates them.
    const auto removed = [&] {
        // Counts the removals since the last clear, so each round must clear the recorder before
        // the next one begins.
        const auto removals = events.payloads<StringPayload>(EVT_REMOVE_MANUAL_HUB_ENTRY);
        EXPECT_EQ(removals.size(), 1u);
        std::vector<wxString> texts;
        if (!removals.empty()) {
            // The zero escape character turns off wxSplit's handling of backslashes, so an entry's
            // text comes back unchanged.
            for (const wxString& text : wxSplit(removals[0].string, ',', '\0'))
                texts.push_back(text);
        }
        return texts;
    };
    run([&](wxDialog* dialog) {
        wxListBox* list = listOf(dialog);
        // Selected in the reverse of row order, to show that the event lists the rows as they
        // stand in the list and not as they were picked.
        selectRows(list, {"beta:17700", "alpha:17602"});
        pressButton(dialog, "delButton");
        pumpGui();
        EXPECT_EQ(removed(), (std::vector<wxString>{"alpha:17602", "beta:17700"})); // row order
        // This search ignores case, so it proves that no spelling of the hub is left.
        EXPECT_EQ(list->FindString("alpha:17602"), wxNOT_FOUND);
        EXPECT_EQ(list->FindString("beta:17700"), wxNOT_FOUND);
        events.clear();

        // Twins in case: the selected one goes, its twin stays.
        selectRows(list, {"hub:1"});
        pressButton(dialog, "delButton");
        pumpGui();
        EXPECT_EQ(removed(), std::vector<wxString>{"hub:1"});
        EXPECT_NE(list->FindString("Hub:1", true), wxNOT_FOUND);
        EXPECT_EQ(list->FindString("hub:1", true), wxNOT_FOUND);
        events.clear();

        // Each row goes by its text, whatever it reads as, a Findwell id too.
        selectRows(list, {"[fe80::1]:17602", "plainhost", kFindwellId});
        pressButton(dialog, "delButton");
        pumpGui();
        EXPECT_EQ(removed(), (std::vector<wxString>{"[fe80::1]:17602", kFindwellId, "plainhost"}));
        EXPECT_EQ(events.count(EVT_REMOVE_MANUAL_FINDWELL_HUB), 0u) << "nothing here handles it";
        EXPECT_EQ(rows(list), std::vector<wxString>{"Hub:1"});
    });
    EXPECT_EQ(app.configReadString("/Settings/ManualHubs", ""), "Hub:1");
}

TEST_F(SpecifyHubs, RemoveWithoutSelectionSaysSo)
{
    app.configWriteString("/Settings/ManualHubs", "alpha:1");
    EventRecorder events({EVT_REMOVE_MANUAL_HUB});
    run([&](wxDialog* dialog) {
        std::vector<SeenMessageBox> seen;
        // The dialog has just opened and nothing is selected, so the button must bring up a
        // message box and leave the row in place.
        wxTEST_DIALOG((pressButton(dialog, "delButton"), pumpGui()), ExpectMessageBox(wxID_OK, &seen));
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].message, "Please select an item from the list before clicking this Delete button.");
        EXPECT_EQ(seen[0].style, 516);
        EXPECT_EQ(rows(listOf(dialog)), std::vector<wxString>{"alpha:1"});
    });
    EXPECT_EQ(events.count(EVT_REMOVE_MANUAL_HUB), 0u);
}

TEST_F(SpecifyHubs, KeysDeleteRemovesOthersPassEscapeCloses)
{
    app.configWriteString("/Settings/ManualHubs", "alpha:1,beta:2");
    EventRecorder events({EVT_REMOVE_MANUAL_HUB_ENTRY});
    bool closedByEscape = false;
    run([&](wxDialog* dialog) {
        bringToFront(dialog);
        wxListBox* list = listOf(dialog);
        // Simulated keys go to whichever window has the focus, so the dialog is raised and the
        // list focused before any key is sent.
        list->SetFocus();
        selectRows(list, {"beta:2"});
        pumpGuiFor(50ms);
        wxUIActionSimulator input;
        input.Char(WXK_F5); // a letter would open the list's type-ahead search
        pumpGuiFor(100ms);
        EXPECT_EQ(events.count(EVT_REMOVE_MANUAL_HUB_ENTRY), 0u);
        input.Char(WXK_DELETE);
        // The key travels through the window system and arrives later, so the test waits for the
        // event rather than looking at once.
        EXPECT_TRUE(pumpGuiUntil([&] { return events.count(EVT_REMOVE_MANUAL_HUB_ENTRY) == 1; }, 3s));
        EXPECT_EQ(rows(list), std::vector<wxString>{"alpha:1"});
        input.Char(WXK_ESCAPE);
        // Kept outside the lambda for the check after run. Once Escape has ended the modal loop,
        // run finds the dialog no longer modal and leaves it alone, so its own close cannot hide a
        // failure here.
        closedByEscape = pumpGuiUntil([&] { return !dialog->IsModal(); }, 3s);
    });
    EXPECT_TRUE(closedByEscape);
    const auto removed = events.payloads<StringPayload>(EVT_REMOVE_MANUAL_HUB_ENTRY);
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0].string, "beta:2");
}

// GTK reports a widget laid out below its least size on standard error: an
// opening that prints nothing showed every part at a size it can take.
TEST_F(SpecifyHubs, OpeningItPrintsNothing)
{
    // Capturing starts before the dialog is built and ends after it has closed, so the whole
    // opening is covered.
    testing::internal::CaptureStderr();
    run([](wxDialog* dialog) {
        bringToFront(dialog);
        // Without this wait the dialog could close before it was laid out and drawn, and the empty
        // output would prove nothing.
        EXPECT_TRUE(pumpGuiUntilDrawn(dialog)) << "never drawn";
    });
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(SpecifyHubs, AddAndRemoveByMouseAndTheCloseBox)
{
    EventRecorder events({EVT_ADD_MANUAL_HUB, EVT_REMOVE_MANUAL_HUB_ENTRY});
    // Uses its own driver instead of run, because the prompt is a real dialog here and needs a
    // second step. That step runs nested, while the first one is still busy with the Add click.
    ModalDriver driver;
    driver.expect("specifyHubsDialog", [&](wxDialog* dialog) {
        bringToFront(dialog);
        clickButton(dialog, "addButton"); // the prompt's step below types and confirms
        pumpGui();
        wxListBox* list = listOf(dialog);
        EXPECT_EQ(rows(list), std::vector<wxString>{"mouse.example:17602"});
        selectRows(list, {"mouse.example:17602"});
        clickButton(dialog, "delButton");
        EXPECT_TRUE(pumpGuiUntil([&] { return events.count(EVT_REMOVE_MANUAL_HUB_ENTRY) == 1; }));
        EXPECT_TRUE(rows(list).empty());
        dialog->Close(); // the close box
    });
    driver.expect("", [](wxDialog* prompt) {
        auto* entry = dynamic_cast<wxTextEntryDialog*>(prompt);
        ASSERT_NE(entry, nullptr);
        // No port is typed, so the first step finds the row with 17602 added.
        entry->SetValue("mouse.example");
        closeModalDialog(prompt, wxID_OK);
    });
    SpecifyHubsDialogController hubs(controller->frame(), &app);
    EXPECT_EQ(driver.pendingSteps(), 0u);
    EXPECT_EQ(events.count(EVT_ADD_MANUAL_HUB), 1u);
    EXPECT_EQ(events.count(EVT_REMOVE_MANUAL_HUB_ENTRY), 1u);
}

TEST_F(SpecifyHubs, ReverseBoxesQueueTheirToggles)
{
    app.configWriteBool("/General/ReverseLookup", true);
    EventRecorder events({EVT_TOGGLE_REVERSE_LOOKUP, EVT_TOGGLE_SSL_REVERSE_LOOKUP});
    run([&](wxDialog* dialog) {
        bringToFront(dialog);
        // The boxes are on the second page and can be clicked only once it is shown.
        XRCCTRL(*dialog, "notebook", wxNotebook)->SetSelection(1);
        pumpGuiFor(100ms);
        auto clickBox = [](wxCheckBox* box) {
            // Aims near the left edge at half height, where the check square sits, as the control
            // may be wider than its square and label.
            const wxRect rect = box->GetScreenRect();
            clickAt(wxPoint(rect.x + 8, rect.y + rect.height / 2));
        };
        auto* reverse = XRCCTRL(*dialog, "reverseCheckBox", wxCheckBox);
        auto* ssl = XRCCTRL(*dialog, "sslReverseCheckBox", wxCheckBox);
        // One click turns off the box that started on; two clicks turn the SSL box on and off
        // again.
        clickBox(reverse);
        clickBox(ssl);
        clickBox(ssl);
        // The clicks are handled in order, so the second SSL toggle also means that the other
        // box's event has come in.
        EXPECT_TRUE(pumpGuiUntil([&] { return events.count(EVT_TOGGLE_SSL_REVERSE_LOOKUP) == 2; }, 3s));
        EXPECT_FALSE(reverse->IsChecked()); // the user's state, not the configuration's
        EXPECT_FALSE(ssl->IsChecked());
    });
    // Every click sends its own toggle, even when the pair leaves the box where it began.
    EXPECT_EQ(events.order(), (std::vector<int>{EVT_TOGGLE_REVERSE_LOOKUP, EVT_TOGGLE_SSL_REVERSE_LOOKUP,
                                                EVT_TOGGLE_SSL_REVERSE_LOOKUP}));
    // The dialog itself stores nothing.
    EXPECT_TRUE(app.configReadBool("/General/ReverseLookup", false));
}

namespace {

// The middle of a row on the screen, found through the list's own hit test.
wxPoint rowCentre(wxListBox* list, int row)
{
    // Walks down the middle of the list one pixel at a time, keeping the first and last y that hit
    // the row. Hits from 24 to 47 give (24 + 47) / 2 = 35. A row scrolled out of view gets no hit,
    // top stays at -1 and the check fails. The result is in screen coordinates, as clickAt needs.
    int top = -1;
    int bottom = -1;
    const wxSize size = list->GetClientSize();
    for (int y = 0; y < size.y; ++y) {
        if (list->HitTest(wxPoint(size.x / 2, y)) == row) {
            if (top < 0)
                top = y;
            bottom = y;
        }
    }
    EXPECT_GE(top, 0) << "row " << row << " is not on the screen";
    return list->ClientToScreen(wxPoint(size.x / 2, (top + bottom) / 2));
}

// The selected rows, joined by commas.
std::string selectedRows(wxListBox* list)
{
    // With no selection the result is an empty string, which the removal test relies on after each
    // action.
    wxArrayInt selections;
    list->GetSelections(selections);
    wxArrayString texts;
    for (const int row : selections)
        texts.Add(list->GetString(static_cast<unsigned>(row)));
    return wxJoin(texts, ',').utf8_string();
}

// Joins the same way as selectedRows, so the two results can be compared as text.
std::string joined(const std::vector<wxString>& texts)
{
    wxArrayString all;
    for (const wxString& text : texts)
        all.Add(text);
    return wxJoin(all, ',').utf8_string();
}

} // namespace

// A person picks rows with the mouse and removes them with the Delete key or
// the Remove button, maybe twice in a row (a key held down repeats). Only the
// picked hubs go: each removal closes that hub's connections.
TEST_F(SpecifyHubs, RemovingNeverTakesAHubThatWasNotPicked)
{
    // One scenario on the rows a, b and c. Since "removed" and "left" are compared as joined text,
    // both are written in row order, and so is "picked".
    struct Case {
        const char* name;
        std::vector<const char*> picked; // clicked in this order, Ctrl held after the first
        std::vector<const char*> actions; // "Delete" (the key) or "Remove" (the button)
        const char* removed; // entries, in order
        const char* left;
        size_t pleaseSelect; // "select first" messages
        const char* screenshot = nullptr;
    };
    // In each case with two actions the first removes the picked rows and the second must find
    // nothing selected. For "a middle row, Delete twice" that means one removal of hub-b, then one
    // "select first" message, with hub-a and hub-c left.
    const Case cases[] = {
        {"one Delete", {"hub-b:1"}, {"Delete"}, "hub-b:1", "hub-a:1,hub-c:1", 0},
        {"the first row, Delete twice", {"hub-a:1"}, {"Delete", "Delete"}, "hub-a:1", "hub-b:1,hub-c:1", 1},
        {"a middle row, Delete twice", {"hub-b:1"}, {"Delete", "Delete"}, "hub-b:1", "hub-a:1,hub-c:1", 1},
        {"the last row, Delete twice", {"hub-c:1"}, {"Delete", "Delete"}, "hub-c:1", "hub-a:1,hub-b:1", 1},
        {"two rows, Delete twice", {"hub-a:1", "hub-b:1"}, {"Delete", "Delete"}, "hub-a:1,hub-b:1", "hub-c:1", 1,
         "specify-hubs-after-delete"},
        {"Remove, then Delete", {"hub-a:1"}, {"Remove", "Delete"}, "hub-a:1", "hub-b:1,hub-c:1", 1},
        {"Delete, then Remove", {"hub-b:1"}, {"Delete", "Remove"}, "hub-b:1", "hub-a:1,hub-c:1", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Written before the dialog opens, because the rows are filled from it and the previous
        // case has shortened the list.
        app.configWriteString("/Settings/ManualHubs", "hub-a:1,hub-b:1,hub-c:1");
        EventRecorder events({EVT_REMOVE_MANUAL_HUB_ENTRY, EVT_DISPLAY_SINGLE_MESSAGE_BOX});
        ModalDriver driver;
        driver.expect("specifyHubsDialog", [&](wxDialog* dialog) {
            bringToFront(dialog);
            wxListBox* list = listOf(dialog);
            // The plain first click selects one row alone; Ctrl on the later ones adds to it.
            for (size_t i = 0; i < c.picked.size(); ++i)
                clickAt(rowCentre(list, list->FindString(c.picked[i], true)), i == 0 ? 0 : wxMOD_CONTROL);
            std::vector<wxString> picked(c.picked.begin(), c.picked.end());
            ASSERT_EQ(selectedRows(list), joined(picked));
            size_t seen = 0;
            for (const char* action : c.actions) {
                if (std::string(action) == "Delete") {
                    // A click on the Remove button may take the focus away, so the list gets it
                    // back before every Delete.
                    list->SetFocus();
                    wxUIActionSimulator().Char(WXK_DELETE);
                } else {
                    clickButton(dialog, "delButton");
                }
                ++seen;
                // Each action yields one recorded event, either a removal or a request for the
                // message box, so the total must reach the number of actions done. For "Delete
                // twice" it is 1 after the first key and 2 after the second.
                ASSERT_TRUE(pumpGuiUntil([&] { return events.order().size() >= seen; }, 3s));
                pumpGuiFor(100ms); // whatever the list does after a removal
                // If the list moved its selection to a neighbouring row after a removal, a
                // repeated Delete would take that hub too. So the selection must be empty once
                // things have settled.
                EXPECT_EQ(selectedRows(list), "") << "after " << action;
            }
            EXPECT_EQ(joined(rows(list)), c.left);
            if (c.screenshot != nullptr) {
                EXPECT_FALSE(saveScreenshot(dialog, c.screenshot).empty());
            }
            closeModalDialog(dialog, wxID_OK);
        });
        // The "select first" message box of the main window.
        driver.otherwise([](wxDialog* box) { closeModalDialog(box, wxID_OK); });
        SpecifyHubsDialogController hubs(controller->frame(), &app);
        // Lets any dialog still being driven finish before the events are counted.
        pumpGuiUntil([&] { return driver.depth() == 0; });

        EXPECT_EQ(events.count(EVT_REMOVE_MANUAL_HUB_ENTRY), 1u) << "the picked rows in one removal";
        std::vector<wxString> removed;
        // Entries from all removals are gathered, so a wrong second removal would also show up in
        // the text compared below.
        for (const StringPayload& entries : events.payloads<StringPayload>(EVT_REMOVE_MANUAL_HUB_ENTRY)) {
            for (const wxString& entry : wxSplit(entries.string, ',', '\0'))
                removed.push_back(entry);
        }
        EXPECT_EQ(joined(removed), c.removed);
        EXPECT_EQ(app.configReadString("/Settings/ManualHubs", "").utf8_string(), c.left);
        EXPECT_EQ(events.count(EVT_DISPLAY_SINGLE_MESSAGE_BOX), c.pleaseSelect);
    }
}

// The advanced settings dialog: what it shows, what Save writes (order,
// types, least values, saturation), when it asks and restarts, Browse, and
// restoring the defaults in the desktop and in the service's window.
#include "gui/IpcRequestSeam.h"
#include "gui/SettingsDialogController.h"
#include "tests/gui/GuiFixture.h"
#include "tests/support/EventPump.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/notebook.h>
#include <wx/textctrl.h>
#include <wx/uiaction.h>
#include <wx/xrc/xmlres.h>

#include <climits>

using namespace std::chrono_literals;

namespace {

// Records every write with its kind, in order.
class RecordingApplication : public MemoryApplication {
public:
    // One call as the dialog made it. The value is kept as text so that strings, booleans and ints
    // can be compared in one table; a ping interval of 2 is stored as "2" and a ticked box as "1".
    struct Write {
        std::string key;
        char kind; // 's' string, 'b' bool, 'i' int
        std::string value;
        bool flush;
    };
    bool configWriteString(const wxString& key, const wxString& value) override
    {
        // Recorded before the base is called, so the entry is there whatever the base returns.
        // Passing the call on keeps the stored value readable afterwards.
        writes.push_back({key.utf8_string(), 's', value.utf8_string(), true});
        return MemoryApplication::configWriteString(key, value);
    }
    bool configWriteBool(const wxString& key, bool value) override
    {
        writes.push_back({key.utf8_string(), 'b', value ? "1" : "0", true});
        return MemoryApplication::configWriteBool(key, value);
    }
    bool configWriteInt(const wxString& key, int value, bool flush) override
    {
        // Of the three kinds, this one alone has a flush argument, so it is recorded as given; the
        // other two record true.
        writes.push_back({key.utf8_string(), 'i', std::to_string(value), flush});
        return MemoryApplication::configWriteInt(key, value, flush);
    }
    // Gives the value of the first write with this key, so a later write of the same key does not
    // show. Tests that write a key while setting up must clear writes before the dialog saves.
    std::string written(const std::string& key) const
    {
        for (const Write& write : writes) {
            if (write.key == key)
                return write.value;
        }
        // Differs from the empty string, because an empty value is a legitimate result: the retry
        // delay may be saved as "".
        return "<not written>";
    }
    std::vector<Write> writes;
};

// Answers the settings dialog without showing it: edit changes controls,
// then ShowModal returns code.
class ExpectSettings : public wxExpectModalBase<wxDialog, ExpectSettings> {
public:
    ExpectSettings(std::function<void(wxDialog*)> edit, int code) : edit(std::move(edit)), code(code) {}

protected:
    // Runs in place of the modal loop. The controls already exist, so edit can change them, and
    // the returned code is what the controller gets from ShowModal. No button is clicked on this
    // path; SaveTypedAndClickedForReal covers that.
    int OnInvoked(wxDialog* dialog) const override
    {
        EXPECT_EQ(dialog->GetName(), "settingsDialog");
        // An empty edit stands for saving a dialog nobody touched; calling an empty std::function
        // would throw.
        if (edit)
            edit(dialog);
        return code;
    }

private:
    std::function<void(wxDialog*)> edit;
    int code;
};

// Finds the control by its XRC name; the result is null when the dialog has no such window, so
// callers check it before use.
wxTextCtrl* field(wxDialog* dialog, const char* name)
{
    return XRCCTRL(*dialog, name, wxTextCtrl);
}

void type(wxDialog* dialog, const char* name, const wxString& text)
{
    wxTextCtrl* control = field(dialog, name);
    // A failed ASSERT leaves this helper but not the test that called it; the test goes on with
    // the field unchanged.
    ASSERT_NE(control, nullptr) << name;
    // ChangeValue sets the text without sending a text event, where SetValue would send one.
    control->ChangeValue(text);
}

void showPage(wxDialog* dialog, int page)
{
    auto* notebook = XRCCTRL(*dialog, "ID_NOTEBOOK", wxNotebook);
    ASSERT_NE(notebook, nullptr);
    notebook->SetSelection(static_cast<size_t>(page));
    // Gives the new page time to be laid out and painted before a test clicks on it or takes a
    // screenshot.
    pumpGuiFor(100ms);
}

// The keys in the order Save must write them. The kinds and values arrays in
// AllFourteenAreWrittenInTableOrder run parallel to this one, so a setting added or moved here
// must be added or moved there too.
const char* const kOrder[] = {
    "/General/SSLClientCert",         "/General/SSLCAFile",
    "/General/QualifyByName",         "/General/QualifyByInterface",
    "/General/AutoUseDelaySec",       "/General/RetryAutoUseDelaySec",
    "/Transport/PingInterval",        "/Transport/PingTimeout",
    "/Transport/CompressionLimit",    "/General/AutoRefreshLookupPeriod",
    "/General/BonjourLookupTimeout",  "/General/BonjourResolverTimeout",
    "/General/Language",              "/General/SSLPort",
};

} // namespace

// Runs the dialog against a recording application, so that a test can check each write as well as
// the stored result. Tests open the dialog either with saveWith, which answers it unseen, or with
// a ModalDriver, which works the real window.
class Settings : public GuiFixture {
protected:
    void SetUp() override
    {
        GuiFixture::SetUp();
        // Built after the base has set up, and on recording, so that the main frame and the dialog
        // share one application unless a test passes another target.
        controller = std::make_unique<GUIController>(wxString(), &recording, 0);
    }
    void TearDown() override
    {
        // Both hooks outlive the test, and the lambdas that tests install hold references to their
        // locals. They are taken out here, which gtest runs even after a failed assertion, so that
        // no later test calls into a dead stack frame.
        SettingsDialogController::setFileChooser(nullptr);
        setIpcRequestFunction(nullptr);
        GuiFixture::TearDown();
    }

    // Saves after edit, answering the restart question with answer.
    void saveWith(std::function<void(wxDialog*)> edit, int answer, std::vector<SeenMessageBox>* seen = nullptr,
                  Application* target = nullptr)
    {
        Application* settingsApp = target != nullptr ? target : &recording;
        // The two expectations are met in this order: the settings dialog, then the question.
        // wxTEST_DIALOG also fails when an expected dialog does not appear, so edit must change
        // something; an unchanged dialog asks nothing.
        wxTEST_DIALOG(SettingsDialogController(controller->frame(), settingsApp),
                      ExpectSettings(std::move(edit), SettingsDialogController::kSaved),
                      ExpectMessageBox(answer, seen));
    }

    RecordingApplication recording;
};

TEST(SettingsNumbers, LeadingIntegerSaturates)
{
    // Reading stops at the first character that cannot belong to the number, so "1e5" is 1 and "
    // 42x" is 42, and text without digits gives 0. "2147483647" just fits; "2147483648" is one too
    // many and stays at INT_MAX.
    const std::pair<const char*, int> rows[] = {
        {"12", 12},           {"007", 7},          {" 42x", 42},           {"-5", -5},
        {"+9", 9},            {"abc", 0},          {"", 0},                {"99999999999", INT_MAX},
        {"2147483647", INT_MAX}, {"2147483648", INT_MAX}, {"-2147483648", INT_MIN}, {"-99999999999999999999", INT_MIN},
        {"1e5", 1},
    };
    for (const auto& [text, value] : rows)
        EXPECT_EQ(SettingsDialogController::leadingInt(text), value) << text;
}

TEST_F(Settings, ShowsTheSettingsAsConfiguredOnSevenPages)
{
    recording.qualifyByName = true;
    recording.configWriteString("/General/SSLPort", "17601,17611");
    recording.configWriteString("/General/Language", "FR-FR");
    // The two writes above are setup. Without this the last check, that nothing was written, would
    // fail on them.
    recording.writes.clear();

    // The steps must be queued before the controller is made, because its constructor shows the
    // dialog and comes back once the dialog has ended.
    ModalDriver driver;
    driver.expect("settingsDialog", [&](wxDialog* dialog) {
        EXPECT_EQ(dialog->GetTitle(), "Advanced Settings");
        // With this style, command events from the dialog's controls stop at the dialog and do not
        // climb to handlers in the parent frame.
        EXPECT_TRUE(dialog->GetExtraStyle() & wxWS_EX_BLOCK_EVENTS);
        auto* notebook = XRCCTRL(*dialog, "ID_NOTEBOOK", wxNotebook);
        ASSERT_NE(notebook, nullptr);
        const std::vector<std::pair<wxString, wxString>> pages = {
            {"Language", "settingsLanguagePanel"}, {"SSL", "sslPanel"},         {"Auto-Use", "autoUsePanel"},
            {"Ping", "pingPanel"},                {"Transport", "transportPanel"}, {"Lookup", "lookupPanel"},
            {"Defaults", "settingsDefaultsPanel"},
        };
        // An ASSERT and not an EXPECT, since the loop below uses the index on both the notebook
        // and the table.
        ASSERT_EQ(notebook->GetPageCount(), pages.size());
        for (size_t i = 0; i < pages.size(); ++i) {
            EXPECT_EQ(notebook->GetPageText(i), pages[i].first);
            EXPECT_EQ(notebook->GetPage(i)->GetName(), pages[i].second);
        }
        // Apart from the ports, the test set none of these, so the rows pin what an unconfigured
        // MemoryApplication gives. Other tests lean on them: typing "3" as the ping period counts
        // as no change because 3 is shown here.
        const std::pair<const char*, const char*> shown[] = {
            {"clientCertFileTextCtrl", ""},           {"caAuthFileTextCtrl", ""},
            {"settingsAutoUseDelayTextCtrl", "0"},    {"settingsAutoUseRetryDelayTextCtrl", "2"},
            {"serverPingPeriodTextCtrl", "3"},        {"serverPingTimeoutTextCtrl", "10"},
            {"compressionThresholdTextCtrl", "384"},  {"settingsLookupPeriodTextCtrl", "30"},
            {"settingsLookupWaitTextCtrl", "4"},      {"settingsLookupResolutionTextCtrl", "2"},
            {"sslPortTextCtrl", "17601,17611"},
        };
        for (const auto& [name, value] : shown) {
            ASSERT_NE(field(dialog, name), nullptr) << name;
            EXPECT_EQ(field(dialog, name)->GetValue(), value) << name;
        }
        EXPECT_TRUE(XRCCTRL(*dialog, "autoUseQualifyNameCheckBox", wxCheckBox)->IsChecked());
        EXPECT_FALSE(XRCCTRL(*dialog, "autoUseQualifyInterfaceCheckBox", wxCheckBox)->IsChecked());
        auto* choice = XRCCTRL(*dialog, "languageChoice", wxChoice);
        ASSERT_NE(choice, nullptr);
        // The order matters beyond the look: other tests select by index, and index 4, German,
        // must be saved as "DE-DE".
        const std::vector<wxString> labels = {"English", "Chinese", "French", "Russian",
                                              "German",  "Italian", "Spanish-S.America"};
        ASSERT_EQ(choice->GetCount(), labels.size());
        for (unsigned i = 0; i < labels.size(); ++i)
            EXPECT_EQ(choice->GetString(i), labels[i]);
        // The stored code "FR-FR" has to lead to the entry with the label French, at index 2.
        EXPECT_EQ(choice->GetStringSelection(), "French");
        for (const char* button : {"settingsSaveButton", "settingsCancelButton", "clientCertBrowseButton",
                                   "caAuthFileButton", "settingsDefaultsButton"})
            EXPECT_NE(XRCCTRL(*dialog, button, wxButton), nullptr) << button;
        EXPECT_EQ(XRCCTRL(*dialog, "settingsSaveButton", wxButton)->GetLabelText(), "Save");
        EXPECT_EQ(XRCCTRL(*dialog, "settingsCancelButton", wxButton)->GetLabelText(), "Cancel");

        const char* const tabs[] = {"language", "ssl", "auto-use", "ping", "transport", "lookup", "defaults"};
        for (int page = 0; page < 7; ++page) {
            showPage(dialog, page);
            EXPECT_FALSE(saveScreenshot(dialog, std::string("settings-") + tabs[page]).empty());
        }
        // The dialog is modal, so the step has to end it before the constructor below can return.
        clickButton(dialog, "settingsCancelButton");
    });
    SettingsDialogController settings(controller->frame(), &recording);
    EXPECT_EQ(driver.pendingSteps(), 0u);
    EXPECT_EQ(settings.endCode(), SettingsDialogController::kCancelled);
    EXPECT_TRUE(recording.writes.empty());
}

// One row: the text typed into a control, and the text expected under the key. Ints are expected
// in decimal, as RecordingApplication stores them.
struct TypedCase {
    const char* name;
    const char* control;
    const char* typed;
    const char* key;
    const char* written;
};

TEST_F(Settings, TypedValuesAreWrittenAsTheirKindsWithTheirLeastValues)
{
    // Number fields are read by their leading integer and then raised to a least value: "1"
    // becomes 2, "abc" reads as 0 and becomes 2, "12 s" becomes 12. Compression has no least
    // value, so -3 stays. Delays, ports and paths are text and are written as typed, "5x"
    // included. Each typed text must differ from the default shown, or no question would come.
    const TypedCase cases[] = {
        {"ping interval 1 is raised", "serverPingPeriodTextCtrl", "1", "/Transport/PingInterval", "2"},
        {"ping interval 2 stays", "serverPingPeriodTextCtrl", "2", "/Transport/PingInterval", "2"},
        {"ping interval 4 stays", "serverPingPeriodTextCtrl", "4", "/Transport/PingInterval", "4"},
        {"not a number is the least value", "serverPingPeriodTextCtrl", "abc", "/Transport/PingInterval", "2"},
        {"negative is the least value", "serverPingPeriodTextCtrl", "-7", "/Transport/PingInterval", "2"},
        {"too big saturates", "serverPingPeriodTextCtrl", "99999999999", "/Transport/PingInterval", "2147483647"},
        {"trailing text is ignored", "serverPingPeriodTextCtrl", "12 s", "/Transport/PingInterval", "12"},
        {"timeout 0 is raised", "serverPingTimeoutTextCtrl", "0", "/Transport/PingTimeout", "1"},
        {"compression 0 stays", "compressionThresholdTextCtrl", "0", "/Transport/CompressionLimit", "0"},
        {"compression has no bound", "compressionThresholdTextCtrl", "-3", "/Transport/CompressionLimit", "-3"},
        {"compression not a number", "compressionThresholdTextCtrl", "lots", "/Transport/CompressionLimit", "0"},
        {"compression saturates", "compressionThresholdTextCtrl", "-99999999999", "/Transport/CompressionLimit",
         "-2147483648"},
        {"lookup period 5 is raised", "settingsLookupPeriodTextCtrl", "5", "/General/AutoRefreshLookupPeriod", "10"},
        {"lookup wait 1 is raised", "settingsLookupWaitTextCtrl", "1", "/General/BonjourLookupTimeout", "2"},
        {"resolver wait 0 is raised", "settingsLookupResolutionTextCtrl", "0", "/General/BonjourResolverTimeout",
         "2"},
        {"delay as typed", "settingsAutoUseDelayTextCtrl", "5x", "/General/AutoUseDelaySec", "5x"},
        {"retry delay may be empty", "settingsAutoUseRetryDelayTextCtrl", "", "/General/RetryAutoUseDelaySec", ""},
        {"ports as typed", "sslPortTextCtrl", "17601, 443", "/General/SSLPort", "17601, 443"},
        {"certificate path as typed", "clientCertFileTextCtrl", "/etc/ssl/A & B.pem", "/General/SSLClientCert",
         "/etc/ssl/A & B.pem"},
    };
    for (const TypedCase& row : cases) {
        SCOPED_TRACE(row.name);
        // A new application for each row, so that every row starts from the defaults and its count
        // of writes starts at zero.
        RecordingApplication fresh;
        // Listening starts before the save, so the request cannot be missed, and a recorder per
        // row keeps the payload count at one.
        EventRecorder exits({EVT_APP_EXIT_REQUEST});
        std::vector<SeenMessageBox> seen;
        saveWith([&](wxDialog* dialog) { type(dialog, row.control, row.typed); }, wxID_YES, &seen, &fresh);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].message, "Save these settings and restart the client?");
        EXPECT_EQ(seen[0].caption, "Halvorn");
        // The mask asks for these bits and lets other style bits be.
        EXPECT_EQ(seen[0].style & (wxYES_NO | wxICON_QUESTION), wxYES_NO | wxICON_QUESTION);
        EXPECT_EQ(fresh.written(row.key), row.written);
        // One field changed, yet Save writes the whole set.
        EXPECT_EQ(fresh.writes.size(), 14u);
        EXPECT_TRUE(fresh.restartOnExit);
        ASSERT_TRUE(exits.waitFor(EVT_APP_EXIT_REQUEST));
        const auto payloads = exits.payloads<AppExitRequestPayload>(EVT_APP_EXIT_REQUEST);
        ASSERT_EQ(payloads.size(), 1u);
        // The user has just agreed to the restart, so the exit request must not ask a second time.
        EXPECT_FALSE(payloads[0].ask);
    }
}

TEST_F(Settings, AllFourteenAreWrittenInTableOrder)
{
    // Starts with the interface box ticked and the name box clear, so that the edit flips both.
    // The third and fourth values, "1" and "0", then come from the controls and cannot be
    // leftovers of the configuration.
    recording.qualifyByInterface = true;
    saveWith(
        [](wxDialog* dialog) {
            XRCCTRL(*dialog, "autoUseQualifyNameCheckBox", wxCheckBox)->SetValue(true);
            XRCCTRL(*dialog, "autoUseQualifyInterfaceCheckBox", wxCheckBox)->SetValue(false);
        },
        wxID_YES);
    ASSERT_EQ(recording.writes.size(), 14u);
    // The two delays and the port are strings although they look like numbers; the six ping,
    // transport and lookup values are ints.
    const char kinds[] = {'s', 's', 'b', 'b', 's', 's', 'i', 'i', 'i', 'i', 'i', 'i', 's', 's'};
    const char* const values[] = {"", "", "1", "0", "0", "2", "3", "10", "384", "30", "4", "2", "EN-US", "17601"};
    for (size_t i = 0; i < 14; ++i) {
        SCOPED_TRACE(kOrder[i]);
        EXPECT_EQ(recording.writes[i].key, kOrder[i]);
        EXPECT_EQ(recording.writes[i].kind, kinds[i]);
        EXPECT_EQ(recording.writes[i].value, values[i]);
        EXPECT_TRUE(recording.writes[i].flush);
    }
    // Reads back through the base class, to show that the value was stored and not just recorded.
    EXPECT_TRUE(recording.configReadBool("/General/QualifyByName", false));
}

TEST_F(Settings, NothingChangedOrDeclinedWritesNothing)
{
    EventRecorder exits({EVT_APP_EXIT_REQUEST});
    // Unchanged: no question at all (an unexpected box would fail here).
    wxTEST_DIALOG(SettingsDialogController(controller->frame(), &recording),
                  ExpectSettings(nullptr, SettingsDialogController::kSaved));
    // A number typed as the same text is no change either.
    wxTEST_DIALOG(SettingsDialogController(controller->frame(), &recording),
                  ExpectSettings([](wxDialog* dialog) { type(dialog, "serverPingPeriodTextCtrl", "3"); },
                                 SettingsDialogController::kSaved));
    // Declined.
    saveWith([](wxDialog* dialog) { type(dialog, "serverPingPeriodTextCtrl", "9"); }, wxID_NO);
    // Cancel, the close box, Escape: any code but Save.
    for (int code : {SettingsDialogController::kCancelled, int(wxID_CANCEL)}) {
        // No message box is expected here, so a question after a cancelled edit would fail the
        // test.
        wxTEST_DIALOG(SettingsDialogController(controller->frame(), &recording),
                      ExpectSettings([](wxDialog* dialog) { type(dialog, "serverPingPeriodTextCtrl", "9"); }, code));
    }
    // Lets any queued exit request arrive before the count below; without it a late one would go
    // unnoticed.
    pumpGui();
    EXPECT_TRUE(recording.writes.empty());
    EXPECT_FALSE(recording.restartOnExit);
    EXPECT_EQ(exits.count(EVT_APP_EXIT_REQUEST), 0u);
}

// Escape leaves it as in every other dialog: a person who opened it by
// mistake presses Escape and types on in the main window.
TEST_F(Settings, CancelEscapeAndTheCloseBoxLeaveItAndSaveNothing)
{
    EventRecorder exits({EVT_APP_EXIT_REQUEST});
    for (const auto& [name, way] : waysOut("Cancel", "settingsCancelButton")) {
        SCOPED_TRACE(name);
        ModalDriver driver;
        // The init capture copies the way out, because a structured binding cannot be captured by
        // name before C++20.
        driver.expect("settingsDialog", [way = way](wxDialog* dialog) {
            bringToFront(dialog);
            // Two real changes, so that leaving has something to throw away.
            XRCCTRL(*dialog, "languageChoice", wxChoice)->SetSelection(4);
            type(dialog, "serverPingPeriodTextCtrl", "9");
            way(dialog);
        });
        SettingsDialogController settings(controller->frame(), &recording);
        EXPECT_EQ(driver.entered(), 1);
        EXPECT_EQ(settings.endCode(), SettingsDialogController::kCancelled);
    }
    pumpGui();
    EXPECT_TRUE(recording.writes.empty());
    EXPECT_FALSE(recording.restartOnExit);
    EXPECT_EQ(exits.count(EVT_APP_EXIT_REQUEST), 0u);
}

TEST_F(Settings, ALeadingZeroCountsAsAChange)
{
    // The field now shows "7", so "007" differs as text though not as a number. The question is
    // therefore asked, and the value written is still 7.
    recording.configWriteInt("/Transport/PingInterval", 7, true);
    recording.writes.clear();
    std::vector<SeenMessageBox> seen;
    saveWith([](wxDialog* dialog) { type(dialog, "serverPingPeriodTextCtrl", "007"); }, wxID_YES, &seen);
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_EQ(recording.written("/Transport/PingInterval"), "7");
}

TEST_F(Settings, LanguageChoice)
{
    // Another language: its code, and a restart.
    saveWith([](wxDialog* dialog) { XRCCTRL(*dialog, "languageChoice", wxChoice)->SetSelection(4); }, wxID_YES);
    EXPECT_EQ(recording.written("/General/Language"), "DE-DE");
    EXPECT_TRUE(recording.restartOnExit);

    // A code none of the entries has: nothing selected, and saving keeps it.
    recording.configWriteString("/General/Language", "PT-BR");
    // Needed because written() gives the first match: the setup line above would otherwise answer
    // for the dialog.
    recording.writes.clear();
    saveWith(
        [](wxDialog* dialog) {
            EXPECT_EQ(XRCCTRL(*dialog, "languageChoice", wxChoice)->GetSelection(), wxNOT_FOUND);
            type(dialog, "sslPortTextCtrl", "17700");
        },
        wxID_YES);
    // With nothing selected there is no entry to take a code from, so the stored code has to be
    // written back, not an empty one.
    EXPECT_EQ(recording.written("/General/Language"), "PT-BR");
    EXPECT_EQ(recording.written("/General/SSLPort"), "17700");

    // Case matters: "de-de" is not German's code.
    recording.configWriteString("/General/Language", "de-de");
    // Opened just to look at the selection. It ends as cancelled, so no question is expected.
    wxTEST_DIALOG(SettingsDialogController(controller->frame(), &recording), ExpectSettings([](wxDialog* dialog) {
                      EXPECT_EQ(XRCCTRL(*dialog, "languageChoice", wxChoice)->GetSelection(), wxNOT_FOUND);
                  },
                                                                                             SettingsDialogController::kCancelled));
}

TEST_F(Settings, InTheServiceWindowSavingRestartsTheService)
{
    // This flag decides which restart is requested: the service's when it is set, the client's
    // when it is not. The two must not both be set.
    recording.runningAsServiceGUI = true;
    saveWith([](wxDialog* dialog) { type(dialog, "serverPingTimeoutTextCtrl", "20"); }, wxID_YES);
    EXPECT_EQ(recording.written("/Transport/PingTimeout"), "20");
    EXPECT_TRUE(recording.restartServiceOnExit);
    EXPECT_FALSE(recording.restartOnExit);
}

TEST_F(Settings, SaveTypedAndClickedForReal)
{
    std::vector<SeenMessageBox> seen;
    ModalDriver driver;
    // Here the Save button's own handler ends the dialog and a real message box opens, both of
    // which saveWith skips. The steps are queued in the order the windows open.
    driver.expect("settingsDialog", [&](wxDialog* dialog) {
        bringToFront(dialog);
        showPage(dialog, 2);
        // The delay fields take three characters.
        wxTextCtrl* delay = field(dialog, "settingsAutoUseDelayTextCtrl");
        delay->SetFocus();
        // Selects the old "0" so that the typed text replaces it; otherwise it would use up one of
        // the three characters.
        delay->SelectAll();
        pumpGuiFor(50ms);
        wxUIActionSimulator input;
        input.Text("12345");
        // Waits for the third character, and the pause after it leaves time for the "4" and "5" to
        // arrive. Checking at once could pass before the field had refused them.
        pumpGuiUntil([&] { return delay->GetValue().length() >= 3; });
        pumpGuiFor(100ms);
        EXPECT_EQ(delay->GetValue(), "123");
        clickButton(dialog, "settingsSaveButton");
    });
    driver.expect("", [&](wxDialog* box) {
        auto* message = dynamic_cast<wxMessageDialog*>(box);
        ASSERT_NE(message, nullptr);
        // Read before the box is closed, while the step still has it.
        seen.push_back({message->GetMessage(), message->GetTitle(), message->GetMessageDialogStyle()});
        closeModalDialog(box, wxID_YES);
    });
    SettingsDialogController settings(controller->frame(), &recording);
    EXPECT_EQ(driver.pendingSteps(), 0u);
    EXPECT_EQ(settings.endCode(), SettingsDialogController::kSaved);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(recording.written("/General/AutoUseDelaySec"), "123");
}

TEST_F(Settings, BrowseFillsTheFieldAndWritesNothingUntilSave)
{
    std::vector<std::pair<wxString, wxString>> asked;
    wxString answer = "/home/user/certs/client & co.pem";
    // Stands in for the file dialog. answer is captured by reference, so the step below can change
    // what the next Browse returns; an empty string means the user cancelled.
    SettingsDialogController::setFileChooser([&](wxWindow* parent, const wxString& message, const wxString& filter) {
        EXPECT_EQ(parent->GetName(), "settingsDialog");
        asked.emplace_back(message, filter);
        return answer;
    });
    ModalDriver driver;
    driver.expect("settingsDialog", [&](wxDialog* dialog) {
        bringToFront(dialog);
        showPage(dialog, 1);
        clickButton(dialog, "clientCertBrowseButton");
        pumpGui();
        // The path holds " & ", which must reach the field unchanged and not be taken for a
        // mnemonic mark.
        EXPECT_EQ(field(dialog, "clientCertFileTextCtrl")->GetValue(), answer);
        answer = "/etc/ca.pem";
        clickButton(dialog, "caAuthFileButton");
        pumpGui();
        EXPECT_EQ(field(dialog, "caAuthFileTextCtrl")->GetValue(), "/etc/ca.pem");
        answer = ""; // cancelled: the field keeps its text
        pressButton(dialog, "caAuthFileButton");
        EXPECT_EQ(field(dialog, "caAuthFileTextCtrl")->GetValue(), "/etc/ca.pem");
        EXPECT_TRUE(recording.writes.empty());
        clickButton(dialog, "settingsCancelButton");
    });
    SettingsDialogController settings(controller->frame(), &recording);
    EXPECT_EQ(driver.pendingSteps(), 0u);
    // Three entries for two fields: the cancelled Browse asked as well, with the same text and
    // filter.
    const std::vector<std::pair<wxString, wxString>> expected = {
        {"Certificate file", "Certificate files (*.pem)|*.pem"},
        {"CA Certificate file", "CA Certificate files (*.pem)|*.pem"},
        {"CA Certificate file", "CA Certificate files (*.pem)|*.pem"},
    };
    EXPECT_EQ(asked, expected);
    EXPECT_TRUE(recording.writes.empty());
}

TEST_F(Settings, RestoreDefaultsInTheDesktop)
{
    EventRecorder exits({EVT_APP_EXIT_REQUEST});
    std::vector<SeenMessageBox> seen;
    ModalDriver driver;
    auto answerQuestion = [&](int answer) {
        // seen is shared by reference, but answer is copied: it is a parameter of the outer lambda
        // and is gone by the time the handler runs.
        return [&seen, answer](wxDialog* box) {
            auto* message = dynamic_cast<wxMessageDialog*>(box);
            ASSERT_NE(message, nullptr);
            seen.push_back({message->GetMessage(), message->GetTitle(), message->GetMessageDialogStyle()});
            closeModalDialog(box, answer);
        };
    };
    driver.expect("settingsDialog", [&](wxDialog* dialog) {
        bringToFront(dialog);
        showPage(dialog, 6);
        // An edit left pending, so that the empty list of writes at the end shows that restoring
        // does not save the fields on its way out.
        type(dialog, "serverPingPeriodTextCtrl", "9"); // never saved
        pressButton(dialog, "settingsDefaultsButton");        // answered No: stays open
        EXPECT_TRUE(dialog->IsModal());
        EXPECT_FALSE(recording.restartOnExit);
        clickButton(dialog, "settingsDefaultsButton"); // answered Yes
    });
    // The first press gets No and the second Yes. The order of these two steps must match the
    // presses above.
    driver.expect("", answerQuestion(wxID_NO));
    driver.expect("", answerQuestion(wxID_YES));
    SettingsDialogController settings(controller->frame(), &recording);
    EXPECT_EQ(driver.pendingSteps(), 0u);
    EXPECT_EQ(settings.endCode(), SettingsDialogController::kDefaultsRestored);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].message, "Are you sure you want to clear all client settings back to the defaults?");
    EXPECT_EQ(seen[1].caption, "Halvorn");
    EXPECT_EQ(seen[1].style & (wxYES_NO | wxICON_QUESTION), wxYES_NO | wxICON_QUESTION);
    EXPECT_TRUE(recording.restartOnExit);
    // The configuration is not cleared on the spot. It is marked for deletion at exit, which is
    // why no writes are expected either.
    EXPECT_TRUE(recording.deleteConfigOnExit);
    EXPECT_FALSE(recording.restartServiceOnExit);
    EXPECT_TRUE(recording.writes.empty());
    ASSERT_TRUE(exits.waitFor(EVT_APP_EXIT_REQUEST));
    EXPECT_FALSE(exits.payloads<AppExitRequestPayload>(EVT_APP_EXIT_REQUEST).at(0).ask);
}

TEST_F(Settings, RestoreDefaultsInTheServiceWindowAsksTheService)
{
    recording.runningAsServiceGUI = true;
    std::vector<wxString> requests;
    // Takes the place of the IPC call and fails on purpose. The checks below show that the dialog
    // still ends as restored and the restart is still requested.
    setIpcRequestFunction([&](const wxString& request, wxString& answer, wxString& error) {
        requests.push_back(request);
        error = "the service is gone"; // a failure changes nothing here
        answer.clear();
        return false;
    });
    EventRecorder exits({EVT_APP_EXIT_REQUEST});
    ModalDriver driver;
    driver.expect("settingsDialog", [&](wxDialog* dialog) { pressButton(dialog, "settingsDefaultsButton"); });
    driver.expect("", [](wxDialog* box) { closeModalDialog(box, wxID_YES); });
    SettingsDialogController settings(controller->frame(), &recording);
    EXPECT_EQ(settings.endCode(), SettingsDialogController::kDefaultsRestored);
    EXPECT_EQ(requests, std::vector<wxString>{"DELETE_CONFIG_ON_EXIT"});
    EXPECT_TRUE(recording.restartServiceOnExit);
    EXPECT_FALSE(recording.restartOnExit);
    // In the service's window the deletion is asked of the service by the request above, so the
    // client's own flag must stay clear.
    EXPECT_FALSE(recording.deleteConfigOnExit);
    EXPECT_TRUE(recording.writes.empty());
    EXPECT_TRUE(exits.waitFor(EVT_APP_EXIT_REQUEST));
}

// Uses no fixture, so no request function is installed; the Settings fixture takes its own out
// after each test, so the order of tests does not matter.
TEST(SettingsIpc, WithoutAnIpcClientTheRequestFailsWithAText)
{
    wxString answer, error;
    EXPECT_FALSE(sendGuiIpcRequest("DELETE_CONFIG_ON_EXIT", answer, error));
    EXPECT_FALSE(error.empty());
}

// --- Tabs in every language -------------------------------------------------

class SettingsTabs : public GuiFixture, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override
    {
        GuiFixture::SetUp();
        // The language is set before create, so that the windows are built with its texts.
        setLanguage(GetParam());
        create();
    }
};

// The notebook scrolls tabs that do not fit behind an arrow, where nobody
// finds them: every tab shows, with its whole label, at the first size.
TEST_P(SettingsTabs, EveryTabShowsWholeAtTheFirstSize)
{
    ModalDriver driver;
    driver.expect("settingsDialog", [&](wxDialog* dialog) {
        bringToFront(dialog);
        auto* notebook = XRCCTRL(*dialog, "ID_NOTEBOOK", wxNotebook);
        ASSERT_NE(notebook, nullptr);
        ASSERT_EQ(notebook->GetPageCount(), 7u);
        // The width of each tab that the notebook shows, found by its hit test.
        std::vector<int> shownWidth(notebook->GetPageCount(), 0);
        // Three character heights are the depth searched from the top of the notebook for the row
        // of tabs.
        const int tabBarHeight = 3 * notebook->GetCharHeight();
        for (int y = 0; y < tabBarHeight; y += 2) {
            std::vector<int> width(notebook->GetPageCount(), 0);
            for (int x = 0; x < notebook->GetSize().x; ++x) {
                // Counts, along one line of pixels, how many belong to each tab; a point on no tab
                // gives a negative page. A tab hit at 60 points on the line is 60 pixels wide
                // there.
                const int page = notebook->HitTest(wxPoint(x, y));
                if (page >= 0)
                    ++width[static_cast<size_t>(page)];
            }
            // Keeps the widest line for each tab. Adding the lines up would count the same tab
            // many times and make a cut label look wide enough.
            for (size_t page = 0; page < width.size(); ++page)
                shownWidth[page] = std::max(shownWidth[page], width[page]);
        }
        for (size_t page = 0; page < shownWidth.size(); ++page) {
            // The mnemonic marks are not drawn as characters, so they are removed before the label
            // is measured.
            const wxString label = wxStripMenuCodes(notebook->GetPageText(page));
            SCOPED_TRACE(label.utf8_string());
            // Zero means that no point of the tab was hit, as when it is scrolled out of sight. A
            // width above zero but below that of the label means the text is cut.
            EXPECT_GT(shownWidth[page], 0) << "tab not shown";
            EXPECT_GE(shownWidth[page], notebook->GetTextExtent(label).x) << "label cut";
        }
        // Still on the screen.
        EXPECT_LE(dialog->GetSize().x, wxGetDisplaySize().x);
        // The language goes into the name so that the runs do not share one picture.
        EXPECT_FALSE(saveScreenshot(dialog, std::string("settings-tabs-") + GetParam()).empty());
        clickButton(dialog, "settingsCancelButton");
    });
    SettingsDialogController settings(controller->frame(), &app);
    EXPECT_EQ(driver.pendingSteps(), 0u);
}

// Runs the test once for each entry of allLanguages(), so a language added there is checked for
// tabs that fit without a change here.
INSTANTIATE_TEST_SUITE_P(Languages, SettingsTabs, ::testing::ValuesIn(allLanguages()), languageName);

#pragma once
// Fixtures for the tests of a hub's administration dialog: descriptions made
// around a script, enciphered as the simulated hub enciphers them, runs of
// the dialog with its password prompt answered, steps inside the running
// dialog, and the log records with the functions that wrote them.
#include "foundation/Payloads.h"
#include "foundation/ThreadEvents.h"
#include "script/Limits.h"
#include "serveradmin/ServerAdminController.h"
#include "tests/support/EventPump.h"
#include "tests/support/GuiHarness.h"

#include <gtest/gtest.h>

#include <wx/frame.h>
#include <wx/fs_mem.h>
#include <wx/log.h>

#include <cstdint>
#include <string>
#include <vector>

// Keeps every record (level, function, text) while it lives and passes each
// on to the previous target.
class RecordLog : public wxLog {
public:
    RecordLog();
    ~RecordLog() override;
    struct Line {
        wxLogLevel level;
        std::string function;
        std::string text;
    };
    std::vector<Line> lines() const { return kept; }
    // Records whose text contains part.
    std::vector<Line> containing(const std::string& part) const;
    size_t count(const std::string& part) const { return containing(part).size(); }
    // Records of that level.
    size_t countLevel(wxLogLevel level) const;
    // The texts of the records of the script's Log function, in order.
    std::vector<std::string> scriptLog() const;
    void clear() { kept.clear(); }

protected:
    void DoLogRecord(wxLogLevel level, const wxString& message, const wxLogRecordInfo& info) override;

private:
    wxLog* previous;
    std::vector<Line> kept;
};

// The standard test dialog: a static text, a text field, a choice, a combo
// box, a check box, two radio buttons, a two-page book, a button "Apply now"
// and the standard OK and Cancel buttons; a menu "actionMenu"; the script.
std::string adminDescription(const std::string& script);
// A description with other objects in place of the standard dialog (the
// script object is added unless script is null).
std::string descriptionWith(const std::string& objects, const char* script);

// What the hub sends for a description under its password.
std::vector<uint8_t> enciphered(const std::string& password, const std::string& description);

// The engine limits of the dialogs made while it lives; the previous ones
// again however the test ends.
class ScopedEngineLimits {
public:
    explicit ScopedEngineLimits(const script::Limits& limits) : saved(ServerAdminController::engineLimits())
    {
        ServerAdminController::engineLimits() = limits;
    }
    ~ScopedEngineLimits() { ServerAdminController::engineLimits() = saved; }
    ScopedEngineLimits(const ScopedEngineLimits&) = delete;
    ScopedEngineLimits& operator=(const ScopedEngineLimits&) = delete;

private:
    script::Limits saved;
};

class AdminFixture : public ::testing::Test {
protected:
    static constexpr int kConnection = 7;
    static constexpr const char* kPassword = "s3cret admin";
    static constexpr const char* kHub = "Lab hub";

    void SetUp() override;
    void TearDown() override;

    // Queues the answer to the password prompt (the first dialog to come).
    void expectPasswordPrompt(const wxString& typed);
    // Runs the dialog from bytes with the steps queued so far.
    void construct(const std::vector<uint8_t>& bytes, int connectionId = kConnection);
    // Runs a dialog from bytes as the hub sent them; typed answers the
    // password prompt; inDialog runs inside the running administration
    // dialog (and should end it, see closeDialog).
    void runDialog(const std::vector<uint8_t>& bytes, const wxString& typed, ModalDriver::Step inDialog,
                   int connectionId = kConnection);
    // The standard dialog with script, under the right password.
    void runScript(const std::string& script, ModalDriver::Step inDialog);
    // The standard dialog; the top level runs and the dialog is closed at once.
    void runTopLevel(const std::string& script);

    // The requests queued so far, deciphered under password.
    struct Request {
        int connectionId;
        std::vector<uint8_t> plain;
    };
    std::vector<Request> requests(int id, const std::string& password) const;

    wxFrame* frame = nullptr;
    ModalDriver driver;
    RecordLog log;
    EventRecorder events{{EVT_DISPLAY_SINGLE_MESSAGE_BOX, EVT_REMOTE_EXEC_REQUEST, EVT_SET_ADMIN_PASSWORD}};

private:
    wxMemoryFSHandler* memoryFs = nullptr;
    std::string savedLocale;
};

// Queues an answer as a hub connection would: enciphered under password,
// the connection in the event's integer.
void postAnswer(const std::string& password, const std::string& result, const std::string& callback,
                const std::string& context, int connectionId);
void postRawAnswer(const std::vector<uint8_t>& bytes, int connectionId);

// Steps inside the running dialog.
// Ends it as its close box does.
void closeDialog(wxDialog* dialog);
// The control of that object name inside window, or null (a failure).
template <class Control>
Control* find(wxWindow* window, const char* name)
{
    auto* found = dynamic_cast<Control*>(window->FindWindow(wxXmlResource::GetXRCID(name)));
    EXPECT_NE(found, nullptr) << name;
    return found;
}
// Control events as the toolkit sends them.
void click(wxWindow* dialog, const char* button);
void choose(wxWindow* dialog, const char* choice, int index);
void tick(wxWindow* dialog, const char* checkBox, bool checked);
void pick(wxWindow* dialog, const char* radioButton);
// Whether the dialog still runs modally after pending events were delivered.
bool stillRunning(wxDialog* dialog);

// Something in the memory file system or the resource registry left by a
// dialog; "" when nothing is.
std::string leftLoaded();

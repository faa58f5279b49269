/*
 * Runs the administration dialog inside a test and records what it logs and sends. A script is
 * wrapped in an XML description, enciphered and given to a controller, whose constructor runs the
 * password prompt and then the dialog. The steps that operate these modal dialogs must therefore
 * be queued on the driver before the controller is constructed. The control helpers change a
 * control and then send its event by hand. Locale, log target, resources and file system handlers
 * belong to the whole process, so each is put back at the end.
 */
#include "tests/serveradmin/AdminFixture.h"

#include "foundation/Payloads.h"
#include "tests/hubsim/HubAdministration.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/filesys.h>
#include <wx/radiobut.h>
#include <wx/textdlg.h>
#include <wx/xrc/xmlres.h>

#include <clocale>
#include <memory>

// Installing a log target returns the one it replaces, which is kept for forwarding and for the
// destructor.
RecordLog::RecordLog()
{
    previous = wxLog::SetActiveTarget(this);
}

// wxWidgets keeps a bare pointer to the active target, so the old one must be back before this
// object is gone.
RecordLog::~RecordLog()
{
    wxLog::SetActiveTarget(previous);
}

// Keeps each record and then passes it on, so messages still show up in the test's usual output.
void RecordLog::DoLogRecord(wxLogLevel level, const wxString& message, const wxLogRecordInfo& info)
{
    // The function name can be null, and a string must not be built from a null pointer; such
    // records get an empty name.
    kept.push_back({level, info.func != nullptr ? info.func : "", message.utf8_string()});
    if (previous != nullptr)
        previous->LogRecord(level, message, info);
}

// Returns copies in the order of logging, so they stay valid after the log is cleared.
std::vector<RecordLog::Line> RecordLog::containing(const std::string& part) const
{
    std::vector<Line> out;
    for (const Line& line : kept) {
        if (line.text.find(part) != std::string::npos)
            out.push_back(line);
    }
    return out;
}

size_t RecordLog::countLevel(wxLogLevel level) const
{
    size_t n = 0;
    // The comparison counts as 1 or 0.
    for (const Line& line : kept)
        n += line.level == level;
    return n;
}

// Script output is told apart by the name of the function that logged it, "log". Renaming that
// function would leave this list empty.
std::vector<std::string> RecordLog::scriptLog() const
{
    std::vector<std::string> out;
    for (const Line& line : kept) {
        if (line.function == "log")
            out.push_back(line.text);
    }
    return out;
}

// A null script leaves the script object out altogether, while an empty one still creates it. That
// is how a test gets a description without a script.
std::string descriptionWith(const std::string& objects, const char* script)
{
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                       "<resource xmlns=\"http://www.wxwidgets.org/wxxrc\" version=\"2.5.3.0\">\n" +
                       objects;
    // CDATA lets scripts contain < and & as they are. A script must not contain ]]>, which would
    // end the section early.
    if (script != nullptr)
        text += "<object class=\"text\" name=\"script\"><![CDATA[" + std::string(script) + "]]></object>\n";
    return text + "</resource>\n";
}

// Builds the standard description for most tests. They find its controls by name and rely on their
// initial values, so a change here can break tests elsewhere.
std::string adminDescription(const std::string& script)
{
    // A sizer in XRC accepts its children only when wrapped like this.
    auto item = [](const std::string& object) { return "<object class=\"sizeritem\">" + object + "</object>\n"; };
    const std::string dialog =
        "<object class=\"wxDialog\" name=\"mainDialog\"><title>Administration</title>\n"
        "<object class=\"wxBoxSizer\"><orient>wxVERTICAL</orient>\n" +
        item("<object class=\"wxStaticText\" name=\"captionText\"><label>Hub settings</label></object>") +
        item("<object class=\"wxTextCtrl\" name=\"nameText\"><value>initial</value></object>") +
        item("<object class=\"wxChoice\" name=\"modeChoice\"><content><item>one</item><item>two</item></content>"
             "</object>") +
        item("<object class=\"wxComboBox\" name=\"hostCombo\"><content><item>alpha</item></content></object>") +
        item("<object class=\"wxCheckBox\" name=\"enableCheck\"><label>Enable logging</label></object>") +
        item("<object class=\"wxRadioButton\" name=\"radioA\"><label>A</label><style>wxRB_GROUP</style></object>") +
        item("<object class=\"wxRadioButton\" name=\"radioB\"><label>B</label></object>") +
        item("<object class=\"wxSimplebook\" name=\"pages\">"
             "<object class=\"simplebookpage\"><object class=\"wxPanel\" name=\"pageOne\"/></object>"
             "<object class=\"simplebookpage\"><object class=\"wxPanel\" name=\"pageTwo\"/></object></object>") +
        item("<object class=\"wxButton\" name=\"applyButton\"><label>Apply now</label></object>") +
        item("<object class=\"wxButton\" name=\"wxID_OK\"><label>OK</label></object>") +
        item("<object class=\"wxButton\" name=\"wxID_CANCEL\"><label>Cancel</label></object>") +
        "</object></object>\n"
        "<object class=\"wxMenu\" name=\"actionMenu\">"
        "<object class=\"wxMenuItem\" name=\"restartItem\"><label>Restart</label></object>"
        "<object class=\"wxMenuItem\" name=\"resetItem\"><label>Reset</label></object></object>\n";
    return descriptionWith(dialog, script.c_str());
}

// Uses the simulated hub's cipher, so tests feed the controller the same kind of bytes that the
// simulated hub produces.
std::vector<uint8_t> enciphered(const std::string& password, const std::string& description)
{
    return hubsim::HubAdministration::encipher(password, std::vector<uint8_t>(description.begin(), description.end()));
}

void AdminFixture::SetUp()
{
    // The returned text may be overwritten by the next call of setlocale, so it is copied before
    // the locale changes.
    savedLocale = std::setlocale(LC_CTYPE, nullptr);
    ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
    wxXmlResource::Get()->InitAllHandlers();
    // Gives the process the "memory:" files. The fixture keeps the pointer because it removes and
    // deletes the handler itself.
    memoryFs = new wxMemoryFSHandler;
    wxFileSystem::AddHandler(memoryFs);
    frame = new wxFrame(nullptr, wxID_ANY, "Main window", wxDefaultPosition, wxSize(400, 300));
    frame->Show();
    pumpGui();
}

// Runs even when the setup stopped early, hence the check of the frame.
void AdminFixture::TearDown()
{
    // Has to come first: the check opens a "memory:" file and needs the handler that is removed
    // below.
    EXPECT_EQ(leftLoaded(), "");
    if (frame != nullptr)
        frame->Destroy();
    // A destroyed frame is deleted only later by the event loop, so the loop gets a turn here.
    pumpGui();
    // Removed before it is deleted, or the file system would keep a pointer to a dead handler.
    wxFileSystem::RemoveHandler(memoryFs);
    delete memoryFs;
    std::setlocale(LC_CTYPE, savedLocale.c_str());
}

// Queues the answer to the next prompt. The text is captured by value because the step runs after
// this function has returned.
void AdminFixture::expectPasswordPrompt(const wxString& typed)
{
    driver.expect("", [typed](wxDialog* prompt) {
        auto* entry = dynamic_cast<wxTextEntryDialog*>(prompt);
        ASSERT_NE(entry, nullptr) << "the password prompt comes first";
        EXPECT_EQ(entry->GetTitle(), "Enter Password");
        entry->SetValue(typed);
        prompt->EndModal(wxID_OK);
    });
}

// The controller lives only for this call. Its constructor runs the modal dialogs, so everything
// is over when this returns.
void AdminFixture::construct(const std::vector<uint8_t>& bytes, int connectionId)
{
    ServerAdminController admin(frame, bytes.data(), static_cast<int>(bytes.size()), connectionId, kHub);
}

// The prompt is queued before the main dialog because that is the order in which they open. An
// empty step means that the test expects no main dialog.
void AdminFixture::runDialog(const std::vector<uint8_t>& bytes, const wxString& typed, ModalDriver::Step inDialog,
                             int connectionId)
{
    expectPasswordPrompt(typed);
    if (inDialog)
        driver.expect("mainDialog", std::move(inDialog));
    construct(bytes, connectionId);
}

// The usual way in: the standard description with the right password.
void AdminFixture::runScript(const std::string& script, ModalDriver::Step inDialog)
{
    runDialog(enciphered(kPassword, adminDescription(script)), kPassword, std::move(inDialog));
}

// For tests about the top level only; the dialog is closed as soon as it opens.
void AdminFixture::runTopLevel(const std::string& script)
{
    runScript(script, closeDialog);
}

// Packs result, callback name and context into one record and enciphers it, as an answer from the
// hub would be.
void postAnswer(const std::string& password, const std::string& result, const std::string& callback,
                              const std::string& context, int connectionId)
{
    postRawAnswer(hubsim::HubAdministration::encipher(password,
                                                      hubsim::HubAdministration::record(result, callback, context)),
                  connectionId);
}

// Takes the bytes as they are, so a test can also send damaged ones.
void postRawAnswer(const std::vector<uint8_t>& bytes, int connectionId)
{
    RemoteExecResponse response;
    // A failed assertion returns from this function, so no event is queued for an answer that
    // could not be stored.
    ASSERT_TRUE(response.assign(bytes.data(), static_cast<int32_t>(bytes.size())));
    auto* event = new wxThreadEvent(wxEVT_THREAD, EVT_REMOTE_EXEC_RESPONSE);
    event->SetPayload(response);
    // The connection travels in the event's integer, not in the payload.
    event->SetInt(connectionId);
    queueThreadEvent(event);
}

// Deciphers the recorded requests in order, each with its connection. The password must be the one
// they were enciphered with.
std::vector<AdminFixture::Request> AdminFixture::requests(int id, const std::string& password) const
{
    std::vector<Request> out;
    for (const EncryptedRequest& request : events.payloads<EncryptedRequest>(id)) {
        const std::vector<uint8_t> bytes(request.data, request.data + request.size);
        out.push_back({request.connectionId, hubsim::HubAdministration::decipher(password, bytes)});
    }
    return out;
}

void closeDialog(wxDialog* dialog)
{
    dialog->Close();
}

// The handlers run before this returns, so a test can check the result on the next line. If the
// control is not found, nothing is sent.
void click(wxWindow* dialog, const char* name)
{
    if (auto* button = find<wxButton>(dialog, name)) {
        wxCommandEvent event(wxEVT_BUTTON, button->GetId());
        event.SetEventObject(button);
        button->ProcessWindowEvent(event);
    }
}

void choose(wxWindow* dialog, const char* name, int index)
{
    if (auto* choice = find<wxChoice>(dialog, name)) {
        // Setting the selection from code sends no event, so one is built by hand with the index
        // and text that a user's choice would carry.
        choice->SetSelection(index);
        wxCommandEvent event(wxEVT_CHOICE, choice->GetId());
        event.SetEventObject(choice);
        event.SetInt(index);
        event.SetString(choice->GetString(index));
        choice->ProcessWindowEvent(event);
    }
}

void tick(wxWindow* dialog, const char* name, bool checked)
{
    if (auto* box = find<wxCheckBox>(dialog, name)) {
        box->SetValue(checked);
        wxCommandEvent event(wxEVT_CHECKBOX, box->GetId());
        event.SetEventObject(box);
        // The event carries the new state as 1 or 0, matching the value just set on the box.
        event.SetInt(checked ? 1 : 0);
        box->ProcessWindowEvent(event);
    }
}

void pick(wxWindow* dialog, const char* name)
{
    if (auto* button = find<wxRadioButton>(dialog, name)) {
        // Selects the button first, so that a callback reading the control sees the same state as
        // the event.
        button->SetValue(true);
        wxCommandEvent event(wxEVT_RADIOBUTTON, button->GetId());
        event.SetEventObject(button);
        event.SetInt(1);
        button->ProcessWindowEvent(event);
    }
}

// Handles waiting events first, so that a close requested a moment ago has taken effect. Call it
// only while the dialog still exists, inside its step.
bool stillRunning(wxDialog* dialog)
{
    pumpGui();
    return dialog->IsModal();
}

// Names the first leftover it finds, or returns an empty string. Anything left would get in the
// way of the next dialog, which uses the same names.
std::string leftLoaded()
{
    wxFileSystem files;
    // The caller owns the opened file, so the pointer has to delete it.
    std::unique_ptr<wxFSFile> file(files.OpenFile("memory:ServerAdmin.xrc"));
    if (file)
        return "the memory file ServerAdmin.xrc";
    if (wxXmlResource::Get()->GetResourceNode("mainDialog") != nullptr)
        return "the resource mainDialog";
    if (wxXmlResource::Get()->GetResourceNode("script") != nullptr)
        return "the resource script";
    return "";
}

// The administration dialog's life: from the password prompt to the end of
// its modal run, and the handlers of its controls.
#include "serveradmin/ServerAdminController.h"

#include "foundation/Helpers.h"
#include "foundation/Payloads.h"
#include "foundation/ThreadEvents.h"
#include "script/Engine.h"
#include "serveradmin/AdminRecords.h"
#include "serveradmin/AdminText.h"
#include "serveradmin/DialogWindows.h"

#include <wx/fs_mem.h>
#include <wx/textdlg.h>
#include <wx/tokenzr.h>
#include <wx/toplevel.h>
#include <wx/xml/xml.h>
#include <wx/xrc/xmlres.h>

#include <algorithm>

using namespace serveradmin;

namespace {

const char* const kMemoryFile = "ServerAdmin.xrc";
const char* const kResource = "memory:ServerAdmin.xrc";

// Both dialogs would share the memory file and the resource names.
bool dialogRunning = false;

// Returns an empty string when the event's object is not a window. The handlers pass that on
// unchanged, so the script is then called with an empty control name.
wxString senderName(const wxCommandEvent& event)
{
    const auto* window = wxDynamicCast(event.GetEventObject(), wxWindow);
    return window != nullptr ? window->GetName() : wxString();
}

} // namespace

// One object for the whole process, created at the first call. It is returned by reference, so a
// change stays in force until somebody changes it again.
script::Limits& ServerAdminController::engineLimits()
{
    static script::Limits limits;
    return limits;
}

// Every failure leaves by a plain return instead of an exception. The object therefore counts as
// constructed and its destructor runs, undoing only the steps whose flags were set by then.
ServerAdminController::ServerAdminController(wxWindow* parentWindow, const unsigned char* data, int size,
                                             int connectionId, const wxString& serverName)
    : parent(parentWindow), serverName(serverName)
{
    if (dialogRunning) {
        adminLog(wxLOG_Warning, "ServerAdminController",
                 wxString::Format("An administration dialog is open already; the one of %s (connection %d) is dropped",
                                  serverName, connectionId));
        return;
    }
    // Taken before the prompt opens, because the prompt's modal loop already delivers events and
    // one of them may construct a second controller. holdsTheDialogSlot marks which controller
    // took the slot, so destroying a dropped one does not free it for others.
    dialogRunning = true;
    holdsTheDialogSlot = true;

    {
        wxPasswordEntryDialog prompt(parentWindow, "Please enter the administrator password", "Enter Password",
                                     wxString(), wxOK | wxCANCEL | wxCENTRE);
        if (prompt.ShowModal() != wxID_OK)
            return;
        adminPassword = prompt.GetValue();
    }

    // No data, or a password without a Blowfish key, is a wrong password:
    // nothing is allocated or deciphered then.
    Bytes plain;
    bool deciphered = false;
    if (data != nullptr && size > 0) {
        const AdminKey key(adminPassword.utf8_string());
        if (key.usable()) {
            try {
                // CFB output is as long as its input, so size bytes are enough. The size comes
                // from outside, which is why a failed allocation is caught here and reported.
                plain.resize(static_cast<size_t>(size));
            } catch (const std::bad_alloc&) {
                adminLog(wxLOG_Error, "ServerAdminController",
                         wxString::Format("No memory to decipher the administration dialog of %s (%d bytes)",
                                          serverName, size));
                return;
            }
            // CFB deciphers under a wrong key without complaint and yields noise. Success of the
            // cipher call therefore proves nothing about the password, and the look of the plain
            // text has to decide.
            deciphered = blowfishCfbDecrypt(key.data(), key.size(), data, plain.data(), size) &&
                         looksDeciphered(plain.data(), plain.size());
        }
    }
    if (!deciphered) {
        wipe(plain);
        postPayloadEvent(EVT_DISPLAY_SINGLE_MESSAGE_BOX,
                         MessageBoxEvent("That password is not correct", MESSAGE_STYLE_ERROR));
        return;
    }

    // The parameter hides the member of the same name, hence this->. Until a password has been
    // accepted the member keeps its initial 0.
    this->connectionId = connectionId;

    {
        // FromUTF8 gives an empty string for bytes that are not valid UTF-8, so what gets
        // registered below is valid UTF-8 in any case. The text is a copy of its own, which lets
        // plain be wiped at once.
        const wxString text = wxString::FromUTF8(reinterpret_cast<const char*>(plain.data()), plain.size());
        wipe(plain);
        const wxCharBuffer bytes = text.utf8_str();
        // The memory file system copies the bytes, so the local buffer may end with this block.
        // The flag is set before the checks, because the returns below must also lead to the
        // file's removal.
        wxMemoryFSHandler::AddFile(kMemoryFile, bytes.data(), bytes.length());
        memoryFileAdded = true;
        const std::string problem = descriptionProblem(std::string_view(bytes.data(), bytes.length()));
        if (!problem.empty()) {
            adminLog(wxLOG_Warning, "ServerAdminController",
                     wxString::Format("The administration dialog of %s is not loaded: %s", serverName, problem));
        }
        // The order matters: a description with a known problem never reaches the XRC parser. Both
        // cases end in the same error, and the warning above adds the reason for the first.
        if (!problem.empty() || !wxXmlResource::Get()->Load(kResource)) {
            adminLog(wxLOG_Error, "ServerAdminController",
                     "serverAdmin failed to load, did you enter the correct password?");
            return;
        }
    }

    // Set only after a successful Load, so that the destructor unloads nothing that was never
    // loaded.
    xrcLoaded = true;
    // The main window may have gone while the prompt ran.
    if (!dialog.load(parent.get(), "mainDialog")) {
        adminLog(wxLOG_Error, "ServerAdminController", "No serverAdminDialog found in admin script!");
        return;
    }

    // The control handlers use engine without checking it, so the set-up has to succeed before the
    // first of them is bound.
    if (!scriptDialogSetup())
        return;
    bindRemoteExecResponse();

    // This is the parsed XML, not the window. It supplies the class and name of each control as
    // the description wrote them.
    if (const wxXmlNode* node = wxXmlResource::Get()->GetResourceNode("mainDialog"))
        bindControlHandlers(node);
    dialog->Bind(wxEVT_CLOSE_WINDOW, &ServerAdminController::handleDialogClose, this);

    dialog->SetTitle("Nimbrel Configuration for " + serverName);
    dialog->Centre(wxBOTH);
    dialog->Show();
    if (dialog->IsIconized())
        dialog->Iconize(false);
    dialog->Raise();
    dialog.showModal();
}

// The answers are unbound first, so that none arrives while the engine goes. The engine is
// declared before the dialog and the tokenizers and would by default be destroyed after them; the
// explicit reset ends it while they still exist. The slot is freed last, once the shared resource
// and file names are available again.
ServerAdminController::~ServerAdminController()
{
    unbindRemoteExecResponse();
    engine.reset();
    if (xrcLoaded)
        wxXmlResource::Get()->Unload(kResource);
    if (memoryFileAdded)
        wxMemoryFSHandler::RemoveFile(kMemoryFile);
    adminPassword.clear();
    if (holdsTheDialogSlot)
        dialogRunning = false;
}

// Binds on the dialog by id, which works because command events travel up from a control to its
// parents. Objects that lack a class or a name, and classes other than the four below, get no
// handler.
void ServerAdminController::bindControlHandlers(const wxXmlNode* root)
{
    // Every node in document order; without recursion, whatever the depth.
    std::vector<const wxXmlNode*> pending{root};
    while (!pending.empty()) {
        const wxXmlNode* node = pending.back();
        pending.pop_back();
        wxString cls, name;
        if (node->GetName() == "object" && node->GetAttribute("class", &cls) && node->GetAttribute("name", &name)) {
            // XRC maps a name to the same id throughout the process, so this is the id the loaded
            // control carries.
            const int id = wxXmlResource::GetXRCID(name);
            if (cls == "wxChoice")
                dialog->Bind(wxEVT_CHOICE, &ServerAdminController::handleChoiceSelected, this, id);
            else if (cls == "wxButton")
                dialog->Bind(wxEVT_BUTTON, &ServerAdminController::handleButtonClicked, this, id);
            else if (cls == "wxCheckBox")
                dialog->Bind(wxEVT_CHECKBOX, &ServerAdminController::handleCheckBoxClicked, this, id);
            else if (cls == "wxRadioButton")
                dialog->Bind(wxEVT_RADIOBUTTON, &ServerAdminController::handleRadioButtonClicked, this, id);
        }
        const size_t first = pending.size();
        for (const wxXmlNode* child = node->GetChildren(); child != nullptr; child = child->GetNext())
            pending.push_back(child);
        // The stack is popped from its end. Children A, B, C are pushed in that order and turned
        // into C, B, A, so A and everything below it come before B.
        std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(first), pending.end());
    }
}

// The control handlers consume their events: a button's own action (ending
// the dialog for the standard OK and Cancel ids) never happens; the script
// decides. The callback is looked up anew each time, so the script may
// define it late or replace it.

void ServerAdminController::handleChoiceSelected(wxCommandEvent& event)
{
    // The script gets the text of the chosen item, not its index. A std::exception from the lookup
    // or the call ends here as a log line, and the dialog goes on running; the other three
    // handlers do the same.
    const wxString name = senderName(event);
    const wxString item = event.GetString();
    try {
        engine->evalFunction<void(const std::string&, const std::string&)>("choiceSelected", "__EVAL__")(
            toLocale(name), toLocale(item));
    } catch (const std::exception& e) {
        adminLog(wxLOG_Error, "handleChoiceSelected",
                 wxString::Format("choiceSelected(%s, %s) script failed, %s", name, item, readable(e.what())));
    }
}

void ServerAdminController::handleCheckBoxClicked(wxCommandEvent& event)
{
    const wxString name = senderName(event);
    // Any non-zero value counts as checked, including the 2 of a three-state box that is
    // undetermined.
    const bool checked = event.GetInt() != 0;
    try {
        engine->evalFunction<void(const std::string&, bool)>("checkClicked", "__EVAL__")(toLocale(name), checked);
    } catch (const std::exception& e) {
        adminLog(wxLOG_Error, "handleCheckBoxClicked",
                 wxString::Format("checkClicked(%s, %d) script failed, %s", name, checked ? 1 : 0,
                                  readable(e.what())));
    }
}

void ServerAdminController::handleButtonClicked(wxCommandEvent& event)
{
    const wxString name = senderName(event);
    try {
        engine->evalFunction<void(const std::string&)>("buttonClicked", "__EVAL__")(toLocale(name));
    } catch (const std::exception& e) {
        adminLog(wxLOG_Error, "handleButtonClicked",
                 wxString::Format("buttonClicked (%s) script failed, %s", name, readable(e.what())));
    }
}

void ServerAdminController::handleRadioButtonClicked(wxCommandEvent& event)
{
    const wxString name = senderName(event);
    try {
        engine->evalFunction<void(const std::string&)>("radioButtonClicked", "__EVAL__")(toLocale(name));
    } catch (const std::exception& e) {
        adminLog(wxLOG_Error, "handleRadioButtonClicked",
                 wxString::Format("radioButtonClicked(%s) script failed, %s", name, readable(e.what())));
    }
}

// The toolkit's own close handling would click the dialog's OK or Cancel
// button instead, which the handler above consumes: a dialog with such a
// button could then never be closed, by the script's Close or by the user.
void ServerAdminController::handleDialogClose(wxCloseEvent&)
{
    dialog.end(wxID_CANCEL);
}

// Names win over labels in the whole dialog: the label pass starts only after no control matched
// by name. A button labelled "Save" is thus found by "Save" unless some control is named so.
// Labels are compared as they were set, with any "&" mnemonic. Without a dialog the result is
// null.
wxWindow* ServerAdminController::findControl(const std::string& name) const
{
    if (!dialog)
        return nullptr;
    const wxString wanted = fromUtf8(name);
    wxWindow* found = nullptr;
    auto byName = [&](wxWindow* window) { return window->GetName() == wanted; };
    auto byLabel = [&](wxWindow* window) { return window->GetLabel() == wanted; };
    if (visitControls(dialog.get(), byName, found) || visitControls(dialog.get(), byLabel, found))
        return found;
    return nullptr;
}

// What the script shows the user and what it does with the user's files.
#include "engine/ProductInfo.h"
#include "script/Engine.h"
#include "serveradmin/AdminFiles.h"
#include "serveradmin/AdminRecords.h"
#include "serveradmin/AdminText.h"
#include "serveradmin/ServerAdminController.h"

#include <wx/filedlg.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/textdlg.h>
#include <wx/xrc/xmlres.h>

#include <algorithm>
#include <limits>

using namespace serveradmin;

namespace {

// An empty path stands for a cancelled dialog; selectFile relies on this to tell whether the user
// chose anything.
wxString showFileDialog(wxWindow* parent, const wxString& message, const wxString& defaultFile,
                        const wxString& wildcard, long style, const wxString& name)
{
    wxFileDialog chooser(parent, message, wxString(), defaultFile, wildcard, style, wxDefaultPosition,
                         wxDefaultSize, name);
    return chooser.ShowModal() == wxID_OK ? chooser.GetPath() : wxString();
}

// The one place that holds the chooser, made at its first use and given by reference so that
// replaceFileChooser can assign to it. All controllers share it.
ServerAdminController::FileChooser& fileChooser()
{
    static ServerAdminController::FileChooser chooser = showFileDialog;
    return chooser;
}

} // namespace

// Gives back the chooser that was in force, so that a caller can restore it later. An empty
// chooser brings back the wx file dialog, so selectFile always has something to call.
ServerAdminController::FileChooser ServerAdminController::replaceFileChooser(FileChooser chooser)
{
    FileChooser previous = fileChooser();
    fileChooser() = chooser ? std::move(chooser) : FileChooser(showFileDialog);
    return previous;
}

uint64_t ServerAdminController::maxFileDataBytes()
{
    // Five characters of text a byte, all of which the script must hold.
    const size_t memory = engineLimits().memoryBytes;
    // A memory limit of 0 means no limit; the largest value is still divided by 5, so that five
    // characters a byte cannot overflow 64 bits. With a limit of 1000 bytes, a file may have 200.
    return memory == 0 ? std::numeric_limits<uint64_t>::max() / 5 : memory / 5;
}

bool ServerAdminController::yesNoMsgBox(const std::string& text)
{
    wxMessageDialog box(nullptr, fromLocale(text), kProductTitle, wxYES_NO | wxICON_QUESTION);
    return box.ShowModal() == wxID_YES;
}

std::string ServerAdminController::getTextInput(const std::string& message, const std::string& value)
{
    wxTextEntryDialog prompt(dialog.get(), fromUtf8(message), kProductTitle, fromUtf8(value),
                             wxOK | wxCANCEL | wxCENTRE);
    // The button is not looked at: after Cancel the value is still the one the prompt began with.
    prompt.ShowModal();
    return toLocale(prompt.GetValue());
}

// Choosing a file is also the user's consent to use it, which mayAccess looks up later.
// defaultFile counts only when saving; the dialog for opening starts without a name.
std::string ServerAdminController::selectFile(bool forSave, const std::string& defaultFile,
                                              const std::string& wildcard)
{
    // A copy: a chooser that replaces itself while it runs stays alive.
    const FileChooser chooser = fileChooser();
    const wxString path = forSave ? chooser(parent.get(), "Save File", fromLocale(defaultFile), fromLocale(wildcard),
                                            wxFD_SAVE | wxFD_OVERWRITE_PROMPT, "filedlg")
                                  : chooser(parent.get(), "Select File", wxString(), fromLocale(wildcard),
                                            wxFD_OPEN | wxFD_FILE_MUST_EXIST, "filedlg");
    // The path is remembered in the same locale bytes that the script receives, because mayAccess
    // compares whole strings: another spelling of the same file would not be found. A cancelled
    // choice is not remembered.
    const std::string chosen = toLocale(path);
    if (!chosen.empty())
        (forSave ? chosenForSave : chosenForOpen).insert(chosen);
    return chosen;
}

std::string ServerAdminController::showPopupMenu(const std::string& menuName)
{
    if (!dialog)
        return std::string();
    // LoadMenu gives a new menu to its caller, so the pointer here must keep it until the
    // selection is over and then free it.
    std::unique_ptr<wxMenu> menu(wxXmlResource::Get()->LoadMenu(fromUtf8(menuName)));
    if (!menu)
        return std::string();
    const int id = dialog->GetPopupMenuSelectionFromUser(*menu);
    if (id == wxID_NONE)
        return std::string();
    // The script gets the item's XRC name, since the numeric id is assigned at run time.
    return toLocale(wxXmlResource::FindXRCIDById(id));
}

// Decides by the user's earlier choices first, then by an answer already given, and asks only when
// neither exists. Each function that touches a file calls this before the file operation.
bool ServerAdminController::mayAccess(const std::string& path, Access access, const char* function)
{
    // Nothing is there to read or write; the operation itself says so.
    if (path.empty())
        return true;
    // A file chosen for saving may be read, written and deleted without a question; one chosen for
    // opening may only be read.
    if (chosenForSave.count(path) != 0 || (access == Access::Read && chosenForOpen.count(path) != 0))
        return true;
    // The kind of access is part of the key: a yes to reading a file does not cover deleting it.
    // Refusals are kept as well, so a script cannot repeat a question until the user gives in.
    const auto key = std::make_pair(static_cast<int>(access), path);
    auto answer = accessAnswers.find(key);
    if (answer == accessAnswers.end()) {
        // Indexed by the numeric value of Access, so the order must follow that enumeration.
        static const char* const verbs[] = {"read", "write to", "delete"};
        const wxString question = wxString::Format(
            "The administration dialog of %s wants to %s this file:\n\n%s\n\nDo you allow it?", serverName,
            verbs[static_cast<int>(access)], readable(path));
        wxMessageDialog box(dialog.get(), question, kProductTitle, wxYES_NO | wxNO_DEFAULT | wxICON_QUESTION);
        // If an answer for the same key came in while this box was open, emplace keeps that first
        // one and the later answer is not used.
        answer = accessAnswers.emplace(key, box.ShowModal() == wxID_YES).first;
    }
    if (!answer->second) {
        adminLog(wxLOG_Error, function,
                 wxString::Format("%s(%s) refused: the user did not allow the administration dialog of %s to %s",
                                  function, readable(path), serverName,
                                  access == Access::Read ? "read it" : access == Access::Write ? "write to it"
                                                                                                 : "delete it"));
    }
    return answer->second;
}

uint64_t ServerAdminController::getFileSize(const std::string& path)
{
    uint64_t size = 0;
    std::string reason;
    // The script sees 0 for a refusal, a failure and an empty file alike; no reason is logged for
    // a failure here.
    if (!mayAccess(path, Access::Read, "GetFileSize") || !fileSize(path, size, reason))
        return 0;
    return size;
}

std::string ServerAdminController::getFileData(const std::string& path)
{
    if (!mayAccess(path, Access::Read, "GetFileData"))
        return std::string();
    std::string contents;
    std::string reason;
    // The text must also fit in what the script may still take.
    uint64_t limit = maxFileDataBytes();
    // Both limits apply, the smaller one wins: with 1000 bytes left to the script, a file of 200
    // bytes is the largest whose text still fits.
    if (engine)
        limit = std::min<uint64_t>(limit, engine->memoryAvailable() / 5);
    if (!readRegularFile(path, limit, contents, reason)) {
        adminLog(wxLOG_Error, "GetFileData", wxString::Format("GetFileData(%s) gives nothing: %s", readable(path),
                                                              fromUtf8(reason)));
        return std::string();
    }
    // The text is ASCII, the same in every locale.
    std::string text = escapedHex(reinterpret_cast<const unsigned char*>(contents.data()), contents.size());
    wipe(contents);
    return text;
}

bool ServerAdminController::appendFile(const std::string& path, const std::string& hex)
{
    if (!mayAccess(path, Access::Write, "AppendFile"))
        return false;
    Bytes bytes;
    std::string reason;
    // The whole text is decoded before the file is touched, so a wrong character near its end does
    // not leave the first part written.
    if (!decodeHex(hex, bytes, reason)) {
        adminLog(wxLOG_Error, "AppendFile",
                 wxString::Format("AppendFile(%s) wrote nothing: the hex text is not valid, %s", readable(path),
                                  fromUtf8(reason)));
        return false;
    }
    if (!appendToRegularFile(path, bytes, reason)) {
        adminLog(wxLOG_Error, "AppendFile",
                 wxString::Format("AppendFile(%s) failed: %s", readable(path), fromUtf8(reason)));
        return false;
    }
    return true;
}

bool ServerAdminController::deleteFile(const std::string& path)
{
    // Deleting is asked for separately even when the script may already read the file; only a path
    // chosen for saving needs no question.
    if (!mayAccess(path, Access::Delete, "DeleteFile"))
        return false;
    std::string reason;
    if (!removeFile(path, reason)) {
        adminLog(wxLOG_Error, "DeleteFile",
                 wxString::Format("DeleteFile(%s) failed: %s", readable(path), fromUtf8(reason)));
        return false;
    }
    return true;
}

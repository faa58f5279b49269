#pragma once
// A hub's administration dialog: the description the hub sent, enciphered
// under its administrator password, with a script that the dialog's controls
// and the hub's answers drive. The whole dialog runs inside the constructor:
// password prompt, deciphering, loading, the script's top level, then the
// dialog modally; the caller destroys the controller right after.
//
// One dialog at a time: a second one while one runs (the hub can send its
// dialog at any moment, and every event runs inside the modal loops) is
// dropped with a warning. Main thread only.
#include "gui/ModalDialog.h"

#include <wx/event.h>
#include <wx/object.h>
#include <wx/string.h>
#include <wx/weakref.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

class wxStringTokenizer;
class wxXmlNode;

namespace script {
class Engine;
struct Limits;
} // namespace script

class ServerAdminController : public wxObject {
public:
    ServerAdminController(wxWindow* parent, const unsigned char* data, int size, int connectionId,
                          const wxString& serverName);
    ~ServerAdminController() override;
    ServerAdminController(const ServerAdminController&) = delete;
    ServerAdminController& operator=(const ServerAdminController&) = delete;

    // The limits of the engines of dialogs made from now on (the engine's
    // defaults unless changed).
    static script::Limits& engineLimits();

    // The file chooser behind SelectFileForSave and SelectFileForOpen: the
    // chosen path, or "" when the user cancelled. Tests replace it (the
    // toolkit's chooser cannot be answered without showing it); an empty one
    // restores the real chooser. Gives back the one it replaced.
    using FileChooser = std::function<wxString(wxWindow* parent, const wxString& message, const wxString& defaultFile,
                                               const wxString& wildcard, long style, const wxString& name)>;
    static FileChooser replaceFileChooser(FileChooser chooser);

    // The largest text a file may give the script, and the largest request
    // record the connection can carry.
    static uint64_t maxFileDataBytes();
    static uint64_t maxRequestBytes();

private:
    // Set-up (ScriptSetup.cpp).
    bool scriptDialogSetup();
    void registerBaseClasses();
    void registerTypes();
    void registerFunctions();
    void bindControlHandlers(const wxXmlNode* root);

    // Control events.
    void handleChoiceSelected(wxCommandEvent& event);
    void handleButtonClicked(wxCommandEvent& event);
    void handleCheckBoxClicked(wxCommandEvent& event);
    void handleRadioButtonClicked(wxCommandEvent& event);
    void handleDialogClose(wxCloseEvent& event);

    // Remote execution and the password (RemoteExec.cpp).
    void remoteExec(const std::string& command, const std::string& callback, const std::string& context);
    void setAdminPassword(const std::string& newPassword);
    std::string getAdminPassword() const;
    void bindRemoteExecResponse();
    void unbindRemoteExecResponse();
    void handleRemoteExecResponse(wxThreadEvent& event);
    // Enciphers plain under the current password's key and queues it as id.
    void queueEnciphered(int id, const std::vector<unsigned char>& plain, const char* what);

    // Controls as the script reaches them.
    wxWindow* findControl(const std::string& name) const;
    template <class T>
    T& liveControl(T* control, const char* function) const;

    // Tokenizers: owned here, handed to the script as handles.
    wxStringTokenizer* newTokenizer(const std::string& text, const std::string& delimiters);
    wxStringTokenizer& liveTokenizer(wxStringTokenizer* tokenizer, const char* function) const;
    void deleteTokenizer(wxStringTokenizer* tokenizer);

    // Dialogs, messages and files (ScriptDialogs.cpp).
    bool yesNoMsgBox(const std::string& text);
    std::string getTextInput(const std::string& message, const std::string& value);
    std::string selectFile(bool forSave, const std::string& defaultFile, const std::string& wildcard);
    std::string showPopupMenu(const std::string& menuName);
    uint64_t getFileSize(const std::string& path);
    std::string getFileData(const std::string& path);
    bool appendFile(const std::string& path, const std::string& hex);
    bool deleteFile(const std::string& path);
    enum class Access { Read, Write, Delete };
    // Whether the script may touch path that way: paths the user chose in
    // this dialog's choosers, or the user's answer to a question asked once
    // per path and access.
    bool mayAccess(const std::string& path, Access access, const char* function);

    // The Part's members, in its order; the dialog is held on the heap so
    // that a parent torn down early takes it without a double free.
    std::unique_ptr<script::Engine> engine;
    ModalDialog dialog;
    int connectionId = 0;
    wxString adminPassword;
    bool memoryFileAdded = false;
    bool xrcLoaded = false;
    wxWeakRef<wxWindow> parent;

    wxString serverName;
    bool holdsTheDialogSlot = false;
    bool answersBound = false;
    std::vector<std::unique_ptr<wxStringTokenizer>> tokenizers;
    std::set<const wxStringTokenizer*> liveTokenizers;
    std::set<std::string> chosenForOpen;
    std::set<std::string> chosenForSave;
    std::map<std::pair<int, std::string>, bool> accessAnswers;
};

// The script engine of one administration dialog: the types, base classes
// and functions a script sees, and the run of its top level.
#include "engine/ProductInfo.h"
#include "foundation/Payloads.h"
#include "foundation/ThreadEvents.h"
#include "script/Engine.h"
#include "serveradmin/AdminText.h"
#include "serveradmin/DialogWindows.h"
#include "serveradmin/ServerAdminController.h"

#include <wx/bookctrl.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/combobox.h>
#include <wx/control.h>
#include <wx/ctrlsub.h>
#include <wx/radiobut.h>
#include <wx/simplebook.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/textentry.h>
#include <wx/tokenzr.h>
#include <wx/xml/xml.h>
#include <wx/xrc/xmlres.h>

#include <stdexcept>
#include <type_traits>

using namespace serveradmin;

namespace {

// Tokenizers a dialog may make in its life. Deleted ones keep their (empty)
// objects until the dialog ends, so that a stale handle never names a newer
// tokenizer at the same address.
constexpr size_t kMaxTokenizers = 65536;

// Prefixes the script function's name, as in "SetSelection: the control is null". Since it does
// not return, the checks that call it need no else branch: the code after them can count on the
// condition.
[[noreturn]] void scriptError(const char* function, const char* what)
{
    throw std::runtime_error(std::string(function) + ": " + what);
}

} // namespace

// Builds the engine and runs the script's top level. The order is fixed: types and functions must
// be known before the text that uses them is evaluated. False means that there is no script node
// or that something threw on the way; both are logged.
bool ServerAdminController::scriptDialogSetup()
{
    // The node is looked up in the resources wx has loaded, so the dialog's description must be
    // loaded before this call.
    const wxXmlNode* node = wxXmlResource::Get()->GetResourceNode("script");
    if (node == nullptr) {
        adminLog(wxLOG_Error, "scriptDialogSetup", "There is no script associated with this admin gui!");
        return false;
    }
    try {
        // Assigning here drops an engine from an earlier setup together with its functions and
        // state.
        engine = std::make_unique<script::Engine>(engineLimits());
        registerBaseClasses();
        registerTypes();
        registerFunctions();
        const wxString content = node->GetNodeContent();
        std::string text = toLocale(content);
        // The engine works on bytes: a script the locale cannot express runs
        // as its UTF-8 rather than as nothing.
        if (text.empty() && !content.empty())
            text = content.utf8_string();
        // Answers to requests of the top level may arrive while it still
        // runs (inside a question or a chooser it shows).
        bindRemoteExecResponse();
        engine->eval(text, "__EVAL__");
    } catch (const std::exception& e) {
        adminLog(wxLOG_Error, "scriptDialogSetup",
                 wxString::Format("scriptDialogSetup caught script exception %s", readable(e.what())));
        return false;
    }
    return true;
}

// Tells the engine which objects may stand in for which base type. Append, for example, takes a
// wxItemContainer, and a wxChoice from Choice() fits it through the relation declared here. A
// function that takes a new base type needs its relation here as well.
void ServerAdminController::registerBaseClasses()
{
    engine->addBaseClass<wxWindow, wxWindowBase>();
    engine->addBaseClass<wxBookCtrlBase, wxWindow>();
    engine->addBaseClass<wxSimplebook, wxBookCtrlBase>();
    engine->addBaseClass<wxControl, wxWindow>();
    engine->addBaseClass<wxChoice, wxWindow>();
    engine->addBaseClass<wxTextCtrl, wxControl>();
    // A combo box is at once a text field, a control and a list of items. These bases lie at
    // different places in the object, so a conversion must go through the declared relation and
    // not reinterpret the pointer.
    engine->addBaseClass<wxComboBox, wxTextEntry>();
    engine->addBaseClass<wxComboBox, wxControl>();
    engine->addBaseClass<wxComboBox, wxWindow>();
    engine->addBaseClass<wxComboBox, wxItemContainer>();
    engine->addBaseClass<wxComboBox, wxItemContainerImmutable>();
    engine->addBaseClass<wxChoice, wxItemContainer>();
    engine->addBaseClass<wxChoice, wxItemContainerImmutable>();
    engine->addBaseClass<wxCheckBoxBase, wxWindow>();
    engine->addBaseClass<wxCheckBox, wxCheckBoxBase>();
    engine->addBaseClass<wxTextCtrl, wxTextCtrlBase>();
}

// Gives the types the names by which a script can mention them. A name here brings no operations
// with it; those come from registerFunctions.
void ServerAdminController::registerTypes()
{
    engine->addType<wxWindow>("wxWindow");
    engine->addType<wxChoice>("wxChoice");
    engine->addType<wxString>("wxString");
    engine->addType<wxBookCtrlBase>("wxBookCtrlBase");
    engine->addType<wxSimplebook>("wxSimplebook");
    engine->addType<wxTextEntry>("wxTextEntry");
    engine->addType<wxTextCtrlBase>("wxTextCtrlBase");
    engine->addType<wxTextCtrl>("wxTextCtrl");
    engine->addType<wxStaticText>("wxStaticText");
    engine->addType<wxComboBox>("wxComboBox");
    engine->addType<wxButton>("wxButton");
    engine->addType<wxControl>("wxControl");
    engine->addType<wxCheckBoxBase>("wxCheckBoxBase");
    engine->addType<wxCheckBox>("wxCheckBox");
    engine->addType<wxItemContainer>("wxItemContainer");
    engine->addType<wxItemContainerImmutable>("wxItemContainerImmutable");
    engine->addType<wxStringTokenizer>("wxStringTokenizer");
    engine->addType<wxRadioButton>("wxRadioButton");
}

// Defines all that a script can call. Many functions capture this, so the engine must not be used
// after the controller is gone. One name may be added several times with different parameters, as
// SetValue is; the argument types choose among them.
void ServerAdminController::registerFunctions()
{
    script::Engine& e = *engine;

    e.addFunction("GetControl", [this](const std::string& name) { return findControl(name); });
    // A negative value wraps: SizeT(-1) is the largest unsigned long, which SetSelection for a
    // book then turns down as a page that does not exist.
    e.addFunction("SizeT", [](int value) { return static_cast<unsigned long>(static_cast<long>(value)); });
    e.addFunction("wxString", [](const std::string& text) { return fromUtf8(text); });
    // This and the similar lookups below cast at run time, so a name that belongs to another class
    // of control gives null and not a pointer of the wrong type. Passed on to an operation, the
    // null ends in liveControl's error.
    e.addFunction("CheckBox", [this](const std::string& name) { return dynamic_cast<wxCheckBox*>(findControl(name)); });
    e.addFunction("ComboBox", [this](const std::string& name) { return dynamic_cast<wxComboBox*>(findControl(name)); });
    e.addFunction("RadioButton",
                  [this](const std::string& name) { return dynamic_cast<wxRadioButton*>(findControl(name)); });
    e.addFunction("Button", [this](const std::string& name) { return dynamic_cast<wxButton*>(findControl(name)); });
    e.addFunction("Choice", [this](const std::string& name) { return dynamic_cast<wxChoice*>(findControl(name)); });
    e.addFunction("TextCtrl", [this](const std::string& name) { return dynamic_cast<wxTextCtrl*>(findControl(name)); });
    e.addFunction("Book", [this](const std::string& name) { return dynamic_cast<wxBookCtrlBase*>(findControl(name)); });
    // Goes to the locale's bytes, while the wxString function above reads UTF-8; a text the locale
    // cannot express comes out empty.
    e.addFunction("StdString", [](const wxString& text) { return toLocale(text); });
    e.addFunction("wxStringLen", [](const wxString& text) { return static_cast<int>(text.length()); });
    // A negative length means the rest of the text: SubStr("hello", 1, 3) is "ell" and
    // SubStr("hello", 2, -1) is "llo". Position 5 gives an empty text, while 6 or -1 makes substr
    // throw.
    e.addFunction("SubStr", [](const std::string& s, int pos, int len) {
        // A negative position is out of range like one beyond the end.
        return s.substr(pos < 0 ? std::string::npos : static_cast<size_t>(pos),
                        len < 0 ? std::string::npos : static_cast<size_t>(len));
    });
    e.addFunction("Log", [](const std::string& text) { adminLog(wxLOG_Message, "log", fromUtf8(text)); });
    e.addFunction("LogError", [](const std::string& text) { adminLog(wxLOG_Error, "logError", fromUtf8(text)); });
    e.addFunction("RemoteExec", [this](const std::string& command, const std::string& callback,
                                       const std::string& context) { remoteExec(command, callback, context); });
    // The shorter forms pass empty texts for what they lack. handleRemoteExecResponse reads these
    // as no context, or as no callback to run.
    e.addFunction("RemoteExec", [this](const std::string& command, const std::string& callback) {
        remoteExec(command, callback, std::string());
    });
    e.addFunction("RemoteExec",
                  [this](const std::string& command) { remoteExec(command, std::string(), std::string()); });
    // The script gets a bare pointer that the controller owns; it is a handle to pass back, and
    // newTokenizer and deleteTokenizer manage its life.
    e.addFunction("StringTokenizer", [this](const std::string& text, const std::string& delimiters) {
        return newTokenizer(text, delimiters);
    });
    // The handle goes through liveTokenizer first, so one that was deleted raises a script error
    // before it is used.
    e.addFunction("HasMoreTokens", [this](wxStringTokenizer* tokenizer) {
        return liveTokenizer(tokenizer, "HasMoreTokens").HasMoreTokens();
    });
    e.addFunction("GetNextToken", [this](wxStringTokenizer* tokenizer) {
        return liveTokenizer(tokenizer, "GetNextToken").GetNextToken();
    });
    e.addFunction("DeleteStringTokenizer", [this](wxStringTokenizer* tokenizer) { deleteTokenizer(tokenizer); });
    // This box and the next are only posted as events, so the script runs on before the user sees
    // them. YesNoMsgBox and GetTextInput below wait for the user, because the script needs their
    // result.
    e.addFunction("ErrorMsgBox", [](const std::string& text) {
        postPayloadEvent(EVT_DISPLAY_SINGLE_MESSAGE_BOX, MessageBoxEvent(fromLocale(text), MESSAGE_STYLE_ERROR));
    });
    e.addFunction("InfoMsgBox", [](const std::string& text) {
        postPayloadEvent(EVT_DISPLAY_SINGLE_MESSAGE_BOX, MessageBoxEvent(fromLocale(text), MESSAGE_STYLE_INFORMATION));
    });
    e.addFunction("YesNoMsgBox", [this](const std::string& text) { return yesNoMsgBox(text); });
    e.addFunction("GetTextInput", [this](const std::string& message, const std::string& value) {
        return getTextInput(message, value);
    });
    // Trims both ends first and then takes out the line breaks that remain inside. Spaces beside
    // an inner break stay: " ab\r\n cd \n" is trimmed to "ab\r\n cd" and ends as "ab cd".
    e.addFunction("RemoveCRLFAndTrim", [](const std::string& text) {
        wxString trimmed = fromLocale(text);
        trimmed.Trim(true).Trim(false);
        trimmed.Replace("\r", "");
        trimmed.Replace("\n", "");
        return toLocale(trimmed);
    });
    // The file functions here and below do not check the path themselves; the methods they call
    // ask mayAccess.
    e.addFunction("AppendFile",
                  [this](const std::string& path, const std::string& hex) { return appendFile(path, hex); });
    e.addFunction("DeleteFile", [this](const std::string& path) { return deleteFile(path); });
    e.addFunction("SelectFileForSave", [this](const std::string& defaultFile, const std::string& wildcard) {
        return selectFile(true, defaultFile, wildcard);
    });
    e.addFunction("SelectFileForOpen",
                  [this](const std::string& wildcard) { return selectFile(false, std::string(), wildcard); });
    e.addFunction("GetFileSize", [this](const std::string& path) -> unsigned long { return getFileSize(path); });
    e.addFunction("GetFileData", [this](const std::string& path) { return getFileData(path); });
    e.addFunction("ShowPopupMenu", [this](const std::string& menuName) { return showPopupMenu(menuName); });
    e.addFunction("GetAdminPassword", [this]() { return getAdminPassword(); });
    e.addFunction("SetAdminPassword", [this](const std::string& password) { setAdminPassword(password); });

    // Operations of the controls. Every control the script names must still
    // be one of the dialog's; indexes the control does not have change
    // nothing (the toolkit would assert).
    e.addFunction("SetSelection", [this](wxChoice& choice, int index) {
        // liveControl comes before any use of the control, even before its count is read, since
        // the window behind the script's reference may be gone.
        wxChoice& c = liveControl(&choice, "SetSelection");
        // wxNOT_FOUND is let through because it clears the selection. With 3 items, -1, 0, 1 and 2
        // are accepted, while 3 and -2 change nothing. The sign is tested before the cast to
        // unsigned.
        if (index == wxNOT_FOUND || (index >= 0 && static_cast<unsigned>(index) < c.GetCount()))
            c.SetSelection(index);
    });
    e.addFunction("GetSelection",
                  [this](const wxChoice& choice) { return liveControl(&choice, "GetSelection").GetSelection(); });
    e.addFunction("SetSelection", [this](wxBookCtrlBase& book, unsigned long page) {
        wxBookCtrlBase& b = liveControl(&book, "SetSelection");
        // Gives the page that was selected before, as the toolkit does; wxNOT_FOUND also tells the
        // script that the page was out of range and nothing changed.
        return page < b.GetPageCount() ? b.SetSelection(page) : wxNOT_FOUND;
    });
    e.addFunction("IsChecked",
                  [this](const wxCheckBoxBase& box) { return liveControl(&box, "IsChecked").IsChecked(); });
    e.addFunction("SetValue",
                  [this](wxCheckBox& box, bool checked) { liveControl(&box, "SetValue").SetValue(checked); });
    e.addFunction("Enable",
                  [this](wxWindowBase& window, bool enable) { return liveControl(&window, "Enable").Enable(enable); });
    // The dialog itself passes the check too, because visitControls begins with it, so a script
    // that holds its window can close it this way.
    e.addFunction("Close",
                  [this](wxWindowBase& window, bool force) { return liveControl(&window, "Close").Close(force); });
    e.addFunction("Clear", [this](wxComboBox* box) { liveControl(box, "Clear").Clear(); });
    // An item container is not a window by type; liveControl finds it by casting each window of
    // the dialog across to that base.
    e.addFunction("Append",
                  [this](wxItemContainer* items, const wxString& item) { liveControl(items, "Append").Append(item); });
    // Whether the item was found is not passed on: the script gets no result from this call.
    e.addFunction("SetStringSelection", [this](wxItemContainerImmutable* items, const wxString& item) {
        liveControl(items, "SetStringSelection").SetStringSelection(item);
    });
    e.addFunction("GetClientVersion", []() { return std::string(kProductVersion); });
    e.addFunction("SetValue",
                  [this](wxComboBox& box, const wxString& text) { liveControl(&box, "SetValue").SetValue(text); });
    e.addFunction("GetValue", [this](wxComboBox* box) { return liveControl(box, "GetValue").GetValue(); });
    e.addFunction("SetValue",
                  [this](wxRadioButton& button, bool on) { liveControl(&button, "SetValue").SetValue(on); });
    e.addFunction("GetValue",
                  [this](const wxRadioButton& button) { return liveControl(&button, "GetValue").GetValue(); });
    e.addFunction("GetValue",
                  [this](const wxTextCtrlBase& text) { return liveControl(&text, "GetValue").GetValue(); });
    e.addFunction("SetValue",
                  [this](wxTextCtrlBase& text, const wxString& value) { liveControl(&text, "SetValue").SetValue(value); });
    e.addFunction("SetLabel", [this](wxButton* button, const std::string& text) {
        liveControl(button, "SetLabel").SetLabel(fromUtf8(text));
    });
    // The answer is fixed, whatever the dialog or the platform.
    e.addFunction("isMR3040", []() { return false; });
}

// Checks a control handed in by the script and gives it back as a reference. The pointer may be
// stale, so only its address is compared until a window of the dialog matches; the casts work on
// the windows found in the tree. Being a template defined in this source, it has no body for
// callers elsewhere.
template <class T>
T& ServerAdminController::liveControl(T* control, const char* function) const
{
    using Plain = std::remove_const_t<T>;
    if (control == nullptr)
        scriptError(function, "the control is null");
    wxWindow* found = nullptr;
    // Each window is cast to the wanted type before comparing, since a base part such as
    // wxItemContainer may have another address than the window. The const is removed for the cast,
    // so const controls take the same path. Without a dialog the walk is skipped and every control
    // is refused.
    if (!dialog || !visitControls(
                       dialog.get(), [&](wxWindow* window) { return dynamic_cast<Plain*>(window) == control; }, found))
        scriptError(function, "the control is not one of this dialog's");
    return *control;
}

// Two containers work together: tokenizers owns each object made, and liveTokenizers holds the
// addresses that are still valid for the script. The pointers stay good when the vector grows,
// because only the owning pointers move.
wxStringTokenizer* ServerAdminController::newTokenizer(const std::string& text, const std::string& delimiters)
{
    // The size counts deleted tokenizers too, so deleting some does not make room for more.
    if (tokenizers.size() >= kMaxTokenizers)
        scriptError("StringTokenizer", "this dialog has made as many tokenizers as it may");
    tokenizers.push_back(std::make_unique<wxStringTokenizer>(fromUtf8(text), fromUtf8(delimiters)));
    wxStringTokenizer* tokenizer = tokenizers.back().get();
    liveTokenizers.insert(tokenizer);
    return tokenizer;
}

wxStringTokenizer& ServerAdminController::liveTokenizer(wxStringTokenizer* tokenizer, const char* function) const
{
    if (tokenizer == nullptr)
        scriptError(function, "the tokenizer is null");
    // Only the address is looked up, nothing is read through it. As deleted objects keep their
    // memory, an address missing from the set cannot have passed to a newer tokenizer.
    if (liveTokenizers.count(tokenizer) == 0)
        scriptError(function, "the tokenizer was deleted");
    return *tokenizer;
}

void ServerAdminController::deleteTokenizer(wxStringTokenizer* tokenizer)
{
    // Only the first deletion of a known tokenizer does anything; null, an unknown pointer or a
    // second deletion erases nothing and is ignored. The empty string releases the text it held,
    // while the object stays in tokenizers to keep its address taken.
    if (liveTokenizers.erase(tokenizer) != 0)
        tokenizer->SetString(wxString(), " ");
}

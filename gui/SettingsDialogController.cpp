/*
 * Runs the settings dialog from start to finish inside the constructor. fill() reads the
 * configuration into a snapshot and from there into the controls, the modal loop lets the user
 * edit, and after Save the controls are read back and compared with that snapshot. Only a
 * confirmed difference is written, followed by a restart flag on the application and a request to
 * exit. Restoring the defaults skips the comparison: it sets its own flags, requests the exit and
 * ends the loop with a code that does not lead to saving. The dialog is held by a weak reference,
 * so the code tests it again after the modal loop.
 */
#include "gui/SettingsDialogController.h"

#include "engine/Application.h"
#include "engine/ProductInfo.h"
#include "foundation/Payloads.h"
#include "foundation/ThreadEvents.h"
#include "foundation/Translation.h"
#include "gui/IpcRequestSeam.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/filedlg.h>
#include <wx/msgdlg.h>
#include <wx/notebook.h>
#include <wx/textctrl.h>
#include <wx/xrc/xmlres.h>

#include <climits>

namespace {

struct Language {
    const char* label; // not translated: each reads in its own language's name
    const char* code;
};
// The codes are what "/General/Language" stores, and fill() compares them exactly, case included:
// a stored "en-us" would select no entry. "EN-US" must stay among them, as it is the default for a
// missing key.
const Language kLanguages[] = {
    {"English", "EN-US"}, {"Chinese", "ZH-CN"}, {"French", "FR-FR"}, {"Russian", "RU-RU"},
    {"German", "DE-DE"},  {"Italian", "IT-IT"}, {"Spanish-S.America", "ES-AR"},
};

// One chooser shared by all dialogs, created at the first call. setFileChooser() replaces it
// through the returned reference and browse() reads it; while it is empty, the real file dialog is
// used.
SettingsDialogController::FileChooser& fileChooser()
{
    static SettingsDialogController::FileChooser chooser;
    return chooser;
}

wxString chooseWithDialog(wxWindow* parent, const wxString& message, const wxString& filter)
{
    wxFileDialog chooser(parent, message, wxString(), wxString(), filter, wxFD_OPEN | wxFD_FILE_MUST_EXIST);
    if (chooser.ShowModal() != wxID_OK)
        return wxString();
    return chooser.GetPath();
}

template <class T>
T* control(wxDialog* dialog, const char* name)
{
    // Null when the dialog is gone or has no control of that name, which every caller tests. T
    // must be the class the resource gives the control: XRCCTRL casts statically, so a wrong class
    // does not come back as null.
    return dialog != nullptr ? XRCCTRL(*dialog, name, T) : nullptr;
}

wxString textOf(wxDialog* dialog, const char* name)
{
    auto* text = control<wxTextCtrl>(dialog, name);
    return text != nullptr ? text->GetValue() : wxString();
}

void setText(wxDialog* dialog, const char* name, const wxString& value)
{
    // ChangeValue() sends no text event, unlike SetValue(), so filling a field does not look like
    // typing.
    if (auto* text = control<wxTextCtrl>(dialog, name))
        text->ChangeValue(value);
}

bool checkOf(wxDialog* dialog, const char* name)
{
    auto* box = control<wxCheckBox>(dialog, name);
    return box != nullptr && box->IsChecked();
}

void setCheck(wxDialog* dialog, const char* name, bool value)
{
    if (auto* box = control<wxCheckBox>(dialog, name))
        box->SetValue(value);
}

// Raises a value to a lower bound and sets no upper one: atLeast(0, 2) is 2, atLeast(5, 2) stays
// 5.
int atLeast(int value, int least)
{
    return value < least ? least : value;
}

// Tabs that do not fit the notebook's width hide behind a scroll arrow,
// where nobody looks for them; the translated labels differ in length, so
// the width comes from the labels themselves. A tab takes its label and
// about two and a half text heights of padding (measured with the toolkit's
// theme); three leaves a margin for other themes.
void widenForEveryTab(wxDialog* dialog, wxNotebook* notebook)
{
    const int padding = 3 * notebook->GetCharHeight();
    int width = 2 * notebook->GetCharHeight(); // the bar's ends
    // With a text height of 16 and three labels 60, 80 and 100 wide, the sum is 32 + 240 + 3 * 48
    // = 416. Menu codes are stripped first because the "&" of a mnemonic is not drawn.
    for (size_t page = 0; page < notebook->GetPageCount(); ++page)
        width += notebook->GetTextExtent(wxStripMenuCodes(notebook->GetPageText(page))).x + padding;
    if (width <= notebook->GetBestSize().x)
        return;
    // Only the minimum width changes, the height is kept. Fit() must follow, since the dialog
    // takes up the new minimum only when it is sized again.
    notebook->SetMinSize(wxSize(width, notebook->GetMinSize().y));
    dialog->Fit();
}

} // namespace

// Must be called before a dialog is constructed to have an effect on it, because the constructor
// returns only after the dialog has closed.
void SettingsDialogController::setFileChooser(FileChooser chooser)
{
    fileChooser() = std::move(chooser);
}

// Reads blanks, one optional sign, then digits up to the first other character: " -12abc" gives
// -12, "+5" gives 5, and "abc", "-" or an empty text give 0.
int SettingsDialogController::leadingInt(const wxString& text)
{
    auto it = text.begin();
    while (it != text.end() && (*it == ' ' || *it == '\t'))
        ++it;
    bool negative = false;
    if (it != text.end() && (*it == '-' || *it == '+')) {
        negative = *it == '-';
        ++it;
    }
    // Saturates instead of wrapping: 99999999999 is a big number, not a
    // small or negative one.
    long long value = 0;
    for (; it != text.end() && *it >= '0' && *it <= '9'; ++it) {
        value = value * 10 + (*it - '0');
        // The cap is one above INT_MAX so that -2147483648 still comes out exactly once negated; a
        // positive number at the cap is cut to INT_MAX below. Capping at each digit also keeps the
        // next multiplication by ten far inside a long long.
        if (value > static_cast<long long>(INT_MAX) + 1)
            value = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative)
        value = -value;
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

SettingsDialogController::SettingsDialogController(wxWindow* parent, Application* app) : app(app)
{
    dialog = wxXmlResource::Get()->LoadDialog(parent, "settingsDialog");
    // Without the resource nothing is shown or saved, and endCode() stays kCancelled.
    if (!dialog)
        return;
    fill();

    dialog->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { end(kSaved); }, XRCID("settingsSaveButton"));
    dialog->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { end(kCancelled); }, XRCID("settingsCancelButton"));
    dialog->Bind(wxEVT_BUTTON,
                 [this](wxCommandEvent&) {
                     browse("clientCertFileTextCtrl", "Certificate file", "Certificate files (*.pem)|*.pem");
                 },
                 XRCID("clientCertBrowseButton"));
    dialog->Bind(wxEVT_BUTTON,
                 [this](wxCommandEvent&) {
                     browse("caAuthFileTextCtrl", "CA Certificate file", "CA Certificate files (*.pem)|*.pem");
                 },
                 XRCID("caAuthFileButton"));
    dialog->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { restoreDefaults(); }, XRCID("settingsDefaultsButton"));
    // Neither button has the toolkit's Cancel or OK id, by which it finds
    // what Escape and the close box click: without this Escape did nothing.
    dialog->SetEscapeId(XRCID("settingsCancelButton"));

    if (auto* notebook = control<wxNotebook>(dialog, "ID_NOTEBOOK"))
        widenForEveryTab(dialog, notebook);
    dialog->Centre(wxBOTH);
    code = dialog->ShowModal();
    // The dialog is only hidden once the loop ends, so its controls can still be read here.
    // kDefaultsRestored must not get here: saving would ask a second question and write the edited
    // values again.
    if (code == kSaved)
        save();
}

SettingsDialogController::~SettingsDialogController()
{
    if (dialog) {
        wxDialog* window = dialog.get();
        // The reference is cleared before the delete, so nothing reached during destruction finds
        // a half-destroyed dialog through it. If the parent destroyed the dialog earlier, the
        // reference is already null and nothing is deleted twice.
        dialog = nullptr;
        delete window;
    }
}

void SettingsDialogController::fill()
{
    // Numbers are kept as text, in the form the fields show them, so that an untouched field
    // compares equal in save(). The two qualify switches come from the application's own fields,
    // not from the configuration.
    filled.clientCert = app->configReadString("/General/SSLClientCert", "");
    filled.caFile = app->configReadString("/General/SSLCAFile", "");
    filled.qualifyByName = app->qualifyByName;
    filled.qualifyByInterface = app->qualifyByInterface;
    filled.autoUseDelay = app->configReadString("/General/AutoUseDelaySec", "0");
    filled.retryDelay = app->configReadString("/General/RetryAutoUseDelaySec", "2");
    filled.pingInterval = wxString::Format("%d", app->configReadInt("/Transport/PingInterval", 3));
    filled.pingTimeout = wxString::Format("%d", app->configReadInt("/Transport/PingTimeout", 10));
    filled.compression = wxString::Format("%ld", app->configReadLong("/Transport/CompressionLimit", 384));
    filled.lookupPeriod = wxString::Format("%ld", app->configReadLong("/General/AutoRefreshLookupPeriod", 30));
    filled.lookupWait = wxString::Format("%ld", app->configReadLong("/General/BonjourLookupTimeout", 4));
    filled.resolverWait = wxString::Format("%ld", app->configReadLong("/General/BonjourResolverTimeout", 2));
    filled.language = app->configReadString("/General/Language", "EN-US");
    filled.sslPort = app->configReadString("/General/SSLPort", "17601");

    if (auto* choice = control<wxChoice>(dialog, "languageChoice")) {
        for (const Language& language : kLanguages) {
            // The choice owns the client data and deletes it with the entry. If no code matches,
            // nothing is selected, a case current() handles.
            const int index = choice->Append(language.label, new wxStringClientData(language.code));
            if (filled.language == language.code)
                choice->SetSelection(index);
        }
    }
    setText(dialog, "clientCertFileTextCtrl", filled.clientCert);
    setText(dialog, "caAuthFileTextCtrl", filled.caFile);
    setCheck(dialog, "autoUseQualifyNameCheckBox", filled.qualifyByName);
    setCheck(dialog, "autoUseQualifyInterfaceCheckBox", filled.qualifyByInterface);
    setText(dialog, "settingsAutoUseDelayTextCtrl", filled.autoUseDelay);
    setText(dialog, "settingsAutoUseRetryDelayTextCtrl", filled.retryDelay);
    setText(dialog, "serverPingPeriodTextCtrl", filled.pingInterval);
    setText(dialog, "serverPingTimeoutTextCtrl", filled.pingTimeout);
    setText(dialog, "compressionThresholdTextCtrl", filled.compression);
    setText(dialog, "settingsLookupPeriodTextCtrl", filled.lookupPeriod);
    setText(dialog, "settingsLookupWaitTextCtrl", filled.lookupWait);
    setText(dialog, "settingsLookupResolutionTextCtrl", filled.resolverWait);
    setText(dialog, "sslPortTextCtrl", filled.sslPort);
}

// Reads the controls back in the same form as fill() stored them; a setting added to one must be
// added to the other and to the comparison in save().
SettingsDialogController::Filled SettingsDialogController::current() const
{
    Filled now;
    now.clientCert = textOf(dialog, "clientCertFileTextCtrl");
    now.caFile = textOf(dialog, "caAuthFileTextCtrl");
    now.qualifyByName = checkOf(dialog, "autoUseQualifyNameCheckBox");
    now.qualifyByInterface = checkOf(dialog, "autoUseQualifyInterfaceCheckBox");
    now.autoUseDelay = textOf(dialog, "settingsAutoUseDelayTextCtrl");
    now.retryDelay = textOf(dialog, "settingsAutoUseRetryDelayTextCtrl");
    now.pingInterval = textOf(dialog, "serverPingPeriodTextCtrl");
    now.pingTimeout = textOf(dialog, "serverPingTimeoutTextCtrl");
    now.compression = textOf(dialog, "compressionThresholdTextCtrl");
    now.lookupPeriod = textOf(dialog, "settingsLookupPeriodTextCtrl");
    now.lookupWait = textOf(dialog, "settingsLookupWaitTextCtrl");
    now.resolverWait = textOf(dialog, "settingsLookupResolutionTextCtrl");
    now.sslPort = textOf(dialog, "sslPortTextCtrl");
    // A configured code that none of the entries has stays as it was.
    now.language = filled.language;
    if (auto* choice = control<wxChoice>(dialog, "languageChoice")) {
        const int selected = choice->GetSelection();
        if (selected != wxNOT_FOUND) {
            if (auto* data = dynamic_cast<wxStringClientData*>(choice->GetClientObject(selected)))
                now.language = data->GetData();
        }
    }
    return now;
}

void SettingsDialogController::save()
{
    if (!dialog)
        return;
    const Filled now = current();
    // Texts are compared, not numbers: "3" changed to "03" counts as a change.
    const bool changed = now.clientCert != filled.clientCert || now.caFile != filled.caFile ||
                         now.qualifyByName != filled.qualifyByName ||
                         now.qualifyByInterface != filled.qualifyByInterface ||
                         now.autoUseDelay != filled.autoUseDelay || now.retryDelay != filled.retryDelay ||
                         now.pingInterval != filled.pingInterval || now.pingTimeout != filled.pingTimeout ||
                         now.compression != filled.compression || now.lookupPeriod != filled.lookupPeriod ||
                         now.lookupWait != filled.lookupWait || now.resolverWait != filled.resolverWait ||
                         now.language != filled.language || now.sslPort != filled.sslPort;
    if (!changed)
        return;
    // The dialog has already ended, so the question belongs to its parent. Answering No drops the
    // edits, while endCode() still reports kSaved.
    if (!askYesNo(dialog ? dialog->GetParent() : nullptr, "SAVE_SETTINGS_RESTART_QUESTION"))
        return;

    app->configWriteString("/General/SSLClientCert", now.clientCert);
    app->configWriteString("/General/SSLCAFile", now.caFile);
    app->configWriteBool("/General/QualifyByName", now.qualifyByName);
    app->configWriteBool("/General/QualifyByInterface", now.qualifyByInterface);
    app->configWriteString("/General/AutoUseDelaySec", now.autoUseDelay);
    app->configWriteString("/General/RetryAutoUseDelaySec", now.retryDelay);
    // Text without a leading number reads as 0 and is then raised to the floor: "abc" or "1"
    // stores 2 here. The compression limit has no floor, and the two delays and the port are
    // stored as typed.
    app->configWriteInt("/Transport/PingInterval", atLeast(leadingInt(now.pingInterval), 2), true);
    app->configWriteInt("/Transport/PingTimeout", atLeast(leadingInt(now.pingTimeout), 1), true);
    app->configWriteInt("/Transport/CompressionLimit", leadingInt(now.compression), true);
    app->configWriteInt("/General/AutoRefreshLookupPeriod", atLeast(leadingInt(now.lookupPeriod), 10), true);
    app->configWriteInt("/General/BonjourLookupTimeout", atLeast(leadingInt(now.lookupWait), 2), true);
    app->configWriteInt("/General/BonjourResolverTimeout", atLeast(leadingInt(now.resolverWait), 2), true);
    app->configWriteString("/General/Language", now.language);
    app->configWriteString("/General/SSLPort", now.sslPort);

    // The flag is set before the exit request goes out, so that its handler finds it.
    if (app->runningAsServiceGUI)
        app->restartServiceOnExit = true;
    else
        app->restartOnExit = true;
    postPayloadEvent(EVT_APP_EXIT_REQUEST, AppExitRequestPayload(false));
}

void SettingsDialogController::browse(const char* field, const wxString& message, const wxString& filter)
{
    const FileChooser& chooser = fileChooser();
    const wxString path = chooser ? chooser(dialog, message, filter) : chooseWithDialog(dialog, message, filter);
    // An empty path means the choice was cancelled and leaves the field alone. A chosen one only
    // changes the field; it is stored by save() like typed text.
    if (!path.empty())
        setText(dialog, field, path);
}

void SettingsDialogController::restoreDefaults()
{
    // Answering No returns to the open dialog with its edits intact.
    if (!askYesNo(dialog, "CLEAR_SETTINGS_TO_DEFAULTS_QUESTION"))
        return;
    if (app->runningAsServiceGUI) {
        // The service holds the configuration; its answer changes nothing here.
        wxString answer;
        wxString error;
        sendGuiIpcRequest("DELETE_CONFIG_ON_EXIT", answer, error);
        app->restartServiceOnExit = true;
    } else {
        app->restartOnExit = true;
        app->deleteConfigOnExit = true;
    }
    postPayloadEvent(EVT_APP_EXIT_REQUEST, AppExitRequestPayload(false));
    // Its own code keeps the constructor from calling save() for a configuration that is about to
    // be deleted.
    end(kDefaultsRestored);
}

void SettingsDialogController::end(int result)
{
    // A second click that arrives before the modal loop has left must not
    // end it again.
    if (dialog && dialog->IsModal())
        dialog->EndModal(result);
}

// Any answer but Yes counts as No. The parent is the settings dialog while that is still open, and
// the dialog's parent once it has ended.
bool SettingsDialogController::askYesNo(wxWindow* parent, const wxString& key)
{
    wxMessageDialog question(parent, translate(key), kProductTitle, wxYES_NO | wxICON_QUESTION);
    return question.ShowModal() == wxID_YES;
}

#pragma once
// The modal "Advanced Settings" dialog: fourteen settings of the client.
// Saving writes all of them and restarts the client (in the service's
// window: the service) so that they take effect; restoring the defaults
// deletes the configuration on exit and restarts. Main thread only.
#include <wx/dialog.h>
#include <wx/string.h>
#include <wx/weakref.h>

#include <functional>

class Application;
class wxWindow;

class SettingsDialogController {
public:
    // Fills the dialog, runs it modally and saves when it ended by Save;
    // returns when all is done. app is not owned.
    SettingsDialogController(wxWindow* parent, Application* app);
    ~SettingsDialogController();

    SettingsDialogController(const SettingsDialogController&) = delete;
    SettingsDialogController& operator=(const SettingsDialogController&) = delete;

    // Codes the dialog ends with.
    static constexpr int kSaved = 1;
    static constexpr int kCancelled = 0;
    static constexpr int kDefaultsRestored = 2;

    // Asks for an existing file: the chosen path, "" when cancelled.
    using FileChooser =
        std::function<wxString(wxWindow* parent, const wxString& message, const wxString& filter)>;
    // An empty chooser restores the file-open dialog.
    static void setFileChooser(FileChooser chooser);

    // The leading decimal integer of text (after blanks, with its sign), cut
    // to the range of an int; 0 when the text does not begin with one.
    static int leadingInt(const wxString& text);

    // The result of the modal run.
    int endCode() const { return code; }

private:
    struct Filled {
        wxString clientCert, caFile, autoUseDelay, retryDelay, pingInterval, pingTimeout, compression,
            lookupPeriod, lookupWait, resolverWait, sslPort, language;
        bool qualifyByName = false;
        bool qualifyByInterface = false;
    };

    void fill();
    Filled current() const;
    void save();
    void browse(const char* field, const wxString& message, const wxString& filter);
    void restoreDefaults();
    void end(int result);
    bool askYesNo(wxWindow* parent, const wxString& key);

    Application* app;
    wxWeakRef<wxDialog> dialog; // one owner: this, unless its parent went first
    Filled filled;
    int code = kCancelled;
};

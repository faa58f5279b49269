#pragma once
// The modal "Specify Hubs" dialog: the hubs the client looks for by address
// and the two reverse-connection switches. It stores nothing itself: each
// change goes out as an event, and the manual lookup keeps the list in
// "/Settings/ManualHubs", from which the dialog fills itself, at the start
// and after every change, so that it shows what is stored. Main thread
// only.
#include <wx/checkbox.h>
#include <wx/dialog.h>
#include <wx/listbox.h>
#include <wx/object.h>
#include <wx/weakref.h>

class Application;

class SpecifyHubsDialogController : public wxObject {
public:
    static constexpr int kDefaultPort = 17602;

    // Fills the dialog, runs it modally and returns when it has closed.
    // app is not owned.
    SpecifyHubsDialogController(wxWindow* parent, Application* app);
    ~SpecifyHubsDialogController() override;

    SpecifyHubsDialogController(const SpecifyHubsDialogController&) = delete;
    SpecifyHubsDialogController& operator=(const SpecifyHubsDialogController&) = delete;

    // Splits a typed hub: host and port (kDefaultPort when none is given).
    // False for what no connection can reach: a host that is no host name
    // or IP address (a "," among others, the separator of the stored list),
    // or a port that is not a whole number from 1 to 65535.
    static bool parseTypedHub(const wxString& text, wxString& host, int& port);

private:
    void add();
    // The refusal of a typed hub, in a message box: the text and why.
    static void refuse(const wxString& typed, const wxString& why);
    void remove();
    // One row for each entry of "/Settings/ManualHubs", none selected.
    void showStoredHubs();

    Application* const app;

    wxWeakRef<wxDialog> dialog; // one owner: this, unless its parent went first
    wxWeakRef<wxListBox> listBox;
    wxWeakRef<wxCheckBox> reverseCheckBox;
    wxWeakRef<wxCheckBox> sslReverseCheckBox;
};

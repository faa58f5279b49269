#pragma once
// The modal "Specify Hubs" dialog: the hubs the client looks for by address
// and the two reverse-connection switches. It stores nothing itself: each
// change goes out as an event, and the manual lookup keeps the list in
// "/Settings/ManualHubs", from which the dialog fills itself. Main thread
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
    // False for what cannot be a hub address: no host, a port that is not
    // a number from 1 to 65535, or a "," (the separator of the stored list).
    static bool parseTypedHub(const wxString& text, wxString& host, int& port);

private:
    void add();
    void remove();
    void appendUnlessListed(const wxString& row);

    wxWeakRef<wxDialog> dialog; // one owner: this, unless its parent went first
    wxWeakRef<wxListBox> listBox;
    wxWeakRef<wxCheckBox> reverseCheckBox;
    wxWeakRef<wxCheckBox> sslReverseCheckBox;
};

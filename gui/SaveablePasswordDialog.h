#pragma once
// Asks for the password of a protected device, for newer hubs with a user
// name, and offers to remember it. Runs modally inside its constructor; the
// caller then reads the result and destroys it. Main thread only.
#include "gui/ModalDialog.h"

#include <wx/event.h>
#include <wx/string.h>

class SaveablePasswordDialog : public wxEvtHandler {
public:
    // message: the title, shown inside the dialog as well; serverVersion: the
    // hub's "major.minor.revision"; askUserName: show the user-name row (hubs
    // from 4.1.9 on only); hideSaveCheckbox: no "Remember" box.
    SaveablePasswordDialog(wxWindow* parent, const wxString& message, const wxString& serverVersion,
                           bool askUserName, bool hideSaveCheckbox);
    ~SaveablePasswordDialog() override;

    // What the hub is sent: the password for hubs before 4.1.9, else the user
    // name, a backslash and the password. Empty after Cancel or the close box.
    wxString getPassword() const { return result; }
    // "Remember" was ticked when OK was pressed.
    bool getSavePassword() const { return savePassword; }

private:
    void onOk(wxCommandEvent& event);
    void onCancel(wxCommandEvent& event);

    wxString result;
    bool savePassword = false;
    ModalDialog dialog;
};

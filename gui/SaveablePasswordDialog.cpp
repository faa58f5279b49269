/*
 * Asks for a device password in a modal dialog and keeps the answer for the caller. The
 * constructor does the work: it suits the controls to the hub's version, runs the dialog and
 * copies the input out before it returns, while the button handlers only end the run. If the
 * dialog or a needed control is missing, the result stays empty, as after Cancel.
 */
#include "gui/SaveablePasswordDialog.h"

#include "foundation/Helpers.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

SaveablePasswordDialog::SaveablePasswordDialog(wxWindow* parent, const wxString& message,
                                               const wxString& serverVersion, bool askUserName,
                                               bool hideSaveCheckbox)
{
    if (!dialog.load(parent, "saveablePasswordDialog"))
        return;
    auto* userName = dialog.find<wxTextCtrl>("usernameTextCtrl");
    auto* userLabel = dialog.find<wxStaticText>("usernameLabel");
    auto* password = dialog.find<wxTextCtrl>("passwordTextCtrl");
    auto* save = dialog.find<wxCheckBox>("saveCheckBox");
    if (userName == nullptr || password == nullptr || save == nullptr)
        return;
    userName->ChangeValue(clientUserDescription());

    // Hubs before 4.1.9 take a bare password.
    const bool old = versionLess(serverVersion, "4.1.9");
    // An old hub hides the row even when the caller asks for it.
    const bool showUser = !old && askUserName;
    userName->Show(showUser);
    if (userLabel != nullptr)
        userLabel->Show(showUser);
    save->Show(!hideSaveCheckbox);

    password->SetFocus();
    const int ok = XRCID("okButton");
    const int cancel = XRCID("cancelButton");
    dialog->Bind(wxEVT_BUTTON, &SaveablePasswordDialog::onOk, this, ok);
    dialog->Bind(wxEVT_BUTTON, &SaveablePasswordDialog::onCancel, this, cancel);
    // Escape cancels, as the close box does.
    dialog->SetEscapeId(cancel);
    dialog->SetTitle(message);
    // The title bar cuts a long prompt short: the dialog says it as well.
    if (auto* prompt = dialog.find<wxStaticText>("promptLabel"))
        prompt->SetLabelText(message);
    // Comes after the rows are shown or hidden and the prompt is set, since the size depends on
    // both.
    dialog->Fit();

    const int answer = dialog.showModal();
    if (!dialog)
        return; // its parent took it down meanwhile
    if (answer == wxID_OK) {
        // A newer hub gets the user name even when its row was hidden: the field still holds the
        // description filled in above. From "user" and "pw" it is sent user\pw, an old hub just
        // pw.
        result = old ? password->GetValue() : userName->GetValue() + "\\" + password->GetValue();
        // A hidden box never counts as ticked, whatever state it holds.
        savePassword = !hideSaveCheckbox && save->GetValue();
    } else {
        result.clear();
        savePassword = false;
    }

    dialog->Unbind(wxEVT_BUTTON, &SaveablePasswordDialog::onOk, this, ok);
    dialog->Unbind(wxEVT_BUTTON, &SaveablePasswordDialog::onCancel, this, cancel);
}

SaveablePasswordDialog::~SaveablePasswordDialog() = default;

void SaveablePasswordDialog::onOk(wxCommandEvent&)
{
    dialog.end(wxID_OK);
}

void SaveablePasswordDialog::onCancel(wxCommandEvent&)
{
    dialog.end(wxID_CANCEL);
}

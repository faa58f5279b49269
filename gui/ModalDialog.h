#pragma once
// One dialog of the dialog description, owned by the controller that runs it
// modally. Main thread only.
//
// Ending a modal run is where dialogs that follow hubs go wrong: a device can
// vanish and its connection close in one turn (two ends), a test can answer
// the dialog without running it (no modal loop to end), and a hub's event can
// arrive while a prompt or message box runs on top of the dialog, where the
// toolkit would hide the dialog but leave its loop running for ever. end()
// covers all three.
#include <wx/dialog.h>
#include <wx/weakref.h>
#include <wx/xrc/xmlres.h>

class ModalDialog {
public:
    ModalDialog() = default;
    // Destroys the dialog unless its parent took it down first.
    ~ModalDialog();
    ModalDialog(const ModalDialog&) = delete;
    ModalDialog& operator=(const ModalDialog&) = delete;

    // Loads the dialog of that object name; false (and nothing loaded) when
    // the description has none.
    bool load(wxWindow* parent, const char* name);

    wxDialog* get() const { return dialog.get(); }
    wxDialog* operator->() const { return dialog.get(); }
    explicit operator bool() const { return dialog.get() != nullptr; }

    // The control of that object name, or null.
    template <class Control>
    Control* find(const char* name) const
    {
        return dialog ? dynamic_cast<Control*>(dialog->FindWindow(XRCID(name))) : nullptr;
    }

    // Puts value into the read-only text field of that name, widened where
    // needed so that the whole value shows once the dialog is fitted.
    void setText(const char* name, const wxString& value) const;

    // Runs the dialog modally; its result (wxID_CANCEL without a dialog).
    int showModal();
    // Ends the modal run with code. Nothing when it is not running or was
    // ended already. While another modal window runs above it, the end waits
    // until that one has closed.
    void end(int code);

private:
    wxWeakRef<wxDialog> dialog;
};

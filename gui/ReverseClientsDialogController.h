#pragma once
// The addresses of the clients to which one hub opens reverse connections.
// The list lives on the hub: the dialog asks for it when it opens and sends
// every addition and removal at once. Runs modally inside its constructor;
// the caller destroys it right after. Main thread only.
#include "gui/ModalDialog.h"
#include "gui/ThreadBindings.h"

#include <wx/object.h>
#include <wx/string.h>

class wxListBox;

class ReverseClientsDialogController : public wxObject {
public:
    // secure: the hub's connection is TLS, which chooses the default port of
    // a client given without one.
    ReverseClientsDialogController(wxWindow* parent, int secure, const wxString& serverSerial);
    ~ReverseClientsDialogController() override;

private:
    void onOk(wxCommandEvent& event);
    void onAdd(wxCommandEvent& event);
    void onDelete(wxCommandEvent& event);
    void onReverseClientsList(wxThreadEvent& event);
    void showError(const wxString& message);
    // Of a client given without its port: 17599 over TLS, else 17600.
    int defaultPort() const;

    ModalDialog dialog;
    [[maybe_unused]] wxWindow* parent;
    wxListBox* listBox = nullptr;
    wxString serverSerial;
    int secure;
    ThreadBindings<ReverseClientsDialogController> threadBindings{this};
};

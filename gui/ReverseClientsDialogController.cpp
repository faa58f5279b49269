/*
 * Runs a dialog that shows and edits one hub's list of reverse clients. The constructor binds the
 * handlers, asks for the list and then blocks in the modal loop, during which the answer arrives
 * as a thread event and fills the list box. Adding and deleting change the list box at once and
 * post a request, without waiting for a reply. The serial given to the constructor goes into each
 * request and picks this hub's answers out of the others.
 */
#include "gui/ReverseClientsDialogController.h"

#include "foundation/Helpers.h"
#include "foundation/Payloads.h"
#include "foundation/ThreadEvents.h"
#include "foundation/Translation.h"
#include "gui/PassedOnEvent.h"

#include <wx/listbox.h>
#include <wx/textdlg.h>

namespace {

const char* const kInitialText = "client_ip";
const int kTlsReversePort = 17599;
const int kPlainReversePort = 17600;

} // namespace

ReverseClientsDialogController::ReverseClientsDialogController(wxWindow* parent, int secure,
                                                               const wxString& serverSerial)
    : parent(parent), serverSerial(serverSerial), secure(secure)
{
    // Without a dialog nothing is bound or asked for, and the destructor has no buttons to unbind.
    if (!dialog.load(parent, "reverseClientsDialog"))
        return;
    listBox = dialog.find<wxListBox>("listBox");
    dialog->Bind(wxEVT_BUTTON, &ReverseClientsDialogController::onOk, this, wxID_OK);
    dialog->Bind(wxEVT_BUTTON, &ReverseClientsDialogController::onAdd, this, XRCID("addButton"));
    dialog->Bind(wxEVT_BUTTON, &ReverseClientsDialogController::onDelete, this, XRCID("delButton"));
    // Bound before the request below is posted, so that the answer finds its receiver.
    threadBindings.bind(EVT_LIST_REVERSE_CLIENTS_ACK, &ReverseClientsDialogController::onReverseClientsList);

    postPayloadEvent(EVT_LIST_REVERSE_CLIENTS, StringPayload(serverSerial));

    dialog->SetSize(450, 400);
    dialog->Centre(wxBOTH);
    dialog->Show();
    dialog->Iconize(false);
    dialog->Raise();
    dialog->SetFocus();
    dialog.showModal();
    // Also covers a run that ended without onOk, for example by the close box.
    threadBindings.unbindAll();
}

ReverseClientsDialogController::~ReverseClientsDialogController()
{
    threadBindings.unbindAll();
    // The dialog may be gone already if its parent took it down. Otherwise the member destroys it
    // only after this body, so the handlers are removed while both sides still exist.
    if (dialog) {
        dialog->Unbind(wxEVT_BUTTON, &ReverseClientsDialogController::onOk, this, wxID_OK);
        dialog->Unbind(wxEVT_BUTTON, &ReverseClientsDialogController::onAdd, this, XRCID("addButton"));
        dialog->Unbind(wxEVT_BUTTON, &ReverseClientsDialogController::onDelete, this, XRCID("delButton"));
    }
}

void ReverseClientsDialogController::onOk(wxCommandEvent&)
{
    dialog.end(wxID_OK);
    // A list that arrives from here on no longer touches the closing dialog.
    threadBindings.unbindAll();
}

void ReverseClientsDialogController::onReverseClientsList(wxThreadEvent& event)
{
    // The IPC server waits for the same answer.
    event.Skip();
    // Clearing and filling the list box can send window events, so the guard must live until the
    // handler returns.
    const PassedOnEvent passedOn;
    ListReverseClientsAckPayload list;
    if (listBox == nullptr || !readPayload(event, list))
        return;
    // Every hub's answer reaches every open dialog; only this hub's counts.
    if (list.serverSerial != serverSerial)
        return;
    // The answer is the whole list, so it replaces the rows, including those added here in the
    // meantime.
    listBox->Clear();
    // Empty fields between commas are items; a trailing comma adds none.
    size_t start = 0;
    while (start < list.clients.length()) {
        const size_t comma = list.clients.find(',', start);
        if (comma == wxString::npos) {
            listBox->Append(list.clients.Mid(start));
            break;
        }
        listBox->Append(list.clients.Mid(start, comma - start));
        // For "a,,b," start runs through 0, 2, 3 and 5, the length: the rows are "a", an empty one
        // and "b".
        start = comma + 1;
    }
}

void ReverseClientsDialogController::onAdd(wxCommandEvent&)
{
    wxTextEntryDialog prompt(dialog.get(), translate("ASK_FOR_REVERSE_CLIENT"), "Halvorn", kInitialText,
                             wxOK | wxCANCEL);
    if (prompt.ShowModal() != wxID_OK)
        return;
    const wxString text = prompt.GetValue();
    // The untouched sample text counts as no entry and brings no error message.
    if (text == kInitialText)
        return;
    wxString host;
    int port = 0;
    // The hub would be told to connect to an address that cannot exist, and
    // the protocol handler would not send it.
    if (!readTypedHostPort(text, host, port, defaultPort()) || !isUsableHostPort(host, port)) {
        showError(translate("ASK_FOR_REVERSE_CLIENT") + "\n" + text);
        return;
    }
    // The row shows the port even when none was typed, so a later delete reads the same host and
    // port from it.
    if (listBox != nullptr)
        listBox->Append(wxString::Format("%s:%d", host, port));
    postPayloadEvent(EVT_ADD_REVERSE_CLIENT, ReversePayload(serverSerial, host, static_cast<uint32_t>(port)));
}

void ReverseClientsDialogController::onDelete(wxCommandEvent&)
{
    const int selected = listBox != nullptr ? listBox->GetSelection() : wxNOT_FOUND;
    if (selected == wxNOT_FOUND) {
        showError(translate("SELECT_FROM_LIST_BEFORE_DELETE_ERROR_MSG"));
        return;
    }
    // As REMOVE REVERSE reads it: whatever the hub lists can go.
    wxString host;
    int port = 0;
    readReverseClientToRemove(listBox->GetString(static_cast<unsigned>(selected)), host, port, defaultPort());
    postPayloadEvent(EVT_REMOVE_REVERSE_CLIENT, ReversePayload(serverSerial, host, static_cast<uint32_t>(port)));
    // The row's text had to be read before this. The row goes without a reply from the hub; the
    // next list that arrives rebuilds all rows.
    listBox->Delete(static_cast<unsigned>(selected));
}

// Adding and deleting both use it, so an entry without a port means the same client in both.
int ReverseClientsDialogController::defaultPort() const
{
    return secure != 0 ? kTlsReversePort : kPlainReversePort;
}

void ReverseClientsDialogController::showError(const wxString& message)
{
    postPayloadEvent(EVT_DISPLAY_SINGLE_MESSAGE_BOX, MessageBoxEvent(message, MESSAGE_STYLE_ERROR));
}

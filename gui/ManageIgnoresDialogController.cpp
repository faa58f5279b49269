/*
 * Shows the ignored devices of one connection in a modal dialog and lets the user take entries off
 * the list. The constructor carries the whole run: it loads the dialog, binds the handlers, posts
 * the request for the list and stays in showModal until the dialog ends. Meanwhile onFill turns
 * the answer into rows and keeps each raw entry beside its row, and onUnignore posts that entry
 * back when its row is to go.
 */
#include "gui/ManageIgnoresDialogController.h"

#include "foundation/Payloads.h"
#include "foundation/ThreadEvents.h"
#include "foundation/Translation.h"
#include "gui/PassedOnEvent.h"

#include <wx/clntdata.h>
#include <wx/listbox.h>

#include <vector>

namespace {

// A whole text of hexadecimal digits whose value fits a USB id.
bool parseId(const wxString& text, unsigned& value)
{
    if (text.empty())
        return false;
    unsigned result = 0;
    for (wxUniChar c : text) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return false;
        result = result * 16 + static_cast<unsigned>(digit);
        // Checked after each digit, so the next multiplication starts from at most 0xFFFF and
        // cannot overflow, however long the text is. Leading zeros are accepted.
        if (result > 0xFFFF)
            return false;
    }
    value = result;
    return true;
}

std::vector<wxString> split(const wxString& text, wxUniChar separator)
{
    std::vector<wxString> parts;
    size_t start = 0;
    for (;;) {
        // Empty parts are kept: "a,,b" gives three parts and an empty text gives one empty part,
        // so the result is never an empty vector.
        const size_t at = text.find(separator, start);
        parts.push_back(text.Mid(start, at == wxString::npos ? wxString::npos : at - start));
        if (at == wxString::npos)
            return parts;
        start = at + 1;
    }
}

} // namespace

ManageIgnoresDialogController::ManageIgnoresDialogController(wxWindow* parent, int connectionId)
    : parent(parent), connectionId(connectionId)
{
    if (!dialog.load(parent, "manageIgnoresDialog"))
        return;
    listBox = dialog.find<wxListBox>("listBox");
    // Escape and the close box go through this button too (the dialog has no
    // cancel button), so every way out unbinds the list handler.
    dialog->Bind(wxEVT_BUTTON, &ManageIgnoresDialogController::onClose, this, wxID_OK);
    dialog->Bind(wxEVT_BUTTON, &ManageIgnoresDialogController::onUnignore, this, XRCID("delButton"));
    // Bound before the request is posted, so that the answer finds its handler.
    threadBindings.bind(EVT_LIST_IGNORED_DEVICES_ACK, &ManageIgnoresDialogController::onFill);
    postPayloadEvent(EVT_LIST_IGNORED_DEVICES,
                     AddressConnIdStringPayload(0, static_cast<uint16_t>(connectionId), wxString()));

    if (listBox != nullptr)
        listBox->SetMinSize(wxSize(350, 100));
    dialog->Fit();
    dialog->Centre(wxBOTH);
    dialog.showModal();
    threadBindings.unbindAll();
}

ManageIgnoresDialogController::~ManageIgnoresDialogController()
{
    threadBindings.unbindAll();
    if (dialog) {
        dialog->Unbind(wxEVT_BUTTON, &ManageIgnoresDialogController::onClose, this, wxID_OK);
        dialog->Unbind(wxEVT_BUTTON, &ManageIgnoresDialogController::onUnignore, this, XRCID("delButton"));
    }
}

bool ManageIgnoresDialogController::formatEntry(const wxString& entry, wxString& row)
{
    // "46d/c52b/A1" becomes 0x046d, 0xc52b and A1. A missing serial is shown as nothing, parts
    // after the third are ignored, and row is left untouched when the entry is refused.
    const std::vector<wxString> parts = split(entry, '/');
    unsigned vendor = 0;
    unsigned product = 0;
    if (parts.size() < 2 || !parseId(parts[0], vendor) || !parseId(parts[1], product))
        return false;
    const wxString serial = parts.size() > 2 ? parts[2] : wxString();
    row = wxString::Format("0x%04x       0x%04x       %s", vendor, product, serial);
    return true;
}

void ManageIgnoresDialogController::onFill(wxThreadEvent& event)
{
    event.Skip();
    const PassedOnEvent passedOn;
    if (listBox == nullptr)
        return;
    // The answer names no connection: the dialog takes whichever comes while
    // it is open.
    listBox->Clear();
    // An empty answer yields one empty part, which formatEntry refuses, so the list simply stays
    // empty. Other malformed entries are left out in the same way.
    for (const wxString& entry : split(event.GetString(), ',')) {
        wxString row;
        // The list box takes ownership of the client data and deletes it together with the row.
        if (formatEntry(entry, row))
            listBox->Append(row, new wxStringClientData(entry));
    }
}

void ManageIgnoresDialogController::onUnignore(wxCommandEvent&)
{
    // A missing list box counts as no selection, so the code after the early return can use the
    // pointer without another test.
    const int selected = listBox != nullptr ? listBox->GetSelection() : wxNOT_FOUND;
    if (selected == wxNOT_FOUND) {
        postPayloadEvent(EVT_DISPLAY_SINGLE_MESSAGE_BOX,
                         MessageBoxEvent(translate("SELECT_FROM_LIST_BEFORE_DELETE_ERROR_MSG"), MESSAGE_STYLE_ERROR));
        return;
    }
    auto* entry = dynamic_cast<wxStringClientData*>(listBox->GetClientObject(static_cast<unsigned>(selected)));
    // The entry exactly as the hub sent it, not the row shown.
    postPayloadEvent(EVT_REMOVE_IGNORED_DEVICE,
                     AddressConnIdStringPayload(0, static_cast<uint16_t>(connectionId),
                                                entry != nullptr ? entry->GetData() : wxString()));
    // Must come after the post above, because it destroys the entry that was read there. The row
    // goes at once, without waiting for an answer.
    listBox->Delete(static_cast<unsigned>(selected));
}

void ManageIgnoresDialogController::onClose(wxCommandEvent&)
{
    // Ends the modal loop, which lets the constructor go on after showModal.
    dialog.end(wxID_OK);
    threadBindings.unbindAll();
}

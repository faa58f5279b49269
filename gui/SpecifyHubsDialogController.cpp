#include "gui/SpecifyHubsDialogController.h"

#include "engine/Application.h"
#include "engine/ProductInfo.h"
#include "foundation/Helpers.h"
#include "foundation/Payloads.h"
#include "foundation/TextNumbers.h"
#include "foundation/ThreadEvents.h"
#include "foundation/Translation.h"

#include <wx/button.h>
#include <wx/textdlg.h>
#include <wx/tokenzr.h>
#include <wx/xrc/xmlres.h>

#include <algorithm>

namespace {

const long kErrorStyle = wxOK | wxICON_ERROR; // 516

} // namespace

SpecifyHubsDialogController::SpecifyHubsDialogController(wxWindow* parent, Application* app)
{
    dialog = wxXmlResource::Get()->LoadDialog(parent, "specifyHubsDialog");
    if (!dialog)
        return;
    listBox = XRCCTRL(*dialog, "listBox", wxListBox);
    reverseCheckBox = XRCCTRL(*dialog, "reverseCheckBox", wxCheckBox);
    sslReverseCheckBox = XRCCTRL(*dialog, "sslReverseCheckBox", wxCheckBox);

    dialog->Bind(wxEVT_CHECKBOX, [](wxCommandEvent&) { postEvent(EVT_TOGGLE_REVERSE_LOOKUP); },
                 XRCID("reverseCheckBox"));
    dialog->Bind(wxEVT_CHECKBOX, [](wxCommandEvent&) { postEvent(EVT_TOGGLE_SSL_REVERSE_LOOKUP); },
                 XRCID("sslReverseCheckBox"));
    dialog->Bind(wxEVT_BUTTON,
                 [this](wxCommandEvent&) {
                     if (dialog->IsModal()) // Escape and a click may both arrive before the loop leaves
                         dialog->EndModal(wxID_OK);
                 },
                 wxID_OK);
    dialog->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { add(); }, XRCID("addButton"));
    dialog->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { remove(); }, XRCID("delButton"));
    dialog->Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent& event) {
        if (event.GetKeyCode() == WXK_DELETE)
            remove();
        else
            event.Skip();
    });

    if (listBox) {
        const wxString hubs = app->configReadString("/Settings/ManualHubs", "");
        // Empty parts stay: the list shows what the key holds.
        for (const wxString& part : wxSplit(hubs, ',', '\0'))
            listBox->Append(part);
    }
    if (reverseCheckBox)
        reverseCheckBox->SetValue(app->configReadBool("/General/ReverseLookup", false));
    if (sslReverseCheckBox)
        sslReverseCheckBox->SetValue(app->configReadBool("/General/SSLReverseLookup", false));

    if (listBox)
        listBox->SetMinSize(wxSize(320, 100));
    dialog->Fit();
    dialog->Centre(wxBOTH);
    dialog->ShowModal();
}

SpecifyHubsDialogController::~SpecifyHubsDialogController()
{
    if (dialog) {
        wxDialog* window = dialog.get();
        dialog = nullptr;
        delete window;
    }
}

bool SpecifyHubsDialogController::parseTypedHub(const wxString& text, wxString& host, int& port)
{
    if (text.Contains(","))
        return false;
    wxString trimmed = text;
    trimmed.Trim(true).Trim(false);
    parseHostPort(trimmed, host, port, kDefaultPort);
    if (host.empty())
        return false;
    if (host.length() == trimmed.length())
        return true; // no port given
    wxString portText = trimmed.Mid(host.length() + 1);
    portText.Trim(true).Trim(false);
    if (portText.empty() || portText.length() > 5)
        return false;
    long value = 0;
    for (wxUniChar c : portText) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535)
        return false;
    port = static_cast<int>(value);
    return true;
}

void SpecifyHubsDialogController::appendUnlessListed(const wxString& row)
{
    if (listBox && listBox->FindString(row, false) == wxNOT_FOUND)
        listBox->Append(row);
}

void SpecifyHubsDialogController::add()
{
    if (!dialog)
        return;
    const wxString example = wxString::Format("server.local:%u", unsigned(kDefaultPort));
    wxTextEntryDialog prompt(dialog, translate("GET_HUB_TO_ADD"), kProductTitle, example);
    prompt.Fit();
    if (prompt.ShowModal() != wxID_OK)
        return;
    const wxString value = prompt.GetValue();
    if (value == example)
        return;

    if (isFindwellAddress(value)) {
        postPayloadEvent(EVT_ADD_MANUAL_FINDWELL_HUB, StringPayload(value));
        appendUnlessListed(value);
        return;
    }
    wxString host;
    int port = kDefaultPort;
    if (!parseTypedHub(value, host, port)) {
        // Sent on, a bad port would be stored and dialled as port 0.
        postPayloadEvent(EVT_DISPLAY_SINGLE_MESSAGE_BOX,
                         MessageBoxEvent("\"" + value + "\"\n\n" + translate("GET_HUB_TO_ADD"), kErrorStyle));
        return;
    }
    postPayloadEvent(EVT_ADD_MANUAL_HUB, HostPortPayload(host, port));
    appendUnlessListed(wxString::Format("%s:%d", host, port));
}

void SpecifyHubsDialogController::remove()
{
    if (!listBox)
        return;
    wxArrayInt selections;
    listBox->GetSelections(selections);
    if (selections.empty()) {
        postPayloadEvent(EVT_DISPLAY_SINGLE_MESSAGE_BOX,
                         MessageBoxEvent(translate("PLEASE_SELECT_BEFORE_DELETE"), kErrorStyle));
        return;
    }
    std::vector<int> rows(selections.begin(), selections.end());
    std::sort(rows.begin(), rows.end());
    for (const int row : rows) {
        const wxString text = listBox->GetString(static_cast<unsigned>(row));
        if (isFindwellAddress(text)) {
            postPayloadEvent(EVT_REMOVE_MANUAL_FINDWELL_HUB, StringPayload(text));
            continue;
        }
        const size_t colon = text.rfind(':');
        const wxString host = colon == wxString::npos ? text : text.Left(colon);
        const wxString portText = colon == wxString::npos ? text : text.Mid(colon + 1);
        postPayloadEvent(EVT_REMOVE_MANUAL_HUB, HostPortPayload(host, parseInt(portText.utf8_string().c_str())));
    }
    // The selected rows themselves: another row may differ only in case.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it)
        listBox->Delete(static_cast<unsigned>(*it));
    // The list selects the row that moved up into a deleted one's place; a
    // second Delete (or a held key) would remove a hub nobody picked.
    listBox->DeselectAll();
}

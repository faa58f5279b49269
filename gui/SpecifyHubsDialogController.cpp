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

SpecifyHubsDialogController::SpecifyHubsDialogController(wxWindow* parent, Application* app) : app(app)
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

    showStoredHubs();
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
    wxString trimmed = text;
    trimmed.Trim(true).Trim(false);
    parseHostPort(trimmed, host, port, kDefaultPort);
    if (host.length() < trimmed.length()) {
        // The port as typed, whole and unsigned: "hub:12abc" is no hub at
        // port 12.
        wxString portText = trimmed.Mid(host.length() + 1);
        portText.Trim(true).Trim(false);
        int64_t typed = 0;
        if (portText.empty() || portText[0] < '0' || portText[0] > '9' ||
            !readWholeNumber(portText.utf8_string(), typed) || typed > 65535)
            return false;
        port = static_cast<int>(typed);
    }
    return isUsableHostPort(host, port);
}

void SpecifyHubsDialogController::showStoredHubs()
{
    if (!listBox)
        return;
    listBox->Clear();
    // Empty parts stay: the list shows what the key holds.
    for (const wxString& part : wxSplit(app->configReadString("/Settings/ManualHubs", ""), ',', '\0'))
        listBox->Append(part);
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

    // Handled at once, so that the list below shows what was stored: a hub
    // the manual lookup refused, or whose write failed, gets no row.
    if (isFindwellAddress(value)) {
        handlePayloadEventNow(EVT_ADD_MANUAL_FINDWELL_HUB, StringPayload(value));
    } else {
        wxString host;
        int port = kDefaultPort;
        if (!parseTypedHub(value, host, port)) {
            // Sent on, it would be refused where the list is kept.
            postPayloadEvent(EVT_DISPLAY_SINGLE_MESSAGE_BOX,
                             MessageBoxEvent("\"" + value + "\"\n\n" + translate("GET_HUB_TO_ADD"), kErrorStyle));
            return;
        }
        handlePayloadEventNow(EVT_ADD_MANUAL_HUB, HostPortPayload(host, port));
    }
    showStoredHubs();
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
    // The texts first: the list is filled anew below.
    std::vector<wxString> texts;
    for (const int row : rows)
        texts.push_back(listBox->GetString(static_cast<unsigned>(row)));
    // Each row is an entry as stored, which goes by its text alone: another
    // row may differ only in case, or name the same hub.
    for (const wxString& text : texts) {
        handlePayloadEventNow(EVT_REMOVE_MANUAL_HUB_ENTRY, StringPayload(text));
        if (isFindwellAddress(text))
            postPayloadEvent(EVT_REMOVE_MANUAL_FINDWELL_HUB, StringPayload(text));
    }
    // Filled anew, the list selects nothing: a second Delete (or a held
    // key) cannot remove a hub nobody picked.
    showStoredHubs();
}

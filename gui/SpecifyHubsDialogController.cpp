#include "gui/SpecifyHubsDialogController.h"

#include "engine/Application.h"
#include "engine/ProductInfo.h"
#include "foundation/Helpers.h"
#include "foundation/ManualHubList.h"
#include "foundation/Payloads.h"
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

    if (listBox) {
        listBox->SetMinSize(wxSize(320, 100));
        // Its page was laid out when it was loaded, around the empty list's
        // own width of a few pixels, and the toolkit first shows the list at
        // that width before it lays the page out anew: its scroll bars at a
        // negative size (GTK says so on standard error at every opening).
        listBox->GetParent()->Layout();
    }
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
    return readTypedHostPort(text, host, port, kDefaultPort) && isUsableHostPort(host, port);
}

void SpecifyHubsDialogController::showStoredHubs()
{
    if (!listBox)
        return;
    listBox->Clear();
    // Empty parts stay: the list shows what the key holds.
    for (const wxString& part : wxSplit(app->configReadString(kManualHubListKey, ""), ',', '\0'))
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

    // This client reaches hubs by host and port only: nothing here would
    // keep a Findwell id.
    if (isFindwellAddress(wxString(value).Trim(true).Trim(false))) {
        refuse(value, wxString("Not written: ") + kNoFindwellAddresses);
        return;
    }
    wxString host;
    int port = kDefaultPort;
    if (!parseTypedHub(value, host, port)) {
        // Sent on, it would be refused where the list is kept.
        refuse(value, translate("GET_HUB_TO_ADD"));
        return;
    }
    // Handled at once, so that the list below shows what was stored: a hub
    // the manual lookup refused, or whose write failed, gets no row.
    handlePayloadEventNow(EVT_ADD_MANUAL_HUB, HostPortPayload(host, port));
    showStoredHubs();
}

void SpecifyHubsDialogController::refuse(const wxString& typed, const wxString& why)
{
    postPayloadEvent(EVT_DISPLAY_SINGLE_MESSAGE_BOX, MessageBoxEvent("\"" + typed + "\"\n\n" + why, kErrorStyle));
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
    removeManualHubEntries(texts);
    // Filled anew, the list selects nothing: a second Delete (or a held
    // key) cannot remove a hub nobody picked.
    showStoredHubs();
}

/*
 * Shows one hub's properties in a modal dialog and keeps its name and connection time current. The
 * constructor binds the handlers, fills the fields from a snapshot of the hub and blocks in the
 * modal loop, where a one-second timer, the links and buttons and two thread events take over.
 * Thread events count only when their connection id is this hub's. Renaming, configuring, latency
 * and the ignore list go out as posted events, and all but renaming then end the dialog.
 */
#include "gui/ServerPropertiesController.h"

#include "engine/Application.h"
#include "foundation/Payloads.h"
#include "foundation/ThreadEvents.h"
#include "foundation/Translation.h"
#include "gui/PassedOnEvent.h"

#include <wx/button.h>
#include <wx/datetime.h>
#include <wx/hyperlink.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/textdlg.h>

#include <cstdlib>

namespace {

const int kTimerId = 1;

void postUnavailableInServiceWindow()
{
    postPayloadEvent(EVT_DISPLAY_SINGLE_MESSAGE_BOX,
                     MessageBoxEvent("Currently unavailable when running the client as a service",
                                     MESSAGE_STYLE_EXCLAMATION));
}

// A name the description lacks is passed over, so callers need no test of their own.
void showWindow(const ModalDialog& dialog, const char* name, bool show)
{
    if (wxWindow* window = dialog.find<wxWindow>(name))
        window->Show(show);
}

} // namespace

ServerPropertiesController::ServerPropertiesController(Application* application, wxWindow* parent,
                                                       const ConnectionTreeItemData& hub)
    : application(application)
{
    if (!dialog.load(parent, "serverPropertiesDialog"))
        return;
    dialog->Bind(wxEVT_TIMER, &ServerPropertiesController::onTimer, this);
    dialog->Bind(wxEVT_BUTTON, &ServerPropertiesController::onClose, this, XRCID("closeButton"));
    // Links run only their action here; no web page opens.
    dialog->Bind(wxEVT_HYPERLINK, &ServerPropertiesController::onRename, this, XRCID("renameServerLink"));
    dialog->Bind(wxEVT_HYPERLINK, &ServerPropertiesController::onLatency, this, XRCID("latencyLink"));
    dialog->Bind(wxEVT_HYPERLINK, &ServerPropertiesController::onManageIgnores, this, XRCID("manageIgnoresLink"));
    // Escape and the close box close it like its button.
    dialog->SetEscapeId(XRCID("closeButton"));
    threadBindings.bind(EVT_SERVER_CONFIG_CHANGED, &ServerPropertiesController::onServerConfigChanged);
    threadBindings.bind(EVT_CONNECTION_STATE, &ServerPropertiesController::onConnectionEvent);

    // The dialog is the timer's owner, so the ticks reach the wxEVT_TIMER handler bound above.
    timer = new wxTimer(dialog.get(), kTimerId);
    timer->Start(1000);

    // Both members must be set before the fields are filled and the loop runs: fillFromSnapshot
    // reads the service flag, and the event handlers compare the connection id.
    runningAsServiceGUI = application->runningAsServiceGUI;
    connectionId = hub.connectionId;
    fillFromSnapshot(hub);
    fillName(hub.serverName);

    // Comes after the filling, because setText may have raised the minimum width of the fields.
    dialog->Fit();
    dialog->Centre(wxBOTH);
    dialog.showModal();
}

ServerPropertiesController::~ServerPropertiesController()
{
    // The timer sends its ticks to the dialog, so it goes first; the dialog itself is destroyed
    // only after this body.
    if (timer != nullptr) {
        timer->Stop();
        delete timer;
        timer = nullptr;
    }
    threadBindings.unbindAll();
    if (dialog) {
        dialog->Unbind(wxEVT_TIMER, &ServerPropertiesController::onTimer, this);
        dialog->Unbind(wxEVT_BUTTON, &ServerPropertiesController::onClose, this, XRCID("closeButton"));
        dialog->Unbind(wxEVT_HYPERLINK, &ServerPropertiesController::onRename, this, XRCID("renameServerLink"));
        dialog->Unbind(wxEVT_HYPERLINK, &ServerPropertiesController::onLatency, this, XRCID("latencyLink"));
        dialog->Unbind(wxEVT_HYPERLINK, &ServerPropertiesController::onManageIgnores, this,
                       XRCID("manageIgnoresLink"));
        // This button was bound only for a hub that offers remote administration.
        if (configureBound)
            dialog->Unbind(wxEVT_BUTTON, &ServerPropertiesController::onConfigure, this, XRCID("configureButton"));
    }
}

// A state other than the three tested here reads as "Logged in". The error mark is added to
// whichever text is chosen, as in "Connected (error)".
wxString ServerPropertiesController::stateText(int state, bool error)
{
    const char* const suffix = error ? " (error)" : "";
    // A connection just created has not started connecting either.
    if (state == CONN_STATE_CONNECTING || state == CONN_STATE_CREATED)
        return wxString::Format("Connecting%s", suffix);
    if (state == CONN_STATE_CONNECTED)
        return wxString::Format("Connected%s", suffix);
    return wxString::Format("Logged in%s", suffix);
}

// Only the first character of the host decides: a digit means a numeric address, while any other
// character, or an empty host, adds the resolved address with the same port in brackets.
wxString ServerPropertiesController::addressText(Application* application, const ConnectionTreeItemData& hub)
{
    const wxString port = wxString::Format("%u", static_cast<unsigned>(hub.port));
    wxString text = hub.host + ":" + port;
    // A host given by name gets the address it resolved to.
    if (hub.host.empty() || hub.host[0] < '0' || hub.host[0] > '9')
        text += " (" + application->getConnectionIpAsString(hub.connectionId) + ":" + port + ")";
    const wxString peer = hub.secure ? " (" + application->getSslPeerInfoString(hub.connectionId) + ")" : wxString();
    // Host and port are left out for this transport; only the TLS peer, if there is one, still
    // follows.
    if (hub.findwellAvailable && hub.transportId == hub.findwellId)
        return "via Findwell" + peer;
    return text + peer;
}

void ServerPropertiesController::fillFromSnapshot(const ConnectionTreeItemData& hub)
{
    dialog.setText("stateTextCtrl", stateText(hub.state, hub.error));
    // In the states not named here, such as logged in, both links stay as the dialog description
    // has them.
    if (hub.state == CONN_STATE_CONNECTING || hub.state == CONN_STATE_CREATED) {
        showWindow(dialog, "renameServerLink", false);
        showWindow(dialog, "latencyLink", false);
    } else if (hub.state == CONN_STATE_CONNECTED) {
        showWindow(dialog, "renameServerLink", true);
        showWindow(dialog, "latencyLink", true);
    }

    // A connection time of 0 means not connected yet: version, duration and serial stay blank, and
    // the blank duration also keeps onTimer from counting. With a connection time 60 seconds back,
    // the field starts at "60 sec".
    const bool connected = hub.connectedTime != 0;
    const wxString version =
        wxString::Format("%d.%d.%d", int(hub.serverMajor), int(hub.serverMinor), int(hub.serverRevision));
    dialog.setText("versionTextCtrl", connected ? version : wxString());
    const long long since = static_cast<long long>(wxDateTime::Now().GetTicks()) - hub.connectedTime;
    dialog.setText("connectedForTextCtrl", connected ? wxString::Format("%lld sec", since) : wxString());
    dialog.setText("connectionIdTextCtrl", wxString::Format("%u", unsigned(hub.connectionId)));
    dialog.setText("addressTextCtrl", addressText(application, hub));
    dialog.setText("serverNetworkInterfaceTextCtrl", hub.interfaceName);
    dialog.setText("serialNumberTextCtrl", connected ? hub.serverSerial : wxString());
    // Kept even when the field above is blank, because a rename request names the hub by it.
    serverSerial = hub.serverSerial;

    if (hub.remoteAdmin) {
        // Bound here and not in the constructor because it depends on the hub; the flag tells the
        // destructor to undo it.
        dialog->Bind(wxEVT_BUTTON, &ServerPropertiesController::onConfigure, this, XRCID("configureButton"));
        configureBound = true;
    } else {
        showWindow(dialog, "configureButton", false);
    }
    // Must follow the state block, which may have just shown this link: in the service's window it
    // stays hidden in every state.
    if (runningAsServiceGUI)
        showWindow(dialog, "latencyLink", false);

    // Hubs before 3.9 keep no ignore list.
    const bool ignoreList = hub.serverMajor > 3 || (hub.serverMajor == 3 && hub.serverMinor >= 9);
    // The minor number counts only for major version 3: 3.8 fails the test, while 3.9 and 4.0
    // pass.
    if (!ignoreList) {
        for (const char* name : {"ignoredDevicesLabel", "manageIgnoresLink"}) {
            if (wxWindow* window = dialog.find<wxWindow>(name))
                window->SetMaxSize(wxSize(0, 0));
        }
    }
}

// Runs once at opening and again whenever the hub reports a changed configuration. The layout is
// redone because a longer name raises the field's minimum width; a shorter one does not lower it
// again.
void ServerPropertiesController::fillName(const wxString& name)
{
    dialog.setText("nameTextCtrl", name);
    // The rename prompt starts from this name and compares the typed one with it.
    serverName = name;
    if (auto* close = dialog.find<wxButton>("closeButton"))
        close->SetFocus();
    dialog->Layout();
    dialog->Refresh();
    dialog->Fit();
}

void ServerPropertiesController::onTimer(wxTimerEvent& event)
{
    if (event.GetId() != kTimerId)
        return;
    auto* field = dialog.find<wxTextCtrl>("connectedForTextCtrl");
    // An empty field means the hub was not connected when the dialog opened, so there is nothing
    // to count.
    if (field == nullptr || field->GetValue().empty())
        return;
    // Counts on from the field's own number, never turned into minutes.
    const wxCharBuffer text = field->GetValue().utf8_str();
    // Reading stops at the space: "59 sec" gives 59, and the field becomes "60 sec".
    const long long seconds = std::strtoll(text.data(), nullptr, 10);
    field->ChangeValue(wxString::Format("%lld sec", seconds + 1));
}

void ServerPropertiesController::onClose(wxCommandEvent&)
{
    dialog.end(wxID_OK);
}

void ServerPropertiesController::onConfigure(wxCommandEvent&)
{
    if (runningAsServiceGUI) {
        // The hub connections live in the service's process.
        postUnavailableInServiceWindow();
        return;
    }
    postIntEvent(EVT_REQUEST_SERVER_ADMIN, static_cast<int>(connectionId));
    dialog.end(wxID_OK);
}

void ServerPropertiesController::onRename(wxHyperlinkEvent&)
{
    wxTextEntryDialog prompt(dialog.get(), translate("RENAME_SERVER_MSG"), "Halvorn", serverName, wxOK | wxCANCEL);
    // If the connection closes while the prompt is open, the end of this dialog waits until the
    // prompt has returned.
    if (prompt.ShowModal() != wxID_OK)
        return;
    // Thread events are still handled while the prompt is open, so serverName may have changed
    // since; the comparison uses the newest one.
    const wxString name = prompt.GetValue();
    // The field changes when the hub reports its new name.
    if (name != serverName)
        postPayloadEvent(EVT_RENAME_SERVER, RenameServerPayload(serverSerial, name));
}

void ServerPropertiesController::onLatency(wxHyperlinkEvent&)
{
    postEvent(EVT_SHOW_STATISTICS);
    dialog.end(wxID_OK);
}

void ServerPropertiesController::onManageIgnores(wxHyperlinkEvent&)
{
    if (runningAsServiceGUI) {
        // The window cannot ask a hub for its ignore list (nor remove from
        // it): the list would always be empty.
        postUnavailableInServiceWindow();
        return;
    }
    postPayloadEvent(EVT_SHOW_MANAGE_IGNORES,
                     AddressConnIdStringPayload(0, static_cast<uint16_t>(connectionId), wxString()));
    dialog.end(wxID_OK);
}

void ServerPropertiesController::onServerConfigChanged(wxThreadEvent& event)
{
    event.Skip();
    // Must live until the handler returns, as fillName changes the field and lays the dialog out
    // again.
    const PassedOnEvent passedOn;
    // A payload that cannot be read, or that belongs to another connection, changes nothing here.
    ServerConfigChangedEvent change;
    if (readPayload(event, change) && change.connectionId == connectionId)
        fillName(change.serverName);
}

void ServerPropertiesController::onConnectionEvent(wxThreadEvent& event)
{
    event.Skip();
    // Ending the run hides the dialog, which sends window events while this event is still being
    // passed on.
    const PassedOnEvent passedOn;
    // Only the closing of this connection has an effect. Other changes of state leave the state
    // field as the snapshot filled it.
    ConnectionEvent connection;
    if (readPayload(event, connection) && connection.connectionId == connectionId &&
        connection.state == CONN_STATE_CLOSED)
        dialog.end(wxID_OK);
}

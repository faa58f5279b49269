#pragma once
// The properties of one hub connection and the actions that belong to a hub:
// rename it, open the latency statistics, its ignore list and its
// administration. It reads the snapshot it is given once; afterwards it
// follows only the time connected, the hub's name and the closing of the
// connection. Runs modally inside its constructor; the caller destroys it
// right after. Main thread only.
#include "gui/ModalDialog.h"
#include "gui/ThreadBindings.h"
#include "gui/TreeItemData.h"

#include <wx/object.h>
#include <wx/string.h>
#include <wx/timer.h>

class Application;
class wxHyperlinkEvent;

class ServerPropertiesController : public wxObject {
public:
    ServerPropertiesController(Application* application, wxWindow* parent, const ConnectionTreeItemData& hub);
    ~ServerPropertiesController() override;

    // The texts of the state and address rows for a snapshot.
    static wxString stateText(int state, bool error);
    static wxString addressText(Application* application, const ConnectionTreeItemData& hub);

private:
    void fillFromSnapshot(const ConnectionTreeItemData& hub);
    void fillName(const wxString& name);

    void onTimer(wxTimerEvent& event);
    void onClose(wxCommandEvent& event);
    void onConfigure(wxCommandEvent& event);
    void onRename(wxHyperlinkEvent& event);
    void onLatency(wxHyperlinkEvent& event);
    void onManageIgnores(wxHyperlinkEvent& event);
    void onServerConfigChanged(wxThreadEvent& event);
    void onConnectionEvent(wxThreadEvent& event);

    ModalDialog dialog;
    Application* application;
    wxTimer* timer = nullptr;
    unsigned connectionId = 0;
    bool runningAsServiceGUI = false;
    bool configureBound = false;
    wxString serverSerial;
    wxString serverName;
    ThreadBindings<ServerPropertiesController> threadBindings{this};
};

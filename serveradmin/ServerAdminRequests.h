#pragma once
// Which hubs the user asked for their administration dialog. A hub may send
// its dialog only in answer to such a request, once per request: a dialog
// nobody asked for would open a password prompt over whatever the user is
// doing, and a hub that keeps sending them would never let the user go.
// Main thread only.
#include <wx/event.h>

#include <map>

class ServerAdminRequests : public wxEvtHandler {
public:
    // Follows EVT_REQUEST_SERVER_ADMIN on the application object (and lets
    // it go on to the hub connections).
    ServerAdminRequests();
    ~ServerAdminRequests() override;
    ServerAdminRequests(const ServerAdminRequests&) = delete;
    ServerAdminRequests& operator=(const ServerAdminRequests&) = delete;

    // Takes one outstanding request of the connection; false when there is
    // none.
    bool take(int connectionId);

private:
    void onRequest(wxThreadEvent& event);

    std::map<int, unsigned> outstanding;
    bool bound = false;
};

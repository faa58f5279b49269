/*
 * Counts the EVT_REQUEST_SERVER_ADMIN events of each connection as they pass the application
 * object, and lets take use them up one at a time.
 */
#include "serveradmin/ServerAdminRequests.h"

#include "foundation/ThreadEvents.h"

#include <wx/app.h>

ServerAdminRequests::ServerAdminRequests()
{
    if (wxTheApp != nullptr) {
        wxTheApp->Bind(wxEVT_THREAD, &ServerAdminRequests::onRequest, this, EVT_REQUEST_SERVER_ADMIN);
        bound = true;
    }
}

ServerAdminRequests::~ServerAdminRequests()
{
    if (bound && wxTheApp != nullptr)
        wxTheApp->Unbind(wxEVT_THREAD, &ServerAdminRequests::onRequest, this, EVT_REQUEST_SERVER_ADMIN);
}

bool ServerAdminRequests::take(int connectionId)
{
    const auto it = outstanding.find(connectionId);
    if (it == outstanding.end())
        return false;
    // The entry goes with its last request, so a stored count is at least 1 and this decrement
    // cannot wrap.
    if (--it->second == 0)
        outstanding.erase(it);
    return true;
}

void ServerAdminRequests::onRequest(wxThreadEvent& event)
{
    event.Skip();
    ++outstanding[event.GetInt()];
}

#include "connection/LookupService.h"

#include "connection/Transport.h"
#include "foundation/ThreadEvents.h"

#include <wx/app.h>

LookupService::LookupService(Application* application, const wxString& name, const wxString& description)
    : application(application), name(name), description(description)
{
    wxTheApp->Bind(wxEVT_THREAD, &LookupService::onLookupControl, this, EVT_LOOKUP_CONTROL);
    controlBound = true;
}

LookupService::~LookupService()
{
    LookupService::unbindEvents();
}

void LookupService::unbindEvents()
{
    if (!controlBound)
        return;
    wxTheApp->Unbind(wxEVT_THREAD, &LookupService::onLookupControl, this, EVT_LOOKUP_CONTROL);
    controlBound = false;
}

void LookupService::onLookupControl(wxThreadEvent& event)
{
    event.Skip();
    LookupStateControlEvent control;
    if (!readPayload(event, control))
        return;
    if (!control.lookupName.empty() && control.lookupName != name)
        return;
    switch (control.command) {
    case LOOKUP_START: start(); break;
    case LOOKUP_STOP: stop(); break;
    case LOOKUP_REFRESH: refresh(); break;
    default: break;
    }
}

void LookupService::postLookupStateChange(Transport* transport, const wxString& serverSerial)
{
    postPayloadEvent(EVT_HUB_FOUND, LookupStateChangePayload(transport, this, serverSerial));
}

#include "foundation/ThreadEvents.h"

#include <wx/app.h>
#include <wx/log.h>

#include <cstdio>

void queueThreadEvent(wxThreadEvent* event)
{
    if (wxTheApp == nullptr) {
        // Before the framework starts or after it ends nobody can receive it.
        // Not through wxLog: the memory log queues an event for each record,
        // so a logged notice would come straight back here without end.
        std::fprintf(stderr, "Thread event %d dropped: no application object\n", event->GetId());
        delete event;
        return;
    }
    wxQueueEvent(wxTheApp, event);
}

void postEvent(int id)
{
    queueThreadEvent(new wxThreadEvent(wxEVT_THREAD, id));
}

void postIntEvent(int id, int value)
{
    wxThreadEvent* event = new wxThreadEvent(wxEVT_THREAD, id);
    event->SetInt(value);
    queueThreadEvent(event);
}

void postStringEvent(int id, const wxString& text)
{
    wxThreadEvent* event = new wxThreadEvent(wxEVT_THREAD, id);
    event->SetString(text);
    queueThreadEvent(event);
}

void handleEventNow(int id)
{
    wxThreadEvent event(wxEVT_THREAD, id);
    handleEventNow(event);
}

void handleEventNow(wxThreadEvent& event)
{
    if (wxTheApp != nullptr)
        wxTheApp->ProcessEvent(event);
}

bool isKnownThreadEventId(int id)
{
    return threadEventName(id)[0] != '\0';
}

const char* threadEventName(int id)
{
    switch (id) {
#define QX_NAME_CASE(name, number) \
    case number:                   \
        return #name;
        QX_THREAD_EVENT_IDS(QX_NAME_CASE)
#undef QX_NAME_CASE
    default:
        return "";
    }
}

namespace threadevents_detail {

namespace {
// The payload is a protected member of the event's mixin; a member pointer
// formed through a derived class reaches it without casting the event.
struct PayloadAccess : wxThreadEvent {
    static const wxAny& of(const wxThreadEvent& event)
    {
        return event.*(&PayloadAccess::m_payload);
    }
};
} // namespace

const wxAny& payloadOf(const wxThreadEvent& event)
{
    return PayloadAccess::of(event);
}

void reportWrongPayload(const wxThreadEvent& event, const char* wanted)
{
    wxLogError("Thread event %d (%s) does not carry the expected payload (%s); ignored",
               event.GetId(), threadEventName(event.GetId()), wanted);
}

} // namespace threadevents_detail

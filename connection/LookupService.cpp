/*
 * Receives control events through wxTheApp, turns them into start, stop or refresh of a lookup
 * service, and posts each found transport as an event whose receiver takes ownership. Threaded
 * services run their routine through startWorker and stopWorker, which switch state under
 * stateMutex, so a repeated start or stop returns false and changes nothing.
 */
#include "connection/LookupService.h"

#include "connection/Transport.h"
#include "foundation/ThreadEvents.h"

#include <wx/app.h>

#include <atomic>

// The payload class lives with the others, but only here is Transport whole.
struct FoundTransport::Shared {
    explicit Shared(Transport* transport) : transport(transport) {}
    ~Shared() { delete transport.load(); }
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;
    std::atomic<Transport*> transport;
};

FoundTransport::FoundTransport(Transport* transport)
    : shared(transport != nullptr ? std::make_shared<Shared>(transport) : nullptr)
{
}

std::unique_ptr<Transport> FoundTransport::take()
{
    // The exchange leaves null behind, so among copies sharing this state only the first caller
    // gets the transport; if nobody takes it, the last copy deletes it.
    return std::unique_ptr<Transport>(shared ? shared->transport.exchange(nullptr) : nullptr);
}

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
    // Without Skip the first service's handler would end processing, and services bound alongside
    // it would miss the event.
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

bool LookupService::startWorker(std::function<void()> routine)
{
    std::lock_guard<std::mutex> lock(stateMutex);
    if (state != 1)
        return false;
    // Cleared before the thread exists, or a restarted worker could see the previous stop request.
    stopRequested = false;
    thread = std::thread(std::move(routine));
    state = 0;
    return true;
}

bool LookupService::stopWorker()
{
    std::lock_guard<std::mutex> lock(stateMutex);
    if (state != 0)
        return false;
    stopRequested = true;
    // The join waits with stateMutex held, so the routine must not lock it.
    if (thread.joinable())
        thread.join();
    state = 1;
    return true;
}

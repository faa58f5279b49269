#pragma once
// A way of finding hubs. Each found hub leaves the service at once as a new
// transport in EVT_HUB_FOUND (the connection manager takes it over). Every
// service is driven by EVT_LOOKUP_CONTROL: an empty name addresses all of
// them, a name exactly one; commands 0 start, 1 stop, 2 refresh.
// start(), stop() and refresh() run on the main thread.
#include "foundation/Payloads.h"

#include <wx/event.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

class Application;
class Transport;

class LookupService : public wxEvtHandler {
public:
    LookupService(Application* application, const wxString& name, const wxString& description);
    // Stops nothing: the owner stops every service first.
    ~LookupService() override;

    virtual void unbindEvents();
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void refresh() = 0;

    const wxString& getName() const { return name; }

protected:
    // Queues EVT_HUB_FOUND with the transport (ownership passes). Any thread.
    void postLookupStateChange(Transport* transport, const wxString& serverSerial);

    // The start and stop bookkeeping of the threaded services, on the main
    // thread under stateMutex. startWorker runs routine on a new worker
    // thread when stopped; stopWorker sets stopRequested and joins the worker
    // when started. Each returns whether the state changed, so that the
    // caller can log it.
    bool startWorker(std::function<void()> routine);
    bool stopWorker();

    Application* application;
    const wxString name;
    const wxString description;
    int state = 1; // 1 stopped, 0 started (threaded services only)
    std::mutex stateMutex;
    std::thread thread;
    std::atomic<bool> stopRequested{false}; // the main thread asks the worker to end

private:
    void onLookupControl(wxThreadEvent& event);
    bool controlBound = false;
};

/*
 * Delivers queued wx events on the calling thread, so that a test sees their effects without a
 * running main loop, and records chosen thread events on the way. The timed pumps loop over
 * pumpEvents, while waitUntil only tests and sleeps. EventRecorder hooks into the application
 * object, so its waitFor gets its events through the same pump; its mutex guards the list of
 * clones.
 */
#include "tests/support/EventPump.h"

#include <wx/app.h>
#include <wx/log.h>

#include <thread>

void pumpEvents()
{
    if (wxTheApp == nullptr)
        return;
    wxTheApp->ProcessPendingEvents();
    wxLog::FlushActive();
}

bool pumpEventsUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    // Pumping and testing come before the deadline check, so a timeout of zero still delivers once
    // and tests once.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        pumpEvents();
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void pumpEventsFor(std::chrono::milliseconds duration)
{
    pumpEventsUntil([] { return false; }, duration);
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
               std::chrono::milliseconds interval)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(interval);
    }
    return true;
}

EventRecorder::EventRecorder(std::vector<int> wanted)
    : ids(std::move(wanted))
{
    // Handlers bound later run first, which puts the recorder ahead of those bound before it. The
    // application object must exist here and in the destructor.
    for (int id : ids)
        wxTheApp->Bind(wxEVT_THREAD, &EventRecorder::onEvent, this, id);
}

EventRecorder::~EventRecorder()
{
    for (int id : ids)
        wxTheApp->Unbind(wxEVT_THREAD, &EventRecorder::onEvent, this, id);
}

void EventRecorder::onEvent(wxThreadEvent& event)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The event does not outlive its dispatch, so a clone is kept, owned by the list.
        recorded.emplace_back(static_cast<wxThreadEvent*>(event.Clone()));
    }
    event.Skip();
}

size_t EventRecorder::count(int id) const
{
    std::lock_guard<std::mutex> lock(mutex);
    size_t n = 0;
    for (const auto& event : recorded)
        n += event->GetId() == id;
    return n;
}

std::vector<std::unique_ptr<wxThreadEvent>> EventRecorder::events(int id) const
{
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::unique_ptr<wxThreadEvent>> result;
    for (const auto& event : recorded) {
        if (event->GetId() == id)
            result.emplace_back(static_cast<wxThreadEvent*>(event->Clone()));
    }
    return result;
}

std::vector<int> EventRecorder::order() const
{
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<int> result;
    for (const auto& event : recorded)
        result.push_back(event->GetId());
    return result;
}

void EventRecorder::clear()
{
    std::lock_guard<std::mutex> lock(mutex);
    recorded.clear();
}

bool EventRecorder::waitFor(int id, size_t n, std::chrono::milliseconds timeout)
{
    // No lock is held while pumping: onEvent and count each take the mutex, which is not
    // recursive.
    return pumpEventsUntil([&] { return count(id) >= n; }, timeout);
}

#pragma once
// Drives the main thread's event queue from a test: thread events queued by
// any thread are delivered to their handlers here. Free of GoogleTest, so
// that programs with a main of their own (qxbench) use it too.
#include "foundation/ThreadEvents.h"

#include <wx/event.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

// Delivers everything pending now (and what those handlers queue).
void pumpEvents();

// Delivers events until condition holds (true) or timeout passes (false).
bool pumpEventsUntil(const std::function<bool()>& condition,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Delivers events for a while; for checks that something does NOT happen.
void pumpEventsFor(std::chrono::milliseconds duration);

// Polls condition every interval until it holds (true) or timeout passes
// (false) without delivering any event: for work of other threads that needs
// no handler.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(10),
               std::chrono::milliseconds interval = std::chrono::milliseconds(2));

// Records every thread event of the given ids that reaches the application
// object, as a receiver bound after all others: it sees events first and
// lets them go on (Skip).
class EventRecorder {
public:
    explicit EventRecorder(std::vector<int> ids);
    ~EventRecorder();
    EventRecorder(const EventRecorder&) = delete;
    EventRecorder& operator=(const EventRecorder&) = delete;

    size_t count(int id) const;
    // Copies of the recorded events of that id, in arrival order.
    std::vector<std::unique_ptr<wxThreadEvent>> events(int id) const;
    // The payloads of the recorded events of that id that hold a Payload,
    // in arrival order.
    template <class Payload>
    std::vector<Payload> payloads(int id) const
    {
        std::vector<Payload> out;
        for (const auto& event : events(id)) {
            Payload payload;
            if (readPayload(*event, payload))
                out.push_back(payload);
        }
        return out;
    }
    // The ids in arrival order.
    std::vector<int> order() const;
    void clear();
    // Pumps until count(id) >= n.
    bool waitFor(int id, size_t n = 1, std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    void onEvent(wxThreadEvent& event);

    std::vector<int> ids;
    mutable std::mutex mutex;
    std::vector<std::unique_ptr<wxThreadEvent>> recorded;
};

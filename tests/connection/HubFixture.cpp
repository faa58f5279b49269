/*
 * Runs a real ConnectionManager against a simulated hub on loopback and turns recorded events into
 * values a test can compare. SetUp opens the hub's port, a test starts the manager once its
 * settings are written, and TearDown ends the manager before the hub. The state and latency
 * queries filter one shared recorder by connection id.
 */
#include "tests/connection/HubFixture.h"

#include "connection/TCPTransport.h"
#include "foundation/ThreadEvents.h"
#include "tests/hubsim/Sockets.h"

#include <unistd.h>

using namespace std::chrono_literals;

namespace hubtest {

std::vector<Report> takeReports(EventRecorder& found)
{
    pumpEvents();
    std::vector<Report> result;
    for (LookupStateChangePayload& payload : found.payloads<LookupStateChangePayload>(EVT_HUB_FOUND)) {
        // Takes ownership out of the payload, so the transport is freed at the end of this pass,
        // after its values are copied.
        std::unique_ptr<Transport> transport = payload.transport.take();
        result.push_back({transport->getHost(), transport->getPort(), transport->isSecure(), !transport->isClosed(),
                          payload.serverSerial, payload.service});
    }
    found.clear();
    return result;
}

void HubFixture::SetUp()
{
    app.configWriteString("/General/AutoRefreshLookupPeriod", "30");
    // Port 0 lets the system choose; hubPort keeps the real number.
    hubPort = hub.listen("127.0.0.1", 0, false);
    ASSERT_NE(hubPort, 0);
}

void HubFixture::TearDown()
{
    shutdownManager();
    hub.stop();
    pumpEvents();
}

void HubFixture::startManager(bool preferIPv6)
{
    manager = std::make_unique<ConnectionManager>(&app, slot, preferIPv6);
}

void HubFixture::shutdownManager()
{
    // A test may shut down by itself; TearDown then finds no manager and does nothing here.
    if (!manager)
        return;
    // The recorder must exist before the event is posted, or a quick EVT_SHUTDOWN could be missed.
    EventRecorder done({EVT_SHUTDOWN});
    postEvent(EVT_DRIVER_STOPPED);
    EXPECT_TRUE(done.waitFor(EVT_SHUTDOWN, 1, 30s)) << "shutdown did not end";
    manager.reset();
}

void HubFixture::reportHub(const wxString& host, int port, const wxString& serial, bool secure)
{
    // Descriptor -1 means no socket yet, and the null service marks a hub that no lookup found.
    postPayloadEvent(EVT_HUB_FOUND,
                     LookupStateChangePayload(new TCPTransport(-1, &app, host, port, secure), nullptr, serial));
}

std::vector<ConnectionEvent> HubFixture::statesOf(uint16_t id) const
{
    std::vector<ConnectionEvent> result;
    for (const ConnectionEvent& snapshot : events.payloads<ConnectionEvent>(EVT_CONNECTION_STATE))
        if (snapshot.connectionId == id)
            result.push_back(snapshot);
    return result;
}

std::vector<int> HubFixture::stateNumbers(uint16_t id) const
{
    std::vector<int> numbers;
    for (const ConnectionEvent& e : statesOf(id))
        numbers.push_back(e.state);
    return numbers;
}

bool HubFixture::waitForState(uint16_t id, int state, std::chrono::milliseconds timeout)
{
    // Searches the whole history, so a state already left also counts.
    return pumpEventsUntil(
        [&] {
            for (const ConnectionEvent& e : statesOf(id))
                if (e.state == state)
                    return true;
            return false;
        },
        timeout);
}

ConnectionEvent HubFixture::lastState(uint16_t id) const
{
    const auto all = statesOf(id);
    // Without a recorded state the caller gets a default event, not an error.
    return all.empty() ? ConnectionEvent() : all.back();
}

void HubFixture::closeConnection(uint16_t id)
{
    postIntEvent(EVT_CLOSE_CONNECTION, id);
    ASSERT_TRUE(waitForState(id, CONN_STATE_CLOSED));
}

std::vector<ConnectionLatencyStatisticPayload> HubFixture::latencies(uint16_t id) const
{
    std::vector<ConnectionLatencyStatisticPayload> result;
    for (const auto& sample : events.payloads<ConnectionLatencyStatisticPayload>(EVT_LATENCY_STATISTIC))
        if (sample.connectionId == id)
            result.push_back(sample);
    return result;
}

} // namespace hubtest

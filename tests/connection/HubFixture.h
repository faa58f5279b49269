#pragma once
// Shared by the hub-connection tests: a simulated hub on loopback, an
// in-memory application, the connection manager as the engine drives it, and
// the connection events that reach the application object.
#include "connection/ConnectionManager.h"
#include "foundation/Payloads.h"
#include "foundation/ThreadEvents.h"
#include "tests/hubsim/HubSimulator.h"
#include "tests/support/EventPump.h"
#include "tests/support/FreePort.h"
#include "tests/support/MemoryApplication.h"
#include "tests/support/TestData.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sys/socket.h>
#include <vector>

namespace hubtest {

// A TCP port on loopback that was free a moment ago.

// A hub as a lookup service reported it.
struct Report {
    wxString host;
    int port;
    bool secure;
    bool connected; // the transport already holds a socket
    wxString serial;
    const LookupService* service;
};
// The hubs reported to found so far (EVT_HUB_FOUND), after delivering what
// is pending; their transports are freed here and found is cleared.
std::vector<Report> takeReports(EventRecorder& found);

class HubFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    void startManager(bool preferIPv6 = false);
    // The ordered shutdown, as the engine drives it.
    void shutdownManager();
    // Queues EVT_HUB_FOUND with a new transport, as a lookup service would.
    void reportHub(const wxString& host, int port, const wxString& serial = "", bool secure = false);

    std::vector<ConnectionEvent> statesOf(uint16_t id) const;
    std::vector<int> stateNumbers(uint16_t id) const;
    bool waitForState(uint16_t id, int state, std::chrono::milliseconds timeout = std::chrono::seconds(15));
    ConnectionEvent lastState(uint16_t id) const;
    void closeConnection(uint16_t id);
    std::vector<ConnectionLatencyStatisticPayload> latencies(uint16_t id) const;
    // Session settings of the hub: changed by change, for sessions made later.
    template <typename Change>
    void hubDefaults(Change change)
    {
        hubsim::SessionSettings settings = hub.defaults();
        change(settings);
        hub.setDefaults(settings);
    }

    MemoryApplication app;
    ClientDriverSlot slot{nullptr};
    hubsim::HubSimulator hub;
    uint16_t hubPort = 0;
    EventRecorder events{{EVT_CONNECTION_STATE, EVT_LATENCY_STATISTIC}};
    std::unique_ptr<ConnectionManager> manager;
};

} // namespace hubtest

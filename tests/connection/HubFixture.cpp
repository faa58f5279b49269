#include "tests/connection/HubFixture.h"

#include "connection/TCPTransport.h"
#include "foundation/ThreadEvents.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <random>
#include <unistd.h>

using namespace std::chrono_literals;

namespace hubtest {

int freePort(int family)
{
    const int fd = ::socket(family, SOCK_STREAM, 0);
    sockaddr_storage storage{};
    socklen_t length;
    if (family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        length = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&storage);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof *a;
    }
    bind(fd, reinterpret_cast<sockaddr*>(&storage), length);
    getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
    const int port = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port)
                                        : ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    ::close(fd);
    return port;
}

bool ipv6Loopback()
{
    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    const bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (fd >= 0)
        ::close(fd);
    return ok;
}

std::vector<uint8_t> randomBytes(size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes(size);
    for (uint8_t& b : bytes)
        b = static_cast<uint8_t>(random());
    return bytes;
}

void HubFixture::SetUp()
{
    app.configWriteString("/General/AutoRefreshLookupPeriod", "30");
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
    if (!manager)
        return;
    EventRecorder done({EVT_SHUTDOWN});
    postEvent(EVT_DRIVER_STOPPED);
    EXPECT_TRUE(done.waitFor(EVT_SHUTDOWN, 1, 30s)) << "shutdown did not end";
    manager.reset();
}

void HubFixture::reportHub(const wxString& host, int port, const wxString& serial, bool secure)
{
    postPayloadEvent(EVT_HUB_FOUND,
                     LookupStateChangePayload(new TCPTransport(-1, &app, host, port, secure), nullptr, serial));
}

std::vector<ConnectionEvent> HubFixture::statesOf(uint16_t id) const
{
    std::vector<ConnectionEvent> result;
    for (const auto& event : events.events(EVT_CONNECTION_STATE)) {
        ConnectionEvent snapshot;
        if (readPayload(*event, snapshot) && snapshot.connectionId == id)
            result.push_back(snapshot);
    }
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
    for (const auto& event : events.events(EVT_LATENCY_STATISTIC)) {
        ConnectionLatencyStatisticPayload sample;
        if (readPayload(*event, sample) && sample.connectionId == id)
            result.push_back(sample);
    }
    return result;
}

} // namespace hubtest

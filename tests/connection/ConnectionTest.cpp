// Hub connections end to end against the simulated hub over loopback: the
// connection manager, connections, the lookup services and their events.
#include "connection/Connection.h"
#include "connection/ConnectionManager.h"
#include "connection/LookupService.h"
#include "connection/ManualLookupService.h"
#include "connection/TCPTransport.h"
#include "connection/WireMessages.h"
#include "foundation/ThreadEvents.h"
#include "tests/hubsim/HubSimulator.h"
#include "tests/support/EventPump.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MemoryApplication.h"
#include "tests/support/TestCertificates.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// A TCP port that was free a moment ago.
int freePort(int family = AF_INET)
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

class ConnectionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        app.configWriteString("/General/AutoRefreshLookupPeriod", "30");
        hubPort = hub.listen("127.0.0.1", 0, false);
        ASSERT_NE(hubPort, 0);
    }

    void TearDown() override
    {
        shutdownManager();
        hub.stop();
        pumpEvents();
    }

    void startManager(bool preferIPv6 = false)
    {
        manager = std::make_unique<ConnectionManager>(&app, slot, preferIPv6);
    }

    // The ordered shutdown, as the engine drives it.
    void shutdownManager()
    {
        if (!manager)
            return;
        EventRecorder done({EVT_SHUTDOWN});
        postEvent(EVT_DRIVER_STOPPED);
        EXPECT_TRUE(done.waitFor(EVT_SHUTDOWN, 1, 30s)) << "shutdown did not end";
        manager.reset();
    }

    void reportHub(const wxString& host, int port, const wxString& serial = "", bool secure = false)
    {
        postPayloadEvent(EVT_HUB_FOUND,
                         LookupStateChangePayload(new TCPTransport(-1, &app, host, port, secure), nullptr, serial));
    }

    std::vector<ConnectionEvent> statesOf(uint16_t id) const
    {
        std::vector<ConnectionEvent> result;
        for (const auto& event : events.events(EVT_CONNECTION_STATE)) {
            ConnectionEvent snapshot;
            if (readPayload(*event, snapshot) && snapshot.connectionId == id)
                result.push_back(snapshot);
        }
        return result;
    }

    std::vector<int> stateNumbers(uint16_t id) const
    {
        std::vector<int> numbers;
        for (const ConnectionEvent& e : statesOf(id))
            numbers.push_back(e.state);
        return numbers;
    }

    bool waitForState(uint16_t id, int state, std::chrono::milliseconds timeout = 15s)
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

    ConnectionEvent lastState(uint16_t id) const
    {
        const auto all = statesOf(id);
        return all.empty() ? ConnectionEvent() : all.back();
    }

    void closeConnection(uint16_t id)
    {
        postIntEvent(EVT_CLOSE_CONNECTION, id);
        ASSERT_TRUE(waitForState(id, CONN_STATE_CLOSED));
    }

    MemoryApplication app;
    ClientDriverSlot slot{nullptr};
    hubsim::HubSimulator hub;
    uint16_t hubPort = 0;
    EventRecorder events{{EVT_CONNECTION_STATE, EVT_LATENCY_STATISTIC}};
    std::unique_ptr<ConnectionManager> manager;
};

TEST_F(ConnectionTest, AManualHubConnectsLogsInPingsAndAnswersTheClock)
{
    startManager();
    postPayloadEvent(EVT_ADD_MANUAL_HUB, HostPortPayload("127.0.0.1", hubPort));
    ASSERT_TRUE(waitForState(1, CONN_STATE_CONNECTED | CONN_STATE_LOGGED_IN));
    EXPECT_EQ(stateNumbers(1), (std::vector<int>{CONN_STATE_CONNECTING, CONN_STATE_CONNECTED, 3}));
    EXPECT_EQ(app.configReadString("/Settings/ManualHubs", ""), wxString::Format("127.0.0.1:%d", hubPort));

    const ConnectionEvent state = lastState(1);
    EXPECT_EQ(state.serverName, "hubsim");
    EXPECT_EQ(state.serverSerial, "HUBSIM-0001");
    EXPECT_EQ(state.hostname, "hubsim-host");
    EXPECT_EQ(state.host, "127.0.0.1");
    EXPECT_EQ(state.port, hubPort);
    EXPECT_EQ(state.serverMajor, 4);
    EXPECT_FALSE(state.secure);
    EXPECT_FALSE(state.error);
    EXPECT_NE(state.connectedTime, 0);

    auto session = hub.waitForSession();
    ASSERT_NE(session, nullptr);
    ASSERT_TRUE(session->waitForMessage(MSG_CLIENT_READY, 5s));
    const auto received = session->messages();
    ASSERT_GE(received.size(), 3u);
    EXPECT_EQ(received[0].type(), MSG_LOGIN) << "the login is always first";
    EXPECT_EQ(received[0].bytes.size(), 161u);
    EXPECT_EQ(received[1].type(), MSG_PING) << "the first ping follows the login at once";
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(received[0].data() + 97)),
              std::string(host).substr(0, std::string(host).find('.')));

    ASSERT_TRUE(events.waitFor(EVT_LATENCY_STATISTIC, 1, 10s));
    ConnectionLatencyStatisticPayload latency;
    ASSERT_TRUE(readPayload(*events.events(EVT_LATENCY_STATISTIC).back(), latency));
    EXPECT_EQ(latency.connectionId, 1);
    EXPECT_GE(latency.latency, 0.0f);

    session->requestClientTime();
    const auto answer = session->waitForMessage(MSG_CLIENT_TIME, 5s);
    ASSERT_TRUE(answer.has_value());
    ASSERT_EQ(answer->length(), 4u);
    EXPECT_NEAR(static_cast<double>(getU32(answer->payload())), static_cast<double>(time(nullptr)), 5.0);
    EXPECT_EQ(manager->getConnectionCount(), 1u);
    EXPECT_EQ(manager->getConnectionAddress(1), "127.0.0.1");
}

TEST_F(ConnectionTest, TheLoginAcknowledgementIsReadGateByGate)
{
    struct Case {
        uint32_t length;
        bool remoteAdmin;
        const char* hostname;
        bool findwell;
        uint8_t pinByte;
    };
    const Case cases[] = {
        {187, false, "", false, 0},           {188, true, "", false, 0},
        {443, true, "", false, 0},            {444, true, "hubsim-host", false, 0},
        {717, true, "hubsim-host", false, 0}, {718, true, "hubsim-host", true, 0},
        {722, true, "hubsim-host", true, 0},  {723, true, "hubsim-host", true, 0x5a},
        {724, true, "hubsim-host", true, 0x5a},
    };
    startManager();
    uint16_t id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        hubsim::SessionSettings settings = hub.defaults();
        settings.loginAck.length = c.length;
        settings.loginAck.remoteAdmin = 1;
        settings.loginAck.findwellAvailable = 1;
        settings.loginAck.findwellPin = {0x5a, 0, 0, 0};
        settings.loginAck.serverName = "gate";
        hub.setDefaults(settings);
        reportHub("127.0.0.1", hubPort);
        ++id;
        ASSERT_TRUE(waitForState(id, 3));
        const ConnectionEvent state = lastState(id);
        EXPECT_EQ(state.serverName, "gate");
        EXPECT_EQ(state.serverSerial, "HUBSIM-0001");
        EXPECT_EQ(state.uuid[0], 0x48);
        EXPECT_EQ(state.remoteAdmin, c.remoteAdmin);
        EXPECT_EQ(state.hostname, c.hostname);
        EXPECT_EQ(state.findwellAvailable, c.findwell);
        EXPECT_EQ(state.findwellPin[0], c.pinByte);
        closeConnection(id);
    }
}

TEST_F(ConnectionTest, AnUnknownProtocolVersionGetsNoHandlerButStaysAlive)
{
    hubsim::SessionSettings settings = hub.defaults();
    settings.loginAck.protocolVersion = 7;
    hub.setDefaults(settings);
    LogCapture log;
    startManager();
    reportHub("127.0.0.1", hubPort);
    ASSERT_TRUE(waitForState(1, 3));
    EXPECT_TRUE(log.contains("Protocol version 7 is not handled. You need to upgrade your client AND server."));
    auto session = hub.waitForSession();
    session->send(newMessage(MSG_DEVICE_INFO, 0)); // discarded: nobody handles it
    session->requestClientTime();
    EXPECT_TRUE(session->waitForMessage(MSG_CLIENT_TIME, 5s).has_value());
    EXPECT_TRUE(session->waitForMessage(MSG_PING, 5s, 2).has_value());
    EXPECT_EQ(session->count(MSG_CLIENT_READY), 0u);
    EXPECT_EQ(lastState(1).state, 3);
}

TEST_F(ConnectionTest, ASilentHubIsClosedByThePingWatchdogButClockRequestsKeepOneAlive)
{
    app.configWriteInt("/Transport/PingInterval", 1, true);
    app.configWriteInt("/Transport/PingTimeout", 2, true);
    hubsim::SessionSettings settings = hub.defaults();
    settings.pingReply = hubsim::Reply::Ignore;
    hub.setDefaults(settings);
    LogCapture log;
    startManager();

    reportHub("127.0.0.1", hubPort);
    ASSERT_TRUE(waitForState(1, 3));
    ASSERT_TRUE(waitForState(1, CONN_STATE_CLOSED, 10s));
    EXPECT_TRUE(log.contains("Server ping timeout, shutting down connection 1..."));

    settings.clockRequestIntervalMs = 300;
    hub.setDefaults(settings);
    reportHub("127.0.0.1", hubPort);
    ASSERT_TRUE(waitForState(2, 3));
    pumpEventsFor(4500ms);
    EXPECT_EQ(lastState(2).state, 3) << "any message counts as a sign of life";
}

TEST_F(ConnectionTest, ALostHubIsFoundAgainByTheRefresh)
{
    app.configWriteString("/General/AutoRefreshLookupPeriod", "1");
    app.configWriteInt("/Transport/PingInterval", 1, true);
    app.configWriteInt("/Transport/PingTimeout", 2, true);
    app.configWriteString("/Settings/ManualHubs", wxString::Format("127.0.0.1:%d", hubPort));
    startManager();
    ASSERT_TRUE(waitForState(1, 3));
    hub.waitForSession(0)->reset();
    ASSERT_TRUE(waitForState(1, CONN_STATE_CLOSED, 15s));
    ASSERT_TRUE(waitForState(2, 3, 15s));
    EXPECT_NE(hub.waitForSession(1), nullptr);
}

TEST_F(ConnectionTest, ACloseRacingTheLoginAcknowledgementAlwaysEnds)
{
    startManager();
    std::mt19937 random(7);
    for (uint16_t id = 1; id <= 15; ++id) {
        SCOPED_TRACE(id);
        hubsim::SessionSettings settings = hub.defaults();
        settings.loginDelayMs = static_cast<int>(random() % 20);
        hub.setDefaults(settings);
        reportHub("127.0.0.1", hubPort);
        ASSERT_TRUE(waitForState(id, CONN_STATE_CONNECTED));
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 25));
        postIntEvent(EVT_CLOSE_CONNECTION, id);
        postIntEvent(EVT_CLOSE_CONNECTION, id); // a second request is ignored
        ASSERT_TRUE(waitForState(id, CONN_STATE_CLOSED, 10s));
        const std::vector<int> states = stateNumbers(id);
        EXPECT_EQ(states.back(), CONN_STATE_CLOSED);
        EXPECT_EQ(std::count(states.begin(), states.end(), CONN_STATE_CLOSED), 1);
    }
    EXPECT_EQ(manager->getConnectionCount(), 0u);
}

TEST_F(ConnectionTest, ShutdownEndsWithConnectionsInEveryState)
{
    TestCertificates certs;
    ASSERT_TRUE(certs.ok()) << certs.error;
    hubsim::HubSimulator silentHub; // accepts, never acknowledges the login
    hubsim::SessionSettings silent = silentHub.defaults();
    silent.loginReply = hubsim::Reply::Ignore;
    silentHub.setDefaults(silent);
    const uint16_t silentPort = silentHub.listen("127.0.0.1", 0, false);
    hubsim::HubSimulator stalledTls; // the TLS handshake never completes
    ASSERT_TRUE(stalledTls.setTls({certs.serverCertFile, certs.serverKeyFile, "", ""}));
    hubsim::SessionSettings stalled = stalledTls.defaults();
    stalled.handshake = hubsim::TlsHandshake::Stall;
    stalledTls.setDefaults(stalled);
    const uint16_t tlsPort = stalledTls.listen("127.0.0.1", 0, true);
    app.configWriteString("/General/SSLCAFile", certs.caCertFile);

    LogCapture log;
    startManager();
    reportHub("127.0.0.1", hubPort);              // logs in
    reportHub("127.0.0.1", silentPort);           // connected, never logged in
    reportHub("127.0.0.1", tlsPort, "", true);    // connecting, in the handshake
    reportHub("127.0.0.1", freePort());           // fails to connect
    ASSERT_TRUE(waitForState(1, 3));
    ASSERT_TRUE(waitForState(2, CONN_STATE_CONNECTED));
    ASSERT_TRUE(waitForState(3, CONN_STATE_CONNECTING));
    ASSERT_TRUE(pumpEventsUntil([&] { return log.contains("Could not connect to 127.0.0.1:"); }, 10s));

    const auto started = std::chrono::steady_clock::now();
    shutdownManager();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    for (uint16_t id = 1; id <= 4; ++id) {
        SCOPED_TRACE(id);
        EXPECT_EQ(lastState(id).state, CONN_STATE_CLOSED);
    }
    EXPECT_TRUE(lastState(4).error) << "a failed connect reports its error";
    stalledTls.stop();
    silentHub.stop();
}

TEST_F(ConnectionTest, DuplicatesAreDroppedByNonEmptySerialOrHostAndPort)
{
    hubsim::HubSimulator second;
    const uint16_t secondPort = second.listen("127.0.0.1", 0, false);
    startManager();
    reportHub("127.0.0.1", hubPort, "S1");
    ASSERT_TRUE(waitForState(1, 3)); // its serial is now the hub's own
    reportHub("127.0.0.1", hubPort, "S2");              // same host and port
    reportHub("LOCALHOST", hubPort, "");                 // another host text: a new connection
    pumpEventsFor(200ms);
    reportHub("localhost", hubPort, "");                 // the same host in other letters
    reportHub("127.0.0.1", secondPort, "HUBSIM-0001");   // a live connection's serial
    pumpEventsFor(1500ms);
    EXPECT_EQ(manager->getConnectionCount(), 2u);
    EXPECT_EQ(hub.sessionCount(), 2u);
    EXPECT_EQ(second.sessionCount(), 0u);

    // Two hubs without serials are not duplicates of each other.
    hubsim::HubSimulator third;
    const uint16_t thirdPort = third.listen("127.0.0.1", 0, false);
    hubsim::SessionSettings quiet = third.defaults();
    quiet.loginReply = hubsim::Reply::Ignore;
    third.setDefaults(quiet);
    second.setDefaults(quiet);
    reportHub("127.0.0.1", thirdPort, "");
    reportHub("127.0.0.1", secondPort, "");
    pumpEventsFor(1000ms);
    EXPECT_EQ(manager->getConnectionCount(), 4u);
    shutdownManager();
    second.stop();
    third.stop();
}

TEST_F(ConnectionTest, HubsFoundWhilePausedAreDroppedAndIdsKeepIncreasing)
{
    startManager();
    postEvent(EVT_PAUSE_CONNECTIONS);
    reportHub("127.0.0.1", hubPort);
    pumpEventsFor(300ms);
    EXPECT_EQ(manager->getConnectionCount(), 0u);
    postEvent(EVT_RESUME_CONNECTIONS);
    reportHub("127.0.0.1", hubPort);
    ASSERT_TRUE(waitForState(1, 3));
    closeConnection(1);
    reportHub("127.0.0.1", hubPort);
    ASSERT_TRUE(waitForState(2, 3)) << "a freed id is not given again before the counter wraps";

    MessagePtr message = buildPingMessage();
    EXPECT_FALSE(manager->sendToConnection(1, message));
    EXPECT_NE(message, nullptr) << "a message for a closed connection stays with its caller";
    EXPECT_TRUE(manager->sendToConnection(2, message));
    EXPECT_EQ(message, nullptr);
}

TEST(ConnectionIds, AreGivenInOrderWrapSkipZeroAndIdsInUse)
{
    struct Case {
        uint16_t next;
        std::vector<uint16_t> inUse;
        uint16_t expected;
        uint16_t nextAfter;
    };
    const Case cases[] = {
        {1, {}, 1, 2},
        {0, {}, 1, 2},
        {65535, {}, 65535, 0},
        {65535, {65535}, 1, 2},
        {65534, {65534, 65535, 1, 2}, 3, 4},
        {5, {5, 6, 7}, 8, 9},
    };
    for (const Case& c : cases) {
        uint16_t next = c.next;
        const uint16_t id = allocateConnectionId(next, [&](uint16_t candidate) {
            return std::find(c.inUse.begin(), c.inUse.end(), candidate) != c.inUse.end();
        });
        EXPECT_EQ(id, c.expected) << c.next;
        EXPECT_EQ(next, c.nextAfter) << c.next;
    }
    uint16_t next = 77;
    EXPECT_EQ(allocateConnectionId(next, [](uint16_t) { return true; }), 0) << "all in use: no id, no endless loop";
}

// Hubs that connect out to the client's reverse ports.
class ReverseTest : public ConnectionTest, public ::testing::WithParamInterface<std::tuple<bool, const char*>> {};

TEST_P(ReverseTest, AHubConnectingInIsReportedConnectedAndLogsIn)
{
    const bool tls = std::get<0>(GetParam());
    const std::string host = std::get<1>(GetParam());
    const bool v6 = host == "::1";
    if (v6 && !ipv6Loopback())
        GTEST_SKIP() << "no IPv6 loopback here";
    TestCertificates certs;
    if (tls) {
        ASSERT_TRUE(certs.ok()) << certs.error;
        ASSERT_TRUE(hub.setTls({certs.serverCertFile, certs.serverKeyFile, "", ""}));
        app.configWriteString("/General/SSLCAFile", certs.caCertFile);
    }
    const int port = freePort(v6 ? AF_INET6 : AF_INET);
    app.configWriteBool(tls ? "/General/SSLReverseLookup" : "/General/ReverseLookup", true);
    app.configWriteInt(tls ? "/General/SSLReverseLookupPort" : "/General/ReverseLookupPort", port, true);
    LogCapture log;
    startManager(/*preferIPv6=*/true);
    ASSERT_TRUE(pumpEventsUntil([&] { return log.contains("listening on port " + std::to_string(port)); }, 5s));

    std::string error;
    auto session = hub.connectOut(host, static_cast<uint16_t>(port), tls, &error);
    ASSERT_NE(session, nullptr) << error;
    ASSERT_TRUE(waitForState(1, 3));
    const auto states = stateNumbers(1);
    EXPECT_EQ(states.front(), CONN_STATE_CONNECTED) << "an accepted socket starts connected";
    EXPECT_EQ(lastState(1).secure, tls);
    EXPECT_EQ(lastState(1).host, v6 ? "::1" : "127.0.0.1") << "IPv4 through a dual-stack socket loses ::ffff:";
    EXPECT_TRUE(session->waitForMessage(MSG_CLIENT_READY, 5s).has_value());
    if (tls) {
        EXPECT_FALSE(manager->getSslPeerInfo(1).empty());
        EXPECT_EQ(manager->getSslPeerInfo(1).Find('\n'), wxNOT_FOUND);
    }

    // Switching the service off closes the listener.
    postPayloadEvent(EVT_LOOKUP_CONTROL, LookupStateControlEvent(tls ? "SSLReverse" : "Reverse", LOOKUP_STOP));
    ASSERT_TRUE(pumpEventsUntil([&] { return log.contains("LookupService stopped"); }, 5s));
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, ReverseTest,
                         ::testing::Combine(::testing::Bool(), ::testing::Values("127.0.0.1", "::1")));

// The manual hub list, on its own.
class ManualListTest : public ::testing::Test {
protected:
    struct Report {
        wxString host;
        int port;
        bool secure;
        wxString serial;
    };

    // The hubs reported so far; their transports are freed here.
    std::vector<Report> reports()
    {
        pumpEvents();
        std::vector<Report> result;
        for (const auto& event : found.events(EVT_HUB_FOUND)) {
            LookupStateChangePayload payload;
            if (!readPayload(*event, payload))
                continue;
            std::unique_ptr<Transport> transport(payload.transport);
            result.push_back({transport->getHost(), transport->getPort(), transport->isSecure(), payload.serverSerial});
        }
        found.clear();
        return result;
    }

    MemoryApplication app;
    EventRecorder found{{EVT_HUB_FOUND}};
};

TEST_F(ManualListTest, ConnectAllReportsEveryWellFormedEntryInOrder)
{
    app.configWriteString("/Settings/ManualHubs",
                          "hub1:17602,,noport,abcdefghij-klmnopqrst,[fe80::1]:17601,fe80::2:9,Hub2:x,HUB3:17601,h:+5");
    ManualLookupService manual(&app);
    manual.connectAll();
    const auto all = reports();
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[0].host, "hub1");
    EXPECT_EQ(all[0].port, 17602);
    EXPECT_FALSE(all[0].secure);
    EXPECT_EQ(all[0].serial, "hub1:17602");
    EXPECT_EQ(all[1].host, "[fe80::1]");
    EXPECT_TRUE(all[1].secure);
    EXPECT_EQ(all[2].host, "fe80::2");
    EXPECT_EQ(all[2].port, 9);
    EXPECT_EQ(all[3].host, "HUB3");
    EXPECT_EQ(all[4].port, 5);

    app.configWriteString("/General/SSLPort", "");
    manual.connectAll();
    for (const Report& r : reports())
        EXPECT_FALSE(r.secure) << "an empty port list makes nothing secure";
}

TEST_F(ManualListTest, TheFirstConnectionRunsOneSecondAfterConstruction)
{
    app.configWriteString("/Settings/ManualHubs", "hub1:17602");
    ManualLookupService manual(&app);
    EXPECT_TRUE(reports().empty());
    ASSERT_TRUE(found.waitFor(EVT_HUB_FOUND, 1, 3s));
    EXPECT_EQ(reports().size(), 1u);
}

TEST_F(ManualListTest, AddingAndRemovingComparesWholeEntriesWithoutRegardToCase)
{
    ManualLookupService manual(&app);
    auto add = [&](const char* host, int port) {
        postPayloadEvent(EVT_ADD_MANUAL_HUB, HostPortPayload(host, port));
        return reports();
    };
    auto remove = [&](const char* host, int port) {
        postPayloadEvent(EVT_REMOVE_MANUAL_HUB, HostPortPayload(host, port));
        pumpEvents();
    };
    auto list = [&] { return app.configReadString("/Settings/ManualHubs", "<absent>"); };

    auto added = add("Hub.Example", 17602);
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].host, "Hub.Example") << "connected as typed";
    EXPECT_EQ(added[0].serial, "hub.example:17602");
    EXPECT_EQ(list(), "hub.example:17602");
    EXPECT_TRUE(add("HUB.EXAMPLE", 17602).empty()) << "already listed";
    EXPECT_EQ(add("110.0.0.1", 1).size(), 1u);
    EXPECT_EQ(add("10.0.0.1", 1).size(), 1u) << "not inside 110.0.0.1:1";
    EXPECT_EQ(add("[::1]", 17601).size(), 1u);
    EXPECT_EQ(list(), "hub.example:17602,110.0.0.1:1,10.0.0.1:1,[::1]:17601");

    const int flushes = app.flushCount.load();
    remove("0.0.1", 1);
    EXPECT_EQ(app.flushCount.load(), flushes) << "an unlisted entry writes nothing";
    remove("10.0.0.1", 1);
    EXPECT_EQ(list(), "hub.example:17602,110.0.0.1:1,[::1]:17601");
    remove("HUB.example", 17602);
    EXPECT_EQ(list(), "110.0.0.1:1,[::1]:17601");
    remove("[::1]", 17601);
    EXPECT_EQ(list(), "110.0.0.1:1");
    remove("110.0.0.1", 1);
    EXPECT_EQ(list(), "");
}

TEST_F(ManualListTest, ControlEventsReachServicesByNameAndCommand)
{
    struct Counting : LookupService {
        explicit Counting(Application* app, const char* name) : LookupService(app, name, name) {}
        void start() override { ++starts; }
        void stop() override { ++stops; }
        void refresh() override { ++refreshes; }
        int starts = 0, stops = 0, refreshes = 0;
    };
    Counting a(&app, "Reverse");
    Counting b(&app, "Bonjour SSL");
    struct Case {
        const char* name;
        int command;
        int aCalls, bCalls;
    };
    const Case cases[] = {{"", LOOKUP_REFRESH, 1, 1}, {"Reverse", LOOKUP_STOP, 1, 0}, {"reverse", LOOKUP_START, 0, 0},
                          {"", 3, 0, 0},              {"", -1, 0, 0},              {"Bonjour SSL", LOOKUP_START, 0, 1}};
    for (const Case& c : cases) {
        const int aBefore = a.starts + a.stops + a.refreshes;
        const int bBefore = b.starts + b.stops + b.refreshes;
        postPayloadEvent(EVT_LOOKUP_CONTROL, LookupStateControlEvent(c.name, c.command));
        pumpEvents();
        EXPECT_EQ(a.starts + a.stops + a.refreshes - aBefore, c.aCalls) << c.name << " " << c.command;
        EXPECT_EQ(b.starts + b.stops + b.refreshes - bBefore, c.bCalls) << c.name << " " << c.command;
    }
}

} // namespace

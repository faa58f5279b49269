// The connection manager against the simulated hub: ids, duplicates, pause,
// the queries by id, closing one or all, and the ordered shutdown.
#include "connection/ConnectionManager.h"
#include "connection/ReverseLookupService.h"
#include "connection/TCPTransport.h"
#include "connection/WireMessages.h"
#include "foundation/ThreadEvents.h"
#include "tests/connection/HubFixture.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestCertificates.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace std::chrono_literals;
using namespace hubtest;

namespace {

class ConnectionManagerTest : public HubFixture {};

// A TCP link on loopback as a reverse lookup gets it: the hub's end and the
// end that the client accepted. Both -1 when it could not be made.
struct AcceptedLink {
    int hubSide = -1;
    int accepted = -1;
};

AcceptedLink acceptLink()
{
    AcceptedLink link;
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (listener >= 0)
            ::close(listener);
        return link;
    }
    link.hubSide = ::socket(AF_INET, SOCK_STREAM, 0);
    if (link.hubSide >= 0 && connect(link.hubSide, reinterpret_cast<sockaddr*>(&address), length) == 0)
        link.accepted = accept(listener, nullptr, nullptr);
    ::close(listener);
    return link;
}

// Whether the hub's end has seen the client close the link.
bool hubSeesClose(int hubSide)
{
    char byte;
    return recv(hubSide, &byte, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
}

TEST_F(ConnectionManagerTest, ShutdownEndsWithConnectionsInEveryState)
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
    reportHub("127.0.0.1", hubPort);           // logs in
    reportHub("127.0.0.1", silentPort);        // connected, never logged in
    reportHub("127.0.0.1", tlsPort, "", true); // connecting, in the handshake
    reportHub("127.0.0.1", freeListenPort());        // fails to connect
    ASSERT_TRUE(waitForState(1, 3));
    ASSERT_TRUE(waitForState(2, CONN_STATE_CONNECTED));
    ASSERT_TRUE(waitForState(3, CONN_STATE_CONNECTING));
    ASSERT_TRUE(pumpEventsUntil([&] { return log.contains("Could not connect to 127.0.0.1:"); }, 10s));

    shutdownManager();
    for (uint16_t id = 1; id <= 4; ++id) {
        SCOPED_TRACE(id);
        EXPECT_EQ(lastState(id).state, CONN_STATE_CLOSED);
    }
    EXPECT_TRUE(lastState(4).error) << "a failed connect reports its error";
    stalledTls.stop();
    silentHub.stop();
}

TEST_F(ConnectionManagerTest, DuplicatesAreDroppedByNonEmptySerialOrHostAndPort)
{
    hubsim::HubSimulator second;
    const uint16_t secondPort = second.listen("127.0.0.1", 0, false);
    startManager();
    reportHub("127.0.0.1", hubPort, "S1");
    ASSERT_TRUE(waitForState(1, 3)); // its serial is now the hub's own
    reportHub("127.0.0.1", hubPort, "S2");            // same host and port
    reportHub("LOCALHOST", hubPort, "");               // another host text: a new connection
    pumpEventsFor(200ms);
    reportHub("localhost", hubPort, "");               // the same host in other letters
    reportHub("127.0.0.1", secondPort, "HUBSIM-0001"); // a live connection's serial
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

TEST_F(ConnectionManagerTest, HubsFoundWhilePausedAreDroppedAndIdsKeepIncreasing)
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

TEST_F(ConnectionManagerTest, IdsWrapAfter65535SkippingZeroAndIdsStillInUse)
{
    hubsim::HubSimulator second;
    const uint16_t secondPort = second.listen("127.0.0.1", 0, false);
    hubsim::HubSimulator third;
    const uint16_t thirdPort = third.listen("127.0.0.1", 0, false);
    startManager();
    manager->setNextConnectionId(65535);
    reportHub("127.0.0.1", hubPort);
    ASSERT_TRUE(waitForState(65535, 3));
    reportHub("127.0.0.1", secondPort);
    ASSERT_TRUE(waitForState(1, 3)) << "0 is never an id";
    manager->setNextConnectionId(65535);
    reportHub("127.0.0.1", thirdPort);
    ASSERT_TRUE(waitForState(2, 3)) << "65535 and 1 are still in use";
    EXPECT_EQ(manager->getConnectionCount(), 3u);
    EXPECT_EQ(manager->getConnectionAddress(65535), "127.0.0.1");
    shutdownManager();
    second.stop();
    third.stop();
}

TEST_F(ConnectionManagerTest, QueriesFindTheConnectionByIdAndNothingForAnUnknownId)
{
    hubDefaults([](auto& s) {
        s.loginAck.versionMajor = 5;
        s.loginAck.versionMinor = 6;
        s.loginAck.versionRevision = 7;
    });
    startManager();
    reportHub("127.0.0.1", hubPort);
    ASSERT_TRUE(waitForState(1, 3));

    uint8_t major = 0, minor = 0, revision = 0;
    EXPECT_TRUE(manager->getServerVersion(1, major, minor, revision));
    EXPECT_EQ(major, 5);
    EXPECT_EQ(minor, 6);
    EXPECT_EQ(revision, 7);
    EXPECT_EQ(manager->getConnectionAddress(1), "127.0.0.1");
    EXPECT_EQ(manager->getSslPeerInfo(1), "") << "a plain link has no certificate";

    for (uint16_t unknown : {uint16_t(0), uint16_t(2), uint16_t(65535)}) {
        SCOPED_TRACE(unknown);
        major = minor = revision = 99;
        EXPECT_FALSE(manager->getServerVersion(unknown, major, minor, revision));
        EXPECT_EQ(major, 99) << "outputs untouched";
        EXPECT_EQ(minor, 99);
        EXPECT_EQ(revision, 99);
        EXPECT_EQ(manager->getSslPeerInfo(unknown), "");
        EXPECT_EQ(manager->getConnectionAddress(unknown), "");
        MessagePtr message = buildPingMessage();
        EXPECT_FALSE(manager->sendToConnection(unknown, message));
        EXPECT_NE(message, nullptr);
    }

    // A null message would be the connection's stop request: it is refused,
    // and the connection goes on sending.
    MessagePtr none;
    EXPECT_FALSE(manager->sendToConnection(1, none));
    auto session = hub.waitForSession();
    ASSERT_NE(session, nullptr);
    const size_t pings = session->count(MSG_PING);
    MessagePtr ping = buildPingMessage();
    EXPECT_TRUE(manager->sendToConnection(1, ping));
    EXPECT_TRUE(session->waitForMessage(MSG_PING, std::chrono::seconds(5), pings + 1).has_value());
}

TEST_F(ConnectionManagerTest, ClosingOneIdLeavesTheOthersAndMinusOneClosesAll)
{
    hubsim::HubSimulator second;
    const uint16_t secondPort = second.listen("127.0.0.1", 0, false);
    startManager();
    reportHub("127.0.0.1", hubPort);
    reportHub("localhost", hubPort);
    reportHub("127.0.0.1", secondPort);
    for (uint16_t id = 1; id <= 3; ++id)
        ASSERT_TRUE(waitForState(id, 3)) << id;

    closeConnection(2);
    pumpEventsFor(300ms);
    EXPECT_EQ(lastState(1).state, 3);
    EXPECT_EQ(lastState(3).state, 3);
    EXPECT_EQ(manager->getConnectionCount(), 2u);

    postIntEvent(EVT_CLOSE_CONNECTION, -1);
    ASSERT_TRUE(waitForState(1, CONN_STATE_CLOSED));
    ASSERT_TRUE(waitForState(3, CONN_STATE_CLOSED));
    EXPECT_EQ(manager->getConnectionCount(), 0u);
    const std::vector<int> states = stateNumbers(2);
    EXPECT_EQ(std::count(states.begin(), states.end(), CONN_STATE_CLOSED), 1) << "closed once";
    second.stop();
}

// The manual service forgets the entry; the manager closes the one
// connection made to that host (any case) and port.
TEST_F(ConnectionManagerTest, RemovingAManualHubClosesThatConnectionAndLeavesTheOthers)
{
    hubsim::HubSimulator second;
    const uint16_t secondPort = second.listen("127.0.0.1", 0, false);
    app.configWriteString("/Settings/ManualHubs",
                          wxString::Format("127.0.0.1:%d,localhost:%d,127.0.0.1:%d", hubPort, hubPort, secondPort));
    startManager();
    for (uint16_t id = 1; id <= 3; ++id)
        ASSERT_TRUE(waitForState(id, 3, 20s)) << id;

    postPayloadEvent(EVT_REMOVE_MANUAL_HUB, HostPortPayload("LOCALHOST", hubPort));
    ASSERT_TRUE(waitForState(2, CONN_STATE_CLOSED));
    EXPECT_EQ(lastState(2).host, "localhost");
    pumpEventsFor(300ms);
    EXPECT_EQ(lastState(1).state, 3);
    EXPECT_EQ(lastState(3).state, 3);
    EXPECT_EQ(manager->getConnectionCount(), 2u);
    EXPECT_EQ(app.configReadString("/Settings/ManualHubs", ""),
              wxString::Format("127.0.0.1:%d,127.0.0.1:%d", hubPort, secondPort));

    postPayloadEvent(EVT_REMOVE_MANUAL_HUB, HostPortPayload("127.0.0.1", 1));
    pumpEventsFor(300ms);
    EXPECT_EQ(manager->getConnectionCount(), 2u) << "no connection to that port: nothing closes";
    second.stop();
}

// Entries that dial the same hub: removing one, by its text or by host and
// port, leaves the hub connected while another entry names it.
TEST_F(ConnectionManagerTest, ARemovedManualHubStaysConnectedWhileAnotherEntryNamesIt)
{
    hubsim::HubSimulator second;
    const uint16_t secondPort = second.listen("127.0.0.1", 0, false);
    const wxString first = wxString::Format("127.0.0.1:%d", hubPort);
    const wxString twin = wxString::Format("127.0.0.1:0%d", hubPort);
    const wxString other = wxString::Format("127.0.0.1:%d", secondPort);
    app.configWriteString("/Settings/ManualHubs", first + ", " + first + "," + twin + "," + other);
    startManager();
    ASSERT_TRUE(waitForState(1, 3, 20s)); // the first hub; its twins are duplicates
    ASSERT_TRUE(waitForState(2, 3, 20s));

    postPayloadEvent(EVT_REMOVE_MANUAL_HUB, HostPortPayload("127.0.0.1", hubPort)); // takes the first entry
    postPayloadEvent(EVT_REMOVE_MANUAL_HUB_ENTRY, StringPayload(" " + first));
    // The second hub's removal closes it: a close of the first, asked for
    // before, would have begun before it.
    postPayloadEvent(EVT_REMOVE_MANUAL_HUB_ENTRY, StringPayload(other));
    ASSERT_TRUE(waitForState(2, CONN_STATE_CLOSED));
    EXPECT_EQ(lastState(1).state, 3);
    EXPECT_EQ(manager->getConnectionCount(), 1u);
    EXPECT_EQ(app.configReadString("/Settings/ManualHubs", ""), twin);

    postPayloadEvent(EVT_REMOVE_MANUAL_HUB_ENTRY, StringPayload(twin));
    ASSERT_TRUE(waitForState(1, CONN_STATE_CLOSED));
    EXPECT_EQ(app.configReadString("/Settings/ManualHubs", "<absent>"), "");
    second.stop();
}

// A hub whose EVT_HUB_FOUND is still queued behind the shutdown's start is
// refused (its transport freed), so the shutdown cannot wait for it.
TEST_F(ConnectionManagerTest, AHubFoundAfterTheShutdownBeganIsRefused)
{
    startManager();
    reportHub("127.0.0.1", hubPort);
    ASSERT_TRUE(waitForState(1, 3));
    EventRecorder done({EVT_SHUTDOWN, EVT_CONNECTIONS_CLOSED});
    postEvent(EVT_DRIVER_STOPPED);
    hubsim::HubSimulator late;
    const uint16_t latePort = late.listen("127.0.0.1", 0, false);
    reportHub("127.0.0.1", latePort);
    ASSERT_TRUE(done.waitFor(EVT_SHUTDOWN, 1, 30s));
    EXPECT_TRUE(statesOf(2).empty()) << "no connection was made";
    EXPECT_EQ(late.sessionCount(), 0u);
    EXPECT_EQ(lastState(1).state, CONN_STATE_CLOSED);
    manager.reset();
    late.stop();
}

// Nobody takes a hub reported once the manager has unbound its handlers:
// the transport goes with the event, so the accepted socket is closed.
TEST_F(ConnectionManagerTest, AHubReportedWhileOrAfterTheShutdownIsClosed)
{
    enum class When { ShutdownRunning, AfterShutdownEvent, ManagerDeleted };
    struct Case {
        const char* what;
        When when;
    };
    const Case cases[] = {
        {"queued behind the shutdown's start", When::ShutdownRunning},
        {"after EVT_SHUTDOWN, the manager not yet deleted", When::AfterShutdownEvent},
        {"after the manager was deleted", When::ManagerDeleted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        startManager();
        EventRecorder done({EVT_SHUTDOWN});
        postEvent(EVT_DRIVER_STOPPED);
        if (c.when != When::ShutdownRunning) {
            ASSERT_TRUE(done.waitFor(EVT_SHUTDOWN, 1, 30s));
        }
        if (c.when == When::ManagerDeleted)
            manager.reset();

        const AcceptedLink link = acceptLink();
        ASSERT_GE(link.accepted, 0);
        postPayloadEvent(EVT_HUB_FOUND,
                         LookupStateChangePayload(new TCPTransport(link.accepted, &app, "127.0.0.1", 17600, false),
                                                  nullptr, "127.0.0.1"));
        EXPECT_TRUE(pumpEventsUntil([&] { return hubSeesClose(link.hubSide); }, 10s));
        ::close(link.hubSide);
        if (c.when == When::ShutdownRunning) {
            ASSERT_TRUE(done.waitFor(EVT_SHUTDOWN, 1, 30s));
        }
        manager.reset();
    }
    EXPECT_TRUE(statesOf(1).empty()) << "no connection was made";
}

// The period is read as seconds: below one it is raised to one, and a huge
// one must not overflow the wait into ticks without pause.
TEST_F(ConnectionManagerTest, TheRefreshPeriodIsKeptWithinBounds)
{
    struct Case {
        const char* period;
        bool ticks; // within a few seconds
    };
    const Case cases[] = {
        {"9223372036854775807", false},
        {"10000000000", false}, // just beyond what the clock can add
        {"100000000", false},
        {"1", true},
        {"0", true},
        {"-5", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.period);
        app.configWriteString("/General/AutoRefreshLookupPeriod", c.period);
        startManager();
        EventRecorder ticks({EVT_AUTO_REFRESH_TICK}); // bound last, it sees them first
        if (c.ticks) {
            EXPECT_TRUE(ticks.waitFor(EVT_AUTO_REFRESH_TICK, 1, 10s));
        } else {
            pumpEventsFor(1500ms);
            EXPECT_EQ(ticks.count(EVT_AUTO_REFRESH_TICK), 0u);
        }
        shutdownManager();
    }
}

TEST_F(ConnectionManagerTest, ASecondDriverStoppedStartsNoSecondShutdown)
{
    startManager();
    reportHub("127.0.0.1", hubPort);
    ASSERT_TRUE(waitForState(1, 3));
    EventRecorder done({EVT_SHUTDOWN, EVT_CONNECTIONS_CLOSED, EVT_LOOKUP_CONTROL});
    postEvent(EVT_DRIVER_STOPPED);
    postEvent(EVT_DRIVER_STOPPED);
    ASSERT_TRUE(done.waitFor(EVT_SHUTDOWN, 1, 30s));
    postEvent(EVT_DRIVER_STOPPED); // after the chain: nobody is bound any more
    pumpEventsFor(1000ms);
    EXPECT_EQ(done.count(EVT_CONNECTIONS_CLOSED), 1u);
    EXPECT_EQ(done.count(EVT_SHUTDOWN), 1u);
    EXPECT_EQ(done.count(EVT_LOOKUP_CONTROL), 1u) << "the lookups are stopped once";
    manager.reset();
}

// The engine deletes the manager after EVT_SHUTDOWN; deleted earlier, in the
// middle of the chain, it must not wait for the main thread (which is the
// thread deleting it) and must close what is left itself.
TEST_F(ConnectionManagerTest, DeletingTheManagerInTheMiddleOfItsShutdownEndsEverything)
{
    struct Case {
        const char* what;
        bool waitForClosedStates;
    };
    const Case cases[] = {
        {"right after the shutdown started", false},
        {"once every connection reported closed", true},
    };
    hubsim::HubSimulator second;
    const uint16_t secondPort = second.listen("127.0.0.1", 0, false);
    uint16_t id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        startManager();
        manager->setNextConnectionId(static_cast<uint16_t>(id + 1));
        reportHub("127.0.0.1", hubPort);
        reportHub("127.0.0.1", secondPort);
        const uint16_t first = ++id;
        const uint16_t other = ++id;
        ASSERT_TRUE(waitForState(first, 3));
        ASSERT_TRUE(waitForState(other, 3));
        const size_t hubSessions = hub.sessionCount();
        const size_t secondSessions = second.sessionCount();

        postEvent(EVT_DRIVER_STOPPED);
        pumpEvents();
        if (c.waitForClosedStates) {
            ASSERT_TRUE(waitForState(first, CONN_STATE_CLOSED));
            ASSERT_TRUE(waitForState(other, CONN_STATE_CLOSED));
        }
        manager.reset();
        EXPECT_TRUE(hub.waitForSession(hubSessions - 1)->waitForEnd(5s));
        EXPECT_TRUE(second.waitForSession(secondSessions - 1)->waitForEnd(5s));
        pumpEvents(); // what the dead manager left queued reaches nobody
    }
    second.stop();
}

} // namespace

namespace {

// Silent peers of the client's reverse ports: they connect and never say a
// word (no login answer, no TLS handshake).
class SilentPeers {
public:
    ~SilentPeers() { closeAll(); }
    // Opens n connections to port; how many connected.
    size_t open(int port, size_t n)
    {
        size_t made = 0;
        for (size_t i = 0; i < n; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            // Each from an address of its own: peers from one address are
            // one hub to the client, and it drops the rest as duplicates.
            sockaddr_in from{};
            from.sin_family = AF_INET;
            from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + static_cast<uint32_t>(nextAddress++ % 60000));
            if (fd >= 0)
                ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<uint16_t>(port));
            if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
                fds.push_back(fd);
                ++made;
            } else if (fd >= 0) {
                ::close(fd);
            }
        }
        return made;
    }
    // How many were closed by the client (a read sees the end at once).
    size_t closedByPeer() const
    {
        size_t closed = 0;
        for (int fd : fds) {
            char byte;
            const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
                ++closed;
        }
        return closed;
    }
    void closeAll()
    {
        for (int fd : fds)
            ::close(fd);
        fds.clear();
    }

private:
    std::vector<int> fds;
    size_t nextAddress = 0;
};

// The address space the process may still map, lowered for a while: a new
// thread (8 MB of stack) then cannot be had after a few more.
class AddressSpaceShortage {
public:
    explicit AddressSpaceShortage(size_t roomBytes)
    {
        if (getrlimit(RLIMIT_AS, &saved) != 0)
            return;
        rlimit lowered = saved;
        lowered.rlim_cur = mappedBytes() + roomBytes;
        lowered_ = setrlimit(RLIMIT_AS, &lowered) == 0;
    }
    ~AddressSpaceShortage() { end(); }
    void end()
    {
        if (lowered_)
            setrlimit(RLIMIT_AS, &saved);
        lowered_ = false;
    }
    bool active() const { return lowered_; }

private:
    static size_t mappedBytes()
    {
        FILE* status = std::fopen("/proc/self/status", "r");
        size_t kb = 0;
        char line[256];
        while (status != nullptr && std::fgets(line, sizeof line, status) != nullptr)
            if (std::sscanf(line, "VmSize: %zu kB", &kb) == 1)
                break;
        if (status != nullptr)
            std::fclose(status);
        return kb * 1024;
    }
    rlimit saved{};
    bool lowered_ = false;
};

} // namespace

// Many peers of the reverse port that never log in: threads that cannot be
// had fail their connection (closed, one record each) instead of ending the
// process, and beyond a bound of connections waiting for their login the
// newest are closed at once. A real hub gets in once they are gone.
TEST_F(ConnectionManagerTest, PeersThatNeverLogInCannotTakeTheClientDown)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer reserves address space of its own";
#else
    const int port = freeListenPort();
    app.configWriteBool("/General/ReverseLookup", true);
    app.configWriteInt("/General/ReverseLookupPort", port, true);
    LogCapture log;
    startManager();
    ASSERT_TRUE(pumpEventsUntil([&] { return log.contains("ReverseLookupService listening on port"); }));

    SilentPeers peers;
    {
        // Room for a handful of threads: most connections cannot start theirs.
        AddressSpaceShortage shortage(160u << 20);
        ASSERT_TRUE(shortage.active());
        ASSERT_EQ(peers.open(port, 40), 40u);
        ASSERT_TRUE(pumpEventsUntil([&] { return log.count("thread could not be started") >= 5; }, 20s));
        pumpEventsFor(1000ms);
    }
    const size_t failed = log.count("thread could not be started");
    EXPECT_GE(failed, 5u);
    EXPECT_EQ(log.countContaining(wxLOG_Error, "thread could not be started"), failed) << "error records";
    // Every connection that could not start a thread was closed, once.
    EXPECT_TRUE(pumpEventsUntil([&] {
        size_t closedWithError = 0;
        for (const ConnectionEvent& e : events.payloads<ConnectionEvent>(EVT_CONNECTION_STATE))
            closedWithError += e.state == CONN_STATE_CLOSED && e.error ? 1 : 0;
        return closedWithError == failed;
    }));

    // The bound: of 100 more silent peers, no more than 64 wait for a login.
    peers.closeAll();
    ASSERT_TRUE(pumpEventsUntil([&] { return manager->getConnectionCount() == 0; }, 20s));
    log.clear();
    ASSERT_EQ(peers.open(port, 100), 100u);
    ASSERT_TRUE(pumpEventsUntil([&] { return peers.closedByPeer() >= 36; }, 20s));
    pumpEventsFor(500ms);
    EXPECT_LE(manager->getConnectionCount(), static_cast<size_t>(kMaxPendingReverseLogins));
    EXPECT_EQ(log.count("connections have not logged in yet"), 1u) << "one record per burst";

    // Once they are gone, a hub that logs in is taken as before.
    peers.closeAll();
    ASSERT_TRUE(pumpEventsUntil([&] { return manager->getConnectionCount() == 0; }, 20s));
    auto session = hub.connectOut("127.0.0.1", static_cast<uint16_t>(port), false);
    ASSERT_NE(session, nullptr);
    EXPECT_TRUE(pumpEventsUntil([&] { return session->count(MSG_CLIENT_READY) > 0; }, 10s));
    shutdownManager();
#endif
}

// TLS set-ups of accepted sockets run side by side: silent peers do not hold
// up a real hub, and beyond the bound the oldest silent one is ended.
TEST_F(ConnectionManagerTest, SilentPeersDoNotHoldUpTheTlsReverseListener)
{
    TestCertificates certs;
    ASSERT_TRUE(certs.ok()) << certs.error;
    ASSERT_TRUE(hub.setTls({certs.serverCertFile, certs.serverKeyFile, "", ""}));
    const int port = freeListenPort();
    app.configWriteString("/General/SSLCAFile", certs.caCertFile);
    app.configWriteBool("/General/SSLReverseLookup", true);
    app.configWriteInt("/General/SSLReverseLookupPort", port, true);
    LogCapture log;
    startManager();
    ASSERT_TRUE(pumpEventsUntil([&] { return log.contains("SSLReverseLookupService listening on port"); }));

    SilentPeers peers;
    ASSERT_EQ(peers.open(port, 5), 5u);
    pumpEventsFor(200ms);
    const auto start = std::chrono::steady_clock::now();
    auto session = hub.connectOut("127.0.0.1", static_cast<uint16_t>(port), true);
    ASSERT_NE(session, nullptr);
    ASSERT_TRUE(pumpEventsUntil([&] { return session->count(MSG_CLIENT_READY) > 0; }, 10s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << "five silent peers held the hub up";

    // Twenty more silent peers: the listener keeps at most 16 set-ups, and
    // ends the oldest silent ones to take new peers.
    ASSERT_EQ(peers.open(port, 20), 20u);
    ASSERT_TRUE(pumpEventsUntil([&] { return peers.closedByPeer() >= 25 - kMaxReverseHandshakes; }, 10s));
    EXPECT_GE(log.count("which has sent nothing, is ended to make room"), 25 - kMaxReverseHandshakes);
    shutdownManager();
}

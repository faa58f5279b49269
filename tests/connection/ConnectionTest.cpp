// One hub connection end to end against the simulated hub over loopback:
// connect, login, pings and latency, the login acknowledgement, messages for
// the protocol handler, configuration events and every way a link ends.
#include "connection/Connection.h"
#include "connection/PasswordPrompt.h"
#include "connection/ProtocolHandler.h"
#include "connection/TCPTransport.h"
#include "connection/WireMessages.h"
#include "foundation/ThreadEvents.h"
#include "tests/connection/HubFixture.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestCertificates.h"

#include <gtest/gtest.h>

#include <wx/app.h>

#include <cstring>
#include <functional>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

using namespace std::chrono_literals;
using namespace hubtest;

namespace {

// Adds to the shared hub fixture a way to run a Connection without the manager, short ping
// settings and a filter over the captured log. The tests post events, pump the event queue and
// then look at the recorded state events. Connection ids count from 1 and hub sessions from 0, so
// the tests that open several links pair connection id with session id - 1.
class ConnectionTest : public HubFixture {
protected:
    // A connection made as the connection manager makes one, without it.
    std::unique_ptr<Connection> connectDirectly(uint16_t id, const wxString& serial = "")
    {
        // The -1 stands where the dispatch thread test passes an open descriptor; here the
        // transport is given a host and port to connect to instead. It is handed over as a raw
        // pointer, and no test deletes it afterwards.
        return std::make_unique<Connection>(new TCPTransport(-1, &app, "127.0.0.1", hubPort, false), &app, serial,
                                            id, slot);
    }

    // Closes as the manager would: a close request, then the deletion once
    // the connection has reported that it is closed.
    void closeAndDelete(std::unique_ptr<Connection>& connection)
    {
        const uint16_t id = connection->connectionId;
        postIntEvent(EVT_CLOSE_CONNECTION, id);
        // An EXPECT rather than an ASSERT: when the closed state never comes, the failure is
        // recorded and the connection is still deleted by the reset below.
        EXPECT_TRUE(waitForState(id, CONN_STATE_CLOSED));
        connection.reset();
    }

    // Callers use this before they report the connection under test, so that it starts with these
    // values. The interval stays at 1 whatever the argument; only the time-out varies, from 2 for
    // tests that want the watchdog to bite up to 100 for those that must keep it out of the way.
    void shortPings(int timeoutSeconds = 2)
    {
        app.configWriteInt("/Transport/PingInterval", 1, true);
        app.configWriteInt("/Transport/PingTimeout", timeoutSeconds, true);
    }

    // The no-handler records of the dispatch thread, in order.
    static std::vector<std::string> noHandlerRecords(const LogCapture& log)
    {
        std::vector<std::string> texts;
        for (const LogCapture::Record& record : log.records()) {
            // The search text stops before the message number, so records for every type are
            // collected. Callers then compare the whole texts and thereby check both the numbers
            // and their order.
            if (record.text.find("(VProtocolHandler) no handler function for msg") != std::string::npos)
                texts.push_back(record.text);
        }
        return texts;
    }
};

TEST_F(ConnectionTest, AManualHubConnectsLogsInPingsAndAnswersTheClock)
{
    startManager();
    postPayloadEvent(EVT_ADD_MANUAL_HUB, HostPortPayload("127.0.0.1", hubPort));
    ASSERT_TRUE(waitForState(1, CONN_STATE_CONNECTED | CONN_STATE_LOGGED_IN));
    // The whole history is compared, so a repeated or additional state fails too. The literal 3 is
    // the combination of CONN_STATE_CONNECTED and CONN_STATE_LOGGED_IN waited for above; the other
    // tests use it in the same sense.
    EXPECT_EQ(stateNumbers(1), (std::vector<int>{CONN_STATE_CONNECTING, CONN_STATE_CONNECTED, 3}));
    // Adding the hub by event also stores it in the configuration, in the host:port form that the
    // refresh test below writes there itself before it starts the manager.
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
    // Guards the fixed indexes below. The wait for MSG_CLIENT_READY covers the third message, as
    // login and first ping are expected ahead of it.
    ASSERT_GE(received.size(), 3u);
    EXPECT_EQ(received[0].type(), MSG_LOGIN) << "the login is always first";
    // The size counts the whole message. With the 33 header bytes that follow from the debug level
    // test (66 bytes in all, 33 of payload), 161 leaves 128 bytes of login payload.
    EXPECT_EQ(received[0].bytes.size(), 161u);
    EXPECT_EQ(received[1].type(), MSG_PING) << "the first ping follows the login at once";
    char host[256] = {};
    // gethostname need not terminate a name it has to cut. Offering one byte less than the zeroed
    // buffer keeps the last byte as a terminator in that case. The comparison below takes the part
    // before the first dot: "node.local" gives "node", and a name without a dot is compared whole
    // because find then returns npos.
    gethostname(host, sizeof host - 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(received[0].data() + 97)),
              std::string(host).substr(0, std::string(host).find('.')));

    ASSERT_TRUE(events.waitFor(EVT_LATENCY_STATISTIC, 1, 10s));
    ConnectionLatencyStatisticPayload latency;
    ASSERT_TRUE(readPayload(*events.events(EVT_LATENCY_STATISTIC).back(), latency));
    EXPECT_EQ(latency.connectionId, 1);
    // Zero is allowed, since a reply over loopback can come back faster than the clock used for
    // the measurement can tell.
    EXPECT_GE(latency.latency, 0.0f);

    session->requestClientTime();
    const auto answer = session->waitForMessage(MSG_CLIENT_TIME, 5s);
    ASSERT_TRUE(answer.has_value());
    ASSERT_EQ(answer->length(), 4u);
    // The answer is a 32-bit count of seconds since the epoch. Both ends run on the same machine,
    // so the five seconds only have to cover the time between the answer and this check.
    EXPECT_NEAR(static_cast<double>(getU32(answer->payload())), static_cast<double>(time(nullptr)), 5.0);
    EXPECT_EQ(manager->getConnectionCount(), 1u);
    EXPECT_EQ(manager->getConnectionAddress(1), "127.0.0.1");
}

// The chain a user relies on: log in, ping, stay, lose the hub, find it
// again through the periodic refresh, and shut down cleanly.
TEST_F(ConnectionTest, AManualHubLivesIsLostIsFoundAgainByTheRefreshAndShutsDownCleanly)
{
    // A short refresh period makes the lookup run repeatedly while the link is up, which gives the
    // session count below its meaning, and makes it find the hub again soon after the loss.
    app.configWriteString("/General/AutoRefreshLookupPeriod", "1");
    shortPings();
    // Written before the manager starts: no add event and no report is posted in this test, so the
    // configured list is the only source of the hub's address.
    app.configWriteString("/Settings/ManualHubs", wxString::Format("127.0.0.1:%d", hubPort));
    LogCapture log;
    startManager();

    ASSERT_TRUE(waitForState(1, 3));
    auto first = hub.waitForSession(0);
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(first->waitForMessage(MSG_CLIENT_READY, 5s));
    // Four pings span more than the ping time-out: answered pings keep it.
    ASSERT_TRUE(first->waitForMessage(MSG_PING, 15s, 4).has_value());
    // Delivers events that are still queued, so that the state and the latencies examined next are
    // up to date.
    pumpEvents();
    EXPECT_EQ(lastState(1).state, 3);
    EXPECT_FALSE(log.contains("Server ping timeout"));
    EXPECT_FALSE(latencies(1).empty());
    EXPECT_EQ(hub.sessionCount(), 1u) << "the refresh reports a connected hub again, which is dropped";

    // This is the session's own reset(), which breaks the link from the hub's side. The arrow
    // matters: first.reset() would merely drop the test's pointer and leave the link alone.
    first->reset();
    ASSERT_TRUE(waitForState(1, CONN_STATE_CLOSED, 15s));
    // The lost connection is not revived. The refresh makes a new one with the next id, 2, and the
    // hub sees it as its second session, index 1.
    ASSERT_TRUE(waitForState(2, 3, 15s)) << "the next refresh finds the hub again";
    auto second = hub.waitForSession(1);
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(second->waitForMessage(MSG_CLIENT_READY, 5s).has_value());

    shutdownManager();
    EXPECT_EQ(stateNumbers(2).back(), CONN_STATE_CLOSED);
    EXPECT_FALSE(lastState(2).error);
    EXPECT_TRUE(second->waitForEnd(5s));
    EXPECT_EQ(log.count("sending msg didnt complete"), 0u);
}

// Every gate of the acknowledgement's layout: a field is taken only when the
// payload length reaches past its gate; what is not taken keeps its value.
TEST_F(ConnectionTest, TheLoginAcknowledgementIsReadGateByGate)
{
    // One acknowledgement and what must come of it. The members up to nameBefore describe the
    // input, those from serverName on the expected result. The expected values accumulate down the
    // table, as a longer payload passes the earlier gates as well.
    struct Case {
        const char* what;
        // The length given to the acknowledgement script. Most gates are tried on both sides: at
        // 443 the host name stays empty, at 444 it is "hub-host".
        uint32_t length;
        std::function<void(hubsim::LoginAckScript&)> script; // beyond the common script
        const char* nameBefore; // set by a configuration change before the ack; null: none
        const char* serverName;
        const char* serverSerial;
        // Also stands for "the base fields were taken": the checks below derive the expected uuid,
        // minor version and revision from it.
        bool handler; // a protocol handler is made (MSG_CLIENT_READY follows)
        bool remoteAdmin;
        const char* hostname;
        const char* interfaceName;
        bool findwellAvailable, findwellEnabled;
        uint8_t findwellIdByte, pinByte;
        int8_t authorized;
        bool uasp;
    };
    // These two strings have to outlive the table, whose last case keeps pointers into them
    // through c_str() and captures them by reference in its script.
    const std::string longName(128, 'N');
    const std::string longSerial(37, 'S');
    const auto none = [](hubsim::LoginAckScript&) {};
    const Case cases[] = {
        {"too short for the base fields: nothing is taken", 186, none, nullptr,
         "", "LOOKUP-SERIAL", false, false, "", "", false, false, 0, 0, 0, false},
        {"protocol version 7: nothing is taken", 724, [](auto& s) { s.protocolVersion = 7; }, nullptr,
         "", "LOOKUP-SERIAL", false, false, "", "", false, false, 0, 0, 0, false},
        {"the base fields alone at 187", 187, none, nullptr,
         "gate", "GATE-SERIAL", true, false, "", "", false, false, 0, 0, 0, false},
        {"remote administration from 188", 188, none, nullptr,
         "gate", "GATE-SERIAL", true, true, "", "", false, false, 0, 0, 0, false},
        {"remote administration only for the byte 1", 188, [](auto& s) { s.remoteAdmin = 2; }, nullptr,
         "gate", "GATE-SERIAL", true, false, "", "", false, false, 0, 0, 0, false},
        {"no host name at 443", 443, none, nullptr,
         "gate", "GATE-SERIAL", true, true, "", "", false, false, 0, 0, 0, false},
        {"the host name from 444", 444, none, nullptr,
         "gate", "GATE-SERIAL", true, true, "hub-host", "", false, false, 0, 0, 0, false},
        {"no interface name at 699", 699, none, nullptr,
         "gate", "GATE-SERIAL", true, true, "hub-host", "", false, false, 0, 0, 0, false},
        {"the interface name from 700", 700, none, nullptr,
         "gate", "GATE-SERIAL", true, true, "hub-host", "eth7", false, false, 0, 0, 0, false},
        {"no Findwell state at 717", 717, none, nullptr,
         "gate", "GATE-SERIAL", true, true, "hub-host", "eth7", false, false, 0, 0, 0, false},
        {"Findwell state and id from 718", 718, none, nullptr,
         "gate", "GATE-SERIAL", true, true, "hub-host", "eth7", true, true, 0x11, 0, 0, false},
        {"Findwell flags are any non-zero byte", 718,
         [](auto& s) { s.findwellAvailable = 2; s.findwellEnabled = 0; }, nullptr,
         "gate", "GATE-SERIAL", true, true, "hub-host", "eth7", true, false, 0x11, 0, 0, false},
        {"no pin at 722", 722, none, nullptr,
         "gate", "GATE-SERIAL", true, true, "hub-host", "eth7", true, true, 0x11, 0, 0, false},
        {"pin and a signed authorisation as sent from 723", 723, none, nullptr,
         "gate", "GATE-SERIAL", true, true, "hub-host", "eth7", true, true, 0x11, 0x5a, -1, false},
        {"UASP from 724", 724, none, nullptr,
         "gate", "GATE-SERIAL", true, true, "hub-host", "eth7", true, true, 0x11, 0x5a, -1, true},
        {"UASP is any non-zero byte", 724, [](auto& s) { s.uaspSupported = 3; }, nullptr,
         "gate", "GATE-SERIAL", true, true, "hub-host", "eth7", true, true, 0x11, 0x5a, -1, true},
        {"an empty name keeps the previous one", 724, [](auto& s) { s.serverName = ""; }, "Earlier",
         "Earlier", "GATE-SERIAL", true, true, "hub-host", "eth7", true, true, 0x11, 0x5a, -1, true},
        {"an empty name without a previous one stays empty", 724, [](auto& s) { s.serverName = ""; }, nullptr,
         "", "GATE-SERIAL", true, true, "hub-host", "eth7", true, true, 0x11, 0x5a, -1, true},
        {"an empty serial replaces the lookup's", 724, [](auto& s) { s.serverSerial = ""; }, nullptr,
         "gate", "", true, true, "hub-host", "eth7", true, true, 0x11, 0x5a, -1, true},
        {"texts that fill their fields are cut at the field", 724,
         [&](auto& s) {
             // The name's 128 bytes start at 34 and end right before 162, where the serial begins,
             // so no zero byte separates the two. A reader that looked for a terminator would run
             // on into the serial; the expected name is exactly the 128 characters.
             s.patches[34] = std::vector<uint8_t>(longName.begin(), longName.end());
             s.patches[162] = std::vector<uint8_t>(longSerial.begin(), longSerial.end());
         },
         nullptr, longName.c_str(), longSerial.c_str(), true, true, "hub-host", "eth7", true, true, 0x11, 0x5a, -1,
         true},
    };

    // The fully filled acknowledgement from which each case starts. Since its fields differ from
    // the defaults of a new connection, a value that shows up in the state proves that its gate
    // was passed.
    hubsim::LoginAckScript common;
    common.serverName = "gate";
    common.serverSerial = "GATE-SERIAL";
    common.remoteAdmin = 1;
    common.hostName = "hub-host";
    common.interfaceName = "eth7";
    common.findwellAvailable = 1;
    common.findwellEnabled = 1;
    common.findwellId[0] = 0x11;
    common.findwellPin = {0x5a, 0, 0, 0};
    // Sent as the byte 0xff and expected as -1, because the state holds the authorisation as a
    // signed 8-bit value.
    common.findwellAuthorized = 0xff;
    common.uaspSupported = 1;
    common.versionMajor = 4;
    common.versionMinor = 1;
    common.versionRevision = 2;
    // The hub must not answer the login by itself: each case sends its own acknowledgement, and an
    // automatic one arriving first would already have created the protocol handler.
    hubDefaults([](auto& s) { s.loginReply = hubsim::Reply::Ignore; });

    uint16_t id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ++id;
        auto connection = connectDirectly(id, "LOOKUP-SERIAL");
        // The connection stays in this state without the login flag for as long as the test wants,
        // because the hub ignores the login.
        ASSERT_TRUE(waitForState(id, CONN_STATE_CONNECTED));
        auto session = hub.waitForSession(id - 1);
        ASSERT_NE(session, nullptr);
        ASSERT_TRUE(session->waitForMessage(MSG_LOGIN, 5s).has_value());
        // Gives the connection a name through the configuration event while it is still waiting
        // for its acknowledgement. The ASSERT at the end of the block makes sure the name has
        // arrived; otherwise the case for a kept name would test nothing.
        if (c.nameBefore != nullptr) {
            ServerConfigChangedEvent change;
            change.connectionId = id;
            change.serverName = c.nameBefore;
            postPayloadEvent(EVT_SERVER_CONFIG_CHANGED, change);
            pumpEvents();
            ASSERT_EQ(connection->getServerName(), c.nameBefore);
        }
        // The order counts: a fresh copy keeps one case from leaking into the next, and the script
        // runs last so that it can override anything set before it.
        hubsim::LoginAckScript ack = common;
        ack.length = c.length;
        c.script(ack);
        session->sendLoginAck(ack);
        // Waited for in the refused cases too. An acknowledgement of 186 bytes or of protocol
        // version 7 still leads to the logged-in state, only without any of its values.
        ASSERT_TRUE(waitForState(id, 3));
        // The send queue keeps its order: a MSG_CLIENT_READY queued by a new
        // protocol handler reaches the hub before this answer.
        session->requestClientTime();
        ASSERT_TRUE(session->waitForMessage(MSG_CLIENT_TIME, 5s).has_value());
        EXPECT_EQ(session->count(MSG_CLIENT_READY), c.handler ? 1u : 0u);

        const ConnectionEvent state = lastState(id);
        EXPECT_EQ(state.state, 3) << "logged in even when nothing could be taken";
        EXPECT_EQ(state.serverName, wxString::FromUTF8(c.serverName));
        EXPECT_EQ(state.serverSerial, wxString::FromUTF8(c.serverSerial));
        // When nothing was taken, these fields must still have their zero start values. For a case
        // with a handler they come from the acknowledgement, minor version 1 and revision 2 being
        // set in the common script.
        EXPECT_EQ(state.uuid[0], c.handler ? 0x48 : 0);
        EXPECT_EQ(state.serverMinor, c.handler ? 1 : 0);
        EXPECT_EQ(state.serverRevision, c.handler ? 2 : 0);
        EXPECT_EQ(state.remoteAdmin, c.remoteAdmin);
        EXPECT_EQ(state.hostname, c.hostname);
        EXPECT_EQ(state.interfaceName, c.interfaceName);
        EXPECT_EQ(state.findwellAvailable, c.findwellAvailable);
        EXPECT_EQ(state.findwellEnabled, c.findwellEnabled);
        EXPECT_EQ(state.findwellId[0], c.findwellIdByte);
        EXPECT_EQ(state.findwellPin[0], c.pinByte);
        EXPECT_EQ(state.findwellAuthorized, c.authorized);
        // Asked of the connection itself, whereas the checks above read the last state event.
        EXPECT_EQ(connection->isUaspSupported(), c.uasp);
        closeAndDelete(connection);
    }
}

TEST_F(ConnectionTest, AnUnknownProtocolVersionGetsNoHandlerButStaysAlive)
{
    hubDefaults([](auto& s) { s.loginAck.protocolVersion = 7; });
    LogCapture log;
    startManager();
    reportHub("127.0.0.1", hubPort);
    ASSERT_TRUE(waitForState(1, 3));
    EXPECT_TRUE(log.contains("Protocol version 7 is not handled. You need to upgrade your client AND server."));
    auto session = hub.waitForSession();
    session->send(newMessage(MSG_DEVICE_INFO, 0)); // discarded: nobody handles it
    // The clock request comes after the discarded message on the same stream. Its answer therefore
    // shows that the receive side got past that message, and that clock requests are answered
    // without a protocol handler.
    session->requestClientTime();
    EXPECT_TRUE(session->waitForMessage(MSG_CLIENT_TIME, 5s).has_value());
    // A second ping shows that the ping cycle goes on and did not stop after the ping that follows
    // the login.
    EXPECT_TRUE(session->waitForMessage(MSG_PING, 5s, 2).has_value());
    EXPECT_EQ(session->count(MSG_CLIENT_READY), 0u);
    EXPECT_EQ(lastState(1).state, 3);
}

// Messages of types without a handler (and a second login acknowledgement,
// which goes to the protocol handler once one exists) are logged and freed,
// and the dispatch goes on with the next one.
TEST_F(ConnectionTest, MessagesWithoutAHandlerAreLoggedInOrderAndTheDispatchGoesOn)
{
    LogCapture log;
    startManager();
    reportHub("127.0.0.1", hubPort);
    ASSERT_TRUE(waitForState(1, 3));
    auto session = hub.waitForSession();
    ASSERT_TRUE(session->waitForMessage(MSG_CLIENT_READY, 5s).has_value());
    // Taken once the login is complete, as the reference for the check at the end that the second
    // acknowledgement adds no state event.
    const size_t statesBefore = statesOf(1).size();

    hubsim::LoginAckScript second;
    second.serverName = "second";
    session->send(newMessage(2, 8));
    // The login acknowledgement has message type 1. It is sent between types 2 and 255 and has to
    // appear at that place among the records, which shows that it passes through the same
    // dispatch.
    session->sendLoginAck(second);
    session->send(newMessage(255, 0));
    session->send(newMessage(3, 100));
    // Waits for at least four records; the comparison of the full list below then fails for a
    // fifth one or for a different order.
    ASSERT_TRUE(pumpEventsUntil([&] { return noHandlerRecords(log).size() >= 4; }));
    EXPECT_EQ(noHandlerRecords(log), (std::vector<std::string>{"(VProtocolHandler) no handler function for msg 2",
                                                              "(VProtocolHandler) no handler function for msg 1",
                                                              "(VProtocolHandler) no handler function for msg 255",
                                                              "(VProtocolHandler) no handler function for msg 3"}));
    for (const LogCapture::Record& record : log.records()) {
        if (record.text.find("no handler function") != std::string::npos) {
            EXPECT_EQ(record.level, wxLOG_Error);
        }
    }
    EXPECT_EQ(statesOf(1).size(), statesBefore) << "the second acknowledgement is not taken as a login";
    EXPECT_EQ(lastState(1).serverName, "hubsim");
}

// The core on its own, over a socket pair: everything queued before the stop
// entry is handed on, nothing after it.
TEST_F(ConnectionTest, TheDispatchThreadEndsAfterEveryMessageQueuedBeforeItsStopEntry)
{
    int fds[2];
    // One end goes to the transport below, the other stays with the test. No hub is involved, so
    // the handler's queue receives just what the test puts into it.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    LogCapture log;
    auto connection =
        std::make_unique<Connection>(new TCPTransport(fds[0], &app, "peer", 1, false), &app, "", 77, slot);
    {
        // The handler refers to the connection, so the inner scope makes sure that it is destroyed
        // first.
        ProtocolHandler handler(*connection, slot);
        // A multiple of three, so that the split is exact: i = 0, 3, ... 297 gives 100 messages of
        // type 2, and the other 200 are of type 255. The payload length grows with i from 0 to
        // 299, which covers the empty payload as well.
        constexpr int kMessages = 300;
        for (int i = 0; i < kMessages; ++i)
            handler.enqueueRxMessage(newMessage(i % 3 == 0 ? 2 : 255, static_cast<uint32_t>(i)));
        // The null pointer is the stop entry. It has to be queued before the join below, which
        // waits for the dispatch thread to reach it.
        handler.enqueueRxMessage(nullptr);
        handler.enqueueRxMessage(newMessage(3, 0)); // behind the stop entry: freed, never handled
        handler.joinRxThread();
        pumpEvents();
        const std::vector<std::string> records = noHandlerRecords(log);
        // Compares whole records for equality, unlike a search for a part of the text, so one
        // message number cannot be counted as another that begins with the same digits.
        auto count = [&](const char* text) { return std::count(records.begin(), records.end(), std::string(text)); };
        EXPECT_EQ(count("(VProtocolHandler) no handler function for msg 2"), kMessages / 3);
        EXPECT_EQ(count("(VProtocolHandler) no handler function for msg 255"), kMessages - kMessages / 3);
        EXPECT_EQ(records.size(), static_cast<size_t>(kMessages)) << "nothing behind the stop entry";
        // Has to happen while the handler still exists: it goes out of scope right after this, and
        // no event may be delivered to it from then on.
        handler.unbindEvents();
    }
    // The connection goes before the test closes its own end. In the other order the connection
    // would see the end of the stream while it is still alive.
    connection.reset();
    ::close(fds[1]);
}

// A message that could not be built (a builder's null) is logged by what it
// was and skipped; it never ends the send thread, which goes on sending.
TEST_F(ConnectionTest, AMessageThatCouldNotBeBuiltIsLoggedAndTheLinkGoesOn)
{
    LogCapture log;
    auto connection = connectDirectly(1);
    ASSERT_TRUE(waitForState(1, CONN_STATE_CONNECTED | CONN_STATE_LOGGED_IN));
    auto session = hub.waitForSession();
    ASSERT_NE(session, nullptr);
    ASSERT_TRUE(session->waitForMessage(MSG_CLIENT_READY, 5s).has_value());
    // The second argument only serves the log: with it the record names the message, without it
    // the record says just "message".
    connection->sendMessage(nullptr, "MSG_CUSTOM_EVENT");
    connection->sendMessage(nullptr);
    // The answer is queued behind both null entries, so its arrival proves that the send thread
    // has passed them. The log can then be checked without a further wait.
    session->requestClientTime();
    ASSERT_TRUE(session->waitForMessage(MSG_CLIENT_TIME, 5s).has_value()) << "the send thread still runs";
    EXPECT_EQ(log.count(wxLOG_Error, "Connection 1: MSG_CUSTOM_EVENT could not be built, not sent"), 1u);
    EXPECT_EQ(log.count(wxLOG_Error, "Connection 1: message could not be built, not sent"), 1u);
    closeAndDelete(connection);
}

// The reply time of a ping is measured against the latest ping sent; a
// reply that comes before the login acknowledgement carries no name yet.
TEST_F(ConnectionTest, LatencyIsAtLeastTheHubsDelayAndNamedOnceTheHubHasAName)
{
    // loginDelayMs and pingDelayMs set the order of the hub's two first answers, and firstName is
    // the name expected with the first latency. With 700 and 200 the ping reply comes 500 ms ahead
    // of the acknowledgement, so that name is empty.
    struct Case {
        const char* what;
        int loginDelayMs;
        int pingDelayMs;
        const char* firstName;
    };
    const Case cases[] = {
        {"a slow reply after the acknowledgement", 0, 250, "hubsim"},
        {"a reply before the acknowledgement", 700, 0, ""},
        {"a slow reply before the acknowledgement", 700, 200, ""},
    };
    // The hub's delays reach 700 ms here. A time-out of 10 keeps the watchdog out of the way,
    // while the interval of 1 still brings the second ping soon.
    shortPings(10);
    startManager();
    uint16_t id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Set before the hub is reported, because the login and the first ping go out as soon as
        // the link is up and their delays must already apply.
        hubDefaults([&](auto& s) {
            s.loginDelayMs = c.loginDelayMs;
            s.pingDelayMs = c.pingDelayMs;
        });
        reportHub("127.0.0.1", hubPort);
        ++id;
        ASSERT_TRUE(pumpEventsUntil([&] { return !latencies(id).empty(); }));
        const ConnectionLatencyStatisticPayload first = latencies(id).front();
        // The delay is only a lower bound. Transport and scheduling add to it, so an upper limit
        // would make the test depend on the load of the machine.
        EXPECT_GE(first.latency, static_cast<float>(c.pingDelayMs));
        EXPECT_EQ(first.connectionName, c.firstName);
        ASSERT_TRUE(waitForState(id, 3));
        // The second ping leaves about a second after the first, later than the longest login
        // delay of 700 ms, so its latency must carry the hub's name.
        ASSERT_TRUE(pumpEventsUntil([&] { return latencies(id).size() >= 2; }));
        EXPECT_EQ(latencies(id).back().connectionName, "hubsim");
        EXPECT_GE(latencies(id).back().latency, static_cast<float>(c.pingDelayMs));
        closeConnection(id);
    }
}

TEST_F(ConnectionTest, ASilentHubIsClosedByThePingWatchdogButClockRequestsKeepOneAlive)
{
    shortPings();
    hubDefaults([](auto& s) { s.pingReply = hubsim::Reply::Ignore; });
    LogCapture log;
    startManager();

    reportHub("127.0.0.1", hubPort);
    ASSERT_TRUE(waitForState(1, 3));
    ASSERT_TRUE(waitForState(1, CONN_STATE_CLOSED, 10s));
    EXPECT_TRUE(log.contains("Server ping timeout, shutting down connection 1..."));

    hubDefaults([](auto& s) { s.clockRequestIntervalMs = 300; });
    reportHub("127.0.0.1", hubPort);
    ASSERT_TRUE(waitForState(2, 3));
    // More than twice the ping time-out of 2 seconds. At one clock request every 300 ms about 15
    // arrive in this time, so the gap between two signs of life stays far below the limit.
    pumpEventsFor(4500ms);
    EXPECT_EQ(lastState(2).state, 3) << "any message counts as a sign of life";
}

// The watchdog counts from the moment the link is up: a connect that waits
// longer than the ping time-out (here for a certificate password) is not a
// silent hub.
TEST_F(ConnectionTest, ASlowConnectIsNotTakenForASilentHub)
{
    TestCertificates certs;
    ASSERT_TRUE(certs.ok()) << certs.error;
    ASSERT_TRUE(hub.setTls({certs.serverCertFile, certs.serverKeyFile, "", ""}));
    // Port 0 lets the system choose a free port, which the call returns; a result of 0 means that
    // listening failed. The certificates are set before this.
    const uint16_t tlsPort = hub.listen("127.0.0.1", 0, true);
    ASSERT_NE(tlsPort, 0);
    app.configWriteString("/General/SSLCAFile", certs.caCertFile);
    // The encrypted client key is what holds up the connect: the password has to be asked for, and
    // the test decides when the answer comes.
    app.configWriteString("/General/SSLClientCert", certs.clientCombinedEncryptedFile);
    shortPings();
    // Nothing arrives in the first ping interval after the connect either:
    // only a watchdog that counts from the connect keeps this link.
    hubDefaults([](auto& s) {
        // 1200 ms lies between the ping interval of 1 second and the time-out of 2. Counted from
        // the connect, the first answer is in time. Counted from the start of the attempt, the 2.5
        // seconds spent on the password would already have used up the limit.
        s.loginDelayMs = 1200;
        s.pingDelayMs = 1200;
    });
    // Created before the manager starts, so that the prompt cannot be posted before somebody
    // records it.
    EventRecorder prompts({EVT_GET_CERTIFICATE_PASSWORD});
    LogCapture log;
    startManager();
    reportHub("127.0.0.1", tlsPort, "", true);
    ASSERT_TRUE(prompts.waitFor(EVT_GET_CERTIFICATE_PASSWORD));
    pumpEventsFor(2500ms); // longer than the ping time-out
    EXPECT_EQ(lastState(1).state, CONN_STATE_CONNECTING);

    GetPasswordPayload request;
    ASSERT_TRUE(readPayload(*prompts.events(EVT_GET_CERTIFICATE_PASSWORD).front(), request));
    const wxString password = TestCertificates::kClientKeyPassword;
    answerCertificatePassword(request, &password);
    ASSERT_TRUE(waitForState(1, 3));
    EXPECT_TRUE(lastState(1).secure);
    // Once more longer than the time-out, this time with the link up: late answers must be enough
    // to keep it.
    pumpEventsFor(2500ms);
    EXPECT_EQ(lastState(1).state, 3);
    EXPECT_FALSE(log.contains("Server ping timeout"));
}

TEST_F(ConnectionTest, AFailedConnectLogsItsTextAndClosesItselfThreeSecondsLater)
{
    LogCapture log;
    startManager();
    // A port on which nobody listens, so that the connect is refused.
    const int port = freeListenPort();
    // Taken before the report, so the measured time includes the connect attempt as well as the
    // wait of three seconds. The check is a lower bound only; the upper one is the 20 seconds of
    // the wait.
    const auto reported = std::chrono::steady_clock::now();
    reportHub("127.0.0.1", port);
    ASSERT_TRUE(waitForState(1, CONN_STATE_CLOSED, 20s));
    EXPECT_GE(std::chrono::steady_clock::now() - reported, 3s);
    EXPECT_EQ(stateNumbers(1), (std::vector<int>{CONN_STATE_CONNECTING, CONN_STATE_CLOSED}));
    EXPECT_TRUE(lastState(1).error);
    const std::string text = "Could not connect to 127.0.0.1:" + std::to_string(port);
    EXPECT_GE(log.count(wxLOG_Message, text), 1u) << "the transport's text alone, at message level";
    EXPECT_EQ(manager->getConnectionCount(), 0u);
}

// Ways a live link ends without a close request from the client: each ends
// in one CONN_STATE_CLOSED, after which the manager forgets the connection.
TEST_F(ConnectionTest, ALinkThatFailsEndsInTheClosedState)
{
    // The act function receives manager, session and id because a link can be broken from either
    // side: most cases use the session, while the oversized message goes through the manager.
    struct Case {
        const char* what;
        int pingTimeout;
        std::function<void(ConnectionManager&, hubsim::HubSession&, uint16_t)> act;
        bool error;
        const char* logged;
        // Cases without a value of their own get 20 seconds. The shorter limits, such as 3 seconds
        // for a corrupt stream, show that the receive side ends the link at once and does not wait
        // for a ping to fail.
        std::chrono::seconds within = 20s;
    };
    // The watchdog is far off in each case: what ends the link is the
    // failure itself.
    const Case cases[] = {
        {"the hub closes gracefully", 100,
         [](ConnectionManager&, hubsim::HubSession& s, uint16_t) { s.closeGracefully(); }, false,
         "remotely disconnected gracefully (rx)", 5s},
        {"the stream is corrupt", 100, [](ConnectionManager&, hubsim::HubSession& s, uint16_t) { s.sendCorruptLz4Frame(); },
         false, "Message decompression error", 3s},
        {"a frame header out of bounds", 100,
         [](ConnectionManager&, hubsim::HubSession& s, uint16_t) { s.sendFrameHeader(0, kMaxMessageSize + 1); }, false,
         "Data stream corruption", 3s},
        // The watchdog is far off: only the failed send of the next ping can
        // end this one.
        {"the hub resets the link and the next send fails", 100,
         [](ConnectionManager&, hubsim::HubSession& s, uint16_t) { s.reset(); }, false,
         "remotely disconnected abruptly (rx)"},
        {"a message too big to send", 100,
         [](ConnectionManager& manager, hubsim::HubSession&, uint16_t id) {
             MessagePtr huge(static_cast<uint8_t*>(std::calloc(kMaxMessageSize + 1, 1)));
             // A failed ASSERT leaves only this lambda, not the test, which would then fail in the
             // wait for the closed state.
             ASSERT_NE(huge, nullptr);
             huge.get()[0] = MSG_BULK_INT_TRANSFER;
             // The header's length field counts the payload alone, so the header size is taken
             // off. The whole message is then one byte over the limit of 52428800, which gives the
             // 52428801 in the expected log text.
             setMsgLength(huge.get(), kMaxMessageSize + 1 - kMessageHeaderSize);
             // True although the message can never go out: the size is refused later, and the
             // refusal shows as a log record and as a closed state with the error flag.
             EXPECT_TRUE(manager.sendToConnection(id, huge));
         },
         true, "Msg too big (52428801 bytes) to send!"},
    };
    LogCapture log;
    startManager();
    uint16_t id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Set again for each case before its hub is reported, so that the new connection picks up
        // the time-out.
        shortPings(c.pingTimeout);
        reportHub("127.0.0.1", hubPort);
        ++id;
        ASSERT_TRUE(waitForState(id, 3));
        auto session = hub.waitForSession(id - 1);
        ASSERT_NE(session, nullptr);
        c.act(*manager, *session, id);
        ASSERT_TRUE(waitForState(id, CONN_STATE_CLOSED, c.within));
        const std::vector<int> states = stateNumbers(id);
        // A failure may be noticed by the receiving and the sending side alike, yet the closed
        // state must be reported once.
        EXPECT_EQ(std::count(states.begin(), states.end(), CONN_STATE_CLOSED), 1);
        EXPECT_EQ(lastState(id).error, c.error);
        EXPECT_TRUE(log.contains(c.logged));
        EXPECT_EQ(manager->getConnectionCount(), 0u);
    }
}

// A send that our own close breaks (the hub stopped reading, the send thread
// is blocked) is not reported as a failure of the hub.
TEST_F(ConnectionTest, OurOwnCloseOfABlockedSendIsNotLoggedAsASendFailure)
{
    // Small buffers on the hub's side, together with a hub that does not read, let the stream fill
    // up quickly.
    hub.setSocketBufferBytes(4096);
    hubDefaults([](auto& s) { s.reading = false; });
    LogCapture log;
    startManager();
    // Random bytes cannot be compressed in any useful way. Twelve messages of 1 MiB therefore
    // remain about 12 MiB on the link, where a regular pattern could shrink enough to fit into the
    // buffers.
    const std::vector<uint8_t> noise = randomBytes(1 << 20, 11);
    // Repeated ten times because the outcome depends on where the close meets the send thread. The
    // log is judged after the loop, for all the rounds together.
    for (uint16_t id = 1; id <= 10; ++id) {
        SCOPED_TRACE(id);
        reportHub("127.0.0.1", hubPort);
        ASSERT_TRUE(waitForState(id, CONN_STATE_CONNECTED));
        // Far more than the socket buffers hold: the send thread blocks.
        for (int i = 0; i < 12; ++i) {
            MessagePtr message = newMessage(MSG_BULK_INT_TRANSFER, static_cast<uint32_t>(noise.size()));
            std::memcpy(msgPayload(message.get()), noise.data(), noise.size());
            ASSERT_TRUE(manager->sendToConnection(id, message));
        }
        // Gives the send thread time to fill the buffers and block before the close is requested.
        pumpEventsFor(200ms);
        closeConnection(id);
    }
    EXPECT_EQ(log.count("sending msg didnt complete"), 0u);
    EXPECT_EQ(log.count("(tx)"), 0u);
}

// A close we asked for ends the receive side too (the stream is shut down
// under it): that is not the hub going away, and nothing says it was.
TEST_F(ConnectionTest, OurOwnCloseIsNotLoggedAsTheHubsDisconnect)
{
    struct Case {
        const char* what;
        bool secure;
        // Receives the connection id, which the cases that close everything at once do not need.
        std::function<void(uint16_t)> close;
    };
    const Case cases[] = {
        {"a close request for the connection", false, [this](uint16_t id) { closeConnection(id); }},
        {"a close request for every connection", false, [](uint16_t) { postIntEvent(EVT_CLOSE_CONNECTION, -1); }},
        {"a close request over TLS", true, [this](uint16_t id) { closeConnection(id); }},
        {"the ordered shutdown", false, [this](uint16_t) { shutdownManager(); }}, // last: it ends the manager
    };
    TestCertificates certs;
    ASSERT_TRUE(certs.ok()) << certs.error;
    ASSERT_TRUE(hub.setTls({certs.serverCertFile, certs.serverKeyFile, "", ""}));
    const uint16_t tlsPort = hub.listen("127.0.0.1", 0, true);
    ASSERT_NE(tlsPort, 0);
    app.configWriteString("/General/SSLCAFile", certs.caCertFile);
    app.configWriteString("/General/SSLClientCert", certs.clientCombinedFile);
    LogCapture log;
    uint16_t id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // True in the first round only. The manager then serves the following cases, so that
        // connection ids and session indexes keep rising together.
        if (!manager)
            startManager();
        reportHub("127.0.0.1", c.secure ? tlsPort : hubPort, "", c.secure);
        ++id;
        ASSERT_TRUE(waitForState(id, 3));
        auto session = hub.waitForSession(id - 1);
        ASSERT_NE(session, nullptr);
        ASSERT_TRUE(session->waitForMessage(MSG_CLIENT_READY, 5s));
        c.close(id);
        ASSERT_TRUE(waitForState(id, CONN_STATE_CLOSED));
        EXPECT_FALSE(lastState(id).error);
        // The log covers all cases so far, so these counts must still be zero at the end of the
        // last one. A record that comes too late for its own case is noticed in the next.
        for (const char* record : {"remotely disconnected", "closed (rx)", "closed (tx)"})
            EXPECT_EQ(log.count(record), 0u) << record;
    }
}

TEST_F(ConnectionTest, AConfigurationChangeRenamesItsOwnConnectionOnly)
{
    struct Case {
        const char* what;
        uint16_t target;
        const char* name;
        bool available, enabled;
        uint8_t idByte;
        uint32_t pin;
        int8_t authorized;
    };
    const Case cases[] = {
        {"the first connection", 1, "renamed", true, true, 0x22, 0x04030201, -3},
        {"an empty name is taken too", 1, "", false, true, 0, 0, 1},
        {"the second connection also sees the event", 2, "other", true, false, 0x33, 0x0a, 0},
        {"an id of nobody changes nothing", 9, "nobody", true, true, 0x44, 0x0b, 2},
    };
    startManager();
    reportHub("127.0.0.1", hubPort);
    // The same hub under another host name. Reported twice under one address it would count as
    // already connected and be dropped, and there would be no second connection.
    reportHub("localhost", hubPort);
    ASSERT_TRUE(waitForState(1, 3));
    ASSERT_TRUE(waitForState(2, 3));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t before1 = statesOf(1).size();
        const size_t before2 = statesOf(2).size();
        ServerConfigChangedEvent change;
        change.connectionId = c.target;
        change.serverName = c.name;
        // Differs from the serial of the login on purpose, so that the check below can tell
        // whether it was taken over.
        change.serverSerial = "IGNORED-SERIAL";
        change.findwellAvailable = c.available;
        change.findwellEnabled = c.enabled;
        change.findwellId[0] = c.idByte;
        change.findwellPin = c.pin;
        change.findwellAuthorized = c.authorized;
        postPayloadEvent(EVT_SERVER_CONFIG_CHANGED, change);
        pumpEvents(); // the handler runs here and queues its state event, which is delivered too
        for (uint16_t id : {uint16_t(1), uint16_t(2)}) {
            // Counts only the events of this round. For the target id 9 neither connection
            // matches, so both must have added none.
            const size_t added = statesOf(id).size() - (id == 1 ? before1 : before2);
            if (id != c.target) {
                EXPECT_EQ(added, 0u) << id;
                continue;
            }
            ASSERT_EQ(added, 1u);
            const ConnectionEvent state = lastState(id);
            EXPECT_EQ(state.state, 3);
            EXPECT_EQ(state.serverName, c.name);
            EXPECT_EQ(state.serverSerial, "HUBSIM-0001") << "the serial is not changed";
            EXPECT_EQ(state.findwellAvailable, c.available);
            EXPECT_EQ(state.findwellEnabled, c.enabled);
            EXPECT_EQ(state.findwellId[0], c.idByte);
            // The pin is given as a number and kept as bytes. The first case uses 0x04030201, with
            // four different bytes, so a changed byte order would show.
            EXPECT_EQ(getU32(state.findwellPin.data()), c.pin);
            EXPECT_EQ(state.findwellAuthorized, c.authorized);
        }
    }
}

// The event names no connection: the first connection that receives it
// sends it to its hub, and no other does.
TEST_F(ConnectionTest, ADebugLevelGoesToExactlyOneHub)
{
    struct Case {
        uint8_t level;
        const char* marker;
        std::string field; // the 32 bytes after the level
    };
    // The first marker is longer than the field: its first 32 characters end in "tha" and no
    // terminator follows. The second has 5 characters, and the remaining 27 bytes must be zero.
    const Case cases[] = {
        {1, "2024-05-06 07:08:09 and more than thirty-two", std::string("2024-05-06 07:08:09 and more tha")},
        {0, "short", std::string("short") + std::string(27, '\0')},
    };
    startManager();
    reportHub("127.0.0.1", hubPort);
    reportHub("localhost", hubPort);
    ASSERT_TRUE(waitForState(1, 3));
    ASSERT_TRUE(waitForState(2, 3));
    auto sessions = hub.sessions();
    ASSERT_EQ(sessions.size(), 2u);
    size_t sent = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.marker);
        postPayloadEvent(EVT_SET_SERVER_DEBUG_LEVEL, SetDebugLevelPayload(c.level, c.marker));
        ++sent;
        // Adds up both hubs, because which connection receives the event first is not fixed.
        auto total = [&] { return sessions[0]->count(MSG_SET_DEBUG_LEVEL) + sessions[1]->count(MSG_SET_DEBUG_LEVEL); };
        ASSERT_TRUE(pumpEventsUntil([&] { return total() >= sent; }));
        // The send queues keep their order: a debug message queued on either
        // link reaches its hub before the answer to a later clock request.
        for (auto& session : sessions) {
            // Answers from the earlier round stay recorded. Waiting for one more than the present
            // number makes sure that this round's request has been answered.
            const size_t answers = session->count(MSG_CLIENT_TIME);
            session->requestClientTime();
            ASSERT_TRUE(session->waitForMessage(MSG_CLIENT_TIME, 5s, answers + 1).has_value());
        }
        // Exact only now: the wait above ends at the first arrival, and the clock round trips have
        // since flushed whatever the other link might have queued.
        EXPECT_EQ(total(), sent);
        std::optional<hubsim::RecordedMessage> latest;
        for (auto& session : sessions) {
            for (const auto& message : session->messages(MSG_SET_DEBUG_LEVEL)) {
                // Either hub may hold the message of this round and the earlier ones are still
                // recorded, so the one that arrived last is picked across both sessions.
                if (!latest || message.arrival > latest->arrival)
                    latest = message;
            }
        }
        ASSERT_TRUE(latest.has_value());
        // The payload is one byte for the level and 32 for the text, 33 in all; the header adds
        // another 33.
        ASSERT_EQ(latest->bytes.size(), 66u);
        EXPECT_EQ(latest->length(), 33u);
        EXPECT_EQ(latest->payload()[0], c.level);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(latest->payload() + 1), 32), c.field);
    }
}

// Closes at random moments around the login acknowledgement. Whether a
// close meets the receive thread waiting for its protocol handler is left to
// chance here; the next test hits that moment every time.
TEST_F(ConnectionTest, ACloseRacingTheLoginAcknowledgementAlwaysEnds)
{
    startManager();
    // The fixed seed gives the same delays in every run, although the threads still interleave
    // differently.
    std::mt19937 random(7);
    for (uint16_t id = 1; id <= 15; ++id) {
        SCOPED_TRACE(id);
        hubDefaults([&](auto& s) { s.loginDelayMs = static_cast<int>(random() % 20); });
        reportHub("127.0.0.1", hubPort);
        ASSERT_TRUE(waitForState(id, CONN_STATE_CONNECTED));
        // Waits 0 to 24 ms against a login delay of 0 to 19 ms, so closes fall on both sides of
        // the acknowledgement. The thread sleeps and does not pump, so events queued by the
        // connection meanwhile are still undelivered when the close is posted.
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

// Delivers a close request for one connection just before its
// EVT_BIND_PROTOCOL_HANDLER: the receive thread has queued that event and is
// waiting for its handler at that very moment.
class CloseBeforeBind : public wxEventFilter {
public:
    // A registered filter sees each event before its handlers do. The destructor has to take it
    // out again, since wxWidgets keeps only a pointer to it.
    explicit CloseBeforeBind(uint16_t target) : target(target) { wxEvtHandler::AddFilter(this); }
    ~CloseBeforeBind() override { wxEvtHandler::RemoveFilter(this); }

    int FilterEvent(wxEvent& event) override
    {
        // The type is checked first because the cast to wxThreadEvent is valid only for such an
        // event. The event's id tells what it is about, and its integer names the connection.
        if (event.GetEventType() == wxEVT_THREAD && event.GetId() == EVT_BIND_PROTOCOL_HANDLER &&
            static_cast<wxThreadEvent&>(event).GetInt() == target && !done) {
            // Set before the nested ProcessEvent, which passes through this filter again, so the
            // close is delivered once only.
            done = true;
            wxThreadEvent close(wxEVT_THREAD, EVT_CLOSE_CONNECTION);
            close.SetInt(target);
            // Processed on the spot: when the call returns, the close has been handled and the
            // bind event has still not been delivered. A posted event would queue up behind it and
            // come too late.
            wxTheApp->ProcessEvent(close);
        }
        // Lets the bind event go on to its normal handling, so the connection receives it after
        // the close.
        return Event_Skip;
    }

    const uint16_t target;
    bool done = false;
};

TEST_F(ConnectionTest, ACloseWhileTheReceiveThreadWaitsForItsHandlerEndsTheConnection)
{
    startManager();
    for (uint16_t id = 1; id <= 5; ++id) {
        SCOPED_TRACE(id);
        // Lives for one round, so exactly one filter with the current id is registered at a time.
        CloseBeforeBind filter(id);
        reportHub("127.0.0.1", hubPort);
        ASSERT_TRUE(waitForState(id, CONN_STATE_CLOSED, 10s));
        EXPECT_TRUE(filter.done) << "the close came while the handler was awaited";
        const std::vector<int> states = stateNumbers(id);
        EXPECT_EQ(std::count(states.begin(), states.end(), CONN_STATE_CLOSED), 1);
        EXPECT_EQ(states.back(), CONN_STATE_CLOSED);
        auto session = hub.waitForSession(id - 1);
        ASSERT_NE(session, nullptr);
        // Once the stream has ended nothing more can arrive, so the zero count below is final and
        // not merely early.
        ASSERT_TRUE(session->waitForEnd(5s));
        EXPECT_EQ(session->count(MSG_CLIENT_READY), 0u) << "no protocol handler after the close";
    }
    EXPECT_EQ(manager->getConnectionCount(), 0u);
}

} // namespace

// The protocol handler end to end against simulated hubs over loopback: the
// hubs' messages become thread events and messages for the client driver,
// and request events become messages to the right hub.
#include "connection/ConnectionManager.h"
#include "connection/ReplyRewrites.h"
#include "connection/TCPTransport.h"
#include "connection/WireMessages.h"
#include "foundation/Payloads.h"
#include "foundation/ThreadEvents.h"
#include "tests/hubsim/HubManagement.h"
#include "tests/hubsim/HubSimulator.h"
#include "tests/support/EventPump.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MemoryApplication.h"
#include "tests/usbdriver/FakeHostController.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<uint8_t>;

// A simulated hub together with what a test needs to talk to it. addHub fills it in order: the
// simulator and its management first, then the port, and last the connection id and session once
// the client is logged in. The simulator's log sink keeps a reference to this object, so its
// address has to stay the same for as long as the hub runs.
struct TestHub {
    std::unique_ptr<hubsim::HubSimulator> sim;
    std::unique_ptr<hubsim::HubManagement> management;
    hubsim::LoginAckScript login;
    uint16_t port = 0;
    // The client's id for the first connection to this hub, stored by addHub when the login is
    // seen. It is not updated when a test connects again, so such a test has to keep the second id
    // itself.
    uint16_t connectionId = 0;
    // The hub's side of that same first connection. After a reconnect the new session has to be
    // fetched with waitForSession(1), because this pointer still names the old one.
    std::shared_ptr<hubsim::HubSession> session;
    // Guards logLines. The simulator's log sink appends while the test may be reading in logged(),
    // so both take this lock.
    std::mutex logMutex;
    std::vector<std::string> logLines;

    // Searches for a substring, so a test can check the stable part of a log line and leave out a
    // number it can't predict, such as a compressed size. It looks once and does not wait, so the
    // line must already have been written.
    bool logged(const std::string& part)
    {
        std::lock_guard<std::mutex> lock(logMutex);
        for (const std::string& line : logLines)
            if (line.find(part) != std::string::npos)
                return true;
        return false;
    }
};

// The client's messages after its login and keep-alive traffic.
std::vector<hubsim::RecordedMessage> requestsOf(const hubsim::HubSession& session)
{
    std::vector<hubsim::RecordedMessage> out;
    for (hubsim::RecordedMessage& m : session.messages()) {
        // Pings and time messages can turn up between any two requests, which would make a
        // comparison of whole lists depend on timing. MSG_CLIENT_READY is let through on purpose:
        // a caller finds it at the front of the list and has to allow for it.
        if (m.type() != MSG_LOGIN && m.type() != MSG_PING && m.type() != MSG_CLIENT_TIME)
            out.push_back(std::move(m));
    }
    return out;
}

// Builds a raw message with exactly this payload, without checking that the payload fits the type.
// That lets tests send too short or unknown messages as easily as good ones.
MessagePtr messageOf(uint8_t type, const Bytes& payload, uint32_t address = 0)
{
    MessagePtr m = newMessage(type, static_cast<uint32_t>(payload.size()), address);
    // The data pointer of an empty vector may be null, and memcpy must not be given a null pointer
    // even for zero bytes.
    if (!payload.empty())
        std::memcpy(msgPayload(m.get()), payload.data(), payload.size());
    return m;
}

// A hub is known to have taken everything sent before it answers this.
constexpr uint32_t kMarkerAddress = 0xFEED;

// The fixture plays both ends. Tests post request events and look at what the hub's session
// recorded, or send messages from the hub and look at the recorded events and at what the fake
// driver takes. Counts in the recorders add up over the whole test, so a test reads the count
// before an action and waits for that count plus one.
class ProtocolHandlerTest : public ::testing::Test {
protected:
    // Written before addHub creates the connection manager, so the value is in place when the
    // manager starts.
    void SetUp() override { app.configWriteString("/General/AutoRefreshLookupPeriod", "30"); }

    void TearDown() override
    {
        // The manager exists only if the test added a hub. Without one there is nothing to shut
        // down, and waiting for EVT_SHUTDOWN would just run into the time limit.
        if (manager) {
            // The recorder has to exist before the shutdown is started, or the event could pass
            // before anybody counted it. The manager is destroyed only after the wait, so its
            // connections have had the chance to end in order.
            EventRecorder done({EVT_SHUTDOWN});
            postEvent(EVT_DRIVER_STOPPED);
            EXPECT_TRUE(done.waitFor(EVT_SHUTDOWN, 1, 30s)) << "shutdown did not end";
            manager.reset();
        }
        // The hubs stop after the client side, so that the connections being shut down still have
        // a living peer.
        for (auto& hub : hubs)
            hub->sim->stop();
        // Delivers what is still queued while the recorders and the driver exist.
        pumpEvents();
        // The slot holds a plain pointer and the unique_ptr owns the driver. Clearing the slot
        // first means it does not point to a destroyed controller at any moment.
        slot.store(nullptr);
        driver.reset();
    }

    // Publishes a client driver the way the engine does: only once it is
    // bound. Its thread takes what the protocol handlers queue for it.
    FakeHostController& startDriver()
    {
        // Call this once per test: a second call would destroy the first driver while the slot
        // still pointed to it. Tests that want the driver to see a connection from its beginning
        // call it before addHub.
        driver = std::make_unique<FakeHostController>(&app, nullptr, nullptr);
        EXPECT_TRUE(driver->bindToDriver(&app));
        slot.store(driver.get());
        return *driver;
    }

    // A new simulated hub with this login; prepare runs before the client
    // connects (devices added there are listed when the client is ready).
    TestHub& addHub(hubsim::LoginAckScript login = {}, const std::function<void(TestHub&)>& prepare = {})
    {
        // The vector holds pointers so that a TestHub keeps its address when a later addHub makes
        // the vector grow. Tests hold references to two hubs at once, and the log sink below holds
        // one too.
        hubs.push_back(std::make_unique<TestHub>());
        TestHub& hub = *hubs.back();
        hub.login = login;
        hub.sim = std::make_unique<hubsim::HubSimulator>();
        hubsim::SessionSettings settings;
        settings.loginAck = login;
        // The login answer has to be set before listen, since a session that starts later takes
        // these defaults.
        hub.sim->setDefaults(settings);
        hub.sim->setLogSink([&hub](const std::string& line) {
            std::lock_guard<std::mutex> lock(hub.logMutex);
            hub.logLines.push_back(line);
        });
        hub.management = std::make_unique<hubsim::HubManagement>(*hub.sim);
        if (prepare)
            prepare(hub);
        // Port 0 lets the system pick a free port, so tests can run side by side. The real number
        // is returned and later identifies this hub among the connection events.
        hub.port = hub.sim->listen("127.0.0.1", 0, false);
        EXPECT_NE(hub.port, 0);
        // The first hub creates the manager and later hubs share it, so one manager serves several
        // connections as in the routing test. By then the recorders are already bound, which the
        // requests recorder depends on.
        if (!manager)
            manager = std::make_unique<ConnectionManager>(&app, slot);
        // Stands in for discovery: the hub is announced with a transport to its loopback port and
        // the serial it will give at login. The manager takes it from there and connects.
        postPayloadEvent(EVT_HUB_FOUND, LookupStateChangePayload(new TCPTransport(-1, &app, "127.0.0.1", hub.port, false),
                                                                 nullptr, wxString::FromUTF8(login.serverSerial)));
        EXPECT_TRUE(pumpEventsUntil(
            [&] {
                // The connection id is not known yet, so the event is matched by port. The state
                // must be exactly connected and logged in; connected alone does not end the wait.
                // The comma expression stores the id and then returns true.
                for (const ConnectionEvent& e : events.payloads<ConnectionEvent>(EVT_CONNECTION_STATE))
                    if (e.port == hub.port && e.state == (CONN_STATE_CONNECTED | CONN_STATE_LOGGED_IN))
                        return hub.connectionId = e.connectionId, true;
                return false;
            },
            15s))
            << "hub " << login.serverSerial << " did not log in";
        // Waiting for MSG_CLIENT_READY gives every test the same starting point: the handler's
        // first message is already in the hub's record, and counts taken afterwards are not
        // disturbed by it.
        hub.session = hub.sim->waitForSession();
        EXPECT_TRUE(hub.session && hub.session->waitForMessage(MSG_CLIENT_READY, 5s));
        return hub;
    }

    // A login that differs from the default in serial, name and UASP support only. Tests with
    // several hubs need distinct serials, because some requests find their hub by serial.
    static hubsim::LoginAckScript loginOf(const std::string& serial, const std::string& name, uint8_t uasp = 0)
    {
        hubsim::LoginAckScript login;
        login.serverSerial = serial;
        login.serverName = name;
        login.uaspSupported = uasp;
        return login;
    }

    // Waits until the hub has taken every request sent to it so far.
    void syncRequests(TestHub& hub)
    {
        // Works because the marker request is posted last and travels over the same ordered
        // connection. Once the hub has counted it, whatever was sent earlier is in the record too.
        // The marker itself stays there as a MSG_CLAIM_PORT, which a test comparing whole lists
        // has to add to its expectation.
        const size_t before = hub.session->count(MSG_CLAIM_PORT);
        postPayloadEvent(EVT_CLAIM_PORT, QualifiedAddressPayload(kMarkerAddress, hub.connectionId));
        ASSERT_TRUE(pumpEventsUntil([&] { return hub.session->count(MSG_CLAIM_PORT) > before; }));
    }

    // Waits until every message the hub sent so far has been dispatched and
    // its events delivered: the hub's answer to a marker comes after them.
    void syncReceived(TestHub& hub)
    {
        // Use this before checking that something did not happen: a count that has not changed
        // proves little while messages may still be on their way. It leaves one more
        // EVT_USE_DEVICE in the recorder. A failed ASSERT here ends only this helper, not the test
        // that called it.
        const size_t before = events.count(EVT_USE_DEVICE);
        hub.session->send(hubsim::buildServerUseDevice(kMarkerAddress));
        ASSERT_TRUE(events.waitFor(EVT_USE_DEVICE, before + 1));
    }

    // Waits for n events of id in all.
    bool waitEvents(int id, size_t n) { return events.waitFor(id, n, 10s); }

    // Declared first and so destroyed last, since the driver, the transports and the manager are
    // all given its address.
    MemoryApplication app;
    // The manager gets a reference to this slot, not the driver itself, so the driver can be
    // published, cleared and swapped while connections are running. It is null until startDriver,
    // which is how a test runs without a client driver.
    ClientDriverSlot slot{nullptr};
    // What the handlers report. It is bound before the manager exists, so even the first
    // connection event is counted.
    EventRecorder events{{EVT_CONNECTION_STATE,
                          EVT_DEVICE_STATE,
                          EVT_BIND_ACK,
                          EVT_UNBIND_ACK,
                          EVT_REUSE_DEVICE_LATER,
                          EVT_DISPLAY_COALESCABLE_MESSAGE_BOX,
                          EVT_DISPLAY_SINGLE_MESSAGE_BOX,
                          EVT_SERVER_CONFIG_CHANGED,
                          EVT_START_SERVER_ADMIN,
                          EVT_REMOTE_EXEC_RESPONSE,
                          EVT_LIST_REVERSE_CLIENTS_ACK,
                          EVT_USE_DEVICE,
                          EVT_LIST_IGNORED_DEVICES_ACK,
                          EVT_GET_TIME_IN_USE_ACK}};
    // Bound before any protocol handler, so it sees a request only when
    // every handler let it go on.
    EventRecorder requests{{EVT_PERFORM_USE_DEVICE, EVT_PERFORM_STOP_USING_DEVICE, EVT_RENAME_SERVER,
                            EVT_RENAME_SERVER_AT_HOST_PORT, EVT_PERFORM_SET_DEVICE_NICKNAME, EVT_SEND_CUSTOM_EVENT,
                            EVT_SET_PORT_POWER, EVT_REQUEST_SERVER_ADMIN, EVT_REMOTE_EXEC_REQUEST,
                            EVT_SET_ADMIN_PASSWORD, EVT_PERFORM_IGNORE_DEVICE, EVT_ADD_REVERSE_CLIENT,
                            EVT_REMOVE_REVERSE_CLIENT, EVT_REMOVE_IGNORED_DEVICE, EVT_LIST_REVERSE_CLIENTS,
                            EVT_LIST_IGNORED_DEVICES, EVT_GET_TIME_IN_USE, EVT_SEND_DEVICE_PASSWORD,
                            EVT_TOGGLE_FINDWELL, EVT_CLAIM_PORT, EVT_RELEASE_PORT}};
    // Members are destroyed in reverse order: the manager goes first, then the hubs, then the
    // driver. TearDown does the same by hand in the normal case; the order here covers whatever it
    // left.
    std::unique_ptr<FakeHostController> driver;
    std::vector<std::unique_ptr<TestHub>> hubs;
    std::unique_ptr<ConnectionManager> manager;
};

// A mass storage disk, class 8 and subclass 6, whose first argument is the speed byte a bind
// answer carries. Protocol 0x50 is bulk-only transport. Each call makes a new object, so a test
// that keeps the pointer can count the releases of that one device.
std::shared_ptr<hubsim::DescriptorDevice> diskDevice(uint8_t protocol = 0x50)
{
    return std::make_shared<hubsim::DescriptorDevice>(2, hubsim::simpleDescriptors(0x0781, 0x5581, 8, 6, protocol),
                                                      "SanDisk", "Ultra", "4C530001");
}

// ---------------------------------------------------------------------------
// Use and release

TEST_F(ProtocolHandlerTest, BindStatusesBecomeResultsAndOnlyStatusOneReachesTheDriver)
{
    struct Case {
        const char* name;
        int32_t status;
        bool device;    // the hub has the device (status 1 then carries its descriptors)
        bool later;     // EVT_REUSE_DEVICE_LATER instead of EVT_BIND_ACK
        int32_t result; // of EVT_BIND_ACK
        bool toDriver;
    };
    // The status the hub answers with and what becomes of it: 1 gives result 0, -1 gives 1, -7
    // gives 6, -8 gives 7, and values without a meaning of their own give 4. Status -6 takes
    // another road and asks for a later retry. The last row repeats the first to show that the
    // refusals in between left nothing behind.
    const Case cases[] = {
        {"bound", 1, true, false, 0, true},
        {"bound but no descriptors", 1, false, false, 1, false},
        {"hub failed", -1, true, false, 1, false},
        {"busy, use later", -6, true, true, 0, false},
        {"password needed", -7, true, false, 6, false},
        {"password wrong", -8, true, false, 7, false},
        {"zero", 0, true, false, 4, false},
        {"minus two", -2, true, false, 4, false},
        {"two", 2, true, false, 4, false},
        {"bound again", 1, true, false, 0, true},
    };
    FakeHostController& taker = startDriver();
    LogCapture logs;
    TestHub& hub = addHub();
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        // Each row has its own address, so a late answer can't be mistaken for the next row's. Row
        // 1 is address 11, the one named in the log check at the end.
        const uint32_t address = 10 + static_cast<uint32_t>(i);
        if (c.device)
            hub.sim->devices().add(address, diskDevice());
        // The status is scripted before the request is posted, because the hub answers as soon as
        // the request arrives.
        hub.management->scriptBindStatus(address, c.status);
        const size_t acks = events.count(EVT_BIND_ACK);
        const size_t later = events.count(EVT_REUSE_DEVICE_LATER);
        postPayloadEvent(EVT_PERFORM_USE_DEVICE, QualifiedAddressPayload(address, hub.connectionId));
        if (c.later) {
            ASSERT_TRUE(waitEvents(EVT_REUSE_DEVICE_LATER, later + 1));
            const auto reuse = events.payloads<QualifiedAddressPayload>(EVT_REUSE_DEVICE_LATER).back();
            EXPECT_EQ(reuse.address, address);
            EXPECT_EQ(reuse.connectionId, hub.connectionId);
            // The bind acknowledgement would have come from the same message as the retry event.
            // Syncing first makes sure that message is completely handled before its absence is
            // checked.
            syncReceived(hub);
            EXPECT_EQ(events.count(EVT_BIND_ACK), acks) << "-6 gives no bind acknowledgement";
        } else {
            ASSERT_TRUE(waitEvents(EVT_BIND_ACK, acks + 1));
            const BindAckEvent ack = events.payloads<BindAckEvent>(EVT_BIND_ACK).back();
            EXPECT_EQ(ack.address, address);
            EXPECT_EQ(ack.connectionId, hub.connectionId);
            EXPECT_EQ(ack.result, c.result);
        }
        if (c.toDriver) {
            // Anything refused before would be taken here first.
            const auto taken = taker.take();
            ASSERT_TRUE(taken);
            EXPECT_EQ(taken->type(), MSG_DEVICE_BIND);
            EXPECT_EQ(taken->address(), address);
            EXPECT_EQ(taken->connectionId, hub.connectionId);
            const Bytes descriptors = diskDevice()->descriptors();
            // After the 33 header bytes come four bytes, then the speed byte at 37, then the
            // descriptors from 38 on. The driver gets the hub's message as it is, so the
            // descriptors must match those of a fresh disk byte for byte.
            ASSERT_EQ(taken->bytes.size(), 33 + 5 + descriptors.size());
            EXPECT_EQ(taken->bytes[37], 2) << "speed";
            EXPECT_TRUE(std::equal(descriptors.begin(), descriptors.end(), taken->bytes.begin() + 38));
        }
    }
    // Nothing can be waited for here, so the test gives a stray message 100 ms to show itself.
    EXPECT_FALSE(taker.take(100ms)) << "nothing else reached the driver";
    pumpEvents();
    EXPECT_TRUE(logs.contains("bind answer for device 11 carries no descriptors"));
    // Address 10 was bound in the first row and has not been released, so the hub must still have
    // it assigned to this session.
    EXPECT_EQ(hub.sim->devices().boundSession(10), hub.session->id());
}

TEST_F(ProtocolHandlerTest, APasswordProtectedDeviceIsUsedAfterTheRightPassword)
{
    FakeHostController& taker = startDriver();
    TestHub& hub = addHub();
    hub.sim->devices().add(20, diskDevice());
    // The password is pa\ss, with a backslash of its own, which makes the place of the split
    // matter.
    hub.management->setDevicePassword(20, "user", "pa\\ss");

    struct Step {
        const char* password; // null: none sent before the use
        int32_t result;
    };
    // Without a password the hub asks for one (6), and a wrong one is refused (7). The bare pa\ss
    // is also refused, since it is read as user pa with password ss. With the user name in front
    // the first backslash is the separator and the second stays in the password.
    const Step steps[] = {{nullptr, 6}, {"user\\wrong", 7}, {"pa\\ss", 7}, {"user\\pa\\ss", 0}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.password ? step.password : "(none)");
        // The password is posted before the use and both go over the same connection, so the hub
        // has checked it by the time it decides on the bind.
        if (step.password != nullptr)
            postPayloadEvent(EVT_SEND_DEVICE_PASSWORD, AddressConnIdStringPayload(20, hub.connectionId, step.password));
        const size_t acks = events.count(EVT_BIND_ACK);
        postPayloadEvent(EVT_PERFORM_USE_DEVICE, QualifiedAddressPayload(20, hub.connectionId));
        ASSERT_TRUE(waitEvents(EVT_BIND_ACK, acks + 1));
        EXPECT_EQ(events.payloads<BindAckEvent>(EVT_BIND_ACK).back().result, step.result);
    }
    const auto taken = taker.take();
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->type(), MSG_DEVICE_BIND);
    const auto checks = hub.management->passwordChecks();
    // Four steps give three checks, because the first step sent no password at all.
    ASSERT_EQ(checks.size(), 3u);
    EXPECT_FALSE(checks[0].accepted);
    EXPECT_FALSE(checks[1].accepted) << "split at its backslash: user pa, password ss";
    EXPECT_TRUE(checks[2].accepted);
}

TEST_F(ProtocolHandlerTest, DevicePasswordsTravelAsMd5HexWithTheUserNameSplitAtTheFirstBackslash)
{
    struct Case {
        const char* input;
        std::string userName;
        std::string password;
    };
    // The first backslash separates the user name from the password and later ones belong to the
    // password: bob\pa\ss is user bob with password pa\ss. No backslash and a leading one both
    // mean an empty user name. The last row has letters that take two bytes in UTF-8, since
    // lengths and hashes are taken over bytes.
    const Case cases[] = {
        {"secret", "", "secret"},
        {"bob\\secret", "bob", "secret"},
        {"bob\\pa\\ss", "bob", "pa\\ss"},
        {"bob\\", "bob", ""},
        {"\\secret", "", "secret"},
        {"j\xc3\xb6rg\\p\xc3\xa4ss", "j\xc3\xb6rg", "p\xc3\xa4ss"},
    };
    TestHub& hub = addHub();
    // The hub has to know all the passwords before the first one arrives, or its checks would
    // refuse them.
    for (size_t i = 0; i < std::size(cases); ++i)
        hub.management->setDevicePassword(30 + static_cast<uint32_t>(i), cases[i].userName, cases[i].password);
    for (size_t i = 0; i < std::size(cases); ++i)
        postPayloadEvent(EVT_SEND_DEVICE_PASSWORD, AddressConnIdStringPayload(30 + static_cast<uint32_t>(i),
                                                                              hub.connectionId,
                                                                              wxString::FromUTF8(cases[i].input)));
    ASSERT_TRUE(pumpEventsUntil([&] { return hub.session->count(MSG_DEVICE_PASSWORD) == std::size(cases); }));
    const auto sent = hub.session->messages(MSG_DEVICE_PASSWORD);
    const auto checks = hub.management->passwordChecks();
    ASSERT_EQ(checks.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.input);
        EXPECT_EQ(sent[i].address(), 30 + i);
        // The payload is 32 hex digits followed by the user name without a terminator. For bob
        // that is 35 bytes. The name in the last row has four letters but five bytes, which gives
        // 37.
        EXPECT_EQ(sent[i].length(), 32 + c.userName.size());
        // The hash covers the password alone, in UTF-8. The user name travels in the clear behind
        // it.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(sent[i].payload()), 32), hubsim::md5Hex(c.password));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(sent[i].payload() + 32), c.userName.size()), c.userName);
        EXPECT_TRUE(checks[i].accepted);
    }
    EXPECT_EQ(hubsim::md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e") << "a trailing backslash hashes nothing";
}

TEST_F(ProtocolHandlerTest, UnbindAnswersReachTheDriverAndTheEngineButFailuresOnlyTheUser)
{
    FakeHostController& taker = startDriver();
    TestHub& hub = addHub();
    struct Case {
        const char* name;
        std::optional<int32_t> scripted; // none: the hub decides (releases its bound device)
        bool kick;                       // the hub takes the device away unasked
        std::optional<int32_t> ackStatus; // none: only the unsharing error
    };
    // A status of zero or more means the device is gone for this client: the engine gets the
    // status and the driver gets the message. A negative one means the device is still in use, so
    // the driver must not hear of it and the user sees an error. A device taken away unasked
    // arrives as status 2.
    const Case cases[] = {
        {"released on request", std::nullopt, false, 0},
        {"scripted 0", 0, false, 0},
        {"taken away (2)", 2, false, 2},
        {"released with 5", 5, false, 5},
        {"failed (-1)", -1, false, std::nullopt},
        {"failed (-19)", -19, false, std::nullopt},
        {"kicked off unasked", std::nullopt, true, 2},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const uint32_t address = 40 + static_cast<uint32_t>(i);
        auto device = diskDevice();
        hub.sim->devices().add(address, device);
        const size_t acks = events.count(EVT_BIND_ACK);
        postPayloadEvent(EVT_PERFORM_USE_DEVICE, QualifiedAddressPayload(address, hub.connectionId));
        ASSERT_TRUE(waitEvents(EVT_BIND_ACK, acks + 1));
        // The bind has to be taken out of the driver's queue first, or the next take would return
        // it in place of the unbind.
        ASSERT_TRUE(taker.take()); // the bind

        const size_t unbinds = events.count(EVT_UNBIND_ACK);
        const size_t boxes = events.count(EVT_DISPLAY_COALESCABLE_MESSAGE_BOX);
        const size_t removals = taker.removals.size();
        if (c.kick) {
            ASSERT_TRUE(hub.management->kickOff(address));
        } else {
            // Without a scripted status the hub does the real release and answers with its result,
            // which is 0 here.
            if (c.scripted)
                hub.management->scriptUnbindStatus(address, *c.scripted);
            postPayloadEvent(EVT_PERFORM_STOP_USING_DEVICE, QualifiedAddressPayload(address, hub.connectionId));
        }
        if (c.ackStatus) {
            ASSERT_TRUE(waitEvents(EVT_UNBIND_ACK, unbinds + 1));
            const UnbindAckEvent ack = events.payloads<UnbindAckEvent>(EVT_UNBIND_ACK).back();
            EXPECT_EQ(ack.address, address);
            EXPECT_EQ(ack.connectionId, hub.connectionId);
            EXPECT_EQ(ack.status, *c.ackStatus);
            const auto taken = taker.take();
            ASSERT_TRUE(taken);
            EXPECT_EQ(taken->type(), MSG_DEVICE_UNBIND);
            EXPECT_EQ(taken->address(), address);
        } else {
            ASSERT_TRUE(waitEvents(EVT_DISPLAY_COALESCABLE_MESSAGE_BOX, boxes + 1));
            const MessageBoxEvent box =
                events.payloads<MessageBoxEvent>(EVT_DISPLAY_COALESCABLE_MESSAGE_BOX).back();
            EXPECT_EQ(box.message, "There was an error unsharing this device");
            // The negative number itself is not shown to the user. Both failing rows give this
            // same text and style.
            EXPECT_EQ(box.style, 516);
            // An acknowledgement for the failed unbind would have been delivered by now, so the
            // unchanged count means there was none.
            syncReceived(hub);
            EXPECT_EQ(events.count(EVT_UNBIND_ACK), unbinds);
        }
        if (!c.kick) {
            // The local disks go before the hub is asked to let the device go.
            ASSERT_EQ(taker.removals.size(), removals + 1);
            // The driver is told to prepare the removal for exactly this device on this
            // connection. A kick has no such step, as the hub has already taken the device when
            // the client hears of it.
            EXPECT_EQ(taker.removals.back().address, address);
            EXPECT_EQ(taker.removals.back().connectionId, hub.connectionId);
            const auto stop = hub.session->messages(MSG_STOP_USING_DEVICE).back();
            EXPECT_EQ(stop.address(), address);
            // Compares the time the driver was asked with the time the request reached the hub. If
            // the order were turned round, a disk could lose its device while the system was still
            // writing to it.
            EXPECT_LT(taker.removals.back().when, stop.arrival);
        }
        // A failed unbind must leave the device with the client, so the hub has not released it.
        // Every other row releases it exactly once.
        EXPECT_EQ(device->releases(), c.ackStatus ? 1 : 0);
    }
    EXPECT_FALSE(taker.take(100ms));
}

TEST_F(ProtocolHandlerTest, WithoutAClientDriverRequestsStillGoAndRepliesAreFreed)
{
    // startDriver is not called, so the slot stays null for the whole test.
    TestHub& hub = addHub();
    hub.sim->devices().add(3, diskDevice());
    postPayloadEvent(EVT_PERFORM_USE_DEVICE, QualifiedAddressPayload(3, hub.connectionId));
    ASSERT_TRUE(waitEvents(EVT_BIND_ACK, 1));
    EXPECT_EQ(events.payloads<BindAckEvent>(EVT_BIND_ACK).back().result, 0);
    // A reply meant for a driver that is not there. It goes out before the unbind answer on the
    // same connection, so the acknowledgement below shows that the handler got past it.
    hub.session->send(messageOf(MSG_BULK_INT_TRANSFER_ACK, Bytes(4), 3));
    postPayloadEvent(EVT_PERFORM_STOP_USING_DEVICE, QualifiedAddressPayload(3, hub.connectionId));
    ASSERT_TRUE(waitEvents(EVT_UNBIND_ACK, 1));
    EXPECT_EQ(hub.session->count(MSG_STOP_USING_DEVICE), 1u);
    // Zero means that no session has the device any more.
    EXPECT_EQ(hub.sim->devices().boundSession(3), 0);
}

TEST_F(ProtocolHandlerTest, ADeviceOfAClientThatWentAwayIsFreeForItsNextConnection)
{
    // The next ping finds the reset stream and closes the connection.
    app.configWriteString("/Transport/PingInterval", "1");
    FakeHostController& taker = startDriver();
    TestHub& hub = addHub();
    auto device = diskDevice();
    hub.sim->devices().add(1, device);
    postPayloadEvent(EVT_PERFORM_USE_DEVICE, QualifiedAddressPayload(1, hub.connectionId));
    ASSERT_TRUE(waitEvents(EVT_BIND_ACK, 1));
    ASSERT_TRUE(taker.take());

    // Kept apart because the second login must be told from the first, and both come from the same
    // port.
    const uint16_t first = hub.connectionId;
    // Breaks the stream from the hub's side without a goodbye, so the client has to find out by
    // itself.
    hub.session->reset();
    ASSERT_TRUE(pumpEventsUntil([&] {
        for (const ConnectionEvent& e : events.payloads<ConnectionEvent>(EVT_CONNECTION_STATE))
            if (e.connectionId == first && e.state == CONN_STATE_CLOSED)
                return true;
        return false;
    }));
    // The driver hears of the closed connection: one unbind per device in use
    // and the close itself.
    const auto unbound = taker.take();
    ASSERT_TRUE(unbound);
    EXPECT_EQ(unbound->type(), MSG_DEVICE_UNBIND);
    EXPECT_EQ(unbound->address(), 1u);
    EXPECT_EQ(unbound->connectionId, first);
    const auto closed = taker.take();
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->type(), MSG_CONNECTION_CLOSED);

    // The simulator is still listening on its port, so the same hub can be announced again with
    // the same serial. The lost connection must not stand in the way of the new one.
    postPayloadEvent(EVT_HUB_FOUND, LookupStateChangePayload(new TCPTransport(-1, &app, "127.0.0.1", hub.port, false),
                                                             nullptr, wxString::FromUTF8(hub.login.serverSerial)));
    uint16_t second = 0;
    ASSERT_TRUE(pumpEventsUntil([&] {
        // The old login event is still in the recorder, so the test asks for an id other than the
        // first.
        for (const ConnectionEvent& e : events.payloads<ConnectionEvent>(EVT_CONNECTION_STATE))
            if (e.connectionId != first && e.state == (CONN_STATE_CONNECTED | CONN_STATE_LOGGED_IN))
                return second = e.connectionId, true;
        return false;
    }));
    const auto session = hub.sim->waitForSession(1);
    ASSERT_TRUE(session && session->waitForMessage(MSG_CLIENT_READY, 5s));
    postPayloadEvent(EVT_PERFORM_USE_DEVICE, QualifiedAddressPayload(1, second));
    // The recorder counts over the whole test, so the second bind is acknowledgement number two.
    ASSERT_TRUE(waitEvents(EVT_BIND_ACK, 2));
    const BindAckEvent ack = events.payloads<BindAckEvent>(EVT_BIND_ACK).back();
    EXPECT_EQ(ack.connectionId, second);
    EXPECT_EQ(ack.result, 0);
    // The one release comes from the lost connection. The new use must not cause another, and the
    // device now belongs to the second session.
    EXPECT_EQ(device->releases(), 1);
    EXPECT_EQ(hub.sim->devices().boundSession(1), session->id());
}

// ---------------------------------------------------------------------------
// The device list

TEST_F(ProtocolHandlerTest, DeviceInfoIsReadGateByGate)
{
    TestHub& hub = addHub(loginOf("HUB-GATES", "gates"));
    // Every field gets a value that differs from its empty default, so a field that was skipped or
    // read from the wrong place shows up in the comparison.
    hubsim::DeviceInfoScript full;
    full.idVendor = 0x046d;
    full.idProduct = 0xc52b;
    full.vendor = "Logitech";
    full.product = "Receiver";
    full.flags = 3;
    full.boundConnectionUUID = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    full.boundConnectionIp = {192, 0, 2, 7};
    full.nickname = "mouse";
    full.numConfigurations = 1;
    full.numInterfacesInFirstConfiguration = 2;
    full.firstInterfaceClass = 3;
    full.firstInterfaceSubClass = 1;
    full.firstInterfaceProtocol = 2;
    full.clientId = "client-7";
    full.boundConnectionIp6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
    full.deviceSerial = "SER-1";
    full.boundClientHostname = "laptop";
    full.hideClientInfo = 1;

    struct Case {
        uint32_t length;
        bool clientId, ip6, serial, hostname, hide;
    };
    // Lengths around each gate of the payload. The fixed part is 226 bytes; then come the client
    // id with 64 (290), the IPv6 address with 16 (306), the serial with 128 (434), the host name
    // with 64 (498) and one last byte (499). One byte less than a gate leaves that field empty, as
    // 289 does for the client id. Bytes beyond the known layout, as in 600, change nothing.
    const Case cases[] = {
        {226, false, false, false, false, false}, {289, false, false, false, false, false},
        {290, true, false, false, false, false},  {305, true, false, false, false, false},
        {306, true, true, false, false, false},   {433, true, true, false, false, false},
        {434, true, true, true, false, false},    {497, true, true, true, false, false},
        {498, true, true, true, true, false},     {499, true, true, true, true, true},
        {600, true, true, true, true, true},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.length);
        hubsim::DeviceInfoScript script = full;
        script.address = 100 + static_cast<uint32_t>(i);
        script.length = c.length;
        const size_t before = events.count(EVT_DEVICE_STATE);
        hub.session->send(hubsim::buildDeviceInfo(script));
        ASSERT_TRUE(waitEvents(EVT_DEVICE_STATE, before + 1));
        const DeviceEvent e = events.payloads<DeviceEvent>(EVT_DEVICE_STATE).back();
        EXPECT_EQ(e.address, script.address);
        EXPECT_EQ(e.connectionId, hub.connectionId);
        EXPECT_EQ(e.idVendor, 0x046d);
        EXPECT_EQ(e.idProduct, 0xc52b);
        EXPECT_EQ(e.vendor, "Logitech");
        EXPECT_EQ(e.product, "Receiver");
        EXPECT_EQ(e.state, 3);
        EXPECT_EQ(e.boundConnectionUUID, full.boundConnectionUUID);
        EXPECT_EQ(e.boundConnectionIp, full.boundConnectionIp);
        EXPECT_EQ(e.nickname, "mouse");
        EXPECT_EQ(e.numConfigurations, 1);
        EXPECT_EQ(e.numInterfacesInFirstConfiguration, 2);
        EXPECT_EQ(e.firstInterfaceClass, 3);
        EXPECT_EQ(e.firstInterfaceSubClass, 1);
        EXPECT_EQ(e.firstInterfaceProtocol, 2);
        // The message carries none of these four values. They come from the connection it arrived
        // on: the hub's login, and the loopback interface the connection runs over.
        EXPECT_EQ(e.serverSerial, "HUB-GATES");
        EXPECT_EQ(e.serverName, "gates");
        EXPECT_EQ(e.serverInterfaceName, "lo");
        EXPECT_EQ(e.connectionUUID, hub.login.uuid);
        // A field that is not there is reported empty. What comes before it must still be read as
        // usual.
        EXPECT_EQ(e.clientId, c.clientId ? "client-7" : "");
        EXPECT_EQ(e.boundConnectionIp6, c.ip6 ? full.boundConnectionIp6 : Bytes16{});
        EXPECT_EQ(e.deviceSerial, c.serial ? "SER-1" : "");
        EXPECT_EQ(e.boundClientHostname, c.hostname ? "laptop" : "");
        EXPECT_EQ(e.hideClientInfo, c.hide);
    }
}

TEST_F(ProtocolHandlerTest, DeviceStateTakesTwoFlagBitsAndShortListingsAreDropped)
{
    LogCapture logs;
    TestHub& hub = addHub();
    struct Case {
        uint8_t flags;
        uint8_t state;
    };
    // The state is the lowest two bits of the flags. For example 0x06 is binary 110, which leaves
    // 10, so 2; 0xFC has neither bit set and gives 0.
    const Case cases[] = {{0x00, 0}, {0x01, 1}, {0x02, 2}, {0x03, 3}, {0x06, 2}, {0xFC, 0}, {0xFF, 3}};
    for (const Case& c : cases) {
        hubsim::DeviceInfoScript script;
        script.address = 7;
        script.flags = c.flags;
        script.length = 226;
        const size_t before = events.count(EVT_DEVICE_STATE);
        hub.session->send(hubsim::buildDeviceInfo(script));
        ASSERT_TRUE(waitEvents(EVT_DEVICE_STATE, before + 1));
        EXPECT_EQ(events.payloads<DeviceEvent>(EVT_DEVICE_STATE).back().state, c.state) << int(c.flags);
    }
    // Shorter than the fixed part: nothing is read past the message.
    hubsim::DeviceInfoScript shortScript;
    shortScript.address = 8;
    // One byte less than the fixed part of 226. With the 33 header bytes the message has 258,
    // which is the number in the log line.
    shortScript.length = 225;
    const size_t before = events.count(EVT_DEVICE_STATE);
    hub.session->send(hubsim::buildDeviceInfo(shortScript));
    syncReceived(hub);
    EXPECT_EQ(events.count(EVT_DEVICE_STATE), before);
    EXPECT_TRUE(logs.contains("MSG_DEVICE_INFO of 258 bytes is shorter than its layout, dropped"));
}

TEST_F(ProtocolHandlerTest, TheHubListsItsDevicesAndTheirUseToEveryClient)
{
    TestHub& hub = addHub(loginOf("HUB-LIST", "lister"), [](TestHub& h) {
        // Added before the client connects, so both devices are in the list the hub sends once the
        // client is ready.
        h.sim->devices().add(1, diskDevice());
        h.sim->devices().add(2, std::make_shared<hubsim::DescriptorDevice>(
                                    0, hubsim::simpleDescriptors(0x046d, 0xc077, 3, 1, 2), "Logitech", "Mouse", ""));
        hubsim::DeviceListing listing;
        listing.nickname = "office mouse";
        listing.clientId = "id-2";
        // Long enough for the client id, which ends at 290, and too short for the serial, which
        // would need 434.
        listing.length = 290;
        h.management->setListing(2, listing);
    });
    ASSERT_TRUE(waitEvents(EVT_DEVICE_STATE, 2));
    auto listed = events.payloads<DeviceEvent>(EVT_DEVICE_STATE);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].address, 1u);
    EXPECT_EQ(listed[0].idVendor, 0x0781);
    EXPECT_EQ(listed[0].vendor, "SanDisk");
    EXPECT_EQ(listed[0].deviceSerial, "4C530001");
    EXPECT_EQ(listed[0].firstInterfaceClass, 8);
    // Present but not in use. After the bind below the hub sends the device again with state 3,
    // and after its removal with state 0.
    EXPECT_EQ(listed[0].state, 1);
    EXPECT_EQ(listed[1].address, 2u);
    EXPECT_EQ(listed[1].product, "Mouse");
    EXPECT_EQ(listed[1].nickname, "office mouse");
    EXPECT_EQ(listed[1].clientId, "id-2");
    EXPECT_EQ(listed[1].deviceSerial, "") << "length 290 carries no serial";

    postPayloadEvent(EVT_PERFORM_USE_DEVICE, QualifiedAddressPayload(1, hub.connectionId));
    ASSERT_TRUE(waitEvents(EVT_DEVICE_STATE, 3));
    const DeviceEvent inUse = events.payloads<DeviceEvent>(EVT_DEVICE_STATE).back();
    EXPECT_EQ(inUse.state, 3);
    // The device names its user by connection UUID. A client knows a device as its own when that
    // UUID is the one of its own connection.
    EXPECT_EQ(inUse.boundConnectionUUID, inUse.connectionUUID) << "in use by this client";
    EXPECT_EQ(inUse.boundConnectionIp, (Bytes4{127, 0, 0, 1}));
    char host[256] = {};
    // The system may cut a long name without writing a terminator. The buffer starts as zeros and
    // its last byte is not offered, so the text ends in every case.
    gethostname(host, sizeof host - 1);
    // The hub shows the name without its domain, so what follows the first dot is left out on this
    // side too.
    EXPECT_EQ(inUse.boundClientHostname, wxString::FromUTF8(host).BeforeFirst('.'));

    hub.management->removeDevice(2);
    ASSERT_TRUE(waitEvents(EVT_DEVICE_STATE, 4));
    const DeviceEvent gone = events.payloads<DeviceEvent>(EVT_DEVICE_STATE).back();
    EXPECT_EQ(gone.address, 2u);
    EXPECT_EQ(gone.state, 0);
}

// ---------------------------------------------------------------------------
// The hub's settings and notices

TEST_F(ProtocolHandlerTest, ConfigurationChangesAreReadGateByGate)
{
    LogCapture logs;
    TestHub& hub = addHub(loginOf("HUB-CFG", "before"));
    hubsim::ConfigChangedScript full;
    full.serverName = "after";
    full.serverSerial = "HUB-CFG";
    full.findwellAvailable = 1;
    // Sent as 2 to show that the field is read as a yes or no: the event is expected to hold plain
    // true.
    full.findwellEnabled = 2;
    full.findwellId = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
    full.findwellPin = 123456;
    full.findwellAuthorized = 1;
    struct Case {
        uint32_t length;
        bool emptyName;
        bool findwell, pin;
    };
    // The fixed part is 169 bytes. The two Findwell bytes and the 16-byte id follow as one group
    // that counts from 187 on. The four bytes of the PIN and its authorization byte are a second
    // group: at 191 the PIN is whole, but it is ignored because the byte after it is missing.
    const Case cases[] = {
        {169, false, false, false}, {186, false, false, false}, {187, false, true, false}, {190, false, true, false},
        {191, false, true, false},  {192, false, true, true},   {192, true, true, true},   {300, false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        hubsim::ConfigChangedScript script = full;
        script.length = c.length;
        // Overwrites the byte at message offset 33, the first of the name. The name then starts
        // with its terminator and reads as empty, while the serial behind it stays as it was.
        if (c.emptyName)
            script.patches[33] = {0};
        const size_t before = events.count(EVT_SERVER_CONFIG_CHANGED);
        hub.session->send(hubsim::buildConfigChanged(script));
        ASSERT_TRUE(waitEvents(EVT_SERVER_CONFIG_CHANGED, before + 1));
        const ServerConfigChangedEvent e = events.payloads<ServerConfigChangedEvent>(EVT_SERVER_CONFIG_CHANGED).back();
        EXPECT_EQ(e.connectionId, hub.connectionId);
        EXPECT_EQ(e.serverName, c.emptyName ? "" : "after");
        EXPECT_EQ(e.serverSerial, "HUB-CFG");
        EXPECT_EQ(e.findwellAvailable, c.findwell);
        EXPECT_EQ(e.findwellEnabled, c.findwell);
        EXPECT_EQ(e.findwellId, c.findwell ? full.findwellId : Bytes16{});
        EXPECT_EQ(e.findwellPin, c.pin ? 123456u : 0u);
        EXPECT_EQ(e.findwellAuthorized, c.pin ? 1 : 0);
    }
    const size_t before = events.count(EVT_SERVER_CONFIG_CHANGED);
    hubsim::ConfigChangedScript shortScript = full;
    // One byte below the fixed part. With the header that makes the 201 bytes in the log line.
    shortScript.length = 168;
    hub.session->send(hubsim::buildConfigChanged(shortScript));
    syncReceived(hub);
    EXPECT_EQ(events.count(EVT_SERVER_CONFIG_CHANGED), before);
    EXPECT_TRUE(logs.contains("MSG_SERVER_CONFIG_CHANGED of 201 bytes is shorter than its layout, dropped"));

    // A rename goes to the hub, which announces its new name; the connection
    // takes it over.
    postPayloadEvent(EVT_RENAME_SERVER, RenameServerPayload("HUB-CFG", "renamed"));
    // The short message added no event, so the count from before it still holds and the next event
    // is the one the rename caused.
    ASSERT_TRUE(waitEvents(EVT_SERVER_CONFIG_CHANGED, before + 1));
    EXPECT_EQ(events.payloads<ServerConfigChangedEvent>(EVT_SERVER_CONFIG_CHANGED).back().serverName, "renamed");
    // The change of name also goes out as a connection event, and that comes after the
    // configuration event, so it needs a wait of its own.
    EXPECT_TRUE(pumpEventsUntil([&] {
        return events.payloads<ConnectionEvent>(EVT_CONNECTION_STATE).back().serverName == "renamed";
    }));
}

TEST_F(ProtocolHandlerTest, NoticesByKeyAreTranslatedAndNamedByHubNoticesByTextShownAsTheyAre)
{
    TestHub& hub = addHub();
    // A notice by key gets the hub's address appended, so the user can tell which of several hubs
    // it came from. A key without a translation is shown as it stands, with the same ending.
    const wxString where = wxString::Format(" (127.0.0.1:%d)", hub.port);
    hubsim::HubManagement::sendNoticeKey(*hub.session, "AUTO_FIND_HUBS_MENU_ITEM");
    hubsim::HubManagement::sendNoticeKey(*hub.session, "NO_SUCH_KEY_ANYWHERE");
    ASSERT_TRUE(waitEvents(EVT_DISPLAY_COALESCABLE_MESSAGE_BOX, 2));
    const auto keyed = events.payloads<MessageBoxEvent>(EVT_DISPLAY_COALESCABLE_MESSAGE_BOX);
    EXPECT_EQ(keyed[0].message, "Auto-Find Hubs" + where);
    EXPECT_EQ(keyed[0].style, 2052);
    EXPECT_EQ(keyed[1].message, "NO_SUCH_KEY_ANYWHERE" + where);

    // The percent sign matters: a text used as a format string would lose it or read arguments
    // that are not there.
    MessagePtr text = hubsim::buildServerMessageText("Maintenance at noon, 100% sure");
    // The text begins 32 bytes into the payload, at message offset 65. Filling the space before it
    // with letters shows that none of them reach the message box.
    std::memset(text.get() + 33, 'Z', 32); // bytes the client skips
    hub.session->send(std::move(text));
    ASSERT_TRUE(waitEvents(EVT_DISPLAY_SINGLE_MESSAGE_BOX, 1));
    const MessageBoxEvent shown = events.payloads<MessageBoxEvent>(EVT_DISPLAY_SINGLE_MESSAGE_BOX).back();
    EXPECT_EQ(shown.message, "Maintenance at noon, 100% sure");
    EXPECT_EQ(shown.style, 2052);

    // A text without its terminator ends at the end of the message.
    hub.session->send(messageOf(MSG_SERVER_MESSAGE_TEXT, Bytes(32, 'x')));
    // The first of these two messages has just the 32 skipped bytes, which is the shortest
    // accepted length and gives an empty text. The second has three characters after them and no
    // zero behind, so reading must stop at the length in the header.
    Bytes unterminated(35, 0);
    std::memcpy(&unterminated[32], "end", 3);
    hub.session->send(messageOf(MSG_SERVER_MESSAGE_TEXT, unterminated));
    ASSERT_TRUE(waitEvents(EVT_DISPLAY_SINGLE_MESSAGE_BOX, 3));
    const auto all = events.payloads<MessageBoxEvent>(EVT_DISPLAY_SINGLE_MESSAGE_BOX);
    EXPECT_EQ(all[1].message, "");
    EXPECT_EQ(all[2].message, "end");
}

// A frame of some hundred kilobytes can carry a text of tens of megabytes;
// what the client shows, logs or formats is cut first, and the hub's close
// does not wait for work over the whole text.
TEST_F(ProtocolHandlerTest, AHubsHugeTextsAreCutBeforeAnythingWorksOnThem)
{
    TestHub& hub = addHub();
    constexpr size_t kBombs = 4;
    // 40 MiB, made of one repeated letter. The messages alternate between the text and the key
    // kind, so each way to a message box gets two.
    constexpr uint32_t kHuge = 40u << 20;
    for (size_t i = 0; i < kBombs; ++i) {
        MessagePtr bomb = newMessage(i % 2 == 0 ? MSG_SERVER_MESSAGE_TEXT : MSG_SERVER_MESSAGE_KEY, kHuge);
        ASSERT_NE(bomb, nullptr);
        std::memset(msgPayload(bomb.get()), 'A' + static_cast<int>(i), kHuge); // compresses to a small frame
        hub.session->send(std::move(bomb));
    }
    ASSERT_TRUE(events.waitFor(EVT_DISPLAY_SINGLE_MESSAGE_BOX, kBombs / 2, 60s));
    ASSERT_TRUE(events.waitFor(EVT_DISPLAY_COALESCABLE_MESSAGE_BOX, kBombs / 2, 60s));
    const wxString where = wxString::Format(" (127.0.0.1:%d)", hub.port);
    for (const MessageBoxEvent& shown : events.payloads<MessageBoxEvent>(EVT_DISPLAY_SINGLE_MESSAGE_BOX)) {
        EXPECT_EQ(shown.message.length(), kMaxHubTextBytes + std::strlen(kCutTextMark));
        EXPECT_TRUE(shown.message.EndsWith(kCutTextMark));
    }
    for (const MessageBoxEvent& shown : events.payloads<MessageBoxEvent>(EVT_DISPLAY_COALESCABLE_MESSAGE_BOX)) {
        // The address is appended after the cut, so it is complete even when the notice itself is
        // not.
        EXPECT_EQ(shown.message.length(), kMaxHubTextBytes + std::strlen(kCutTextMark) + where.length());
        EXPECT_TRUE(shown.message.EndsWith(wxString(kCutTextMark) + where));
    }

    // Two more on their way, then the close: it does not wait for them.
    for (int i = 0; i < 2; ++i) {
        // These are sent just before the close and are not waited for, so the connection is likely
        // to be busy with them when the request comes.
        MessagePtr bomb = newMessage(MSG_SERVER_MESSAGE_TEXT, kHuge);
        std::memset(msgPayload(bomb.get()), 'Z', kHuge);
        hub.session->send(std::move(bomb));
    }
    const auto asked = std::chrono::steady_clock::now();
    postIntEvent(EVT_CLOSE_CONNECTION, hub.connectionId);
    ASSERT_TRUE(pumpEventsUntil(
        [&] {
            for (const ConnectionEvent& e : events.payloads<ConnectionEvent>(EVT_CONNECTION_STATE))
                if (e.connectionId == hub.connectionId && e.state == CONN_STATE_CLOSED)
                    return true;
            return false;
        },
        20s));
    // The wait above allows 20 seconds and this limit is 5. A close that is slow but does happen
    // is then reported as too slow and not as missing.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
}

TEST_F(ProtocolHandlerTest, AHubAskingToUseADeviceTakesTheUsersRoad)
{
    TestHub& hub = addHub();
    // The result is EVT_USE_DEVICE, not the EVT_PERFORM_USE_DEVICE that would send a request
    // straight back. The hub can suggest a device, but the client's own steps for using one still
    // have to run.
    hubsim::HubManagement::sendServerUseDevice(*hub.session, 77);
    ASSERT_TRUE(waitEvents(EVT_USE_DEVICE, 1));
    const QualifiedAddressPayload use = events.payloads<QualifiedAddressPayload>(EVT_USE_DEVICE).back();
    EXPECT_EQ(use.address, 77u);
    EXPECT_EQ(use.connectionId, hub.connectionId);
}

TEST_F(ProtocolHandlerTest, AnswersToListsTimeInUsePowerAndAdministration)
{
    LogCapture logs;
    TestHub& hub = addHub(loginOf("HUB-ANS", "answers"));
    hub.management->setPowerPortResult(-5);
    // Larger than 32 bits can hold, so a value cut anywhere on the way would be noticed.
    hub.management->setTimeInUse(5, 1234567890123ull);
    // The zero in the middle shows that the dialog is handled as bytes with a size. Treated as
    // text it would end after two bytes.
    hub.management->setAdminDialog({0xDE, 0xAD, 0x00, 0xBE, 0xEF});
    const uint16_t id = hub.connectionId;

    postPayloadEvent(EVT_SET_PORT_POWER, PortPowerControlPayload(5, id, true));
    // The answer about port power causes no event, so the log line is the one place where its
    // result can be seen.
    ASSERT_TRUE(pumpEventsUntil([&] { return logs.contains("Change port power returned -5"); }));

    // Two clients are added and the second is removed again, so the list has to show the first
    // alone. No step waits for the one before: requests to one hub arrive in the order they were
    // posted.
    postPayloadEvent(EVT_ADD_REVERSE_CLIENT, ReversePayload("HUB-ANS", "10.0.0.5", 17600));
    postPayloadEvent(EVT_ADD_REVERSE_CLIENT, ReversePayload("HUB-ANS", "client.example", 17599));
    postPayloadEvent(EVT_REMOVE_REVERSE_CLIENT, ReversePayload("HUB-ANS", "client.example", 17599));
    postPayloadEvent(EVT_LIST_REVERSE_CLIENTS, StringPayload("HUB-ANS"));
    ASSERT_TRUE(waitEvents(EVT_LIST_REVERSE_CLIENTS_ACK, 1));
    const auto reverse = events.payloads<ListReverseClientsAckPayload>(EVT_LIST_REVERSE_CLIENTS_ACK).back();
    EXPECT_EQ(reverse.serverSerial, "HUB-ANS");
    EXPECT_EQ(reverse.clients, "10.0.0.5:17600");

    IgnoreDevicePayload ignore;
    ignore.connectionId = id;
    ignore.idVendor = 0x0781;
    ignore.idProduct = 0x5581;
    ignore.qualifyBySerial = true;
    ignore.deviceSerial = "4C53";
    postPayloadEvent(EVT_PERFORM_IGNORE_DEVICE, ignore);
    ignore.idVendor = 0x046d;
    ignore.qualifyBySerial = false;
    postPayloadEvent(EVT_PERFORM_IGNORE_DEVICE, ignore);
    postPayloadEvent(EVT_REMOVE_IGNORED_DEVICE, AddressConnIdStringPayload(0, id, "0781/5581/4C53"));
    postPayloadEvent(EVT_LIST_IGNORED_DEVICES, AddressConnIdStringPayload(0, id, ""));
    ASSERT_TRUE(waitEvents(EVT_LIST_IGNORED_DEVICES_ACK, 1));
    EXPECT_EQ(events.events(EVT_LIST_IGNORED_DEVICES_ACK).back()->GetString(), "046d/5581/*");

    postPayloadEvent(EVT_GET_TIME_IN_USE, AddressConnIdStringPayload(5, id, ""));
    ASSERT_TRUE(waitEvents(EVT_GET_TIME_IN_USE_ACK, 1));
    const auto time = events.payloads<GetTimeInUseAckPayload>(EVT_GET_TIME_IN_USE_ACK).back();
    EXPECT_EQ(time.address, 5u);
    EXPECT_EQ(time.connectionId, id);
    EXPECT_EQ(time.timeInUse, 1234567890123ull);

    postIntEvent(EVT_REQUEST_SERVER_ADMIN, id);
    ASSERT_TRUE(waitEvents(EVT_START_SERVER_ADMIN, 1));
    const auto admin = events.payloads<StartServerAdminPayload>(EVT_START_SERVER_ADMIN).back();
    ASSERT_EQ(admin.size, 5);
    EXPECT_EQ(Bytes(admin.data, admin.data + admin.size), (Bytes{0xDE, 0xAD, 0x00, 0xBE, 0xEF}));
    EXPECT_EQ(admin.connectionId, id);
    EXPECT_EQ(admin.serverName, "answers");

    // A large answer: the hub compresses it and the client takes it whole.
    EncryptedRequest request;
    const Bytes script = {'p', 'r', 'i', 'n', 't', '(', '1', ')', 0x00, 0xFF};
    request.assign(script.data(), static_cast<int32_t>(script.size()));
    request.connectionId = id;
    postPayloadEvent(EVT_REMOTE_EXEC_REQUEST, request);
    ASSERT_TRUE(waitEvents(EVT_REMOTE_EXEC_RESPONSE, 1));
    const auto response = events.payloads<RemoteExecResponse>(EVT_REMOTE_EXEC_RESPONSE).back();
    // The response payload is just data, so the connection it belongs to travels as the integer of
    // the event.
    EXPECT_EQ(events.events(EVT_REMOTE_EXEC_RESPONSE).back()->GetInt(), id) << "the answer names its connection";
    const Bytes expected = hubsim::HubManagement::defaultRemoteExecAnswer(script);
    ASSERT_EQ(static_cast<size_t>(response.size), expected.size());
    EXPECT_EQ(Bytes(response.data, response.data + response.size), expected);
    EXPECT_TRUE(hub.logged("sent MSG_REMOTE_EXEC_RESPONSE, " + std::to_string(33 + expected.size()) +
                           " bytes, compressed to"));
    const auto sent = hub.session->messages(MSG_REMOTE_EXEC_REQUEST);
    ASSERT_EQ(sent.size(), 1u);
    // The script contains a zero and a byte that is not valid UTF-8. It has to reach the hub with
    // the same length and the same bytes.
    EXPECT_EQ(Bytes(sent[0].payload(), sent[0].payload() + sent[0].length()), script);
}

TEST_F(ProtocolHandlerTest, AReverseClientTheHubCannotUseIsNeverSent)
{
    LogCapture logs;
    addHub(loginOf("HUB-REV", "reverse"));
    // An address with numbers out of range, a name with a space, an empty name, port 0 and a port
    // above 65535. Each is refused with an error in the log before anything is sent.
    for (const ReversePayload& client : {ReversePayload("HUB-REV", "999.999.999.999", 17600),
                                         ReversePayload("HUB-REV", "a b", 17600), ReversePayload("HUB-REV", "", 17600),
                                         ReversePayload("HUB-REV", "10.0.0.5", 0),
                                         ReversePayload("HUB-REV", "10.0.0.5", 70000)})
        postPayloadEvent(EVT_ADD_REVERSE_CLIENT, client);
    // A good client after the bad ones. The list must contain this one alone, and the hub answers
    // the list after it has taken all the adds.
    postPayloadEvent(EVT_ADD_REVERSE_CLIENT, ReversePayload("HUB-REV", "10.0.0.6", 17600));
    postPayloadEvent(EVT_LIST_REVERSE_CLIENTS, StringPayload("HUB-REV"));
    ASSERT_TRUE(waitEvents(EVT_LIST_REVERSE_CLIENTS_ACK, 1));
    EXPECT_EQ(events.payloads<ListReverseClientsAckPayload>(EVT_LIST_REVERSE_CLIENTS_ACK).back().clients,
              "10.0.0.6:17600");
    EXPECT_EQ(logs.countContaining(wxLOG_Error, "not added: the hub needs a host name or IP address"), 5u);
}

// ---------------------------------------------------------------------------
// Requests and their hubs

TEST_F(ProtocolHandlerTest, RequestsReachOnlyTheHubTheyNameByIdSerialOrHostAndPort)
{
    FakeHostController& taker = startDriver();
    TestHub& a = addHub(loginOf("HUB-A", "alpha"));
    TestHub& b = addHub(loginOf("HUB-B", "beta"));
    ASSERT_NE(a.connectionId, b.connectionId);

    using Check = std::function<void(const hubsim::RecordedMessage&)>;
    // One kind of request: how to post it for a given hub, the message type it must become, and an
    // optional look at the bytes. Because the hub is a parameter of post, the same row can be sent
    // to both hubs.
    struct Case {
        const char* name;
        std::function<void(const TestHub& target)> post;
        uint8_t type;
        Check check;
    };
    auto payloadText = [](const hubsim::RecordedMessage& m) {
        return std::string(reinterpret_cast<const char*>(m.payload()), m.length());
    };
    // Seven characters more than fit. The field has 64 bytes and the last is kept for the
    // terminator, so 63 remain.
    const std::string longNickname(70, 'n');
    const Case cases[] = {
        {"use by id",
         [](const TestHub& t) { postPayloadEvent(EVT_PERFORM_USE_DEVICE, QualifiedAddressPayload(9, t.connectionId)); },
         MSG_USE_DEVICE, [](const hubsim::RecordedMessage& m) { EXPECT_EQ(m.address(), 9u); EXPECT_EQ(m.length(), 0u); }},
        {"stop using by id",
         [](const TestHub& t) {
             postPayloadEvent(EVT_PERFORM_STOP_USING_DEVICE, QualifiedAddressPayload(9, t.connectionId));
         },
         MSG_STOP_USING_DEVICE, [](const hubsim::RecordedMessage& m) { EXPECT_EQ(m.address(), 9u); }},
        {"rename by serial",
         [](const TestHub& t) {
             // The new name goes out in UTF-8 and without a terminator: three letters become four
             // bytes. Several other texts below are sent with a closing zero, so the rows check
             // the exact payload.
             postPayloadEvent(EVT_RENAME_SERVER, RenameServerPayload(wxString::FromUTF8(t.login.serverSerial),
                                                                     wxString::FromUTF8("n\xc3\xa9w")));
         },
         MSG_RENAME_SERVER, [&](const hubsim::RecordedMessage& m) { EXPECT_EQ(payloadText(m), "n\xc3\xa9w"); }},
        {"rename by host and port",
         [](const TestHub& t) {
             postPayloadEvent(EVT_RENAME_SERVER_AT_HOST_PORT,
                              RenameServerByHostnamePortEvent("127.0.0.1", t.port, "by-address"));
         },
         MSG_RENAME_SERVER, [&](const hubsim::RecordedMessage& m) { EXPECT_EQ(payloadText(m), "by-address"); }},
        {"nickname cut at 63 bytes, empty serial",
         [&](const TestHub& t) {
             SetDeviceNicknamePayload p;
             p.address = 0x01020304;
             p.connectionId = t.connectionId;
             p.idVendor = 0x1234;
             p.idProduct = 0x5678;
             p.nickname = longNickname;
             postPayloadEvent(EVT_PERFORM_SET_DEVICE_NICKNAME, p);
         },
         MSG_SET_DEVICE_NICKNAME,
         [&](const hubsim::RecordedMessage& m) {
             // The 33 header bytes and 200 bytes of payload: two ids of 2 bytes, the address with
             // 4, the nickname with 64 and the serial with 128. The address travels in the payload
             // here, and the one in the header stays 0.
             ASSERT_EQ(m.bytes.size(), 233u);
             EXPECT_EQ(m.length(), 200u);
             EXPECT_EQ(m.address(), 0u);
             EXPECT_EQ(getU16(m.data() + 33), 0x1234);
             EXPECT_EQ(getU16(m.data() + 35), 0x5678);
             EXPECT_EQ(getU32(m.data() + 37), 0x01020304u);
             EXPECT_EQ(getFixedText(m.data() + 41, 64), longNickname.substr(0, 63));
             // No serial was given, so its 128 bytes must be zeros and not leftover memory.
             EXPECT_TRUE(std::all_of(m.data() + 105, m.data() + 233, [](uint8_t x) { return x == 0; }));
         }},
        {"custom event by id",
         [](const TestHub& t) {
             postPayloadEvent(EVT_SEND_CUSTOM_EVENT, AddressConnIdStringPayload(3, t.connectionId, "dev 3 inserted"));
         },
         MSG_CUSTOM_EVENT,
         [&](const hubsim::RecordedMessage& m) {
             // The 3 in the event does not reach the hub. The header has address 0 and the payload
             // is just the text with its terminator.
             EXPECT_EQ(m.address(), 0u);
             EXPECT_EQ(payloadText(m), std::string("dev 3 inserted") + '\0');
         }},
        {"port power by id",
         [](const TestHub& t) { postPayloadEvent(EVT_SET_PORT_POWER, PortPowerControlPayload(6, t.connectionId, true)); },
         MSG_POWER_PORT,
         [](const hubsim::RecordedMessage& m) {
             ASSERT_EQ(m.bytes.size(), 37u);
             EXPECT_EQ(m.address(), 6u);
             EXPECT_EQ(getU32(m.payload()), 1u);
         }},
        {"administration by the event's integer",
         [](const TestHub& t) { postIntEvent(EVT_REQUEST_SERVER_ADMIN, t.connectionId); }, MSG_REQUEST_SERVER_ADMIN,
         [](const hubsim::RecordedMessage& m) { EXPECT_EQ(m.length(), 0u); }},
        {"remote execution by id",
         [](const TestHub& t) {
             EncryptedRequest r;
             // A zero in the middle again, to check that the size decides the length and not the
             // first zero.
             const uint8_t bytes[] = {1, 0, 2};
             r.assign(bytes, 3);
             r.connectionId = t.connectionId;
             postPayloadEvent(EVT_REMOTE_EXEC_REQUEST, r);
         },
         MSG_REMOTE_EXEC_REQUEST, [&](const hubsim::RecordedMessage& m) { EXPECT_EQ(payloadText(m), std::string("\1\0\2", 3)); }},
        {"administrator password by id",
         [](const TestHub& t) {
             EncryptedRequest r;
             const uint8_t bytes[] = {9, 9};
             r.assign(bytes, 2);
             r.connectionId = t.connectionId;
             postPayloadEvent(EVT_SET_ADMIN_PASSWORD, r);
         },
         MSG_SET_ADMIN_PASSWORD, [&](const hubsim::RecordedMessage& m) { EXPECT_EQ(payloadText(m), "\x09\x09"); }},
        {"ignore by id",
         [](const TestHub& t) {
             IgnoreDevicePayload p;
             p.connectionId = t.connectionId;
             p.idVendor = 0xAAAA;
             p.idProduct = 0xBBBB;
             postPayloadEvent(EVT_PERFORM_IGNORE_DEVICE, p);
         },
         MSG_IGNORE_DEVICE, [](const hubsim::RecordedMessage& m) { EXPECT_EQ(m.bytes.size(), 166u); }},
        {"add reverse client by serial",
         [](const TestHub& t) {
             postPayloadEvent(EVT_ADD_REVERSE_CLIENT,
                              ReversePayload(wxString::FromUTF8(t.login.serverSerial), "10.0.0.5", 17600));
         },
         MSG_ADD_REVERSE_CLIENT,
         [&](const hubsim::RecordedMessage& m) {
             // The header with 33 bytes, 14 characters of host and port, and the terminator make
             // 48.
             EXPECT_EQ(m.bytes.size(), 48u);
             EXPECT_EQ(payloadText(m), std::string("10.0.0.5:17600") + '\0');
         }},
        {"remove reverse client by serial",
         [](const TestHub& t) {
             postPayloadEvent(EVT_REMOVE_REVERSE_CLIENT,
                              ReversePayload(wxString::FromUTF8(t.login.serverSerial), "host", 1));
         },
         MSG_REMOVE_REVERSE_CLIENT, [&](const hubsim::RecordedMessage& m) { EXPECT_EQ(payloadText(m), std::string("host:1") + '\0'); }},
        {"remove ignored device by id",
         [](const TestHub& t) {
             postPayloadEvent(EVT_REMOVE_IGNORED_DEVICE, AddressConnIdStringPayload(0, t.connectionId, "aaaa/bbbb/*"));
         },
         MSG_REMOVE_IGNORED_DEVICE, [&](const hubsim::RecordedMessage& m) { EXPECT_EQ(payloadText(m), std::string("aaaa/bbbb/*") + '\0'); }},
        {"list reverse clients by serial",
         [](const TestHub& t) {
             postPayloadEvent(EVT_LIST_REVERSE_CLIENTS, StringPayload(wxString::FromUTF8(t.login.serverSerial)));
         },
         MSG_LIST_REVERSE_CLIENTS, Check()},
        {"list ignored devices by id",
         [](const TestHub& t) {
             postPayloadEvent(EVT_LIST_IGNORED_DEVICES, AddressConnIdStringPayload(0, t.connectionId, ""));
         },
         MSG_LIST_IGNORED_DEVICES, Check()},
        {"time in use by id",
         [](const TestHub& t) {
             postPayloadEvent(EVT_GET_TIME_IN_USE, AddressConnIdStringPayload(12, t.connectionId, ""));
         },
         MSG_GET_TIME_IN_USE, [](const hubsim::RecordedMessage& m) { EXPECT_EQ(m.address(), 12u); }},
        {"device password by id",
         [](const TestHub& t) {
             // The payload is the 32 digits of the hash and the single letter of the user name, so
             // 33 bytes.
             postPayloadEvent(EVT_SEND_DEVICE_PASSWORD, AddressConnIdStringPayload(12, t.connectionId, "u\\p"));
         },
         MSG_DEVICE_PASSWORD, [](const hubsim::RecordedMessage& m) { EXPECT_EQ(m.length(), 33u); }},
        {"Findwell by serial",
         [](const TestHub& t) {
             postPayloadEvent(EVT_TOGGLE_FINDWELL, ToggleFindwellPayload(true, wxString::FromUTF8(t.login.serverSerial)));
         },
         MSG_TOGGLE_FINDWELL,
         [](const hubsim::RecordedMessage& m) {
             ASSERT_EQ(m.bytes.size(), 34u);
             EXPECT_EQ(m.payload()[0], 1);
         }},
        {"claim port by id",
         [](const TestHub& t) { postPayloadEvent(EVT_CLAIM_PORT, QualifiedAddressPayload(13, t.connectionId)); },
         MSG_CLAIM_PORT, [](const hubsim::RecordedMessage& m) { EXPECT_EQ(m.address(), 13u); }},
        {"release port by id",
         [](const TestHub& t) { postPayloadEvent(EVT_RELEASE_PORT, QualifiedAddressPayload(14, t.connectionId)); },
         MSG_RELEASE_PORT, [](const hubsim::RecordedMessage& m) { EXPECT_EQ(m.address(), 14u); }},
    };

    // Each case goes once to b, then once to a, so that each hub's record
    // must hold exactly the messages meant for it, in order.
    std::vector<uint8_t> expectedA, expectedB;
    for (const Case& c : cases) {
        for (TestHub* target : {&b, &a}) {
            SCOPED_TRACE(std::string(c.name) + (target == &a ? " to A" : " to B"));
            const size_t before = target->session->count(c.type);
            // Counts the requests that got past all handlers. With two connections running, a
            // handler that kept a request for itself would hide it from the handler it was meant
            // for, so the number must grow by exactly one per post.
            const size_t seen = requests.order().size();
            c.post(*target);
            (target == &a ? expectedA : expectedB).push_back(c.type);
            ASSERT_TRUE(pumpEventsUntil([&] { return target->session->count(c.type) > before; }));
            if (c.check)
                c.check(target->session->messages(c.type).back());
            EXPECT_EQ(requests.order().size(), seen + 1) << "every handler lets the request go on";
        }
    }
    // Nothing for another hub: names that match no hub send nothing at all.
    postPayloadEvent(EVT_ADD_REVERSE_CLIENT, ReversePayload("HUB-NONE", "10.0.0.5", 17600));
    postPayloadEvent(EVT_RENAME_SERVER_AT_HOST_PORT, RenameServerByHostnamePortEvent("127.0.0.1", 1, "nobody"));
    postPayloadEvent(EVT_PERFORM_USE_DEVICE, QualifiedAddressPayload(9, 999));
    // Gives a wrongly sent message time to arrive before the records are compared. The marker adds
    // one MSG_CLAIM_PORT to each hub, and the expectations are extended to match.
    syncRequests(a);
    syncRequests(b);
    expectedA.push_back(MSG_CLAIM_PORT);
    expectedB.push_back(MSG_CLAIM_PORT);
    for (TestHub* hub : {&a, &b}) {
        std::vector<uint8_t> types;
        for (const auto& m : requestsOf(*hub->session))
            types.push_back(m.type());
        ASSERT_FALSE(types.empty());
        // addHub waited for this message before the first case ran. It is checked and taken out
        // here, so that the rest can be compared with the types that were posted.
        EXPECT_EQ(types.front(), MSG_CLIENT_READY) << "the handler's first message";
        types.erase(types.begin());
        EXPECT_EQ(types, hub == &a ? expectedA : expectedB) << hub->login.serverSerial;
    }
    // Both stops prepared the removal of their own hub's device.
    ASSERT_EQ(taker.removals.size(), 2u);
    // The stop request goes to the second hub first and then to the first, and the driver must
    // have heard the connection ids in that order.
    EXPECT_EQ(taker.removals[0].connectionId, b.connectionId);
    EXPECT_EQ(taker.removals[1].connectionId, a.connectionId);
}

TEST_F(ProtocolHandlerTest, IgnoringNeedsHubVersion243)
{
    struct Case {
        uint8_t major, minor, revision;
        bool sent;
    };
    // The version is compared part by part, starting with the major number. 2.5.0 and 3.0.0 are
    // new enough although their last part is smaller than 3, and 1.9.9 is too old although its
    // last parts are larger.
    const Case cases[] = {{2, 4, 2, false}, {2, 4, 3, true}, {2, 5, 0, true}, {3, 0, 0, true}, {1, 9, 9, false}};
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const std::string version =
            std::to_string(c.major) + "." + std::to_string(c.minor) + "." + std::to_string(c.revision);
        SCOPED_TRACE(version);
        // The hubs of earlier rows stay connected, so each needs a serial of its own.
        hubsim::LoginAckScript login = loginOf("HUB-V" + std::to_string(i), "v");
        login.versionMajor = c.major;
        login.versionMinor = c.minor;
        login.versionRevision = c.revision;
        TestHub& hub = addHub(login);
        IgnoreDevicePayload ignore;
        ignore.connectionId = hub.connectionId;
        ignore.idVendor = 0x0781;
        ignore.idProduct = 0x5581;
        ignore.qualifyBySerial = true;
        // Longer than the 128-byte field, which leaves 127 characters and the terminator.
        ignore.deviceSerial = std::string(140, 's');
        const size_t boxes = events.count(EVT_DISPLAY_COALESCABLE_MESSAGE_BOX);
        postPayloadEvent(EVT_PERFORM_IGNORE_DEVICE, ignore);
        // Needed for the rows where nothing may be sent: once the marker has arrived, an ignore
        // message would be in the record as well.
        syncRequests(hub);
        const auto sent = hub.session->messages(MSG_IGNORE_DEVICE);
        if (c.sent) {
            ASSERT_EQ(sent.size(), 1u);
            const hubsim::RecordedMessage& m = sent[0];
            // 33 bytes of header, two ids of 2 bytes, one byte for the serial flag at 37 and the
            // serial field with 128 from 38 on.
            ASSERT_EQ(m.bytes.size(), 166u);
            EXPECT_EQ(getU16(m.data() + 33), 0x0781);
            EXPECT_EQ(getU16(m.data() + 35), 0x5581);
            EXPECT_EQ(m.data()[37], 1);
            EXPECT_EQ(getFixedText(m.data() + 38, 128), std::string(127, 's'));
            EXPECT_EQ(events.count(EVT_DISPLAY_COALESCABLE_MESSAGE_BOX), boxes);
        } else {
            EXPECT_TRUE(sent.empty());
            ASSERT_TRUE(waitEvents(EVT_DISPLAY_COALESCABLE_MESSAGE_BOX, boxes + 1));
            const MessageBoxEvent box =
                events.payloads<MessageBoxEvent>(EVT_DISPLAY_COALESCABLE_MESSAGE_BOX).back();
            EXPECT_EQ(box.message, "Only supported with server version 2.4.3 or later.\n\nThis server is version " +
                                       version);
            EXPECT_EQ(box.style, 516);
        }
    }
}

// ---------------------------------------------------------------------------
// The driver path

TEST_F(ProtocolHandlerTest, DriverPathRepliesReachTheDriverUnchanged)
{
    FakeHostController& taker = startDriver();
    TestHub& hub = addHub();
    // Types the protocol handler passes on without looking inside. The control transfer answer is
    // among them because its 7 bytes are too few to be taken for a descriptor reply, which needs
    // at least 16.
    const uint8_t types[] = {MSG_BULK_INT_TRANSFER_ACK, MSG_DRIVER_20_ACK, MSG_PORT_RESET_ACK, MSG_CLEAR_HALT_ACK,
                             MSG_DRIVER_28_ACK,         MSG_ABORT_ENDPOINT_ACK, MSG_DRIVER_32, MSG_DRIVER_33_ACK,
                             MSG_ISO_TRANSFER_ACK,      MSG_DRIVER_59_ACK, MSG_DRIVER_70_ACK, MSG_DRIVER_72_ACK,
                             MSG_CTRL_TRANSFER_ACK};
    for (uint8_t type : types) {
        MessagePtr m = messageOf(type, Bytes{1, 2, 3, 4, 5, 6, 7}, 40 + type);
        setMsgTag(m.get(), 0x1122334455667700ull + type);
        m.get()[7] = 0xAB; // reserved bytes travel too
        // Copied before the send, which takes the message over. Tag, address and reserved bytes
        // are all part of the comparison.
        const Bytes sent(m.get(), m.get() + msgSize(m.get()));
        hub.session->send(std::move(m));
        const auto taken = taker.take();
        ASSERT_TRUE(taken) << int(type);
        EXPECT_EQ(taken->bytes, sent) << int(type);
        EXPECT_EQ(taken->connectionId, hub.connectionId);
    }
}

TEST_F(ProtocolHandlerTest, TheDriverSlotMayChangeWhileRepliesFlow)
{
    // The engine publishes the driver only once it is bound and clears the
    // slot when binding fails; dispatch threads read it at each use. Every
    // reply is either taken by the driver or freed, in order, never both.
    FakeHostController& taker = startDriver();
    // The driver object lives on for the whole test and just the slot changes. A dispatch thread
    // that has already read the pointer can therefore still use it.
    slot.store(nullptr);
    TestHub& hub = addHub();
    constexpr uint32_t kReplies = 3000;
    for (uint32_t i = 0; i < kReplies; ++i)
        hub.session->send(messageOf(MSG_BULK_INT_TRANSFER_ACK, Bytes(8, 0x5A), i));
    std::atomic<bool> stop{false};
    std::thread flipper([&] {
        // Even rounds publish the driver and odd ones clear the slot. How many replies fall into
        // each state is left to chance, so the test can't expect a certain number to arrive.
        for (unsigned flip = 0; !stop.load(); ++flip) {
            slot.store(flip % 2 == 0 ? &taker : nullptr);
            std::this_thread::yield();
        }
    });
    // All the numbered replies have been dispatched when this returns, so the slot was changing
    // for as long as they were being handled.
    syncReceived(hub);
    stop = true;
    flipper.join();
    slot.store(&taker);
    // Sent when the slot is steady again, so this reply is certain to reach the driver. Its
    // address is one above the highest before it and marks the end of the loop below.
    hub.session->send(messageOf(MSG_BULK_INT_TRANSFER_ACK, Bytes(8), kReplies));
    uint32_t last = 0;
    bool first = true;
    for (;;) {
        const auto taken = taker.take();
        ASSERT_TRUE(taken) << "the final reply must arrive";
        const uint32_t address = taken->address();
        // The first reply to arrive may have address 0, which is also the start value of last, so
        // it is not compared. After that each address must be greater than the one before, which
        // would reveal a repeated reply as well as a changed order.
        if (!first) {
            EXPECT_GT(address, last) << "replies keep their order";
        }
        first = false;
        last = address;
        if (address == kReplies)
            break;
    }
}

TEST_F(ProtocolHandlerTest, UasInterfacesBecomeBulkOnlyForTrackedDisksOnHubsWithoutUasp)
{
    FakeHostController& taker = startDriver();
    LogCapture logs;
    TestHub& plain = addHub(loginOf("HUB-NOUAS", "plain", 0));
    TestHub& uasp = addHub(loginOf("HUB-UAS", "uasp", 1));
    // Address 5 is a disk on both hubs, 6 a keyboard, 8 a disk that left.
    for (TestHub* hub : {&plain, &uasp}) {
        for (uint32_t address : {5u, 6u, 8u}) {
            // The class of the first interface in the device list is what marks a device as a
            // disk. The descriptor replies below have the same content for every address, so the
            // tracked list alone makes the difference.
            hubsim::DeviceInfoScript script;
            script.address = address;
            script.numConfigurations = 1;
            script.firstInterfaceClass = address == 6 ? 3 : 8;
            hub->session->send(hubsim::buildDeviceInfo(script));
        }
        hubsim::DeviceInfoScript gone;
        // State 0 takes the device off the list. The class still says disk, so a rewrite for
        // address 8 would mean that the removal was overlooked.
        gone.address = 8;
        gone.flags = 0;
        gone.numConfigurations = 1;
        gone.firstInterfaceClass = 8;
        hub->session->send(hubsim::buildDeviceInfo(gone));
    }
    // Four listings from each of the two hubs. All must be handled before the first reply, or a
    // disk could be missing from the list when it is looked up.
    ASSERT_TRUE(waitEvents(EVT_DEVICE_STATE, 8));

    // A configuration descriptor of 9 bytes, followed in the samples by interfaces of 9 bytes and
    // two bulk endpoints of 7 bytes each. The protocol is byte 7 of an interface; 0x62 means UAS
    // and 0x50 bulk-only.
    const Bytes config = {9, 2, 0, 0, 1, 1, 0, 0x80, 50};
    auto interface = [](uint8_t alternate, uint8_t cls, uint8_t sub, uint8_t protocol) {
        return Bytes{9, 4, 0, alternate, 2, cls, sub, protocol, 0};
    };
    const Bytes endpoints = {7, 5, 0x81, 2, 0, 2, 0, 7, 5, 0x02, 2, 0, 2, 0};
    auto join = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const Bytes& p : parts)
            out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    const Bytes oneUas = join({config, interface(0, 8, 6, 0x62), endpoints});
    const Bytes twoAlternates = join({config, interface(0, 8, 6, 0x50), endpoints, interface(1, 8, 6, 0x62), endpoints});
    const Bytes anySubclass = join({config, interface(0, 8, 0xFF, 0x62)});
    // A descriptor that claims length 0 would keep a walk on the same spot for good. The walk has
    // to stop there, so the interface behind it stays unchanged.
    const Bytes zeroLength = join({config, Bytes{0, 36, 1, 2}, interface(0, 8, 6, 0x62)});
    // 9 + 7 = 16. In the sample with two alternate settings the second protocol byte is at 9 + 9 +
    // 14 + 7 = 39.
    const size_t uasAt = config.size() + 7; // protocol byte of the first interface

    struct Case {
        const char* name;
        TestHub* hub;
        uint32_t address;
        uint8_t requestType, request;
        uint16_t value;
        int32_t status;
        Bytes data;
        int64_t declared; // data length at 45; -1: data.size()
        std::vector<size_t> rewritten; // positions in data that become 0x50
    };
    // The first row is rewritten, and most of the others change one condition at a time: the hub,
    // the address, the status, the request or the lengths. A data length of 16 ends just before
    // the protocol byte at 16, so nothing is changed. A length beyond the message is cut to what
    // is really there.
    const Case cases[] = {
        {"tracked disk, hub without UASP", &plain, 5, 0x80, 6, 0x0200, 0, oneUas, -1, {uasAt}},
        {"hub with UASP", &uasp, 5, 0x80, 6, 0x0200, 0, oneUas, -1, {}},
        {"keyboard address", &plain, 6, 0x80, 6, 0x0200, 0, oneUas, -1, {}},
        {"device that left", &plain, 8, 0x80, 6, 0x0200, 0, oneUas, -1, {}},
        {"unknown address", &plain, 99, 0x80, 6, 0x0200, 0, oneUas, -1, {}},
        {"failed transfer", &plain, 5, 0x80, 6, 0x0200, -32, oneUas, -1, {}},
        {"device descriptor request", &plain, 5, 0x80, 6, 0x0100, 0, oneUas, -1, {}},
        {"class request", &plain, 5, 0xA1, 6, 0x0200, 0, oneUas, -1, {}},
        {"not GET_DESCRIPTOR", &plain, 5, 0x80, 7, 0x0200, 0, oneUas, -1, {}},
        {"other descriptor index", &plain, 5, 0x80, 6, 0x0201, 0, oneUas, -1, {uasAt}},
        {"every alternate setting", &plain, 5, 0x80, 6, 0x0200, 0, twoAlternates, -1,
         {config.size() + 9 + 14 + 7}},
        {"subclass not looked at", &plain, 5, 0x80, 6, 0x0200, 0, anySubclass, -1, {uasAt}},
        {"descriptor length 0 ends the walk", &plain, 5, 0x80, 6, 0x0200, 0, zeroLength, -1, {}},
        {"interface cut by the data length", &plain, 5, 0x80, 6, 0x0200, 0, oneUas,
         static_cast<int64_t>(uasAt), {}},
        {"data length beyond the message", &plain, 5, 0x80, 6, 0x0200, 0, oneUas, 1 << 20, {uasAt}},
        {"interface cut by the message end", &plain, 5, 0x80, 6, 0x0200, 0, Bytes(oneUas.begin(), oneUas.begin() + uasAt),
         1 << 20, {}},
        {"data length 1", &plain, 5, 0x80, 6, 0x0200, 0, oneUas, 1, {}},
        {"no data", &plain, 5, 0x80, 6, 0x0200, 0, Bytes(), 0, {}},
    };
    size_t rewrites = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The reply starts with the 8 setup bytes, then the status at 8 and the data length at 12.
        // The data follows at 16, which is offset 49 of the whole message.
        Bytes payload(16);
        payload[0] = c.requestType;
        payload[1] = c.request;
        putU16(&payload[2], c.value);
        putU16(&payload[6], static_cast<uint16_t>(c.data.size()));
        putU32(&payload[8], static_cast<uint32_t>(c.status));
        putU32(&payload[12], static_cast<uint32_t>(c.declared < 0 ? c.data.size() : c.declared));
        payload.insert(payload.end(), c.data.begin(), c.data.end());
        MessagePtr m = messageOf(MSG_CTRL_TRANSFER_ACK, payload, c.address);
        // The expectation is the message itself with the named protocol bytes replaced. That also
        // shows that no other byte was touched.
        Bytes expected(m.get(), m.get() + msgSize(m.get()));
        for (size_t position : c.rewritten)
            expected[49 + position] = 0x50;
        rewrites += c.rewritten.size();
        c.hub->session->send(std::move(m));
        const auto taken = taker.take();
        ASSERT_TRUE(taken);
        EXPECT_EQ(taken->bytes, expected);
        EXPECT_EQ(taken->connectionId, c.hub->connectionId);
    }
    pumpEvents();
    // Each changed interface is logged once. All rows with a rewrite use address 5, so this one
    // line accounts for them, and rows without a rewrite must not log it.
    EXPECT_EQ(logs.count("Skipping UASP for device 5 because server doesnt support it"), rewrites);
}

TEST(ReplyRewrites, TheWalkNeverLeavesAnExactSizeMessage)
{
    // Every prefix of a reply, as its own heap block, with the data length
    // claiming far more: the sanitizer build checks each read and write.
    Bytes full(16);
    // The setup bytes of a request for a configuration descriptor: 0x80 and 6, with the descriptor
    // type 2 in the high byte of the value.
    full[0] = 0x80;
    full[1] = 6;
    full[3] = 2;
    putU32(&full[12], 0xFFFFFFFF);
    const Bytes descriptors = {9, 2, 0, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 2, 8, 6, 0x62, 0, 9, 4, 0, 1, 2, 8, 6, 0x62};
    full.insert(full.end(), descriptors.begin(), descriptors.end());
    for (size_t length = 0; length <= full.size(); ++length) {
        MessagePtr m = newMessage(MSG_CTRL_TRANSFER_ACK, static_cast<uint32_t>(length));
        std::memcpy(msgPayload(m.get()), full.data(), length);
        const bool candidate = isConfigurationDescriptorReply(m.get());
        // Below 16 bytes the status and the data length are not complete, so the reply can't be
        // judged and must be turned down without reading them.
        EXPECT_EQ(candidate, length >= 16) << length;
        const unsigned changed = candidate ? rewriteUasInterfaces(m.get()) : 0;
        // An interface counts once its protocol byte is inside the message.
        EXPECT_EQ(changed, unsigned(length >= 16 + 17) + unsigned(length >= 16 + 26)) << length;
    }
}

TEST_F(ProtocolHandlerTest, IsochronousRepliesAreRepackedAndHostileOnesDropped)
{
    FakeHostController& taker = startDriver();
    LogCapture logs;
    TestHub& hub = addHub();

    // The room a packet has in the transfer buffer and the bytes that really arrived. The newer
    // layout packs the arrived bytes together, and the older one gives every packet its full room.
    struct Packet {
        uint32_t full, actual;
    };
    // The newer layout: D at 33, 8 bytes, records from 45, packed data.
    auto isoV2 = [](int32_t d, const std::vector<Packet>& packets, const Bytes& data, size_t extra = 0) {
        Bytes payload(12);
        putU32(payload.data(), static_cast<uint32_t>(d));
        for (const Packet& p : packets) {
            Bytes record(12);
            putU32(record.data(), p.full);
            putU32(record.data() + 4, p.actual);
            // A byte in the rest of the record that has nothing to do with the two lengths. It
            // must come through the repacking as it was.
            record[8] = 0xEE;
            payload.insert(payload.end(), record.begin(), record.end());
        }
        payload.insert(payload.end(), data.begin(), data.end());
        // Extra bytes that do not make up a whole record, so the number of packets can't be worked
        // out from the payload size.
        payload.insert(payload.end(), extra, 0x11);
        return payload;
    };
    const Bytes packed = {1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3};

    struct Case {
        const char* name;
        Bytes payload;
        bool accepted;
        uint32_t length;            // of the repacked reply
        std::vector<std::pair<size_t, Bytes>> slots; // data offset, bytes
    };
    // In the first row 14 packed bytes are spread over three slots of 8: eight ones, then four
    // twos with four zeros, then two threes with six zeros. The new length is 12 + 3 * 12 + 24 =
    // 72. The refused rows have lengths that contradict each other or the payload, a result beyond
    // the message limit, or too many records.
    std::vector<Case> cases = {
        {"three packets", isoV2(14, {{8, 8}, {8, 4}, {8, 2}}, packed), true, 72,
         {{0, Bytes(8, 1)}, {8, Bytes{2, 2, 2, 2, 0, 0, 0, 0}}, {16, Bytes{3, 3, 0, 0, 0, 0, 0, 0}}}},
        {"one packet", isoV2(5, {{16, 5}}, Bytes(5, 7)), true, 12 + 12 + 16, {{0, Bytes{7, 7, 7, 7, 7, 0, 0, 0}}}},
        {"empty packets", isoV2(0, {{4, 0}, {4, 0}}, Bytes()), true, 12 + 24 + 8, {{0, Bytes(8, 0)}}},
        {"no packets", isoV2(0, {}, Bytes()), true, 12, {}},
        {"actual longer than its slot", isoV2(8, {{4, 8}}, Bytes(8, 1)), false, 0, {}},
        {"actual lengths short of the count", isoV2(14, {{8, 8}, {8, 4}, {8, 1}}, packed), false, 0, {}},
        {"negative data count", isoV2(-1, {{4, 0}}, Bytes()), false, 0, {}},
        {"data count beyond the payload", isoV2(1000, {{4, 4}}, Bytes(4, 1)), false, 0, {}},
        {"records not whole", isoV2(4, {{4, 4}}, Bytes(4, 1), 5), false, 0, {}},
        {"slots beyond the message limit", isoV2(0, {{0xFFFFFFFF, 0}, {0xFFFFFFFF, 0}}, Bytes()), false, 0, {}},
        {"slots just beyond the message limit", isoV2(0, {{kMaxMessageSize - 33 - 12 - 12 + 1, 0}}, Bytes()), false, 0,
         {}},
        {"shorter than its fixed part", Bytes(8), false, 0, {}},
        {"too many packets", isoV2(0, std::vector<Packet>(65536, Packet{0, 0}), Bytes()), false, 0, {}},
    };
    for (uint32_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        MessagePtr m = messageOf(MSG_ISO_TRANSFER_ACK_V2, c.payload, 1000 + i);
        setMsgTag(m.get(), 77 + i);
        hub.session->send(std::move(m));
        // A plain reply behind it shows whether the driver got anything first.
        hub.session->send(messageOf(MSG_BULK_INT_TRANSFER_ACK, Bytes(4), 2000 + i));
        auto taken = taker.take();
        ASSERT_TRUE(taken);
        if (c.accepted) {
            ASSERT_EQ(taken->type(), MSG_ISO_TRANSFER_ACK);
            EXPECT_EQ(taken->address(), 1000 + i);
            EXPECT_EQ(msgTag(taken->bytes.data()), 77u + i);
            ASSERT_EQ(msgLength(taken->bytes.data()), c.length);
            ASSERT_EQ(taken->bytes.size(), 33u + c.length);
            EXPECT_EQ(getU32(taken->bytes.data() + 33), getU32(c.payload.data())) << "D is kept";
            // The payload says nothing about the number of packets directly; it is what remains
            // without the fixed part and the data. In the first row that is (62 - 12 - 14) / 12 =
            // 3.
            const size_t packets = (c.payload.size() - 12 - getU32(c.payload.data())) / 12;
            EXPECT_TRUE(std::equal(c.payload.begin(), c.payload.begin() + 12 + 12 * packets, taken->bytes.begin() + 33))
                << "records unchanged";
            // The slots start behind the records, for three packets at 45 + 36 = 81. The offsets
            // in the table count from here.
            const size_t data = 45 + 12 * packets;
            for (const auto& [offset, bytes] : c.slots)
                EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), taken->bytes.begin() + data + offset)) << offset;
            // The repacked reply has been checked, so the plain one behind it is next. When a
            // reply was dropped, the first take already returned the plain one.
            taken = taker.take();
            ASSERT_TRUE(taken);
        } else {
            pumpEvents();
            EXPECT_TRUE(logs.contains("isochronous reply for device " + std::to_string(1000 + i) + " dropped"));
        }
        EXPECT_EQ(taken->type(), MSG_BULK_INT_TRANSFER_ACK);
        EXPECT_EQ(taken->address(), 2000 + i);
    }
}

// ---------------------------------------------------------------------------
// Malformed and unknown messages

TEST_F(ProtocolHandlerTest, ShortMessagesAreDroppedAndUnknownTypesLoggedWhileTheHandlerGoesOn)
{
    FakeHostController& taker = startDriver();
    LogCapture logs;
    TestHub& hub = addHub();
    struct Case {
        uint8_t type;
        uint32_t length;
        const char* log;
    };
    // The first five are shorter than what their handlers read, and the logged size is the payload
    // plus 33: 3 bytes make 36. The last three have no handler. MSG_CLIENT_READY is known, but as
    // a message the client sends, so coming from a hub it is logged like an unknown one.
    const Case cases[] = {
        {MSG_DEVICE_UNBIND, 3, "MSG_DEVICE_UNBIND of 36 bytes is shorter than its layout, dropped"},
        {MSG_DEVICE_BIND, 0, "MSG_DEVICE_BIND of 33 bytes is shorter than its layout, dropped"},
        {MSG_SERVER_MESSAGE_TEXT, 31, "MSG_SERVER_MESSAGE_TEXT of 64 bytes is shorter than its layout, dropped"},
        {MSG_POWER_PORT_ACK, 2, "MSG_POWER_PORT_ACK of 35 bytes is shorter than its layout, dropped"},
        {MSG_GET_TIME_IN_USE_ACK, 7, "MSG_GET_TIME_IN_USE_ACK of 40 bytes is shorter than its layout, dropped"},
        {2, 4, "(VProtocolHandler) no handler function for msg 2"},
        {MSG_CLIENT_READY, 0, "(VProtocolHandler) no handler function for msg 9"},
        {255, 1, "(VProtocolHandler) no handler function for msg 255"},
    };
    for (const Case& c : cases)
        hub.session->send(messageOf(c.type, Bytes(c.length, 0xFF), 1));
    // The marker's answer arrives even though eight bad messages came before it, so none of them
    // ended the connection.
    syncReceived(hub);
    for (const Case& c : cases)
        EXPECT_TRUE(logs.contains(c.log)) << c.log;
    // All of these messages are filled with 0xFF. If one were read in spite of its length, it
    // would show up here as an event.
    EXPECT_EQ(events.count(EVT_UNBIND_ACK) + events.count(EVT_BIND_ACK) + events.count(EVT_GET_TIME_IN_USE_ACK) +
                  events.count(EVT_DISPLAY_SINGLE_MESSAGE_BOX) + events.count(EVT_DISPLAY_COALESCABLE_MESSAGE_BOX),
              0u);
    EXPECT_FALSE(taker.take(100ms));
    // Still handling: a good message after them all.
    hub.session->send(hubsim::buildUnbindAnswer(4, 0));
    ASSERT_TRUE(waitEvents(EVT_UNBIND_ACK, 1));
}

} // namespace

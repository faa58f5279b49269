/*
 * Tests ClientDriver through a fake platform driver, a fake hub side and an in-memory application.
 * Messages from the local driver enter through handleDriverRxMsg and are looked for in the fake
 * hub's sent list; messages for the local driver go through the queue, which a test drains itself
 * or leaves to the driver thread. Events are posted and then pumped on the main thread. Tests that
 * call make have no driver thread, so the queue can be inspected; those that call makeRunning have
 * one and must wait for what it has taken.
 */
#include "connection/DriverMessages.h"
#include "foundation/Payloads.h"
#include "foundation/ThreadEvents.h"
#include "tests/support/EventPump.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MemoryApplication.h"
#include "tests/usbdriver/FakeHostController.h"
#include "tests/usbdriver/FakeHubAccess.h"

#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/log.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Texts of the records that start with prefix, in order.
std::vector<std::string> linesStarting(LogCapture& log, const std::string& prefix)
{
    // wxWidgets holds back what other threads log until the main thread flushes it; without this,
    // lines from the driver thread could be missing.
    wxLog::FlushActive();
    std::vector<std::string> lines;
    for (const LogCapture::Record& record : log.records())
        if (record.text.rfind(prefix, 0) == 0)
            lines.push_back(record.text);
    return lines;
}

Bytes bytesOf(const uint8_t* message)
{
    // msgSize covers header and payload: a message with 4 payload bytes gives 33 + 4 = 37 bytes.
    return Bytes(message, message + msgSize(message));
}

// A message from the local driver with a recognisable payload.
MessagePtr driverMessage(uint8_t type, uint32_t address = 0x42, uint64_t tag = 0x55)
{
    MessagePtr message = newMessage(type, 8, address, tag);
    // The payload starts at offset 33, right after the header, and becomes A0 to A7, so a shifted
    // or shortened copy shows in a comparison.
    for (int i = 0; i < 8; ++i)
        message.get()[33 + i] = static_cast<uint8_t>(0xA0 + i);
    return message;
}

// Fills only the connection id and the state, the two fields that these tests vary.
ConnectionEvent connectionState(uint16_t connectionId, int32_t state)
{
    ConnectionEvent event;
    event.connectionId = connectionId;
    event.state = state;
    return event;
}

// Holds the driver together with what it points to. The application, the hubs and the trace switch
// are declared before the driver, so they are still alive when it is destroyed.
class ClientDriverTest : public ::testing::Test {
protected:
    static constexpr uint16_t kHub = 1; // a connection to a hub of version 2.0.0

    void SetUp() override { hubs.addConnection(kHub, 2, 0, 0); }
    void TearDown() override
    {
        // The driver goes first, then the events still waiting are delivered, so that none of them
        // is left for the next test.
        driver.reset();
        pumpEvents();
    }

    // Creates a driver without starting its thread: what is queued stays there until the test
    // takes it.
    FakeHostController& make(bool optimizeIso = false)
    {
        // Must precede the construction, which is when the driver reads the option.
        app.configWriteBool("/General/OptimizeIso", optimizeIso);
        // The assignment destroys an earlier driver only after the new one has been built, so
        // loops reset the driver at the end of each round to keep two from existing at once.
        driver = std::make_unique<FakeHostController>(&app, &hubs, &trace);
        return *driver;
    }
    // Also starts the driver thread, which from then on takes the entries; drainQueue would
    // compete with it until the driver is unbound.
    FakeHostController& makeRunning(bool optimizeIso = false)
    {
        make(optimizeIso);
        // EXPECT and not ASSERT, because an ASSERT needs a function that returns void.
        EXPECT_TRUE(driver->bindToDriver(&app));
        return *driver;
    }
    // Binds devices through the driver thread and waits until they are in use.
    void bindDevices(const std::vector<std::pair<uint16_t, uint32_t>>& devices)
    {
        // The wait compares totals, so the listed devices must not be in use yet. With 2 in use
        // and 3 listed it ends at 5.
        const int before = driver->getDevicesInUseCount();
        for (const auto& [connectionId, address] : devices)
            driver->queueDeviceBind(connectionId, address);
        ASSERT_TRUE(pumpEventsUntil(
            [&] { return driver->getDevicesInUseCount() == before + static_cast<int>(devices.size()); }));
    }
    // Pumps the event at once, so the close has been handled on return. With a running driver
    // thread, the resulting messages may still be on their way to it.
    void closeConnection(uint16_t connectionId)
    {
        postPayloadEvent(EVT_CONNECTION_STATE, connectionState(connectionId, CONN_STATE_CLOSED));
        pumpEvents();
    }
    // What is queued for the local driver right now (no driver thread).
    std::vector<DriverQueueEntry> drainQueue()
    {
        std::vector<DriverQueueEntry> entries;
        DriverQueueEntry entry;
        // A zero timeout makes the take return false at once when the queue is empty, which ends
        // the loop.
        while (driver->driverTxTakeFor(0ms, entry))
            entries.push_back(std::move(entry));
        return entries;
    }

    MemoryApplication app;
    FakeHubAccess hubs;
    std::atomic<bool> trace{false};
    LogCapture log;
    std::unique_ptr<FakeHostController> driver;
};

// --- construction ---------------------------------------------------------------------

TEST_F(ClientDriverTest, ConstructionReadsOptimizeIsoOnce)
{
    struct Case {
        const char* name;
        bool optimizeIso;
        size_t lines;
    };
    const Case cases[] = {{"off", false, 0}, {"on", true, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The log lives as long as the fixture, so each case compares with the count from before
        // its own construction.
        const size_t before = log.count(wxLOG_Message, "Optimizing Isochronous transmission set to ON");
        make(c.optimizeIso);
        EXPECT_EQ(driver->isOptimizeIso(), c.optimizeIso);
        EXPECT_EQ(log.count(wxLOG_Message, "Optimizing Isochronous transmission set to ON") - before, c.lines);
        // 0xFF is what the driver reports until a login has brought a version.
        EXPECT_EQ(driver->getDriverVersion(), 0xFF);
        EXPECT_EQ(driver->getDevicesInUseCount(), 0);
        // Flips the stored option behind the driver's back; the value it reports must stay the one
        // read earlier.
        app.configWriteBool("/General/OptimizeIso", !c.optimizeIso);
        EXPECT_EQ(driver->isOptimizeIso(), c.optimizeIso) << "read once, at construction";
        driver.reset();
    }
}

// --- d->u: the handler table --------------------------------------------------------------

enum class Outcome {
    Sent,      // forwarded to the hub with its type
    Kept,      // handled here, nothing sent, no warning
    NoHandler, // warning, freed
};

// The expected routing for a type sent to a 2.0.0 hub. Types in neither set must give a warning,
// so adding a handler to the driver means adding its type here.
Outcome expectedOutcome(int type)
{
    static const std::set<int> forwarded = {13, 18, 20, 22, 26, 28, 30, 33, 35, 36, 50, 51, 59, 70, 72, 74};
    static const std::set<int> kept = {MSG_HUB_LOGIN_ACK, MSG_DRIVER_6, MSG_DEVICE_LOCAL_ADDRESS};
    if (forwarded.count(type) != 0)
        return Outcome::Sent;
    if (kept.count(type) != 0)
        return Outcome::Kept;
    return Outcome::NoHandler;
}

TEST_F(ClientDriverTest, EveryTypeIsRoutedByTheTable)
{
    make();
    // The counter is an int because a uint8_t could never get past 255, and the loop would not
    // end.
    for (int type = 0; type <= 255; ++type) {
        SCOPED_TRACE("type " + std::to_string(type));
        MessagePtr message = driverMessage(static_cast<uint8_t>(type));
        // Copied before the call, since the message is moved into the driver.
        const Bytes original = bytesOf(message.get());
        const std::string warning = "ClientDriver no handler function for msg " + std::to_string(type);
        const size_t warningsBefore = log.count(wxLOG_Warning, warning);

        driver->handleDriverRxMsg(std::move(message), kHub);

        // Taking empties the fake's list, so each round sees only the messages of its own type.
        std::vector<FakeHubAccess::Sent> sent = hubs.takeSent();
        switch (expectedOutcome(type)) {
        case Outcome::Sent:
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].connectionId, kHub);
            EXPECT_EQ(bytesOf(sent[0].message.get()), original) << "a 2.0.0 hub gets it unchanged";
            break;
        case Outcome::Kept:
            EXPECT_TRUE(sent.empty());
            // Counted against the value from before the call, so a warning from an earlier type
            // cannot disturb the check.
            EXPECT_EQ(log.count(wxLOG_Warning, warning), warningsBefore);
            break;
        case Outcome::NoHandler:
            EXPECT_TRUE(sent.empty());
            EXPECT_EQ(log.count(wxLOG_Warning, warning), warningsBefore + 1);
            break;
        }
    }
    // One entry after the whole sweep means that no other type was passed on as a local address.
    EXPECT_EQ(driver->localAddresses.size(), 1u) << "type 53 reaches the platform driver";
    DriverQueueEntry entry;
    EXPECT_FALSE(driver->driverTxTakeFor(0ms, entry)) << "nothing is answered locally without OptimizeIso";
}

TEST_F(ClientDriverTest, VersionGatesChooseTheFormEachHubKnows)
{
    // The rows sit on both sides of each limit: clear halt v2 is kept from 1.8.2 on, port reset v2
    // from 1.8.8 on, and iso becomes v2 from 3.8.0 on. Versions compare by major, then minor, then
    // revision: 1.9.0 is newer than 1.8.2 although its revision is smaller, and 0.9.9 is older
    // although its minor is larger.
    struct Case {
        const char* name;
        uint8_t type;
        uint8_t major, minor, revision;
        uint8_t sentAs;
    };
    const Case cases[] = {
        {"clear halt v2 to 1.8.1", MSG_CLEAR_HALT_V2, 1, 8, 1, MSG_CLEAR_HALT},
        {"clear halt v2 to 1.8.2", MSG_CLEAR_HALT_V2, 1, 8, 2, MSG_CLEAR_HALT_V2},
        {"clear halt v2 to 1.9.0", MSG_CLEAR_HALT_V2, 1, 9, 0, MSG_CLEAR_HALT_V2},
        {"clear halt v2 to 2.0.0", MSG_CLEAR_HALT_V2, 2, 0, 0, MSG_CLEAR_HALT_V2},
        {"clear halt v2 to the older 1.7.5", MSG_CLEAR_HALT_V2, 1, 7, 5, MSG_CLEAR_HALT},
        {"clear halt v2 to the older 0.9.9", MSG_CLEAR_HALT_V2, 0, 9, 9, MSG_CLEAR_HALT},
        {"clear halt v2 to 1.8.0", MSG_CLEAR_HALT_V2, 1, 8, 0, MSG_CLEAR_HALT},
        {"clear halt v2 to 1.8.255", MSG_CLEAR_HALT_V2, 1, 8, 255, MSG_CLEAR_HALT_V2},
        {"port reset v2 to 1.8.7", MSG_PORT_RESET_V2, 1, 8, 7, MSG_PORT_RESET},
        {"port reset v2 to 1.8.8", MSG_PORT_RESET_V2, 1, 8, 8, MSG_PORT_RESET_V2},
        {"port reset v2 to the older 0.9.0", MSG_PORT_RESET_V2, 0, 9, 0, MSG_PORT_RESET},
        {"port reset v2 to the older 1.7.9", MSG_PORT_RESET_V2, 1, 7, 9, MSG_PORT_RESET},
        {"port reset v2 to 1.9.0", MSG_PORT_RESET_V2, 1, 9, 0, MSG_PORT_RESET_V2},
        {"port reset v2 to 2.0.0", MSG_PORT_RESET_V2, 2, 0, 0, MSG_PORT_RESET_V2},
        {"iso to 3.7.0", MSG_ISO_TRANSFER, 3, 7, 0, MSG_ISO_TRANSFER},
        {"iso to 3.7.255", MSG_ISO_TRANSFER, 3, 7, 255, MSG_ISO_TRANSFER},
        {"iso to 2.9.9", MSG_ISO_TRANSFER, 2, 9, 9, MSG_ISO_TRANSFER},
        {"iso to 3.8.0", MSG_ISO_TRANSFER, 3, 8, 0, MSG_ISO_TRANSFER_V2},
        {"iso to 3.9.1", MSG_ISO_TRANSFER, 3, 9, 1, MSG_ISO_TRANSFER_V2},
        {"iso to 4.0.0", MSG_ISO_TRANSFER, 4, 0, 0, MSG_ISO_TRANSFER_V2},
        {"iso to 255.0.0", MSG_ISO_TRANSFER, 255, 0, 0, MSG_ISO_TRANSFER_V2},
    };
    make();
    const uint16_t hub = 0xFFFF; // the widest id, to catch any narrowing
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Registers the same id again with the version of this case; the driver must go by the
        // version valid at the time of the message.
        hubs.addConnection(hub, c.major, c.minor, c.revision);
        MessagePtr message = driverMessage(c.type, 0x01020304, 0x1122334455667788ull);
        Bytes expected = bytesOf(message.get());
        // Byte 0 is the type. Address, tag, length and payload have to arrive exactly as the local
        // driver sent them.
        expected[0] = c.sentAs;

        driver->handleDriverRxMsg(std::move(message), hub);

        std::vector<FakeHubAccess::Sent> sent = hubs.takeSent();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].connectionId, hub);
        EXPECT_EQ(bytesOf(sent[0].message.get()), expected) << "only the type byte may change";
    }
}

TEST_F(ClientDriverTest, MessagesForAVanishedConnectionAreFreedUnanswered)
{
    make();
    // Never added to the fake hubs. The loop below sends it each type that expectedOutcome lists
    // as forwarded.
    const uint16_t gone = 99;
    for (int type : {13, 18, 20, 22, 26, 28, 30, 33, 35, 36, 50, 51, 59, 70, 72, 74}) {
        SCOPED_TRACE("type " + std::to_string(type));
        driver->handleDriverRxMsg(driverMessage(static_cast<uint8_t>(type)), gone);
        EXPECT_EQ(hubs.sentCount(), 0u);
    }
    DriverQueueEntry entry;
    // Without OptimizeIso the driver makes up no reply either, so the queue stays empty.
    EXPECT_FALSE(driver->driverTxTakeFor(0ms, entry));
    // The sanitizer build shows that each refused message was freed.
}

TEST_F(ClientDriverTest, NoHubAccessAndNoConfigurationMeanNoConnection)
{
    // Built with null for the application, the hubs and the trace switch. The option then counts
    // as off, every message finds no connection, and a null message is ignored too.
    FakeHostController bare(nullptr, nullptr, nullptr);
    EXPECT_FALSE(bare.isOptimizeIso());
    for (int type : {13, 28, 36, 50, 51})
        bare.handleDriverRxMsg(driverMessage(static_cast<uint8_t>(type)), kHub);
    bare.handleDriverRxMsg(nullptr, kHub);
    DriverQueueEntry entry;
    EXPECT_FALSE(bare.driverTxTakeFor(0ms, entry));
}

// --- early replies ----------------------------------------------------------------------------

TEST_F(ClientDriverTest, OptimizeIsoAnswersAbortAndDriver28AtOnce)
{
    // With OptimizeIso on, the local driver gets its reply without waiting for the hub. The
    // request is still forwarded if the connection exists, and the status tells the two cases
    // apart: 0 when it was sent, -19 when it was not.
    struct Case {
        const char* name;
        uint8_t type;
        uint16_t connectionId;
        bool sent;
        uint8_t replyType;
        int32_t status;
    };
    const Case cases[] = {
        {"abort to a hub", MSG_ABORT_ENDPOINT, kHub, true, MSG_ABORT_ENDPOINT_ACK, 0},
        {"abort for a vanished connection", MSG_ABORT_ENDPOINT, 77, false, MSG_ABORT_ENDPOINT_ACK, -19},
        {"driver 28 to a hub", MSG_DRIVER_28, kHub, true, MSG_DRIVER_28_ACK, 0},
        {"driver 28 for a vanished connection", MSG_DRIVER_28, 77, false, MSG_DRIVER_28_ACK, -19},
    };
    make(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MessagePtr request = newMessage(c.type, 4, 0xABCD, 0x00000000DEADBEEFull);
        // Each byte from 1 to 16 gets its own offset as its value, so the checks below can tell
        // cleared bytes from copied ones.
        for (int i = 1; i < 17; ++i)
            request.get()[i] = static_cast<uint8_t>(i);
        putU32(request.get() + 33, 0x81);
        const Bytes original = bytesOf(request.get());

        driver->handleDriverRxMsg(std::move(request), c.connectionId);

        std::vector<FakeHubAccess::Sent> sent = hubs.takeSent();
        ASSERT_EQ(sent.size(), c.sent ? 1u : 0u);
        if (c.sent) {
            EXPECT_EQ(bytesOf(sent[0].message.get()), original);
        }

        // No driver thread runs here, so the reply is still in the queue.
        std::vector<DriverQueueEntry> queued = drainQueue();
        ASSERT_EQ(queued.size(), 1u);
        EXPECT_EQ(queued[0].connectionId, c.connectionId);
        const Bytes reply = bytesOf(queued[0].message.get());
        // A header of 33 bytes and a status of 4.
        ASSERT_EQ(reply.size(), 37u);
        EXPECT_EQ(reply[0], c.replyType);
        // Bytes 1 to 4 held 1 to 4 in the request and must be zero in the reply.
        EXPECT_EQ(Bytes(reply.begin() + 1, reply.begin() + 5), Bytes(4, 0));
        EXPECT_EQ(Bytes(reply.begin() + 5, reply.begin() + 29), Bytes(original.begin() + 5, original.begin() + 29))
            << "reserved bytes 5-16, tag and address of the request";
        EXPECT_EQ(msgLength(reply.data()), 4u);
        // The status takes the place of the request's payload, the 0x81 written above.
        EXPECT_EQ(static_cast<int32_t>(getU32(reply.data() + 33)), c.status);
    }
}

TEST_F(ClientDriverTest, EarlyReplyReachesTheDriverThreadWithTheRequestsTag)
{
    // Here the reply is followed through the queue to the driver thread, which matches it to its
    // request by the tag.
    makeRunning(true);
    MessagePtr abort = buildAbortEndpoint(0x10, 0x82);
    setMsgTag(abort.get(), 41);
    driver->handleDriverRxMsg(std::move(abort), 55); // no such connection
    ASSERT_TRUE(driver->waitForTaken(1));
    const auto taken = driver->taken();
    EXPECT_EQ(taken[0].type(), MSG_ABORT_ENDPOINT_ACK);
    EXPECT_EQ(taken[0].tag(), 41u);
    EXPECT_EQ(taken[0].address(), 0x10u);
    StatusReply status;
    ASSERT_TRUE(readStatusReply(taken[0].bytes.data(), taken[0].bytes.size(), status));
    EXPECT_EQ(status.status, -19);
}

// --- the local driver's login ----------------------------------------------------------------------

TEST_F(ClientDriverTest, HubLoginAckKeepsTheDriverVersionAndWakesTheWaiter)
{
    // The version is the second payload byte, at offset 34, so a payload under 2 bytes carries
    // none and the version stays 0xFF. The log prints the byte as signed: 0xFE is 254 - 256 = -2,
    // and the unset 0xFF shows as -1.
    struct Case {
        const char* name;
        uint32_t length;
        uint8_t versionByte;
        uint8_t version;
        const char* line;
    };
    const Case cases[] = {
        {"version 3", 2, 3, 3, "Connected to the Halvorn Driver (Version 3)"},
        {"version byte read as signed", 8, 0xFE, 0xFE, "Connected to the Halvorn Driver (Version -2)"},
        {"too short to carry a version", 1, 0, 0xFF, "Connected to the Halvorn Driver (Version -1)"},
        {"header only", 0, 0, 0xFF, "Connected to the Halvorn Driver (Version -1)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make();
        const size_t linesBefore = log.count(wxLOG_Info, c.line);
        std::atomic<bool> woke{false};
        // The waiter may begin before or after the login is handled; the wait must succeed either
        // way.
        std::thread waiter([&] { woke = driver->waitForLogin(10s); });
        MessagePtr login = newMessage(MSG_HUB_LOGIN_ACK, c.length);
        if (c.length >= 2)
            login.get()[34] = c.versionByte;
        driver->handleDriverRxMsg(std::move(login), 0);
        if (c.version == 0xFF) {
            // No version arrived: the waiter goes on waiting; end it.
            MessagePtr real = newMessage(MSG_HUB_LOGIN_ACK, 2);
            // This second login logs version 1, a different line, so the count for the case's own
            // line stays at one.
            real.get()[34] = 1;
            EXPECT_EQ(driver->getDriverVersion(), 0xFF);
            driver->handleDriverRxMsg(std::move(real), 0);
        } else {
            EXPECT_EQ(driver->getDriverVersion(), c.version);
        }
        // Joined before the driver is reset, because the waiter still uses it, and before woke is
        // read.
        waiter.join();
        EXPECT_TRUE(woke);
        EXPECT_EQ(log.count(wxLOG_Info, c.line) - linesBefore, 1u);
        EXPECT_EQ(hubs.sentCount(), 0u);
        driver.reset();
    }
}

// --- u->d: the driver queue ---------------------------------------------------------------------------

TEST_F(ClientDriverTest, QueueKeepsEachProducersOrderAcrossThreads)
{
    // The connection id carries the producer's number and the address a running number, so the
    // consumer can sort 4 x 500 = 2000 messages by producer. Only the order within one producer is
    // promised; how the producers interleave is left open.
    make();
    constexpr int kProducers = 4;
    constexpr uint32_t kEach = 500;
    // Written by the consumer alone and read only after it was joined, so it needs no lock.
    std::vector<std::vector<uint32_t>> seen(kProducers);
    std::thread consumer([&] {
        for (;;) {
            DriverQueueEntry entry = driver->driverTxBlockingTake();
            if (entry.isStop())
                return;
            seen.at(entry.connectionId).push_back(msgAddress(entry.message.get()));
        }
    });
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([&, p] {
            for (uint32_t i = 0; i < kEach; ++i)
                driver->driverTx(newMessage(MSG_BULK_INT_TRANSFER_ACK, 4, i), static_cast<uint16_t>(p));
        });
    for (auto& producer : producers)
        producer.join();
    // A null message is the stop entry. It is queued after the producers were joined, otherwise
    // the consumer could leave before their last messages.
    driver->driverTx(nullptr, 0); // after everything else
    consumer.join();

    for (int p = 0; p < kProducers; ++p) {
        ASSERT_EQ(seen[p].size(), kEach) << "producer " << p;
        for (uint32_t i = 0; i < kEach; ++i)
            ASSERT_EQ(seen[p][i], i) << "producer " << p;
    }
}

TEST_F(ClientDriverTest, StopEntryTakesItsPlaceInTheQueue)
{
    // A stop entry neither overtakes what was queued before it nor discards what comes after it,
    // and it keeps the connection id it was queued with.
    make();
    driver->driverTx(newMessage(MSG_CTRL_TRANSFER_ACK, 16, 1), 3);
    driver->driverTx(nullptr, 9);
    driver->driverTx(newMessage(MSG_PORT_RESET_ACK, 4, 2), 3);

    DriverQueueEntry first = driver->driverTxBlockingTake();
    ASSERT_FALSE(first.isStop());
    EXPECT_EQ(msgType(first.message.get()), MSG_CTRL_TRANSFER_ACK);
    EXPECT_EQ(first.connectionId, 3);
    DriverQueueEntry stop = driver->driverTxBlockingTake();
    EXPECT_TRUE(stop.isStop());
    EXPECT_EQ(stop.connectionId, 9);
    DriverQueueEntry after = driver->driverTxBlockingTake();
    ASSERT_FALSE(after.isStop());
    EXPECT_EQ(msgType(after.message.get()), MSG_PORT_RESET_ACK);
    DriverQueueEntry none;
    EXPECT_FALSE(driver->driverTxTakeFor(10ms, none));
}

TEST_F(ClientDriverTest, BlockingTakeWaitsForAnEntryFromAnotherThread)
{
    make();
    std::atomic<bool> taken{false};
    // Not atomic: the join below orders the consumer's write before the read.
    uint32_t address = 0;
    std::thread consumer([&] {
        DriverQueueEntry entry = driver->driverTxBlockingTake();
        address = msgAddress(entry.message.get());
        taken = true;
    });
    // Gives a take that wrongly returns early time to show. A consumer that starts late cannot
    // fail the test, as taken is still false then.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(taken) << "nothing queued yet";
    driver->driverTx(newMessage(MSG_BULK_INT_TRANSFER_ACK, 4, 77), 1);
    consumer.join();
    EXPECT_EQ(address, 77u);
}

TEST_F(ClientDriverTest, StopEndsADriverThreadThatWaitsOnAnEmptyQueue)
{
    makeRunning();
    EXPECT_TRUE(driver->threadRunning());
    // Returns only after the thread has ended, which the next check relies on.
    driver->unbindFromDriver();
    EXPECT_FALSE(driver->threadRunning());
    driver->unbindFromDriver(); // a second call only queues a stop entry
    EXPECT_EQ(driver->unbindCalls, 2);
    // The second stop entry stays in the queue because no thread is left to take it.
    std::vector<DriverQueueEntry> left = drainQueue();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left[0].isStop());
}

TEST_F(ClientDriverTest, QueuedMessagesAreFreedWithTheDriver)
{
    make();
    for (uint32_t i = 0; i < 3; ++i)
        driver->driverTx(newMessage(MSG_BULK_INT_TRANSFER_ACK, 64, i), 1);
    driver.reset();
    // The sanitizer build reports a leak if they were not freed.
}

TEST_F(ClientDriverTest, TraceLinesFollowTheSwitch)
{
    struct Case {
        const char* name;
        bool trace;
        std::vector<std::string> dToU;
        std::vector<std::string> uToD;
    };
    // Type and address are padded to at least two digits: address 7 gives "07", while 1234 and 300
    // are printed in full.
    const Case cases[] = {
        {"tracing", true, {"d->u:13 07", "d->u:74 1234"}, {"u->d:19 05", "u->d:07 300"}},
        {"not tracing", false, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The driver holds a pointer to this switch, not a copy of its value.
        trace = c.trace;
        makeRunning();
        const size_t dBefore = linesStarting(log, "d->u:").size();
        const size_t uBefore = linesStarting(log, "u->d:").size();
        driver->handleDriverRxMsg(driverMessage(MSG_CTRL_TRANSFER, 7), kHub);
        driver->handleDriverRxMsg(driverMessage(MSG_BULK_STREAM_TRANSFER, 1234), kHub);
        driver->handleDriverRxMsg(driverMessage(0, 9), kHub);   // no handler: no trace
        driver->handleDriverRxMsg(driverMessage(255, 9), kHub); // neither
        driver->driverTx(newMessage(MSG_BULK_INT_TRANSFER_ACK, 4, 5), kHub);
        driver->driverTx(newMessage(MSG_DEVICE_UNBIND, 0, 300), kHub);
        // Both messages must have been taken before the stop; after the unbind the thread has
        // ended and its lines can be read.
        ASSERT_TRUE(driver->waitForTaken(2));
        driver->unbindFromDriver(); // the stop entry leaves no trace

        std::vector<std::string> dToU = linesStarting(log, "d->u:");
        std::vector<std::string> uToD = linesStarting(log, "u->d:");
        EXPECT_EQ(std::vector<std::string>(dToU.begin() + dBefore, dToU.end()), c.dToU);
        EXPECT_EQ(std::vector<std::string>(uToD.begin() + uBefore, uToD.end()), c.uToD);
        driver.reset();
        // Discards the messages forwarded in this case, so none carry over to the next.
        hubs.takeSent();
    }
}

// --- connection closed ------------------------------------------------------------------------------------

TEST_F(ClientDriverTest, ClosedConnectionWithoutDevicesStillTellsTheDriver)
{
    make();
    closeConnection(12);
    std::vector<DriverQueueEntry> queued = drainQueue();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].connectionId, 12);
    // The close message is a bare header of 33 bytes. The connection id travels in the address
    // field, whose lowest byte is at offset 25; tag and length stay zero.
    Bytes expected(33, 0);
    expected[0] = MSG_CONNECTION_CLOSED;
    expected[25] = 12;
    EXPECT_EQ(bytesOf(queued[0].message.get()), expected);
}

TEST_F(ClientDriverTest, ClosedConnectionUnbindsEachOfItsDevicesThenCloses)
{
    struct Case {
        const char* name;
        uint16_t closed;
        uint16_t other;
    };
    // 0xFFFF and 0x7FFF share their low bits with nothing but show a shift
    // done in 16 or 32 bits.
    const Case cases[] = {
        {"connection 12 beside 13", 12, 13},
        {"connection 0xFFFF beside 0x7FFF", 0xFFFF, 0x7FFF},
        {"connection 1 beside 0xFFFF", 1, 0xFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        makeRunning();
        // The addresses include the highest bit and the largest value, which would expose a sign
        // extension in the device key.
        const std::set<uint32_t> addresses = {5, 0x80000000u, 0xFFFFFFFFu};
        // Three of the five devices belong to the closing connection. Both connections have a
        // device at address 5, so a match by address alone would unbind the wrong one.
        bindDevices({{c.closed, 5}, {c.other, 5}, {c.closed, 0x80000000u}, {c.other, 0xFFFFFFFFu},
                     {c.closed, 0xFFFFFFFFu}});
        const size_t before = driver->taken().size();

        closeConnection(c.closed);

        // Three unbinds and one close message are expected, 4 entries after the binds.
        ASSERT_TRUE(driver->waitForTaken(before + 4));
        const auto taken = driver->taken();
        ASSERT_EQ(taken.size(), before + 4);
        // A set, because the order among the three unbinds is not fixed; only the close message
        // has to come last.
        std::set<uint32_t> unbound;
        for (size_t i = before; i < before + 3; ++i) {
            EXPECT_EQ(taken[i].type(), MSG_DEVICE_UNBIND);
            EXPECT_EQ(taken[i].connectionId, c.closed);
            EXPECT_EQ(taken[i].bytes.size(), 33u);
            EXPECT_EQ(taken[i].tag(), 0u);
            EXPECT_EQ(taken[i].devicesOfConnectionLeft, 0)
                << "the driver thread never sees the connection half closed";
            unbound.insert(taken[i].address());
        }
        EXPECT_EQ(unbound, addresses);
        EXPECT_EQ(taken[before + 3].type(), MSG_CONNECTION_CLOSED);
        EXPECT_EQ(taken[before + 3].address(), c.closed);

        // 5 bound less 3 unbound leaves the two devices of the other connection.
        EXPECT_EQ(driver->getDevicesInUseCount(), 2);
        EXPECT_TRUE(driver->isInUse(c.other, 5));
        EXPECT_TRUE(driver->isInUse(c.other, 0xFFFFFFFFu));
        driver.reset();
    }
}

TEST_F(ClientDriverTest, OtherConnectionStatesChangeNothingAndReachOtherReceivers)
{
    // Bound before the driver: it sees the event only when the driver skips.
    EventRecorder laterReceiver({EVT_CONNECTION_STATE});
    makeRunning();
    bindDevices({{4, 1}, {4, 2}});
    const size_t before = driver->taken().size();
    // The last value has the closed bit set beside another one, so the state must equal closed
    // exactly; testing the bit alone would drop the devices.
    const int32_t states[] = {CONN_STATE_CONNECTED, CONN_STATE_CONNECTED | CONN_STATE_LOGGED_IN,
                              CONN_STATE_CONNECTING, CONN_STATE_CREATED, 0, CONN_STATE_CLOSED | CONN_STATE_CONNECTED};
    for (int32_t state : states)
        postPayloadEvent(EVT_CONNECTION_STATE, connectionState(4, state));
    // Posted last, this close marks the end: once its message is taken, the states before it have
    // been handled as well.
    postPayloadEvent(EVT_CONNECTION_STATE, connectionState(5, CONN_STATE_CLOSED));
    // Six states and the close make 7 events. The recorder gets the close too, so the driver has
    // to pass on even the event it acts on.
    ASSERT_TRUE(laterReceiver.waitFor(EVT_CONNECTION_STATE, std::size(states) + 1));
    ASSERT_TRUE(driver->waitForTaken(before + 1));
    // Leaves time for an unwanted further message to reach the thread before the totals are
    // compared.
    pumpEventsFor(20ms);

    EXPECT_EQ(driver->getDevicesInUseCount(), 2);
    const auto taken = driver->taken();
    ASSERT_EQ(taken.size(), before + 1) << "only connection 5's close";
    EXPECT_EQ(taken[before].type(), MSG_CONNECTION_CLOSED);
    EXPECT_EQ(taken[before].address(), 5u);
}

TEST_F(ClientDriverTest, BindStillQueuedWhenItsConnectionClosesIsDropped)
{
    // Without a driver thread the binds stay queued and no device is in use yet.
    make();
    driver->queueDeviceBind(7, 1);
    driver->queueDeviceBind(8, 1);
    driver->driverTx(newMessage(MSG_BULK_INT_TRANSFER_ACK, 4, 1), 7); // replies stay
    closeConnection(7);

    std::vector<DriverQueueEntry> queued = drainQueue();
    // Three entries were queued; the bind for 7 goes and the close message comes, which makes 3
    // again. No unbind is queued, since the device never came into use.
    ASSERT_EQ(queued.size(), 3u);
    EXPECT_EQ(msgType(queued[0].message.get()), MSG_DEVICE_BIND);
    EXPECT_EQ(queued[0].connectionId, 8);
    // The reply for connection 7 survives the close: only waiting binds are removed.
    EXPECT_EQ(msgType(queued[1].message.get()), MSG_BULK_INT_TRANSFER_ACK);
    EXPECT_EQ(msgType(queued[2].message.get()), MSG_CONNECTION_CLOSED);
    EXPECT_EQ(queued[2].connectionId, 7);
}

TEST_F(ClientDriverTest, ClosingWhileDevicesAreBoundOnOtherThreads)
{
    makeRunning();
    constexpr uint32_t kRounds = 40;
    std::atomic<bool> stop{false};
    // Binds for the closing connection and another one keep coming while
    // the main thread closes, as protocol handlers' threads would send them.
    std::vector<std::thread> binders;
    for (uint16_t connectionId : {7, 8})
        binders.emplace_back([&, connectionId] {
            // Every address is new to its connection, so the devices taken for connection 8 can be
            // counted by address at the end.
            for (uint32_t address = 1; !stop; ++address) {
                driver->queueDeviceBind(connectionId, address);
                // The result is unused; the call makes this thread read the device table while
                // others change it.
                driver->getDevicesInUseCount();
                if (address % 16 == 0)
                    std::this_thread::yield();
            }
        });
    for (uint32_t round = 0; round < kRounds; ++round) {
        closeConnection(7);
        std::this_thread::sleep_for(1ms);
    }
    stop = true;
    for (auto& binder : binders)
        binder.join();
    // No binder runs any more, so no bind for 7 can follow this close, and it has to remove all
    // that is left of that connection.
    closeConnection(7);
    driver->unbindFromDriver(); // after everything queued so far

    int closes = 0;
    std::set<uint32_t> boundOn8;
    for (const auto& taken : driver->taken()) {
        closes += taken.type() == MSG_CONNECTION_CLOSED ? 1 : 0;
        if (taken.type() == MSG_DEVICE_BIND && taken.connectionId == 8)
            boundOn8.insert(taken.address());
        // Checked after the thread has ended: a bind for 7 may have been taken, but its device
        // must be gone by now.
        ASSERT_FALSE(taken.type() == MSG_DEVICE_BIND && taken.connectionId == 7 &&
                     driver->isInUse(7, taken.address()))
            << "a device of the closed connection stayed in use";
    }
    // 40 rounds and the final close give 41 messages, one for each close even if the connection
    // had no devices at that moment.
    EXPECT_EQ(closes, static_cast<int>(kRounds) + 1);
    // The total covers all connections, so equality also shows that connection 7 has none left.
    EXPECT_EQ(driver->getDevicesInUseCount(), static_cast<int>(boundOn8.size()))
        << "connection 8 keeps exactly its devices";
}

TEST_F(ClientDriverTest, DeviceKeyWidensTheConnectionId)
{
    // The connection id sits above the 32 address bits: 0x8000 shifted by 32 gives
    // 0x0000800000000000. Without widening it first, the shift would lose the id or mix it into
    // the address.
    EXPECT_EQ(ClientDriver::deviceKey(0xFFFF, 0xFFFFFFFFu), 0x0000FFFFFFFFFFFFull);
    EXPECT_EQ(ClientDriver::deviceKey(0x8000, 0), 0x0000800000000000ull);
    EXPECT_EQ(ClientDriver::keyConnectionId(ClientDriver::deviceKey(0xABCD, 0x12345678)), 0xABCD);
    EXPECT_EQ(ClientDriver::keyAddress(ClientDriver::deviceKey(0xABCD, 0x12345678)), 0x12345678u);
}

// --- the other events ---------------------------------------------------------------------------------------

TEST_F(ClientDriverTest, StopRequestStopsTheDriverOnceAndReportsIt)
{
    // Exists before the stop is requested, so the report cannot be missed.
    EventRecorder recorder({EVT_DRIVER_STOPPED});
    makeRunning();
    postEvent(EVT_STOP_DRIVER);
    ASSERT_TRUE(recorder.waitFor(EVT_DRIVER_STOPPED));
    EXPECT_EQ(driver->unbindCalls, 1);
    EXPECT_FALSE(driver->threadRunning());

    // Unbound now: later events do not reach the driver.
    const size_t before = driver->taken().size();
    postEvent(EVT_STOP_DRIVER);
    postPayloadEvent(EVT_CONNECTION_STATE, connectionState(3, CONN_STATE_CLOSED));
    postStringEvent(EVT_DRIVER_COMMAND, "reset");
    // A fixed time, because there is no event to wait for when nothing should happen.
    pumpEventsFor(20ms);
    EXPECT_EQ(driver->unbindCalls, 1);
    EXPECT_EQ(recorder.count(EVT_DRIVER_STOPPED), 1u);
    EXPECT_TRUE(driver->commands.empty());
    EXPECT_EQ(driver->taken().size(), before);
    // Empty means that the ignored events queued neither a stop entry nor a close message.
    EXPECT_TRUE(drainQueue().empty());
}

TEST_F(ClientDriverTest, DebugLevelAndDriverCommandReachThePlatformDriver)
{
    make();
    postPayloadEvent(EVT_SET_DRIVER_DEBUG_LEVEL, SetDebugLevelPayload(1, "2024-01-01 10:00:00"));
    // The last character takes two bytes in UTF-8, so the comparison below also shows that the
    // text keeps non-ASCII characters on its way through the event.
    postStringEvent(EVT_DRIVER_COMMAND, wxString::FromUTF8("traceMsgs=on \xc3\xa9"));
    pumpEvents();
    EXPECT_EQ(driver->debugLevels, std::vector<int>{1});
    ASSERT_EQ(driver->commands.size(), 1u);
    EXPECT_EQ(driver->commands[0], wxString::FromUTF8("traceMsgs=on \xc3\xa9"));
}

TEST_F(ClientDriverTest, ComPortAddedNamesTheDeviceWithThatLocalId)
{
    struct Case {
        const char* name;
        uint16_t localId;
        bool reported;
        uint32_t address;
        uint16_t connectionId;
    };
    const Case cases[] = {
        {"device on local id 3", 3, true, 0x30, 0xFFFF},
        {"device on local id 4", 4, true, 0x40, 2},
        {"no device has local id 9", 9, false, 0, 0},
        {"local id 0 names no device", 0, false, 0, 0},
    };
    makeRunning();
    // The third device keeps local id 0, the value for none assigned; the last case makes sure
    // that a port with local id 0 is not matched to it.
    bindDevices({{0xFFFF, 0x30}, {2, 0x40}, {2, 0x50}}); // 0x50 has no local id yet
    driver->setLocalId(0xFFFF, 0x30, 3);
    driver->setLocalId(2, 0x40, 4);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new recorder for each case, so its count starts at zero.
        EventRecorder recorder({EVT_DEVICE_COM_PORT});
        ComPortAddedPayload added;
        added.portName = "/dev/cu.usbmodem14101";
        added.localId = c.localId;
        postPayloadEvent(EVT_COM_PORT_ADDED, added);
        // Pumps for a fixed time, since two of the cases expect no report at all.
        pumpEventsFor(20ms);
        ASSERT_EQ(recorder.count(EVT_DEVICE_COM_PORT), c.reported ? 1u : 0u);
        if (!c.reported)
            continue;
        AddressConnIdStringPayload port;
        ASSERT_TRUE(readPayload(*recorder.events(EVT_DEVICE_COM_PORT)[0], port));
        // Address and connection id come from the device found by local id; the event itself
        // carried only the port name and that id.
        EXPECT_EQ(port.address, c.address);
        EXPECT_EQ(port.connectionId, c.connectionId);
        EXPECT_EQ(port.string, "/dev/cu.usbmodem14101");
    }
}

TEST_F(ClientDriverTest, EventsAfterTheDriverIsGoneReachNobody)
{
    make();
    driver.reset();
    // Posted after the reset: a handler that outlived the driver would now run on a destroyed
    // object.
    postEvent(EVT_STOP_DRIVER);
    postPayloadEvent(EVT_CONNECTION_STATE, connectionState(1, CONN_STATE_CLOSED));
    postStringEvent(EVT_DRIVER_COMMAND, "x");
    ComPortAddedPayload added;
    added.localId = 1;
    postPayloadEvent(EVT_COM_PORT_ADDED, added);
    pumpEvents(); // the sanitizer build would see a use after free
}

TEST_F(ClientDriverTest, VirtualDefaultsOfTheBase)
{
    make();
    // The fake records what its override receives: the address from the header, the connection id
    // from the call and the local address from the payload.
    driver->handleDriverRxMsg(buildDeviceLocalAddress(0x44, 7), 3);
    ASSERT_EQ(driver->localAddresses.size(), 1u);
    EXPECT_EQ(driver->localAddresses[0].address, 0x44u);
    EXPECT_EQ(driver->localAddresses[0].connectionId, 3);
    EXPECT_EQ(driver->localAddresses[0].localAddress, 7u);
    EXPECT_EQ(hubs.sentCount(), 0u) << "never sent to a hub";

    // The base's own behaviours: a platform driver that does not override.
    struct BaseOnly : ClientDriver {
        using ClientDriver::ClientDriver;
        // Only these three are overridden; everything else called on the object below runs the
        // base's own code.
        bool bindToDriver(Application*) override { return true; }
        void unbindFromDriver() override {}
        void onSetDebugLevel(wxThreadEvent&) override {}
    };
    // The fourth constructor argument turns service mode on.
    BaseOnly base(&app, &hubs, &trace, true);
    EXPECT_TRUE(base.isServiceMode());
    base.prepareDeviceRemoval(1, 2);
    base.handleDriverRxMsg(buildDeviceLocalAddress(0x44, 7), 3); // freed
    wxThreadEvent command(wxEVT_THREAD, EVT_DRIVER_COMMAND);
    base.onDriverCommand(command);
    // Removal, local address and command have all gone through the base by now, and none of them
    // may have queued anything for the local driver.
    DriverQueueEntry entry;
    EXPECT_FALSE(base.driverTxTakeFor(0ms, entry));
}

} // namespace

// The engine's records of hubs and devices and what it does with devices:
// records and auto-use on reports, use and stop with client hooks, bind and
// unbind acknowledgements against the simulated hub, auto-use rules through
// events and IPC commands, device passwords and the certificate prompt.
#include "connection/Message.h"
#include "connection/PasswordPrompt.h"
#include "connection/TCPTransport.h"
#include "foundation/Translation.h"
#include "tests/engine/EngineHarness.h"
#include "tests/hubsim/HubManagement.h"
#include "tests/hubsim/HubSimulator.h"
#include "tests/hubsim/LoopbackDevice.h"
#include "tests/ipc/IPCTestSupport.h"
#include "platform/usbhost/HostStack.h"
#include "tests/support/EventPump.h"
#include "tests/support/TestData.h"
#include "usbdriver/ClientDriver.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <set>
#include <thread>

using namespace std::chrono_literals;

namespace {

// The device() helper stamps kOurUuid on each report as the connection's own UUID, so a report
// bound to kOurUuid reads as in use by this client and one bound to kOtherUuid as in use by
// another. The two must differ.
const Bytes16 kOurUuid = {1, 2, 3};
const Bytes16 kOtherUuid = {9, 9, 9};

// Returns the file's lines in order without their newlines. A file that cannot be opened gives an
// empty vector, so a hook that did not run looks the same as a missing file.
std::vector<std::string> lines(const std::string& path)
{
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// The recorded events that the engine handles or queues.
const std::vector<int> kWatched = {
    EVT_CONNECTION_STATE, EVT_DEVICE_STATE,           EVT_BIND_ACK,
    EVT_UNBIND_ACK,       EVT_USE_DEVICE,             EVT_PERFORM_USE_DEVICE,
    EVT_PERFORM_STOP_USING_DEVICE, EVT_SEND_DEVICE_PASSWORD, EVT_REQUEST_DEVICE_PASSWORD,
    EVT_DISPLAY_COALESCABLE_MESSAGE_BOX, EVT_TOGGLE_AUTO_USE_HUB, EVT_TOGGLE_AUTO_USE_DEVICE,
    EVT_TOGGLE_AUTO_USE_PORT, EVT_TOGGLE_AUTO_USE_DEVICE_PORT,
};

// The engine started in desktop form on the test's application object,
// with its configuration in the harness's folder. Hubs and devices are
// reported to it by events the test queues, or by a simulated hub.
class EngineFixture : public ::testing::Test {
protected:
    // The config text is appended straight after the [General] header and its first key, so
    // callers pass whole "Key=value\n" lines, which land in that group. The ASSERT leaves only
    // this helper: after a failed start the test body runs on with events still null.
    void startEngine(const std::string& config = "")
    {
        // The file has to be on disk before start(), so that the engine comes up with these
        // values. Tests that change a value later go through set() instead.
        writeFile(h.configPath, "[General]\nAutoRefreshLookupPeriod=3600\n" + config);
        ASSERT_TRUE(h.start(false));
        events = std::make_unique<EventRecorder>(kWatched);
    }
    void TearDown() override
    {
        // A test may already have shut the engine down, or start() may not have got as far as
        // making one. In both cases there is nothing left to end here.
        if (h.engine && !h.shutDown)
            h.exitAndWait();
    }

    // A hub connection as a connection reports it.
    void connection(uint16_t id, const wxString& name, int32_t state = 3, const wxString& hostname = "",
                    const wxString& host = "10.0.0.1", int32_t port = 17602, const wxString& serial = "SN")
    {
        // The tests use state 3 for a live connection, which makes or renames the record, and
        // state 8 for one that closes, which drops it. The event is pumped before returning, so
        // the records can be checked on the next line.
        ConnectionEvent event;
        event.connectionId = id;
        event.serverName = name;
        event.serverSerial = serial;
        event.hostname = hostname;
        event.host = host;
        event.port = port;
        event.interfaceName = "en0";
        event.state = state;
        postPayloadEvent(EVT_CONNECTION_STATE, event);
        pumpEvents();
    }
    // A device report; whoUses: nullptr free, kOurUuid this client, else another.
    void device(uint16_t id, uint32_t address, uint8_t state, const Bytes16* boundTo = nullptr,
                uint16_t idVendor = 0x1234, uint16_t idProduct = 0x00ab, const wxString& product = "Gadget")
    {
        // The tests pass state 0 for a device that is gone, 1 for a free one and 3 for one in use.
        // Without boundTo the bound UUID keeps its default value, which matches neither of the two
        // UUIDs above.
        DeviceEvent event;
        event.connectionId = id;
        event.address = address;
        event.state = state;
        event.idVendor = idVendor;
        event.idProduct = idProduct;
        event.product = product;
        event.serverSerial = "SN";
        event.connectionUUID = kOurUuid;
        if (boundTo != nullptr)
            event.boundConnectionUUID = *boundTo;
        postPayloadEvent(EVT_DEVICE_STATE, event);
        pumpEvents();
    }
    template <class Payload>
    void post(int id, const Payload& payload)
    {
        postPayloadEvent(id, payload);
        pumpEvents();
    }
    // The "(none)" text keeps an absent key apart from one that exists with an empty value.
    // Several checks rest on that difference, such as an absent rule staying absent and a cleared
    // password list reading "".
    wxString config(const wxString& key)
    {
        wxString value;
        return h.engine->configReadString(key, value) ? value : wxString("(none)");
    }
    void set(const wxString& key, const wxString& value) { h.engine->configWriteString(key, value); }
    // The devices of a record, newest first.
    std::vector<uint32_t> addresses(uint16_t id)
    {
        // The records are read under the engine's mutex, so this must not be called while the
        // caller holds it: a std::mutex cannot be locked twice by one thread. A missing record and
        // a record without devices both give an empty vector.
        std::lock_guard<std::mutex> lock(h.engine->connectionsMutex);
        std::vector<uint32_t> out;
        if (ConnectionState* record = h.engine->findRecord(id))
            for (const DeviceEvent& d : record->devices)
                out.push_back(d.address);
        return out;
    }
    // Counts what was recorded since the last events->clear(), so a test clears the recorder
    // before the step whose uses it wants to see.
    std::vector<QualifiedAddressPayload> uses() { return events->payloads<QualifiedAddressPayload>(EVT_USE_DEVICE); }
    std::vector<QualifiedAddressPayload> performedStops()
    {
        return events->payloads<QualifiedAddressPayload>(EVT_PERFORM_STOP_USING_DEVICE);
    }

    // Declared before the recorder, so it is destroyed after it: members go in reverse order.
    EngineHarness h;
    // Made after the engine's handlers are bound: the recorder then sees
    // each event before the engine, which passes few of them on.
    std::unique_ptr<EventRecorder> events;
};

// --- records --------------------------------------------------------------------

using Records = EngineFixture;

// Follows one record through its life: made, renamed, devices updated and removed, closed, and
// made again under the same id. No auto-use rule is set anywhere, so the check on uses at the end
// covers every report made here.
TEST_F(Records, ConnectionsAndDevicesAsTheyAreReported)
{
    startEngine();
    // Lists of a connection without a record are purged by its closing.
    h.engine->reuseList.push_back(QualifiedAddressPayload(1, 9));
    h.engine->kickedOffList.push_back(QualifiedAddressPayload(1, 9));
    h.engine->pendingPasswords.push_back(AddressConnIdStringPayload(1, 9, "pw"));
    // This entry belongs to connection 4, which is not closing yet. It shows that the purge goes
    // by connection id: of the two reuse entries one stays until connection 4 itself closes
    // further down.
    h.engine->reuseList.push_back(QualifiedAddressPayload(1, 4));
    // Connection 9 was never reported live, so no record exists when its closing arrives. The
    // lists must be purged all the same.
    connection(9, "Gone", 8);
    EXPECT_EQ(h.engine->reuseList.size(), 1u);
    EXPECT_TRUE(h.engine->kickedOffList.empty());
    EXPECT_TRUE(h.engine->pendingPasswords.empty());

    connection(4, "First");
    device(4, 10, 1);
    device(4, 11, 1);
    EXPECT_EQ(addresses(4), (std::vector<uint32_t>{11, 10})) << "newest first";
    connection(4, "Renamed");
    EXPECT_EQ(addresses(4), (std::vector<uint32_t>{11, 10})) << "a second live report keeps the devices";
    {
        // The lock gets a scope of its own because addresses() and the engine's handlers take the
        // same mutex. Holding it across the next helper call would lock it twice on this thread.
        std::lock_guard<std::mutex> lock(h.engine->connectionsMutex);
        EXPECT_EQ(h.engine->findRecord(4)->info->serverName, "Renamed");
    }
    // A device in use without bit 0 only updates its copy.
    device(4, 10, 2, &kOtherUuid, 0x1234, 0x00ab, "Updated");
    {
        std::lock_guard<std::mutex> lock(h.engine->connectionsMutex);
        EXPECT_EQ(h.engine->findDevice(10, 4)->product, "Updated");
    }
    // Serial ports: kept while in use, dropped when free or gone.
    postPayloadEvent(EVT_DEVICE_COM_PORT, AddressConnIdStringPayload(11, 4, "/dev/ttyQX0"));
    pumpEvents();
    {
        std::lock_guard<std::mutex> lock(h.engine->connectionsMutex);
        EXPECT_EQ(h.engine->findRecord(4)->comPortOf(11), "/dev/ttyQX0");
    }
    // The report is the same as the first one for this device, but it says the device is free.
    // That alone drops the serial port, and the device itself stays listed.
    device(4, 11, 1);
    {
        std::lock_guard<std::mutex> lock(h.engine->connectionsMutex);
        EXPECT_EQ(h.engine->findRecord(4)->comPortOf(11), "");
    }
    device(4, 10, 0);
    EXPECT_EQ(addresses(4), std::vector<uint32_t>{11});
    device(5, 1, 1); // no record: ignored
    EXPECT_TRUE(addresses(5).empty());
    // Closing takes the record with its devices and also the reuse entry that outlived the closing
    // of connection 9.
    connection(4, "Renamed", 8);
    EXPECT_TRUE(addresses(4).empty());
    EXPECT_EQ(h.engine->reuseList.size(), 0u) << "the closing purged connection 4's entry";
    connection(4, "Again");
    EXPECT_TRUE(addresses(4).empty()) << "a new record starts empty";
    EXPECT_TRUE(uses().empty()) << "no rule, nothing used";
}

// Each row sets one rule, reports a free device and measures how long the engine waits before it
// asks for the use. The rows share one connection and use a new address each, so no report is a
// repeat of an earlier one.
TEST_F(Records, AFreeDeviceIsUsedByItsRulesAndByTheReuseList)
{
    startEngine();
    connection(1, "Hub");
    // The rule key is built from the hub's name and decimal numbers, product before vendor:
    // product 0x00ab is 171 and vendor 0x1234 is 4660, which gives "Hub.171.4660". A port rule is
    // "Hub.2", and device on port adds the address, as in "Hub.171.4660.5".
    struct Case {
        const char* name;
        uint32_t address;
        const char* ruleKey; // null: none
        const char* ruleValue;
        const char* delay;
        bool kickedOff;
        int usedAfterSeconds; // -1: not used
        bool kickedOffEntryStays;
    };
    // With a configured delay of 1 a kicked-off device waits that 1 s and its entry stays. With a
    // delay of 0 it waits 3 s instead and the entry is consumed. Text and negative delays count as
    // 0. A rule is on only for exactly "1", so " 1" and "true" leave the device alone.
    const Case cases[] = {
        {"device rule, no delay", 1, "/AutoShare/Hub.171.4660", "1", "0", false, 0, false},
        {"port rule, delay 1 while kicked off", 2, "/AutoShare/Hub.2", "1", "1", true, 1, true},
        {"hub rule, kicked off, no delay", 3, "/AutoShare/Hub", "1", "0", true, 3, false},
        {"all rule, delay text", 4, "/AutoShare/All", "1", "abc", false, 0, false},
        {"device on port, negative delay", 5, "/AutoShare/Hub.171.4660.5", "1", "-3", false, 0, false},
        {"a blank before the 1", 6, "/AutoShare/Hub.6", " 1", "0", false, -1, false},
        {"true is not 1", 7, "/AutoShare/Hub.7", "true", "0", false, -1, false},
        {"no rule", 8, nullptr, nullptr, "0", false, -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Rules left by an earlier row would cover this one. The "all" rule of the fourth row, for
        // instance, would have the devices of the last three rows used.
        post(EVT_CLEAR_AUTO_USE, ClearAutoUsePayload("*"));
        if (c.ruleKey != nullptr)
            set(c.ruleKey, c.ruleValue);
        set("/General/AutoUseDelaySec", c.delay);
        // The entry has to be in the list before the report arrives, since the delay is chosen
        // while that report is handled.
        if (c.kickedOff)
            h.engine->kickedOffList.push_back(QualifiedAddressPayload(c.address, 1));
        events->clear();
        const auto reported = std::chrono::steady_clock::now();
        device(1, c.address, 1);
        if (c.usedAfterSeconds < 0) {
            // The rows that expect no use have a delay of 0, so a use made by mistake would show
            // up well within this wait.
            pumpEventsFor(200ms);
            EXPECT_TRUE(uses().empty());
            continue;
        }
        ASSERT_TRUE(events->waitFor(EVT_USE_DEVICE, 1, 6s));
        const auto took = std::chrono::steady_clock::now() - reported;
        // The clock was read before the report was queued, so the measured time cannot be shorter
        // than the engine's own delay. The upper bound leaves 1.5 s for a slow machine.
        EXPECT_GE(took, std::chrono::seconds(c.usedAfterSeconds));
        EXPECT_LT(took, std::chrono::seconds(c.usedAfterSeconds) + 1500ms);
        EXPECT_EQ(uses()[0].address, c.address);
        EXPECT_EQ(uses()[0].connectionId, 1u);
        EXPECT_EQ(h.engine->kickedOffList.size(), c.kickedOffEntryStays ? 1u : 0u);
        // The row with a delay of 1 leaves its entry behind. Without this the next row would start
        // with two entries and its size check would fail.
        h.engine->kickedOffList.clear();
    }

    // Another client's device is never used, whatever the rules say.
    set("/AutoShare/All", "1");
    // The last row left the delay at 0, so the short wait below is long enough to notice a use.
    events->clear();
    device(1, 20, 3, &kOtherUuid);
    pumpEventsFor(200ms);
    EXPECT_TRUE(uses().empty());
}

// Without any auto-use rule, the uses counted here come from the reuse list alone. The list may
// hold the same device more than once, and each entry stands for one deferred bind.
TEST_F(Records, EachDeferredBindUsesTheDeviceOnceWhenItIsNextFree)
{
    startEngine();
    connection(1, "Hub");
    // With two entries the free report takes one and uses the device, the in-use report takes the
    // other, and the second free report finds none: one use. With three the list goes 3, 2, 1, 0
    // and both free reports use the device: two uses.
    for (int entries : {2, 3}) {
        SCOPED_TRACE(entries);
        // The number of entries doubles as the device's address, so the second pass works on a
        // device with no history.
        const uint32_t address = static_cast<uint32_t>(entries);
        device(1, address, 3, &kOtherUuid);
        for (int i = 0; i < entries; ++i)
            postPayloadEvent(EVT_REUSE_DEVICE_LATER, QualifiedAddressPayload(address, 1));
        pumpEvents();
        EXPECT_EQ(h.engine->reuseList.size(), static_cast<size_t>(entries));
        events->clear();
        device(1, address, 1);            // free: used, one entry consumed
        EXPECT_EQ(uses().size(), 1u);
        device(1, address, 3, &kOurUuid); // in use: one more entry goes
        device(1, address, 1);            // free again: the third entry, if any
        EXPECT_EQ(uses().size(), entries == 3 ? 2u : 1u);
        EXPECT_TRUE(h.engine->reuseList.empty());
    }
}

// --- using and stopping, hooks ---------------------------------------------------------

using UseAndStop = EngineFixture;

// Hook keys are written differently from auto-use keys: vendor before product, each as four hex
// digits, as in "1234.00ab". No hub takes part here, so the acknowledgements and device reports
// are posted by hand in the order a hub would cause them.
TEST_F(UseAndStop, HooksRunInTheirOrderBeforeTheRequestGoesOut)
{
    startEngine();
    const std::string ran = h.dir.file("ran");
    // Each hook appends its own name to one file, so the file's lines show which hooks ran and in
    // what order.
    const auto hook = [&](const std::string& name) { return "echo " + name + " >> " + ran; };
    // Vendor 0x1234, product 0x00ab, address 7, hub "Hub".
    set("/Events/onClientBeforeBind.1234.00ab.7.Hub", hook("bind-exact"));
    set("/Events/onClientBeforeBind.1234.00ab", hook("bind-ids"));
    set("/Events/onClientBeforeBind.Hub", hook("bind-hub"));
    set("/Events/onClientAfterBind.1234.00ab", hook("after-bind-ids"));
    set("/Events/onClientAfterBind.Hub", hook("after-bind-hub"));
    set("/Events/onClientBeforeUnbind.1234.00ab", hook("unbind-ids"));
    set("/Events/onClientBeforeUnbind.Hub", hook("unbind-hub"));
    set("/Events/onClientAfterUnbind.Hub", "");   // exists, empty: runs
    set("/Events/onClientBeforeBind.1234.00ac", "exit 1");
    set("/Events/onClientBeforeBind.Other", "printf '%s' 100% >> " + ran);
    connection(1, "Hub");
    connection(2, "Other");
    device(1, 7, 1);
    device(2, 8, 1, nullptr, 0x1234, 0x00ac);

    postPayloadEvent(EVT_USE_DEVICE, QualifiedAddressPayload(7, 1));
    // The perform event is what hands the request on. It is queued after the hooks have ended, so
    // the file can be read as soon as the event is seen.
    ASSERT_TRUE(events->waitFor(EVT_PERFORM_USE_DEVICE));
    // Before a bind every matching hook runs, from the most specific key to the hub's name.
    EXPECT_EQ(lines(ran), (std::vector<std::string>{"bind-exact", "bind-ids", "bind-hub"}));
    postPayloadEvent(EVT_BIND_ACK, BindAckEvent(7, 1, 0));
    // Reported as ours before the stop is asked for, because a desktop engine passes on a stop
    // only for a device this client uses.
    device(1, 7, 3, &kOurUuid);
    postPayloadEvent(EVT_STOP_USING_DEVICE, QualifiedAddressPayload(7, 1));
    ASSERT_TRUE(events->waitFor(EVT_PERFORM_STOP_USING_DEVICE));
    postPayloadEvent(EVT_UNBIND_ACK, UnbindAckEvent(7, 1, 0));
    pumpEvents();
    // After a bind and before an unbind only the first matching hook runs. The hub-wide hooks for
    // both are set as well but leave no line, unlike the three hooks before the bind.
    EXPECT_EQ(lines(ran), (std::vector<std::string>{"bind-exact", "bind-ids", "bind-hub", "after-bind-ids",
                                                     "unbind-ids"}));
    EXPECT_EQ(h.logCount("Executed /Events/onClientAfterUnbind.Hub \"\" returned 0"), 1u);
    // Another client's device taken away: not remembered, the hook runs.
    device(1, 7, 3, &kOtherUuid);
    // Reason 2 is a device taken away. For a device of this client it would be logged as a
    // kick-off and remembered for later use; here the records say it is bound to another client,
    // so only the hook runs.
    postPayloadEvent(EVT_UNBIND_ACK, UnbindAckEvent(7, 1, 2));
    pumpEvents();
    EXPECT_EQ(h.logCount("Executed /Events/onClientAfterUnbind.Hub \"\" returned 0"), 2u);
    EXPECT_EQ(h.logCount("You were just kicked off"), 0u);
    EXPECT_TRUE(h.engine->kickedOffList.empty());

    // A failing hook is recorded with the raw status and the request goes on;
    // a percent sign is only text.
    std::remove(ran.c_str());
    // Cleared because the perform event of the first use is still recorded and would satisfy the
    // wait below at once.
    events->clear();
    postPayloadEvent(EVT_USE_DEVICE, QualifiedAddressPayload(8, 2));
    ASSERT_TRUE(events->waitFor(EVT_PERFORM_USE_DEVICE));
    // The logged number is the wait status as the system gives it, with the exit code in the
    // second byte: exit 1 reads as 1 * 256 = 256.
    EXPECT_EQ(h.logCount("Executed /Events/onClientBeforeBind.1234.00ac \"exit 1\" returned 256"), 1u);
    EXPECT_EQ(h.logCount("Executed /Events/onClientBeforeBind.Other \"printf '%s' 100% >> " + ran + "\" returned 0"),
              1u);
    // The command goes to the shell unchanged and printf writes no newline, so the whole file is
    // compared instead of its lines.
    EXPECT_EQ(readFile(ran), "100%");

    // Nothing is requested for a device the records do not hold.
    events->clear();
    postPayloadEvent(EVT_USE_DEVICE, QualifiedAddressPayload(99, 1));
    pumpEventsFor(100ms);
    EXPECT_EQ(events->count(EVT_PERFORM_USE_DEVICE), 0u);
}

TEST_F(UseAndStop, AHookThatNeverEndsIsEndedAndTheEngineAnswersAgain)
{
    startEngine();
    // Shortened so that the run takes under a second at this step. The log text checked below
    // prints this value as "0.7 s", so the two have to change together.
    h.engine->hookTimeLimit = 700ms;
    set("/Events/onClientBeforeBind.Hub", "sleep 100");
    connection(1, "Hub");
    device(1, 7, 1);
    postPayloadEvent(EVT_USE_DEVICE, QualifiedAddressPayload(7, 1));
    // An IPC request sent while the hook runs is answered once it is ended.
    const auto start = std::chrono::steady_clock::now();
    // The request is sent from another thread because send() waits for the answer, and the engine
    // can answer only while this thread pumps its events.
    auto answer = std::async(std::launch::async, [] { return send("VERSION"); });
    pumpEventsUntil([&] { return answer.wait_for(0ms) == std::future_status::ready; }, 20s);
    ASSERT_EQ(answer.wait_for(0ms), std::future_status::ready) << "the engine never answered";
    EXPECT_EQ(answer.get().answer, "5.5.3");
    // The hook would sleep for 100 s, so an answer within 8 s shows that the engine ended it and
    // did not wait it out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
    EXPECT_EQ(events->count(EVT_PERFORM_USE_DEVICE), 1u) << "the request still goes out";
    EXPECT_EQ(h.logCount("Client hook /Events/onClientBeforeBind.Hub did not end within 0.7 s and was stopped"), 1u);
    // A process ended by a signal has the signal's number in the low bits of its raw status.
    // SIGTERM is 15, where an exit code of 15 would read as 3840.
    EXPECT_EQ(h.logCount("Executed /Events/onClientBeforeBind.Hub \"sleep 100\" returned 15"), 1u);
}

// A user who stops a device covered by a rule would get it back with the next free report, so the
// stop also switches the covering rules off. That applies to this client's own devices; the rows
// below check that other stops leave the rules as they are.
TEST_F(UseAndStop, StoppingOnesOwnDeviceSwitchesItsRulesOffOthersOnlyInAdminOrServiceForm)
{
    startEngine();
    connection(1, "Hub");
    device(1, 7, 3, &kOurUuid);
    device(1, 8, 3, &kOtherUuid);
    set("/AutoShare/Hub", "1");
    set("/AutoShare/Hub.171.4660", "1");
    set("/AutoShare/Hub.7", "0");
    postPayloadEvent(EVT_STOP_USING_DEVICE, QualifiedAddressPayload(7, 1));
    ASSERT_TRUE(events->waitFor(EVT_PERFORM_STOP_USING_DEVICE));
    // Rules on any level that cover the device go to "0": here the hub rule, the device rule and
    // the port rule, which was off already. The device-on-port rule and the all rule did not exist
    // and are not created.
    EXPECT_EQ(config("/AutoShare/Hub"), "0");
    EXPECT_EQ(config("/AutoShare/Hub.171.4660"), "0");
    EXPECT_EQ(config("/AutoShare/Hub.7"), "0");
    EXPECT_EQ(config("/AutoShare/Hub.171.4660.7"), "(none)") << "an absent rule stays absent";
    EXPECT_EQ(config("/AutoShare/All"), "(none)");

    struct Case {
        bool admin;
        bool service;
        uint32_t address; // 8: another client's; 9: not in the records
        bool sent;
    };
    // A plain desktop engine drops a stop for another client's device and for an unknown address.
    // Either mode alone lets the stop of another's device through, and admin mode also passes on
    // an address that the records do not hold.
    const Case cases[] = {{false, false, 8, false}, {false, false, 9, false}, {true, false, 8, true},
                          {false, true, 8, true},   {true, false, 9, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.address) + (c.admin ? " admin" : "") + (c.service ? " service" : ""));
        // The flags are set straight on the running engine, so one engine serves every row.
        h.engine->adminMode = c.admin;
        h.engine->serviceMode = c.service;
        set("/AutoShare/Hub", "1");
        events->clear();
        postPayloadEvent(EVT_STOP_USING_DEVICE, QualifiedAddressPayload(c.address, 1));
        pumpEvents();
        EXPECT_EQ(performedStops().size(), c.sent ? 1u : 0u);
        EXPECT_EQ(config("/AutoShare/Hub"), "1") << "another client's device leaves the rules alone";
    }
    // Teardown then shuts the engine down in the desktop form it was started in.
    h.engine->adminMode = false;
    h.engine->serviceMode = false;
}

// Two hubs with four devices in different states show which of them each specification reaches.
// The hook and the rule set for hub A would leave a trace if these stops took the path of a single
// stop.
TEST_F(UseAndStop, StopAllStopsWhatTheSpecificationNamesWithoutHooksOrRuleChanges)
{
    startEngine();
    const std::string ran = h.dir.file("ran");
    set("/Events/onClientBeforeUnbind.A", "echo hook >> " + ran);
    set("/AutoShare/A", "1");
    connection(1, "A", 3, "", "hub-a.example", 17602);
    connection(2, "B", 3, "", "10.0.0.2", 17700);
    device(1, 1, 3, &kOurUuid);
    device(1, 2, 1);
    device(1, 3, 3, &kOtherUuid);
    device(2, 4, 3, &kOurUuid);
    // A null specification posts the local form, an empty one the on-server form that covers every
    // hub. The result is a set of (connection id, address) pairs, so the order of the stops does
    // not matter.
    const auto stops = [&](const wxString* spec) {
        events->clear();
        if (spec != nullptr)
            postPayloadEvent(EVT_STOP_USING_ALL_ON_SERVER, StringPayload(*spec));
        else
            postEvent(EVT_STOP_USING_ALL);
        pumpEvents();
        std::set<std::pair<uint16_t, uint32_t>> out;
        for (const auto& stop : performedStops())
            out.insert({stop.connectionId, stop.address});
        return out;
    };
    using Set = std::set<std::pair<uint16_t, uint32_t>>;
    // An empty text fits every hub. A host name fits whatever the port and the case, and host:port
    // needs both parts to fit: wrongPort pairs the host of B with the port of A and so reaches
    // neither.
    const wxString all = "";
    const wxString hostA = "HUB-A.example";
    const wxString hostPortB = "10.0.0.2:17700";
    const wxString wrongPort = "10.0.0.2:17602";
    const wxString findwell = "abcdefghij-klmnopqrstuv";
    // The on-server form asks for every listed device of the hub, including the free one (1, 2)
    // and the one bound to another client (1, 3).
    EXPECT_EQ(stops(&all), (Set{{1, 1}, {1, 2}, {1, 3}, {2, 4}}));
    EXPECT_EQ(stops(&hostA), (Set{{1, 1}, {1, 2}, {1, 3}}));
    EXPECT_EQ(stops(&hostPortB), (Set{{2, 4}}));
    EXPECT_EQ(stops(&wrongPort), Set{});
    EXPECT_EQ(stops(&findwell), Set{});
    EXPECT_EQ(stops(nullptr), (Set{{1, 1}, {2, 4}})) << "local: only this client's";
    // The hook would have created the file with its first line. An empty text shows that none of
    // the stops above ran it.
    EXPECT_EQ(readFile(ran), "");
    EXPECT_EQ(config("/AutoShare/A"), "1");
}

// --- auto-use rules --------------------------------------------------------------

using Rules = EngineFixture;

// Toggling turns "1" into "0" and everything else, whether absent, "0" or other text such as
// "yes", into "1". The device is used at once if the rule went on and the device is free.
TEST_F(Rules, FlipsSiblingsAndWhatASwitchedOnRuleUses)
{
    startEngine();
    connection(1, "Hub", 3, "hub.example");
    device(1, 7, 1);
    device(1, 8, 3, &kOtherUuid);
    // Through the at-address events: the payload comes from the records.
    struct Case {
        const char* name;
        int event;
        uint32_t address;
        const char* before; // the rule's value before, null: absent
        const char* key;
        const char* after;
        bool used;
    };
    // The last row must stay last: the step after the loop relies on its device rule still being
    // on.
    const Case cases[] = {
        {"port rule absent", EVT_AUTO_USE_PORT_AT_ADDRESS, 7, nullptr, "/AutoShare/Hub.7", "1", true},
        {"port rule on", EVT_AUTO_USE_PORT_AT_ADDRESS, 7, "1", "/AutoShare/Hub.7", "0", false},
        {"device rule of 0", EVT_AUTO_USE_DEVICE_AT_ADDRESS, 7, "0", "/AutoShare/Hub.171.4660", "1", true},
        {"device-on-port rule of text", EVT_AUTO_USE_DEVICE_PORT_AT_ADDRESS, 7, "yes", "/AutoShare/Hub.171.4660.7",
         "1", true},
        {"another client's device", EVT_AUTO_USE_DEVICE_AT_ADDRESS, 8, nullptr, "/AutoShare/Hub.171.4660", "1", false},
    };
    // The device-level keys of both addresses. The device rule "Hub.171.4660" stands once, because
    // addresses 7 and 8 report the same vendor and product and so share it.
    const char* const deviceLevel[] = {"/AutoShare/Hub.7", "/AutoShare/Hub.171.4660", "/AutoShare/Hub.171.4660.7",
                                       "/AutoShare/Hub.8", "/AutoShare/Hub.171.4660.8"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts from absent rules, otherwise the zeros that the previous row wrote to
        // the siblings would be counted again.
        post(EVT_CLEAR_AUTO_USE, ClearAutoUsePayload("*"));
        if (c.before != nullptr)
            set(c.key, c.before);
        events->clear();
        postPayloadEvent(c.event, QualifiedAddressPayload(c.address, 1));
        pumpEvents();
        EXPECT_EQ(config(c.key), c.after);
        EXPECT_EQ(uses().size(), c.used ? 1u : 0u);
        // The two siblings of the device read "0" whichever way it went.
        size_t zeros = 0;
        // Toggling the port rule of address 7 on writes "0" to "Hub.171.4660" and
        // "Hub.171.4660.7", which makes two zeros. Toggling it off adds the rule itself, three.
        // The keys of the other address stay absent and do not count.
        for (const char* key : deviceLevel)
            zeros += config(key) == "0" ? 1 : 0;
        EXPECT_EQ(zeros, 2u + (c.after == std::string("0") ? 1u : 0u));
    }
    // The device of another client is used once it is reported free.
    events->clear();
    // The device rule from the last row covers address 8 by its vendor and product. It waited
    // while another client had the device, and this free report lets it act.
    device(1, 8, 1);
    EXPECT_EQ(uses().size(), 1u);

    // Unknown addresses do nothing.
    events->clear();
    postPayloadEvent(EVT_AUTO_USE_PORT_AT_ADDRESS, QualifiedAddressPayload(99, 1));
    pumpEvents();
    // The at-address event is turned into a toggle event once the device is found in the records.
    // For an unknown address that second event is not queued.
    EXPECT_EQ(events->count(EVT_TOGGLE_AUTO_USE_PORT), 0u);
}

// Three hubs, two of them with the same name, hold three free devices, one of this client and one
// of another. Rules keyed by name therefore apply to two records at once.
TEST_F(Rules, AllAndHubRulesUseEveryFreeDeviceWhenSwitchedOn)
{
    startEngine("AutoUseDelaySec=1\n");
    connection(1, "Same", 3, "", "10.0.0.1");
    connection(2, "Same", 3, "", "10.0.0.2");
    connection(3, "Other", 3, "", "10.0.0.3");
    device(1, 1, 1);
    device(1, 2, 3, &kOurUuid);
    device(2, 3, 1);
    device(3, 4, 1);
    device(3, 5, 3, &kOtherUuid);

    const auto start = std::chrono::steady_clock::now();
    postEvent(EVT_TOGGLE_AUTO_USE_ALL);
    pumpEvents();
    EXPECT_EQ(config("/AutoShare/All"), "1");
    // pumpEvents() has already handled the toggle, so the rule is stored while the uses still wait
    // for their timer.
    EXPECT_TRUE(uses().empty()) << "the delay of 1 s comes first";
    ASSERT_TRUE(events->waitFor(EVT_USE_DEVICE, 3, 5s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
    // The wait above ends with the third use. The extra time would let a fourth one show, for
    // example for a device that is already in use.
    pumpEventsFor(200ms);
    std::set<std::pair<uint16_t, uint32_t>> used;
    for (const auto& use : uses())
        used.insert({use.connectionId, use.address});
    EXPECT_EQ(used, (std::set<std::pair<uint16_t, uint32_t>>{{1, 1}, {2, 3}, {3, 4}}));

    events->clear();
    postEvent(EVT_TOGGLE_AUTO_USE_ALL);
    // Longer than the configured delay of 1 s, so a use started by switching off would have
    // arrived by now.
    pumpEventsFor(1300ms);
    EXPECT_EQ(config("/AutoShare/All"), "0");
    EXPECT_TRUE(uses().empty()) << "switching off uses nothing";

    // Two hubs of one name share the rule key; the first in map order is
    // the one whose record the command names.
    set("/General/AutoUseDelaySec", "0");
    events->clear();
    // The command finds the hub whatever the case of the name, and the rule is stored under the
    // record's own spelling, "Same".
    postStringEvent(EVT_AUTO_USE_HUB_BY_NAME, "SAME");
    pumpEvents();
    ASSERT_EQ(events->count(EVT_TOGGLE_AUTO_USE_HUB), 1u);
    EXPECT_EQ(config("/AutoShare/Same"), "1");
    std::set<uint16_t> hubsUsed;
    for (const auto& use : uses())
        hubsUsed.insert(use.connectionId);
    // The toggle event names one hub, but the devices of every record with that key are used: one
    // on connection 1 and one on connection 2.
    EXPECT_EQ(hubsUsed, (std::set<uint16_t>{1, 2})) << "both records carry the key";
    events->clear();
    postStringEvent(EVT_AUTO_USE_HUB_BY_NAME, "Same");
    pumpEvents();
    EXPECT_EQ(config("/AutoShare/Same"), "0") << "asking twice switches it off";
    EXPECT_TRUE(uses().empty());
    postStringEvent(EVT_AUTO_USE_HUB_BY_NAME, "Sam");
    pumpEvents();
    // The one event counted is that of the request for "Same" just above. "Sam" is the beginning
    // of a name, not a name, and adds none.
    EXPECT_EQ(events->count(EVT_TOGGLE_AUTO_USE_HUB), 1u) << "no hub of that name";

    // The hub toggle matches records by key, case and all.
    ToggleAutoUsePayload lower;
    // The payload skips the lookup by name, so the rule is stored under the name as given. "other"
    // does not match the record "Other", and the free device there is left alone although the
    // delay is now 0.
    lower.serverName = "other";
    events->clear();
    postPayloadEvent(EVT_TOGGLE_AUTO_USE_HUB, lower);
    pumpEvents();
    EXPECT_EQ(config("/AutoShare/other"), "1");
    EXPECT_TRUE(uses().empty());
}

// The rules differ in level and value, including one that is already "0", to show that clearing
// removes the keys and does not merely switch them off.
TEST_F(Rules, ClearingTakesEveryRuleAndOnlyForTheStar)
{
    startEngine();
    connection(1, "Hub");
    device(1, 7, 3, &kOurUuid);
    set("/AutoShare/All", "1");
    set("/AutoShare/Hub", "1");
    set("/AutoShare/Hub.7", "0");
    set("/General/KeepAutoUse", "1");
    // "All" is the last part of an existing key, but the event does not take it as the name of a
    // rule to clear. Anything but the star leaves the rules as they are.
    postPayloadEvent(EVT_CLEAR_AUTO_USE, ClearAutoUsePayload("All"));
    pumpEvents();
    EXPECT_EQ(config("/AutoShare/All"), "1");
    postPayloadEvent(EVT_CLEAR_AUTO_USE, ClearAutoUsePayload("*"));
    pumpEvents();
    for (const char* key : {"/AutoShare/All", "/AutoShare/Hub", "/AutoShare/Hub.7"})
        EXPECT_EQ(config(key), "(none)") << key;
    EXPECT_EQ(config("/General/KeepAutoUse"), "1");
    // Read from the disk and not through the engine, so this fails if the change is held in memory
    // until shutdown.
    EXPECT_EQ(readFile(h.configPath).find("AutoShare"), std::string::npos) << "written at once";
    EXPECT_TRUE(performedStops().empty()) << "devices in use stay in use";
}

// The rows run in order and build on each other. The second "AUTO USE ALL" switches off what the
// first switched on, and the last row looks for the hub rule that an earlier row made.
TEST_F(Rules, TheAutoUseCommandsOverIPC)
{
    startEngine();
    connection(1, "Hub", 3, "hub.example");
    connection(2, "Hub", 3, "hub.example.2");
    device(1, 7, 1);
    struct Case {
        const char* request;
        const char* answer;
        const char* key;   // checked afterwards; null: nothing
        const char* value;
    };
    // A device is named by host name and address, or by one number with the connection id in the
    // upper 32 bits: 4294967303 is 1 * 4294967296 + 7, so connection 1, address 7. Blanks around a
    // hub's name are dropped, but a blank before a device's address makes it invalid.
    const Case cases[] = {
        {"AUTO USE PORT,hub.example.7", "OK", "/AutoShare/Hub.7", "1"},
        {"AUTO USE DEVICE,HUB.EXAMPLE.7", "OK", "/AutoShare/Hub.171.4660", "1"},
        {"auto use device port,4294967303", "OK", "/AutoShare/Hub.171.4660.7", "1"},
        {"AUTO USE PORT,hub.example.x", "ERROR: Invalid address", nullptr, nullptr},
        {"AUTO USE DEVICE,nohub.7", "ERROR: Invalid address", nullptr, nullptr},
        {"AUTO USE DEVICE PORT, hub.example.7", "ERROR: Invalid address", nullptr, nullptr},
        {"AUTO USE HUB,  hub  ", "OK", "/AutoShare/Hub", "1"},
        {"AUTO USE ALL", "OK", "/AutoShare/All", "1"},
        {"AUTO USE ALL", "OK", "/AutoShare/All", "0"},
        {"AUTO USE CLEAR ALL", "OK", "/AutoShare/Hub", "(none)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        // send() blocks until the engine answers, and the engine runs on this thread's events, so
        // they have to be pumped while the request is out.
        const Exchange exchange = whilePumping([&] { return send(c.request); });
        ASSERT_TRUE(exchange.delivered) << exchange.error;
        EXPECT_EQ(exchange.answer, c.answer);
        // Lets the events that the command queued be handled before the configuration is read.
        pumpEvents();
        if (c.key != nullptr) {
            EXPECT_EQ(config(c.key), c.value);
        }
    }
}

// --- hub names in keys ------------------------------------------------------------

TEST_F(Rules, HubNamesNeverWriteOutsideTheirGroup)
{
    // The first hub name below, taken as a path, would lead from AutoShare to this key. It starts
    // as "1" and must still be "1" after the rules were written with "0".
    startEngine("QualifyByName=1\n");
    const struct {
        const char* name;
        const char* key; // as it stands in the file's AutoShare group
    } hubs[] = {{"../General/QualifyByName", ".._General_QualifyByName"}, {"a/b", "a_b"}, {"x\ny", "x_y"}};
    for (const auto& hub : hubs) {
        SCOPED_TRACE(hub.key);
        post(EVT_CLEAR_AUTO_USE, ClearAutoUsePayload("*"));
        // The wide form is what the engine gets as the hub's name, while the key beside it in the
        // table is the text expected in the file.
        const wxString name = wxString::FromUTF8(hub.name);
        connection(1, name);
        device(1, 7, 1);
        set("/AutoShare/All", "1");
        // A refusal that asks for a password writes "0" to all five rules,
        // the hub rule with the hub's name in it.
        postPayloadEvent(EVT_BIND_ACK, BindAckEvent(7, 1, 6));
        pumpEvents();
        // Result 6 on a device covered by the "all" rule ends in a password request, which shows
        // that the branch that writes the rules was taken.
        ASSERT_EQ(events->count(EVT_REQUEST_DEVICE_PASSWORD), 1u);
        events->clear();
        // configPathPart() makes the same replacement as the engine's own keys. Reading with the
        // raw name would look under another path.
        EXPECT_EQ(config("/AutoShare/" + configPathPart(name)), "0");
        EXPECT_EQ(config("/AutoShare/All"), "0");
        EXPECT_EQ(config("/General/QualifyByName"), "1");
        // Every rule is a key of the AutoShare group in the file.
        const std::string text = readFile(h.configPath);
        const size_t group = text.find("[AutoShare]");
        ASSERT_NE(group, std::string::npos) << text;
        // The newline in front makes the match start at the beginning of a line, and the search
        // starts at the group's header. A key that merely ends in the same text, or one in an
        // earlier group, does not count.
        EXPECT_NE(text.find(std::string("\n") + hub.key + "=0\n", group), std::string::npos) << text;
        EXPECT_NE(text.find(std::string("\n") + hub.key + ".7=0\n", group), std::string::npos) << text;
        // A slash that came through would open a subgroup, so "a/b" would show up as a header
        // "[AutoShare/a]".
        EXPECT_EQ(text.find("[AutoShare/"), std::string::npos) << text;
        EXPECT_EQ(text.find("[General/"), std::string::npos) << text;
        // Closing drops the record, so the next name gets a new one under the same connection id.
        connection(1, name, 8);
    }
}

// --- device passwords --------------------------------------------------------------

using Passwords = EngineFixture;

// A password given with a device is pending until the hub acknowledges a bind. Then it moves to
// PresavedPasswords, a flat list of hub.address and password in turn, separated by commas.
TEST_F(Passwords, PendingSavedRemovedAndCleared)
{
    startEngine();
    connection(1, "Hub");
    connection(2, "Comma,Hub");
    device(1, 7, 1);
    device(1, 8, 1);
    device(2, 9, 1);
    // The same event has three uses: a text makes or replaces the pending entry, an empty text
    // forgets the device's password, and an empty text with address 0 and connection 0 forgets all
    // of them.
    const auto update = [&](uint32_t address, uint16_t id, const wxString& text) {
        postPayloadEvent(EVT_UPDATE_SAVED_DEVICE_PASSWORD, AddressConnIdStringPayload(address, id, text));
        pumpEvents();
    };
    // Result 0 is a successful bind, the point at which a pending password has proved right and is
    // saved.
    const auto bound = [&](uint32_t address, uint16_t id) {
        postPayloadEvent(EVT_BIND_ACK, BindAckEvent(address, id, 0));
        pumpEvents();
    };
    update(7, 1, "first");
    update(7, 1, "second");
    // One device has at most one pending entry: the later text replaces the earlier one.
    ASSERT_EQ(h.engine->pendingPasswords.size(), 1u);
    EXPECT_EQ(h.engine->pendingPasswords.front().string, "second");
    postPayloadEvent(EVT_BIND_ACK, BindAckEvent(7, 1, 7));
    pumpEvents();
    EXPECT_EQ(h.engine->pendingPasswords.size(), 1u) << "a failed bind leaves it pending";
    bound(7, 1);
    EXPECT_TRUE(h.engine->pendingPasswords.empty());
    // The name is the hub's name, a dot and the address, so address 7 on "Hub" is stored as
    // "Hub.7".
    EXPECT_EQ(config("/General/PresavedPasswords"), "Hub.7,second");
    update(7, 1, "second");
    bound(7, 1);
    EXPECT_EQ(config("/General/PresavedPasswords"), "Hub.7,second") << "saved once";
    update(7, 1, "third");
    bound(7, 1);
    EXPECT_EQ(config("/General/PresavedPasswords"), "Hub.7,third") << "a new password replaces the old";
    EXPECT_EQ(h.engine->findPresavedPassword(7, 1), "third");

    // Next to names that end or begin the same way.
    set("/General/PresavedPasswords", "myhub.7,a,Hub.7,third,hub.70,b");
    // Both of the next two passwords fail to be saved: the first has commas itself, the second
    // belongs to a hub with a comma in its name. Either would shift the pairs of the list, so the
    // list stays as it was and each attempt is logged.
    update(8, 1, "pw,with,commas");
    bound(8, 1);
    update(9, 2, "plain");
    bound(9, 2);
    EXPECT_EQ(config("/General/PresavedPasswords"), "myhub.7,a,Hub.7,third,hub.70,b") << "commas cannot be stored";
    EXPECT_EQ(h.logCount("cannot be saved"), 2u);
    EXPECT_EQ(h.engine->findPresavedPassword(9, 2), "");
    // Forgetting compares whole names. "myhub.7" ends like "Hub.7" and "hub.70" begins like it
    // apart from case, and both must survive.
    update(7, 1, "");
    EXPECT_EQ(config("/General/PresavedPasswords"), "myhub.7,a,hub.70,b");
    update(8, 1, "");
    EXPECT_EQ(config("/General/PresavedPasswords"), "myhub.7,a,hub.70,b") << "nothing saved, nothing changed";
    update(7, 5, ""); // no such connection: only a pending entry would go
    update(8, 1, "pending");
    // Address 0 on connection 0 stands for every device. It empties the saved list and also takes
    // the entry for address 8 that was made pending just before.
    update(0, 0, "");
    EXPECT_EQ(config("/General/PresavedPasswords"), "");
    EXPECT_TRUE(h.engine->pendingPasswords.empty());

    // A hub whose key is empty saves nothing and drops the pending entry.
    h.engine->qualifyByName = false;
    // With naming by hub name switched off, the empty serial leaves nothing to build the key from,
    // although the hub does have a name.
    connection(3, "NoSerial", 3, "", "10.0.0.3", 17602, "");
    device(3, 1, 1);
    update(1, 3, "lost");
    bound(1, 3);
    EXPECT_TRUE(h.engine->pendingPasswords.empty());
    EXPECT_EQ(config("/General/PresavedPasswords"), "");
}

// The first pass has no passwordEntry and the second sets one. In both the caller must get an
// answer and must not be left waiting.
TEST_F(Passwords, TheConsoleFormAnswersTheCertificatePromptAtOnce)
{
    startEngine();
    for (bool desktopAnswer : {false, true}) {
        SCOPED_TRACE(desktopAnswer ? "a window that asks" : "no window");
        if (desktopAnswer)
            h.engine->passwordEntry = [](const wxString& prompt, wxString& typed) {
                typed = prompt + " answered";
                return true;
            };
        // The question comes from another thread while this one pumps, because the answer is given
        // through the engine's events.
        auto asked = std::async(std::launch::async, [] {
            wxString typed = "untouched";
            const bool answered = askCertificatePassword(translate("GET_SSL_PASSWORD"), [] { return false; }, typed);
            return std::make_pair(answered, typed);
        });
        pumpEventsUntil([&] { return asked.wait_for(0ms) == std::future_status::ready; }, 5s);
        ASSERT_EQ(asked.wait_for(0ms), std::future_status::ready);
        const auto [answered, typed] = asked.get();
        EXPECT_TRUE(answered);
        // Without a window the answer is an empty password that replaces "untouched". That tells
        // an answer with no text apart from a variable that was not written.
        EXPECT_EQ(typed, desktopAnswer ? "Enter the SSL certificate password: answered" : "");
    }
    EXPECT_EQ(h.logCount("The client certificate needs a password"), 1u);
}

// --- against the simulated hub ------------------------------------------------------

constexpr const char* kHubName = "TestHub";

// A simulated hub that the engine reaches as a found hub, with loopback
// devices, a device password check that answers with the bind, and the
// operating system's side of the controller, so that bound devices stay.
class HubDevices : public EngineFixture {
protected:
    // The names are set before the hub starts to listen, so the first session already logs in with
    // them. Port 0 lets the system choose a free port, and listen() returns the one chosen, or 0
    // if it failed.
    void SetUp() override
    {
        hubsim::SessionSettings settings = hub.defaults();
        settings.loginAck.serverName = kHubName;
        settings.loginAck.serverSerial = "SN-TEST";
        hub.setDefaults(settings);
        management = std::make_unique<hubsim::HubManagement>(hub);
        management->setBindOnPassword(true);
        for (uint32_t address = 1; address <= 20; ++address)
            hub.devices().add(address, std::make_shared<hubsim::LoopbackDevice>());
        port = hub.listen("127.0.0.1", 0, false);
        ASSERT_NE(port, 0);
    }
    // The engine ends first, while the hub that it is connected to still runs.
    void TearDown() override
    {
        EngineFixture::TearDown();
        hub.stop();
    }

    // Takes the path of a hub that was found on the network and waits until its devices are
    // reported. It must follow startEngine(). A failed ASSERT leaves only this function, so
    // session may be null afterwards.
    void connectHub(size_t devices = 20)
    {
        postPayloadEvent(EVT_HUB_FOUND,
                         LookupStateChangePayload(new TCPTransport(-1, h.engine.get(), "127.0.0.1", port, false),
                                                  nullptr, ""));
        ASSERT_TRUE(pumpEventsUntil([&] { return listed().size() >= devices; }, 15s)) << "the hub's devices";
        // A copy is kept because tests clear the recorder and remove devices later, while
        // ruleKey() still needs each device's vendor and product.
        initial = listed();
        connectionId = initial.begin()->second.connectionId;
        session = hub.waitForSession();
        ASSERT_TRUE(session);
    }
    // Tests that expect a bound device to stay bound call this before the first use. The driver
    // holds the client's end of such a device.
    void bringUpDriver()
    {
        h.engine->loadClientDriver();
        ASSERT_NE(h.engine->getClientDriver(), nullptr);
    }
    // The latest recorded report of each address wins. Clearing the recorder empties this view
    // too, so at() throws for a device that has not been reported since.
    std::map<uint32_t, DeviceEvent> listed() const
    {
        std::map<uint32_t, DeviceEvent> latest;
        for (const DeviceEvent& device : events->payloads<DeviceEvent>(EVT_DEVICE_STATE))
            latest[device.address] = device;
        return latest;
    }
    // Counts over the whole session, whatever was cleared in the recorder. A test that wants the
    // messages of one step takes the difference from an earlier count.
    size_t hubGot(uint8_t type, uint32_t address) const
    {
        size_t n = 0;
        for (const auto& message : session->messages(type))
            n += message.address() == address ? 1 : 0;
        return n;
    }
    // Counts every acknowledgement for the address, refusals included, whereas boundAck() looks
    // for a successful one.
    size_t acks(uint32_t address) const
    {
        size_t n = 0;
        for (const BindAckEvent& ack : events->payloads<BindAckEvent>(EVT_BIND_ACK))
            n += ack.address == address ? 1 : 0;
        return n;
    }
    bool boundAck(uint32_t address) const
    {
        for (const BindAckEvent& ack : events->payloads<BindAckEvent>(EVT_BIND_ACK))
            if (ack.address == address && ack.result == 0)
                return true;
        return false;
    }
    // Gives the checks in the order the hub made them, from the start of the test on, so the last
    // element is the latest password sent.
    std::vector<hubsim::PasswordCheck> checksOf(uint32_t address) const
    {
        std::vector<hubsim::PasswordCheck> out;
        for (const auto& check : management->passwordChecks())
            if (check.address == address)
                out.push_back(check);
        return out;
    }
    // Uses the same function as the engine to build the key, from the vendor and product first
    // listed. An address that was not listed throws.
    wxString ruleKey(AutoUseRule rule, uint32_t address)
    {
        const DeviceEvent& device = initial.at(address);
        return autoUseRuleKey(rule, kHubName, device.idProduct, device.idVendor, address);
    }

    // Declared before the management object, which is built on it, so that object is destroyed
    // first.
    hubsim::HubSimulator hub;
    std::unique_ptr<hubsim::HubManagement> management;
    uint16_t port = 0;
    uint16_t connectionId = 0;
    std::map<uint32_t, DeviceEvent> initial; // as first listed
    std::shared_ptr<hubsim::HubSession> session;
};

// Each row asks for one use and states what the hub gets, what the user is shown and what becomes
// of the rules. The outcome depends on the hub's answer, on the rule that covers the device, on
// KeepAutoUse and on the saved password.
TEST_F(HubDevices, BindAcknowledgementsDecideWhatComesNext)
{
    // One second instead of the default of two keeps the rows that retry short. It must stay
    // longer than the wait after each row, as explained there.
    startEngine("RetryAutoUseDelaySec=1\n");
    connectHub();
    bringUpDriver(); // bound devices stay bound
    // A hub that checks the password of each use on its own: after a
    // refusal the next use is asked for a password again (-7).
    management->setPasswordForOneUse(true);
    enum Cover { None, DeviceRule, AllOnly, HubRule };
    // WrongRefused: the wrong one was sent and refused before the row's use;
    // RightAfterRefusal: then the saved entry became the right one.
    enum Saved { NoPassword, Right, Wrong, WrongRefused, RightAfterRefusal };
    // The rules column reads device-on-port, device, port, hub, all. In "000-1" the three
    // device-level rules were written "0", the hub rule is still absent and the all rule stays on,
    // so the hub's other devices are still auto-used.
    struct Row {
        const char* name;
        int32_t hubStatus; // -7: the device has a password and none was given
        Cover cover;
        bool keep;
        Saved saved;
        size_t uses;          // MSG_USE_DEVICE the hub got
        size_t checks;        // passwords the hub checked
        int request;          // EVT_REQUEST_DEVICE_PASSWORD: -1 none, else previousFailed
        bool bound;           // ends bound to this client
        const char* box;      // "error", "auth" or null
        const char* log;      // part of a record, or null
        const char* rules;    // device-on-port, device, port, hub, all: 1, 0 or - (absent)
    };
    const char* retry = "Retrying to use device at address";
    const char* userPass = "(User/Pass failed) Retrying to use device at address";
    const char* notSent = "Not sending the saved password for device";
    // An error is retried while a rule covers the device. A missing authorization switches the
    // device-level rules off, and a password request switches all five off, even those that were
    // absent. With keep set the rules stay as they are and the bind is retried.
    const Row rows[] = {
        {"error, uncovered", -1, None, false, NoPassword, 1, 0, -1, false, "error", nullptr, "-----"},
        {"error, covered: retried", -1, DeviceRule, false, NoPassword, 2, 0, -1, true, nullptr, retry, "-1---"},
        {"not authorized, uncovered", -3, None, false, NoPassword, 1, 0, -1, false, "auth", nullptr, "-----"},
        {"not authorized, device rule", -3, DeviceRule, false, NoPassword, 1, 0, -1, false, "auth", nullptr, "000--"},
        {"not authorized, all rule", -3, AllOnly, false, NoPassword, 1, 0, -1, false, nullptr, "Note, you are auto-using hub '127.0.0.1'", "000-1"},
        {"not authorized, hub rule, keep", -3, HubRule, true, NoPassword, 2, 0, -1, true, nullptr, userPass, "---1-"},
        {"password asked, none saved", -7, None, false, NoPassword, 1, 0, 0, false, nullptr, nullptr, "-----"},
        {"password asked, right one saved", -7, None, false, Right, 1, 1, -1, true, nullptr, "Sending presaved password for device", "-----"},
        {"password asked, wrong one saved: sent once", -7, None, false, Wrong, 1, 1, 1, false, nullptr, "Sending presaved password for device", "-----"},
        {"password asked, device rule", -7, DeviceRule, false, NoPassword, 1, 0, 0, false, nullptr, nullptr, "00000"},
        {"password asked, device rule, saved", -7, DeviceRule, false, Right, 1, 1, -1, true, nullptr, "Sending presaved password for device", "-1---"},
        {"password asked, all rule", -7, AllOnly, false, NoPassword, 1, 0, 0, false, nullptr, nullptr, "00000"},
        {"password asked, hub rule, keep", -7, HubRule, true, NoPassword, 2, 0, -1, false, nullptr, userPass, "---1-"},
        {"wrong password, saved one not resent", -8, None, false, Right, 1, 0, 1, false, nullptr, nullptr, "-----"},
        {"wrong password, device rule", -8, DeviceRule, false, Right, 1, 0, 1, false, nullptr, nullptr, "00000"},
        {"password asked, saved one refused before: not sent", -7, None, false, WrongRefused, 1, 0, 0, false, nullptr, notSent, "-----"},
        {"password asked, device rule, saved one refused before", -7, DeviceRule, false, WrongRefused, 1, 0, 0, false, nullptr, notSent, "00000"},
        {"password asked, hub rule, keep, saved one refused before: retried without it", -7, HubRule, true, WrongRefused, 2, 0, -1, false, nullptr, userPass, "---1-"},
        {"a new saved pair after a refusal: sent", -7, None, false, RightAfterRefusal, 1, 1, -1, true, nullptr, "Sending presaved password for device", "-----"},
        {"bound", 1, None, false, NoPassword, 1, 0, -1, true, nullptr, nullptr, "-----"},
    };
    uint32_t address = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row has a device of its own. The table has 20 rows and SetUp() adds 20 devices, so
        // a new row needs another device there and in connectHub().
        ++address;
        post(EVT_CLEAR_AUTO_USE, ClearAutoUsePayload("*"));
        h.engine->configWriteBool("/General/KeepAutoUse", row.keep);
        const wxString name = SavedPasswordList::nameOf(kHubName, address);
        const bool savedRight = row.saved == Right || row.saved == RightAfterRefusal;
        // With a device password set, the hub itself answers -7 to a use without one. The -8 rows
        // need the password too, but have their answer scripted below.
        if (row.hubStatus == -7 || row.hubStatus == -8)
            management->setDevicePassword(address, "", "right");
        // These rows need a refusal on record first. The wrong password is saved and sent once,
        // the hub refuses it, and only then is the entry set up for the use that the row is about.
        if (row.saved == WrongRefused || row.saved == RightAfterRefusal) {
            set("/General/PresavedPasswords", name + ",wrong");
            events->clear();
            postPayloadEvent(EVT_USE_DEVICE, QualifiedAddressPayload(address, connectionId));
            ASSERT_TRUE(pumpEventsUntil([&] { return events->count(EVT_REQUEST_DEVICE_PASSWORD) > 0; }, 8s));
            ASSERT_EQ(checksOf(address).size(), 1u);
            EXPECT_GT(h.logCount(wxString::Format("The hub refused the saved password for device %u",
                                                  static_cast<unsigned>(address)).ToStdString()),
                      0u);
        }
        set("/General/PresavedPasswords", row.saved == NoPassword ? wxString("other.1,x")
                                          : name + (savedRight ? ",right" : ",wrong"));
        // Both baselines are read after that preparation, whose use and password check reached the
        // hub as well and must not count for the row.
        const size_t usesBefore = hubGot(MSG_USE_DEVICE, address);
        const size_t checksBefore = checksOf(address).size();
        // A scripted status answers a single use; the next one is handled normally. That is why
        // the rows with -1 or -3 and a retry end bound after two uses. -7 needs no script, as the
        // device's password causes it.
        if (row.hubStatus != 1 && row.hubStatus != -7)
            management->scriptBindStatus(address, row.hubStatus);
        // Indexed by Cover. The first element fills the place of None and is not read, because the
        // line below skips that case.
        const AutoUseRule coverRule[] = {AutoUseRule::All, AutoUseRule::Device, AutoUseRule::All, AutoUseRule::Hub};
        if (row.cover != None)
            set(ruleKey(coverRule[row.cover], address), "1");
        // The log grows over all rows and several of them expect the same text, so the row looks
        // for an increase and not for the text alone.
        const size_t logBefore = row.log != nullptr ? h.logCount(row.log) : 0;
        events->clear();

        postPayloadEvent(EVT_USE_DEVICE, QualifiedAddressPayload(address, connectionId));
        const bool settled = pumpEventsUntil(
            [&] {
                // The number of uses is checked first, since a retry comes after the first
                // acknowledgement. After that the row waits for its own last sign: the password
                // request, the message box, the successful bind or, failing these, any
                // acknowledgement.
                if (hubGot(MSG_USE_DEVICE, address) - usesBefore < row.uses)
                    return false;
                if (row.request >= 0)
                    return events->count(EVT_REQUEST_DEVICE_PASSWORD) > 0;
                if (row.box != nullptr)
                    return events->count(EVT_DISPLAY_COALESCABLE_MESSAGE_BOX) > 0;
                if (row.bound)
                    return boundAck(address);
                return events->count(EVT_BIND_ACK) > 0;
            },
            8s);
        EXPECT_TRUE(settled);
        // This has to stay below the retry delay of 1 s. The -7 rows with keep are refused again
        // on the second use and go on retrying, so a longer wait would bring a third use and break
        // their count of 2.
        pumpEventsFor(300ms); // and nothing more follows

        EXPECT_EQ(hubGot(MSG_USE_DEVICE, address) - usesBefore, row.uses);
        auto checks = checksOf(address);
        checks.erase(checks.begin(), checks.begin() + static_cast<std::ptrdiff_t>(checksBefore));
        EXPECT_EQ(checks.size(), row.checks);
        // The hub sees the MD5 of the password and not its text. Rows without a saved password
        // expect no checks, so the loop has nothing to compare for them.
        for (const auto& check : checks)
            EXPECT_EQ(check.digest, hubsim::md5Hex(savedRight ? "right" : "wrong"));
        EXPECT_EQ(events->count(EVT_SEND_DEVICE_PASSWORD), row.checks);
        const auto requests = events->payloads<RequestDevicePasswordPayload>(EVT_REQUEST_DEVICE_PASSWORD);
        ASSERT_EQ(requests.size(), row.request >= 0 ? 1u : 0u);
        if (row.request >= 0) {
            EXPECT_EQ(requests[0].address, address);
            EXPECT_EQ(requests[0].previousFailed, row.request == 1);
        }
        // The recorder was cleared before the row's use, so this covers the acknowledgements of
        // that use and its retries.
        EXPECT_EQ(boundAck(address), row.bound);
        const auto boxes = events->payloads<MessageBoxEvent>(EVT_DISPLAY_COALESCABLE_MESSAGE_BOX);
        ASSERT_EQ(boxes.size(), row.box != nullptr ? 1u : 0u);
        if (row.box != nullptr) {
            EXPECT_EQ(boxes[0].message, std::string(row.box) == "error"
                                            ? wxString("There was a error using this device.\n")
                                            : wxString("You are not authorized to access this device."));
            EXPECT_EQ(boxes[0].style, 516);
        }
        if (row.log != nullptr) {
            EXPECT_GT(h.logCount(row.log), logBefore) << h.log();
        }
        std::string rules;
        for (AutoUseRule rule :
             {AutoUseRule::DevicePort, AutoUseRule::Device, AutoUseRule::Port, AutoUseRule::Hub, AutoUseRule::All}) {
            const wxString value = config(ruleKey(rule, address));
            // One character for each rule: "-" if the key is absent, else the first character of
            // its value, which is "0" or "1" here.
            rules += value == "(none)" ? '-' : static_cast<char>(value[0].GetValue());
        }
        EXPECT_EQ(rules, row.rules);

        // Retries of this device end with it.
        management->removeDevice(address);
        pumpEventsFor(100ms);
    }
    EXPECT_TRUE(h.log().find("Note, you are auto-using hub '127.0.0.1' but you are not authorized to use attached "
                             "device '") != std::string::npos);
    // Address 2 is the device of the second row, the error under a device rule. Moving that row
    // changes the address in this text.
    EXPECT_TRUE(h.log().find(wxString::Format("Retrying to use device at address 2 on server %s (127.0.0.1:%u), the "
                                              "previous bind failed with an error (see server log)",
                                              kHubName, static_cast<unsigned>(port))
                                 .ToStdString()) != std::string::npos);
}

// Walks one device through three refusals of a saved password and the three ways in which a
// refusal is forgotten: the hub accepts that password, another one is saved, or the saved one is
// removed.
TEST_F(HubDevices, ARefusedSavedPasswordIsSentAgainOnlyOnceTheHubTookItOrItWasSavedAnewOrForgotten)
{
    startEngine();
    connectHub();
    bringUpDriver();
    management->setPasswordForOneUse(true);
    const uint32_t address = 1;
    const wxString name = SavedPasswordList::nameOf(kHubName, address);
    const wxString refusedKey = "/General/RefusedPresavedPasswords";
    // Each step ends with the device bound, or with a password asked for.
    const auto settle = [&] {
        // The recorder is cleared at the start of each step, so what ends the wait belongs to this
        // step and not to an earlier one.
        EXPECT_TRUE(pumpEventsUntil(
            [&] { return boundAck(address) || events->count(EVT_REQUEST_DEVICE_PASSWORD) > 0; }, 8s));
        pumpEventsFor(200ms);
    };
    const auto use = [&] {
        events->clear();
        post(EVT_USE_DEVICE, QualifiedAddressPayload(address, connectionId));
        settle();
    };
    // As the password dialog does, with "Remember" ticked or not.
    const auto give = [&](const wxString& password, bool remember) {
        events->clear();
        const AddressConnIdStringPayload answer(address, connectionId, password);
        // The update comes before the password is sent, so the entry is already pending when the
        // acknowledgement arrives and can be saved by it.
        if (remember)
            postPayloadEvent(EVT_UPDATE_SAVED_DEVICE_PASSWORD, answer);
        post(EVT_SEND_DEVICE_PASSWORD, answer);
        settle();
    };
    // The acknowledgement may come before the device report, so this first waits until the device
    // is listed in use. Stopping earlier would meet a device that the records still call free. The
    // second wait makes sure that the next use starts from a free device.
    const auto stop = [&] {
        ASSERT_TRUE(pumpEventsUntil([&] { return listed().at(address).state == 3; }, 10s));
        post(EVT_STOP_USING_DEVICE, QualifiedAddressPayload(address, connectionId));
        ASSERT_TRUE(pumpEventsUntil([&] { return listed().at(address).state == 1; }, 10s));
    };
    // The "(none)" text avoids reading the last element of an empty list and matches no digest.
    const auto lastCheck = [&] {
        const auto checks = checksOf(address);
        return checks.empty() ? std::string("(none)") : checks.back().digest;
    };

    set("/General/PresavedPasswords", name + ",old");
    management->setDevicePassword(address, "", "new");
    use();
    ASSERT_EQ(checksOf(address).size(), 1u);
    // The record keeps a fingerprint, no second copy of the password.
    EXPECT_EQ(config(refusedKey), name + "," + SavedPasswordList::fingerprint("old"));
    // The same use again with the same saved password: the refusal on record keeps it from being
    // sent, so the number of checks stays at one and the user is asked instead.
    use();
    EXPECT_EQ(checksOf(address).size(), 1u) << "refused before: not sent";

    // The hub's password is back to the saved one and the user types it:
    // the hub takes it, and the saved one is sent again from then on.
    management->setDevicePassword(address, "", "old");
    // Typed without "Remember", so nothing is pending. The record of the refusal goes because the
    // password that the hub took is the saved one.
    give("old", false);
    EXPECT_TRUE(boundAck(address));
    EXPECT_EQ(config(refusedKey), "(none)");
    stop();
    use();
    EXPECT_TRUE(boundAck(address));
    // The three checks are the first refusal, the password typed by the user and the saved one
    // sent again.
    EXPECT_EQ(checksOf(address).size(), 3u);
    EXPECT_EQ(lastCheck(), hubsim::md5Hex("old"));

    // Refused again; a new password saved through the dialog replaces it.
    stop();
    management->setDevicePassword(address, "", "new");
    use();
    // The earlier refusal of "old" had been forgotten, so it was sent once more and refused
    // afresh.
    EXPECT_EQ(config(refusedKey), name + "," + SavedPasswordList::fingerprint("old"));
    give("new", true);
    EXPECT_TRUE(boundAck(address));
    EXPECT_EQ(config("/General/PresavedPasswords"), name + ",new");
    EXPECT_EQ(config(refusedKey), "(none)");

    // Refused again; forgetting the saved password forgets the refusal.
    stop();
    management->setDevicePassword(address, "", "newer");
    use();
    // The fingerprint now belongs to "new", the password saved in the step before.
    EXPECT_EQ(config(refusedKey), name + "," + SavedPasswordList::fingerprint("new"));
    post(EVT_UPDATE_SAVED_DEVICE_PASSWORD, AddressConnIdStringPayload(address, connectionId, ""));
    EXPECT_EQ(config(refusedKey), "(none)");
    EXPECT_EQ(config("/General/PresavedPasswords"), "");
}

// The delay is measured between the first and the second use that the hub gets, with one scripted
// error in between and a port rule that makes the engine retry.
TEST_F(HubDevices, RetryDelaysAreReadLikeAtoiWithinTheirBounds)
{
    startEngine();
    connectHub();
    bringUpDriver();
    struct Case {
        const char* value; // null: missing
        int seconds;
    };
    // Missing, zero and negative values fall back to 2 s. The missing case must come first,
    // because later rows write the key and nothing removes it.
    const Case cases[] = {{nullptr, 2}, {"0", 2}, {"-3", 2}, {"3", 3}};
    uint32_t address = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "(missing)");
        ++address;
        if (c.value != nullptr)
            set("/General/RetryAutoUseDelaySec", c.value);
        set(ruleKey(AutoUseRule::Port, address), "1");
        management->scriptBindStatus(address, -1);
        postPayloadEvent(EVT_USE_DEVICE, QualifiedAddressPayload(address, connectionId));
        ASSERT_TRUE(pumpEventsUntil([&] { return hubGot(MSG_USE_DEVICE, address) == 1; }, 5s));
        const auto first = std::chrono::steady_clock::now();
        ASSERT_TRUE(pumpEventsUntil([&] { return hubGot(MSG_USE_DEVICE, address) == 2; }, 10s));
        const auto took = std::chrono::steady_clock::now() - first;
        // The clock is read when the loop notices the first use, which may be slightly after the
        // hub got it. The 100 ms make up for that.
        EXPECT_GE(took, std::chrono::seconds(c.seconds) - 100ms);
        EXPECT_LT(took, std::chrono::seconds(c.seconds) + 1500ms);
        // Waits for the bind that follows the retry, so that this device is settled before the
        // next row changes the delay.
        ASSERT_TRUE(pumpEventsUntil([&] { return boundAck(address); }, 5s));
    }
    // Out of range: far in the future, and dropped at shutdown.
    set("/General/RetryAutoUseDelaySec", "99999999999");
    ++address;
    set(ruleKey(AutoUseRule::Port, address), "1");
    management->scriptBindStatus(address, -1);
    postPayloadEvent(EVT_USE_DEVICE, QualifiedAddressPayload(address, connectionId));
    // The acknowledgement of the failed bind is what starts the retry timer, so the wait for a
    // second use begins only after it.
    ASSERT_TRUE(pumpEventsUntil([&] { return acks(address) == 1; }, 5s));
    pumpEventsFor(300ms);
    EXPECT_EQ(hubGot(MSG_USE_DEVICE, address), 1u);
}

// The device comes back because a rule covers it. No AutoUseDelaySec is set, so the 3 s for
// kicked-off devices apply.
TEST_F(HubDevices, AKickedOffDeviceComesBackAfterThreeSecondsAndAClosedHubForgetsIt)
{
    startEngine();
    connectHub();
    bringUpDriver();
    const uint32_t address = 3;
    set(ruleKey(AutoUseRule::Device, address), "1");
    postPayloadEvent(EVT_USE_DEVICE, QualifiedAddressPayload(address, connectionId));
    ASSERT_TRUE(pumpEventsUntil([&] { return listed().at(address).state == 3; }, 10s));
    // The report says that the hub sees the device in use; the driver's count says that this side
    // has attached it too. Both are awaited before the device is taken away.
    ASSERT_TRUE(pumpEventsUntil([&] { return h.engine->getClientDriver()->getDevicesInUseCount() == 1; }, 10s));
    events->clear();

    ASSERT_TRUE(management->kickOff(address));
    const auto kicked = std::chrono::steady_clock::now();
    ASSERT_TRUE(events->waitFor(EVT_UNBIND_ACK));
    // The first of the two uses is the one asked for at the start, so the second is the engine's
    // own.
    ASSERT_TRUE(pumpEventsUntil([&] { return hubGot(MSG_USE_DEVICE, address) == 2; }, 10s));
    const auto took = std::chrono::steady_clock::now() - kicked;
    EXPECT_GE(took, 2900ms);
    EXPECT_LT(took, 5s);
    const std::string product = initial.at(address).product.ToStdString();
    EXPECT_EQ(h.logCount("You were just kicked off '" + product + "'"), 1u);
    // The entry is consumed by the use that it delayed, so a later free report is not held back
    // again.
    EXPECT_TRUE(h.engine->kickedOffList.empty());

    // A device of another client being taken is not ours to remember.
    postPayloadEvent(EVT_UNBIND_ACK, UnbindAckEvent(4, connectionId, 2));
    h.engine->reuseList.push_back(QualifiedAddressPayload(5, connectionId));
    h.engine->pendingPasswords.push_back(AddressConnIdStringPayload(5, connectionId, "pw"));
    pumpEvents();
    EXPECT_TRUE(h.engine->kickedOffList.empty());
    // Added only now because the check above needs an empty list. With it each of the three lists
    // holds an entry of this connection when the hub is closed.
    h.engine->kickedOffList.push_back(QualifiedAddressPayload(6, connectionId));
    postEvent(EVT_CLOSE_ALL_CONNECTIONS);
    ASSERT_TRUE(pumpEventsUntil([&] { return h.engine->reuseList.empty(); }, 10s));
    EXPECT_TRUE(h.engine->kickedOffList.empty());
    EXPECT_TRUE(h.engine->pendingPasswords.empty());
}

// The answer "OK" is given once the hub has acknowledged, not when the request is queued. The rows
// therefore run without further waits, and a stop can directly follow the use it undoes.
TEST_F(HubDevices, UseAndStopOverIPCWaitForTheHubsAnswer)
{
    startEngine();
    connectHub();
    bringUpDriver();
    struct Case {
        const char* request;
        const char* answer;
    };
    // A well-formed address that is not listed gives "FAILED", one that cannot be resolved gives
    // an error. USE and STOP USING spell that error with a different first letter, and the
    // comparison is exact.
    const Case cases[] = {
        {"USE,hubsim-host.4", "OK"},
        {"STOP USING,HUBSIM-HOST.4", "OK"},
        {"USE,hubsim-host.99", "FAILED"},   // not listed: nothing is sent
        {"USE,hubsim-host.x", "ERROR: Invalid address"},
        {"STOP USING,nohub.4", "ERROR: invalid address"},
        {"USE,hubsim-host.5,right", "OK"},   // the password is sent; the hub binds
        {"STOP USING ALL LOCAL", "OK"},
    };
    management->setDevicePassword(5, "", "right");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        const Exchange exchange = whilePumping([&] { return send(c.request); });
        ASSERT_TRUE(exchange.delivered) << exchange.error;
        EXPECT_EQ(exchange.answer, c.answer);
    }
    // The last command named no device, so the device list is checked to see that address 5, bound
    // by its password, really became free.
    ASSERT_TRUE(pumpEventsUntil([&] { return listed().at(5).state == 1; }, 10s)) << "stop using all local";
    EXPECT_EQ(hubGot(MSG_USE_DEVICE, 99), 0u);
    // One password message and no use message: the hub is set to bind as part of the password
    // check, so a separate use is not needed.
    EXPECT_EQ(hubGot(MSG_DEVICE_PASSWORD, 5), 1u);
    EXPECT_EQ(hubGot(MSG_USE_DEVICE, 5), 0u) << "a use with a password sends the password instead";
}

} // namespace

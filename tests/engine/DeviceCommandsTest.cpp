// Device commands: the custom-event texts and what each queues, client hooks
// defined by text with the refusals that keep them inside "/Events" and keep
// hub texts out of shell commands, the power cycle on the engine's timer,
// nicknames and ignore requests; then the report and configuration commands
// of the IPC link against the simulated hub.
#include "connection/Message.h"
#include "connection/TCPTransport.h"
#include "engine/DeviceCommands.h"
#include "tests/engine/EngineHarness.h"
#include "tests/hubsim/HubManagement.h"
#include "tests/hubsim/HubSimulator.h"
#include "tests/hubsim/LoopbackDevice.h"
#include "tests/ipc/IPCTestSupport.h"
#include "tests/support/EventPump.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestData.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace std::chrono_literals;

namespace {

// Both functions are called directly, with no engine running, so a failure here points at the text
// rules themselves and not at the event path the fixture tests below go through.
TEST(DeviceCommandTexts, WordsHooksAndCustomEvents)
{
    struct Case {
        const char* text;
        DeviceCommand command;
    };
    // The command words must match as a whole, in any case: a leading space, spaces around "=" or
    // a trailing "2" each turn the text into a custom event. The hook prefix is looked for at the
    // start alone, so "ONCLIENT" is enough and "x onClient" is not. The empty text falls through
    // to CustomEvent as well.
    const Case cases[] = {
        {"power_cycle_port", DeviceCommand::PowerCyclePort},
        {"POWER_CYCLE_PORT", DeviceCommand::PowerCyclePort},
        {"Claim_Port", DeviceCommand::ClaimPort},
        {"release_port", DeviceCommand::ReleasePort},
        {"PORT=ON", DeviceCommand::PortOn},
        {"port=off", DeviceCommand::PortOff},
        {"port = on", DeviceCommand::CustomEvent},
        {" power_cycle_port", DeviceCommand::CustomEvent},
        {"power_cycle_port2", DeviceCommand::CustomEvent},
        {"onClientAfterBind.x=y", DeviceCommand::ClientHook},
        {"ONCLIENT", DeviceCommand::ClientHook},
        {"onclientanything", DeviceCommand::ClientHook},
        {"x onClient", DeviceCommand::CustomEvent},
        {"", DeviceCommand::CustomEvent},
    };
    for (const Case& c : cases)
        EXPECT_EQ(classifyDeviceCommand(c.text), c.command) << c.text;

    DeviceEvent device;
    // The values make formatting mistakes visible: 0xab has to be padded to "00ab", and 4000000000
    // lies above 2147483647, so printing the address as a signed 32-bit number would give a
    // negative one.
    device.idVendor = 0x05ac;
    device.idProduct = 0xab;
    device.address = 4000000000u;
    device.serverSerial = "SN-1";
    const wxString text = "v=$VENDOR_ID$ p=$PRODUCT_ID$ a=$ADDRESS$ s=$SERVER_SERIAL$ $vendor_id$ $VENDOR_ID$";
    // With false as the last argument only the vendor and product are filled in, and the address
    // and serial placeholders stay as typed. Placeholder names are case-sensitive, so $vendor_id$
    // is kept, while a repeated $VENDOR_ID$ is replaced both times.
    EXPECT_EQ(fillDevicePlaceholders(text, device, false),
              "v=05ac p=00ab a=$ADDRESS$ s=$SERVER_SERIAL$ $vendor_id$ 05ac");
    EXPECT_EQ(fillDevicePlaceholders(text, device, true), "v=05ac p=00ab a=4000000000 s=SN-1 $vendor_id$ 05ac");
    // A serial that looks like a placeholder is not read again.
    device.serverSerial = "$ADDRESS$";
    // Replacing one placeholder after the other over the whole text would turn the inserted serial
    // into an address and give "4000000000 4000000000". The expected text needs inserted values to
    // be left alone.
    EXPECT_EQ(fillDevicePlaceholders("$SERVER_SERIAL$ $ADDRESS$", device, true), "$ADDRESS$ 4000000000");
}

TEST(DeviceCommandTexts, WhatMayBecomePartOfAHook)
{
    // The empty serial passes, as do ASCII letters and digits together with "-", ".", "_" and ":".
    for (const char* serial : {"", "SN-1", "a.b_c:d-E9"})
        EXPECT_TRUE(isShellSafeSerial(wxString::FromUTF8(serial))) << serial;
    // Besides shell syntax, the slash and the accented letter are refused too, so being a letter
    // is not enough: it has to be an ASCII one.
    for (const char* serial : {"a;b", "a b", "$(id)", "`id`", "a|b", "a'b", "a\nb", "caf\xc3\xa9", "a/b", "a*"})
        EXPECT_FALSE(isShellSafeSerial(wxString::FromUTF8(serial))) << serial;

    // The prefix matches in any case and may stand alone. Dots and a space after it are accepted.
    for (const char* key : {"onClientAfterBind.05ac.00ab", "ONCLIENTBEFOREUNBIND", "onclient", "onClient.. x"})
        EXPECT_TRUE(isAcceptableHookKey(key)) << key;
    // A slash separates groups in a configuration path, so a key holding one could climb out of
    // "/Events". A line break would split the entry in the line-based file, and the other control
    // characters are refused along with it.
    for (const char* key : {"onClient/../../General/AdminMode", "onClient/x", "General/AdminMode", "onClien",
                            "onClient\x01", "onClient\x7f", "onClient\nx", " onClient"})
        EXPECT_FALSE(isAcceptableHookKey(key)) << key;
}

// --- through the engine's events -----------------------------------------------------

const std::vector<int> kWatched = {EVT_POWER_CYCLE_PORT, EVT_CLAIM_PORT,       EVT_RELEASE_PORT,
                                   EVT_SET_PORT_POWER,   EVT_SET_CLIENT_HOOK,  EVT_SEND_CUSTOM_EVENT,
                                   EVT_PERFORM_SET_DEVICE_NICKNAME, EVT_PERFORM_IGNORE_DEVICE};

// Runs an engine inside EngineHarness and records the events it queues. A test calls startEngine()
// first, then command() or reportDevice(), and then reads the recorder or the configuration. Since
// members are destroyed in reverse order, the recorder goes before the harness.
class DeviceCommands : public ::testing::Test {
protected:
    // The file is written before the start so that the engine finds its settings there. Afterwards
    // one connection with id 1 and one device at address 7 are reported, and the tests count on
    // both. Plain key=value lines passed as config land in [General], because they follow that
    // header.
    void startEngine(const std::string& config = "")
    {
        std::ofstream(h.configPath) << "[General]\nAutoRefreshLookupPeriod=3600\n" << config;
        ASSERT_TRUE(h.start(false));
        // The recorder does not exist before this point, so command() can be used only after
        // startEngine().
        events = std::make_unique<EventRecorder>(kWatched);
        ConnectionEvent c;
        c.connectionId = 1;
        c.serverName = "Hub";
        c.serverSerial = "SN-1";
        c.state = 3;
        postPayloadEvent(EVT_CONNECTION_STATE, c);
        reportDevice("SN-1");
    }
    // The power cycle test shuts the engine down by itself, so the flag is checked to avoid a
    // second shutdown here.
    void TearDown() override
    {
        if (h.engine && !h.shutDown)
            h.exitAndWait();
    }
    // Address and connection are the same on each call, so a later call changes the one device's
    // serial or state instead of adding another device. State 0 reports that it has left. The ids
    // show up in hook keys as "1234.00ab". Pumping before returning lets the next command see the
    // new record.
    void reportDevice(const wxString& serverSerial, uint8_t state = 1)
    {
        DeviceEvent d;
        d.connectionId = 1;
        d.address = 7;
        d.state = state;
        d.idVendor = 0x1234;
        d.idProduct = 0xab;
        d.deviceSerial = "S-9";
        d.serverSerial = serverSerial;
        postPayloadEvent(EVT_DEVICE_STATE, d);
        pumpEvents();
    }
    // Clearing first makes the counts read afterwards belong to this text alone, so a test must
    // read them before its next command. The pump delivers the custom event and also what the
    // engine queues in answer to it.
    void command(const wxString& text, uint32_t address = 7)
    {
        events->clear();
        postPayloadEvent(EVT_DEVICE_CUSTOM_EVENT, AddressConnIdStringPayload(address, 1, text));
        pumpEvents();
    }
    // The marker tells a missing key from one whose value is empty.
    wxString config(const wxString& key)
    {
        wxString value;
        return h.engine->configReadString(key, value) ? value : wxString("(none)");
    }

    EngineHarness h;
    std::unique_ptr<EventRecorder> events;
};

TEST_F(DeviceCommands, EachTextQueuesItsEvent)
{
    startEngine();
    struct Row {
        const char* text;
        int event;
        const char* string; // the payload's text, for the two text kinds
        int on;             // SET_PORT_POWER: 1 on, 0 off
    };
    // The last two rows differ on purpose: a hook text gets its address and serial filled in,
    // while a custom event keeps $ADDRESS$ and $SERVER_SERIAL$ as typed. These are the two modes
    // of fillDevicePlaceholders.
    const Row rows[] = {
        {"POWER_CYCLE_PORT", EVT_POWER_CYCLE_PORT, nullptr, -1},
        {"claim_port", EVT_CLAIM_PORT, nullptr, -1},
        {"Release_Port", EVT_RELEASE_PORT, nullptr, -1},
        {"Port=On", EVT_SET_PORT_POWER, nullptr, 1},
        {"PORT=off", EVT_SET_PORT_POWER, nullptr, 0},
        {"onClientAfterBind.$VENDOR_ID$.$PRODUCT_ID$=logger $ADDRESS$ $SERVER_SERIAL$", EVT_SET_CLIENT_HOOK,
         "onClientAfterBind.1234.00ab=logger 7 SN-1", -1},
        {"reboot $VENDOR_ID$:$PRODUCT_ID$ at $ADDRESS$ of $SERVER_SERIAL$", EVT_SEND_CUSTOM_EVENT,
         "reboot 1234:00ab at $ADDRESS$ of $SERVER_SERIAL$", -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        command(row.text);
        // This has to stop the test on failure, because the checks below read element 0 of the
        // payload list.
        ASSERT_EQ(events->count(row.event), 1u);
        // The row's fields choose the payload type to read: a string means the text payload, an
        // "on" of 0 or 1 the port power payload, and neither of them the bare address. A new row
        // must set them to fit its event.
        if (row.string != nullptr) {
            const auto payloads = events->payloads<AddressConnIdStringPayload>(row.event);
            EXPECT_EQ(payloads[0].string, row.string);
            EXPECT_EQ(payloads[0].address, 7u);
            EXPECT_EQ(payloads[0].connectionId, 1u);
        } else if (row.on >= 0) {
            const auto power = events->payloads<PortPowerControlPayload>(row.event);
            EXPECT_EQ(power[0].on, row.on == 1);
            EXPECT_EQ(power[0].address, 7u);
        } else {
            const auto device = events->payloads<QualifiedAddressPayload>(row.event);
            EXPECT_EQ(device[0].address, 7u);
            EXPECT_EQ(device[0].connectionId, 1u);
        }
    }
    command("port=on", 8); // no such device
    command("power_cycle_port", 8);
    EXPECT_TRUE(events->order().empty());
}

TEST_F(DeviceCommands, HooksAreDefinedAndRemovedInTheFileAtOnce)
{
    startEngine();
    // Placeholders are filled on both sides of the "=": the key becomes
    // onClientAfterBind.1234.00ab and the value "logger bound 7".
    command("onClientAfterBind.$VENDOR_ID$.$PRODUCT_ID$=logger bound $ADDRESS$");
    command("onClientBeforeUnbind.$VENDOR_ID$.$PRODUCT_ID$=a=b");
    EXPECT_EQ(config("/Events/onClientAfterBind.1234.00ab"), "logger bound 7");
    EXPECT_EQ(config("/Events/onClientBeforeUnbind.1234.00ab"), "a=b") << "split at the first =";
    // This reads the file while the engine is still running, so it holds only if a new hook is
    // written without waiting for shutdown.
    EXPECT_NE(readFile(h.configPath).find("onClientAfterBind.1234.00ab=logger bound 7"), std::string::npos);

    // Removal takes the configuration's lock and is saved at once, so a
    // run that ends without a flush cannot bring the hook back.
    command("onClientAfterBind.$VENDOR_ID$.$PRODUCT_ID$=Remove");
    EXPECT_EQ(config("/Events/onClientAfterBind.1234.00ab"), "(none)");
    std::string file = readFile(h.configPath);
    EXPECT_EQ(file.find("onClientAfterBind"), std::string::npos) << file;
    EXPECT_NE(file.find("[Events]"), std::string::npos) << "the group keeps its other hook";
    // Key and word are both in another case than before, and the hook is still found and removed.
    command("ONCLIENTBEFOREUNBIND.$VENDOR_ID$.$PRODUCT_ID$=REMOVE");
    file = readFile(h.configPath);
    EXPECT_EQ(file.find("[Events]"), std::string::npos) << "an empty group goes too:\n" << file;

    // Without "=" nothing changes.
    const std::string before = readFile(h.configPath);
    command("onClientAfterBind.$VENDOR_ID$.$PRODUCT_ID$");
    // The hook event is queued all the same, since a text is classified by its prefix alone. It is
    // the handling of that event which drops a text without "=".
    EXPECT_EQ(events->count(EVT_SET_CLIENT_HOOK), 1u);
    EXPECT_EQ(readFile(h.configPath), before);
}

TEST_F(DeviceCommands, HookKeysStayInsideTheEventsGroup)
{
    startEngine();
    const std::string before = readFile(h.configPath);
    // The \x01 escape ends before the following "x", which is no hex digit, so the key holds one
    // control character and then an "x".
    const wxString refused[] = {"onClient/../../General/AdminMode=1", "onClient/x=1", wxString("onClient\x01x=1")};
    for (const wxString& text : refused) {
        command(text);
        ASSERT_EQ(events->count(EVT_SET_CLIENT_HOOK), 1u) << "the custom event passes it on";
    }
    // Texts that reach the hook event from elsewhere are held to the same rule.
    postPayloadEvent(EVT_SET_CLIENT_HOOK, AddressConnIdStringPayload(7, 1, "General/AdminMode=1"));
    postPayloadEvent(EVT_SET_CLIENT_HOOK, AddressConnIdStringPayload(7, 1, "/General/AdminMode=1"));
    pumpEvents();
    EXPECT_EQ(config("/General/AdminMode"), "(none)");
    EXPECT_EQ(h.engine->configReadBool("/General/AdminMode", false), false);
    EXPECT_EQ(readFile(h.configPath), before);
    // Three refused custom events and two directly posted hook events, each logged once.
    EXPECT_EQ(h.logCount("not set: a hook key begins with onClient"), 5u);
}

TEST_F(DeviceCommands, AHubsSerialReachesAHookOnlyAsAWord)
{
    startEngine();
    const char* const hook = "onClientAfterBind.$VENDOR_ID$.$PRODUCT_ID$=logger $SERVER_SERIAL$";
    for (const char* serial : {"x; touch /tmp/owned", "two words", "$(id)"}) {
        SCOPED_TRACE(serial);
        // The same device is reported again with another serial, which the next $SERVER_SERIAL$
        // picks up.
        reportDevice(serial);
        command(hook);
        // An unsuitable serial stops the text before a hook event is queued, unlike a bad key,
        // which is refused only when that event is handled.
        EXPECT_EQ(events->count(EVT_SET_CLIENT_HOOK), 0u);
        // Without the placeholder the serial plays no part.
        command("onClientAfterBind.$VENDOR_ID$.$PRODUCT_ID$=logger plain");
        EXPECT_EQ(events->count(EVT_SET_CLIENT_HOOK), 1u);
    }
    // One line for each of the three serials; the plain commands in between add none.
    EXPECT_EQ(h.logCount("cannot be put into a command"), 3u);
    EXPECT_EQ(config("/Events/onClientAfterBind.1234.00ab"), "logger plain");
    reportDevice("SN-1.2_3:4");
    command(hook);
    EXPECT_EQ(config("/Events/onClientAfterBind.1234.00ab"), "logger SN-1.2_3:4") << "an ordinary serial";
}

TEST_F(DeviceCommands, APowerCycleSwitchesOffAtOnceAndOnASecondLater)
{
    startEngine();
    // The order of the passes matters: the first needs the device present, and the second makes it
    // leave once the port is off. Power must return in both, or the port would stay dark after its
    // device has gone.
    for (bool vanish : {false, true}) {
        SCOPED_TRACE(vanish ? "the device leaves meanwhile" : "the device stays");
        if (!vanish)
            reportDevice("SN-1");
        command("power_cycle_port");
        const auto started = std::chrono::steady_clock::now();
        auto power = events->payloads<PortPowerControlPayload>(EVT_SET_PORT_POWER);
        ASSERT_EQ(power.size(), 1u) << "off, at once";
        EXPECT_FALSE(power[0].on);
        // reportDevice() leaves the recorder alone, so the "off" event stays counted and the wait
        // below for two events is a wait for "on".
        if (vanish)
            reportDevice("SN-1", 0);
        ASSERT_TRUE(events->waitFor(EVT_SET_PORT_POWER, 2, 5s));
        // The clock is read after the command has been pumped, a little later than the engine's
        // own delay began, so the bound is 900ms and not the full second.
        EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms);
        power = events->payloads<PortPowerControlPayload>(EVT_SET_PORT_POWER);
        EXPECT_TRUE(power[1].on);
        EXPECT_EQ(power[1].address, 7u);
        EXPECT_EQ(power[1].connectionId, 1u);
    }
    // A cycle still waiting at shutdown never switches anything on.
    events->clear();
    // The cycle event is posted directly because the device left in the last pass, and the text
    // command queues nothing for a device that is not there.
    postPayloadEvent(EVT_POWER_CYCLE_PORT, QualifiedAddressPayload(7, 1));
    pumpEvents();
    ASSERT_TRUE(h.exitAndWait());
    EXPECT_EQ(events->count(EVT_SET_PORT_POWER), 1u) << "shut down before the second passed";
    // The wait reaches past the one-second delay, so a switch-on that survived the shutdown would
    // show up as a second event.
    pumpEventsFor(1500ms);
    EXPECT_EQ(events->count(EVT_SET_PORT_POWER), 1u);
}

TEST_F(DeviceCommands, NicknamesCarryTheSerialOnlyWhenAskedAndIgnoresPassUnchanged)
{
    startEngine();
    // The literal is split because a hex escape takes in as many hex digits as follow: unsplit,
    // \xbc would swallow the "c" of "cker".
    const wxString name = wxString::FromUTF8("Dr\xc3\xbc" "cker");
    for (bool bySerial : {false, true}) {
        SCOPED_TRACE(bySerial);
        events->clear();
        // The setting changes while the engine runs and the very next request has to follow it, so
        // a value read once at startup would fail the second pass.
        h.engine->configWriteBool("/General/QualifyNicknameBySerial", bySerial);
        postPayloadEvent(EVT_SET_DEVICE_NICKNAME, AddressConnIdStringPayload(7, 1, name));
        // Address 8 has no record to take ids from, so of the two requests only the first is
        // passed on.
        postPayloadEvent(EVT_SET_DEVICE_NICKNAME, AddressConnIdStringPayload(8, 1, "no such device"));
        pumpEvents();
        const auto sent = events->payloads<SetDeviceNicknamePayload>(EVT_PERFORM_SET_DEVICE_NICKNAME);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].address, 7u);
        EXPECT_EQ(sent[0].connectionId, 1u);
        EXPECT_EQ(sent[0].idVendor, 0x1234);
        EXPECT_EQ(sent[0].idProduct, 0xab);
        EXPECT_EQ(sent[0].deviceSerial, bySerial ? "S-9" : "");
        EXPECT_EQ(sent[0].nickname, name);
    }

    IgnoreDevicePayload ignore;
    ignore.idVendor = 1;
    ignore.idProduct = 2;
    ignore.connectionId = 9; // no record is needed
    ignore.deviceSerial = "S";
    ignore.qualifyBySerial = true;
    postPayloadEvent(EVT_IGNORE_DEVICE, ignore);
    pumpEvents();
    const auto ignored = events->payloads<IgnoreDevicePayload>(EVT_PERFORM_IGNORE_DEVICE);
    ASSERT_EQ(ignored.size(), 1u);
    // Comparing the XML of both payloads covers the fields written there in one check.
    EXPECT_EQ(ignored[0].toXml(74), ignore.toXml(74));
}

} // namespace

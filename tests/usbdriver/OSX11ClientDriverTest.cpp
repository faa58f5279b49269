// The client driver on the simulated host-controller framework, with the
// operating system's USB stack played by HostStack, the hubs by
// FakeHubAccess and the disk command by a fake diskutil on PATH.
#include "tests/usbdriver/HostDriverFixture.h"

#include "connection/DriverMessages.h"
#include "foundation/Payloads.h"
#include "foundation/ThreadEvents.h"
#include "platform/usbhost/HostStack.h"
#include "tests/platform/FakeCommands.h"
#include "tests/support/EventPump.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MemoryApplication.h"
#include "tests/usbdriver/FakeHubAccess.h"
#include "usbdriver/OSX11ClientDriver.h"

#include <gtest/gtest.h>

#include <wx/log.h>

#include <pthread.h>

#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

using namespace usbhost;
using namespace std::chrono_literals;

using namespace hostdriver;

// --- the controller ---------------------------------------------------------------------------

TEST_F(HostDriverTest, BindingCreatesAControllerOfFifteenPortsAndUnbindingDestroysIt)
{
    // make only builds the driver. The controller exists from bindToDriver on, and its ports have
    // no power until the stack brings them up.
    make();
    ASSERT_TRUE(driver->bindToDriver(&app));
    EXPECT_TRUE(host.hasController());
    EXPECT_EQ(host.portCount(), 15u);
    // A second bind while bound reports success and must leave the controller usable, as the
    // bring-up that follows shows.
    EXPECT_TRUE(driver->bindToDriver(&app)) << "already bound";
    ASSERT_TRUE(stack.bringUp());
    for (uint8_t p = 1; p <= 15; ++p) {
        const VirtualPortInfo port = driver->portInfo(p);
        // These tests read 0x50 as the status of a port that has power, holds no device and can
        // take the next one.
        EXPECT_EQ(port.portStatus, 0x50u) << "port " << int(p);
        EXPECT_TRUE(port.powered);
        EXPECT_FALSE(port.attached);
    }
    driver->unbindFromDriver();
    EXPECT_FALSE(host.hasController());
    driver->unbindFromDriver(); // harmless
    // After the unbind the port's status is wiped to 0, not left at the 0x50 of a free port, so
    // the next controller starts from nothing.
    EXPECT_EQ(driver->portInfo(1).portStatus, 0u);

    // A new controller after the old one.
    ASSERT_TRUE(driver->bindToDriver(&app));
    EXPECT_TRUE(host.hasController());
    EXPECT_TRUE(stack.bringUp());
    EXPECT_TRUE(host.faults().empty());
}

// Two ways to have no controller: the framework refuses, or there is no framework at all. Both
// must end as a false result and one error line, and the injected refusal must not keep a later
// bind from working.
TEST_F(HostDriverTest, AControllerThatCannotBeMadeIsLoggedAndStartsNothing)
{
    make();
    host.injectFault(HostCall::CreateController, HostError{5, "Injected", "refused"});
    EXPECT_FALSE(driver->bindToDriver(&app));
    EXPECT_EQ(log.count(wxLOG_Error, "Error 5 creating Host Controller, Injected (refused)"), 1u);
    EXPECT_FALSE(host.hasController());

    // Neither a factory nor a disk service. The driver has to report this itself, with error -1,
    // as there is no framework to ask for an error.
    TestDriver bare(&app, &hubs, &trace, false, nullptr, nullptr);
    EXPECT_FALSE(bare.bindToDriver(&app));
    EXPECT_EQ(log.count(wxLOG_Error, "Error -1 creating Host Controller, No host-controller framework (None was given)"), 1u);
    // An unbind after a bind that failed has nothing to take down and must simply return.
    bare.unbindFromDriver();

    EXPECT_TRUE(driver->bindToDriver(&app)) << "the next try may succeed";
}

// Failures are results: no thread for the driver leaves no controller behind.
TEST_F(HostDriverTest, ADriverThreadThatCannotStartLeavesNoController)
{
    // Set before make, which passes the factory to the driver's constructor; a later change would
    // not reach this driver.
    factory = &hooked;
    make();
    pthread_attr_t usual;
    // The default attributes belong to the whole process, so the usual ones are kept here and put
    // back after the bind.
    ASSERT_EQ(pthread_getattr_default_np(&usual), 0);
    // The hook runs when the controller is made but bindToDriver has not gone on yet. So the
    // thread that fails is one started after the controller, and there is a controller to take
    // back.
    hooked.set(HookedHost::Point::AfterController, [](const HostMessage&) {
        // From here on no thread can be had: its stack cannot be mapped.
        pthread_attr_t huge;
        pthread_attr_init(&huge);
        // 1 shifted left by 46 is 64 TiB of stack for each new thread.
        pthread_attr_setstacksize(&huge, size_t(1) << 46);
        pthread_setattr_default_np(&huge);
        pthread_attr_destroy(&huge);
    });
    // Starts as true, so that a bind that throws and assigns nothing also fails the check for
    // false below.
    bool bound = true;
    EXPECT_NO_THROW(bound = driver->bindToDriver(&app));
    // Put back before anything else is checked: the second bind needs a thread again, and so does
    // every test that runs later in this process.
    pthread_setattr_default_np(&usual);
    pthread_attr_destroy(&usual);
    hooked.set(HookedHost::Point::AfterController, nullptr);
    EXPECT_FALSE(bound);
    EXPECT_FALSE(host.hasController());
    EXPECT_EQ(log.countContaining(wxLOG_Error, "starting the driver thread"), 1u);

    EXPECT_TRUE(driver->bindToDriver(&app)) << "the next try may succeed";
    EXPECT_TRUE(stack.bringUp());
    bind(0x10);
    EXPECT_TRUE(waitAttached(1));
}

// No unbindFromDriver here: the destructor alone has to stop the thread and destroy the
// controller, with a device still on a port.
TEST_F(HostDriverTest, ADriverDeletedWhileBoundStopsItsThreadAndController)
{
    bringUp();
    bind(0x10);
    ASSERT_TRUE(waitAttached(1));
    // The sink calls into the driver. Clearing it waits for a delivery in progress, so that no
    // reply can reach the driver while it is being deleted.
    hubs.setReplySink(nullptr);
    driver.reset();
    EXPECT_FALSE(host.hasController());
}

TEST_F(HostDriverTest, InterestMessagesAreLogged)
{
    make();
    ASSERT_TRUE(driver->bindToDriver(&app));
    // Only its address matters: it is the argument of the message and has to come back in the
    // logged line.
    int marker = 0;
    ASSERT_TRUE(host.postInterest(kHostMessageControllerException, &marker));
    ASSERT_TRUE(host.postInterest(0x1234, nullptr));
    // send returns with the answer, and the two messages queued before this command have been
    // handled by then, so the log can be read without waiting.
    ASSERT_EQ(stack.send(command(kHostControllerPowerOn)), kHostStatusSuccess); // behind both
    const std::string exception = wxString::Format(
        "interestHandler kUSBHostMessageControllerException %p. PLEASE EXIT AND RESTART THIS CLIENT",
        static_cast<void*>(&marker)).utf8_string();
    EXPECT_EQ(log.count(wxLOG_Error, exception), 1u);
    // The type is printed in decimal: 0x1234 is 4096 + 512 + 48 + 4 = 4660.
    EXPECT_EQ(log.count(wxLOG_Message, "interestHandler mt=4660"), 1u);
}

// No preload is needed, yet preloadDriver still returns true, so a caller that does not ask first
// can go on. The null error text goes with that success. The three calls at the end only have to
// return.
TEST(HostDriverHooks, NothingToPreloadOrInstallOnThisPlatform)
{
    MemoryApplication app;
    EXPECT_FALSE(isDriverPreloadNeeded());
    EXPECT_TRUE(preloadDriver(&app));
    EXPECT_EQ(getPreloadDriverError(), nullptr);
    installDrivers(&app);
    uninstallDrivers(&app);
    extractDrivers(&app);
}

// --- the operating system's stack against the driver -----------------------------------------------

TEST_F(HostDriverTest, TheStackEnumeratesABoundDeviceAndTearsItDownOnUnbind)
{
    // The order matters: the hub's answer to resets is in place before the stack starts
    // enumerating. The stack resets the port as part of that, and an unanswered reset would hold
    // it up until the time-out.
    bringUp();
    answerResets(0);
    stack.startEnumerating();

    bind(0x1234, 2, memoryStick());
    ASSERT_TRUE(stack.waitDevice(1));
    EXPECT_EQ(stack.deviceOnPort(1), 1) << "a device's address is its port";
    EXPECT_TRUE(driver->inUse(kHub, 0x1234));
    EXPECT_EQ(host.portState(1).speed, kHostSpeedHigh);
    EXPECT_EQ(host.portState(1).linkState, kHostLinkU0);
    const VirtualPortInfo port = driver->portInfo(1);
    EXPECT_TRUE(port.attached);
    EXPECT_TRUE(port.hasDevice);
    EXPECT_EQ(port.connectionId, kHub);
    EXPECT_EQ(port.serverAddress, 0x1234u);

    // The reset went to the device's hub, with the first tag there is.
    const auto resets = hubs.sentOfType(MSG_PORT_RESET);
    // Exactly one: enumerating the device once resets its port once.
    ASSERT_EQ(resets.size(), 1u);
    EXPECT_EQ(msgTag(resets[0].data()), 0u);
    EXPECT_EQ(msgAddress(resets[0].data()), 0x1234u);
    EXPECT_EQ(msgLength(resets[0].data()), 0u);

    // Device create told the driver the local address.
    uint64_t local = 0;
    // The record is made at the bind with local address 0 and gets its number later, so the test
    // waits for the value 1, the device's address on port 1.
    ASSERT_TRUE(waitUntil([&] { return driver->massStorageRecord(kHub, 0x1234, local) && local == 1; }));

    unbind(0x1234);
    ASSERT_TRUE(stack.waitDevice(1, false));
    EXPECT_FALSE(driver->inUse(kHub, 0x1234));
    // The driver answers the destroy first and gives the port back afterwards. The stack can
    // therefore be done while the status is not yet 0x50, so it is waited for.
    EXPECT_TRUE(waitUntil([&] { return driver->portInfo(1).portStatus == 0x50; }));
    EXPECT_FALSE(driver->portInfo(1).attached);
    EXPECT_FALSE(host.deviceExists(1));
    // The whole list is compared, so a second reset, create or destroy would fail the test as
    // well.
    EXPECT_EQ(stack.steps(), (std::vector<std::string>{"reset 1 -> 1", "create 1 -> 1", "destroy 1 -> 1"}));
    EXPECT_TRUE(host.faults().empty());
}

// A bind that finds no port for another reason than fifteen devices says so.
TEST_F(HostDriverTest, ABindRefusedWhilePortsAreUnpoweredSaysWhy)
{
    bringUp({1, 2}); // the stack powered two ports only
    answerResets(0);
    stack.startEnumerating();
    // Recording starts before the binds, so that the event cannot come before there is someone to
    // see it.
    EventRecorder events({EVT_PERFORM_STOP_USING_DEVICE});
    bind(100);
    bind(101);
    ASSERT_TRUE(stack.waitDevice(1));
    ASSERT_TRUE(stack.waitDevice(2));
    // Ports 1 and 2 are taken, so this bind is refused. The counts in the line add up to all
    // ports: 2 in use, 15 - 2 = 13 not powered, 0 releasing.
    bind(102);
    ASSERT_TRUE(events.waitFor(EVT_PERFORM_STOP_USING_DEVICE));
    EXPECT_EQ(log.countContaining(wxLOG_Message, "There are no more virtual ports available"), 0u);
    EXPECT_EQ(log.count(wxLOG_Message, "No virtual port can take device 102: of 15 ports 2 are in use, 13 not powered, "
                                       "0 still releasing a device"),
              1u);
}

// Ports are given out from the lowest free number up. When none is free, the driver asks for the
// device to be given back by an event that names its address and connection.
TEST_F(HostDriverTest, FifteenDevicesFillThePortsInOrderAndTheSixteenthIsSentBack)
{
    bringUp();
    answerResets(0);
    stack.startEnumerating();
    EventRecorder events({EVT_PERFORM_STOP_USING_DEVICE});

    // Waiting for each device before the next bind ties address to port: 100 + i goes to port i +
    // 1, from 100 on port 1 to 114 on port 15.
    for (uint32_t i = 0; i < 15; ++i) {
        bind(100 + i);
        const uint8_t port = static_cast<uint8_t>(i + 1);
        ASSERT_TRUE(stack.waitDevice(port)) << "port " << int(port);
        EXPECT_EQ(driver->portInfo(port).serverAddress, 100 + i);
    }
    // Bound on the other hub, so that the event's connection id has to come from this bind and not
    // from the fifteen before it.
    bind(115, 2, keyboard(), kOtherHub);
    ASSERT_TRUE(events.waitFor(EVT_PERFORM_STOP_USING_DEVICE));
    QualifiedAddressPayload refused;
    ASSERT_TRUE(readPayload(*events.events(EVT_PERFORM_STOP_USING_DEVICE)[0], refused));
    EXPECT_EQ(refused.address, 115u);
    EXPECT_EQ(refused.connectionId, kOtherHub);
    EXPECT_EQ(log.count(wxLOG_Message, "There are no more virtual ports available, all 15 in-use"), 1u);
    EXPECT_TRUE(driver->inUse(kOtherHub, 115)) << "until the hub's unbind comes";

    // Ports 3 and 9 free again: the next device takes port 3.
    unbind(108);
    // Device 108 is on port 9 and device 102 on port 3. Port 9 is asked for first, so a driver
    // that reused ports in the order they were released would fail the check for port 3.
    unbind(102);
    ASSERT_TRUE(stack.waitDevice(9, false));
    ASSERT_TRUE(stack.waitDevice(3, false));
    // Both ports must be free before the next bind. Otherwise it could get the only free one, and
    // nothing would be shown about the choice between them.
    ASSERT_TRUE(waitUntil([&] { return driver->portInfo(3).portStatus == 0x50; }));
    ASSERT_TRUE(waitUntil([&] { return driver->portInfo(9).portStatus == 0x50; }));
    bind(200);
    ASSERT_TRUE(stack.waitDevice(3));
    EXPECT_EQ(driver->portInfo(3).serverAddress, 200u);
    EXPECT_FALSE(driver->portInfo(9).attached);
    EXPECT_TRUE(host.faults().empty());
}

TEST_F(HostDriverTest, TheSpeedByteGivesThePortsSpeed)
{
    struct Case {
        int8_t speedByte;
        uint8_t speedCode;
    };
    // 0, 1 and 2 have speeds of their own; the other values tried all give super speed. The -1
    // travels as the byte 0xFF and must not end up as low speed by a signed comparison.
    const Case cases[] = {{0, kHostSpeedLow},   {1, kHostSpeedFull},  {2, kHostSpeedHigh},
                          {3, kHostSpeedSuper}, {5, kHostSpeedSuper}, {-1, kHostSpeedSuper}};
    bringUp();
    uint8_t port = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE("speed byte " + std::to_string(c.speedByte));
        // The devices stay attached, so each case lands on the next port: the first, address
        // 0x501, on port 1 and the sixth, 0x506, on port 6.
        bind(0x500 + port, c.speedByte);
        ASSERT_TRUE(waitAttached(port));
        EXPECT_EQ(portSpeed(driver->portInfo(port).portStatus), c.speedCode);
        // Nothing has reset the port yet, as the stack does not enumerate in this test, so the
        // link state is still 0 although the speed is already set.
        EXPECT_EQ(portLinkState(driver->portInfo(port).portStatus), 0);
        EXPECT_TRUE(stack.waitConnected(port));
        ++port;
    }
}

// The driver has to pass over ports without power. Connecting a device on such a port would be
// recorded as a fault by the simulated host, which the last check would show.
TEST_F(HostDriverTest, ABindTakesOnlyAPortThatThePowerReached)
{
    // With only 4 and 6 powered, the first device goes to 4, the second to 6, and the third finds
    // none although thirteen ports are empty.
    bringUp({4, 6});
    EventRecorder events({EVT_PERFORM_STOP_USING_DEVICE});
    bind(0x41);
    bind(0x42);
    bind(0x43);
    ASSERT_TRUE(events.waitFor(EVT_PERFORM_STOP_USING_DEVICE));
    EXPECT_EQ(driver->portInfo(4).serverAddress, 0x41u);
    EXPECT_EQ(driver->portInfo(6).serverAddress, 0x42u);
    EXPECT_FALSE(driver->portInfo(1).attached);
    QualifiedAddressPayload refused;
    ASSERT_TRUE(readPayload(*events.events(EVT_PERFORM_STOP_USING_DEVICE)[0], refused));
    EXPECT_EQ(refused.address, 0x43u);

    // A port powered off takes no device either.
    unbind(0x41);
    ASSERT_TRUE(waitAttached(4, false));
    // Port 6 still has device 0x42 when its power goes, so the driver must accept power off for a
    // port in use.
    ASSERT_EQ(stack.send(portCommand(kHostPortPowerOff, 6)), kHostStatusSuccess);
    EXPECT_FALSE(driver->portInfo(6).powered);
    EXPECT_TRUE(host.faults().empty()) << "never a connect on a port without power";
}

// A port can keep the address and connection of a device that has left. Looking for a device by
// these alone would find the wrong port, so only an attached port may match.
TEST_F(HostDriverTest, AnUnbindFindsOnlyAPortThatIsStillAttached)
{
    bringUp();
    answerResets(0);
    // No enumerating stack: an unbound device that the stack created keeps
    // its port (and the port the device's ids) until the stack destroys it.
    bind(0xA);
    ASSERT_TRUE(waitAttached(1));
    ASSERT_TRUE(stack.waitConnected(1));
    // Reset and create are sent by hand. Once created, the device holds its port after the unbind,
    // as no destroy follows here.
    ASSERT_EQ(stack.send(portCommand(kHostPortReset, 1)), kHostStatusSuccess);
    ASSERT_EQ(stack.createDevice(1), 1);
    unbind(0xA);
    ASSERT_TRUE(waitAttached(1, false));
    ASSERT_TRUE(stack.waitConnected(1, false));

    bind(0xA); // the same device again: port 1 is not free yet
    ASSERT_TRUE(waitAttached(2));
    // Now ports 1 and 2 both carry this device's address and connection, but only port 2 is
    // attached. The unbind has to pass over port 1, which comes first.
    unbind(0xA);
    ASSERT_TRUE(waitAttached(2, false));
    EXPECT_TRUE(stack.waitConnected(2, false)) << "the port the device is on, not the stale one";

    // Two unbinds follow that can match nothing: device 0xA has left both its ports, and 0xB was
    // never bound. Each must log one line, hence the count plus 2.
    const size_t before = log.count(wxLOG_Message, "Did not find device to unbind!");
    unbind(0xA);
    unbind(0xB, kOtherHub);
    EXPECT_TRUE(pumpEventsUntil([&] {
        return log.count(wxLOG_Message, "Did not find device to unbind!") == before + 2;
    }));
    EXPECT_TRUE(host.faults().empty());
}

// Devices can leave through two routes: the connection's state event, handled on the main thread,
// and the connection-closed message given to the driver directly.
TEST_F(HostDriverTest, AClosedConnectionTakesItsDevicesOffTheirPorts)
{
    bringUp();
    // Devices 1, 2 and 3 take ports 1, 2 and 3, with another hub's device in the middle, so that
    // the close has to choose by connection and not by a range of ports.
    bind(1);
    bind(2, 2, keyboard(), kOtherHub);
    bind(3);
    ASSERT_TRUE(waitAttached(3));
    ConnectionEvent closed;
    closed.connectionId = kHub;
    closed.state = CONN_STATE_CLOSED;
    postPayloadEvent(EVT_CONNECTION_STATE, closed);
    // The event is only queued by the post; the driver hears of the closed connection when the
    // test's thread pumps.
    pumpEvents();
    ASSERT_TRUE(waitAttached(1, false));
    ASSERT_TRUE(waitAttached(3, false));
    EXPECT_TRUE(driver->portInfo(2).attached) << "another hub's device stays";
    // Three devices less the two of the closed connection.
    EXPECT_EQ(driver->getDevicesInUseCount(), 1);

    // A bind taken just as the connection closed leaves a device that only
    // the close itself can find. (The stack created no device on ports 1
    // and 3: they were free again at once.)
    bind(7, 2, keyboard(), kOtherHub);
    ASSERT_TRUE(waitAttached(1));
    EXPECT_EQ(driver->portInfo(1).serverAddress, 7u);
    // Only the message is sent, with no state event before it. It must take both remaining devices
    // of this hub, the new one on port 1 and the earlier one on port 2.
    driver->driverTx(buildConnectionClosed(kOtherHub), kOtherHub);
    ASSERT_TRUE(waitAttached(1, false));
    ASSERT_TRUE(waitAttached(2, false));
    EXPECT_EQ(driver->getDevicesInUseCount(), 0);
}

// A device that leaves before the stack created it gets no destroy: its port
// is free at once, or fifteen such devices would take every port for good.
TEST_F(HostDriverTest, APortWhoseDeviceLeftBeforeItWasCreatedIsFreeAtOnce)
{
    // How far the port reset has got when the device leaves: waiting and answered afterwards,
    // waiting until its time-out, or never sent by the stack.
    enum class Reset { AnsweredLate, NeverAnswered, NotReached };
    struct Case {
        const char* name;
        Reset reset;
    };
    const Case cases[] = {
        {"the hub answers the reset after the unbind", Reset::AnsweredLate},
        {"the hub never answers the reset", Reset::NeverAnswered},
        {"unbound before the stack reset the port", Reset::NotReached},
    };
    DriverTimeouts timeouts = quickTimeouts();
    timeouts.portReset = 600ms; // what each unanswered reset takes
    bringUp({}, timeouts);
    // With no responder the hub stays silent, so each reset is still waiting when the unbind
    // comes. The test gives the late answers itself.
    hubs.answer(MSG_PORT_RESET, nullptr);
    // Gives the port of an attached device, or 0 for none, as ports count from 1. It asks for
    // attached too, because ids alone may be those of a device that has left.
    const auto portOf = [this](uint32_t address) -> uint8_t {
        for (uint8_t p = 1; p <= 15; ++p) {
            const VirtualPortInfo info = driver->portInfo(p);
            if (info.attached && info.connectionId == kHub && info.serverAddress == address)
                return p;
        }
        return 0;
    };
    // Runs on over all cases, because the fake's log of sent messages is never emptied and
    // waitForSent counts from its start.
    size_t resets = 0;
    // Raised before each bind, so the first device is 0x701 and no address comes twice. An answer
    // meant for an earlier device cannot fit a later one.
    uint32_t address = 0x700;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Fifteen devices that come and go, then one that stays a while.
        for (int round = 0; round <= 15; ++round) {
            SCOPED_TRACE("device " + std::to_string(round + 1));
            bind(++address);
            uint8_t port = 0;
            ASSERT_TRUE(waitUntil([&] { return (port = portOf(address)) != 0; })) << "no port for the device";
            EXPECT_EQ(port, 1) << "the port the last device left is free again";
            // The sixteenth device stays. If each of the fifteen before it had kept its port,
            // there would be none left for it.
            if (round == 15)
                break;
            ASSERT_TRUE(stack.waitConnected(port));
            uint64_t ticket = 0;
            uint64_t tag = 0;
            if (c.reset != Reset::NotReached) {
                // Posted, not sent: send would wait for the answer, and the unbind has to come
                // while the reset is still open.
                ticket = host.postCommand(portCommand(kHostPortReset, port));
                ASSERT_TRUE(hubs.waitForSent(MSG_PORT_RESET, ++resets));
                tag = msgTag(hubs.sentOfType(MSG_PORT_RESET).back().data());
            }
            unbind(address);
            ASSERT_TRUE(waitAttached(port, false));
            EXPECT_EQ(driver->portInfo(port).portStatus, 0x50u);
            if (c.reset == Reset::AnsweredLate)
                driver->driverTx(buildStatusReply(MSG_PORT_RESET_ACK, tag, address, 0), kHub);
            if (c.reset != Reset::NotReached) {
                // The stack then skips the create of the device that left.
                HostAnswer answer;
                // In the case without a hub answer this arrives after the 600 ms time-out, well
                // inside the 5 s allowed here.
                ASSERT_TRUE(host.waitAnswer(ticket, answer, 5s));
                EXPECT_EQ(answer.status, kHostStatusSuccess);
                EXPECT_EQ(answer.port.linkState, kHostLinkRxDetect) << "the port has no device to enable";
                EXPECT_EQ(answer.port.speed, kHostSpeedNone);
            }
        }
        unbind(address);
        ASSERT_TRUE(waitAttached(1, false));
    }
    EXPECT_EQ(log.count(wxLOG_Message, "There are no more virtual ports available, all 15 in-use"), 0u);
    // Fifteen rounds in each of the two cases that reset the port; the third case sends none.
    EXPECT_EQ(resets, 30u);
    EXPECT_TRUE(host.faults().empty());
}

// The framework let the command through while the device was there; it left
// before the driver got to the port.
TEST_F(HostDriverTest, ACommandForADeviceThatHasJustLeftFindsNoDevice)
{
    // Each case names the step after which the device leaves and the answer the stack must get. A
    // reset still succeeds, with a port that shows no device, while a create has nothing to create
    // and fails.
    struct Case {
        const char* name;
        HookedHost::Point leaves; // where the unbind comes in
        HostMessage command;
        bool resetFirst; // the stack reset the port before
        int status;
    };
    const Case cases[] = {
        {"port reset", HookedHost::Point::AfterPortInspect, portCommand(kHostPortReset, 1), false, kHostStatusSuccess},
        {"device create", HookedHost::Point::AfterDeviceStateMachine, command(kHostDeviceCreate, 1), true,
         kHostStatusError},
    };
    factory = &hooked;
    bringUp({1});
    answerResets(0);
    uint32_t address = 0x60;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A mass storage device, so that there is a record in which a wrongly stored local address
        // would show.
        bind(++address, 2, memoryStick());
        ASSERT_TRUE(waitAttached(1));
        ASSERT_TRUE(stack.waitConnected(1));
        if (c.resetFirst) {
            // A create needs a port that the stack has reset, so this row does it before the hook
            // is set and before the resets are counted.
            ASSERT_EQ(stack.send(portCommand(kHostPortReset, 1)), kHostStatusSuccess);
        }
        const size_t resets = hubs.sentOfType(MSG_PORT_RESET).size();
        // Runs on the thread that handles the command and holds it there until the device is off
        // its port. The driver's next look at the port is then sure to come after the unbind.
        hooked.set(c.leaves, [&](const HostMessage& seen) {
            if (seen.type() != c.command.type())
                return;
            // The hook removes itself, so that it acts once. It can do so while running, because
            // run calls a copy.
            hooked.set(c.leaves, nullptr);
            unbind(address);
            EXPECT_TRUE(waitAttached(1, false));
        });
        HostAnswer answer;
        ASSERT_TRUE(host.command(c.command, answer, 10s));
        // Cleared again in case the hook never ran: it refers to this round's variables and must
        // not outlive them.
        hooked.set(c.leaves, nullptr);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(hubs.sentOfType(MSG_PORT_RESET).size(), resets) << "nothing goes to the hub of a device that left";
        if (c.command.type() == kHostPortReset) {
            EXPECT_EQ(answer.port.linkState, kHostLinkRxDetect);
            EXPECT_EQ(answer.port.speed, kHostSpeedNone);
        }
        // Starts at a value no record has, so that the 0 below must have been read from the
        // record.
        uint64_t local = 99;
        ASSERT_TRUE(driver->massStorageRecord(kHub, address, local));
        EXPECT_EQ(local, 0u) << "no local address for a device that is not there";
        const VirtualPortInfo port = driver->portInfo(1);
        EXPECT_EQ(port.portStatus, 0x50u);
        EXPECT_FALSE(port.hasDevice);
        EXPECT_FALSE(host.deviceExists(1));
    }
    // After two devices that left in the middle of a command, the only powered port must still be
    // usable.
    bind(++address);
    EXPECT_TRUE(waitAttached(1)) << "the port is free for the next device";
    EXPECT_EQ(log.count(wxLOG_Message, "DeviceCreate (port 1) for a device that has left"), 1u);
    EXPECT_TRUE(host.faults().empty());
}

// Its devices are gone with the connection: nobody prepares their removal.
TEST_F(HostDriverTest, AClosedConnectionForgetsItsMassStorageDevices)
{
    // kept says whether the record must survive the close of kHub. Two rows share the address 0x21
    // on different hubs, so a record must be found by connection and address together.
    struct Device {
        const char* name;
        uint16_t connectionId;
        uint32_t address;
        bool unboundFirst;
        bool kept;
    };
    const Device devices[] = {
        {"bound on the closed connection", kHub, 0x21, false, false},
        {"another hub's", kOtherHub, 0x22, false, true},
        {"unbound before the close", kHub, 0x23, true, false},
        {"another hub's with the same address", kOtherHub, 0x21, false, true},
    };
    bringUp();
    for (const Device& d : devices)
        bind(d.address, 2, memoryStick(), d.connectionId);
    // The four binds fill ports 1 to 4 in order, so when port 4 is attached the other three binds
    // have been handled as well.
    ASSERT_TRUE(waitAttached(4));
    for (const Device& d : devices) {
        uint64_t local = 0;
        ASSERT_TRUE(driver->massStorageRecord(d.connectionId, d.address, local)) << d.name;
        // Only the unbind comes, without prepareDeviceRemoval, so the close is what has to clear
        // this record.
        if (d.unboundFirst)
            unbind(d.address, d.connectionId);
    }
    driver->driverTx(buildConnectionClosed(kHub), kHub);
    ASSERT_TRUE(waitAttached(1, false));
    for (const Device& d : devices) {
        SCOPED_TRACE(d.name);
        uint64_t local = 0;
        if (d.kept) {
            EXPECT_TRUE(driver->massStorageRecord(d.connectionId, d.address, local));
        } else {
            // The records may go a moment after the port is detached, so the test waits for them.
            // The first row is such a wait, so the records to be kept are looked at after the
            // close has begun its work.
            EXPECT_TRUE(waitUntil([&] { return !driver->massStorageRecord(d.connectionId, d.address, local); }));
        }
    }
}

// --- mass storage ----------------------------------------------------------------------------------

TEST(MassStorageBind, OneInterfaceOfClassEightInTheOnlyConfiguration)
{
    struct Case {
        const char* name;
        Bytes descriptors;
        bool massStorage;
    };
    Bytes truncated = memoryStick();
    // 18 + 9 + 4 = 31 bytes: the interface descriptor ends after four of its nine bytes, and its
    // class byte would be at offset 5. The check must stop there and not read on.
    truncated.resize(18 + 9 + 4); // the interface's class is cut off
    Bytes zeroLength = memoryStick();
    // Byte 18 is the first after the device descriptor, the configuration's length. A walk that
    // moves on by each descriptor's length would stay on a 0 for good, so it has to end there.
    zeroLength[18] = 0;
    // The rows with two interfaces or two configurations hold only one interface descriptor, so it
    // is the count byte that rules them out. In the last row a five-byte descriptor has to be
    // skipped by its length.
    const Case cases[] = {
        {"memory stick", memoryStick(), true},
        {"keyboard", keyboard(), false},
        {"two interfaces", join({deviceDescriptor(0, 1), configurationDescriptor(2), interfaceDescriptor(8)}), false},
        {"two configurations", join({deviceDescriptor(0, 2), configurationDescriptor(1), interfaceDescriptor(8)}), false},
        {"class in the device descriptor", join({deviceDescriptor(8, 1), configurationDescriptor(1), interfaceDescriptor(8)}), false},
        {"no configuration descriptor", join({deviceDescriptor(0, 1), interfaceDescriptor(8)}), false},
        {"no interface descriptor", join({deviceDescriptor(0, 1), configurationDescriptor(1), endpointBytes(0x81)}), false},
        {"descriptor of length 0", zeroLength, false},
        {"cut short", truncated, false},
        {"device descriptor only", deviceDescriptor(0, 1), false},
        {"nothing", {}, false},
        {"other descriptors before the configuration",
         join({deviceDescriptor(0, 1), Bytes{5, 0x0F, 5, 0, 0}, configurationDescriptor(1), interfaceDescriptor(8)}), true},
    };
    for (const Case& c : cases) {
        MessagePtr bind = bindMessage(1, 2, c.descriptors);
        EXPECT_EQ(isMassStorageBind(bind.get()), c.massStorage) << c.name;
    }
    EXPECT_FALSE(isMassStorageBind(nullptr));
}

TEST_F(HostDriverTest, DisksOfAMassStorageDeviceAreUnmountedBeforeItsRelease)
{
    // Stands in for the disk command and keeps the arguments of each call, so that the test can
    // compare what would have been unmounted.
    FakeCommands fakes;
    fakes.add("diskutil");
    // Ports 3 and 5 for the first and second device, so that a local address taken from the order
    // of binding, 1 or 2, could not pass for the right one.
    bringUp({3, 5});
    answerResets(0);
    stack.startEnumerating();

    bind(0x77, 2, memoryStick()); // port 3
    bind(0x78, 2, keyboard());    // port 5
    ASSERT_TRUE(stack.waitDevice(3));
    ASSERT_TRUE(stack.waitDevice(5));
    uint64_t local = 0;
    ASSERT_TRUE(waitUntil([&] { return driver->massStorageRecord(kHub, 0x77, local) && local == 3; }))
        << "device create for port 3 gives local address 3";
    EXPECT_FALSE(driver->massStorageRecord(kHub, 0x78, local));

    const uint64_t controller = host.controllerId();
    // Disks hang on a controller id and a local address. disk4 belongs to the memory stick and
    // disk6 to the keyboard's address.
    ASSERT_TRUE(host.registry().attachDisk(controller, 3, "disk4"));
    ASSERT_TRUE(host.registry().attachDisk(controller, 5, "disk6"));
    // The same local address on another controller is another machine's device.
    host.registry().addDevice(controller + 100, 3);
    ASSERT_TRUE(host.registry().attachDisk(controller + 100, 3, "disk9"));

    driver->prepareDeviceRemoval(0x78, kHub); // not mass storage
    EXPECT_TRUE(fakes.calls("diskutil").empty());
    driver->prepareDeviceRemoval(0x77, kHub);
    // Only disk4: disk6 is at another address of this controller, and disk9 is at address 3 of
    // another controller.
    EXPECT_EQ(fakes.calls("diskutil"), (std::vector<std::string>{"unmountDisk /dev/disk4"}));
    // The record goes with the first removal, so the second call finds nothing and the number of
    // commands stays 1.
    EXPECT_FALSE(driver->massStorageRecord(kHub, 0x77, local)) << "forgotten";
    driver->prepareDeviceRemoval(0x77, kHub);
    EXPECT_EQ(fakes.calls("diskutil").size(), 1u);
}

// Two records that must not lead to an unmount: one that never got a local address, and one whose
// address has passed to another device.
TEST_F(HostDriverTest, NoUnmountForADeviceWithoutALocalAddressOrNoLongerOnItsPort)
{
    FakeCommands fakes;
    fakes.add("diskutil");
    bringUp({1});
    answerResets(0);
    stack.startEnumerating();
    EventRecorder events({EVT_PERFORM_STOP_USING_DEVICE});

    // Two memory sticks, one port: the second never gets a device.
    bind(0x01, 2, memoryStick());
    ASSERT_TRUE(stack.waitDevice(1));
    bind(0x02, 2, memoryStick());
    ASSERT_TRUE(events.waitFor(EVT_PERFORM_STOP_USING_DEVICE));
    uint64_t local = 99;
    // The bind is recorded before a port is found, so the refused device has a record too, but its
    // local address stays 0.
    ASSERT_TRUE(driver->massStorageRecord(kHub, 0x02, local));
    EXPECT_EQ(local, 0u);
    // disk4 is on the first device, which is still in use; the removal of the second must leave it
    // mounted.
    ASSERT_TRUE(host.registry().attachDisk(host.controllerId(), 1, "disk4"));
    driver->prepareDeviceRemoval(0x02, kHub);
    EXPECT_TRUE(fakes.calls("diskutil").empty()) << "local address 0 names no device";

    // The first leaves (kicked off by its hub) and a third takes its port:
    // a late removal of the first must not touch the third's disks.
    unbind(0x01);
    ASSERT_TRUE(stack.waitDevice(1, false));
    ASSERT_TRUE(waitUntil([&] { return driver->portInfo(1).portStatus == 0x50; }));
    bind(0x03, 2, memoryStick());
    ASSERT_TRUE(stack.waitDevice(1));
    // The new device has local address 1, the same as the first one had. By that number alone
    // disk5 would look like a disk of the first.
    ASSERT_TRUE(host.registry().attachDisk(host.controllerId(), 1, "disk5"));
    driver->prepareDeviceRemoval(0x01, kHub);
    EXPECT_TRUE(fakes.calls("diskutil").empty());
    // The address has to be there before the removal, or the driver would take the device for one
    // without a local address and unmount nothing.
    ASSERT_TRUE(waitUntil([&] { return driver->massStorageRecord(kHub, 0x03, local) && local == 1; }));
    driver->prepareDeviceRemoval(0x03, kHub);
    EXPECT_EQ(fakes.calls("diskutil"), (std::vector<std::string>{"unmountDisk /dev/disk5"}));
}

// An address for a device that was never bound must not create a record, and a missing or short
// message must be refused. The calls go straight to the driver, which is not bound here.
TEST_F(HostDriverTest, ALocalAddressIsKeptOnlyForATrackedDevice)
{
    make();
    driver->setDeviceLocalAddress(buildDeviceLocalAddress(0x99, 7), kHub);
    uint64_t local = 0;
    EXPECT_FALSE(driver->massStorageRecord(kHub, 0x99, local));
    driver->setDeviceLocalAddress(nullptr, kHub);
    // Two payload bytes are fewer than the four of a local address.
    MessagePtr shortOne = newMessage(MSG_DEVICE_LOCAL_ADDRESS, 2, 0x99);
    driver->setDeviceLocalAddress(std::move(shortOne), kHub); // refused, not read past its end
}

// --- waiting for the hub -------------------------------------------------------------------------

namespace {

// What the test does to a waiting request: a matching reply, a reply wrong in one respect, nothing
// at all, an abort, or the close of the connection.
enum class Answer { Reply, WrongConnection, WrongAddress, None, Abort, ConnectionClosed };

} // namespace

TEST_F(HostDriverTest, AWaiterEndsByItsReplyItsTimeOutOrAnAbort)
{
    struct Case {
        const char* name;
        Answer answer;
        RequestResult::Kind result;
    };
    // The connection-closed row must stay first: the first request has tag 0, the same as that
    // message's tag field, so that the type is what keeps them apart.
    const Case cases[] = {
        {"connection closed, whose tag field is 0", Answer::ConnectionClosed, RequestResult::TimedOut},
        {"reply", Answer::Reply, RequestResult::Replied},
        {"reply from another connection", Answer::WrongConnection, RequestResult::TimedOut},
        {"reply about another device", Answer::WrongAddress, RequestResult::TimedOut},
        {"no reply", Answer::None, RequestResult::TimedOut},
        {"abort of its endpoint", Answer::Abort, RequestResult::Aborted},
    };
    make();
    ASSERT_TRUE(driver->bindToDriver(&app));
    // The device's hub address equals the connection id, so that the
    // connection-closed message matches the first waiter in all but its type.
    const uint32_t device = kHub;
    size_t sent = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cases that must time out get a short limit. The others get ten seconds, so that they end
        // by their reply or abort and not by the clock.
        const auto timeout = c.result == RequestResult::TimedOut ? 300ms : 10000ms;
        // On a thread of its own, because the call blocks until the wait ends and the test has to
        // act meanwhile.
        auto waiting = std::async(std::launch::async, [&] {
            return driver->sendRequestAndWait(buildClearHalt(device, 0x02), kHub, timeout, 2, 0x02);
        });
        ASSERT_TRUE(hubs.waitForSent(MSG_CLEAR_HALT, ++sent));
        // Read from the message as sent, since the driver gives the tag and the caller does not
        // choose it.
        const uint64_t tag = msgTag(hubs.sentOfType(MSG_CLEAR_HALT).back().data());
        EXPECT_EQ(tag, sent - 1) << "tags count from 0, the upper half 0";
        MessagePtr reply = buildStatusReply(MSG_CLEAR_HALT_ACK, tag, device, -32);
        switch (c.answer) {
        case Answer::Reply: driver->driverTx(std::move(reply), kHub); break;
        case Answer::WrongConnection: driver->driverTx(std::move(reply), kOtherHub); break;
        case Answer::WrongAddress:
            // Right tag, right connection and right type, but about device 4 instead of 3: this
            // one difference must be enough to leave the waiter waiting.
            setMsgAddress(reply.get(), device + 1);
            driver->driverTx(std::move(reply), kHub);
            break;
        case Answer::None: break;
        case Answer::Abort: EXPECT_TRUE(waitUntil([&] { return driver->abortPendingRequest(2, 0x02); })); break;
        case Answer::ConnectionClosed: driver->driverTx(buildConnectionClosed(kHub), kHub); break;
        }
        RequestResult result = waiting.get();
        EXPECT_EQ(result.kind, c.result);
        if (c.result == RequestResult::Replied) {
            ASSERT_TRUE(result.reply);
            StatusReply status;
            ASSERT_TRUE(readStatusReply(result.reply.get(), msgSize(result.reply.get()), status));
            EXPECT_EQ(status.status, -32);
        } else {
            EXPECT_FALSE(result.reply);
        }
        EXPECT_EQ(driver->pendingCount(), 0u) << "the waiter is gone either way";
        // A reply after the wait has ended finds nobody.
        driver->driverTx(buildStatusReply(MSG_CLEAR_HALT_ACK, tag, device, 0), kHub);
    }
}

// Tags are 32-bit numbers that start again at 0 after the highest. A tag whose request still waits
// must not be given out twice, or a reply could reach the wrong waiter.
TEST_F(HostDriverTest, TagsCountFromZeroAndSkipTagsStillWaitingAfterTheWrap)
{
    make();
    ASSERT_TRUE(driver->bindToDriver(&app));
    // Waiters without a time-out, ended by aborts at the end.
    auto wait = [&](uint8_t port) {
        return std::async(std::launch::async, [this, port] {
            return driver->sendRequestAndWait(buildAbortEndpoint(port, 0x81), kHub, 0ms, port, 0x81);
        });
    };
    auto first = wait(1);
    // Waiting for each message before starting the next request fixes the order: the first waiter
    // has tag 0 and the second has 1.
    ASSERT_TRUE(hubs.waitForSent(MSG_ABORT_ENDPOINT, 1));
    auto second = wait(2);
    ASSERT_TRUE(hubs.waitForSent(MSG_ABORT_ENDPOINT, 2));
    // Puts the counter at its last value, so that the third request uses it and the fourth meets
    // the wrap.
    driver->setNextRequestId(0xFFFFFFFFu);
    auto third = wait(3);
    ASSERT_TRUE(hubs.waitForSent(MSG_ABORT_ENDPOINT, 3));
    auto fourth = wait(4);
    ASSERT_TRUE(hubs.waitForSent(MSG_ABORT_ENDPOINT, 4));

    std::vector<uint64_t> tags;
    for (const Bytes& request : hubs.sentOfType(MSG_ABORT_ENDPOINT))
        tags.push_back(msgTag(request.data()));
    // The counter wraps to 0, which the first waiter holds, passes 1, which the second holds, and
    // gives 2 to the fourth.
    EXPECT_EQ(tags, (std::vector<uint64_t>{0, 1, 0xFFFFFFFFu, 2})) << "0 and 1 were still waiting";

    // Each reply reaches the waiter of its own tag.
    driver->driverTx(buildStatusReply(MSG_ABORT_ENDPOINT_ACK, 0, 1, 10), kHub);
    // Answered out of the order of sending, with statuses 10 and 30, so that each waiter can be
    // seen to get its own reply.
    driver->driverTx(buildStatusReply(MSG_ABORT_ENDPOINT_ACK, 0xFFFFFFFFu, 3, 30), kHub);
    RequestResult result = first.get();
    ASSERT_EQ(result.kind, RequestResult::Replied);
    EXPECT_EQ(static_cast<int32_t>(getU32(result.reply.get() + 33)), 10);
    result = third.get();
    ASSERT_EQ(result.kind, RequestResult::Replied);
    EXPECT_EQ(static_cast<int32_t>(getU32(result.reply.get() + 33)), 30);
    // The second and fourth waiters have no time-out, so without these aborts the get calls below
    // would block for ever.
    EXPECT_TRUE(driver->abortPendingRequest(2, 0x81));
    EXPECT_TRUE(driver->abortPendingRequest(4, 0x81));
    EXPECT_EQ(second.get().kind, RequestResult::Aborted);
    EXPECT_EQ(fourth.get().kind, RequestResult::Aborted);
    EXPECT_FALSE(driver->abortPendingRequest(4, 0x81)) << "nobody left";
}

// A request registered with endpoint -1 is out of reach of abortPendingRequest. A port reset waits
// this way, as it belongs to no endpoint.
TEST_F(HostDriverTest, ARequestThatNoAbortMayEndIsNotAborted)
{
    make();
    ASSERT_TRUE(driver->bindToDriver(&app));
    auto waiting = std::async(std::launch::async, [&] {
        return driver->sendRequestAndWait(buildPortReset(9), kHub, 300ms, 1, -1);
    });
    ASSERT_TRUE(hubs.waitForSent(MSG_PORT_RESET, 1));
    // Even the same pair of numbers finds nothing: -1 means that the request cannot be aborted and
    // is not a value to match. Endpoint 0 must not match it either.
    EXPECT_FALSE(driver->abortPendingRequest(1, -1));
    EXPECT_FALSE(driver->abortPendingRequest(1, 0));
    EXPECT_EQ(waiting.get().kind, RequestResult::TimedOut);
}

// Stresses the moment at which a reply and a time-out meet. Whichever comes first, the call must
// end once, with its own reply or none, and leave nothing registered.
TEST_F(HostDriverTest, RepliesRacingTheirTimeOutsAreEachTakenOnce)
{
    make();
    ASSERT_TRUE(driver->bindToDriver(&app));
    // The hub answers at once; the waiter gives up after one millisecond:
    // some replies arrive in time, some late, some just as it gives up.
    hubs.answer(MSG_CLEAR_HALT, [](uint16_t, const uint8_t* request) {
        // The tag is sent back as the status, so that the waiter can tell whose reply it was
        // given.
        return buildStatusReply(MSG_CLEAR_HALT_ACK, msgTag(request), msgAddress(request), static_cast<int32_t>(msgTag(request)));
    });
    int replied = 0, timedOut = 0;
    for (int i = 0; i < 300; ++i) {
        RequestResult result = driver->sendRequestAndWait(buildClearHalt(0x20, 0x01), kHub, 1ms, 1, -1);
        if (result.kind == RequestResult::Replied) {
            ++replied;
            ASSERT_TRUE(result.reply);
            // This driver is new and each round sends one request, so round i has tag i. A late
            // reply to round i - 1 would show i - 1 here.
            EXPECT_EQ(getU32(result.reply.get() + 33), static_cast<uint32_t>(i)) << "its own reply";
        } else {
            ASSERT_EQ(result.kind, RequestResult::TimedOut);
            ++timedOut;
        }
    }
    EXPECT_EQ(replied + timedOut, 300);
    EXPECT_EQ(driver->pendingCount(), 0u);
}

// Unbinding has to free the threads that wait for a hub, including those no endpoint abort could
// end, or they would hold up the shutdown.
TEST_F(HostDriverTest, UnbindingFromTheDriverEndsEveryWaitAndRefusesNewOnes)
{
    make();
    ASSERT_TRUE(driver->bindToDriver(&app));
    // One waiter has no time-out and the other cannot be aborted by endpoint and has a minute to
    // go, so neither could end this soon by itself.
    auto bulk = std::async(std::launch::async, [&] {
        return driver->sendRequestAndWait(buildBulkIntTransfer(5, 0x81, kTransferKindBulk, 64, nullptr), kHub, 0ms, 1,
                                          0x81);
    });
    auto reset = std::async(std::launch::async, [&] {
        return driver->sendRequestAndWait(buildPortReset(6), kHub, 60s, 2, -1);
    });
    ASSERT_TRUE(hubs.waitForSent(MSG_BULK_INT_TRANSFER, 1));
    // Both requests are on their way before the unbind, so both are ended as waiters and not
    // refused as new requests.
    ASSERT_TRUE(hubs.waitForSent(MSG_PORT_RESET, 1));
    driver->unbindFromDriver();
    EXPECT_EQ(bulk.get().kind, RequestResult::Aborted);
    EXPECT_EQ(reset.get().kind, RequestResult::Aborted);
    EXPECT_EQ(driver->sendRequestAndWait(buildPortReset(6), kHub, 60s, 2, -1).kind, RequestResult::Aborted);
    EXPECT_EQ(hubs.sentOfType(MSG_PORT_RESET).size(), 1u) << "a refused request is not sent";
}

// --- controller commands ------------------------------------------------------------------------------

TEST_F(HostDriverTest, PortResetWaitsForTheHubAndIsAnsweredWhateverItSays)
{
    // line is the warning expected in the log. What the stack is told is the same in every case
    // and so is not part of the table.
    struct Case {
        const char* name;
        bool withStatus; // false: a reply too short to hold one
        int32_t status;
        const char* line; // nullptr: none
    };
    const Case cases[] = {
        {"done", true, 0, nullptr},
        {"failed", true, -19, "Warning: Port 1 failed to reset (error -19)"},
        {"failed with a short reply", false, 0, "Warning: Port 1 failed to reset (error -71)"},
    };
    bringUp();
    // Speed byte 1 is full speed, which the answer to each reset below must report.
    bind(0x31, 1);
    ASSERT_TRUE(waitAttached(1));
    ASSERT_TRUE(stack.waitConnected(1));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.withStatus) {
            answerResets(c.status);
        } else {
            // A reply without its status is not read past its end.
            hubs.answer(MSG_PORT_RESET, [](uint16_t, const uint8_t* request) {
                // Two payload bytes where a status takes four. The driver must report -71 for it,
                // as the last case expects.
                return newMessage(MSG_PORT_RESET_ACK, 2, msgAddress(request), msgTag(request));
            });
        }
        const size_t before = c.line != nullptr ? log.count(wxLOG_Message, c.line) : 0;
        HostAnswer answer;
        // A reset the hub failed is still answered with success and an enabled port; the hub's
        // error only goes to the log.
        EXPECT_EQ(stack.send(portCommand(kHostPortReset, 1), &answer), kHostStatusSuccess);
        EXPECT_EQ(answer.port.linkState, kHostLinkU0);
        EXPECT_EQ(answer.port.speed, kHostSpeedFull);
        if (c.line != nullptr) {
            EXPECT_EQ(log.count(wxLOG_Message, c.line), before + 1);
        }
    }
    // Neither the successful reset nor the short reply may be logged as a failure with error 0.
    EXPECT_EQ(log.count(wxLOG_Message, "Warning: Port 1 failed to reset (error 0)"), 0u);
    EXPECT_TRUE(host.faults().empty());
}

// Runs with the driver's default time-outs instead of the quick ones, and no responder is set. The
// stack still gets success when the time is up.
TEST_F(HostDriverTest, APortResetTheHubNeverAnswersTakesSevenSeconds)
{
    bringUp({1}, DriverTimeouts{});
    EXPECT_EQ(driver->getTimeouts().portReset, 7s);
    EXPECT_EQ(driver->getTimeouts().endpointReset, 4s);
    EXPECT_EQ(driver->getTimeouts().control, 4s);
    EXPECT_EQ(driver->getTimeouts().abort, 4s);
    bind(0x31);
    ASSERT_TRUE(waitAttached(1));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(stack.send(portCommand(kHostPortReset, 1)), kHostStatusSuccess);
    // Only the lower bound is checked, so a slow machine cannot fail this.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 7s);
    EXPECT_EQ(log.count(wxLOG_Message, "Warning: Port 1 reset did not complete in time."), 1u);
}

// The unbind has to go through while a command thread waits for the hub, so the wait must not hold
// anything that the unbind needs.
TEST_F(HostDriverTest, AnUnbindIsNotHeldUpByARequestInFlight)
{
    DriverTimeouts timeouts = quickTimeouts();
    // Long enough that the reset cannot time out during the test; only the hub's answer may end
    // it, which the check for no time-out line confirms.
    timeouts.portReset = 20s;
    bringUp({}, timeouts);
    answerResets(0);
    stack.startEnumerating();
    bind(0x61);
    ASSERT_TRUE(stack.waitDevice(1));

    // The stack resets the device again; this time the hub is slow.
    hubs.answer(MSG_PORT_RESET, nullptr);
    const uint64_t ticket = host.postCommand(portCommand(kHostPortReset, 1));
    // The second reset in the log; the first was sent when the stack enumerated the device.
    ASSERT_TRUE(hubs.waitForSent(MSG_PORT_RESET, 2));
    const uint64_t tag = msgTag(hubs.sentOfType(MSG_PORT_RESET).back().data());

    unbind(0x61);
    ASSERT_TRUE(waitAttached(1, false));
    HostAnswer answer;
    // A limit of 0 ms only asks whether the answer is there already.
    EXPECT_FALSE(host.waitAnswer(ticket, answer, 0ms)) << "the reset still waits for its hub";
    EXPECT_FALSE(host.portState(1).connected);

    // The hub answers after all; the reset completes, the stack lets the device go.
    driver->driverTx(buildStatusReply(MSG_PORT_RESET_ACK, tag, 0x61, 0), kHub);
    ASSERT_TRUE(host.waitAnswer(ticket, answer, 5s));
    EXPECT_EQ(answer.status, kHostStatusSuccess);
    ASSERT_TRUE(stack.waitDevice(1, false));
    EXPECT_TRUE(waitUntil([&] { return driver->portInfo(1).portStatus == 0x50; }));
    EXPECT_EQ(log.count(wxLOG_Message, "Warning: Port 1 reset did not complete in time."), 0u);
    EXPECT_TRUE(host.faults().empty());
}

TEST_F(HostDriverTest, CommandsAreAnsweredAndTheirFailuresLogged)
{
    // A call of the framework that is made to fail, limited to one type of command.
    struct Fault {
        HostCall call;
        int type;
    };
    struct Case {
        const char* name;
        std::vector<Fault> faults;
        HostMessage command;
        int status; // -1: never answered
        wxLogLevel level;
        std::vector<std::string> lines;
    };
    // The common end of many expected lines, made from the error that is injected into each faulty
    // call below.
    const std::string e = "Error 9 , Injected (fault)";
    // The rows run in order on one controller, so each must leave the ports that later rows use in
    // a fit state. Where a refusal has no InspectCommand fault, the framework refuses by itself,
    // as with a suspend of an empty port. Where the answer fails too, the stack hears nothing and
    // the log line is all there is to check.
    const Case cases[] = {
        {"controller start while running is refused", {}, command(kHostControllerStart), kHostStatusError, wxLOG_Message, {}},
        {"controller pause answer fails", {{HostCall::RespondToCommand, kHostControllerPause}}, command(kHostControllerPause), -1,
         wxLOG_Message, {"Controller -> pause FAILED " + e}},
        {"controller power on refused, answer fails", {{HostCall::RespondToCommand, kHostControllerPowerOn}},
         command(kHostControllerPowerOn), -1, wxLOG_Message, {"powerON !inspectCommand -> respondToCommand returned " + e}},
        {"controller start refused, answer fails", {{HostCall::RespondToCommand, kHostControllerStart}},
         command(kHostControllerStart), -1, wxLOG_Message, {"controller start !inspectCommand -> respondToCommand returned " + e}},
        {"frame number", {}, command(kHostControllerFrameNumber), -1, wxLOG_Error, {"handleControllerFrameNumber !!"}},
        {"port power on without a state machine", {{HostCall::GetPortStateMachine, kHostPortPowerOn}},
         portCommand(kHostPortPowerOn, 12), -1, wxLOG_Message, {"Error 9 getting the port 12 (ON) state machine, Injected (fault)"}},
        {"port power on refused", {{HostCall::InspectCommand, kHostPortPowerOn}}, portCommand(kHostPortPowerOn, 6),
         kHostStatusError, wxLOG_Message, {}},
        {"port power on answer fails", {{HostCall::RespondToCommand, kHostPortPowerOn}}, portCommand(kHostPortPowerOn, 6), -1,
         wxLOG_Message, {"handlePortPowerOn 6 respondToCommand returned error 9, Injected (fault)"}},
        {"port power on refused, answer fails",
         {{HostCall::InspectCommand, kHostPortPowerOn}, {HostCall::RespondToCommand, kHostPortPowerOn}},
         portCommand(kHostPortPowerOn, 6), -1, wxLOG_Message,
         {"handlePortPowerOn 6 !inspectCommand -> respondToCommand returned error 9, Injected (fault)"}},
        {"port power off without a state machine", {{HostCall::GetPortStateMachine, kHostPortPowerOff}},
         portCommand(kHostPortPowerOff, 7), -1, wxLOG_Message, {"Error 9 getting the port 7 (OFF) state machine, Injected (fault)"}},
        {"port power off answer fails", {{HostCall::RespondToCommand, kHostPortPowerOff}}, portCommand(kHostPortPowerOff, 7), -1,
         wxLOG_Message, {"Port 7 -> OFF FAILED respondToCommand returned " + e}},
        {"port power off refused, answer fails",
         {{HostCall::InspectCommand, kHostPortPowerOff}, {HostCall::RespondToCommand, kHostPortPowerOff}},
         portCommand(kHostPortPowerOff, 8), -1, wxLOG_Message, {"Port 8 -> OFF !inspectCommand -> respondToCommand returned " + e}},
        {"port suspend of a port without a device", {}, portCommand(kHostPortSuspend, 9), kHostStatusError, wxLOG_Message, {}},
        {"port resume of a port without a device", {}, portCommand(kHostPortResume, 9), kHostStatusError, wxLOG_Message, {}},
        {"port suspend without a state machine", {{HostCall::GetPortStateMachine, kHostPortSuspend}},
         portCommand(kHostPortSuspend, 9), -1, wxLOG_Message, {"Error 9 getting the port 9 (SUSPEND state machine, Injected (fault)"}},
        {"port suspend refused, answer fails", {{HostCall::RespondToCommand, kHostPortSuspend}}, portCommand(kHostPortSuspend, 9),
         -1, wxLOG_Message, {"Port suspend !inspectCommand -> respondToCommand returned " + e}},
        {"port disable without a state machine", {{HostCall::GetPortStateMachine, kHostPortDisable}},
         portCommand(kHostPortDisable, 9), -1, wxLOG_Message, {"Error 9 getting the port 9 (DISABLE) state machine, Injected (fault)"}},
        {"port disable answer fails", {{HostCall::RespondToCommand, kHostPortDisable}}, portCommand(kHostPortDisable, 9), -1,
         wxLOG_Message, {"Port 9 -> DISABLE FAILED respondToCommand returned " + e}},
        {"port disable refused, answer fails",
         {{HostCall::InspectCommand, kHostPortDisable}, {HostCall::RespondToCommand, kHostPortDisable}},
         portCommand(kHostPortDisable, 9), -1, wxLOG_Message, {"Port disable !inspectCommand -> respondToCommand returned " + e}},
        {"port status", {}, portCommand(kHostPortStatus, 9), kHostStatusSuccess, wxLOG_Message, {}},
        {"port status without a state machine", {{HostCall::GetPortStateMachine, kHostPortStatus}},
         portCommand(kHostPortStatus, 9), -1, wxLOG_Message, {"Error 9 getting the port 9 (STATUS) state machine, Injected (fault)"}},
        {"port status answer fails", {{HostCall::RespondToCommand, kHostPortStatus}}, portCommand(kHostPortStatus, 9), -1,
         wxLOG_Message, {"Port 9 -> STATUS FAILED respondToCommand returned " + e}},
        {"port status refused, answer fails",
         {{HostCall::InspectCommand, kHostPortStatus}, {HostCall::RespondToCommand, kHostPortStatus}},
         portCommand(kHostPortStatus, 9), -1, wxLOG_Message, {"Port status !inspectCommand -> respondToCommand returned " + e}},
        {"port reset of a port without a device", {}, portCommand(kHostPortReset, 10), kHostStatusError, wxLOG_Message, {}},
        {"port reset without a state machine", {{HostCall::GetPortStateMachine, kHostPortReset}},
         portCommand(kHostPortReset, 10), -1, wxLOG_Message, {"Error 9 getting the port 10 (RESET) state machine, Injected (fault)"}},
        {"port reset refused, answer fails", {{HostCall::RespondToCommand, kHostPortReset}}, portCommand(kHostPortReset, 10), -1,
         wxLOG_Message, {"Port 10 -> RESET !inspectCommand -> respondToCommand returned " + e}},
        {"device create on a port without a device", {}, command(kHostDeviceCreate, 11), -1, wxLOG_Message,
         {"DeviceCreate (port 11) Error 2 , The port cannot take a device now (11)",
          "DeviceCreate respondToCommand error 2 , The port cannot take a device now (11)"}},
        {"device destroy of no device", {}, command(kHostDeviceDestroy, 11), -1, wxLOG_Message,
         {"DeviceDestroy for device 11, which has no device state machine"}},
        {"device destroy of device 0", {}, command(kHostDeviceDestroy, 0), -1, wxLOG_Message,
         {"DeviceDestroy for device 0, which no port has"}},
        {"device destroy of device 128", {}, command(kHostDeviceDestroy, 128), -1, wxLOG_Message,
         {"DeviceDestroy for device 128, which no port has"}},
        {"controller power off", {}, command(kHostControllerPowerOff), -1, wxLOG_Message,
         {"Unhandled control request ControllerPowerOff"}},
        {"device start", {}, command(kHostDeviceStart, 1), -1, wxLOG_Message, {"Unhandled control request DeviceStart"}},
        {"endpoint resume", {}, command(kHostEndpointResume, 1), -1, wxLOG_Message, {"Unhandled control request EndpointResume"}},
    };
    bringUp();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Counted before the command, so that a line already logged by an earlier row cannot pass
        // for this row's.
        std::vector<size_t> before;
        for (const std::string& line : c.lines)
            before.push_back(log.count(c.level, line));
        // Each fault fires once and only for its own command type, so that it cannot hit the port
        // status sent behind the command.
        for (const Fault& fault : c.faults)
            host.injectFault(fault.call, HostError{9, "Injected", "fault"}, 1, fault.type);
        if (c.status >= 0) {
            EXPECT_EQ(stack.send(c.command), c.status);
        } else {
            // Announced beforehand, as the last check wants an empty list of faults although these
            // commands get no answer.
            host.expectUnanswered(c.command.type());
            const uint64_t ticket = host.postCommand(c.command);
            // Behind it on the queue: the command has been handled.
            ASSERT_EQ(stack.send(portCommand(kHostPortStatus, 1)), kHostStatusSuccess);
            HostAnswer answer;
            EXPECT_FALSE(host.waitAnswer(ticket, answer, 0ms)) << "never answered";
        }
        for (size_t i = 0; i < c.lines.size(); ++i)
            EXPECT_EQ(log.count(c.level, c.lines[i]), before[i] + 1) << c.lines[i];
    }
    EXPECT_TRUE(host.faults().empty());
}

// Until the destroy is answered the stack still counts the device as there, so the driver must
// keep the port and its state machine for another try.
TEST_F(HostDriverTest, ADeviceDestroyWhoseAnswerFailsLeavesThePortInUse)
{
    bringUp({2});
    answerResets(0);
    stack.startEnumerating();
    bind(0x21);
    ASSERT_TRUE(stack.waitDevice(2));
    // From here the test sends the commands itself; the stack must not send a destroy of its own
    // in between.
    stack.stopEnumerating();

    host.injectFault(HostCall::RespondToCommand, HostError{9, "Injected", "fault"}, 1, kHostDeviceDestroy);
    host.expectUnanswered(kHostDeviceDestroy);
    const uint64_t first = host.postCommand(command(kHostDeviceDestroy, 2));
    // Another command behind the destroy: when it is answered, the destroy has been handled and
    // the log line is there.
    ASSERT_EQ(stack.send(portCommand(kHostPortStatus, 2)), kHostStatusSuccess);
    EXPECT_EQ(log.count(wxLOG_Message, "deviceDestroy (port 2) respondToCommand returned Error 9 , Injected (fault)"), 1u);
    const VirtualPortInfo port = driver->portInfo(2);
    // The answer failed, so the device and the port's speed are both still in place.
    EXPECT_TRUE(port.hasDevice);
    EXPECT_EQ(portSpeed(port.portStatus), kHostSpeedHigh);

    // Answered the second time; a link-state failure is only logged.
    // (The framework gives the answer to the oldest equal command waiting.)
    host.injectFault(HostCall::UpdateLinkState, HostError{9, "Injected", "fault"});
    // The ticket of this second destroy is not kept, because the answer goes to the first one,
    // which still waits.
    host.postCommand(command(kHostDeviceDestroy, 2));
    HostAnswer answer;
    ASSERT_TRUE(host.waitAnswer(first, answer, 5s));
    EXPECT_EQ(answer.status, kHostStatusSuccess);
    // The port is given back after the answer.
    EXPECT_TRUE(waitUntil([&] {
        return log.count(wxLOG_Message, "Failed to reset link state on device destroy, Error 9 , Injected (fault)") == 1;
    }));
    // The port is free although the link state could not be reset in the framework: that failure
    // must not cost a port.
    EXPECT_EQ(driver->portInfo(2).portStatus, 0x50u);
    EXPECT_FALSE(driver->portInfo(2).hasDevice);
    EXPECT_FALSE(host.command(command(kHostDeviceDestroy, 2), answer, 300ms))
        << "no device state machine left to answer through";
}

// The state machine is kept only once the stack has its answer. Otherwise the port would hold a
// device that the stack knows nothing of and would never destroy.
TEST_F(HostDriverTest, ADeviceCreateWhoseAnswerFailsKeepsNoStateMachine)
{
    bringUp({1});
    answerResets(0);
    bind(0x11);
    ASSERT_TRUE(stack.waitConnected(1));
    // A create needs a port that has been reset, and the answer to that reset has set the port's
    // speed, which is checked at the end.
    ASSERT_EQ(stack.send(portCommand(kHostPortReset, 1)), kHostStatusSuccess);
    host.injectFault(HostCall::RespondToCommand, HostError{9, "Injected", "fault"}, 1, kHostDeviceCreate);
    host.expectUnanswered(kHostDeviceCreate);
    host.postCommand(command(kHostDeviceCreate, 1));
    // Sent behind the create, so that its failure has been handled and logged before the checks.
    ASSERT_EQ(stack.send(portCommand(kHostPortStatus, 1)), kHostStatusSuccess);
    EXPECT_EQ(log.count(wxLOG_Message, "DeviceCreate respondToCommand error 9 , Injected (fault)"), 1u);
    EXPECT_FALSE(driver->portInfo(1).hasDevice);
    EXPECT_EQ(portSpeed(driver->portInfo(1).portStatus), kHostSpeedHigh) << "the port keeps its device's speed";
}

// The hub answers this reset, so only the failed link-state update can keep the answer back. The
// driver must not report success for a port that it could not enable.
TEST_F(HostDriverTest, APortResetWhoseLinkStateCannotBeSetIsNotAnswered)
{
    bringUp({1});
    answerResets(0);
    bind(0x11);
    ASSERT_TRUE(stack.waitConnected(1));
    // Injected only now that the port is connected, so that it meets the update made by the reset.
    host.injectFault(HostCall::UpdateLinkState, HostError{9, "Injected", "fault"});
    host.expectUnanswered(kHostPortReset);
    const uint64_t ticket = host.postCommand(portCommand(kHostPortReset, 1));
    ASSERT_TRUE(hubs.waitForSent(MSG_PORT_RESET, 1));
    // Its answer shows that the reset has been handled to its end, so the missing answer below is
    // not merely late.
    ASSERT_EQ(stack.send(portCommand(kHostPortStatus, 1)), kHostStatusSuccess);
    HostAnswer answer;
    EXPECT_FALSE(host.waitAnswer(ticket, answer, 0ms));
    EXPECT_EQ(log.count(wxLOG_Message, "Port RESET update link state returned Error 9 , Injected (fault)"), 1u);
}

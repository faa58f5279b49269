// The simulated host-controller framework, driven from both sides: a small
// controller driver on the framework's queue, and the operating system's
// USB stack posting commands, filling rings and ringing doorbells.
#include "platform/usbhost/SimulatedHost.h"
#include "platform/usbhost/HostStack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

using namespace usbhost;
using namespace std::chrono_literals;

namespace {

// Matches a part of the fault's text, so a test names only the words that matter to it.
bool hasFault(const SimulatedHost& host, const std::string& part)
{
    for (const std::string& fault : host.faults())
        if (fault.find(part) != std::string::npos)
            return true;
    return false;
}

// The driver side in its plainest form: every command inspected and
// answered through its state machine, every doorbell's transfer completed.
class MiniDriver {
public:
    // The handlers capture this, so the driver has to outlive the controller that calls them.
    // Interest messages are only recorded; commands and doorbells go on to the private methods
    // that act on them.
    HostControllerHandlers handlers()
    {
        HostControllerHandlers h;
        h.command = [this](HostControllerInterface& c, const HostMessage& m) { onCommand(c, m); };
        h.doorbell = [this](HostControllerInterface&, const uint32_t* d, uint32_t n) { onDoorbells(d, n); };
        h.interest = [this](uint32_t type, void* argument) {
            std::lock_guard<std::mutex> lock(mutex);
            interests.emplace_back(type, argument);
        };
        return h;
    }

    // The key is the device address shifted up by eight bits with the endpoint address below it,
    // so device 2 and endpoint 0x81 give 0x281. Entries are not erased when an endpoint is
    // destroyed: a test can still fetch the old machine and see it refuse, and making the same
    // endpoint again replaces it.
    std::shared_ptr<HostEndpointStateMachine> endpoint(uint8_t device, uint8_t address)
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = endpoints.find((device << 8) | address);
        return it == endpoints.end() ? nullptr : it->second;
    }

    // Knobs.
    std::atomic<int> answers{1};               // answers given per command
    std::atomic<bool> holdTransfers{false};    // kept in held, not completed
    // Given to each transfer that onDoorbells completes; a stall or an error here is how the tests
    // halt an endpoint.
    std::atomic<int> transferStatus{kHostStatusSuccess};
    // The speed a port gets when its reset succeeds.
    std::atomic<uint8_t> resetSpeed{kHostSpeedHigh};
    // A port reset waits here while it is set (resetHeld says one does);
    // the fixture lets it go when the test ends, however it ends.
    std::atomic<bool> holdResets{false};
    std::atomic<bool> resetHeld{false};

    // Records.
    std::mutex mutex;
    std::vector<std::string> seen; // "c:<type>" and "d:<doorbell>" in arrival order
    std::set<std::thread::id> threads; // of the commands
    std::atomic<int> inside{0};        // handlers running now
    std::atomic<int> mostInside{0};    // the most that ever ran at once
    // Calls on the simulated host that were refused, in order. A refusal that answer sends as a
    // command's status is not among them.
    std::vector<HostError> errors;
    std::vector<std::pair<uint32_t, void*>> interests;
    // Each transfer is kept with the machine that can complete it, so a test can finish it later
    // from its own thread.
    std::vector<std::pair<std::shared_ptr<HostEndpointStateMachine>, HostMessage>> held;
    // Set at each controller command, so that a test can answer a command late without going
    // through the queue.
    std::shared_ptr<HostStateMachine> controllerMachine;

private:
    void note(const std::string& what)
    {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(what);
        // Doorbells are left out because they may be handed over on the ringing thread, which
        // would spoil the check for one command thread.
        if (what[0] == 'c')
            threads.insert(std::this_thread::get_id());
    }

    // Counts the handlers that run at once, for as long as it lives.
    struct Inside {
        explicit Inside(MiniDriver& d) : d(d)
        {
            // Raises mostInside to now when now is larger. A failed exchange loads the current
            // value into most, so the loop ends either by storing now or by finding a mark at
            // least as high. With one handler already inside, now is 2 and the mark becomes 2,
            // which a test reads as an overlap.
            const int now = ++d.inside;
            int most = d.mostInside.load();
            while (now > most && !d.mostInside.compare_exchange_weak(most, now)) {
            }
        }
        ~Inside() { --d.inside; }
        MiniDriver& d;
    };

    void failed(const HostError& error)
    {
        std::lock_guard<std::mutex> lock(mutex);
        errors.push_back(error);
    }

    // The verdict of inspectCommand becomes the status: success when the machine accepts the
    // command, error when it refuses. With answers at 0 the command stays open; with 2 the second
    // response is one too many, is refused and lands in errors.
    void answer(HostStateMachine& machine, const HostMessage& m)
    {
        HostError error;
        const int status = machine.inspectCommand(m, error) ? kHostStatusSuccess : kHostStatusError;
        for (int i = 0; i < answers; ++i)
            if (!machine.respondToCommand(m, status, error))
                failed(error);
    }

    // Sorts commands by ranges of their type number, so it depends on the order of the constants:
    // controller, port, device, endpoint. The two create commands are picked out by equality,
    // because their state machine does not exist yet and has to be made before it can respond.
    void onCommand(HostControllerInterface& c, const HostMessage& m)
    {
        const Inside running(*this);
        note("c:" + std::to_string(m.type()));
        HostError error;
        const uint8_t type = m.type();
        if (type >= kHostControllerPowerOn && type < kHostPortPowerOn) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                controllerMachine = c.controllerStateMachine();
            }
            answer(*c.controllerStateMachine(), m);
        } else if (type >= kHostPortPowerOn && type < kHostDeviceCreate) {
            onPortCommand(c, m);
        } else if (type == kHostDeviceCreate) {
            auto machine = c.createDeviceStateMachine(m, error);
            if (!machine)
                return failed(error);
            // The new device's address is its port number, so a device on port 4 gets address 4.
            // That is why devices can be filled by port here and searched by device address in
            // later commands.
            if (!machine->respondToCommand(m, kHostStatusSuccess, commandPort(m), error))
                return failed(error);
            std::lock_guard<std::mutex> lock(mutex);
            devices[commandPort(m)] = machine;
        } else if (type >= kHostDeviceDestroy && type < kHostEndpointCreate) {
            std::shared_ptr<HostDeviceStateMachine> machine;
            {
                std::lock_guard<std::mutex> lock(mutex);
                // The entry of a destroyed device stays, so a further command for it is still
                // answered, by the refusal of its old machine. For a device that was never made
                // the pointer is empty and no answer is given.
                machine = devices[commandDevice(m)];
            }
            if (machine)
                answer(*machine, m);
        } else if (type == kHostEndpointCreate) {
            auto machine = c.createEndpointStateMachine(m, error);
            if (!machine)
                return failed(error);
            {
                // Stored before the response: once the answer is out, the test may ring a doorbell
                // or call endpoint at once and must find the machine.
                std::lock_guard<std::mutex> lock(mutex);
                endpoints[(machine->deviceAddress() << 8) | machine->endpointAddress()] = machine;
            }
            if (!machine->respondToCommand(m, kHostStatusSuccess, error))
                failed(error);
        } else {
            // endpoint locks the mutex only for the lookup. It must be free again before answer
            // runs, since failed locks the same mutex and it is not recursive.
            auto machine = endpoint(commandDevice(m), commandEndpoint(m));
            if (machine)
                answer(*machine, m);
        }
    }

    // Changes the port before responding, where answer only inspects and responds: power and link
    // state are set first, so the port state that comes back with the answer is already the new
    // one.
    void onPortCommand(HostControllerInterface& c, const HostMessage& m)
    {
        // Blocks the queue's thread, so a test can change the port while the stack still waits for
        // this reset. resetHeld stays set afterwards.
        if (m.type() == kHostPortReset && holdResets) {
            resetHeld = true;
            while (holdResets)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        HostError error;
        auto port = c.getPortStateMachineForCommand(m, error);
        if (!port)
            return failed(error);
        // A refused command gets one error answer, whatever answers says, and leaves the port as
        // it was.
        if (!port->inspectCommand(m, error)) {
            if (!port->respondToCommand(m, kHostStatusError, error))
                failed(error);
            return;
        }
        if (m.type() == kHostPortPowerOn)
            port->setPowered(true);
        if (m.type() == kHostPortPowerOff)
            port->setPowered(false);
        // A successful reset brings the link to U0. When the update itself is refused, the error
        // is recorded and the command gets no answer.
        if (m.type() == kHostPortReset && !port->updateLinkState(kHostLinkU0, resetSpeed, false, error)) {
            failed(error);
            return;
        }
        for (int i = 0; i < answers; ++i)
            if (!port->respondToCommand(m, kHostStatusSuccess, error))
                failed(error);
    }

    // processDoorbell makes the endpoint ready to carry its ring. The loop then completes one
    // current message after the other until the ring is consumed or the endpoint is no longer
    // active, as after a stall that halts it. So one doorbell can carry several queued transfers.
    void onDoorbells(const uint32_t* doorbells, uint32_t count)
    {
        const Inside running(*this);
        for (uint32_t i = 0; i < count; ++i) {
            note("d:" + std::to_string(doorbells[i]));
            // The lowest byte is the device address and the next one the endpoint address:
            // makeDoorbell(2, 0x81) leads to device 2 and endpoint 0x81. The bits above are not
            // looked at here.
            auto machine = endpoint(doorbells[i] & 0xff, (doorbells[i] >> 8) & 0xff);
            HostError error;
            if (!machine || !machine->processDoorbell(doorbells[i], error)) {
                failed(error);
                continue;
            }
            HostMessage current;
            while (machine->endpointState() == kHostEndpointActive && machine->currentTransferMessage(current)) {
                if (holdTransfers) {
                    std::lock_guard<std::mutex> lock(mutex);
                    // Nothing completed the message, so another doorbell finds the same one
                    // current; the comparison keeps it from being put into held twice.
                    const bool known = std::any_of(held.begin(), held.end(),
                                                   [&](const auto& h) { return h.second == current; });
                    if (!known)
                        held.emplace_back(machine, current);
                    break;
                }
                // The low 28 bits of data0 are the length asked for, so each transfer is reported
                // as carried out in full: 512 queued gives 512 completed.
                if (!machine->enqueueTransferCompletion(current, transferStatus, current.data0 & 0x0fffffff, error)) {
                    failed(error);
                    break;
                }
            }
        }
    }

    std::map<uint8_t, std::shared_ptr<HostDeviceStateMachine>> devices;
    std::map<int, std::shared_ptr<HostEndpointStateMachine>> endpoints;
};

// Puts together what most tests need: a simulated host that records a fault for a command not
// answered within 2 s, the driver that serves its one controller, and a stack that plays the
// operating system and waits up to 5 s for an answer.
class SimulatedHostTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        HostError error;
        const auto caps = capabilities(15);
        controller = host.createController(caps.data(), caps.size(), driver.handlers(), error);
        ASSERT_TRUE(controller) << error.description;
    }

    void TearDown() override
    {
        // A test that ended at a failed assertion may still hold a port
        // reset, and the controller's end waits for its handler.
        driver.holdResets = false;
    }

    // Powered, started controller with a device on port `port`.
    uint8_t deviceOn(uint8_t port)
    {
        // 0 stands for failure. Otherwise the address equals the port, as the driver assigns it.
        if (!stack.bringUp())
            return 0;
        auto machine = portMachine(port);
        // Connected only after bringUp has powered the port: without power the connect would not
        // be taken and a fault recorded.
        machine->setConnected(true);
        return stack.createDevice(port);
    }

    // The status command is built only to name the port. Nothing is posted, so the driver sees no
    // command and no answer is owed.
    std::shared_ptr<HostPortStateMachine> portMachine(uint8_t port)
    {
        HostError error;
        return controller->getPortStateMachineForCommand(portCommand(kHostPortStatus, port), error);
    }

    using Held = std::pair<std::shared_ptr<HostEndpointStateMachine>, HostMessage>;
    // The transfer the driver holds (holdTransfers), once it does; empty
    // after 2 s.
    Held takeHeld()
    {
        for (int i = 0; i < 400; ++i) {
            {
                std::lock_guard<std::mutex> lock(driver.mutex);
                if (!driver.held.empty()) {
                    // Returns the newest and drops the others, so the next call cannot come back
                    // with a transfer held earlier.
                    Held held = driver.held.back();
                    driver.held.clear();
                    return held;
                }
            }
            std::this_thread::sleep_for(5ms);
        }
        return Held{};
    }

    // Fits normal transfers only, where data1 is the address of the buffer; in a setup transfer
    // data1 holds the eight setup bytes themselves.
    static uint8_t* bytesOf(const HostMessage& m) { return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(m.data1)); }

    // Members go in reverse order of declaration: the controller first, while the driver its
    // handlers point into and the host it belongs to are still there.
    SimulatedHost host{2s};
    MiniDriver driver;
    HostStack stack{host, 5s};
    std::unique_ptr<HostControllerInterface> controller;
};

} // namespace

TEST(HostMessages, BytesAndNamesAndDescriptorWalk)
{
    uint8_t bytes[16];
    // The 16 bytes are little-endian with data1 last: 0x8012345 starts with byte 0x45, and
    // 0x0102030405060708 ends with 0x01 in byte 15.
    const HostMessage m{0x8012345u, 0xdeadbeef, 0x0102030405060708ull};
    putHostMessage(bytes, m);
    EXPECT_EQ(bytes[0], 0x45);
    EXPECT_EQ(bytes[15], 0x01);
    EXPECT_EQ(getHostMessage(bytes), m);
    EXPECT_EQ(hostMessageTypeName(kHostPortReset), "PortReset");
    EXPECT_EQ(hostMessageTypeName(0x15), "Unknown(0x15)");

    // configuration (9) + interface (9) + endpoint 0x81 (7) + endpoint 0x02 (7)
    const uint8_t config[] = {9, 2, 32, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 2, 8, 6, 0x50, 0,
                              7, 5, 0x81, 2, 0, 2, 0, 7, 5, 0x02, 2, 0, 2, 0};
    // The total is 32 = 9 + 9 + 7 + 7, so the endpoints start at 18 and 25. A walk goes on behind
    // the descriptor it is given, and after the second endpoint the total is reached and null
    // comes back.
    const uint8_t* first = nextDescriptorWithType(config, nullptr, 5);
    ASSERT_EQ(first, config + 18);
    EXPECT_EQ(nextDescriptorWithType(config, first, 5), config + 25);
    EXPECT_EQ(nextDescriptorWithType(config, config + 25, 5), nullptr);
    EXPECT_EQ(nextDescriptorWithType(config, nullptr, 4), config + 9);

    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    // Lengths that would lead a walk astray. A length of zero never moves on; an endpoint of 7
    // bytes at offset 9 ends at 16 while the total says 14; a total of 3 is shorter than the 9
    // bytes of the header.
    const Case broken[] = {
        {"zero-length descriptor", {9, 2, 20, 0, 1, 1, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"endpoint running past the total", {9, 2, 14, 0, 1, 1, 0, 0, 0, 7, 5, 0x81, 2, 0}},
        {"total shorter than the header", {9, 2, 3, 0, 1, 1, 0, 0, 0, 7, 5, 0x81, 2, 0, 2, 0}},
    };
    for (const Case& c : broken)
        EXPECT_EQ(nextDescriptorWithType(c.bytes.data(), nullptr, 5), nullptr) << c.name;
}

TEST(SimulatedHostCreate, CapabilityListsAreChecked)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> list;
        bool created;
    };
    const auto full = capabilities(15);
    auto badPortNumber = capabilities(15);
    // Records are 16 bytes and the controller's comes first, so port record 3 begins at byte 48
    // and its port number is byte 50.
    badPortNumber[16 * 3 + 2] = 7; // port record 3 says port 7
    auto notValid = capabilities(2);
    notValid[1] = 0x40; // bit 15 clear in the controller record
    // 20 bytes are one record and a quarter. Taking 16 bytes off the full list leaves fourteen
    // port records behind a controller record that announces fifteen.
    const Case cases[] = {
        {"fifteen ports", capabilities(15), true},
        {"one port", capabilities(1), true},
        {"empty", {}, false},
        {"not whole records", std::vector<uint8_t>(20), false},
        {"fewer port records than announced", std::vector<uint8_t>(full.begin(), full.end() - 16), false},
        {"wrong port number", badPortNumber, false},
        {"controller record not valid", notValid, false},
    };
    for (const Case& c : cases) {
        SimulatedHost host;
        HostError error;
        // No command is posted to these controllers, so the handlers can stay empty.
        auto controller = host.createController(c.list.data(), c.list.size(), HostControllerHandlers{}, error);
        EXPECT_EQ(controller != nullptr, c.created) << c.name;
        EXPECT_EQ(error.code, c.created ? kHostErrorNone : kHostErrorBadArgument) << c.name;
    }
}

TEST(SimulatedHostCreate, OneControllerAtATimeAndAFreshOneAfterDestroy)
{
    SimulatedHost host;
    const auto caps = capabilities(15);
    HostError error;
    auto first = host.createController(caps.data(), caps.size(), HostControllerHandlers{}, error);
    ASSERT_TRUE(first);
    EXPECT_EQ(host.portCount(), 15u);
    // The same list was accepted a moment ago, so the refusal can only come from the controller
    // that is still there.
    EXPECT_FALSE(host.createController(caps.data(), caps.size(), HostControllerHandlers{}, error));
    EXPECT_EQ(error.code, kHostErrorBadState);
    const uint64_t firstId = first->registryId();
    first->destroy();
    first->destroy(); // harmless
    EXPECT_FALSE(host.hasController());
    auto second = host.createController(caps.data(), caps.size(), HostControllerHandlers{}, error);
    ASSERT_TRUE(second);
    // Registry lookups such as hasDevice and disksOf go by this id, so a fresh controller must not
    // share it with the one before.
    EXPECT_NE(second->registryId(), firstId);
}

// One handler at a time, in the order posted; commands on the queue's own
// thread. A doorbell rung while nothing waits in the queue may be handed
// over on the ringing thread, as a serial queue runs its blocks on whatever
// thread is at hand.
TEST_F(SimulatedHostTest, CommandsAndDoorbellsArriveOneAtATimeInTheOrderPosted)
{
    ASSERT_NE(deviceOn(2), 0);
    auto desc = endpointDescriptor(0x81, 3);
    ASSERT_EQ(stack.send(command(kHostEndpointCreate, 2, reinterpret_cast<uintptr_t>(desc.data()))), kHostStatusSuccess);
    {
        std::lock_guard<std::mutex> lock(driver.mutex);
        // Bringing the device up left records of its own; without them seen[3 * i] belongs to
        // round i.
        driver.seen.clear();
    }
    std::vector<uint64_t> tickets;
    for (int i = 0; i < 20; ++i) {
        // The port goes round all fifteen: i = 14 gives port 15 and i = 15 gives port 1 again.
        tickets.push_back(host.postCommand(portCommand(kHostPortStatus, static_cast<uint8_t>(1 + i % 15))));
        // One ring brings two doorbells, and the second carries i, so its place in the order can
        // be told from those of other rounds.
        ASSERT_TRUE(host.ringDoorbells({makeDoorbell(2, 0x81), makeDoorbell(2, 0x81, static_cast<uint16_t>(i))}));
    }
    for (uint64_t ticket : tickets) {
        HostAnswer answer;
        ASSERT_TRUE(host.waitAnswer(ticket, answer, 5s));
    }
    // The answers above say nothing about the last doorbells. This command is posted behind them,
    // so its own answer means that they were handled. It is the 61st record, after 20 rounds of 3.
    ASSERT_EQ(stack.send(command(kHostControllerFrameNumber)), kHostStatusSuccess); // a marker behind everything
    std::lock_guard<std::mutex> lock(driver.mutex);
    ASSERT_EQ(driver.seen.size(), 61u);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(driver.seen[3 * i], "c:" + std::to_string(kHostPortStatus));
        EXPECT_EQ(driver.seen[3 * i + 1], "d:" + std::to_string(makeDoorbell(2, 0x81)));
        EXPECT_EQ(driver.seen[3 * i + 2], "d:" + std::to_string(makeDoorbell(2, 0x81, static_cast<uint16_t>(i))));
    }
    // Only seen was cleared above, so a single thread id covers the commands of the bring-up too.
    EXPECT_EQ(driver.threads.size(), 1u);
    EXPECT_EQ(driver.threads.count(std::this_thread::get_id()), 0u);
    EXPECT_EQ(driver.mostInside.load(), 1);
}

TEST_F(SimulatedHostTest, ControllerStateMachineMovesOffOnRunningPaused)
{
    struct Case {
        const char* name;
        uint8_t command;
        int status;
        SimControllerState after;
    };
    // Each step starts in the state the one before it left, so the rows cannot be reordered. A
    // refusal must leave the state alone, which is why the state after a refused row equals that
    // of the row above it; the first row starts from Off.
    const Case steps[] = {
        {"start while off is refused", kHostControllerStart, kHostStatusError, SimControllerState::Off},
        {"power on", kHostControllerPowerOn, kHostStatusSuccess, SimControllerState::On},
        {"power on twice is refused", kHostControllerPowerOn, kHostStatusError, SimControllerState::On},
        {"pause before start is refused", kHostControllerPause, kHostStatusError, SimControllerState::On},
        {"start", kHostControllerStart, kHostStatusSuccess, SimControllerState::Running},
        {"start while running is refused", kHostControllerStart, kHostStatusError, SimControllerState::Running},
        {"pause", kHostControllerPause, kHostStatusSuccess, SimControllerState::Paused},
        {"pause while paused is refused", kHostControllerPause, kHostStatusError, SimControllerState::Paused},
        {"start again", kHostControllerStart, kHostStatusSuccess, SimControllerState::Running},
        {"power off", kHostControllerPowerOff, kHostStatusSuccess, SimControllerState::Off},
    };
    for (const Case& c : steps) {
        EXPECT_EQ(stack.send(command(c.command)), c.status) << c.name;
        EXPECT_EQ(host.controllerState(), c.after) << c.name;
    }
    // A command refused with an error status has still been answered, so none of the refusals
    // counts as a fault.
    EXPECT_TRUE(host.faults().empty());
}

TEST_F(SimulatedHostTest, EveryCommandIsAnsweredExactlyOnce)
{
    // A bound of 100 ms instead of the fixture's 2 s, so that a missing answer shows soon.
    SimulatedHost strict{100ms};
    MiniDriver strictDriver;
    controller.reset();
    const auto caps = capabilities(15);
    HostError error;
    controller = strict.createController(caps.data(), caps.size(), strictDriver.handlers(), error);
    ASSERT_TRUE(controller);
    HostStack strictStack{strict, 2s};

    ASSERT_EQ(strictStack.send(command(kHostControllerPowerOn)), kHostStatusSuccess);
    EXPECT_TRUE(strict.faults().empty());

    strictDriver.answers = 2;
    // The first response settles the command and gives the stack its success. The second finds
    // nothing outstanding, so it is refused and recorded as a fault.
    EXPECT_EQ(strictStack.send(command(kHostControllerStart)), kHostStatusSuccess);
    std::this_thread::sleep_for(50ms); // the second answer follows the first on the queue thread
    EXPECT_TRUE(hasFault(strict, "not waiting for one: ControllerStart"));
    {
        std::lock_guard<std::mutex> lock(strictDriver.mutex);
        ASSERT_FALSE(strictDriver.errors.empty());
        EXPECT_EQ(strictDriver.errors.back().code, kHostErrorNotOutstanding);
    }

    strictDriver.answers = 0;
    strict.clearFaults();
    HostAnswer answer;
    // 300 ms is three times the bound, so the fault is on record by the time this wait gives up.
    EXPECT_FALSE(strict.command(command(kHostControllerFrameNumber), answer, 300ms));
    EXPECT_TRUE(hasFault(strict, "ControllerFrameNumber (0x14, data0 0x00000000) not answered within 100 ms"));

    // A late answer is still delivered, and recorded as late.
    strict.clearFaults();
    const uint64_t ticket = strict.postCommand(command(kHostControllerPause));
    // The driver still gives no answers, so after this sleep the bound of 100 ms has passed. The
    // test then answers through the machine that onCommand stored when it got the command.
    std::this_thread::sleep_for(200ms);
    std::shared_ptr<HostStateMachine> machine;
    {
        std::lock_guard<std::mutex> lock(strictDriver.mutex);
        machine = strictDriver.controllerMachine;
    }
    ASSERT_TRUE(machine->respondToCommand(command(kHostControllerPause), kHostStatusSuccess, error));
    EXPECT_TRUE(strict.waitAnswer(ticket, answer, 1s));
    EXPECT_TRUE(hasFault(strict, "answered after the bound"));
    // strict and its driver are locals and go before the fixture's member controller, so the
    // controller has to end here, while its handlers still have something to point to.
    controller->destroy();
}

TEST_F(SimulatedHostTest, PortsPowerConnectAndResetAndReportEachChange)
{
    ASSERT_TRUE(stack.bringUp());
    EXPECT_TRUE(host.portState(15).powered);
    PortChange change;
    // The bring-up powers the ports in rising order and each reports it. Taking all fifteen
    // reports here means that the next one seen below comes from port 4.
    for (uint8_t p = 1; p <= 15; ++p) {
        ASSERT_TRUE(host.waitPortChange(change, 1s));
        EXPECT_EQ(change.port, p);
        EXPECT_TRUE(change.state.powered);
    }

    // A reset needs a device on the port.
    EXPECT_EQ(stack.send(portCommand(kHostPortReset, 4)), kHostStatusError);

    // setConnected reports through the queue, never into the caller: a
    // caller holding its own lock is not called back.
    std::mutex callerLock;
    {
        std::lock_guard<std::mutex> held(callerLock);
        portMachine(4)->setConnected(true);
        portMachine(4)->setConnected(true); // no change, no report
    }
    ASSERT_TRUE(host.waitPortChange(change, 1s));
    EXPECT_EQ(change.port, 4);
    EXPECT_TRUE(change.state.connected);
    EXPECT_FALSE(host.waitPortChange(change, 50ms));

    HostAnswer answer;
    // U0 and high speed come from the driver: onPortCommand passes resetSpeed to updateLinkState
    // before it answers.
    EXPECT_EQ(stack.send(portCommand(kHostPortReset, 4), &answer), kHostStatusSuccess);
    EXPECT_EQ(answer.port.linkState, kHostLinkU0);
    EXPECT_EQ(answer.port.speed, kHostSpeedHigh);
    // The driver does nothing special for a suspend but inspect and respond, so the move to U3 is
    // made by the port's state machine itself.
    EXPECT_EQ(stack.send(portCommand(kHostPortSuspend, 4), &answer), kHostStatusSuccess);
    EXPECT_EQ(answer.port.linkState, kHostLinkU3);

    portMachine(4)->setConnected(false);
    EXPECT_TRUE(stack.waitConnected(4, false));
    // The disconnect also takes back the speed that the reset had set.
    EXPECT_EQ(host.portState(4).speed, kHostSpeedNone);

    // Link state changes need power.
    EXPECT_EQ(stack.send(portCommand(kHostPortPowerOff, 5)), kHostStatusSuccess);
    HostError error;
    EXPECT_FALSE(portMachine(5)->updateLinkState(kHostLinkU0, kHostSpeedFull, false, error));
    EXPECT_EQ(error.code, kHostErrorBadState);
    // Ports count from 1, so 0 is out of range.
    EXPECT_FALSE(controller->getPortStateMachineForCommand(portCommand(kHostPortStatus, 0), error));
    EXPECT_EQ(error.code, kHostErrorBadArgument);
    EXPECT_TRUE(host.faults().empty());
}

TEST_F(SimulatedHostTest, DevicesAreCreatedWithAnAddressAndDestroyed)
{
    ASSERT_TRUE(stack.bringUp());
    HostError error;
    // Called directly and not posted as a command, so the test can read the error code and no
    // answer is owed.
    EXPECT_FALSE(controller->createDeviceStateMachine(command(kHostDeviceCreate, 3), error)) << "nothing on port 3";
    EXPECT_EQ(error.code, kHostErrorBadState);
    portMachine(3)->setConnected(true);
    EXPECT_EQ(stack.createDevice(3), 3);
    EXPECT_TRUE(host.deviceExists(3));
    EXPECT_TRUE(host.registry().hasDevice(controller->registryId(), 3));
    EXPECT_FALSE(controller->createDeviceStateMachine(command(kHostDeviceCreate, 3), error)) << "port 3 has its device";

    auto desc = endpointDescriptor(0x02, 2);
    ASSERT_EQ(stack.send(command(kHostEndpointCreate, 3, reinterpret_cast<uintptr_t>(desc.data()))), kHostStatusSuccess);
    auto endpoint = driver.endpoint(3, 0x02);
    ASSERT_TRUE(endpoint);

    EXPECT_EQ(stack.destroyDevice(3), kHostStatusSuccess);
    EXPECT_FALSE(host.deviceExists(3));
    EXPECT_FALSE(host.registry().hasDevice(controller->registryId(), 3));
    // -1 stands for an endpoint that does not exist.
    EXPECT_EQ(host.endpointState(3, 0x02), -1) << "endpoints go with their device";
    // The test still holds the machine through its shared pointer. It was never destroyed by a
    // command of its own, yet it has to refuse once its device is gone.
    EXPECT_FALSE(endpoint->processDoorbell(makeDoorbell(3, 0x02), error));
    EXPECT_EQ(stack.destroyDevice(3), kHostStatusError) << "a gone device refuses";
    EXPECT_TRUE(host.faults().empty());
}

TEST_F(SimulatedHostTest, EndpointRingsCarryTransfersAndCompletionsAdvanceThem)
{
    ASSERT_NE(deviceOn(1), 0);
    // A configuration descriptor names its first endpoint.
    const uint8_t config[] = {9, 2, 25, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 1, 8, 6, 0x50, 0, 7, 5, 0x81, 2, 0, 2, 0};
    // data1 may point to a whole configuration as well as to a lone endpoint descriptor; here the
    // endpoint's starts at byte 18 of 25.
    ASSERT_EQ(stack.send(command(kHostEndpointCreate, 1, reinterpret_cast<uintptr_t>(config))), kHostStatusSuccess);
    EXPECT_EQ(host.endpointState(1, 0x81), kHostEndpointIdle);

    uint8_t buffer[512];
    // Both transfers are queued before the single doorbell, so this also checks that one ring
    // carries everything waiting, in order.
    for (uint32_t length : {512u, 13u})
        ASSERT_TRUE(host.queueTransfer(1, 0x81, command(kHostNormalTransfer, length, reinterpret_cast<uintptr_t>(buffer))));
    ASSERT_TRUE(host.ringDoorbells({makeDoorbell(1, 0x81)}));
    TransferCompletion done;
    ASSERT_TRUE(host.waitCompletion(done, 2s));
    EXPECT_EQ(done.length, 512u);
    EXPECT_EQ(done.status, kHostStatusSuccess);
    ASSERT_TRUE(host.waitCompletion(done, 2s));
    EXPECT_EQ(done.length, 13u);
    EXPECT_FALSE(host.waitCompletion(done, 0ms)) << "a zero wait only looks; nothing more is pending";
    // An endpoint that has consumed its ring stays active and does not fall back to idle.
    EXPECT_EQ(host.endpointState(1, 0x81), kHostEndpointActive);

    // A stall halts a bulk endpoint; doorbells are refused until a reset.
    driver.transferStatus = kHostStatusStall;
    ASSERT_TRUE(host.queueTransfer(1, 0x81, command(kHostNormalTransfer, 8, reinterpret_cast<uintptr_t>(buffer))));
    ASSERT_TRUE(host.ringDoorbells({makeDoorbell(1, 0x81)}));
    ASSERT_TRUE(host.waitCompletion(done, 2s));
    EXPECT_EQ(done.status, kHostStatusStall);
    EXPECT_EQ(host.endpointState(1, 0x81), kHostEndpointHalted);
    HostError error;
    EXPECT_FALSE(driver.endpoint(1, 0x81)->processDoorbell(makeDoorbell(1, 0x81), error));
    // A halted endpoint takes no pause, although paused is the state that the reset below brings
    // it to.
    EXPECT_EQ(stack.send(endpointCommand(kHostEndpointPause, 1, 0x81)), kHostStatusError);
    EXPECT_EQ(stack.send(endpointCommand(kHostEndpointReset, 1, 0x81)), kHostStatusSuccess);
    EXPECT_EQ(host.endpointState(1, 0x81), kHostEndpointPaused);
    // Three transfers were queued so far, at positions 0 to 2, so 3 lies just behind the one that
    // stalled, and the ring has nothing left to carry.
    EXPECT_EQ(stack.send(endpointCommand(kHostEndpointSetNextTransfer, 1, 0x81, 3)), kHostStatusSuccess);

    // Completing anything but the current message is refused.
    driver.transferStatus = kHostStatusSuccess;
    auto endpoint = driver.endpoint(1, 0x81);
    // Done on the machine itself: a doorbell rung through the host would go to the driver and its
    // completion loop, while here the test wants to make the completion calls.
    ASSERT_TRUE(endpoint->processDoorbell(makeDoorbell(1, 0x81), error));
    HostMessage current;
    EXPECT_FALSE(endpoint->currentTransferMessage(current)) << "the ring is consumed";
    EXPECT_FALSE(endpoint->enqueueTransferCompletion(command(kHostNormalTransfer, 8), kHostStatusSuccess, 0, error));
    EXPECT_EQ(error.code, kHostErrorBadArgument);

    EXPECT_EQ(stack.send(endpointCommand(kHostEndpointDestroy, 1, 0x81)), kHostStatusSuccess);
    EXPECT_EQ(host.endpointState(1, 0x81), -1);
    EXPECT_FALSE(endpoint->processDoorbell(makeDoorbell(1, 0x81), error));
    // The same endpoint can be made again.
    ASSERT_EQ(stack.send(command(kHostEndpointCreate, 1, reinterpret_cast<uintptr_t>(config))), kHostStatusSuccess);
    EXPECT_EQ(host.endpointState(1, 0x81), kHostEndpointIdle);
    EXPECT_TRUE(host.faults().empty());
}

// A long run (a benchmark drives millions of transfers) keeps only the ring
// entries still to come, while ring positions stay absolute.
TEST_F(SimulatedHostTest, ARingKeepsOnlyTheTransfersStillToCome)
{
    ASSERT_NE(deviceOn(1), 0);
    const uint8_t descriptor[] = {7, 5, 0x81, 2, 0, 2, 0};
    ASSERT_EQ(stack.send(command(kHostEndpointCreate, 1, reinterpret_cast<uintptr_t>(descriptor))), kHostStatusSuccess);

    uint8_t buffer[64];
    const auto transfer = [&](uint32_t length) {
        return host.queueTransfer(1, 0x81, command(kHostNormalTransfer, length, reinterpret_cast<uintptr_t>(buffer)));
    };
    // 5000 rounds of 4 make 20000 transfers, at positions 0 to 19999; the set next transfer
    // commands below count from there.
    constexpr size_t kRounds = 5000;
    constexpr uint32_t kBatch = 4;
    size_t most = 0;
    for (size_t round = 0; round < kRounds; ++round) {
        for (uint32_t i = 1; i <= kBatch; ++i)
            ASSERT_TRUE(transfer(i));
        // Read between queueing and ringing, when the ring is at its fullest. A peak of 4 over all
        // rounds shows that the batches before were dropped.
        most = std::max(most, host.storedTransfers(1, 0x81));
        ASSERT_TRUE(host.ringDoorbells({makeDoorbell(1, 0x81)}));
        for (uint32_t i = 1; i <= kBatch; ++i) {
            TransferCompletion done;
            ASSERT_TRUE(host.waitCompletion(done, 2s));
            // The lengths 1 to 4 serve as marks: they show that completions come in the order
            // queued.
            ASSERT_EQ(done.length, i);
        }
    }
    EXPECT_EQ(most, kBatch);
    EXPECT_EQ(host.storedTransfers(1, 0x81), 0u) << "finished entries are dropped";

    // Set next transfer names absolute positions: passing over the first of
    // two drops it, and the second is carried.
    // Paused first: a running endpoint may take a new entry at once.
    EXPECT_EQ(stack.send(endpointCommand(kHostEndpointPause, 1, 0x81)), kHostStatusSuccess);
    ASSERT_TRUE(transfer(40));
    ASSERT_TRUE(transfer(50));
    // This is position 20001. The 20000 finished transfers took 0 to 19999, so the transfer of 40
    // bytes is at 20000 and that of 50 at 20001.
    EXPECT_EQ(stack.send(endpointCommand(kHostEndpointSetNextTransfer, 1, 0x81, kRounds * kBatch + 1)),
              kHostStatusSuccess);
    EXPECT_EQ(host.storedTransfers(1, 0x81), 1u);
    ASSERT_TRUE(host.ringDoorbells({makeDoorbell(1, 0x81)}));
    TransferCompletion done;
    ASSERT_TRUE(host.waitCompletion(done, 2s));
    EXPECT_EQ(done.length, 50u);
    EXPECT_EQ(host.storedTransfers(1, 0x81), 0u);

    // A position already dropped holds no transfer.
    EXPECT_EQ(stack.send(endpointCommand(kHostEndpointPause, 1, 0x81)), kHostStatusSuccess);
    // Position 3 was carried in the first round. The command to go back to it still succeeds; it
    // is the lookup afterwards that finds nothing.
    EXPECT_EQ(stack.send(endpointCommand(kHostEndpointSetNextTransfer, 1, 0x81, 3)), kHostStatusSuccess);
    HostMessage current;
    EXPECT_FALSE(driver.endpoint(1, 0x81)->currentTransferMessage(current));
    EXPECT_TRUE(host.faults().empty());
    std::lock_guard<std::mutex> lock(driver.mutex);
    EXPECT_TRUE(driver.errors.empty());
}

TEST_F(SimulatedHostTest, EveryCallCanBeMadeToFail)
{
    ASSERT_NE(deviceOn(6), 0);
    auto desc = endpointDescriptor(0x81, 3);
    ASSERT_EQ(stack.send(command(kHostEndpointCreate, 6, reinterpret_cast<uintptr_t>(desc.data()))), kHostStatusSuccess);
    auto endpoint = driver.endpoint(6, 0x81);
    auto port = portMachine(6);
    std::shared_ptr<HostStateMachine> controllerMachine = controller->controllerStateMachine();
    const HostMessage status = portCommand(kHostPortStatus, 6);

    struct Case {
        const char* name;
        HostCall call;
        std::function<bool(HostError&)> run; // true when the call succeeded
    };
    const Case cases[] = {
        {"get port state machine", HostCall::GetPortStateMachine,
         [&](HostError& e) { return controller->getPortStateMachineForCommand(status, e) != nullptr; }},
        {"create device state machine", HostCall::CreateDeviceStateMachine,
         [&](HostError& e) { return controller->createDeviceStateMachine(command(kHostDeviceCreate, 6), e) != nullptr; }},
        {"create endpoint state machine", HostCall::CreateEndpointStateMachine,
         [&](HostError& e) {
             return controller->createEndpointStateMachine(command(kHostEndpointCreate, 6, reinterpret_cast<uintptr_t>(desc.data())), e) != nullptr;
         }},
        {"inspect", HostCall::InspectCommand, [&](HostError& e) { return port->inspectCommand(status, e); }},
        {"respond", HostCall::RespondToCommand,
         [&](HostError& e) { return controllerMachine->respondToCommand(command(kHostControllerPause), 1, e); }},
        {"update link state", HostCall::UpdateLinkState,
         [&](HostError& e) { return port->updateLinkState(kHostLinkU0, kHostSpeedFull, true, e); }},
        {"process doorbell", HostCall::ProcessDoorbell,
         [&](HostError& e) { return endpoint->processDoorbell(makeDoorbell(6, 0x81), e); }},
        {"enqueue completion", HostCall::EnqueueCompletion,
         [&](HostError& e) { return endpoint->enqueueTransferCompletion(command(kHostNormalTransfer), 1, 0, e); }},
    };
    for (const Case& c : cases) {
        host.injectFault(c.call, HostError{-536870212, "Injected", c.name});
        HostError error;
        EXPECT_FALSE(c.run(error)) << c.name;
        // The refusal alone would prove little, since some of these calls fail without an injected
        // fault too: port 6 already has its device, and no pause waits for an answer. The injected
        // code shows where the error came from.
        EXPECT_EQ(error.code, -536870212) << c.name;
        EXPECT_EQ(error.failureReason, c.name);
    }

    // A fault limited to one command type leaves the others alone.
    host.injectFault(HostCall::InspectCommand, HostError{77, "Injected", "reset only"}, 1, kHostPortReset);
    HostError error;
    EXPECT_TRUE(port->inspectCommand(status, error));
    // Inspecting the status command did not use up the single fault, because only a port reset
    // counts. The first reset meets it and the next one passes.
    EXPECT_FALSE(port->inspectCommand(portCommand(kHostPortReset, 6), error));
    EXPECT_EQ(error.code, 77);
    EXPECT_TRUE(port->inspectCommand(portCommand(kHostPortReset, 6), error));

    const auto caps = capabilities(15);
    // A host of its own, because the fixture's already has a controller and would refuse a second
    // one anyway.
    SimulatedHost other;
    other.injectFault(HostCall::CreateController, HostError{5, "Injected", "create"});
    EXPECT_FALSE(other.createController(caps.data(), caps.size(), HostControllerHandlers{}, error));
    EXPECT_EQ(error.code, 5);
    // Without a count a fault strikes once, so the same call now succeeds.
    EXPECT_TRUE(other.createController(caps.data(), caps.size(), HostControllerHandlers{}, error));
}

TEST_F(SimulatedHostTest, InterestMessagesGoThroughTheQueue)
{
    int marker = 0;
    ASSERT_TRUE(host.postInterest(kHostMessageControllerException, &marker));
    ASSERT_TRUE(host.postInterest(0x1234, nullptr));
    // Interest messages have no answer to wait for. The answer to this command, queued after them,
    // shows that both were delivered.
    EXPECT_EQ(stack.send(command(kHostControllerPowerOn)), kHostStatusSuccess); // behind both
    std::lock_guard<std::mutex> lock(driver.mutex);
    ASSERT_EQ(driver.interests.size(), 2u);
    EXPECT_EQ(driver.interests[0].first, kHostMessageControllerException);
    EXPECT_EQ(driver.interests[0].second, &marker);
    EXPECT_EQ(driver.interests[1].first, 0x1234u);
}

TEST_F(SimulatedHostTest, DestroyLeavesStateMachinesInertAndStopsTheQueue)
{
    ASSERT_NE(deviceOn(9), 0);
    auto port = portMachine(9);
    auto controllerMachine = controller->controllerStateMachine();
    const uint64_t id = controller->registryId();
    // Attached to the device on port 9, so that the lookup below can show that disks leave the
    // registry together with their controller.
    ASSERT_TRUE(host.registry().attachDisk(id, 9, "disk4"));

    controller->destroy();
    HostError error;
    EXPECT_FALSE(port->inspectCommand(portCommand(kHostPortStatus, 9), error));
    EXPECT_EQ(error.code, kHostErrorDestroyed);
    EXPECT_FALSE(controllerMachine->respondToCommand(command(kHostControllerPause), 1, error));
    port->setConnected(false); // ignored, no crash
    EXPECT_FALSE(host.deviceExists(9));
    EXPECT_TRUE(host.registry().disksOf(id, 9).empty());
    // Ticket 0 means that the command was not posted, as there is no controller to take it.
    EXPECT_EQ(host.postCommand(command(kHostControllerPowerOn)), 0u);
    EXPECT_FALSE(host.ringDoorbells({makeDoorbell(9, 0)}));
    // port is still held by the test after the controller object has gone, so its refusal must not
    // depend on that object.
    controller.reset(); // the state machines outlive their controller
    EXPECT_FALSE(port->updateLinkState(0, 0, false, error));
}

TEST(SimulatedHostDestroy, FromInsideAHandlerDoesNotWaitForItself)
{
    SimulatedHost host;
    std::atomic<bool> destroyed{false};
    std::atomic<int> calls{0};
    HostControllerHandlers handlers;
    // The handler runs on the very queue that destroy stops. If destroy waited there for running
    // handlers to end, it would wait for itself, so it has to return while this one is still
    // running.
    handlers.command = [&](HostControllerInterface& c, const HostMessage&) {
        ++calls;
        c.destroy();
        destroyed = true;
    };
    const auto caps = capabilities(15);
    HostError error;
    auto controller = host.createController(caps.data(), caps.size(), handlers, error);
    ASSERT_TRUE(controller);
    host.postCommand(command(kHostControllerPowerOn));
    // This may be queued before the controller is destroyed or come after it; either way the
    // handler must not see it, so calls stays at 1.
    host.postCommand(command(kHostControllerStart));
    for (int i = 0; i < 200 && !destroyed; ++i)
        std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(destroyed);
    controller.reset();
    EXPECT_EQ(calls, 1) << "no handler runs after destroy";
}

TEST_F(SimulatedHostTest, AStallHaltsEveryEndpointButAnIsochronousOne)
{
    ASSERT_NE(deviceOn(2), 0);
    struct Case {
        const char* name;
        uint8_t address;
        uint8_t attributes;
        int status;
        bool halts;
    };
    // In USB attributes 0 is control, 1 isochronous, 2 bulk and 3 interrupt. The control endpoint
    // halts on a stall but not on an error, the bulk one halts on both, and the isochronous one
    // goes on even after a stall.
    const Case cases[] = {
        {"control stall", 0x00, 0, kHostStatusStall, true},
        {"control error", 0x00, 0, kHostStatusError, false},
        {"bulk stall", 0x02, 2, kHostStatusStall, true},
        {"bulk error", 0x02, 2, kHostStatusError, true},
        {"interrupt stall", 0x83, 3, kHostStatusStall, true},
        {"isochronous stall", 0x84, 1, kHostStatusStall, false},
        {"bulk success", 0x02, 2, kHostStatusSuccess, false},
    };
    uint8_t buffer[8];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto desc = endpointDescriptor(c.address, c.attributes);
        ASSERT_EQ(stack.send(command(kHostEndpointCreate, 2, reinterpret_cast<uintptr_t>(desc.data()))),
                  kHostStatusSuccess);
        driver.transferStatus = c.status;
        ASSERT_TRUE(host.queueTransfer(2, c.address, command(kHostNormalTransfer, 8, reinterpret_cast<uintptr_t>(buffer))));
        ASSERT_TRUE(host.ringDoorbells({makeDoorbell(2, c.address)}));
        TransferCompletion done;
        ASSERT_TRUE(host.waitCompletion(done, 2s));
        EXPECT_EQ(done.status, c.status);
        // Read right after the completion with no further wait, so the halt has to be in place by
        // the time the completion can be taken.
        EXPECT_EQ(host.endpointState(2, c.address) == kHostEndpointHalted, c.halts);
        // A reset is taken exactly when the endpoint is halted; endpoint 0 included.
        EXPECT_EQ(stack.send(endpointCommand(kHostEndpointReset, 2, c.address)),
                  c.halts ? kHostStatusSuccess : kHostStatusError);
        // Addresses 0x00 and 0x02 come up in several rows. Destroying the endpoint gives the next
        // row a new one, with no halt or ring position carried over.
        ASSERT_EQ(stack.send(endpointCommand(kHostEndpointDestroy, 2, c.address)), kHostStatusSuccess);
    }
    EXPECT_TRUE(host.faults().empty());
}

TEST_F(SimulatedHostTest, AControlTransferThatStallsHaltsEndpointZeroAfterItsStatusStage)
{
    ASSERT_NE(deviceOn(1), 0);
    auto desc = endpointDescriptor(0x00, 0);
    ASSERT_EQ(stack.send(command(kHostEndpointCreate, 1, reinterpret_cast<uintptr_t>(desc.data()))), kHostStatusSuccess);
    auto endpoint = driver.endpoint(1, 0x00);
    ASSERT_TRUE(endpoint);
    uint8_t buffer[18];
    // The setup packet sits in data1 with its first byte lowest: 80 06 00 01 00 00 12 00, a
    // request for the device descriptor with a length of 0x12 = 18 bytes, the size of buffer.
    ASSERT_TRUE(host.queueTransfer(1, 0, command(kHostSetupTransfer, 8, 0x0012000001000680ull)));
    ASSERT_TRUE(host.queueTransfer(1, 0, command(kHostNormalTransfer, 18, reinterpret_cast<uintptr_t>(buffer))));
    ASSERT_TRUE(host.queueTransfer(1, 0, command(kHostStatusTransfer)));
    HostError error;
    // The test plays the driver here. A rung doorbell would make MiniDriver complete all three
    // stages with one and the same status.
    ASSERT_TRUE(endpoint->processDoorbell(makeDoorbell(1, 0), error));
    // The setup stage succeeds and the data stage stalls. That stall must not halt the endpoint
    // yet, or the status stage could not become current and be completed.
    for (int status : {kHostStatusSuccess, kHostStatusStall}) {
        HostMessage current;
        ASSERT_TRUE(endpoint->currentTransferMessage(current));
        ASSERT_TRUE(endpoint->enqueueTransferCompletion(current, status, 0, error)) << error.description;
    }
    EXPECT_EQ(host.endpointState(1, 0x00), kHostEndpointActive) << "the status stage is still to come";
    HostMessage statusStage;
    ASSERT_TRUE(endpoint->currentTransferMessage(statusStage));
    EXPECT_EQ(statusStage.type(), kHostStatusTransfer);
    ASSERT_TRUE(endpoint->enqueueTransferCompletion(statusStage, kHostStatusStall, 0, error));
    EXPECT_EQ(host.endpointState(1, 0x00), kHostEndpointHalted);
    EXPECT_EQ(stack.send(endpointCommand(kHostEndpointReset, 1, 0x00)), kHostStatusSuccess);
    EXPECT_TRUE(host.faults().empty());
}

TEST_F(SimulatedHostTest, CommandsLeftUnansweredByDesignCanBeExpected)
{
    SimulatedHost strict{100ms};
    MiniDriver silent;
    silent.answers = 0;
    controller.reset();
    const auto caps = capabilities(15);
    HostError error;
    controller = strict.createController(caps.data(), caps.size(), silent.handlers(), error);
    ASSERT_TRUE(controller);

    strict.expectUnanswered(kHostControllerFrameNumber);
    strict.expectUnanswered(kHostEndpointResume);
    for (uint8_t type : {kHostControllerFrameNumber, kHostEndpointResume, kHostControllerPowerOn})
        strict.postCommand(command(type));
    // Three times the bound of 100 ms, so each of the three commands has had its time when the
    // faults are read.
    std::this_thread::sleep_for(300ms);
    const std::vector<std::string> faults = strict.faults();
    ASSERT_EQ(faults.size(), 1u) << "only the command that should have been answered";
    EXPECT_NE(faults[0].find("ControllerPowerOn"), std::string::npos);

    // An expected-unanswered command may still be answered, once.
    strict.clearFaults();
    std::shared_ptr<HostStateMachine> machine = controller->controllerStateMachine();
    EXPECT_TRUE(machine->respondToCommand(command(kHostControllerFrameNumber), kHostStatusError, error));
    // The answer before has settled the command; being expected unanswered gives no leave for a
    // second one.
    EXPECT_FALSE(machine->respondToCommand(command(kHostControllerFrameNumber), kHostStatusError, error));
    EXPECT_TRUE(hasFault(strict, "not waiting for one: ControllerFrameNumber"));
    // strict and silent are locals, so the controller that uses them must end before they do.
    controller->destroy();
}

TEST_F(SimulatedHostTest, AConnectOnAPortWithoutPowerIsAFault)
{
    ASSERT_TRUE(stack.bringUp());
    PortChange change;
    // Takes the reports of the bring-up until 50 ms pass without one, so that the next change can
    // only come from port 7.
    while (host.waitPortChange(change, 50ms)) {
    }
    ASSERT_EQ(stack.send(portCommand(kHostPortPowerOff, 7)), kHostStatusSuccess);
    ASSERT_TRUE(host.waitPortChange(change, 1s)); // the power going

    portMachine(7)->setConnected(true);
    EXPECT_FALSE(host.portState(7).connected);
    EXPECT_FALSE(host.waitPortChange(change, 50ms)) << "nothing to report";
    EXPECT_TRUE(hasFault(host, "setConnected on port 7, which has no power"));

    host.clearFaults();
    // The counterpart on a port that kept its power: the same call is taken and leaves no fault.
    portMachine(8)->setConnected(true);
    EXPECT_TRUE(host.portState(8).connected);
    EXPECT_TRUE(host.faults().empty());
}

TEST_F(SimulatedHostTest, TheEnumeratingStackResetsAndCreatesOnConnectAndDestroysOnDisconnect)
{
    ASSERT_TRUE(stack.bringUp());
    std::vector<std::string> hooks;
    std::mutex hooksMutex;
    // The hooks are set before enumerating starts, so no connect can be handled without them.
    stack.onDeviceCreated = [&](uint8_t port, uint8_t address) {
        std::lock_guard<std::mutex> lock(hooksMutex);
        hooks.push_back("created " + std::to_string(port) + "/" + std::to_string(address));
    };
    stack.onDeviceDestroying = [&](uint8_t port, uint8_t address) {
        std::lock_guard<std::mutex> lock(hooksMutex);
        hooks.push_back("destroying " + std::to_string(port) + "/" + std::to_string(address));
    };
    stack.startEnumerating();

    portMachine(4)->setConnected(true);
    ASSERT_TRUE(stack.waitDevice(4));
    EXPECT_EQ(stack.deviceOnPort(4), 4);
    EXPECT_TRUE(host.deviceExists(4));

    portMachine(4)->setConnected(false);
    ASSERT_TRUE(stack.waitDevice(4, false));
    EXPECT_FALSE(host.deviceExists(4));
    // Stopped before the checks, which read hooks without taking hooksMutex.
    stack.stopEnumerating();

    // The number behind the arrow is what the step gave: 1 for a command that succeeded, and for
    // create the address of the new device.
    EXPECT_EQ(stack.steps(), (std::vector<std::string>{"reset 4 -> 1", "create 4 -> 4", "destroy 4 -> 1"}));
    EXPECT_EQ(hooks, (std::vector<std::string>{"created 4/4", "destroying 4/4"}));
    EXPECT_TRUE(host.faults().empty());
}

// An endpoint's creation points to a descriptor: when the stack stops
// waiting for the answer, the caller's descriptor may go while the handler
// still reads what it was given, or the handler never gets it.
TEST(SimulatedHostWithdraw, AnEndpointCreationGivenUpOnIsNotReadAfterTheStackMovesOn)
{
    SimulatedHost host;
    std::mutex mutex;
    std::vector<std::vector<uint8_t>> read; // descriptors the handler read
    std::atomic<bool> handling{false};
    HostControllerHandlers handlers;
    handlers.command = [&](HostControllerInterface&, const HostMessage& m) {
        handling = true;
        std::this_thread::sleep_for(300ms); // slower than the stack waits
        if (m.type() == kHostEndpointCreate) {
            const auto* d = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(m.data1));
            std::lock_guard<std::mutex> lock(mutex);
            // Copies the seven bytes only now, 300 ms after the command came in, while the stack
            // gives up after 50 ms. What is read must therefore not depend on the caller's memory.
            read.emplace_back(d, d + 7);
        }
        handling = false;
    };
    const auto caps = capabilities(15);
    HostError error;
    auto controller = host.createController(caps.data(), caps.size(), handlers, error);
    ASSERT_TRUE(controller) << error.description;
    HostStack stack{host, 50ms};

    // Taken by the handler before the stack gives up: the caller's
    // descriptor goes at once, the handler reads what it was given later.
    {
        const std::array<uint8_t, 7> original{7, 5, 0x81, 2, 64, 0, 0};
        auto descriptor = std::make_unique<std::array<uint8_t, 7>>(original);
        // -1 means that no answer came in time; this handler never responds to a command.
        EXPECT_EQ(stack.createEndpoint(1, *descriptor), -1);
        // Overwritten before it is freed, so a handler that read the caller's memory would not
        // find the original bytes there.
        descriptor->fill(0);
        descriptor.reset();
        for (int i = 0; i < 2000 && handling; ++i)
            std::this_thread::sleep_for(5ms);
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_EQ(read.size(), 1u);
        EXPECT_EQ(read[0], std::vector<uint8_t>(original.begin(), original.end()));
    }

    // Still queued behind a slow command when the stack gives up: dropped.
    read.clear();
    // Occupies the handler for 300 ms. Once handling is set, the endpoint creation below can only
    // queue behind it, and the stack's 50 ms run out before its turn comes.
    ASSERT_NE(host.postCommand(command(kHostControllerPowerOn)), 0u);
    while (!handling)
        std::this_thread::sleep_for(1ms);
    {
        const std::array<uint8_t, 7> descriptor{7, 5, 0x02, 2, 64, 0, 0};
        EXPECT_EQ(stack.createEndpoint(1, descriptor), -1);
    }
    std::this_thread::sleep_for(400ms);
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_TRUE(read.empty()) << "a withdrawn command reached the handler";
    controller->destroy();
}

// The stack waits for a command's answer at most its time-out, also when it
// gives up on an endpoint's creation whose handler needs a lock that the
// sending thread holds (here the driver stops meanwhile).
TEST(SimulatedHostWithdraw, AHandlerWaitingForItsSenderDoesNotHoldTheSenderBeyondItsTimeOut)
{
    SimulatedHost host;
    // The sender's lock, held while it sends.
    std::mutex mutex;
    std::condition_variable released;
    bool senderHolds = true;
    std::atomic<bool> handled{false};
    std::atomic<bool> gotLock{false};
    HostControllerHandlers handlers;
    handlers.command = [&](HostControllerInterface& c, const HostMessage& m) {
        if (m.type() != kHostEndpointCreate)
            return;
        // destroy has to return although the handler that calls it is still running. The handler
        // then waits for senderHolds to turn false, which the test does only after createEndpoint
        // has returned.
        c.destroy();
        std::unique_lock<std::mutex> lock(mutex);
        // If the sender waited for this handler, neither could go on. The limit of 20 s turns that
        // into a false gotLock and a failed check instead of a test that hangs.
        gotLock = released.wait_for(lock, 20s, [&] { return !senderHolds; });
        handled = true;
    };
    const auto caps = capabilities(15);
    HostError error;
    auto controller = host.createController(caps.data(), caps.size(), handlers, error);
    ASSERT_TRUE(controller) << error.description;
    HostStack stack{host, 2s};
    EXPECT_EQ(stack.createEndpoint(1, {7, 5, 0x81, 2, 64, 0, 0}), -1);
    {
        std::lock_guard<std::mutex> lock(mutex);
        senderHolds = false;
    }
    released.notify_all();
    // Up to 25 s, longer than the handler's own wait of 20 s, so the handler gets to its end in
    // either outcome before the locals it refers to go.
    for (int i = 0; i < 5000 && !handled; ++i)
        std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(gotLock) << "the sender waited for the handler until the handler gave up";
}

// A transfer its caller gave up on may still be carried out by the driver
// (its reply came just before the controller went): never into the
// caller's buffer, which may be gone by then.
TEST_F(SimulatedHostTest, ATransferGivenUpOnIsNeverWrittenToTheCallersBufferAfterward)
{
    // Long enough for every step that is answered, under load and the
    // sanitizers; the last transfer waits it out.
    HostStack quick{host, 2s};
    ASSERT_TRUE(quick.bringUp());
    portMachine(4)->setConnected(true);
    const uint8_t device = quick.createDevice(4);
    ASSERT_NE(device, 0);
    ASSERT_EQ(quick.createEndpoint(device, {7, 5, 0x81, 2, 64, 0, 0}), kHostStatusSuccess);

    // Carried out in time, what came in reaches the caller.
    std::vector<uint8_t> buffer(64, 0xaa);
    // The driver still completes transfers by itself here, which shows that the path works before
    // it is told to hold them.
    ASSERT_TRUE(quick.transfer(device, 0x81, buffer.data(), 64).ok());
    driver.holdTransfers = true;
    ASSERT_TRUE(quick.submit(device, 0x81, buffer.data(), 64));
    auto late = takeHeld();
    ASSERT_TRUE(late.first);
    // The test acts as the driver: it writes 16 of the 64 bytes through the address in the message
    // and then reports a length of 16. They show up in buffer only through the stack, when the
    // transfer is finished.
    std::fill(bytesOf(late.second), bytesOf(late.second) + 16, 0x11);
    HostError error;
    ASSERT_TRUE(late.first->enqueueTransferCompletion(late.second, kHostStatusSuccess, 16, error));
    ASSERT_TRUE(quick.waitTransfer(device, 0x81, 1s).ok());
    EXPECT_EQ(buffer[0], 0x11);
    EXPECT_EQ(buffer[16], 0xaa) << "bytes the driver left alone";

    // Given up on: the late write and completion stay away from the buffer.
    std::fill(buffer.begin(), buffer.end(), 0xaa);
    // The driver holds this one too, so the call waits out the 2 s of quick and fails.
    EXPECT_FALSE(quick.transfer(device, 0x81, buffer.data(), 64).ok());
    late = takeHeld();
    ASSERT_TRUE(late.first);
    std::fill(bytesOf(late.second), bytesOf(late.second) + 64, 0x55);
    // The result is left unchecked: whether the late completion is accepted or refused, buffer
    // must not change.
    late.first->enqueueTransferCompletion(late.second, kHostStatusSuccess, 64, error);
    // Gives a late completion 100 ms to get to the stack, where it could still be copied to the
    // caller.
    quick.waitTransfer(device, 0x81, 100ms);
    EXPECT_EQ(buffer, std::vector<uint8_t>(64, 0xaa));
}

// A transfer whose completion will never come (its endpoint or its
// controller went) leaves nothing with the stack; a driver that carries it
// out late still writes into memory that is there, never the caller's.
TEST_F(SimulatedHostTest, TransfersThatCanNoLongerCompleteLeaveNoBufferBehind)
{
    ASSERT_TRUE(stack.start());
    portMachine(4)->setConnected(true);
    ASSERT_TRUE(stack.waitDevice(4));
    const uint8_t device = stack.deviceOnPort(4);
    driver.holdTransfers = true;
    const std::array<uint8_t, 7> in81{7, 5, 0x81, 2, 64, 0, 0};
    std::vector<uint8_t> buffer(64, 0xaa);
    // Carried out by the driver after the stack forgot it.
    const auto lateCompletion = [&](const Held& late) {
        ASSERT_TRUE(late.first);
        // Writes first and completes afterwards, as a driver does. The completion must be refused
        // because the endpoint or the controller is gone, and buffer must still hold its 0xaa.
        std::fill(bytesOf(late.second), bytesOf(late.second) + 64, 0x55);
        HostError error;
        EXPECT_FALSE(late.first->enqueueTransferCompletion(late.second, kHostStatusSuccess, 64, error));
        EXPECT_EQ(buffer, std::vector<uint8_t>(64, 0xaa));
    };

    ASSERT_EQ(stack.createEndpoint(device, in81), kHostStatusSuccess);
    ASSERT_TRUE(stack.submit(device, 0x81, buffer.data(), 64));
    Held late = takeHeld();
    // The count has to be 1 here for the 0 after the endpoint's end to mean something.
    EXPECT_EQ(stack.stagedTransfers(), 1u);
    EXPECT_EQ(stack.destroyEndpoint(device, 0x81), kHostStatusSuccess);
    EXPECT_EQ(stack.stagedTransfers(), 0u) << "kept after its endpoint went";
    lateCompletion(late);

    // The same endpoint again, this time to let a transfer lose its controller instead of its
    // endpoint.
    ASSERT_EQ(stack.createEndpoint(device, in81), kHostStatusSuccess);
    ASSERT_TRUE(stack.submit(device, 0x81, buffer.data(), 64));
    late = takeHeld();
    controller->destroy();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // The stack notices by itself that its controller has gone, so the test waits up to 5 s for
    // running to turn false before it looks at the staged transfers.
    while (stack.running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_FALSE(stack.running());
    EXPECT_EQ(stack.stagedTransfers(), 0u) << "kept after its controller went";
    lateCompletion(late);
}

TEST_F(SimulatedHostTest, TheStackServesItsControllerUntilThatControllerGoes)
{
    // start covers the bring-up as well as the enumerating: when it returns, the controller runs
    // and the ports have power, which is checked without waiting.
    ASSERT_TRUE(stack.start());
    EXPECT_TRUE(stack.running());
    EXPECT_EQ(host.controllerState(), SimControllerState::Running);
    for (uint8_t port = 1; port <= 15; ++port)
        EXPECT_TRUE(host.portState(port).powered) << "port " << int(port);
    portMachine(2)->setConnected(true);
    ASSERT_TRUE(stack.waitDevice(2));

    // The driver stops: its controller takes the device along, and the
    // stack forgets it and ends without a command to the gone controller.
    controller->destroy();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (stack.running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(stack.running());
    EXPECT_EQ(stack.deviceOnPort(2), 0);
    EXPECT_EQ(stack.steps(), (std::vector<std::string>{"reset 2 -> 1", "create 2 -> 2"}));
    // Serving has already ended by itself, but stopEnumerating is still called before the stack is
    // started again.
    stack.stopEnumerating();

    // Started again, it serves the next controller.
    HostError error;
    const auto caps = capabilities(15);
    controller = host.createController(caps.data(), caps.size(), driver.handlers(), error);
    ASSERT_TRUE(controller) << error.description;
    ASSERT_TRUE(stack.start());
    portMachine(3)->setConnected(true);
    ASSERT_TRUE(stack.waitDevice(3));
    EXPECT_TRUE(stack.running());
    EXPECT_TRUE(host.faults().empty());
}

// A port whose device the stack could not make (its reset failed) is tried
// again for the next device, also one that came before the stack read the
// disconnect: the port reads connected at both changes, but the first
// reported the disconnect.
TEST_F(SimulatedHostTest, APortWhoseResetFailedTakesTheNextDeviceEvenBeforeTheDisconnectIsRead)
{
    ASSERT_TRUE(stack.start());
    // A single fault, limited to port resets: the first reset fails at its inspection, so the
    // driver answers it with an error, and the one after it goes through.
    host.injectFault(HostCall::InspectCommand, HostError{77, "Injected", "first reset"}, 1, kHostPortReset);
    // Set before the connect, so that the very first reset is the one held.
    driver.holdResets = true;
    portMachine(2)->setConnected(true);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!driver.resetHeld && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(driver.resetHeld) << "the stack sent no port reset";
    // The device leaves and another comes while the stack waits for the
    // reset, which then fails.
    portMachine(2)->setConnected(false);
    portMachine(2)->setConnected(true);
    // Lets the handler go on to inspectCommand, where the injected fault strikes.
    driver.holdResets = false;

    EXPECT_TRUE(stack.waitDevice(2));
    const std::vector<std::string> steps = stack.steps();
    // The failed reset, then a reset and a create for the second device. A create after the failed
    // reset, or a destroy for a device never made, would add a fourth step.
    ASSERT_EQ(steps.size(), 3u);
    EXPECT_NE(steps[0], "reset 2 -> 1");
    EXPECT_EQ(steps[1], "reset 2 -> 1");
    EXPECT_EQ(steps[2], "create 2 -> 2");
}

// A gone controller's ports read as empty. A port change that the stack takes
// only after its controller went (here one reported just before) is no
// disconnect: the device went with the controller, and nothing is sent for it.
TEST_F(SimulatedHostTest, AChangeTakenAfterTheControllerWentIsNoDisconnect)
{
    // Rounds, since the stack may take the change before or after the
    // controller goes; every round must end the same way.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        // A new stack for each round starts with no steps, so the list expected at the end is the
        // same every time.
        HostStack served{host, 5s};
        // Round 0 uses the controller made in SetUp; each later round replaces the one that the
        // round before destroyed.
        if (round > 0) {
            HostError error;
            const auto caps = capabilities(15);
            controller = host.createController(caps.data(), caps.size(), driver.handlers(), error);
            ASSERT_TRUE(controller) << error.description;
        }
        ASSERT_TRUE(served.start());
        portMachine(2)->setConnected(true);
        ASSERT_TRUE(served.waitDevice(2));

        HostError error;
        // Reports a change with the values that the reset already set, U0 at high speed, so that a
        // port change is on its way to the stack when the controller goes.
        ASSERT_TRUE(portMachine(2)->updateLinkState(kHostLinkU0, kHostSpeedHigh, false, error));
        controller->destroy();
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (served.running() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        EXPECT_FALSE(served.running());
        EXPECT_EQ(served.deviceOnPort(2), 0);
        // A destroy step here would mean that the empty port had been taken for a disconnect.
        EXPECT_EQ(served.steps(), (std::vector<std::string>{"reset 2 -> 1", "create 2 -> 2"}));
    }
    EXPECT_TRUE(host.faults().empty());
}

/*
 * Plays the operating system's side of a USB host controller for a driver that works through
 * controller, port, device and endpoint state machines. The machines share one Core under one
 * mutex, and a generation number cuts off those of a controller that has gone. A posted command is
 * recorded as outstanding and queued, a dispatcher thread hands it to the driver's handler without
 * the mutex, and the driver's answer changes the state and wakes the sender. Transfers wait in an
 * endpoint's ring; a doorbell makes the endpoint active and the driver completes them in order.
 * Injected faults and the log of broken rules outlive a controller.
 */
#include "platform/usbhost/SimulatedHost.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// The value needs 33 bits, so a controller id must be carried in 64 bits wherever it is stored.
constexpr uint64_t kFirstControllerId = 0x100000001ull;

// A posted command from enqueue until waitAnswer collects its answer, withdrawCommand takes it
// back, or destroy clears the list. An entry that nobody collects stays here after it was
// answered.
struct Outstanding {
    uint64_t ticket = 0;
    HostMessage command;
    Clock::time_point deadline;
    bool answered = false;
    // Set by sweep, and not taken back: it keeps a missing answer from being logged twice and lets
    // complete recognise a late one.
    bool overdue = false;
    HostAnswer answer;
};

// One entry of the serial queue. Kind tells which of the fields below count: command, ticket and
// pointee for Command, doorbells for Doorbells, interestType and argument for Interest. Commands,
// doorbells and interest messages share one queue so that the driver sees them in the order they
// were queued.
struct QueueItem {
    enum Kind { Command, Doorbells, Interest } kind = Command;
    HostMessage command;
    uint64_t ticket = 0; // of a posted command
    std::shared_ptr<const void> pointee; // what the command points to, kept with it
    std::vector<uint32_t> doorbells;
    uint32_t interestType = 0;
    void* argument = nullptr;
};

// A failure that takeFault hands out in place of the real call. A negative commandType fits any
// command; remaining is at least 1 while the entry is in the plan.
struct PlannedFault {
    HostCall call;
    int commandType;
    HostError error;
    unsigned remaining;
};

// The port is kept so that createDeviceStateMachine can refuse a second device on the same port.
struct SimDevice {
    uint8_t port = 0;
};

// What the transfers of an endpoint's ring point to, by ring position, for
// as long as the driver may still write there: until the transfer is
// completed, or until its endpoint's record and every state machine of it
// are gone (a driver may carry out a transfer it holds after the ring moved
// on, or its controller went). Guarded by the core's mutex.
struct TransferMemory {
    std::map<size_t, std::shared_ptr<void>> held;
};

struct SimEndpoint {
    // Tells apart successive endpoints at the same device and endpoint address. A state machine
    // remembers the serial it was made with, so after a destroy and a new create the old machine
    // no longer finds a record.
    uint64_t serial = 0;
    bool alive = false; // false until its create command is answered
    uint8_t attributes = 0;
    uint8_t state = kHostEndpointIdle;
    // The transfer ring. Positions are absolute; what lies before the
    // dequeue position is done with (completed, or passed over by set next
    // transfer) and dropped, so that a long run keeps only what is to come:
    // ring holds the positions from base on.
    std::deque<HostMessage> ring;
    // Absolute position of ring's first entry. It moves up by one for each entry dropped, so
    // positions that the driver or the memory map hold stay true while the deque shrinks.
    size_t base = 0;
    size_t dequeue = 0;
    std::shared_ptr<TransferMemory> memory = std::make_shared<TransferMemory>();
    // A control transfer stalled before its status stage: the endpoint
    // halts once that stage is completed too.
    bool haltAfterStatus = false;

    // The position the next queued transfer will get. With base 3 and four entries in the ring,
    // the ring holds positions 3 to 6 and end is 7.
    size_t end() const { return base + ring.size(); }
    // The entry at the dequeue position; null past the end or for a
    // position already dropped.
    const HostMessage* current() const { return dequeue >= base && dequeue < end() ? &ring[dequeue - base] : nullptr; }
    // Drops what lies before the new dequeue position. With base 3 and entries 3 to 6, moveTo(5)
    // pops two entries and leaves base at 5. A move backwards pops nothing and brings nothing
    // back: current then gives null. Pointers from an earlier call of current may be dangling
    // afterwards.
    void moveTo(size_t position)
    {
        dequeue = position;
        for (; base < dequeue && !ring.empty(); ++base)
            ring.pop_front();
    }
};

// The device address goes into the high byte: device 5 with endpoint 0x81 gives 0x0581.
// removeDevice relies on this layout to find all endpoints of a device.
uint16_t endpointKey(uint8_t device, uint8_t endpoint) { return static_cast<uint16_t>((device << 8) | endpoint); }

// A timed wait whose deadline has already passed still sleeps for the
// thread's timer slack (50 us by default): a zero wait only looks.
template <class Predicate>
bool waitFor(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
             std::chrono::milliseconds timeout, Predicate ready)
{
    // The predicate runs with the lock held, here as in the timed wait, so it may read the core's
    // state directly.
    if (timeout.count() <= 0)
        return ready();
    return condition.wait_for(lock, timeout, ready);
}

// A stall halts every endpoint but an isochronous one (control endpoints
// too: the stack then resets endpoint 0); an error halts bulk and interrupt
// endpoints.
bool haltsOn(uint8_t attributes, int status)
{
    // The low two bits of the endpoint descriptor's attributes give the transfer type: 0 control,
    // 1 isochronous, 2 bulk, 3 interrupt. An error on a control endpoint therefore does not halt
    // it, as kind is below 2.
    const uint8_t kind = attributes & 3;
    if (kind == 1)
        return false;
    return status == kHostStatusStall || (status == kHostStatusError && kind >= 2);
}

HostError makeError(long code, const std::string& description, const std::string& reason)
{
    return HostError{code, description, reason};
}

// Text for the fault log and for error reasons. snprintf cuts a long type name at the buffer's
// size, so the text stays terminated.
std::string describe(const HostMessage& m)
{
    char text[96];
    std::snprintf(text, sizeof text, "%s (0x%02x, data0 0x%08x)", hostMessageTypeName(m.type()).c_str(), m.type(),
                  m.data0);
    return text;
}

} // namespace

// State shared by the host, the controller, its state machines and the dispatcher thread. Each
// holds it by shared_ptr, so a machine that the driver keeps after the controller has gone still
// finds a mutex to lock and a generation to compare. The mutex is not recursive: a method that
// runs under the lock must not call enqueue, endDispatch or takeOldest, which lock it themselves.
struct SimulatedHost::Core {
    std::mutex mutex;
    // Also waited on by a destroy that lets a doorbell handler finish and by withdrawCommand, so
    // it is signalled with notify_all: notify_one could wake the wrong waiter.
    std::condition_variable queueCondition; // wakes the serial queue
    std::condition_variable osCondition;    // answers
    // Apart, so that a waiter of one kind is not woken by every event of the
    // others.
    std::condition_variable portCondition;
    std::condition_variable completionCondition;
    // How long the driver has to answer a command, counted from the moment it is queued and not
    // from its delivery.
    std::chrono::milliseconds answerBound;
    std::shared_ptr<HostRegistry> registry = std::make_shared<HostRegistry>();

    // The live controller: generation is its id, 0 when there is none.
    uint64_t generation = 0;
    // Only counts up. As an id is not used again, a machine of an earlier controller cannot pass
    // live once a new controller exists.
    uint64_t nextControllerId = kFirstControllerId;
    unsigned ports = 0;
    SimControllerState state = SimControllerState::Off;
    // Indexed by port number from 1; entry 0 stays unused. The port count is a 4-bit field, so 15
    // is the highest index.
    SimPortState port[16];
    std::map<uint8_t, SimDevice> devices;
    std::map<uint16_t, SimEndpoint> endpoints;
    uint64_t nextSerial = 1;

    // A queued item waits until the token is free, so a handler that posts something does not run
    // the next handler inside itself.
    std::deque<QueueItem> queue;
    // A handler of the live controller runs (on the serial queue's thread,
    // or a doorbell on its ringer's): nothing else may start meanwhile.
    bool dispatching = false;
    // Lets destroy and withdrawCommand see that they were called from inside the running handler.
    // Waiting for that handler to end would then block for good.
    std::thread::id dispatchingThread; // while dispatching
    uint64_t dispatchingTicket = 0;    // the posted command a handler has
    // endDispatch skips the wake-up when nobody needs it; without this count a waiting
    // withdrawCommand would sleep until its timeout although the handler had ended.
    unsigned withdrawing = 0;          // senders waiting for that handler to end
    // The live controller's handlers, for doorbells delivered on the ringing
    // thread; set with generation.
    std::shared_ptr<HostControllerHandlers> handlers;
    // Not owned. destroy clears it together with handlers, then waits for a doorbell handler that
    // still uses it.
    HostControllerInterface* controller = nullptr;
    // Pointers to entries hold only while the mutex is held: a push_back or an erase by another
    // thread moves the elements.
    std::vector<Outstanding> outstanding;
    uint64_t nextTicket = 1;
    std::deque<PortChange> portChanges;
    std::deque<TransferCompletion> completions;
    std::vector<std::string> faultLog;
    std::vector<PlannedFault> plan;
    // A type in this set is skipped by sweep, so its commands do not become overdue and a slow
    // answer to one is not logged as late either.
    std::set<uint8_t> mayGoUnanswered; // command types a test expects to stay unanswered

    // All below with mutex held.
    bool live(uint64_t gen, HostError& error) const
    {
        if (gen != 0 && gen == generation)
            return true;
        error = makeError(kHostErrorDestroyed, "The controller has been destroyed", "No such controller");
        return false;
    }

    // Returns true when a planned fault applies, with error filled in and one use of it spent. The
    // caller then fails before it has changed any state.
    bool takeFault(HostCall call, int commandType, HostError& error)
    {
        // Plans are tried in the order they were injected, so two plans for the same call take
        // effect one after the other. A plan for a given command type does not fit calls that pass
        // -1, such as ProcessDoorbell.
        for (auto it = plan.begin(); it != plan.end(); ++it) {
            if (it->call != call || (it->commandType >= 0 && it->commandType != commandType))
                continue;
            // Copied before the erase below, which frees the plan entry that holds it.
            error = it->error;
            if (--it->remaining == 0)
                plan.erase(it);
            return true;
        }
        return false;
    }

    // No timer watches the deadlines. Overdue commands are found when an answer arrives or when
    // faults is called, so a missing answer gets into the log only then.
    void sweep()
    {
        const auto now = Clock::now();
        for (Outstanding& entry : outstanding) {
            if (!entry.answered && !entry.overdue && now > entry.deadline &&
                mayGoUnanswered.count(entry.command.type()) == 0) {
                entry.overdue = true;
                faultLog.push_back("command " + describe(entry.command) + " not answered within " +
                                   std::to_string(answerBound.count()) + " ms");
            }
        }
    }

    // The oldest equal command still in time; failing that, the oldest
    // overdue one (a late answer). Equal commands are answered in order.
    Outstanding* findOutstanding(const HostMessage& command)
    {
        sweep();
        Outstanding* late = nullptr;
        for (Outstanding& entry : outstanding) {
            if (entry.answered || entry.command != command)
                continue;
            if (!entry.overdue)
                return &entry;
            if (late == nullptr)
                late = &entry;
        }
        return late;
    }

    // Checks that command waits for an answer; records the fault otherwise.
    Outstanding* expectAnswer(const HostMessage& command, HostError& error)
    {
        Outstanding* entry = findOutstanding(command);
        if (entry == nullptr) {
            faultLog.push_back("answer to a command that is not waiting for one: " + describe(command));
            error = makeError(kHostErrorNotOutstanding, "No such command is waiting for an answer",
                              "Answered twice or never posted");
        }
        return entry;
    }

    // Ends a command for its sender. entry must come from expectAnswer under the same lock, and
    // the effects of the command must be applied already, since the port's state is copied into
    // the answer here.
    void complete(Outstanding* entry, int status, uint8_t deviceAddress = 0)
    {
        // Looks at the clock again while the entry is still unanswered, as sweep passes over
        // answered entries: once answered is set, a deadline that has just run out would go
        // unnoticed.
        sweep();
        if (entry->overdue)
            faultLog.push_back("command " + describe(entry->command) + " answered after the bound");
        entry->answered = true;
        entry->answer.command = entry->command;
        entry->answer.status = status;
        entry->answer.deviceAddress = deviceAddress;
        const uint8_t type = entry->command.type();
        const uint8_t p = commandPort(entry->command);
        // Port commands are the types from port power on up to device create. The copy shows the
        // state after the command: a successful suspend carries link state U3. The range check
        // keeps a port number from the message inside the array.
        if (type >= kHostPortPowerOn && type < kHostDeviceCreate && p >= 1 && p <= ports)
            entry->answer.port = port[p];
        osCondition.notify_all();
    }

    void reportPort(uint8_t p)
    {
        portChanges.push_back(PortChange{p, port[p]});
        portCondition.notify_all();
    }

    // Devices, endpoints and the registry are changed under one lock, so no one sees an endpoint
    // whose device has gone. State machines of those endpoints stay valid objects, but find no
    // record any more.
    void removeDevice(uint8_t address)
    {
        devices.erase(address);
        // erase returns the next iterator, so the loop advances by it and not from an erased
        // element. Key 0x0581 shifted by 8 gives device 5.
        for (auto it = endpoints.begin(); it != endpoints.end();)
            it = (it->first >> 8) == address ? endpoints.erase(it) : std::next(it);
        registry->removeDevice(generation, address);
    }

    // Gives null both for an endpoint that is missing and for one that was made anew at the same
    // address, which has another serial. The pointer holds until the record is erased or the lock
    // is released.
    SimEndpoint* endpoint(uint8_t device, uint8_t address, uint64_t serial)
    {
        auto it = endpoints.find(endpointKey(device, address));
        if (it == endpoints.end() || it->second.serial != serial)
            return nullptr;
        return &it->second;
    }

    // The serial queue's token: one handler at a time. begin under mutex;
    // end takes it and wakes the queue (and a destroy that waits).
    void beginDispatch()
    {
        dispatching = true;
        dispatchingThread = std::this_thread::get_id();
    }
    // Called without the mutex, after the handler has returned. Whether to wake is decided under
    // the lock and the wake-up sent after it, so that woken threads find the mutex free.
    void endDispatch()
    {
        bool wake = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            dispatching = false;
            dispatchingThread = std::thread::id();
            dispatchingTicket = 0;
            // Only the queue (items waiting for the token), a destroy or a
            // withdrawing sender waits.
            wake = !queue.empty() || generation == 0 || withdrawing > 0;
        }
        if (wake)
            queueCondition.notify_all();
    }

    // Hands an item to the serial queue; false without a controller. A
    // posted command comes with its record, which gets its ticket here.
    bool enqueue(QueueItem item, Outstanding* posted = nullptr)
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (generation == 0)
            return false;
        if (posted != nullptr) {
            posted->ticket = nextTicket++;
            posted->deadline = Clock::now() + answerBound;
            outstanding.push_back(*posted);
            item.ticket = posted->ticket;
        }
        queue.push_back(std::move(item));
        lock.unlock();
        queueCondition.notify_all();
        return true;
    }

    // Takes the oldest entry of one of the operating-system side's queues,
    // waiting up to timeout for one.
    template <class Entry>
    bool takeOldest(std::condition_variable& condition, std::deque<Entry>& entries, Entry& out,
                    std::chrono::milliseconds timeout)
    {
        // A controller that goes does not end this wait: the predicate looks only at the entries.
        // What was queued before a destroy can still be taken afterwards, until createController
        // clears it.
        std::unique_lock<std::mutex> lock(mutex);
        if (!waitFor(condition, lock, timeout, [&] { return !entries.empty(); }))
            return false;
        out = std::move(entries.front());
        entries.pop_front();
        return true;
    }
};

namespace {

using Core = SimulatedHost::Core;

// Each kind of command has a block of eight types. With first at 0x10, types 0x10 to 0x17 pass and
// 0x18 is refused. Like stateError it returns true when it has set an error, so that it can be
// chained with ||.
bool kindError(uint8_t first, const HostMessage& command, HostError& error)
{
    if (command.type() >= first && command.type() < first + 8)
        return false;
    error = makeError(kHostErrorBadArgument, "Command of another kind", describe(command));
    return true;
}

bool stateError(bool acceptable, const HostMessage& command, HostError& error)
{
    if (acceptable)
        return false;
    error = makeError(kHostErrorBadState, "Command not acceptable in the current state", describe(command));
    return true;
}

// Checks and answers the commands to the controller as a whole. It keeps no state of its own: the
// state lies in the core, and gen ties the machine to one controller.
class SimControllerMachine : public HostStateMachine {
public:
    SimControllerMachine(std::shared_ptr<Core> core, uint64_t gen) : core(std::move(core)), gen(gen) {}

    // Only asks whether the command fits the present state; it changes none of it and does not
    // touch the outstanding entry. The driver's answer comes separately through respondToCommand.
    bool inspectCommand(const HostMessage& command, HostError& error) override
    {
        std::lock_guard<std::mutex> lock(core->mutex);
        if (!core->live(gen, error) || core->takeFault(HostCall::InspectCommand, command.type(), error) ||
            kindError(kHostControllerPowerOn, command, error))
            return false;
        return !stateError(acceptable(command.type()), command, error);
    }

    // Does not check the state again, as inspectCommand does, but demands that the command is
    // still waiting. The order matters: first find the entry, then apply, then complete, which
    // copies the result and wakes the sender.
    bool respondToCommand(const HostMessage& command, int status, HostError& error) override
    {
        std::lock_guard<std::mutex> lock(core->mutex);
        if (!core->live(gen, error) || core->takeFault(HostCall::RespondToCommand, command.type(), error) ||
            kindError(kHostControllerPowerOn, command, error))
            return false;
        Outstanding* entry = core->expectAnswer(command, error);
        if (entry == nullptr)
            return false;
        // A failed command is still answered and so leaves the outstanding set, but the controller
        // stays in the state it had.
        if (status == kHostStatusSuccess)
            apply(command.type());
        core->complete(entry, status);
        return true;
    }

private:
    bool acceptable(uint8_t type) const
    {
        const SimControllerState s = core->state;
        switch (type) {
        case kHostControllerPowerOn: return s == SimControllerState::Off;
        case kHostControllerPowerOff: return s != SimControllerState::Off;
        // Start also leaves a pause; there is no separate resume for the controller.
        case kHostControllerStart: return s == SimControllerState::On || s == SimControllerState::Paused;
        case kHostControllerPause: return s == SimControllerState::Running;
        case kHostControllerFrameNumber: return s == SimControllerState::Running;
        default: return false;
        }
    }

    void apply(uint8_t type)
    {
        switch (type) {
        case kHostControllerPowerOn: core->state = SimControllerState::On; break;
        case kHostControllerPowerOff: core->state = SimControllerState::Off; break;
        case kHostControllerStart: core->state = SimControllerState::Running; break;
        case kHostControllerPause: core->state = SimControllerState::Paused; break;
        // A frame number query ends up here: its answer changes no state.
        default: break;
        }
    }

    std::shared_ptr<Core> core;
    uint64_t gen;
};

// Checks and answers the commands to one port, and takes the driver's reports of power, connection
// and link. The reports change the state that inspectCommand tests, so a driver reports power
// before a connection.
class SimPortMachine : public HostPortStateMachine {
public:
    SimPortMachine(std::shared_ptr<Core> core, uint64_t gen, uint8_t port) : core(std::move(core)), gen(gen), number(port) {}

    uint8_t port() const override { return number; }

    bool inspectCommand(const HostMessage& command, HostError& error) override
    {
        std::lock_guard<std::mutex> lock(core->mutex);
        if (!core->live(gen, error) || core->takeFault(HostCall::InspectCommand, command.type(), error) ||
            !mine(command, error))
            return false;
        return !stateError(acceptable(command.type()), command, error);
    }

    bool respondToCommand(const HostMessage& command, int status, HostError& error) override
    {
        std::lock_guard<std::mutex> lock(core->mutex);
        if (!core->live(gen, error) || core->takeFault(HostCall::RespondToCommand, command.type(), error) ||
            !mine(command, error))
            return false;
        Outstanding* entry = core->expectAnswer(command, error);
        if (entry == nullptr)
            return false;
        if (status == kHostStatusSuccess)
            apply(command.type());
        core->complete(entry, status);
        return true;
    }

    // Repeating the present state is silent: only a real change is queued for waitPortChange. A
    // dead controller is ignored without an error, as this call has no way to return one; the
    // check also keeps an old machine from changing the ports of a new controller.
    void setPowered(bool powered) override
    {
        std::lock_guard<std::mutex> lock(core->mutex);
        HostError ignored;
        SimPortState& p = core->port[number];
        if (!core->live(gen, ignored) || p.powered == powered)
            return;
        p.powered = powered;
        core->reportPort(number);
    }

    void setConnected(bool connected) override
    {
        std::lock_guard<std::mutex> lock(core->mutex);
        HostError ignored;
        SimPortState& p = core->port[number];
        if (!core->live(gen, ignored) || p.connected == connected)
            return;
        if (connected && !p.powered) {
            // A port without power sees no device.
            core->faultLog.push_back("setConnected on port " + std::to_string(number) + ", which has no power");
            return;
        }
        p.connected = connected;
        if (!connected) {
            // A link state or speed left from the device that went would otherwise still show on
            // the empty port.
            p.linkState = kHostLinkRxDetect;
            p.speed = kHostSpeedNone;
        }
        core->reportPort(number);
    }

    // Unlike setPowered and setConnected it can fail, and it does not compare with the old values:
    // the same state reported twice gives two port changes unless inhibitChange is set.
    bool updateLinkState(uint8_t linkState, uint8_t speed, bool inhibitChange, HostError& error) override
    {
        std::lock_guard<std::mutex> lock(core->mutex);
        if (!core->live(gen, error) || core->takeFault(HostCall::UpdateLinkState, -1, error))
            return false;
        SimPortState& p = core->port[number];
        if (!p.powered) {
            error = makeError(kHostErrorBadState, "The port is not powered", "updateLinkState");
            return false;
        }
        p.linkState = linkState;
        p.speed = speed;
        // With inhibitChange the new state is stored and seen by portState, but no change is
        // queued, so waitPortChange does not return for it.
        if (!inhibitChange)
            core->reportPort(number);
        return true;
    }

private:
    // The kind is checked before the port number, so that commandPort is read only from a port
    // command.
    bool mine(const HostMessage& command, HostError& error) const
    {
        if (kindError(kHostPortPowerOn, command, error))
            return false;
        if (commandPort(command) == number)
            return true;
        error = makeError(kHostErrorBadArgument, "Command for another port", describe(command));
        return false;
    }

    bool acceptable(uint8_t type) const
    {
        const SimPortState& p = core->port[number];
        // While the controller is off, even power on and status are refused for a port.
        if (core->state == SimControllerState::Off)
            return false;
        switch (type) {
        case kHostPortPowerOn:
        case kHostPortStatus: return true;
        case kHostPortPowerOff:
        case kHostPortDisable: return p.powered;
        case kHostPortResume:
        case kHostPortSuspend:
        // Disable asks only for power, while resume, suspend and reset need a device on the port.
        case kHostPortReset: return p.powered && p.connected;
        default: return false;
        }
    }

    void apply(uint8_t type)
    {
        SimPortState& p = core->port[number];
        switch (type) {
        case kHostPortResume: p.linkState = kHostLinkU0; break;
        case kHostPortSuspend: p.linkState = kHostLinkU3; break;
        case kHostPortDisable: p.linkState = kHostLinkDisabled; break;
        // Power and reset commands change nothing through their answer. Power comes from
        // setPowered, and the link after a reset from updateLinkState, both called by the driver.
        default: break;
        }
    }

    std::shared_ptr<Core> core;
    uint64_t gen;
    uint8_t number;
};

// Follows one device from its create command to its destroy. The machine starts with a port and no
// address; the driver's successful answer to device create supplies the address, and from then on
// commands are matched by it.
class SimDeviceMachine : public HostDeviceStateMachine {
public:
    SimDeviceMachine(std::shared_ptr<Core> core, uint64_t gen, uint8_t port) : core(std::move(core)), gen(gen), port(port) {}

    bool inspectCommand(const HostMessage& command, HostError& error) override
    {
        std::lock_guard<std::mutex> lock(core->mutex);
        if (!core->live(gen, error) || core->takeFault(HostCall::InspectCommand, command.type(), error) ||
            !mine(command, error))
            return false;
        // The machine can outlive its device. After a destroy it still has an address, but the
        // device is no longer in the core's table and further commands are refused.
        const bool exists = address != 0 && core->devices.count(address) != 0;
        return !stateError(command.type() == kHostDeviceCreate ? address == 0 : exists, command, error);
    }

    bool respondToCommand(const HostMessage& command, int status, uint8_t deviceAddress, HostError& error) override
    {
        std::lock_guard<std::mutex> lock(core->mutex);
        if (!core->live(gen, error) || core->takeFault(HostCall::RespondToCommand, command.type(), error) ||
            !mine(command, error))
            return false;
        // Checked before expectAnswer, so an unusable address leaves the command waiting and the
        // driver can answer again with another one.
        if (command.type() == kHostDeviceCreate && status == kHostStatusSuccess && !addressFree(deviceAddress)) {
            error = makeError(kHostErrorBadArgument, "Device address not available", std::to_string(deviceAddress));
            return false;
        }
        Outstanding* entry = core->expectAnswer(command, error);
        if (entry == nullptr)
            return false;
        if (status == kHostStatusSuccess)
            apply(command.type(), deviceAddress);
        // apply has set address by now, so the sender learns the new address from the answer. If
        // the create failed, address is still 0 and that is what is sent.
        core->complete(entry, status, command.type() == kHostDeviceCreate ? address : 0);
        return true;
    }

    // Passes address 0, which is not a free address. A successful device create must therefore be
    // answered through the overload that takes one; a failed create and the other commands can use
    // this one.
    bool respondToCommand(const HostMessage& command, int status, HostError& error) override
    {
        return respondToCommand(command, status, 0, error);
    }

private:
    bool mine(const HostMessage& command, HostError& error) const
    {
        if (kindError(kHostDeviceCreate, command, error))
            return false;
        // A create names a port, as there is no address yet. Until one is given, commands other
        // than create belong to no device and are refused.
        const bool same = command.type() == kHostDeviceCreate ? commandPort(command) == port
                                                              : address != 0 && commandDevice(command) == address;
        if (same)
            return true;
        error = makeError(kHostErrorBadArgument, "Command for another device", describe(command));
        return false;
    }

    bool addressFree(uint8_t candidate) const
    {
        // USB device addresses run from 1 to 127, and 0 belongs to a device not yet addressed. A
        // machine takes an address only once.
        return address == 0 && candidate >= 1 && candidate <= 127 && core->devices.count(candidate) == 0;
    }

    void apply(uint8_t type, uint8_t deviceAddress)
    {
        if (type == kHostDeviceCreate) {
            address = deviceAddress;
            // The table makes the device visible to endpoint creation and marks its port as taken;
            // the registry is kept in step under the same lock.
            core->devices[address] = SimDevice{port};
            core->registry->addDevice(gen, address);
        } else if (type == kHostDeviceDestroy) {
            core->removeDevice(address);
        }
    }

    std::shared_ptr<Core> core;
    uint64_t gen;
    uint8_t port;
    uint8_t address = 0; // given by the answer to device create
};

// Checks and answers the commands to one endpoint, and carries out its transfers: doorbell,
// current message, completion. It finds its record through the serial each time, since a destroy
// of the endpoint, its device or the controller can erase the record while the driver still holds
// the machine.
class SimEndpointMachine : public HostEndpointStateMachine {
public:
    SimEndpointMachine(std::shared_ptr<Core> core, uint64_t gen, uint8_t device, uint8_t endpoint, uint64_t serial,
                       std::shared_ptr<TransferMemory> memory)
        : core(std::move(core)), gen(gen), device(device), endpoint(endpoint), serial(serial), memory(std::move(memory))
    {
    }

    uint8_t deviceAddress() const override { return device; }
    uint8_t endpointAddress() const override { return endpoint; }

    // Does not tell an idle endpoint from one that is not created yet or has gone: each of them
    // reads as idle.
    uint8_t endpointState() const override
    {
        std::lock_guard<std::mutex> lock(core->mutex);
        const SimEndpoint* record = find();
        return record != nullptr && record->alive ? record->state : static_cast<uint8_t>(kHostEndpointIdle);
    }

    bool inspectCommand(const HostMessage& command, HostError& error) override
    {
        std::lock_guard<std::mutex> lock(core->mutex);
        SimEndpoint* record = nullptr;
        if (!core->live(gen, error) || core->takeFault(HostCall::InspectCommand, command.type(), error) ||
            !mine(command, record, error))
            return false;
        // mine has returned true here, so record is not null. It stays valid because the lock is
        // held throughout.
        return !stateError(acceptable(command.type(), *record), command, error);
    }

    bool respondToCommand(const HostMessage& command, int status, HostError& error) override
    {
        std::lock_guard<std::mutex> lock(core->mutex);
        SimEndpoint* record = nullptr;
        if (!core->live(gen, error) || core->takeFault(HostCall::RespondToCommand, command.type(), error) ||
            !mine(command, record, error))
            return false;
        Outstanding* entry = core->expectAnswer(command, error);
        if (entry == nullptr)
            return false;
        // An endpoint destroy erases the record that this reference points to, so record must not
        // be used after apply.
        if (status == kHostStatusSuccess)
            apply(command, *record);
        core->complete(entry, status);
        return true;
    }

    // Makes an idle or paused endpoint active, which enqueueTransferCompletion requires. An
    // endpoint already active stays so, and the ring may be empty: whether there is work shows in
    // currentTransferMessage.
    bool processDoorbell(uint32_t doorbell, HostError& error) override
    {
        std::lock_guard<std::mutex> lock(core->mutex);
        if (!core->live(gen, error) || core->takeFault(HostCall::ProcessDoorbell, -1, error))
            return false;
        SimEndpoint* record = alive(error);
        if (record == nullptr)
            return false;
        // The low byte is the device address and the next the endpoint address: 0x8105 is for
        // endpoint 0x81 of device 5. Higher bits are not looked at.
        if ((doorbell & 0xff) != device || ((doorbell >> 8) & 0xff) != endpoint) {
            error = makeError(kHostErrorBadArgument, "Doorbell for another endpoint", std::to_string(doorbell));
            return false;
        }
        // A halted endpoint must first be reset, which leaves it paused; only then does a doorbell
        // start it.
        if (record->state == kHostEndpointHalted) {
            error = makeError(kHostErrorBadState, "The endpoint is halted", "processDoorbell");
            return false;
        }
        record->state = kHostEndpointActive;
        return true;
    }

    // Copies the message out, since a pointer into the ring would be good only under the lock. It
    // does not advance: the same message is returned until it is completed or set next transfer
    // moves past it.
    bool currentTransferMessage(HostMessage& out) const override
    {
        std::lock_guard<std::mutex> lock(core->mutex);
        const SimEndpoint* record = find();
        const HostMessage* current = record != nullptr && record->alive ? record->current() : nullptr;
        if (current == nullptr || !current->valid())
            return false;
        out = *current;
        return true;
    }

    // Ends the current transfer: queues the result for waitCompletion, releases the transfer's
    // memory, moves the dequeue position on and works out whether the endpoint halts. A refused
    // call changes none of this.
    bool enqueueTransferCompletion(const HostMessage& message, int status, uint32_t length, HostError& error) override
    {
        std::unique_lock<std::mutex> lock(core->mutex);
        if (!core->live(gen, error) || core->takeFault(HostCall::EnqueueCompletion, -1, error))
            return false;
        SimEndpoint* record = alive(error);
        if (record == nullptr)
            return false;
        if (record->state != kHostEndpointActive) {
            error = makeError(kHostErrorBadState, "The endpoint is not active", "enqueueTransferCompletion");
            return false;
        }
        const HostMessage* current = record->current();
        // The driver must complete transfers in ring order and hand back the message as it read
        // it, so a transfer that was already completed or passed over is not completed by mistake.
        if (current == nullptr || *current != message || !message.valid()) {
            error = makeError(kHostErrorBadArgument, "Not the current transfer message", describe(message));
            return false;
        }
        core->completions.push_back(TransferCompletion{device, endpoint, message, status, length});
        // Uses the old dequeue position, so it must come before moveTo. The driver may not write
        // to the buffer from here on, since this may have been the last reference to it.
        record->memory->held.erase(record->dequeue);
        record->moveTo(record->dequeue + 1);
        // haltAfterStatus carries a stall over from the stage before, so the endpoint halts now
        // even if the status stage itself succeeded. The flag is cleared at once, and set again
        // below only for a new delay.
        const bool haltNow = haltsOn(record->attributes, status) || record->haltAfterStatus;
        record->haltAfterStatus = false;
        if (haltNow) {
            const HostMessage* next = record->current();
            // Take setup, data and status at positions 0, 1 and 2. If data stalls, the dequeue
            // position is 2 and a status transfer lies there, so the endpoint stays active. Once
            // status is completed the endpoint halts. If no valid status transfer is next, the
            // halt comes at once.
            const bool statusStageNext = (record->attributes & 3) == 0 && message.type() != kHostStatusTransfer &&
                                         next != nullptr && next->valid() && next->type() == kHostStatusTransfer;
            if (statusStageNext)
                record->haltAfterStatus = true;
            else
                record->state = kHostEndpointHalted;
        }
        // Woken after the unlock, the stack does not wake only to block on
        // the lock that we still hold.
        lock.unlock();
        core->completionCondition.notify_all();
        return true;
    }

private:
    const SimEndpoint* find() const { return core->endpoint(device, endpoint, serial); }

    // For the transfer calls, which need an endpoint whose create has been answered. Command
    // checks use mine instead, as the create command itself comes before that.
    SimEndpoint* alive(HostError& error)
    {
        SimEndpoint* record = core->endpoint(device, endpoint, serial);
        if (record != nullptr && record->alive)
            return record;
        error = makeError(kHostErrorBadState, "The endpoint does not exist", "endpoint");
        return nullptr;
    }

    bool mine(const HostMessage& command, SimEndpoint*& record, HostError& error)
    {
        if (kindError(kHostEndpointCreate, command, error))
            return false;
        record = core->endpoint(device, endpoint, serial);
        // Until its create is answered, a record accepts only the create command. Later commands
        // are refused for the same reason as for an endpoint that has gone.
        if (record == nullptr || (!record->alive && command.type() != kHostEndpointCreate)) {
            error = makeError(kHostErrorBadState, "The endpoint does not exist", describe(command));
            return false;
        }
        if (command.type() == kHostEndpointCreate
                ? commandDevice(command) == device
                : commandDevice(command) == device && commandEndpoint(command) == endpoint)
            return true;
        error = makeError(kHostErrorBadArgument, "Command for another endpoint", describe(command));
        return false;
    }

    // Pause is taken in any state but halted, so pausing an idle or paused endpoint is no error.
    // Set next transfer is refused while the endpoint is active, since the driver may then be
    // working on the transfer at the dequeue position.
    static bool acceptable(uint8_t type, const SimEndpoint& record)
    {
        const uint8_t s = record.state;
        switch (type) {
        case kHostEndpointCreate: return !record.alive;
        case kHostEndpointDestroy:
        case kHostEndpointUpdate: return true;
        case kHostEndpointPause: return s != kHostEndpointHalted;
        case kHostEndpointResume: return s == kHostEndpointPaused;
        case kHostEndpointReset: return s == kHostEndpointHalted;
        case kHostEndpointSetNextTransfer: return s != kHostEndpointActive;
        default: return false;
        }
    }

    void apply(const HostMessage& command, SimEndpoint& record)
    {
        switch (command.type()) {
        case kHostEndpointCreate:
            record.alive = true;
            record.state = kHostEndpointIdle;
            break;
        case kHostEndpointDestroy: core->endpoints.erase(endpointKey(device, endpoint)); break;
        case kHostEndpointPause:
        // A reset leads from halted to paused and leaves the ring as it is. Transfers go on only
        // after a resume or a doorbell.
        case kHostEndpointReset: record.state = kHostEndpointPaused; break;
        case kHostEndpointResume: record.state = kHostEndpointActive; break;
        case kHostEndpointSetNextTransfer:
            // A position past the end is cut to the end: with end at 7, a request for 100 gives 7.
            // The comparison is made in 64 bits before the cast, so a large value cannot wrap to a
            // small one. Memory of transfers passed over stays held.
            record.moveTo(static_cast<size_t>(std::min<uint64_t>(command.data1, record.end())));
            break;
        default: break;
        }
    }

    std::shared_ptr<Core> core;
    uint64_t gen;
    uint8_t device;
    uint8_t endpoint;
    uint64_t serial;
    const std::shared_ptr<TransferMemory> memory; // kept while the driver holds this machine
};

// The controller object the driver works with. It hands out the state machines and owns the
// dispatcher thread. Handlers receive a reference to it, so it must not go while one runs on
// another thread; destroy sees to that.
class SimController : public HostControllerInterface {
public:
    SimController(std::shared_ptr<Core> core, uint64_t gen, unsigned ports, HostControllerHandlers handlers)
        : core(core), gen(gen), controllerMachine(std::make_shared<SimControllerMachine>(core, gen))
    {
        // Port machines are made once and shared by all callers, unlike device and endpoint
        // machines, which are made anew for each create command.
        for (unsigned p = 1; p <= ports; ++p)
            portMachines[p] = std::make_shared<SimPortMachine>(core, gen, static_cast<uint8_t>(p));
        // Shared by the dispatcher loop and the core, so the handlers stay alive for a running
        // call even if the controller is destroyed in the middle of it.
        auto shared = std::make_shared<HostControllerHandlers>(std::move(handlers));
        {
            std::lock_guard<std::mutex> lock(core->mutex);
            if (core->generation == gen) {
                core->handlers = shared;
                core->controller = this;
            }
        }
        // Started last, when the members that a handler may use are set. The loop gets its own
        // references to core and handlers, as it can outlive this object. A handler may run before
        // createController has returned to its caller.
        dispatcher = std::thread([core, gen, shared, this] { dispatch(core, gen, shared, *this); });
    }

    // destroy may have been called before; the second call then finds neither a live generation
    // nor a joinable thread.
    ~SimController() override { destroy(); }

    uint64_t registryId() const override { return gen; }
    std::shared_ptr<HostStateMachine> controllerStateMachine() override { return controllerMachine; }

    std::shared_ptr<HostPortStateMachine> getPortStateMachineForCommand(const HostMessage& command,
                                                                        HostError& error) override
    {
        std::lock_guard<std::mutex> lock(core->mutex);
        if (!core->live(gen, error) || core->takeFault(HostCall::GetPortStateMachine, command.type(), error) ||
            kindError(kHostPortPowerOn, command, error))
            return nullptr;
        const uint8_t p = commandPort(command);
        // Port numbers start at 1, so 0 is refused along with those past the port count. This also
        // keeps the index inside portMachines.
        if (p < 1 || p > core->ports) {
            error = makeError(kHostErrorBadArgument, "No such port", std::to_string(p));
            return nullptr;
        }
        return portMachines[p];
    }

    // Makes the machine only. The device enters the core's table when the driver answers the
    // create command with success, so until then the port does not count as in use.
    std::shared_ptr<HostDeviceStateMachine> createDeviceStateMachine(const HostMessage& command,
                                                                      HostError& error) override
    {
        std::lock_guard<std::mutex> lock(core->mutex);
        if (!core->live(gen, error) || core->takeFault(HostCall::CreateDeviceStateMachine, command.type(), error))
            return nullptr;
        const uint8_t p = commandPort(command);
        if (command.type() != kHostDeviceCreate || p < 1 || p > core->ports) {
            error = makeError(kHostErrorBadArgument, "Not a device create command for a port", describe(command));
            return nullptr;
        }
        const bool portInUse = std::any_of(core->devices.begin(), core->devices.end(),
                                           [p](const auto& d) { return d.second.port == p; });
        // A device needs a controller that is on and a port with power and a connection, and a
        // port holds one device at a time.
        if (core->state == SimControllerState::Off || !core->port[p].powered || !core->port[p].connected ||
            portInUse) {
            error = makeError(kHostErrorBadState, "The port cannot take a device now", std::to_string(p));
            return nullptr;
        }
        return std::make_shared<SimDeviceMachine>(core, gen, p);
    }

    // Adds a record that is not alive yet, so that the machine has something to find. The record
    // becomes a usable endpoint when the driver answers the create command with success.
    std::shared_ptr<HostEndpointStateMachine> createEndpointStateMachine(const HostMessage& command,
                                                                          HostError& error) override
    {
        std::lock_guard<std::mutex> lock(core->mutex);
        if (!core->live(gen, error) || core->takeFault(HostCall::CreateEndpointStateMachine, command.type(), error))
            return nullptr;
        const uint8_t device = commandDevice(command);
        if (command.type() != kHostEndpointCreate || core->devices.count(device) == 0) {
            error = makeError(kHostErrorBadArgument, "Not an endpoint create command for a device", describe(command));
            return nullptr;
        }
        const uint8_t* descriptor = endpointDescriptorOf(command);
        if (descriptor == nullptr) {
            error = makeError(kHostErrorBadArgument, "No endpoint descriptor", describe(command));
            return nullptr;
        }
        // Bytes 2 and 3 of a USB endpoint descriptor are the endpoint address, with the direction
        // in bit 7, and the attributes.
        const uint8_t address = descriptor[2];
        SimEndpoint& record = core->endpoints[endpointKey(device, address)];
        if (record.alive) {
            error = makeError(kHostErrorBadState, "The endpoint exists already", describe(command));
            return nullptr;
        }
        // Starts afresh even if an earlier create was not answered or failed. The new serial cuts
        // off the machine made for that attempt, so only the latest machine can complete the
        // create.
        record = SimEndpoint{};
        record.serial = core->nextSerial++;
        record.attributes = descriptor[3];
        return std::make_shared<SimEndpointMachine>(core, gen, device, address, record.serial, record.memory);
    }

    // Ends the controller in three steps: clear the shared state so that no call counts as live,
    // wake the waiters, then wait until no handler on another thread uses this object. Repeated
    // calls and calls from inside a handler are allowed.
    void destroy() override
    {
        {
            std::lock_guard<std::mutex> lock(core->mutex);
            // False on a second call, even if another controller exists by then, so that
            // controller's state is left alone.
            if (core->generation == gen) {
                core->generation = 0;
                core->handlers.reset();
                core->controller = nullptr;
                core->devices.clear();
                core->endpoints.clear();
                core->queue.clear();
                // A sender in waitAnswer no longer finds its ticket once it is woken, and returns
                // false instead of waiting out its timeout.
                core->outstanding.clear();
                core->registry->removeController(gen);
                core->state = SimControllerState::Off;
                for (SimPortState& p : core->port)
                    p = SimPortState{};
            }
        }
        core->queueCondition.notify_all();
        core->osCondition.notify_all();
        core->portCondition.notify_all();
        core->completionCondition.notify_all();
        {
            // A doorbell handler running on its ringer's thread still uses
            // this controller.
            std::unique_lock<std::mutex> lock(core->mutex);
            // Two cases must not wait here: a destroy from inside the running handler, which would
            // wait for itself, and a handler on the dispatcher thread, which the join below
            // covers.
            core->queueCondition.wait(lock, [&] {
                return !core->dispatching || core->dispatchingThread == std::this_thread::get_id() ||
                       core->dispatchingThread == dispatcher.get_id();
            });
        }
        if (!dispatcher.joinable())
            return;
        // A thread cannot join itself. After the detach the loop uses only its own references to
        // core and handlers, finds that the generation has changed and returns.
        if (dispatcher.get_id() == std::this_thread::get_id())
            dispatcher.detach(); // destroyed from inside a handler: the loop ends on its own
        else
            dispatcher.join();
    }

private:
    // The serial queue. Runs handlers without the core lock, so that they
    // may call back into the state machines.
    static void dispatch(std::shared_ptr<Core> core, uint64_t gen, std::shared_ptr<HostControllerHandlers> handlers,
                         HostControllerInterface& controller)
    {
        for (;;) {
            // Declared inside the loop so that the pointee of a command lives until its handler
            // has returned and is released before the next wait.
            QueueItem item;
            {
                std::unique_lock<std::mutex> lock(core->mutex);
                core->queueCondition.wait(lock, [&] {
                    // A changed generation ends the wait even while a handler still runs
                    // elsewhere; otherwise the loop waits for both an item and the token, as a
                    // doorbell may be running on its ringer's thread.
                    return core->generation != gen || (!core->queue.empty() && !core->dispatching);
                });
                if (core->generation != gen)
                    return;
                item = std::move(core->queue.front());
                core->queue.pop_front();
                // Token and ticket are set under the same lock that takes the item off the queue.
                // withdrawCommand therefore finds a command either queued or with a handler, and
                // not in between.
                core->beginDispatch();
                core->dispatchingTicket = item.ticket;
            }
            switch (item.kind) {
            case QueueItem::Command:
                if (handlers->command)
                    handlers->command(controller, item.command);
                break;
            case QueueItem::Doorbells:
                if (handlers->doorbell)
                    handlers->doorbell(controller, item.doorbells.data(), static_cast<uint32_t>(item.doorbells.size()));
                break;
            case QueueItem::Interest:
                if (handlers->interest)
                    handlers->interest(item.interestType, item.argument);
                break;
            }
            core->endDispatch();
        }
    }

    std::shared_ptr<Core> core;
    uint64_t gen;
    std::shared_ptr<HostStateMachine> controllerMachine;
    std::shared_ptr<HostPortStateMachine> portMachines[16];
    std::thread dispatcher;
};

// Checks a capability list: a controller record and one record per port.
unsigned portsOf(const uint8_t* capabilities, size_t size, HostError& error)
{
    if (capabilities == nullptr || size < kHostMessageSize || size % kHostMessageSize != 0) {
        error = makeError(kHostErrorBadArgument, "Invalid capability list", "Size is not a whole number of records");
        return 0;
    }
    const HostMessage controller = getHostMessage(capabilities);
    // A 4-bit field, so at most 15 ports. For three ports the list must hold exactly four records.
    const unsigned ports = (controller.control >> 16) & 0xf;
    if (controller.type() != kHostControllerCapabilities || !controller.valid() || ports == 0 ||
        size != kHostMessageSize * (1 + ports)) {
        error = makeError(kHostErrorBadArgument, "Invalid capability list", "Bad controller capabilities");
        return 0;
    }
    for (unsigned p = 1; p <= ports; ++p) {
        const HostMessage port = getHostMessage(capabilities + p * kHostMessageSize);
        // Port records must come in order, each with its own number, so record p describes port p.
        if (port.type() != kHostPortCapabilities || !port.valid() || ((port.control >> 16) & 0xf) != p) {
            error = makeError(kHostErrorBadArgument, "Invalid capability list",
                              "Bad capabilities of port " + std::to_string(p));
            return 0;
        }
    }
    return ports;
}

} // namespace

SimulatedHost::SimulatedHost(std::chrono::milliseconds answerBound) : core(std::make_shared<Core>())
{
    core->answerBound = answerBound;
}

// Does not end a live controller. That object and its machines hold the core themselves and go on
// working with it.
SimulatedHost::~SimulatedHost() = default;

// Allows one controller at a time; the one before must be destroyed first. A bad capability list
// is refused before the planned faults are looked at, so it does not use one up.
std::unique_ptr<HostControllerInterface> SimulatedHost::createController(const uint8_t* capabilities, size_t size,
                                                                         HostControllerHandlers handlers,
                                                                         HostError& error)
{
    error = HostError{};
    const unsigned ports = portsOf(capabilities, size, error);
    if (ports == 0)
        return nullptr;
    uint64_t gen = 0;
    {
        std::lock_guard<std::mutex> lock(core->mutex);
        if (core->takeFault(HostCall::CreateController, -1, error))
            return nullptr;
        if (core->generation != 0) {
            error = makeError(kHostErrorBadState, "A controller exists already", "One controller at a time");
            return nullptr;
        }
        gen = core->nextControllerId++;
        // From here on the machines count as live, though the controller object is not built yet.
        // The lock must be released before that, as the constructor takes it again.
        core->generation = gen;
        core->ports = ports;
        core->state = SimControllerState::Off;
        for (SimPortState& p : core->port)
            p = SimPortState{};
        // Cleared here and not in destroy, so that results of the last controller can be read
        // after its end but do not mix with those of the new one.
        core->portChanges.clear();
        core->completions.clear();
    }
    return std::make_unique<SimController>(core, gen, ports, std::move(handlers));
}

// The next count fitting calls fail with error; a count of 0 plans nothing. Plans stay in force
// from one controller to the next until they are used up.
void SimulatedHost::injectFault(HostCall call, const HostError& error, unsigned count, int commandType)
{
    std::lock_guard<std::mutex> lock(core->mutex);
    if (count > 0)
        core->plan.push_back(PlannedFault{call, commandType, error, count});
}

bool SimulatedHost::hasController() const
{
    std::lock_guard<std::mutex> lock(core->mutex);
    return core->generation != 0;
}

uint64_t SimulatedHost::controllerId() const
{
    std::lock_guard<std::mutex> lock(core->mutex);
    return core->generation;
}

unsigned SimulatedHost::portCount() const
{
    std::lock_guard<std::mutex> lock(core->mutex);
    return core->generation != 0 ? core->ports : 0;
}

// Returns the ticket for waitAnswer and withdrawCommand, or 0 without a controller; tickets start
// at 1. pointee travels with the queued item, so the data a command points to lives until its
// handler has returned. A driver that needs the data later must copy it.
uint64_t SimulatedHost::postCommand(const HostMessage& command, std::shared_ptr<const void> pointee)
{
    Outstanding entry;
    entry.command = command;
    QueueItem item;
    item.kind = QueueItem::Command;
    item.command = command;
    item.pointee = std::move(pointee);
    return core->enqueue(std::move(item), &entry) ? entry.ticket : 0;
}

// Returns true once for each answer, as collecting it removes the entry. After a timeout the
// command stays outstanding and can be waited for again. An unknown ticket, or one lost with its
// controller, gives false at once.
bool SimulatedHost::waitAnswer(uint64_t ticket, HostAnswer& out, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(core->mutex);
    auto find = [&] {
        return std::find_if(core->outstanding.begin(), core->outstanding.end(),
                            [ticket](const Outstanding& e) { return e.ticket == ticket; });
    };
    const bool done = waitFor(core->osCondition, lock, timeout, [&] {
        auto it = find();
        return it == core->outstanding.end() || it->answered;
    });
    // Searched again because the vector may have changed during the wait, so an iterator from
    // before it cannot be kept.
    auto it = find();
    if (!done || it == core->outstanding.end())
        return false;
    out = it->answer;
    core->outstanding.erase(it);
    return true;
}

// For a sender that gives up and wants to know that no handler still works on its command. A
// queued command is removed outright. One that a handler has is waited for, up to timeout, and
// stays outstanding, so the driver may still answer it.
void SimulatedHost::withdrawCommand(uint64_t ticket, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(core->mutex);
    const auto queued = std::find_if(core->queue.begin(), core->queue.end(), [ticket](const QueueItem& item) {
        return item.kind == QueueItem::Command && item.ticket == ticket;
    });
    if (queued != core->queue.end()) {
        // Never delivered: nothing waits for its answer either.
        core->queue.erase(queued);
        core->outstanding.erase(std::remove_if(core->outstanding.begin(), core->outstanding.end(),
                                               [ticket](const Outstanding& e) { return e.ticket == ticket; }),
                                core->outstanding.end());
        return;
    }
    if (core->dispatchingThread == std::this_thread::get_id())
        return; // from inside the handler that has it: it ends after this call
    // Bounded: the handler may wait for something its sender holds.
    ++core->withdrawing;
    // The ticket is compared and not just dispatching, so the wait ends when this handler does,
    // even if the next one starts at once. For a command whose handler has already ended it is
    // over at the first look.
    waitFor(core->queueCondition, lock, timeout, [&] { return core->dispatchingTicket != ticket; });
    --core->withdrawing;
}

// Posts and waits in one step; false means that there was no controller or no answer in time.
// Called from a command handler, it would wait for an answer that the blocked queue cannot deliver
// the command for.
bool SimulatedHost::command(const HostMessage& command, HostAnswer& out, std::chrono::milliseconds timeout)
{
    const uint64_t ticket = postCommand(command);
    return ticket != 0 && waitAnswer(ticket, out, timeout);
}

bool SimulatedHost::ringDoorbells(const std::vector<uint32_t>& doorbells)
{
    if (doorbells.empty())
        return false;
    {
        // With nothing queued before them and no handler running, doorbells
        // are delivered on the ringing thread, as a kernel hands them to the
        // framework's queue without a thread of its own in between: one
        // wake-up less per transfer, and still one handler at a time.
        std::unique_lock<std::mutex> lock(core->mutex);
        if (core->generation == 0)
            return false;
        // Called from inside a handler, dispatching is true, so the doorbells are queued and run
        // after that handler. A non-empty queue also sends them there, so that they do not
        // overtake commands posted earlier.
        if (core->queue.empty() && !core->dispatching && core->handlers && core->handlers->doorbell) {
            core->beginDispatch();
            // Copied under the lock, as destroy may reset the core's members while the handler
            // runs. The controller object itself stays, because a destroy on another thread waits
            // for the token.
            const std::shared_ptr<HostControllerHandlers> handlers = core->handlers;
            HostControllerInterface* controller = core->controller;
            lock.unlock();
            // Runs without the mutex, since the handler calls back into state machines that lock
            // it. The call returns only when the handler has.
            handlers->doorbell(*controller, doorbells.data(), static_cast<uint32_t>(doorbells.size()));
            core->endDispatch();
            return true;
        }
    }
    QueueItem item;
    item.kind = QueueItem::Doorbells;
    item.doorbells = doorbells;
    // The lock was released in between, so enqueue checks again for a controller and returns false
    // if it has gone meanwhile.
    return core->enqueue(std::move(item));
}

// The argument is passed on as a bare pointer, so what it points to must live until the interest
// handler has run.
bool SimulatedHost::postInterest(uint32_t messageType, void* argument)
{
    QueueItem item;
    item.kind = QueueItem::Interest;
    item.interestType = messageType;
    item.argument = argument;
    return core->enqueue(std::move(item));
}

// Puts a transfer at the end of the ring but rings no doorbell: the caller does that with
// ringDoorbells, after queueing as many transfers as it likes. Fails for an endpoint whose create
// is not answered yet.
bool SimulatedHost::queueTransfer(uint8_t deviceAddress, uint8_t endpointAddress, HostMessage message,
                                  std::shared_ptr<void> memory)
{
    std::lock_guard<std::mutex> lock(core->mutex);
    auto it = core->endpoints.find(endpointKey(deviceAddress, endpointAddress));
    if (core->generation == 0 || it == core->endpoints.end() || !it->second.alive)
        return false;
    SimEndpoint& record = it->second;
    // Set on the host's own copy of the message. Without the valid bit, currentTransferMessage
    // would treat the entry as not there.
    message.control |= HostMessage::kValid;
    // end is the position the message is about to take, so this must come before the push_back.
    // Stored after it, the memory would belong to the next position and not be released with this
    // transfer.
    if (memory)
        record.memory->held[record.end()] = std::move(memory);
    record.ring.push_back(message);
    return true;
}

// Gives completions one at a time in the order the driver made them, across all endpoints; the
// device and endpoint address in the result tell them apart.
bool SimulatedHost::waitCompletion(TransferCompletion& out, std::chrono::milliseconds timeout)
{
    return core->takeOldest(core->completionCondition, core->completions, out, timeout);
}

bool SimulatedHost::waitPortChange(PortChange& out, std::chrono::milliseconds timeout)
{
    return core->takeOldest(core->portCondition, core->portChanges, out, timeout);
}

SimControllerState SimulatedHost::controllerState() const
{
    std::lock_guard<std::mutex> lock(core->mutex);
    return core->state;
}

SimPortState SimulatedHost::portState(uint8_t port) const
{
    std::lock_guard<std::mutex> lock(core->mutex);
    // Port numbers past the array give a default state, the same as for a port the controller does
    // not have.
    return port < 16 ? core->port[port] : SimPortState{};
}

bool SimulatedHost::deviceExists(uint8_t deviceAddress) const
{
    std::lock_guard<std::mutex> lock(core->mutex);
    return core->devices.count(deviceAddress) != 0;
}

// Unlike the machine's endpointState, this tells a missing endpoint, or one not yet created by an
// answer, from an idle one: it returns -1.
int SimulatedHost::endpointState(uint8_t deviceAddress, uint8_t endpointAddress) const
{
    std::lock_guard<std::mutex> lock(core->mutex);
    auto it = core->endpoints.find(endpointKey(deviceAddress, endpointAddress));
    if (it == core->endpoints.end() || !it->second.alive)
        return -1;
    return it->second.state;
}

// Counts the transfers still in the ring, not those completed or passed over.
size_t SimulatedHost::storedTransfers(uint8_t deviceAddress, uint8_t endpointAddress) const
{
    std::lock_guard<std::mutex> lock(core->mutex);
    auto it = core->endpoints.find(endpointKey(deviceAddress, endpointAddress));
    return it == core->endpoints.end() ? 0 : it->second.ring.size();
}

HostRegistry& SimulatedHost::registry() { return *core->registry; }

// For a holder that may outlive the host. The reference from registry is good only as long as
// something keeps the core or the registry alive.
std::shared_ptr<HostRegistry> SimulatedHost::sharedRegistry() { return core->registry; }

std::vector<std::string> SimulatedHost::faults() const
{
    std::lock_guard<std::mutex> lock(core->mutex);
    // Brings the log up to date first: a command that got no answer at all would otherwise not be
    // reported.
    core->sweep();
    return core->faultLog;
}

// Holds for all commands of this type from now on, under later controllers too. A command already
// marked overdue keeps its mark and its log entry.
void SimulatedHost::expectUnanswered(uint8_t commandType)
{
    std::lock_guard<std::mutex> lock(core->mutex);
    core->mayGoUnanswered.insert(commandType);
}

// Clears only the log. Planned faults and expected silences stay, and a command already marked
// overdue is not reported as unanswered again, though a late answer to it is still logged.
void SimulatedHost::clearFaults()
{
    std::lock_guard<std::mutex> lock(core->mutex);
    core->faultLog.clear();
}

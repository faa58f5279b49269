#pragma once
// The operating system's USB stack on this platform, played against the
// simulated host framework: what the operating system does with a user-space
// host controller on the platforms that have one. It powers the controller
// and its ports, resets a port that connects, creates the device there and
// enumerates it (descriptors, configuration, endpoints), tears a device down
// when its port disconnects, and carries transfers that its users submit.
// The program runs one on the framework as soon as the client driver is
// bound; tests, the client rig and qxbench drive it too.
//
// Threads: every member may be called from any thread; start,
// startEnumerating, stopEnumerating and the destructor from one thread at a
// time (the owner's). The enumerating thread is the stack's own and also
// runs the callbacks. Each command waits for its answer at most `timeout`;
// nothing is called back on the caller's thread, so callers may hold their
// own locks.
//
// Ownership: the stack uses the SimulatedHost it is given, which must
// outlive it; a transfer's buffer belongs to the caller and is never touched
// after the member that took it returns (submit: after its completion was
// taken, or its endpoint aborted or destroyed).
//
// Failure: a command that is not answered in time counts as failed (-1, or
// false); a controller that goes away ends every wait at once. The
// enumerating thread serves one controller, the one there when it started:
// when that controller is destroyed (the driver stopped), the stack forgets
// its devices and the thread ends by itself, so stopping the driver never
// waits for the stack, and stopping the stack afterwards only joins.
#include "platform/usbhost/SimulatedHost.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace usbhost {

// A command as the operating system posts it (valid bit set).
HostMessage command(uint8_t type, uint32_t data0 = 0, uint64_t data1 = 0);
inline HostMessage portCommand(uint8_t type, uint8_t port) { return command(type, port); }
inline HostMessage endpointCommand(uint8_t type, uint8_t device, uint8_t endpoint, uint64_t data1 = 0)
{
    return command(type, device | (static_cast<uint32_t>(endpoint) << 8), data1);
}

// The capability list of a controller with `ports` root ports, as the
// client driver writes it.
std::vector<uint8_t> capabilities(unsigned ports);

// An endpoint descriptor (7 bytes).
std::array<uint8_t, 7> endpointDescriptor(uint8_t address, uint8_t attributes, uint16_t maxPacket = 64);

// A setup packet as the stack puts it in a setup stage (data1).
struct ControlSetup {
    uint8_t bmRequestType = 0; // bit 7 set: IN
    uint8_t bRequest = 0;
    uint16_t wValue = 0;
    uint16_t wIndex = 0;
    uint16_t wLength = 0;
    uint64_t packed() const;
};

// What a transfer came to, as the stack sees it.
struct TransferResult {
    static constexpr int kNoCompletion = -1; // nothing completed in time
    static constexpr int kNotQueued = -2;    // the endpoint does not exist
    static constexpr int kEndpointGone = -3; // destroyed (its device left) before the transfer completed
    int status = kNoCompletion;              // a HostStatus, or one of the above
    uint32_t length = 0;
    bool ok() const { return status == kHostStatusSuccess; }
};

// What enumeration read from a device and set up on it.
struct EnumeratedDevice {
    uint8_t port = 0;
    uint8_t address = 0;
    bool complete = false; // every step succeeded
    std::string failure;   // the first step that did not
    std::vector<uint8_t> deviceDescriptor; // 18 bytes
    std::vector<uint8_t> configuration;    // the whole first configuration
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    std::string manufacturer;
    std::string product;
    std::string serialNumber;
    uint8_t configurationValue = 0;
    // The endpoints of the configuration's interfaces (alternate setting 0),
    // created on the controller, in descriptor order.
    std::vector<std::array<uint8_t, 7>> endpoints;
};

// Each step posts one command and waits for its answer; false when none
// came in time.
//
// startEnumerating() adds what the stack does on its own: on a thread of its
// own it watches port changes; a port that connects is reset and gets a
// device, a port that disconnects loses its device. That thread consumes the
// port changes, so whoever starts it does not call waitPortChange.
//
// With enumerateDevices set, the stack also does what an operating system
// does with a new device: endpoint 0, the device, configuration and string
// descriptors, SET_CONFIGURATION and the interfaces' endpoints; before a
// device that left is destroyed, its endpoints are destroyed. Transfers
// (control, bulk, interrupt, stream) are queued on the endpoints' rings and
// their completions handed to whoever waits for that endpoint; halts are
// recovered (endpoint reset, set next transfer) and waiting transfers
// aborted (endpoint pause; what the controller did not complete the stack
// ends as stopped) as a stack does. The transfer members wait for the
// completion they caused. Completions are taken off the framework while
// these members wait: whoever calls host.waitCompletion itself uses none.
class HostStack {
public:
    explicit HostStack(SimulatedHost& host, std::chrono::milliseconds timeout = std::chrono::seconds(10))
        : host(host), timeout(timeout)
    {
    }
    ~HostStack();
    HostStack(const HostStack&) = delete;
    HostStack& operator=(const HostStack&) = delete;

    // The answer's status, or -1 when no answer came.
    int send(const HostMessage& message, HostAnswer* answer = nullptr);

    // Power on and start the controller, then power every port. True when
    // each was answered with success.
    bool bringUp();
    // Waits until the port reports a connection (true) or timeout.
    bool waitConnected(uint8_t port, bool connected = true);
    // Device create on a port: the device address, 0 when refused.
    uint8_t createDevice(uint8_t port);
    int destroyDevice(uint8_t deviceAddress);

    // --- the enumerating stack ---
    // What the program runs: bringUp, then startEnumerating. False (and no
    // thread) when the controller or a port did not come up.
    bool start();
    void startEnumerating();
    // Ends the thread after the step it is in; the destructor calls it.
    void stopEnumerating();
    // The enumerating thread runs (started, not stopped, its controller
    // not gone).
    bool running() const { return enumerating; }
    // The address of the device that the stack created on a port, 0 when none.
    uint8_t deviceOnPort(uint8_t port) const;
    // Waits until the port has a device (present) or none.
    bool waitDevice(uint8_t port, bool present = true);
    // What the enumerator did, in order: "reset 3 -> 1" (the answer's
    // status, -1 for none), "create 3 -> 3" (the address, 0 when refused),
    // "enumerate 3 -> done" (or the step that failed), "destroy 3 -> 1".
    // The last kKeptSteps only: a program that runs for months plugs many.
    std::vector<std::string> steps() const;
    static constexpr size_t kKeptSteps = 256;
    // Called on the enumerating thread after a device was created (and
    // enumerated, with enumerateDevices), and before it is destroyed.
    std::function<void(uint8_t port, uint8_t address)> onDeviceCreated;
    std::function<void(uint8_t port, uint8_t address)> onDeviceDestroying;

    // --- the operating system's use of a device ---
    // Set before startEnumerating.
    bool enumerateDevices = false;
    // Each device that arrives, fails or leaves is logged (wxLogMessage),
    // as an operating system logs its USB devices. Set before startEnumerating.
    bool logDevices = false;
    // What enumeration found on the port's current device; waits until it
    // has run (false after timeout, or when no device came).
    bool waitEnumerated(uint8_t port, EnumeratedDevice& out);
    // The same without waiting: false while it has not run.
    bool enumerated(uint8_t port, EnumeratedDevice& out) const;

    // Endpoint commands; each returns the answer's status, -1 for none.
    int createEndpoint(uint8_t address, const std::array<uint8_t, 7>& descriptor);
    int destroyEndpoint(uint8_t address, uint8_t endpoint);
    int pauseEndpoint(uint8_t address, uint8_t endpoint);
    // After a halt: endpoint reset (the controller clears it at the device)
    // and set next transfer past what the ring holds. True when both were
    // answered with success.
    bool recoverHalt(uint8_t address, uint8_t endpoint);
    // Ends the endpoint's waiting transfers (they complete as stopped):
    // endpoint pause, then set next transfer. True on success; false at
    // once for an endpoint that does not exist (or no longer does).
    bool abortTransfers(uint8_t address, uint8_t endpoint);

    // A control transfer on endpoint 0 with its data stage in data (at
    // least wLength bytes; none when wLength is 0). The result is the data
    // stage's (its status, bytes carried), or the status stage's when that
    // failed alone. A stall is recovered before it returns. stages, when
    // given, receives every stage's completion; dataStageLength, when not
    // negative, makes the data stage that long instead of wLength.
    TransferResult control(uint8_t address, const ControlSetup& setup, uint8_t* data,
                           std::vector<TransferCompletion>* stages = nullptr, int64_t dataStageLength = -1);
    // Raw ring access: a message on the endpoint's ring (the doorbell is the
    // caller's), and the endpoint's next completion.
    bool queue(uint8_t address, uint8_t endpoint, const HostMessage& message);
    bool nextCompletion(uint8_t address, uint8_t endpoint, TransferCompletion& out, std::chrono::milliseconds wait);
    // A bulk, interrupt or stream transfer; waits for its completion.
    TransferResult transfer(uint8_t address, uint8_t endpoint, uint8_t* buffer, uint32_t length, uint16_t stream = 0);
    // The same in two halves, for transfers that wait (interrupt polling,
    // a read with nothing to read): submit queues and rings, waitTransfer
    // takes the endpoint's next completion. false: not queued. The buffer
    // must live until its completion was taken (or the endpoint aborted
    // or destroyed).
    bool submit(uint8_t address, uint8_t endpoint, uint8_t* buffer, uint32_t length, uint16_t stream = 0);
    TransferResult waitTransfer(uint8_t address, uint8_t endpoint, std::chrono::milliseconds wait);
    // The buffers the stack keeps for transfers that have not completed;
    // for tests of long runs.
    size_t stagedTransfers() const;

    // Standard requests.
    TransferResult getDescriptor(uint8_t address, uint8_t type, uint8_t index, uint16_t languageId,
                                 std::vector<uint8_t>& out, uint16_t length);
    // A string descriptor as UTF-8; empty when it cannot be read.
    std::string getString(uint8_t address, uint8_t index, uint16_t languageId);
    TransferResult setConfiguration(uint8_t address, uint8_t value);

    SimulatedHost& host;
    std::chrono::milliseconds timeout;

private:
    struct EndpointRecord {
        size_t queued = 0;  // messages put on the ring since its create
        size_t pending = 0; // transfers submitted and not completed
        std::deque<TransferCompletion> completions;
    };

    void enumerate();
    // served: the controller the enumerating thread serves; reported: the
    // port as the change found it.
    void portChanged(uint8_t port, const SimPortState& reported, uint64_t served);
    // The controller went: its devices and endpoints are forgotten.
    void forgetController();
    void note(const std::string& step);
    void logEnumerated(const EnumeratedDevice& device);
    EnumeratedDevice enumerateDevice(uint8_t port, uint8_t address);
    void tearDown(uint8_t address);
    // Moves what the framework completed to the endpoints' queues; waits up
    // to wait for the first completion. One thread at a time moves them, so
    // each endpoint's completions keep their order.
    void collect(std::chrono::milliseconds wait);
    void file(const TransferCompletion& completion); // transfersMutex held
    // Transfer buffers are the stack's own: the driver may still carry out
    // a transfer its caller gave up on (a reply that came just before the
    // controller went), into memory that must then still be there. A
    // completion copies what came in to the caller, unless the caller gave
    // up. The stack keeps a buffer until its completion, or until its
    // endpoint or controller goes; the framework keeps it on while a driver
    // may still write there.
    struct Staged {
        uint16_t endpoint = 0; // key()
        uint8_t* caller = nullptr; // null once the caller gave up
        uint32_t length = 0;
        bool in = false;
        std::shared_ptr<uint8_t[]> bytes;
    };
    // A transfer's buffer word for buffer, and in memory what the framework
    // is to keep for it; transfersMutex held.
    uint64_t stage(uint16_t endpoint, uint8_t* buffer, uint32_t length, bool in, std::shared_ptr<void>& memory);
    void unstage(uint64_t word); // never queued; transfersMutex held
    // Nothing more is copied to these callers; transfersMutex taken.
    void abandonEndpoint(uint16_t endpoint);
    void abandonCaller(const uint8_t* caller);
    std::map<uint64_t, Staged> staged;
    // Abandons the caller's buffer when a transfer call returns.
    struct CallerBuffer {
        HostStack& stack;
        const uint8_t* buffer;
        ~CallerBuffer() { stack.abandonCaller(buffer); }
    };
    bool hasEndpoint(uint8_t address, uint8_t endpoint);
    // send for a command to one endpoint: also gives up (-1) once an
    // endpoint that existed is destroyed, since the controller answers
    // nothing for an endpoint it no longer has.
    int sendToEndpoint(const HostMessage& message, uint8_t address, uint8_t endpoint);
    // Posts a command and waits for its answer until the time-out, until
    // gone() says it cannot come, or until the controller is replaced or
    // destroyed; -1 when none came. pointee: what the command points to,
    // kept by the framework for its handler.
    int sendAndWait(const HostMessage& message, HostAnswer& answer, const std::function<bool()>& gone,
                    std::shared_ptr<const void> pointee = nullptr);
    size_t ringPosition(uint8_t address, uint8_t endpoint);
    static uint16_t key(uint8_t address, uint8_t endpoint)
    {
        return static_cast<uint16_t>((address << 8) | endpoint);
    }

    // Completions of every endpoint, taken off the framework by whoever
    // waits for one, under collectMutex.
    std::mutex collectMutex;
    mutable std::mutex transfersMutex;
    std::condition_variable completed;
    std::map<uint16_t, EndpointRecord> endpoints; // by key()
    std::array<std::vector<std::array<uint8_t, 7>>, 16> created{}; // endpoints of each device, by address

    std::array<bool, 16> enumeratedValid{};
    std::array<EnumeratedDevice, 16> enumeratedDevices{};

    std::thread enumerator;
    std::atomic<bool> stopping{false};
    std::atomic<bool> enumerating{false};
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::array<uint8_t, 16> devices{};
    std::array<bool, 16> tried{}; // reset and create tried since the port connected
    std::deque<std::string> done;
};

// The first endpoint of the device with that direction and transfer type
// (bmAttributes bits 0-1: 2 bulk, 3 interrupt); 0xFF when it has none.
uint8_t findEndpoint(const EnumeratedDevice& device, bool in, uint8_t transferType);

} // namespace usbhost

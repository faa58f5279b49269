#pragma once
// The client driver on the user-space host-controller layer: one virtual
// USB host controller with 15 root ports. A device that a hub binds to this
// client is plugged into the first free port; the operating system's USB
// stack then drives it through controller commands and doorbells, and every
// request that those paths send to the hub waits in sendRequestAndWait for
// the reply with its request tag, which the driver thread hands over.
//
// Threads: the main thread (bindToDriver, unbindFromDriver,
// prepareDeviceRemoval, events); the driver thread (binds, unbinds,
// replies); the framework's serial queue (commandHandler, doorbellHandler,
// interestHandler); one worker per endpoint, which runs the endpoint's
// transfers and queued commands (its thread is joined once it has ended,
// at the next worker's start or at shutdown). Lock order: devicesInUseMutex
// before massStorageMutex and portTableMutex; a waiter's replyMutex is never
// held while pendingRequestsMutex is taken, nor the other way round;
// endpointTableMutex, an endpoint's work queue, busyMutex and pauseMutex are
// each taken alone.
//
// One driver per process: the port table, the waiters and the request tags
// are members, so that tests can make one driver after another.
#include "platform/usbhost/DiskService.h"
#include "platform/usbhost/HostController.h"
#include "foundation/HandoffQueue.h"
#include "usbdriver/ClientDriver.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

// How long a request waits for its hub. Zero waits without a time-out.
struct DriverTimeouts {
    std::chrono::milliseconds portReset{7000};
    std::chrono::milliseconds endpointReset{4000}; // clear halt
    std::chrono::milliseconds control{4000};
    std::chrono::milliseconds abort{4000};
    // How long unbindFromDriver waits for the endpoint workers to end.
    std::chrono::milliseconds workerShutdown{5000};
};

// One entry of an endpoint's work queue: a command, or a doorbell.
struct EndpointWorkItem {
    enum Kind : uint8_t { Command = 0, Doorbell = 1 };
    uint8_t kind = Command;
    uint32_t doorbell = 0;   // Doorbell
    HostMessage command;     // Command; all zero in a doorbell item
    uint32_t pauses = 0;     // Doorbell: the endpoint's pause count when it rang
};

// One life of one endpoint, from its create command to its destroy: the
// create makes a fresh record and its worker; the destroy ends both. The
// port's slot and the worker share it, so a doorbell or command that names
// an endpoint after its destroy finds no record (or the next life's) and
// never a half-dead one.
struct VirtualEndpoint {
    uint8_t port = 0;
    uint8_t endpointAddress = 0; // bit 7 set: IN
    std::shared_ptr<HostEndpointStateMachine> stateMachine;
    // bLength, bDescriptorType, bEndpointAddress, bmAttributes,
    // wMaxPacketSize (little-endian), bInterval.
    std::array<uint8_t, 7> descriptor{};

    // Commands and doorbells for the worker, in arrival order.
    HandoffQueue<EndpointWorkItem> work;
    // This life is over (destroyed, retired, or the driver is going): the
    // worker ends, and what is still queued is dropped.
    std::atomic<bool> stopping{false};

    // A transfer of this endpoint waits for the hub. While aborting is set
    // (a pause or destroy quiesces the endpoint) no transfer starts: it
    // completes as stopped without being sent, so nothing can register a
    // wait that the quiesce has already looked for.
    std::mutex busyMutex;
    std::condition_variable busyCondition; // signalled whenever busy clears
    bool busy = false;
    bool aborting = false;

    // Pauses handled out of turn (on the command path). A doorbell that rang
    // before one of them belongs to what the pause stopped: its transfer is
    // not started afterwards. itemPauses: the count of the doorbell the
    // worker is running (worker only).
    std::atomic<uint32_t> pauses{0};
    uint32_t itemPauses = 0;
    // Held by the worker while it compares the counts and hands a doorbell
    // to the state machine, and by a pause around its count and around its
    // answer, so that no doorbell from before a pause wakes the endpoint
    // that the pause has stopped. Never held while waiting for the hub or
    // for busy, nor together with another lock of the driver's.
    std::mutex pauseMutex;
};

// Appends an item to the endpoint's work queue and wakes its worker; false
// when the endpoint is stopping and takes no more.
bool queueWork(VirtualEndpoint& endpoint, const EndpointWorkItem& item);
// Ends the endpoint's life for its worker: nothing more is queued or run.
void stopWork(VirtualEndpoint& endpoint);

constexpr unsigned kVirtualPortCount = 15;
constexpr unsigned kEndpointNumbers = 18;

// Port status as the driver keeps it: bits 4-7 link state, bits 8-10 speed
// code (0: no device).
constexpr uint32_t kPortStatusPowered = 0x50; // link state 5, no device
inline uint8_t portLinkState(uint32_t status) { return static_cast<uint8_t>((status >> 4) & 0xf); }
inline uint8_t portSpeed(uint32_t status) { return static_cast<uint8_t>((status >> 8) & 0x7); }

// One root port. All but endpoints under portTableMutex. It is free (speed
// code 0) once the device the stack created on it is destroyed, or as soon
// as a device leaves that the stack never created.
struct VirtualPort {
    uint16_t connectionId = 0; // kept after the device leaves
    uint32_t serverAddress = 0;
    uint32_t portStatus = 0;
    bool powered = false;  // powered by the stack and not powered off since
    bool attached = false; // bound to a hub's device that is not yet unbound
    std::shared_ptr<HostPortStateMachine> portStateMachine;
    std::shared_ptr<HostDeviceStateMachine> deviceStateMachine;
    // [direction: 0 OUT, 1 IN][endpoint number]; under endpointTableMutex.
    std::shared_ptr<VirtualEndpoint> endpoints[2][kEndpointNumbers];
};

// What a request to a hub came to.
struct RequestResult {
    // Gone: the hub's connection has closed (or was gone before the request
    // could be sent), so no answer will come.
    enum Kind { Replied, TimedOut, Aborted, Gone };
    Kind kind = TimedOut;
    MessagePtr reply; // Replied: the hub's whole message
};

// The waiter of one request to a hub, shared between the waiting thread and
// whoever claims it (a reply, an abort, shutdown): a claimed waiter is
// always completed, and the record lives until both are done with it.
struct PendingRequest {
    uint8_t port = 0;
    int32_t endpoint = -1; // 0 control, an endpoint address, -1: no abort ends it
    uint16_t connectionId = 0; // a reply must come from this connection
    uint32_t serverAddress = 0; // ... and name this device
    std::mutex replyMutex;
    std::condition_variable replyCondition;
    bool done = false;   // under replyMutex
    bool parked = false; // under replyMutex: the waiter sleeps on replyCondition
    RequestResult::Kind end = RequestResult::Replied; // how a done waiter was ended
    MessagePtr reply;
};

// A device bound by MSG_DEVICE_BIND is mass storage when its device class,
// subclass and protocol are 0, it has one configuration with one interface,
// and that interface is of class 8. Reads only within the message's
// announced length; a descriptor of length 0 or a walk off the end says no.
bool isMassStorageBind(const uint8_t* message);

// Inspects the command and answers 1 when the state machine takes it, 13
// when not (status says which); false (error filled) when the answer could
// not be given. For commands that only need the framework's book-keeping.
bool inspectAndRespond(HostStateMachine& machine, const HostMessage& command, int& status, HostError& error);

// The completion status of a transfer for the hub's status: 0 success,
// -32 stall, -19 and -108 device gone, -2 stopped, anything else error.
// (A bulk or interrupt reply of 0 or more is a length, and success.)
int completionStatusOf(int32_t hubStatus);

// The status given to a reply that cannot be read (EPROTO).
constexpr int32_t kUnreadableReplyStatus = -71;
// The signed status of a status reply (port reset, clear halt, abort
// endpoint), or kUnreadableReplyStatus.
int32_t statusOfReply(const MessagePtr& reply);

// A snapshot of one port, for logs and tests.
struct VirtualPortInfo {
    uint16_t connectionId = 0;
    uint32_t serverAddress = 0;
    uint32_t portStatus = 0;
    bool powered = false;
    bool attached = false;
    bool hasDevice = false;
};

class OSX11ClientDriver : public ClientDriver {
public:
    // factory makes the controller; disks finds and unmounts a device's
    // disks. Neither is owned; both must outlive the driver.
    OSX11ClientDriver(Application* app, HubAccess* hubs, const std::atomic<bool>* traceMessages, bool serviceMode,
                      HostControllerFactory* factory, DiskService* disks, DriverTimeouts timeouts = {});
    // Stops what unbindFromDriver stops, if it has not run.
    ~OSX11ClientDriver() override;

    bool bindToDriver(Application* app) override;
    // Aborts every waiter and refuses new ones, destroys the controller
    // (every virtual device leaves the machine), waits a bounded time for
    // the endpoint workers, then stops the driver thread. A second call
    // does nothing harmful.
    void unbindFromDriver() override;
    // Unmounts the disks of a tracked mass-storage device of our own
    // controller, then forgets it. Main thread; returns when done.
    void prepareDeviceRemoval(uint32_t serverAddress, uint16_t connectionId) override;
    void onSetDebugLevel(wxThreadEvent& event) override;
    void onDriverCommand(wxThreadEvent& event) override;
    void connectionClosed(uint16_t connectionId) override;
    // MSG_DEVICE_LOCAL_ADDRESS: the local address of a tracked mass-storage
    // device. Takes the message.
    void setDeviceLocalAddress(MessagePtr message, uint16_t connectionId) override;

    // Sends a request to the hub of connectionId and waits for its reply:
    // tags the message (which it takes), hands it to handleDriverRxMsg and
    // waits up to timeout (0: no time-out). An abort of (port, endpoint) or
    // shutdown ends the wait as Aborted. Any thread but the driver thread.
    RequestResult sendRequestAndWait(MessagePtr message, uint16_t connectionId, std::chrono::milliseconds timeout,
                                     uint8_t port, int32_t endpoint);
    // Ends the wait of the first waiter for (port, endpoint) as Aborted;
    // false when none waits. For quiescing an endpoint.
    bool abortPendingRequest(uint8_t port, int32_t endpoint);
    // Ends every wait for an answer of that connection as Gone.
    void failRequestsOfConnection(uint16_t connectionId);

    // Unmounts every disk of the device with that local address on our
    // controller. Local address 0 names no device.
    void unmountDeviceDisks(uint16_t localAddress);

    // The framework's interest callback.
    void interestHandler(uint32_t messageType, void* messageArgument);

    const DriverTimeouts& getTimeouts() const { return timeouts; }
    VirtualPortInfo portInfo(uint8_t port);

protected:
    void driverRxThreadRoutine();
    void handleDeviceBind(const MessagePtr& message, uint16_t connectionId);
    void handleDeviceUnbind(const MessagePtr& message, uint16_t connectionId);
    void handleConnectionClosed(uint16_t connectionId);
    void handleReply(MessagePtr message, uint16_t connectionId);
    // Why a bind found no port, logged; portTableMutex held.
    void logNoFreePort(uint32_t address);
    // Disconnects the attached port of a device; false when none.
    bool detachPort(uint16_t connectionId, uint32_t serverAddress);

    // --- controller commands (ControllerCommands.cpp) ---
    void commandHandler(HostControllerInterface& controller, const HostMessage& command);
    void handleControllerPowerOn(HostControllerInterface& controller, const HostMessage& command);
    void handleControllerStart(HostControllerInterface& controller, const HostMessage& command);
    void handleControllerPause(HostControllerInterface& controller, const HostMessage& command);
    void handleControllerFrameNumber(HostControllerInterface& controller, const HostMessage& command);
    void handlePortPowerOn(HostControllerInterface& controller, const HostMessage& command);
    void handlePortPowerOff(HostControllerInterface& controller, const HostMessage& command);
    void handlePortSuspend(HostControllerInterface& controller, const HostMessage& command);
    void handlePortReset(HostControllerInterface& controller, const HostMessage& command);
    void handlePortDisable(HostControllerInterface& controller, const HostMessage& command);
    void handlePortStatus(HostControllerInterface& controller, const HostMessage& command);
    void handleDeviceCreate(HostControllerInterface& controller, const HostMessage& command);
    void handleDeviceDestroy(HostControllerInterface& controller, const HostMessage& command);

    // --- endpoint commands (EndpointCommands.cpp) ---
    void handleEndpointCreate(HostControllerInterface& controller, const HostMessage& command);
    // Appends a command to its endpoint's work queue; the worker answers it.
    void queueEndpointCommand(const HostMessage& command);
    // On the command path for endpoints other than 0, on the worker for 0.
    void handleEndpointPause(VirtualEndpoint& endpoint, const HostMessage& command);
    // On the worker.
    void handleEndpointDestroy(VirtualEndpoint& endpoint, const HostMessage& command);
    void handleEndpointUpdate(VirtualEndpoint& endpoint, const HostMessage& command);
    void handleEndpointReset(VirtualEndpoint& endpoint, const HostMessage& command);
    void handleEndpointSetNextTransfer(VirtualEndpoint& endpoint, const HostMessage& command);
    // Ends an endpoint's life from outside its worker (created again, its
    // device destroyed): refuses further items, wakes the worker and ends
    // its waiting transfer locally. Returns when the endpoint is idle, or
    // after a bounded wait.
    void retireEndpoint(const std::shared_ptr<VirtualEndpoint>& endpoint);

    // --- doorbells and transfers (EndpointTransfers.cpp) ---
    void doorbellHandler(HostControllerInterface& controller, const uint32_t* doorbells, uint32_t count);
    // The worker: runs its endpoint's items in arrival order until the
    // endpoint is destroyed or the driver stops.
    void processCommand(std::shared_ptr<VirtualEndpoint> endpoint);
    void processDoorbell(VirtualEndpoint& endpoint, uint32_t doorbell);
    void handleCtrlRequest(VirtualEndpoint& endpoint, const HostMessage& setupStage);
    // connectionId: the hub of the device the request was built for.
    void sendCtrlWithoutData(VirtualEndpoint& endpoint, MessagePtr request, uint16_t connectionId,
                             const HostMessage& statusStage);
    void sendCtrlWithData(VirtualEndpoint& endpoint, MessagePtr request, uint16_t connectionId, bool in,
                          uint16_t wLength, const HostMessage& dataStage);
    // Sends a transfer's request and waits, unless the endpoint is being
    // quiesced: then Aborted without sending. started: the endpoint was
    // marked busy, and the caller ends the transfer (endTransfer).
    RequestResult sendTransferRequest(VirtualEndpoint& endpoint, MessagePtr request, uint16_t connectionId,
                                      std::chrono::milliseconds timeout, int32_t endpointAddress, bool& started);
    void handleBulkIntRequest(VirtualEndpoint& endpoint, uint32_t doorbell, const HostMessage& transfer);
    void handleIsoRequest(VirtualEndpoint& endpoint, const HostMessage& transfer);
    // Ends the endpoint's waiting transfer and returns when the endpoint is
    // idle: asks the hub to abort it (endpoint address other than 0, device
    // still bound), then ends the wait locally when the hub does not see to
    // it. Bounded. The endpoint stays aborting until the caller clears it
    // (endAbort).
    void quiesceEndpoint(VirtualEndpoint& endpoint, uint8_t port, uint32_t endpointAddress);
    // The local half of quiescing: ends a wait of the endpoint that is
    // registered now or later, until the endpoint is idle. hubGrace: how
    // long the hub may take to answer the transfer itself first.
    void waitEndpointIdle(VirtualEndpoint& endpoint, uint8_t port, uint32_t endpointAddress,
                          std::chrono::milliseconds hubGrace);
    void endAbort(VirtualEndpoint& endpoint);
    // The hub of a port's device: its connection and address there. True
    // while the hub still has the device bound to us (not yet unbound).
    bool portPeer(uint8_t port, uint16_t& connectionId, uint32_t& serverAddress);

    // --- endpoint records ---
    // The live record of an endpoint; null for none, or for a device
    // address outside 1-15 or an endpoint number of 18 or more.
    std::shared_ptr<VirtualEndpoint> findEndpoint(uint8_t deviceAddress, uint8_t endpointAddress);
    // The table slot of an endpoint; the caller holds endpointTableMutex and
    // has checked port and endpoint number.
    std::shared_ptr<VirtualEndpoint>& endpointSlot(uint8_t port, uint8_t endpointAddress);
    // Empties the endpoint's slot unless it already holds a later life.
    void releaseSlot(const std::shared_ptr<VirtualEndpoint>& endpoint);
    // Book-keeping of endpoint workers, so that shutdown can wait for them.
    // Each worker holds the book itself: it signals the end of its last
    // use of the driver, and the driver may be gone once it has.
    struct WorkerBook {
        std::mutex mutex;
        std::condition_variable condition; // signalled under mutex
        int live = 0;
        // Workers past their last use of the driver, whose threads are
        // left to join.
        std::vector<std::thread::id> ended;
    };
    // workerStarted before a worker is started; workerEnded as the last
    // thing the worker does, from its thread (or when it could not be
    // started: no thread).
    void workerStarted();
    static void workerEnded(WorkerBook& book, std::thread::id thread);
    // Starts the worker of a new endpoint life; false when no thread could
    // be had.
    bool startWorker(const std::shared_ptr<VirtualEndpoint>& endpoint, std::string& failure);
    // Joins the threads of the workers that have ended: a thread that is
    // let run on its own could still be ending (its thread-local objects
    // going) as the program ends.
    void joinEndedWorkers();
    // Tells every live endpoint's worker to end (stopping, signalled).
    void stopEndpointWorkers();
    // False when workers were still running at the deadline; a negative
    // timeout waits for as long as they run.
    bool waitForWorkers(std::chrono::milliseconds timeout);

    // Disk records of mass-storage devices: deviceKey -> local address, 0
    // until device create tells it.
    std::mutex massStorageMutex;
    std::unordered_map<uint64_t, uint64_t> massStorageDevices;

    // Slot 0 unused; slots 1-15 are the root ports.
    std::mutex portTableMutex;
    std::array<VirtualPort, kVirtualPortCount + 1> portTable;
    std::mutex endpointTableMutex;

    // Waiters by request tag; nextRequestId is the next tag to give.
    std::mutex pendingRequestsMutex;
    std::unordered_map<uint32_t, std::shared_ptr<PendingRequest>> pendingRequests;
    uint32_t nextRequestId = 0;
    bool refusingRequests = false; // under pendingRequestsMutex: shutting down

private:
    void resetPortTable();
    // untilWorkersEnd: workers still running at the deadline are waited
    // for, as the driver is about to go and they use it.
    void shutDown(bool untilWorkersEnd);
    std::shared_ptr<PendingRequest> registerRequest(uint8_t port, int32_t endpoint, uint16_t connectionId,
                                                    uint32_t serverAddress, uint32_t& tag);
    // Removes and returns the waiter of a tag when belongs accepts it; null
    // otherwise. The one place that takes a waiter by its tag.
    std::shared_ptr<PendingRequest> takePendingRequest(uint32_t tag,
                                                       const std::function<bool(const PendingRequest&)>& belongs);
    bool withdrawPendingRequest(uint32_t tag, const std::shared_ptr<PendingRequest>& waiter);
    static void completeWaiter(PendingRequest& waiter, MessagePtr reply, RequestResult::Kind end);
    void abortAllPendingRequests();

    HostControllerFactory* const factory;
    DiskService* const disks;
    const DriverTimeouts timeouts;
    std::unique_ptr<HostControllerInterface> hostController; // main thread only
    std::atomic<uint64_t> controllerId{0}; // its registry id; 0 without one

    const std::shared_ptr<WorkerBook> workers = std::make_shared<WorkerBook>();
    std::vector<std::thread> workerThreads; // under workers->mutex
};

// Hooks the engine calls at start-up and for the driver command-line
// switches; this platform has no kernel driver to load or install.
bool isDriverPreloadNeeded();
bool preloadDriver(Application* app);
const char* getPreloadDriverError();
void installDrivers(Application* app);
void uninstallDrivers(Application* app);
void extractDrivers(Application* app);

#pragma once
// A host-controller framework in software: the implementation of
// HostControllerFactory on this platform, where no kernel interface for a
// user-space USB host controller exists. It keeps the controller, port,
// device and endpoint state machines and the transfer rings, delivers
// commands, doorbells and interest messages on one serial queue (one handler
// at a time, in the order posted; a doorbell rung while nothing waits in the
// queue is handed over on the ringing thread, as a serial queue runs its
// blocks on whatever thread is at hand), and checks
// that every command is answered exactly once within a bound (violations are
// recorded as faults, never thrown).
//
// The operating-system side (the host's USB stack, played by tests) drives
// it through the members below: it posts commands and reads their answers,
// fills transfer rings and rings doorbells, and watches port changes and
// transfer completions, all through queues of its own, so the driver never
// sees a callback inside its locks.
//
// One controller at a time; a new one may be made after destroy(). All
// members are callable from any thread.
#include "platform/usbhost/HostController.h"
#include "platform/usbhost/HostRegistry.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

// The calls that can be made to fail.
enum class HostCall {
    CreateController,
    GetPortStateMachine,
    CreateDeviceStateMachine,
    CreateEndpointStateMachine,
    InspectCommand,
    RespondToCommand,
    UpdateLinkState,
    ProcessDoorbell,
    EnqueueCompletion,
};

enum class SimControllerState { Off, On, Running, Paused };

struct SimPortState {
    bool powered = false;
    bool connected = false;
    uint8_t linkState = kHostLinkRxDetect;
    uint8_t speed = kHostSpeedNone;
};

// The answer that the operating-system side receives for one command.
struct HostAnswer {
    HostMessage command;
    int status = 0;
    uint8_t deviceAddress = 0; // device create
    SimPortState port;         // port commands: the port after the answer
};

struct PortChange {
    uint8_t port = 0;
    SimPortState state;
};

struct TransferCompletion {
    uint8_t deviceAddress = 0;
    uint8_t endpointAddress = 0;
    HostMessage message; // as it was in the ring (valid bit set)
    int status = 0;
    uint32_t length = 0;
};

class SimulatedHost : public HostControllerFactory {
public:
    // answerBound: how long a posted command may wait for its answer.
    explicit SimulatedHost(std::chrono::milliseconds answerBound = std::chrono::seconds(15));
    ~SimulatedHost() override;
    SimulatedHost(const SimulatedHost&) = delete;
    SimulatedHost& operator=(const SimulatedHost&) = delete;

    std::unique_ptr<HostControllerInterface> createController(const uint8_t* capabilities, size_t size,
                                                              HostControllerHandlers handlers,
                                                              HostError& error) override;

    // Makes the next `count` calls of that kind fail with error (inspect
    // refuses). commandType limits inspect and respond faults to one
    // command type; -1 matches every call.
    void injectFault(HostCall call, const HostError& error, unsigned count = 1, int commandType = -1);

    // ---- the operating-system side ----
    bool hasController() const;
    uint64_t controllerId() const; // 0 without a controller
    unsigned portCount() const;

    // Queues a command for the command handler; a ticket to wait on, 0
    // without a controller. pointee, when given, is what the command's words
    // point to (an endpoint create's descriptor): kept until the handler
    // that has the command returns, or the command is dropped, so that the
    // sender may give up on the command and go. (A command's pointers are
    // the handler's only while it runs.)
    uint64_t postCommand(const HostMessage& command, std::shared_ptr<const void> pointee = nullptr);
    // The answer of a ticket; false when none came within timeout.
    bool waitAnswer(uint64_t ticket, HostAnswer& out, std::chrono::milliseconds timeout);
    // The sender gives up on a posted command: still queued, it is dropped
    // and never handled; a handler that has it is waited for, at most
    // timeout (it may wait for something its sender holds).
    void withdrawCommand(uint64_t ticket, std::chrono::milliseconds timeout);
    // Posts and waits; false (and a recorded fault) when no answer came.
    bool command(const HostMessage& command, HostAnswer& out,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Queues doorbells, delivered in one call of the doorbell handler.
    bool ringDoorbells(const std::vector<uint32_t>& doorbells);
    // Queues an interest message (kHostMessageControllerException, ...).
    bool postInterest(uint32_t messageType, void* argument);

    // Appends a message to an endpoint's transfer ring (valid bit set);
    // false when the endpoint does not exist. memory, when given, is what
    // its buffer word points into: kept for as long as the driver may still
    // write there, until the transfer is completed or the endpoint and
    // every state machine of it are gone, so that the operating-system side
    // may forget a transfer that will never complete.
    bool queueTransfer(uint8_t deviceAddress, uint8_t endpointAddress, HostMessage message,
                       std::shared_ptr<void> memory = nullptr);
    bool waitCompletion(TransferCompletion& out, std::chrono::milliseconds timeout);
    bool waitPortChange(PortChange& out, std::chrono::milliseconds timeout);

    SimControllerState controllerState() const;
    SimPortState portState(uint8_t port) const;
    bool deviceExists(uint8_t deviceAddress) const;
    // -1 when the endpoint does not exist.
    int endpointState(uint8_t deviceAddress, uint8_t endpointAddress) const;
    // The ring entries an endpoint still keeps (those at and after its
    // dequeue position); 0 when it does not exist. For tests of long runs.
    size_t storedTransfers(uint8_t deviceAddress, uint8_t endpointAddress) const;

    // The machine's device registry; the storage side attaches disks here.
    HostRegistry& registry();
    std::shared_ptr<HostRegistry> sharedRegistry();

    // Protocol faults seen so far (double answers, answers missing past the
    // bound, answers to commands never posted, a connect on a port without
    // power), in order.
    std::vector<std::string> faults() const;
    void clearFaults();
    // Commands of this type that the driver leaves unanswered by design
    // (frame number, types it does not handle) are not faults from now on;
    // a second answer to one still is.
    void expectUnanswered(uint8_t commandType);

    struct Core; // the shared state; internal to SimulatedHost.cpp

private:
    std::shared_ptr<Core> core;
};

#pragma once
// The user-space USB host-controller interface that the client driver builds
// its virtual controller on. The operating system's USB stack talks to a
// controller through 16-byte messages: it posts commands (controller, port,
// device and endpoint commands) and rings doorbells; the framework hands each
// to the handlers given at creation, on its own serial queue, in the order
// posted. Every command is answered exactly once, through the state machine
// that the command names (inspect, then respond). Transfers live on each
// endpoint's transfer ring, which the operating-system side fills; the
// driver completes the current message and the ring moves on.
//
// State machines are shared objects: the controller keeps them and hands out
// shared references; after destroy() every call on them fails with
// kHostErrorDestroyed, so a stale reference is harmless.
//
// Every call may be made from any thread. No call reports back into the
// caller synchronously: port changes, answers and completions go to the
// operating-system side on its own queues, so callers may hold their own
// locks across these calls.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// One controller message: commands, doorbell-driven transfers and the
// capability records that create a controller.
struct HostMessage {
    uint32_t control = 0; // bits 0-5 type; bit 15 valid; capabilities: bits 16-19 port number / count
    uint32_t data0 = 0;
    uint64_t data1 = 0;

    uint8_t type() const { return static_cast<uint8_t>(control & 0x3f); }
    bool valid() const { return (control & kValid) != 0; }
    bool operator==(const HostMessage& other) const
    {
        return control == other.control && data0 == other.data0 && data1 == other.data1;
    }
    bool operator!=(const HostMessage& other) const { return !(*this == other); }

    static constexpr uint32_t kValid = 1u << 15;
};

constexpr size_t kHostMessageSize = 16;
// Writes the 16 little-endian bytes of a message (capability lists).
void putHostMessage(uint8_t* out, const HostMessage& message);
HostMessage getHostMessage(const uint8_t* in);

// Message types (control word bits 0-5).
enum HostMessageType : uint8_t {
    kHostControllerCapabilities = 0x00,
    kHostPortCapabilities = 0x01,
    kHostControllerPowerOn = 0x10,
    kHostControllerPowerOff = 0x11,
    kHostControllerStart = 0x12,
    kHostControllerPause = 0x13,
    kHostControllerFrameNumber = 0x14,
    kHostPortPowerOn = 0x18,
    kHostPortPowerOff = 0x19,
    kHostPortResume = 0x1a,
    kHostPortSuspend = 0x1b,
    kHostPortReset = 0x1c,
    kHostPortDisable = 0x1d,
    kHostPortStatus = 0x1e,
    kHostDeviceCreate = 0x20,
    kHostDeviceDestroy = 0x21,
    kHostDeviceStart = 0x22,
    kHostDevicePause = 0x23,
    kHostDeviceUpdate = 0x24,
    kHostEndpointCreate = 0x28,
    kHostEndpointDestroy = 0x29,
    kHostEndpointResume = 0x2a,
    kHostEndpointPause = 0x2b,
    kHostEndpointUpdate = 0x2c,
    kHostEndpointReset = 0x2d,
    kHostEndpointSetNextTransfer = 0x2e,
    kHostSetupTransfer = 0x38,
    kHostNormalTransfer = 0x39,
    kHostStatusTransfer = 0x3a,
    kHostIsochronousTransfer = 0x3b,
};

// "PortReset" for 0x1c; "Unknown(0x15)" for a number without a name.
std::string hostMessageTypeName(uint8_t type);

// Command fields: data0 bits 0-3 the port (port commands, device create);
// bits 0-7 the device address (device and endpoint commands, doorbells);
// bits 8-15 the endpoint address (bit 15 = IN). Endpoint create carries the
// address of a USB descriptor in data1 (an endpoint descriptor, or a
// configuration descriptor whose first endpoint is meant); set next transfer
// carries the new ring index in data1.
inline uint8_t commandPort(const HostMessage& m) { return static_cast<uint8_t>(m.data0 & 0xf); }
inline uint8_t commandDevice(const HostMessage& m) { return static_cast<uint8_t>(m.data0 & 0xff); }
inline uint8_t commandEndpoint(const HostMessage& m) { return static_cast<uint8_t>((m.data0 >> 8) & 0xff); }
// Doorbell value: bits 0-7 device address, 8-15 endpoint address, 16-31 stream id.
inline uint32_t makeDoorbell(uint8_t device, uint8_t endpoint, uint16_t stream = 0)
{
    return device | (static_cast<uint32_t>(endpoint) << 8) | (static_cast<uint32_t>(stream) << 16);
}

// Completion status of an answer or a transfer.
enum HostStatus : int {
    kHostStatusSuccess = 1,
    kHostStatusOffline = 2, // the device is gone
    kHostStatusTimeout = 5,
    kHostStatusStopped = 7, // aborted
    kHostStatusStall = 11,
    kHostStatusError = 13,
};

// Port link states that the driver reports.
enum HostLinkState : uint8_t {
    kHostLinkU0 = 0,        // enabled, carries traffic
    kHostLinkU3 = 3,        // suspended
    kHostLinkDisabled = 4,
    kHostLinkRxDetect = 5,  // powered, no device enabled
};

// Port speed codes.
enum HostSpeed : uint8_t {
    kHostSpeedNone = 0,
    kHostSpeedFull = 1,
    kHostSpeedLow = 2,
    kHostSpeedHigh = 3,
    kHostSpeedSuper = 4,
};

// Endpoint states; only an active endpoint carries transfers.
enum HostEndpointState : uint8_t {
    kHostEndpointIdle = 0,
    kHostEndpointPaused = 1,
    kHostEndpointHalted = 2,
    kHostEndpointActive = 3,
};

// Interest message types delivered to the interest handler.
constexpr uint32_t kHostMessageControllerException = 0xE0005002;

// Error codes of the framework; injected faults carry the code they are given.
enum HostErrorCode : long {
    kHostErrorNone = 0,
    kHostErrorBadArgument = 1,
    kHostErrorBadState = 2,     // the command or call does not fit the state machine's state
    kHostErrorNotOutstanding = 3, // an answer to a command that is not waiting for one
    kHostErrorDestroyed = 4,    // the controller has been destroyed
};

struct HostError {
    long code = kHostErrorNone;
    std::string description;
    std::string failureReason;
};

// The first descriptor of the given type after `current` (or after the
// configuration descriptor itself when current is null), walking only inside
// the configuration's total length; null when none, or when a descriptor of
// length 0 or one that runs past the end is met.
const uint8_t* nextDescriptorWithType(const uint8_t* configuration, const uint8_t* current, uint8_t type);

// The endpoint descriptor that an endpoint create names in data1: the
// descriptor itself, or the first endpoint inside a configuration
// descriptor; null when there is none, or it is shorter than 7 bytes.
const uint8_t* endpointDescriptorOf(const HostMessage& command);

// Every state machine answers commands of its own kind: the controller
// 0x10-0x17, a port 0x18-0x1f, a device 0x20-0x27, an endpoint 0x28-0x2f.
class HostStateMachine {
public:
    virtual ~HostStateMachine() = default;
    // True when the command may be carried out now. False with error filled
    // when it may not (wrong state, wrong kind, not this machine's target).
    virtual bool inspectCommand(const HostMessage& command, HostError& error) = 0;
    // Answers the command with a HostStatus; on kHostStatusSuccess the state
    // changes that the command names take effect. False (error filled) when
    // the answer cannot be given: not this machine's command, no such
    // command waiting, or the controller is gone. The command then stays
    // unanswered.
    virtual bool respondToCommand(const HostMessage& command, int status, HostError& error) = 0;
};

class HostPortStateMachine : public HostStateMachine {
public:
    virtual uint8_t port() const = 0;
    // Power and connection as the driver sees them; each change is reported
    // to the operating-system side asynchronously.
    virtual void setPowered(bool powered) = 0;
    virtual void setConnected(bool connected) = 0;
    // Link state and speed after a reset or when a device leaves; fails when
    // the port is not powered or the controller is gone. inhibitChange keeps
    // the operating system from seeing the change as a port event.
    virtual bool updateLinkState(uint8_t linkState, uint8_t speed, bool inhibitChange, HostError& error) = 0;
};

class HostDeviceStateMachine : public HostStateMachine {
public:
    // Answers the device create command with the address the device gets
    // (1 to 127); other commands are answered with respondToCommand.
    virtual bool respondToCommand(const HostMessage& command, int status, uint8_t deviceAddress,
                                  HostError& error) = 0;
    using HostStateMachine::respondToCommand;
};

class HostEndpointStateMachine : public HostStateMachine {
public:
    virtual uint8_t deviceAddress() const = 0;
    virtual uint8_t endpointAddress() const = 0;
    virtual uint8_t endpointState() const = 0; // HostEndpointState
    // Accepts a doorbell for this endpoint: an idle or paused endpoint
    // becomes active. Fails on a halted endpoint, a doorbell naming another
    // endpoint, or a gone controller.
    virtual bool processDoorbell(uint32_t doorbell, HostError& error) = 0;
    // The message at the ring's current place; false when the ring has none
    // there (empty, consumed or not yet valid).
    virtual bool currentTransferMessage(HostMessage& out) const = 0;
    // Completes the current message (it must equal `message`) with a
    // HostStatus and a length; the ring moves to its next message. A stall
    // halts any endpoint but an isochronous one (endpoint 0 included, which
    // the stack then resets); an error halts a bulk or interrupt endpoint.
    // A control transfer that stalls before its status stage halts the
    // endpoint once that stage is completed too. False (error filled) when
    // message is not the current one or the endpoint is not active.
    virtual bool enqueueTransferCompletion(const HostMessage& message, int status, uint32_t length,
                                           HostError& error) = 0;
};

class HostControllerInterface;

// Called on the framework's serial queue, one at a time, in the order posted;
// the next item waits until the handler returns. Every member is optional:
// an item without a handler is dropped (a command then stays unanswered).
// A handler may call any member of the controller and its state machines,
// destroy() included.
struct HostControllerHandlers {
    std::function<void(HostControllerInterface& controller, const HostMessage& command)> command;
    std::function<void(HostControllerInterface& controller, const uint32_t* doorbells, uint32_t count)> doorbell;
    // Framework notices such as kHostMessageControllerException.
    std::function<void(uint32_t messageType, void* argument)> interest;
};

// One controller, made by a HostControllerFactory; owned by whoever created it.
class HostControllerInterface {
public:
    virtual ~HostControllerInterface() = default;

    // Identity of the controller in the device registry (disk look-ups).
    virtual uint64_t registryId() const = 0;
    virtual std::shared_ptr<HostStateMachine> controllerStateMachine() = 0;
    // The state machine of the port that a port command names; null with
    // error filled for a port the controller does not have.
    virtual std::shared_ptr<HostPortStateMachine> getPortStateMachineForCommand(const HostMessage& command,
                                                                                 HostError& error) = 0;
    // A device state machine for a device create command; null with error
    // filled when the named port cannot take a device now.
    virtual std::shared_ptr<HostDeviceStateMachine> createDeviceStateMachine(const HostMessage& command,
                                                                              HostError& error) = 0;
    // An endpoint state machine for an endpoint create command; null with
    // error filled when the device does not exist or the descriptor is bad.
    // The descriptor that data1 points to is read during this call only.
    virtual std::shared_ptr<HostEndpointStateMachine> createEndpointStateMachine(const HostMessage& command,
                                                                                  HostError& error) = 0;
    // Removes every device from the machine and stops the serial queue,
    // waiting for a handler that is running (unless called from inside
    // one): the caller must not hold a lock that a handler may wait for, and
    // must first end any wait a handler may be in. No handler runs
    // afterwards; commands still queued are dropped. A second call does
    // nothing. The destructor calls it.
    virtual void destroy() = 0;
};

// Makes controllers. The capability list is 16-byte records: one controller
// record (type 0, port count in bits 16-19) followed by one port record
// (type 1, port number in bits 16-19) for each port 1..n in order.
class HostControllerFactory {
public:
    virtual ~HostControllerFactory() = default;
    // Null with error filled (code not 0) when the list is malformed or the
    // framework refuses; the handlers are then never called.
    virtual std::unique_ptr<HostControllerInterface> createController(const uint8_t* capabilities, size_t size,
                                                                      HostControllerHandlers handlers,
                                                                      HostError& error) = 0;
};

// The commands of the operating system's USB stack to the virtual
// controller: controller, port and device commands. Every command that is
// handled is answered through the state machine it names (inspect, then
// status 1 or 13); a state machine that cannot be had means no answer.
#include "usbdriver/OSX11ClientDriver.h"

#include "connection/DriverMessages.h"

#include <wx/log.h>

// The return value says whether the answer went out, not whether the command was accepted; status
// tells that. A refused command whose answer is delivered gives true with status kHostStatusError.
// Only on false does error hold something to log, and status then tells the caller which of its
// two texts fits.
bool inspectAndRespond(HostStateMachine& machine, const HostMessage& command, int& status, HostError& error)
{
    // The reason for a refusal ends here. Callers print error as the cause of a failed answer, so
    // the two must not share one object.
    HostError refusal;
    status = machine.inspectCommand(command, refusal) ? kHostStatusSuccess : kHostStatusError;
    return machine.respondToCommand(command, status, error);
}

namespace {

// The log texts of a port command that only needs the framework's
// book-keeping.
struct PortCommandTexts {
    // These texts are used as format strings, so their conversions must follow the order given
    // here: the code (%ld) stands before the port (%d) in this one, after it in the next, and the
    // last takes no port at all.
    const char* noStateMachine; // code, port, description, reason
    const char* successFailed;  // port, code, description, reason
    const char* refusalFailed;  // code, description, reason
};

} // namespace

// Sorts a command by its type and hands it to one handler, which owns the answer; nothing is
// reported back from here. Most handlers run to their end on the calling thread, so a slow one
// such as handlePortReset holds up the commands behind it. Endpoint commands other than most
// pauses go to the endpoint's worker instead.
void OSX11ClientDriver::commandHandler(HostControllerInterface& controller, const HostMessage& command)
{
    const uint8_t type = command.type();
    switch (type) {
    case kHostControllerPowerOn: handleControllerPowerOn(controller, command); break;
    case kHostControllerStart: handleControllerStart(controller, command); break;
    case kHostControllerPause: handleControllerPause(controller, command); break;
    case kHostControllerFrameNumber: handleControllerFrameNumber(controller, command); break;
    case kHostPortPowerOn: handlePortPowerOn(controller, command); break;
    case kHostPortPowerOff: handlePortPowerOff(controller, command); break;
    // Resume and suspend need the same inspection and answer, so they share a handler; a failed
    // resume is logged with the SUSPEND texts.
    case kHostPortResume:
    case kHostPortSuspend: handlePortSuspend(controller, command); break;
    case kHostPortReset: handlePortReset(controller, command); break;
    case kHostPortDisable: handlePortDisable(controller, command); break;
    case kHostPortStatus: handlePortStatus(controller, command); break;
    case kHostDeviceCreate: handleDeviceCreate(controller, command); break;
    case kHostDeviceDestroy: handleDeviceDestroy(controller, command); break;
    case kHostEndpointCreate: handleEndpointCreate(controller, command); break;
    case kHostEndpointPause:
        // Endpoint 0 pauses in turn with its doorbells; any other endpoint
        // at once, since a transfer of it may wait for the hub for ever.
        if (commandEndpoint(command) == 0) {
            queueEndpointCommand(command);
        } else if (std::shared_ptr<VirtualEndpoint> endpoint =
                       findEndpoint(commandDevice(command), commandEndpoint(command))) {
            // The shared pointer in the condition keeps the endpoint alive for the whole call,
            // even if another thread takes it out of the table meanwhile.
            handleEndpointPause(*endpoint, command);
        } else {
            wxLogMessage("ep 0x%02x PAUSE for device %u, which has no such endpoint",
                         static_cast<unsigned>(commandEndpoint(command)), static_cast<unsigned>(commandDevice(command)));
        }
        break;
    // These may run only after the doorbells queued before them, so they join the same queue and
    // are answered later on the worker's thread.
    case kHostEndpointDestroy:
    case kHostEndpointUpdate:
    case kHostEndpointReset:
    case kHostEndpointSetNextTransfer: queueEndpointCommand(command); break;
    // A type without a case gets a log line and no answer. A new command needs a case here as well
    // as its handler.
    default:
        wxLogMessage("Unhandled control request %s", hostMessageTypeName(type));
        break;
    }
}

// --- controller -------------------------------------------------------------------------

namespace {

// Shared by the controller commands that need only the framework's consent. Both texts take code,
// description and reason in that order, since one call below prints either of them.
void answerControllerCommand(HostControllerInterface& controller, const HostMessage& command,
                             const char* successFailed, const char* refusalFailed)
{
    // Without a controller state machine the command is dropped with no log line, unlike the port
    // commands, which report it.
    std::shared_ptr<HostStateMachine> machine = controller.controllerStateMachine();
    if (!machine)
        return;
    int status = 0;
    HostError error;
    // True covers a delivered refusal as well as a delivered success, so neither is logged; only
    // an answer that failed goes on to the next line.
    if (inspectAndRespond(*machine, command, status, error))
        return;
    wxLogMessage(status == kHostStatusSuccess ? successFailed : refusalFailed, error.code, error.description,
                 error.failureReason);
}

} // namespace

// No entry of portTable changes here: ports get their power one by one through handlePortPowerOn.
void OSX11ClientDriver::handleControllerPowerOn(HostControllerInterface& controller, const HostMessage& command)
{
    answerControllerCommand(controller, command, "Controller -> power on FAILED Error %ld , %s (%s)",
                            "powerON !inspectCommand -> respondToCommand returned Error %ld , %s (%s)");
}

// Starts no worker thread; those come with each endpoint in handleEndpointCreate.
void OSX11ClientDriver::handleControllerStart(HostControllerInterface& controller, const HostMessage& command)
{
    answerControllerCommand(controller, command, "Controller -> start FAILED Error %ld , %s (%s)",
                            "controller start !inspectCommand -> respondToCommand returned Error %ld , %s (%s)");
}

// Stops no endpoint by itself; running transfers end through the endpoint pauses handled in
// commandHandler.
void OSX11ClientDriver::handleControllerPause(HostControllerInterface& controller, const HostMessage& command)
{
    answerControllerCommand(controller, command, "Controller -> pause FAILED Error %ld , %s (%s)",
                            "controller pause !inspectCommand -> respondToCommand returned Error %ld , %s (%s)");
}

// Left unanswered: the stack's own time-out applies.
void OSX11ClientDriver::handleControllerFrameNumber(HostControllerInterface&, const HostMessage&)
{
    wxLogError("%s !!", "handleControllerFrameNumber");
}

// --- ports ------------------------------------------------------------------------------------

namespace {

// For port commands that change nothing in portTable. The port number serves only the log here and
// never indexes the table, which is why it is not checked against kVirtualPortCount.
void answerPortCommand(HostControllerInterface& controller, const HostMessage& command, const PortCommandTexts& texts)
{
    const int port = commandPort(command);
    HostError error;
    // The machine is asked for anew with each command, so this path does not depend on the one
    // handlePortPowerOn keeps in portTable.
    std::shared_ptr<HostPortStateMachine> machine = controller.getPortStateMachineForCommand(command, error);
    if (!machine) {
        wxLogMessage(texts.noStateMachine, error.code, port, error.description, error.failureReason);
        return;
    }
    int status = 0;
    // error is used again for the answer; what the lookup left in it no longer matters once a
    // machine has been found.
    if (inspectAndRespond(*machine, command, status, error))
        return;
    if (status == kHostStatusSuccess)
        wxLogMessage(texts.successFailed, port, error.code, error.description, error.failureReason);
    else
        wxLogMessage(texts.refusalFailed, error.code, error.description, error.failureReason);
}

} // namespace

// Keeps the port's state machine in portTable, where handlePortPowerOff and handleDeviceDestroy
// pick it up later, and marks the port powered if the inspection accepts the command. The table is
// changed before the answer is given, and a failed answer does not undo it.
void OSX11ClientDriver::handlePortPowerOn(HostControllerInterface& controller, const HostMessage& command)
{
    // The whole command under the lock: a bind must not see a port half
    // powered.
    std::lock_guard<std::mutex> lock(portTableMutex);
    // Ports count from 1 and index the table directly, so 0 and numbers above kVirtualPortCount
    // give a null entry instead of a reach outside the valid ports.
    const uint8_t p = commandPort(command);
    VirtualPort* port = p >= 1 && p <= kVirtualPortCount ? &portTable[p] : nullptr;
    HostError error;
    std::shared_ptr<HostPortStateMachine> machine = controller.getPortStateMachineForCommand(command, error);
    // Stored before the inspection and even when null: a refused command still leaves its machine
    // here, and a failed lookup clears an earlier one. Users of the field must therefore check it.
    if (port != nullptr)
        port->portStateMachine = machine;
    if (!machine || port == nullptr) {
        wxLogMessage("Error %ld getting the port %d (ON) state machine, %s (%s)", error.code, static_cast<int>(p),
                     error.description, error.failureReason);
        return;
    }
    HostError refusal;
    if (machine->inspectCommand(command, refusal)) {
        // An assignment, not an added bit: whatever device state the entry showed before is gone,
        // and the port counts as powered and empty.
        port->portStatus = kPortStatusPowered;
        port->powered = true;
        // The framework's view of the port is set before the answer, so the stack finds the port
        // powered as soon as it learns of the success.
        machine->setPowered(true);
        if (!machine->respondToCommand(command, kHostStatusSuccess, error))
            wxLogMessage("%s %d respondToCommand returned error %ld, %s (%s)", "handlePortPowerOn",
                         static_cast<int>(p), error.code, error.description, error.failureReason);
    } else if (!machine->respondToCommand(command, kHostStatusError, error)) {
        wxLogMessage("%s %d !inspectCommand -> respondToCommand returned error %ld, %s (%s)", "handlePortPowerOn",
                     static_cast<int>(p), error.code, error.description, error.failureReason);
    }
}

// Works with two references to the port's state machine: the one fetched for this command gives
// the answer, and the one stored at power on has its powered state cleared.
void OSX11ClientDriver::handlePortPowerOff(HostControllerInterface& controller, const HostMessage& command)
{
    const uint8_t p = commandPort(command);
    HostError error;
    std::shared_ptr<HostPortStateMachine> machine = controller.getPortStateMachineForCommand(command, error);
    if (!machine) {
        wxLogMessage("Error %ld getting the port %d (OFF) state machine, %s (%s)", error.code, static_cast<int>(p),
                     error.description, error.failureReason);
        return;
    }
    HostError refusal;
    if (machine->inspectCommand(command, refusal)) {
        // Taken only once the command is accepted, as a refusal touches no table. It is held
        // through the answer, so that a bind cannot come between the change of the port and the
        // word to the stack.
        std::lock_guard<std::mutex> lock(portTableMutex);
        // A port number outside the table skips only the book-keeping; the command is still
        // answered below through its own state machine.
        if (p >= 1 && p <= kVirtualPortCount) {
            VirtualPort& port = portTable[p];
            // May be null, since handlePortPowerOn stores the result of a failed lookup too.
            if (port.portStateMachine)
                port.portStateMachine->setPowered(false);
            port.powered = false;
        }
        if (!machine->respondToCommand(command, kHostStatusSuccess, error))
            wxLogMessage("Port %d -> OFF FAILED respondToCommand returned Error %ld , %s (%s)", static_cast<int>(p),
                         error.code, error.description, error.failureReason);
    } else if (!machine->respondToCommand(command, kHostStatusError, error)) {
        wxLogMessage("Port %d -> OFF !inspectCommand -> respondToCommand returned Error %ld , %s (%s)",
                     static_cast<int>(p), error.code, error.description, error.failureReason);
    }
}

// Serves suspend and resume alike. Nothing is sent to the hub and no endpoint is stopped here;
// only the framework's own port state is concerned.
void OSX11ClientDriver::handlePortSuspend(HostControllerInterface& controller, const HostMessage& command)
{
    static const PortCommandTexts texts = {
        "Error %ld getting the port %d (SUSPEND state machine, %s (%s)",
        "Port %d -> SUSPEND FAILED respondToCommand returned Error %ld , %s (%s)",
        "Port suspend !inspectCommand -> respondToCommand returned Error %ld , %s (%s)",
    };
    answerPortCommand(controller, command, texts);
}

// The entry in portTable stays as it is, so a bound device keeps its ids and its state machine
// through a disable.
void OSX11ClientDriver::handlePortDisable(HostControllerInterface& controller, const HostMessage& command)
{
    static const PortCommandTexts texts = {
        "Error %ld getting the port %d (DISABLE) state machine, %s (%s)",
        "Port %d -> DISABLE FAILED respondToCommand returned Error %ld , %s (%s)",
        "Port disable !inspectCommand -> respondToCommand returned Error %ld , %s (%s)",
    };
    answerPortCommand(controller, command, texts);
}

// The answer carries only success or error. The link state and speed reach the framework
// separately, through updateLinkState as in handlePortReset.
void OSX11ClientDriver::handlePortStatus(HostControllerInterface& controller, const HostMessage& command)
{
    static const PortCommandTexts texts = {
        "Error %ld getting the port %d (STATUS) state machine, %s (%s)",
        "Port %d -> STATUS FAILED respondToCommand returned Error %ld , %s (%s)",
        "Port status !inspectCommand -> respondToCommand returned Error %ld , %s (%s)",
    };
    answerPortCommand(controller, command, texts);
}

// Blocks the command path until the hub has reset the device, at most the
// port-reset time-out; the outcome does not change the answer.
void OSX11ClientDriver::handlePortReset(HostControllerInterface& controller, const HostMessage& command)
{
    const uint8_t p = commandPort(command);
    HostError error;
    std::shared_ptr<HostPortStateMachine> machine = controller.getPortStateMachineForCommand(command, error);
    // The range counts here, unlike in answerPortCommand, because p indexes portTable further
    // down.
    if (!machine || p < 1 || p > kVirtualPortCount) {
        wxLogMessage("Error %ld getting the port %d (RESET) state machine, %s (%s)", error.code, static_cast<int>(p),
                     error.description, error.failureReason);
        return;
    }
    HostError refusal;
    // A refusal is answered before any request goes out, so the device is not reset for a command
    // the framework turned down.
    if (!machine->inspectCommand(command, refusal)) {
        if (!machine->respondToCommand(command, kHostStatusError, error))
            wxLogMessage("Port %d -> RESET !inspectCommand -> respondToCommand returned Error %ld , %s (%s)",
                         static_cast<int>(p), error.code, error.description, error.failureReason);
        return;
    }

    uint16_t connectionId = 0;
    uint32_t serverAddress = 0;
    bool attached = false;
    {
        // The ids are copied so that the lock can go before the request. The wait may last the
        // whole port-reset time-out, and each bind or command that needs the table would be stuck
        // behind it.
        std::lock_guard<std::mutex> lock(portTableMutex);
        connectionId = portTable[p].connectionId;
        serverAddress = portTable[p].serverAddress;
        attached = portTable[p].attached;
    }
    // A device that has left is not reset at its hub; the ids are its last.
    RequestResult result;
    // Set beforehand for the case that no request is sent: with no device attached the kind is
    // neither TimedOut nor Replied, so both warnings below are passed over and the command goes on
    // to its success.
    result.kind = RequestResult::Aborted;
    if (attached)
        result = sendRequestAndWait(buildPortReset(serverAddress), connectionId, getTimeouts().portReset, p, -1);
    if (result.kind == RequestResult::TimedOut) {
        wxLogMessage("Warning: Port %d reset did not complete in time.", static_cast<int>(p));
    } else if (result.kind == RequestResult::Replied) {
        const int32_t status = statusOfReply(result.reply);
        if (status != 0)
            wxLogMessage("Warning: Port %u failed to reset (error %d)", static_cast<unsigned>(p), static_cast<int>(status));
    }

    // The value for an empty port, kept unless a device is attached now. If one was there before
    // the wait but left during it, the link state and speed are worked out from kPortStatusPowered
    // alone, not from the status the device had when the reset began.
    uint32_t portStatus = kPortStatusPowered;
    {
        // The device may have left during the wait: its port shows none.
        std::lock_guard<std::mutex> lock(portTableMutex);
        if (portTable[p].attached)
            portStatus = portTable[p].portStatus;
    }
    // The link must be up to date before the answer, because the stack goes on with the port as
    // soon as the reset is reported done. If the update fails, the command is left without an
    // answer.
    if (!machine->updateLinkState(portLinkState(portStatus), portSpeed(portStatus), false, error)) {
        wxLogMessage("Port RESET update link state returned Error %ld , %s (%s)", error.code, error.description,
                     error.failureReason);
        return;
    }
    if (!machine->respondToCommand(command, kHostStatusSuccess, error))
        wxLogMessage("Port %d -> RESET FAILED respondToCommand returned Error %ld , %s (%s)", static_cast<int>(p),
                     error.code, error.description, error.failureReason);
}

// --- devices -------------------------------------------------------------------------------------

// A device's local USB address is its port number.
void OSX11ClientDriver::handleDeviceCreate(HostControllerInterface& controller, const HostMessage& command)
{
    const uint8_t p = commandPort(command);
    const bool onPort = p >= 1 && p <= kVirtualPortCount;
    HostError error;
    std::shared_ptr<HostDeviceStateMachine> machine = controller.createDeviceStateMachine(command, error);
    // Two failures become one here: no state machine from the framework, or a port outside the
    // table. In both, machine is null from here on, and that is what the later steps test.
    if (!machine || !onPort) {
        // If the framework made a machine for a port that is out of range, error is still empty;
        // it is filled so that the log names a cause. With p equal to kVirtualPortCount + 1, for
        // example, the line says "No such port" and gives that number.
        if (error.code == kHostErrorNone)
            error = HostError{kHostErrorBadArgument, "No such port", std::to_string(p)};
        wxLogMessage("DeviceCreate (port %u) Error %ld , %s (%s)", static_cast<unsigned>(p), error.code,
                     error.description, error.failureReason);
        machine.reset();
    }
    bool attached = false;
    uint16_t connectionId = 0;
    uint32_t serverAddress = 0;
    if (onPort) {
        // Looked at and stored under one lock: an unbind either comes first
        // (and freed the port) or sees the device and leaves the port to
        // its destroy.
        std::lock_guard<std::mutex> lock(portTableMutex);
        VirtualPort& port = portTable[p];
        attached = port.attached;
        // A null machine is stored as well, which clears one left from an earlier device. A valid
        // machine is held back only when no device is attached, as the port may by then belong to
        // the next bind.
        if (attached || !machine)
            port.deviceStateMachine = machine;
        connectionId = port.connectionId;
        serverAddress = port.serverAddress;
    }
    if (machine && !attached) {
        // Its device left before the stack created it; the port may be
        // free already, or another device's.
        wxLogMessage("DeviceCreate (port %u) for a device that has left", static_cast<unsigned>(p));
        // Refused rather than dropped, because a machine to answer through exists. It was not
        // stored, so the table needs no undoing.
        if (!machine->respondToCommand(command, kHostStatusError, p, error))
            wxLogMessage("DeviceCreate respondToCommand error %ld , %s (%s)", error.code, error.description,
                         error.failureReason);
        return;
    }
    // Without a state machine there is nothing to answer through.
    if (!machine || !machine->respondToCommand(command, kHostStatusSuccess, p, error)) {
        if (onPort) {
            std::lock_guard<std::mutex> lock(portTableMutex);
            VirtualPort& port = portTable[p];
            // The lock was free during the answer, so the entry may have changed; only this call's
            // own machine is taken back. The test also holds when creation failed: null was
            // stored, null is compared with null, and a port whose device has left is freed just
            // the same.
            if (port.deviceStateMachine == machine) {
                port.deviceStateMachine.reset();
                // An unbind meanwhile left the port to a destroy that will
                // not come now.
                if (!port.attached)
                    port.portStatus = kPortStatusPowered;
            }
        }
        wxLogMessage("DeviceCreate respondToCommand error %ld , %s (%s)", error.code, error.description,
                     error.failureReason);
        return;
    }
    // Comes after the delivered success, so that no local address is announced for a device the
    // stack does not have. The message ties the device's address at its server to p and goes
    // through the driver's own receive path, as if it had come over the device's connection.
    MessagePtr local = buildDeviceLocalAddress(serverAddress, p);
    if (local)
        handleDriverRxMsg(std::move(local), connectionId);
}

// Answers first and cleans up afterwards, in this order: the port entry, the endpoints, then the
// link state. A refused command or a failed answer returns before any of that, so the device stays
// whole.
void OSX11ClientDriver::handleDeviceDestroy(HostControllerInterface&, const HostMessage& command)
{
    // The command names a device, not a port, but the two numbers are equal, since
    // handleDeviceCreate gives the port number as the address.
    const uint8_t p = commandDevice(command);
    if (p < 1 || p > kVirtualPortCount) {
        wxLogMessage("DeviceDestroy for device %u, which no port has", static_cast<unsigned>(p));
        return;
    }
    std::shared_ptr<HostDeviceStateMachine> machine;
    {
        // The copied pointer keeps the machine alive after the lock is released, so the inspection
        // and the answer below run without holding up other users of the table.
        std::lock_guard<std::mutex> lock(portTableMutex);
        machine = portTable[p].deviceStateMachine;
    }
    if (!machine) {
        wxLogMessage("DeviceDestroy for device %u, which has no device state machine", static_cast<unsigned>(p));
        return;
    }
    HostError error;
    HostError refusal;
    if (!machine->inspectCommand(command, refusal)) {
        if (!machine->respondToCommand(command, kHostStatusError, error))
            wxLogMessage("DeviceDestroy !inspectCommand ->respondToCommand. Error %ld, %s (%s)", error.code,
                         error.description, error.failureReason);
        return;
    }
    if (!machine->respondToCommand(command, kHostStatusSuccess, error)) {
        // The port stays in use.
        wxLogMessage("deviceDestroy (port %u) respondToCommand returned Error %ld , %s (%s)", static_cast<unsigned>(p),
                     error.code, error.description, error.failureReason);
        return;
    }
    std::shared_ptr<HostPortStateMachine> portMachine;
    {
        std::lock_guard<std::mutex> lock(portTableMutex);
        // Dropped only now, as the answer above had to go through this machine.
        portTable[p].deviceStateMachine.reset();
        portTable[p].portStatus = kPortStatusPowered; // free again for the next bind
        portMachine = portTable[p].portStateMachine;
    }
    // The framework takes the device's endpoints with it; a worker left
    // behind would wait for ever, and the next device on the port would
    // find its record.
    std::vector<std::shared_ptr<VirtualEndpoint>> left;
    {
        // Endpoints have their own mutex, apart from the other fields of a port, and the two locks
        // are not held together here. Moving the pointers out empties the slots, so the next
        // device on this port starts with none.
        std::lock_guard<std::mutex> lock(endpointTableMutex);
        for (auto& direction : portTable[p].endpoints)
            for (auto& endpoint : direction)
                if (endpoint)
                    left.push_back(std::move(endpoint));
    }
    // Done after the lock is released: retireEndpoint waits for the endpoint to become idle, and
    // handleEndpointCreate needs the same mutex for any other device.
    for (const auto& endpoint : left)
        retireEndpoint(endpoint);
    // A missing port machine is turned into an error so that one log line serves both failures.
    // Otherwise the link goes back to a port with no device and no speed. The destroy has been
    // answered already, so a failure here is only logged.
    if (!portMachine) {
        error = HostError{kHostErrorBadState, "The port has no state machine", std::to_string(p)};
    } else if (portMachine->updateLinkState(kHostLinkRxDetect, kHostSpeedNone, false, error)) {
        return;
    }
    wxLogMessage("Failed to reset link state on device destroy, Error %ld , %s (%s)", error.code, error.description,
                 error.failureReason);
}

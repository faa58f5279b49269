// The endpoint commands of the operating system's USB stack: create makes a
// fresh endpoint life with its own worker; destroy, update, reset and set
// next transfer are queued to that worker, in turn with the endpoint's
// doorbells; a pause of any endpoint but 0 is handled at once on the command
// path, since it must end a transfer that may wait for the hub for ever.
#include "usbdriver/OSX11ClientDriver.h"

#include "connection/DriverMessages.h"

#include <wx/log.h>

namespace {

// The size of a standard USB endpoint descriptor, and the number of bytes each endpoint keeps of
// it. The endpoint address is the byte at index 2.
constexpr uint8_t kEndpointDescriptorLength = 7;

// The answer of an endpoint command that only needs the framework's
// book-keeping, and the line when it could not be given.
void answerEndpointCommand(HostEndpointStateMachine& machine, const HostMessage& command, uint8_t endpointAddress,
                           const char* successFailed, const char* refusalFailed)
{
    // Works like answerPortCommand, but the state machine comes with the endpoint and is there
    // already, so there is no lookup that could fail. Both texts begin with the endpoint address,
    // then code, description and reason.
    int status = 0;
    HostError error;
    if (inspectAndRespond(machine, command, status, error))
        return;
    wxLogMessage(status == kHostStatusSuccess ? successFailed : refusalFailed, static_cast<unsigned>(endpointAddress),
                 error.code, error.description, error.failureReason);
}

} // namespace

// Reads both ids under one lock, so that they belong to the same device. They are filled in even
// when the result is false and are then those of the last device. The port is not checked here;
// callers must pass one from 1 to kVirtualPortCount.
bool OSX11ClientDriver::portPeer(uint8_t port, uint16_t& connectionId, uint32_t& serverAddress)
{
    std::lock_guard<std::mutex> lock(portTableMutex);
    connectionId = portTable[port].connectionId;
    serverAddress = portTable[port].serverAddress;
    return portTable[port].attached;
}

// The order matters: checks, state machine, table entry, worker, and the answer last. Once the
// stack hears of the success it may ring the endpoint's doorbell or send it commands, and by then
// both the record and its worker must be there.
void OSX11ClientDriver::handleEndpointCreate(HostControllerInterface& controller, const HostMessage& command)
{
    const uint8_t port = commandDevice(command);
    if (port < 1 || port > kVirtualPortCount) {
        wxLogError("CreateEp for device %u, which no port has", static_cast<unsigned>(port));
        return;
    }
    const uint8_t* descriptor = endpointDescriptorOf(command);
    if (descriptor == nullptr) {
        wxLogError("CreateEp without ep descriptor!");
        return;
    }
    // The descriptor comes from the device, through its hub: its address
    // indexes the table, so it must be in range and be the one the command
    // names.
    const uint8_t address = descriptor[2];
    // The mask drops only the direction bit: 0x81 gives 1, while 0x91 gives 17 rather than passing
    // for endpoint 1. The second test compares the whole byte, so a descriptor for 0x81 is refused
    // when the command names 0x01.
    if ((address & 0x7f) >= kEndpointNumbers || address != commandEndpoint(command)) {
        wxLogError("CreateEp ep 0x%02x of the descriptor is not ep 0x%02x of the command", static_cast<unsigned>(address),
                   static_cast<unsigned>(commandEndpoint(command)));
        return;
    }

    HostError error;
    std::shared_ptr<HostEndpointStateMachine> machine = controller.createEndpointStateMachine(command, error);
    if (!machine) {
        wxLogMessage("%s ep 0x%02x creating endpointStateMachine failed error %ld, %s (%s)", "handleEndpointCreate",
                     static_cast<unsigned>(address), error.code, error.description, error.failureReason);
        return;
    }
    // A new record for each creation, so that marks of an earlier life, such as aborting or the
    // count of pauses, do not carry over.
    auto endpoint = std::make_shared<VirtualEndpoint>();
    endpoint->port = port;
    endpoint->endpointAddress = address;
    endpoint->stateMachine = machine;
    std::copy(descriptor, descriptor + kEndpointDescriptorLength, endpoint->descriptor.begin());

    std::shared_ptr<VirtualEndpoint> previous;
    {
        // The old record leaves and the new one enters under a single lock, so another thread sees
        // one or the other but no empty slot in between.
        std::lock_guard<std::mutex> lock(endpointTableMutex);
        std::shared_ptr<VirtualEndpoint>& slot = endpointSlot(port, address);
        previous = std::move(slot);
        slot = endpoint;
    }
    if (previous) {
        wxLogMessage("ep 0x%02x of device %u created again; its earlier life ends", static_cast<unsigned>(address),
                     static_cast<unsigned>(port));
        // Called without the table lock, because it waits for the old worker's transfer to end.
        retireEndpoint(previous);
    }

    std::string failure;
    // Without a worker, queued commands and doorbells would never run, so the record is taken out
    // of the table again and the success below is not given.
    if (!startWorker(endpoint, failure)) {
        releaseSlot(endpoint);
        wxLogError("%s ep 0x%02x no worker thread, %s", "handleEndpointCreate", static_cast<unsigned>(address),
                   failure.c_str());
        return;
    }

    if (!machine->respondToCommand(command, kHostStatusSuccess, error))
        wxLogMessage("%s ep 0x%02x CREATE respondToCommand failed, error %ld , %s (%s)", "handleEndpointCreate",
                     static_cast<unsigned>(address), error.code, error.description, error.failureReason);
}

// Hands the command to the endpoint's worker and returns at once; the answer follows from there. A
// missing endpoint and a refused queue entry share one log line, and neither is answered here, as
// the state machine for it belongs to the endpoint.
void OSX11ClientDriver::queueEndpointCommand(const HostMessage& command)
{
    const uint8_t device = commandDevice(command);
    const uint8_t address = commandEndpoint(command);
    std::shared_ptr<VirtualEndpoint> endpoint = findEndpoint(device, address);
    EndpointWorkItem item;
    item.kind = EndpointWorkItem::Command;
    item.command = command;
    if (!endpoint || !queueWork(*endpoint, item))
        wxLogMessage("%s for ep 0x%02x of device %u, which has no such endpoint",
                     hostMessageTypeName(command.type()).c_str(), static_cast<unsigned>(address),
                     static_cast<unsigned>(device));
}

// Ends an endpoint's life from outside its worker: first no more work, then the running transfer
// is told to give up, then the wait for it. Waiting first could take for ever, since a transfer
// may be waiting for the hub. The aborting mark is not taken back, unlike after a pause, because
// this record is not used again.
void OSX11ClientDriver::retireEndpoint(const std::shared_ptr<VirtualEndpoint>& endpoint)
{
    stopWork(*endpoint);
    {
        std::lock_guard<std::mutex> lock(endpoint->busyMutex);
        endpoint->aborting = true;
    }
    waitEndpointIdle(*endpoint, endpoint->port, endpoint->endpointAddress, std::chrono::milliseconds(0));
}

// Runs on the command path for most endpoints and on the worker for endpoint 0. pauseMutex covers
// the inspection together with the count of pauses, and later the answer, but not the wait in
// between.
void OSX11ClientDriver::handleEndpointPause(VirtualEndpoint& endpoint, const HostMessage& command)
{
    HostEndpointStateMachine& machine = *endpoint.stateMachine;
    const uint8_t address = commandEndpoint(command);
    HostError refusal;
    HostError error;
    std::unique_lock<std::mutex> pauseLock(endpoint.pauseMutex);
    if (!machine.inspectCommand(command, refusal)) {
        if (!machine.respondToCommand(command, kHostStatusError, error)) {
            // Gathered only for the log line: the endpoint's state and the address of its current
            // transfer, or null if it has none.
            HostMessage current;
            const void* transfer = machine.currentTransferMessage(current)
                                       ? reinterpret_cast<const void*>(static_cast<uintptr_t>(current.data1))
                                       : nullptr;
            wxLogMessage("ep 0x%02x (ste=%02x, ctm=%p) PAUSE respondToCommand  with error returned error %ld , %s (%s)",
                         static_cast<unsigned>(address), static_cast<unsigned>(machine.endpointState()), transfer,
                         error.code, error.description, error.failureReason);
        }
        return;
    }
    // Out of turn, doorbells queued before the pause must not restart what
    // it stops; in turn (endpoint 0) they have run already.
    if (address != 0)
        ++endpoint.pauses;
    // Released for the wait, since a thread that needs this mutex to finish its transfer could
    // otherwise never let the endpoint become idle.
    pauseLock.unlock();
    // The transfer must have stopped before the success is given, because the stack takes a paused
    // endpoint to be one whose transfers no longer run.
    quiesceEndpoint(endpoint, endpoint.port, address);
    pauseLock.lock();
    if (!machine.respondToCommand(command, kHostStatusSuccess, error))
        wxLogMessage("ep 0x%02x PAUSE respondToCommand returned error %ld , %s (%s)", static_cast<unsigned>(address),
                     error.code, error.description, error.failureReason);
    pauseLock.unlock();
    // Transfers behind the pause run again once it is answered.
    endAbort(endpoint);
}

// Brings the endpoint to rest before the success, as the stack may give up the transfer memory
// afterwards. No endAbort follows as it does in handleEndpointPause, so transfers are not let in
// again. A refused destroy returns earlier and leaves the endpoint working.
void OSX11ClientDriver::handleEndpointDestroy(VirtualEndpoint& endpoint, const HostMessage& command)
{
    HostEndpointStateMachine& machine = *endpoint.stateMachine;
    const uint8_t address = commandEndpoint(command);
    HostError refusal;
    HostError error;
    if (!machine.inspectCommand(command, refusal)) {
        if (!machine.respondToCommand(command, kHostStatusError, error))
            wxLogMessage("ep 0x%02x DESTROY !inspectCommand -> respondToCommand returned Error %ld , %s (%s)",
                         static_cast<unsigned>(address), error.code, error.description, error.failureReason);
        return;
    }
    quiesceEndpoint(endpoint, endpoint.port, address);
    if (!machine.respondToCommand(command, kHostStatusSuccess, error))
        wxLogMessage("ep 0x%02x DESTROY respondToCommand returned Error %ld , %s (%s)", static_cast<unsigned>(address),
                     error.code, error.description, error.failureReason);
}

// Sends nothing to the hub; whether the update is accepted is for the framework's state machine
// alone.
void OSX11ClientDriver::handleEndpointUpdate(VirtualEndpoint& endpoint, const HostMessage& command)
{
    answerEndpointCommand(*endpoint.stateMachine, command, commandEndpoint(command),
                          "ep 0x%02x UPDATE respondToCommand returned Error %ld , %s (%s)",
                          "ep 0x%02x UPDATE !inspectCommand -> respondToCommand returned error %ld , %s (%s)");
}

// The position of the next transfer is kept by the framework's state machine. Coming through the
// queue, the change takes effect only after the doorbells that were rung before it.
void OSX11ClientDriver::handleEndpointSetNextTransfer(VirtualEndpoint& endpoint, const HostMessage& command)
{
    answerEndpointCommand(*endpoint.stateMachine, command, commandEndpoint(command),
                          "ep 0x%02x SET_NEXT_TRANSFER respondToCommand returned Error %ld , %s (%s)",
                          "ep 0x%02x SET_NEXT_TRANSFER !inspectCommand -> respondToCommand returned error %ld , %s (%s)");
}

// Clears the halt at the device too, through its hub; answered with success
// whatever the hub says, as the stack's own state is what the answer is about.
void OSX11ClientDriver::handleEndpointReset(VirtualEndpoint& endpoint, const HostMessage& command)
{
    HostEndpointStateMachine& machine = *endpoint.stateMachine;
    const uint8_t address = commandEndpoint(command);
    HostError refusal;
    HostError error;
    if (!machine.inspectCommand(command, refusal)) {
        if (!machine.respondToCommand(command, kHostStatusError, error))
            wxLogMessage("ep 0x%02x RESET (clear halt) !inspectCommand -> respondToCommand returned Error %ld , %s (%s)",
                         static_cast<unsigned>(address), error.code, error.description, error.failureReason);
        return;
    }
    // Endpoint 0 is left out: by the USB rules a stalled control endpoint recovers with the next
    // setup packet, so there is no halt to clear at the device.
    if (address != 0) {
        uint16_t connectionId = 0;
        uint32_t serverAddress = 0;
        portPeer(endpoint.port, connectionId, serverAddress);
        // This waits on the endpoint's worker, so at most the endpoint-reset time-out is lost to
        // this endpoint's queue while the command path stays free for others.
        RequestResult result = sendRequestAndWait(buildClearHalt(serverAddress, address), connectionId,
                                                  getTimeouts().endpointReset, endpoint.port, -1);
        // A request that timed out or was aborted goes by without a warning, and of the replies
        // only a negative status counts as an error.
        if (result.kind == RequestResult::Replied) {
            const int32_t status = statusOfReply(result.reply);
            if (status < 0)
                wxLogMessage("Warning, error clearing halt on ep 0x%02x for device %u, %d", static_cast<unsigned>(address),
                             static_cast<unsigned>(serverAddress), static_cast<int>(status));
        }
    }
    if (!machine.respondToCommand(command, kHostStatusSuccess, error))
        wxLogMessage("ep 0x%02x RESET (clear halt) respondToCommand returned Error %ld , %s (%s)",
                     static_cast<unsigned>(address), error.code, error.description, error.failureReason);
}

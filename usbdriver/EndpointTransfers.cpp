// Doorbells, endpoint workers and transfers. The framework's doorbells are
// only queued; each endpoint's worker takes its doorbells and queued
// commands one at a time, turns the transfer a doorbell names into one
// request to the hub, waits for the reply under the request's tag and
// completes the transfer with the hub's data, length and status.
#include "usbdriver/OSX11ClientDriver.h"

#include "connection/DriverMessages.h"

#include <wx/log.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t kTransferLengthMask = 0x0fffffff;

// Time for quiescing to step through: how often it looks again for a wait
// to end, and how long the endpoint may stay busy after its wait was ended.
constexpr std::chrono::milliseconds kQuiesceStep{10};

uint8_t* bufferOf(const HostMessage& transfer)
{
    return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(transfer.data1));
}

// A transfer length with its buffer: no buffer, nothing to carry.
uint32_t lengthOf(const HostMessage& transfer)
{
    return bufferOf(transfer) != nullptr ? (transfer.data0 & kTransferLengthMask) : 0;
}

const char* directionText(bool in) { return in ? "in" : "out"; }

// The setup packet of a setup stage, little-endian in its second data word.
SetupPacket setupOf(const HostMessage& setupStage)
{
    SetupPacket setup;
    setup.bmRequestType = static_cast<uint8_t>(setupStage.data1);
    setup.bRequest = static_cast<uint8_t>(setupStage.data1 >> 8);
    setup.wValue = static_cast<uint16_t>(setupStage.data1 >> 16);
    setup.wIndex = static_cast<uint16_t>(setupStage.data1 >> 32);
    setup.wLength = static_cast<uint16_t>(setupStage.data1 >> 48);
    return setup;
}

// The request of a control transfer. Its OUT data is wLength bytes of the
// data stage (null: none), never more than the stage holds; zeros after.
MessagePtr ctrlRequest(uint32_t serverAddress, const SetupPacket& setup, const HostMessage* dataStage)
{
    if (setup.isIn() || setup.wLength == 0)
        return buildCtrlTransfer(serverAddress, setup, nullptr);
    const uint8_t* buffer = dataStage != nullptr ? bufferOf(*dataStage) : nullptr;
    const uint32_t held = dataStage != nullptr ? lengthOf(*dataStage) : 0;
    if (held >= setup.wLength)
        return buildCtrlTransfer(serverAddress, setup, buffer);
    std::vector<uint8_t> padded(setup.wLength, 0);
    if (held > 0)
        std::memcpy(padded.data(), buffer, held);
    return buildCtrlTransfer(serverAddress, setup, padded.data());
}

// A transfer that ends without the hub's answer: stopped when it was
// aborted here, device gone when its hub's connection is.
int localEndStatus(RequestResult::Kind end)
{
    return end == RequestResult::Gone ? kHostStatusOffline : kHostStatusStopped;
}

} // namespace

// The hub's status as a completion status: one table for every transfer.
int completionStatusOf(int32_t hubStatus)
{
    switch (hubStatus) {
    case 0: return kHostStatusSuccess;
    case -32: return kHostStatusStall;
    case -19:
    case -108: return kHostStatusOffline;
    case -2: return kHostStatusStopped;
    default: return kHostStatusError;
    }
}

int32_t statusOfReply(const MessagePtr& reply)
{
    StatusReply status;
    return readStatusReply(reply.get(), static_cast<size_t>(msgSize(reply.get())), status) ? status.status
                                                                                         : kUnreadableReplyStatus;
}

bool queueWork(VirtualEndpoint& endpoint, const EndpointWorkItem& item)
{
    EndpointWorkItem copy = item;
    return !endpoint.stopping.load() && endpoint.work.push(std::move(copy));
}

void stopWork(VirtualEndpoint& endpoint)
{
    endpoint.stopping = true;
    endpoint.work.stop();
}

namespace {

// Only a transfer message of an active endpoint that the ring holds now,
// with its valid bit, is carried.
bool currentTransfer(HostEndpointStateMachine& machine, HostMessage& out)
{
    return machine.endpointState() == kHostEndpointActive && machine.currentTransferMessage(out) && out.valid();
}

// Marks the endpoint busy unless it is being quiesced; false: the transfer
// must complete as stopped without being sent.
bool beginTransfer(VirtualEndpoint& endpoint)
{
    std::lock_guard<std::mutex> lock(endpoint.busyMutex);
    if (endpoint.aborting || endpoint.itemPauses != endpoint.pauses.load())
        return false;
    endpoint.busy = true;
    return true;
}

void endTransfer(VirtualEndpoint& endpoint)
{
    {
        std::lock_guard<std::mutex> lock(endpoint.busyMutex);
        endpoint.busy = false;
    }
    endpoint.busyCondition.notify_all();
}

} // namespace

// --- doorbells and the worker ----------------------------------------------------------------

void OSX11ClientDriver::doorbellHandler(HostControllerInterface&, const uint32_t* doorbells, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t doorbell = doorbells[i];
        const uint8_t device = static_cast<uint8_t>(doorbell & 0xff);
        const uint8_t address = static_cast<uint8_t>((doorbell >> 8) & 0xff);
        std::shared_ptr<VirtualEndpoint> endpoint = findEndpoint(device, address);
        bool queued = false;
        if (endpoint) {
            EndpointWorkItem item;
            item.kind = EndpointWorkItem::Doorbell;
            item.doorbell = doorbell;
            item.pauses = endpoint->pauses.load();
            queued = queueWork(*endpoint, item);
        }
        if (!queued)
            wxLogWarning("Doorbell 0x%08x for ep 0x%02x of device %u, which has no such endpoint",
                         static_cast<unsigned>(doorbell), static_cast<unsigned>(address), static_cast<unsigned>(device));
    }
}

void OSX11ClientDriver::processCommand(std::shared_ptr<VirtualEndpoint> endpoint)
{
    EndpointWorkItem item;
    while (endpoint->work.pop(item)) {
        if (endpoint->stopping.load())
            break;
        // Nothing queues behind a destroy: this life of the endpoint ends.
        if (item.kind == EndpointWorkItem::Command && item.command.type() == kHostEndpointDestroy)
            stopWork(*endpoint);
        if (item.kind == EndpointWorkItem::Doorbell) {
            endpoint->itemPauses = item.pauses;
            processDoorbell(*endpoint, item.doorbell);
            continue;
        }
        switch (item.command.type()) {
        case kHostEndpointDestroy: handleEndpointDestroy(*endpoint, item.command); break;
        case kHostEndpointPause: handleEndpointPause(*endpoint, item.command); break;
        case kHostEndpointUpdate: handleEndpointUpdate(*endpoint, item.command); break;
        case kHostEndpointReset: handleEndpointReset(*endpoint, item.command); break;
        case kHostEndpointSetNextTransfer: handleEndpointSetNextTransfer(*endpoint, item.command); break;
        default: break;
        }
        if (item.command.type() == kHostEndpointDestroy)
            break;
    }
    endpoint->stopping = true;
    endpoint->work.discard();
    // A create may already have put the endpoint's next life in the slot.
    releaseSlot(endpoint);
}

void OSX11ClientDriver::processDoorbell(VirtualEndpoint& endpoint, uint32_t doorbell)
{
    HostEndpointStateMachine& machine = *endpoint.stateMachine;
    HostError error;
    bool accepted = false;
    {
        // Rung before a pause: the framework is not told of it, or the
        // endpoint the stack paused would run again.
        std::lock_guard<std::mutex> lock(endpoint.pauseMutex);
        if (endpoint.itemPauses != endpoint.pauses.load())
            return;
        accepted = machine.processDoorbell(doorbell, error);
    }
    if (!accepted) {
        wxLogWarning("Error %ld calling processDoorbell for ep 0x%02x, %s (%s)", error.code,
                     static_cast<unsigned>(doorbell >> 8), error.description, error.failureReason);
        return;
    }
    HostMessage transfer;
    if (!currentTransfer(machine, transfer))
        return;
    switch (transfer.type()) {
    case kHostSetupTransfer: handleCtrlRequest(endpoint, transfer); break;
    case kHostNormalTransfer: {
        const uint8_t attributes = endpoint.descriptor[3];
        if ((attributes & 2) != 0)
            handleBulkIntRequest(endpoint, doorbell, transfer);
        else
            wxLogError("Unexpected NormalTransfer doorbell for %s endpoint 0x%02x", (attributes & 3) != 0 ? "iso" : "ctrl",
                       static_cast<unsigned>(endpoint.endpointAddress));
        break;
    }
    case kHostIsochronousTransfer: handleIsoRequest(endpoint, transfer); break;
    default: wxLogError("Unexpected doorbell %s", hostMessageTypeName(transfer.type()).c_str()); break;
    }
}

void OSX11ClientDriver::handleIsoRequest(VirtualEndpoint&, const HostMessage&)
{
    wxLogError("TODO handle Iso");
}

// --- control transfers -------------------------------------------------------------------------------

void OSX11ClientDriver::handleCtrlRequest(VirtualEndpoint& endpoint, const HostMessage& setupStage)
{
    HostEndpointStateMachine& machine = *endpoint.stateMachine;
    const SetupPacket setup = setupOf(setupStage);
    // Once per transfer: every stage goes to the device the port held now.
    uint16_t connectionId = 0;
    uint32_t serverAddress = 0;
    portPeer(endpoint.port, connectionId, serverAddress);

    HostError error;
    if (!machine.enqueueTransferCompletion(setupStage, kHostStatusSuccess, 0, error)) {
        wxLogMessage("Ctrl SetupTransfer enqueue return Error %ld , %s (%s)", error.code, error.description,
                     error.failureReason);
        return;
    }
    HostMessage next;
    if (!currentTransfer(machine, next))
        return;
    if (next.type() != kHostStatusTransfer && next.type() != kHostNormalTransfer) {
        wxLogMessage("ERROR, unexpected msg after ctrl setup %s", hostMessageTypeName(next.type()).c_str());
        return;
    }
    const bool withData = next.type() == kHostNormalTransfer;
    MessagePtr request = ctrlRequest(serverAddress, setup, withData ? &next : nullptr);
    if (!request) {
        // Nothing can be sent; the stages end as errors rather than hang.
        wxLogError("Ctrl transfer of %u bytes cannot be built", static_cast<unsigned>(setup.wLength));
        if (machine.enqueueTransferCompletion(next, kHostStatusError, 0, error) && withData) {
            HostMessage status;
            if (currentTransfer(machine, status) && status.type() == kHostStatusTransfer)
                machine.enqueueTransferCompletion(status, kHostStatusError, 0, error);
        }
        return;
    }
    if (withData)
        sendCtrlWithData(endpoint, std::move(request), connectionId, setup.isIn(), setup.wLength, next);
    else
        sendCtrlWithoutData(endpoint, std::move(request), connectionId, next);
}

void OSX11ClientDriver::sendCtrlWithoutData(VirtualEndpoint& endpoint, MessagePtr request, uint16_t connectionId,
                                            const HostMessage& statusStage)
{
    HostEndpointStateMachine& machine = *endpoint.stateMachine;
    bool started = false;
    RequestResult result =
        sendTransferRequest(endpoint, std::move(request), connectionId, getTimeouts().control, 0, started);

    HostError error;
    if (result.kind == RequestResult::TimedOut) {
        if (!machine.enqueueTransferCompletion(statusStage, kHostStatusTimeout, 0, error))
            wxLogMessage("Error %ld enqueuing timeout ctrl no data, %s (%s)", error.code, error.description,
                         error.failureReason);
    } else if (result.kind == RequestResult::Aborted || result.kind == RequestResult::Gone) {
        if (!machine.enqueueTransferCompletion(statusStage, localEndStatus(result.kind), 0, error))
            wxLogMessage("Error %ld enqueuing status (stopped) ctrl no data, %s (%s)", error.code, error.description,
                         error.failureReason);
    } else {
        CtrlTransferReply reply;
        const int status = readCtrlTransferReply(result.reply.get(), static_cast<size_t>(msgSize(result.reply.get())),
                                                 reply, nullptr, ReplyData::AsCarried)
                               ? completionStatusOf(reply.status)
                               : kHostStatusError;
        if (!machine.enqueueTransferCompletion(statusStage, status, 0, error))
            wxLogMessage("Error %ld enqueuing status ctrl no data, %s (%s)", error.code, error.description,
                         error.failureReason);
    }
    if (started)
        endTransfer(endpoint);
}

void OSX11ClientDriver::sendCtrlWithData(VirtualEndpoint& endpoint, MessagePtr request, uint16_t connectionId, bool in,
                                         uint16_t wLength, const HostMessage& dataStage)
{
    HostEndpointStateMachine& machine = *endpoint.stateMachine;
    uint8_t* buffer = bufferOf(dataStage);
    const uint32_t stageLength = lengthOf(dataStage);
    // What went out: wLength bytes, never more than the data stage holds.
    const uint32_t sent = in ? 0 : std::min<uint32_t>(wLength, stageLength);

    bool started = false;
    RequestResult result =
        sendTransferRequest(endpoint, std::move(request), connectionId, getTimeouts().control, 0, started);

    HostError error;
    int status = kHostStatusStopped;
    uint32_t length = 0;
    bool completed = false;
    if (result.kind == RequestResult::TimedOut) {
        status = kHostStatusTimeout;
        completed = machine.enqueueTransferCompletion(dataStage, status, 0, error);
        if (!completed)
            wxLogMessage("Error %ld enqueuing normal for ctrl %s with data (timed out), %s (%s)", error.code,
                         directionText(in), error.description, error.failureReason);
    } else if (result.kind == RequestResult::Aborted || result.kind == RequestResult::Gone) {
        status = localEndStatus(result.kind);
        completed = machine.enqueueTransferCompletion(dataStage, status, 0, error);
        if (!completed)
            wxLogMessage("Error %ld enqueuing cancelled normal for ctrl %s with data, %s (%s)", error.code,
                         directionText(in), error.description, error.failureReason);
    } else {
        CtrlTransferReply reply;
        if (!readCtrlTransferReply(result.reply.get(), static_cast<size_t>(msgSize(result.reply.get())), reply,
                                   nullptr, ReplyData::AsCarried)) {
            status = kHostStatusError; // nothing in it can be trusted
        } else {
            status = completionStatusOf(reply.status);
            if (in) {
                // Never more than the buffer holds nor than the reply carries.
                length = std::min(reply.inLength, stageLength);
                if (length > 0)
                    std::memcpy(buffer, reply.inData, length);
            } else {
                // The hub cannot have taken more than was sent.
                length = std::min(reply.transferred, sent);
            }
        }
        completed = machine.enqueueTransferCompletion(dataStage, status, length, error);
        if (!completed)
            wxLogMessage("Error %ld enqueuing normal for ctrl %s with data, %s (%s)", error.code, directionText(in),
                         error.description, error.failureReason);
    }
    result.reply.reset();

    HostMessage statusStage;
    if (completed && currentTransfer(machine, statusStage)) {
        const bool timedOut = result.kind == RequestResult::TimedOut;
        if (statusStage.type() != kHostStatusTransfer) {
            wxLogMessage(timedOut ? "Error, unexpected state for ctrl %s with data (timed out) %s"
                                  : "Error, unexpected state for ctrl %s with data %s",
                         directionText(in), hostMessageTypeName(statusStage.type()).c_str());
        } else if (!machine.enqueueTransferCompletion(statusStage, status, 0, error)) {
            wxLogMessage(timedOut ? "Error %ld enqueuing status for ctrl %s with data (timed out), %s (%s)"
                                  : "Error %ld enqueuing status for ctrl %s with data, %s (%s)",
                         error.code, directionText(in), error.description, error.failureReason);
        }
    }
    if (started)
        endTransfer(endpoint);
}

RequestResult OSX11ClientDriver::sendTransferRequest(VirtualEndpoint& endpoint, MessagePtr request,
                                                     uint16_t connectionId, std::chrono::milliseconds timeout,
                                                     int32_t endpointAddress, bool& started)
{
    RequestResult result;
    result.kind = RequestResult::Aborted;
    started = beginTransfer(endpoint);
    if (started)
        result = sendRequestAndWait(std::move(request), connectionId, timeout, endpoint.port, endpointAddress);
    return result;
}

// --- bulk, interrupt and stream transfers ----------------------------------------------------------

void OSX11ClientDriver::handleBulkIntRequest(VirtualEndpoint& endpoint, uint32_t doorbell, const HostMessage& transfer)
{
    HostEndpointStateMachine& machine = *endpoint.stateMachine;
    uint8_t* buffer = bufferOf(transfer);
    const uint32_t length = lengthOf(transfer);
    const bool in = (endpoint.descriptor[2] & 0x80) != 0;
    const uint32_t address = (doorbell >> 8) & 0xff;
    const uint16_t stream = static_cast<uint16_t>(doorbell >> 16);

    uint16_t connectionId = 0;
    uint32_t serverAddress = 0;
    portPeer(endpoint.port, connectionId, serverAddress);
    MessagePtr request;
    if (stream != 0) {
        request = buildBulkStreamTransfer(serverAddress, address, stream, length, in ? nullptr : buffer);
    } else {
        const uint32_t kind = (endpoint.descriptor[3] & 3) == 2 ? kTransferKindBulk : kTransferKindInterrupt;
        request = buildBulkIntTransfer(serverAddress, address, kind, length, in ? nullptr : buffer);
    }

    RequestResult result;
    result.kind = RequestResult::Aborted;
    bool started = false;
    int status = kHostStatusStopped;
    uint32_t done = 0;
    if (!request) {
        // Larger than any message may be: it can only fail.
        wxLogError("ep 0x%02x transfer of %u bytes cannot be sent", static_cast<unsigned>(address),
                   static_cast<unsigned>(length));
        status = kHostStatusError;
    } else {
        result = sendTransferRequest(endpoint, std::move(request), connectionId, std::chrono::milliseconds(0),
                                     static_cast<int32_t>(address), started);
    }

    if (result.kind == RequestResult::TimedOut) {
        status = kHostStatusTimeout;
    } else if (result.kind == RequestResult::Gone) {
        status = localEndStatus(result.kind);
    } else if (result.kind == RequestResult::Replied) {
        BulkTransferReply reply;
        const bool readable = readBulkTransferReply(result.reply.get(), static_cast<size_t>(msgSize(result.reply.get())),
                                                    in, reply, nullptr, ReplyData::AsCarried);
        const int32_t hubStatus = readable ? reply.status : kUnreadableReplyStatus;
        if (hubStatus >= 0) {
            status = kHostStatusSuccess;
            if (in) {
                done = std::min(reply.inLength, length);
                if (done > 0)
                    std::memcpy(buffer, reply.inData, done);
            } else {
                done = std::min(static_cast<uint32_t>(hubStatus), length);
            }
        } else {
            status = completionStatusOf(hubStatus);
        }
    }
    result.reply.reset();

    HostError error;
    if (!machine.enqueueTransferCompletion(transfer, status, done, error))
        wxLogMessage("ep 0x%02x (ste=%02x) completion with status %d returned Error %ld , %s (%s)",
                     static_cast<unsigned>(address), static_cast<unsigned>(machine.endpointState()), status, error.code,
                     error.description, error.failureReason);
    if (started)
        endTransfer(endpoint);
}

// --- quiescing ----------------------------------------------------------------------------------------

void OSX11ClientDriver::quiesceEndpoint(VirtualEndpoint& endpoint, uint8_t port, uint32_t endpointAddress)
{
    {
        std::lock_guard<std::mutex> lock(endpoint.busyMutex);
        endpoint.aborting = true;
    }
    std::chrono::milliseconds hubGrace(0);
    uint16_t connectionId = 0;
    uint32_t serverAddress = 0;
    // A device the hub has released (its unbind, or its connection closed)
    // has nothing waiting there: the hub would only answer -19.
    const bool bound = portPeer(port, connectionId, serverAddress);
    if (endpointAddress != 0 && bound) {
        RequestResult result = sendRequestAndWait(buildAbortEndpoint(serverAddress, endpointAddress), connectionId,
                                                  getTimeouts().abort, port, static_cast<int32_t>(endpointAddress));
        if (result.kind == RequestResult::Replied) {
            const int32_t status = statusOfReply(result.reply);
            if (status >= 0) {
                // The hub answers the aborted transfer itself; its answer
                // normally comes before this one.
                hubGrace = getTimeouts().abort;
            } else {
                wxLogMessage("Warning, error aborting ep 0x%02x for device %u, %d", static_cast<unsigned>(endpointAddress),
                             static_cast<unsigned>(serverAddress), static_cast<int>(status));
            }
        }
    }
    waitEndpointIdle(endpoint, port, endpointAddress, hubGrace);
}

// busy is set before the transfer's wait is registered, so a wait can appear
// after the first look: look again in short steps until the endpoint is
// idle. aborting keeps any later transfer from starting.
void OSX11ClientDriver::waitEndpointIdle(VirtualEndpoint& endpoint, uint8_t port, uint32_t endpointAddress,
                                         std::chrono::milliseconds hubGrace)
{
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto localAbortFrom = start + hubGrace;
    const auto giveUp = localAbortFrom + std::max(getTimeouts().abort, std::chrono::milliseconds(100));
    std::unique_lock<std::mutex> lock(endpoint.busyMutex);
    while (endpoint.busy) {
        const auto now = Clock::now();
        if (now >= giveUp) {
            wxLogWarning("ep 0x%02x of device %u is still busy; going on without it",
                         static_cast<unsigned>(endpointAddress), static_cast<unsigned>(port));
            return;
        }
        if (now >= localAbortFrom) {
            lock.unlock();
            abortPendingRequest(port, static_cast<int32_t>(endpointAddress));
            lock.lock();
            if (!endpoint.busy)
                break;
        }
        endpoint.busyCondition.wait_for(lock, kQuiesceStep);
    }
}

void OSX11ClientDriver::endAbort(VirtualEndpoint& endpoint)
{
    std::lock_guard<std::mutex> lock(endpoint.busyMutex);
    endpoint.aborting = false;
}

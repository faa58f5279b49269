#include "usbdriver/OSX11ClientDriver.h"

#include "connection/DriverMessages.h"
#include "foundation/Payloads.h"
#include "foundation/ThreadEvents.h"

#include <wx/log.h>

#include <algorithm>
#include <system_error>
#include <thread>

namespace {

// Capability records of the controller: 15 ports, and each port's own.
constexpr uint32_t kControllerCapabilities = 0xFC000;
constexpr uint32_t kControllerCapabilityData = 0xC3;
constexpr uint32_t kPortCapabilities = 0xC001;
constexpr uint32_t kPortCapabilityData = 0x7D;

constexpr uint8_t kMassStorageClass = 8;

// The framework's speed code for the hub's speed byte.
uint8_t speedCodeOf(int8_t hubSpeed)
{
    switch (hubSpeed) {
    case 0: return kHostSpeedLow;
    case 1: return kHostSpeedFull;
    case 2: return kHostSpeedHigh;
    default: return kHostSpeedSuper;
    }
}

// The first descriptor of a type at or after offset, stepping by each
// descriptor's length within size bytes; false when a length is 0 or the
// walk leaves the message.
bool findDescriptor(const uint8_t* message, uint64_t size, uint64_t offset, uint8_t type, uint64_t& found)
{
    while (offset + 1 < size) {
        const uint8_t length = message[offset];
        if (length == 0)
            return false;
        if (message[offset + 1] == type) {
            found = offset;
            return true;
        }
        offset += length;
    }
    return false;
}

} // namespace

bool isMassStorageBind(const uint8_t* message)
{
    if (message == nullptr)
        return false;
    const uint64_t size = msgSize(message);
    // The device descriptor takes bytes 38 to 55.
    if (size < 56 || message[42] != 0 || message[43] != 0 || message[44] != 0 || message[55] != 1)
        return false;
    uint64_t configuration = 0;
    if (!findDescriptor(message, size, 38, 2, configuration) || configuration + 4 >= size ||
        message[configuration + 4] != 1)
        return false;
    uint64_t interface = 0;
    if (!findDescriptor(message, size, configuration, 4, interface) || interface + 5 >= size)
        return false;
    return message[interface + 5] == kMassStorageClass;
}

OSX11ClientDriver::OSX11ClientDriver(Application* app, HubAccess* hubs, const std::atomic<bool>* traceMessages,
                                     bool serviceMode, HostControllerFactory* factory, DiskService* disks,
                                     DriverTimeouts timeouts)
    : ClientDriver(app, hubs, traceMessages, serviceMode), factory(factory), disks(disks), timeouts(timeouts)
{
}

OSX11ClientDriver::~OSX11ClientDriver()
{
    // The base would stop the driver thread only after this object is gone,
    // while the thread still runs its members.
    unbindEvents();
    shutDown(true);
}

// --- the controller --------------------------------------------------------------------

bool OSX11ClientDriver::bindToDriver(Application*)
{
    if (hostController)
        return true;
    std::vector<uint8_t> capabilities(kHostMessageSize * (1 + kVirtualPortCount));
    putHostMessage(capabilities.data(), HostMessage{kControllerCapabilities, kControllerCapabilityData, 0});
    for (uint32_t p = 1; p <= kVirtualPortCount; ++p)
        putHostMessage(capabilities.data() + p * kHostMessageSize,
                       HostMessage{kPortCapabilities | (p << 16), kPortCapabilityData, 0});

    resetPortTable();
    {
        std::lock_guard<std::mutex> lock(pendingRequestsMutex);
        refusingRequests = false;
    }
    HostControllerHandlers handlers;
    handlers.command = [this](HostControllerInterface& controller, const HostMessage& command) {
        commandHandler(controller, command);
    };
    handlers.doorbell = [this](HostControllerInterface& controller, const uint32_t* doorbells, uint32_t count) {
        doorbellHandler(controller, doorbells, count);
    };
    handlers.interest = [this](uint32_t messageType, void* argument) { interestHandler(messageType, argument); };

    HostError error;
    std::unique_ptr<HostControllerInterface> controller;
    if (factory != nullptr)
        controller = factory->createController(capabilities.data(), capabilities.size(), std::move(handlers), error);
    else
        error = HostError{-1, "No host-controller framework", "None was given"};
    if (!controller || error.code != kHostErrorNone) {
        if (error.code == kHostErrorNone)
            error.code = -1;
        wxLogError("Error %ld creating Host Controller, %s (%s)", error.code, error.description,
                   error.failureReason);
        if (controller)
            controller->destroy();
        return false;
    }
    controllerId = controller->registryId();
    hostController = std::move(controller);
    try {
        driverThread = std::thread(&OSX11ClientDriver::driverRxThreadRoutine, this);
    } catch (const std::system_error& failure) {
        // Nothing would take the binds and replies; the stack may already
        // be using the controller, so it goes the way an unbind takes it.
        wxLogError("Error %d starting the driver thread, %s", failure.code().value(), failure.what());
        shutDown(false);
        return false;
    }
    return true;
}

void OSX11ClientDriver::unbindFromDriver() { shutDown(false); }

// The order matters: a command handler may wait for a reply, so waiters are
// ended (and new ones refused) before the controller's destroy waits for
// that handler; workers end once nothing can hand them work; the driver
// thread goes last.
void OSX11ClientDriver::shutDown(bool untilWorkersEnd)
{
    abortAllPendingRequests();
    if (hostController) {
        hostController->destroy();
        hostController.reset();
    }
    controllerId = 0;
    stopEndpointWorkers();
    if (!waitForWorkers(timeouts.workerShutdown)) {
        wxLogError("Endpoint workers did not end within %ld ms", static_cast<long>(timeouts.workerShutdown.count()));
        if (untilWorkersEnd) {
            wxLogError("Waiting for the endpoint workers before the driver goes");
            waitForWorkers(std::chrono::milliseconds(-1));
        }
    }
    joinEndedWorkers();
    if (driverThread.joinable())
        stopDriverThread();
    resetPortTable();
}

void OSX11ClientDriver::resetPortTable()
{
    {
        std::lock_guard<std::mutex> lock(portTableMutex);
        for (VirtualPort& port : portTable) {
            port.connectionId = 0;
            port.serverAddress = 0;
            port.portStatus = 0;
            port.powered = false;
            port.attached = false;
            port.portStateMachine.reset();
            port.deviceStateMachine.reset();
        }
    }
    std::lock_guard<std::mutex> lock(endpointTableMutex);
    for (VirtualPort& port : portTable)
        for (auto& direction : port.endpoints)
            for (auto& endpoint : direction)
                endpoint.reset();
}

void OSX11ClientDriver::interestHandler(uint32_t messageType, void* messageArgument)
{
    if (messageType == kHostMessageControllerException)
        wxLogError("%s kUSBHostMessageControllerException %p. PLEASE EXIT AND RESTART THIS CLIENT", "interestHandler",
                   messageArgument);
    else
        wxLogMessage("%s mt=%u", "interestHandler", static_cast<unsigned>(messageType));
}

void OSX11ClientDriver::onSetDebugLevel(wxThreadEvent&) {}

void OSX11ClientDriver::onDriverCommand(wxThreadEvent&) {}

VirtualPortInfo OSX11ClientDriver::portInfo(uint8_t port)
{
    VirtualPortInfo info;
    if (port < 1 || port > kVirtualPortCount)
        return info;
    std::lock_guard<std::mutex> lock(portTableMutex);
    const VirtualPort& p = portTable[port];
    info.connectionId = p.connectionId;
    info.serverAddress = p.serverAddress;
    info.portStatus = p.portStatus;
    info.powered = p.powered;
    info.attached = p.attached;
    info.hasDevice = p.deviceStateMachine != nullptr;
    return info;
}

// --- the driver thread --------------------------------------------------------------------

void OSX11ClientDriver::driverRxThreadRoutine()
{
    for (;;) {
        DriverQueueEntry entry = driverTxBlockingTake();
        if (entry.isStop())
            return;
        const uint8_t type = msgType(entry.message.get());
        switch (type) {
        case MSG_DEVICE_BIND: {
            const uint64_t key = deviceKey(entry.connectionId, msgAddress(entry.message.get()));
            std::lock_guard<std::mutex> lock(devicesInUseMutex);
            devicesInUse.emplace(key, 0);
            if (isMassStorageBind(entry.message.get())) {
                std::lock_guard<std::mutex> storage(massStorageMutex);
                massStorageDevices[key] = 0;
            }
            handleDeviceBind(entry.message, entry.connectionId);
            break;
        }
        case MSG_DEVICE_UNBIND:
            handleDeviceUnbind(entry.message, entry.connectionId);
            break;
        case MSG_CONNECTION_CLOSED:
            handleConnectionClosed(entry.connectionId);
            break;
        default:
            handleReply(std::move(entry.message), entry.connectionId);
            break;
        }
        if (type == MSG_DRIVER_SHUTDOWN)
            return;
    }
}

void OSX11ClientDriver::handleDeviceBind(const MessagePtr& message, uint16_t connectionId)
{
    const uint32_t address = msgAddress(message.get());
    bool attached = false;
    if (msgLength(message.get()) < 5) {
        wxLogError("Device bind for %u carries no speed", static_cast<unsigned>(address));
    } else {
        const uint8_t speed = speedCodeOf(static_cast<int8_t>(message.get()[37]));
        std::lock_guard<std::mutex> lock(portTableMutex);
        // Only a port that the stack powered can show a device; one whose
        // device is unbound but not yet destroyed is not free either.
        for (unsigned p = 1; p <= kVirtualPortCount && !attached; ++p) {
            VirtualPort& port = portTable[p];
            if (!port.powered || port.attached || portSpeed(port.portStatus) != kHostSpeedNone ||
                !port.portStateMachine)
                continue;
            port.portStatus = (port.portStatus & ~0x7F0u) | (static_cast<uint32_t>(speed) << 8);
            port.connectionId = connectionId;
            port.serverAddress = address;
            port.attached = true;
            port.portStateMachine->setConnected(true);
            attached = true;
        }
        if (!attached)
            logNoFreePort(address);
    }
    if (!attached)
        postPayloadEvent(EVT_PERFORM_STOP_USING_DEVICE, QualifiedAddressPayload(address, connectionId));
}

// Caller holds portTableMutex. "All in use" only when they are: a port that
// is not powered (yet, or any more) or still leaving is another reason.
void OSX11ClientDriver::logNoFreePort(uint32_t address)
{
    unsigned inUse = 0;
    unsigned unpowered = 0;
    unsigned leaving = 0;
    for (unsigned p = 1; p <= kVirtualPortCount; ++p) {
        const VirtualPort& port = portTable[p];
        if (port.attached)
            ++inUse;
        else if (portSpeed(port.portStatus) != kHostSpeedNone)
            ++leaving;
        else if (!port.powered || !port.portStateMachine)
            ++unpowered;
    }
    if (inUse == kVirtualPortCount)
        wxLogMessage("There are no more virtual ports available, all %u in-use", kVirtualPortCount);
    else
        wxLogMessage("No virtual port can take device %u: of %u ports %u are in use, %u not powered, %u still "
                     "releasing a device",
                     static_cast<unsigned>(address), kVirtualPortCount, inUse, unpowered, leaving);
}

void OSX11ClientDriver::handleDeviceUnbind(const MessagePtr& message, uint16_t connectionId)
{
    const uint32_t address = msgAddress(message.get());
    std::lock_guard<std::mutex> lock(devicesInUseMutex);
    devicesInUse.erase(deviceKey(connectionId, address));
    if (!detachPort(connectionId, address))
        wxLogMessage("Did not find device to unbind!");
}

// Ports keep the ids of their last device after it has gone: only a port
// still attached can be the device's.
bool OSX11ClientDriver::detachPort(uint16_t connectionId, uint32_t serverAddress)
{
    std::lock_guard<std::mutex> lock(portTableMutex);
    for (unsigned p = 1; p <= kVirtualPortCount; ++p) {
        VirtualPort& port = portTable[p];
        if (!port.attached || port.connectionId != connectionId || port.serverAddress != serverAddress)
            continue;
        port.attached = false;
        // A device the stack never created gets no destroy either (it left
        // during its port reset, or the stack skipped it): nothing else
        // would free the port. A create that comes later is refused.
        if (!port.deviceStateMachine)
            port.portStatus = kPortStatusPowered;
        if (port.portStateMachine)
            port.portStateMachine->setConnected(false);
        return true;
    }
    return false;
}

// The unbinds of the connection came first. A bind that this thread had
// already taken when the connection closed entered its device afterwards:
// only this sweep removes it and frees its port.
void OSX11ClientDriver::handleConnectionClosed(uint16_t connectionId)
{
    for (uint32_t address : takeDevicesOfConnection(connectionId))
        detachPort(connectionId, address);
    // Its devices are gone with it: nobody will prepare their removal, and
    // a long run must not gather their records.
    std::lock_guard<std::mutex> lock(massStorageMutex);
    for (auto it = massStorageDevices.begin(); it != massStorageDevices.end();)
        it = keyConnectionId(it->first) == connectionId ? massStorageDevices.erase(it) : std::next(it);
}

void OSX11ClientDriver::handleReply(MessagePtr message, uint16_t connectionId)
{
    const uint32_t tag = static_cast<uint32_t>(msgTag(message.get()));
    const uint32_t serverAddress = msgAddress(message.get());
    // Tags are this client's alone, not the hub's: a message from another
    // connection or about another device is not this waiter's reply.
    std::shared_ptr<PendingRequest> waiter = takePendingRequest(tag, [&](const PendingRequest& candidate) {
        return candidate.connectionId == connectionId && candidate.serverAddress == serverAddress;
    });
    // No waiter: a late reply, the answer to an early-replied request, or
    // something nobody asked for; it is dropped.
    if (waiter)
        completeWaiter(*waiter, std::move(message), RequestResult::Replied);
}

// --- waiters -------------------------------------------------------------------------------------

std::shared_ptr<PendingRequest> OSX11ClientDriver::registerRequest(uint8_t port, int32_t endpoint,
                                                                   uint16_t connectionId, uint32_t serverAddress,
                                                                   uint32_t& tag)
{
    auto waiter = std::make_shared<PendingRequest>();
    waiter->port = port;
    waiter->endpoint = endpoint;
    waiter->connectionId = connectionId;
    waiter->serverAddress = serverAddress;
    std::lock_guard<std::mutex> lock(pendingRequestsMutex);
    if (refusingRequests)
        return nullptr;
    // After the counter wraps, a tag still waiting is not given twice.
    tag = nextRequestId;
    while (pendingRequests.count(tag) != 0)
        ++tag;
    nextRequestId = tag + 1;
    pendingRequests.emplace(tag, waiter);
    return waiter;
}

RequestResult OSX11ClientDriver::sendRequestAndWait(MessagePtr message, uint16_t connectionId,
                                                    std::chrono::milliseconds timeout, uint8_t port,
                                                    int32_t endpoint)
{
    RequestResult result;
    if (!message)
        return result; // nothing could be sent, nothing will come
    uint32_t tag = 0;
    std::shared_ptr<PendingRequest> waiter =
        registerRequest(port, endpoint, connectionId, msgAddress(message.get()), tag);
    if (!waiter) {
        result.kind = RequestResult::Aborted;
        return result;
    }
    setMsgTag(message.get(), tag);
    const auto start = std::chrono::steady_clock::now();
    if (!handleDriverRxMsg(std::move(message), connectionId) && withdrawPendingRequest(tag, waiter)) {
        // Nothing went to a hub: waiting could only end by the time-out.
        result.kind = RequestResult::Gone;
        return result;
    }

    std::unique_lock<std::mutex> lock(waiter->replyMutex);
    const auto answered = [&] { return waiter->done; };
    waiter->parked = true;
    if (timeout.count() > 0) {
        const auto deadline = start + timeout;
        if (!waiter->replyCondition.wait_until(lock, deadline, answered)) {
            lock.unlock();
            if (withdrawPendingRequest(tag, waiter))
                return result; // timed out
            // Claimed at the deadline: the reply or abort is on its way.
            lock.lock();
            waiter->replyCondition.wait(lock, answered);
        }
    } else {
        waiter->replyCondition.wait(lock, answered);
    }
    waiter->parked = false;
    result.kind = waiter->end;
    result.reply = std::move(waiter->reply);
    return result;
}

std::shared_ptr<PendingRequest> OSX11ClientDriver::takePendingRequest(
    uint32_t tag, const std::function<bool(const PendingRequest&)>& belongs)
{
    std::lock_guard<std::mutex> lock(pendingRequestsMutex);
    const auto it = pendingRequests.find(tag);
    if (it == pendingRequests.end() || !belongs(*it->second))
        return nullptr;
    std::shared_ptr<PendingRequest> waiter = std::move(it->second);
    pendingRequests.erase(it);
    return waiter;
}

// Only this waiter: once it was claimed, its tag may already be another's.
bool OSX11ClientDriver::withdrawPendingRequest(uint32_t tag, const std::shared_ptr<PendingRequest>& waiter)
{
    return takePendingRequest(tag, [&](const PendingRequest& candidate) { return &candidate == waiter.get(); }) !=
           nullptr;
}

void OSX11ClientDriver::completeWaiter(PendingRequest& waiter, MessagePtr reply, RequestResult::Kind end)
{
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(waiter.replyMutex);
        waiter.reply = std::move(reply);
        waiter.end = end;
        waiter.done = true;
        wake = waiter.parked;
    }
    // A waiter that has not parked yet sees done when it takes the lock.
    if (wake)
        waiter.replyCondition.notify_all();
}

bool OSX11ClientDriver::abortPendingRequest(uint8_t port, int32_t endpoint)
{
    if (endpoint < 0)
        return false; // such waits end only by their reply or time-out
    std::shared_ptr<PendingRequest> waiter;
    {
        std::lock_guard<std::mutex> lock(pendingRequestsMutex);
        for (auto it = pendingRequests.begin(); it != pendingRequests.end(); ++it) {
            if (it->second->port == port && it->second->endpoint == endpoint) {
                waiter = std::move(it->second);
                pendingRequests.erase(it);
                break;
            }
        }
    }
    if (!waiter)
        return false;
    completeWaiter(*waiter, nullptr, RequestResult::Aborted);
    return true;
}

void OSX11ClientDriver::failRequestsOfConnection(uint16_t connectionId)
{
    std::vector<std::shared_ptr<PendingRequest>> waiters;
    {
        std::lock_guard<std::mutex> lock(pendingRequestsMutex);
        for (auto it = pendingRequests.begin(); it != pendingRequests.end();) {
            if (it->second->connectionId == connectionId) {
                waiters.push_back(std::move(it->second));
                it = pendingRequests.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& waiter : waiters)
        completeWaiter(*waiter, nullptr, RequestResult::Gone);
}

void OSX11ClientDriver::connectionClosed(uint16_t connectionId)
{
    failRequestsOfConnection(connectionId);
}

void OSX11ClientDriver::abortAllPendingRequests()
{
    std::unordered_map<uint32_t, std::shared_ptr<PendingRequest>> waiters;
    {
        std::lock_guard<std::mutex> lock(pendingRequestsMutex);
        refusingRequests = true;
        waiters.swap(pendingRequests);
    }
    for (auto& entry : waiters)
        completeWaiter(*entry.second, nullptr, RequestResult::Aborted);
}

// --- mass storage --------------------------------------------------------------------------------

void OSX11ClientDriver::setDeviceLocalAddress(MessagePtr message, uint16_t connectionId)
{
    DeviceLocalAddress local;
    if (!message || !readDeviceLocalAddress(message.get(), static_cast<size_t>(msgSize(message.get())), local))
        return;
    std::lock_guard<std::mutex> lock(massStorageMutex);
    const auto it = massStorageDevices.find(deviceKey(connectionId, local.header.address));
    if (it != massStorageDevices.end())
        it->second = local.localAddress;
}

void OSX11ClientDriver::prepareDeviceRemoval(uint32_t serverAddress, uint16_t connectionId)
{
    uint64_t localAddress = 0;
    {
        // Not held across the unmount: a slow command must not hold up the
        // driver thread, which takes this lock for every bind.
        std::lock_guard<std::mutex> lock(massStorageMutex);
        const auto it = massStorageDevices.find(deviceKey(connectionId, serverAddress));
        if (it == massStorageDevices.end())
            return;
        localAddress = it->second;
        massStorageDevices.erase(it);
    }
    const uint16_t local = static_cast<uint16_t>(localAddress);
    if (local == 0 || local > kVirtualPortCount)
        return; // never got a device on our controller
    {
        // The local address is a port number: unmount only while that port
        // still holds this very device, not a later one.
        std::lock_guard<std::mutex> lock(portTableMutex);
        const VirtualPort& port = portTable[local];
        if (!port.attached || port.connectionId != connectionId || port.serverAddress != serverAddress)
            return;
    }
    unmountDeviceDisks(local);
}

void OSX11ClientDriver::unmountDeviceDisks(uint16_t localAddress)
{
    const uint64_t controller = controllerId;
    if (localAddress == 0 || controller == 0 || disks == nullptr)
        return;
    for (const std::string& disk : disks->disksOf(controller, localAddress))
        disks->unmountDisk(disk);
}

// --- endpoint records ------------------------------------------------------------------------------

std::shared_ptr<VirtualEndpoint> OSX11ClientDriver::findEndpoint(uint8_t deviceAddress, uint8_t endpointAddress)
{
    const uint8_t number = endpointAddress & 0x7f;
    if (deviceAddress < 1 || deviceAddress > kVirtualPortCount || number >= kEndpointNumbers)
        return nullptr;
    std::lock_guard<std::mutex> lock(endpointTableMutex);
    return endpointSlot(deviceAddress, endpointAddress);
}

std::shared_ptr<VirtualEndpoint>& OSX11ClientDriver::endpointSlot(uint8_t port, uint8_t endpointAddress)
{
    return portTable[port].endpoints[endpointAddress >> 7][endpointAddress & 0x7f];
}

void OSX11ClientDriver::releaseSlot(const std::shared_ptr<VirtualEndpoint>& endpoint)
{
    std::lock_guard<std::mutex> lock(endpointTableMutex);
    std::shared_ptr<VirtualEndpoint>& slot = endpointSlot(endpoint->port, endpoint->endpointAddress);
    if (slot == endpoint)
        slot.reset();
}

void OSX11ClientDriver::workerStarted()
{
    std::lock_guard<std::mutex> lock(workers->mutex);
    ++workers->live;
}

// Signalled under the lock: a waiter that sees the count reach 0 returns
// only after this worker has let go of the book.
void OSX11ClientDriver::workerEnded(WorkerBook& book, std::thread::id thread)
{
    std::lock_guard<std::mutex> lock(book.mutex);
    --book.live;
    if (thread != std::thread::id())
        book.ended.push_back(thread);
    book.condition.notify_all();
}

bool OSX11ClientDriver::startWorker(const std::shared_ptr<VirtualEndpoint>& endpoint, std::string& failure)
{
    joinEndedWorkers();
    workerStarted();
    try {
        // The endpoint goes with processCommand: once it has signalled its
        // end, the thread only ends.
        std::thread worker([this, endpoint, book = workers]() mutable {
            processCommand(std::move(endpoint));
            workerEnded(*book, std::this_thread::get_id());
        });
        std::lock_guard<std::mutex> lock(workers->mutex);
        workerThreads.push_back(std::move(worker));
    } catch (const std::system_error& error) {
        workerEnded(*workers, std::thread::id());
        failure = error.what();
        return false;
    }
    return true;
}

void OSX11ClientDriver::joinEndedWorkers()
{
    std::vector<std::thread> ended;
    {
        std::lock_guard<std::mutex> lock(workers->mutex);
        for (auto it = workerThreads.begin(); it != workerThreads.end();) {
            const auto mark = std::find(workers->ended.begin(), workers->ended.end(), it->get_id());
            if (mark == workers->ended.end()) {
                ++it;
                continue;
            }
            workers->ended.erase(mark);
            ended.push_back(std::move(*it));
            it = workerThreads.erase(it);
        }
    }
    for (std::thread& thread : ended)
        thread.join();
}

void OSX11ClientDriver::stopEndpointWorkers()
{
    std::vector<std::shared_ptr<VirtualEndpoint>> live;
    {
        std::lock_guard<std::mutex> lock(endpointTableMutex);
        for (VirtualPort& port : portTable)
            for (auto& direction : port.endpoints)
                for (auto& endpoint : direction)
                    if (endpoint)
                        live.push_back(endpoint);
    }
    for (const auto& endpoint : live)
        stopWork(*endpoint);
}

bool OSX11ClientDriver::waitForWorkers(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(workers->mutex);
    const auto ended = [this] { return workers->live <= 0; };
    if (timeout.count() < 0) {
        workers->condition.wait(lock, ended);
        return true;
    }
    return workers->condition.wait_for(lock, timeout, ended);
}

// --- platform hooks --------------------------------------------------------------------------------

bool isDriverPreloadNeeded() { return false; }

bool preloadDriver(Application*) { return true; }

const char* getPreloadDriverError() { return nullptr; }

void installDrivers(Application*) {}

void uninstallDrivers(Application*) {}

void extractDrivers(Application*) {}

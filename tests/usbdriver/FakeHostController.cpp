/*
 * Stands in for the platform driver behind the ClientDriver interface, so that tests can watch
 * what the client driver sends. One thread takes entries from the transmit queue, applies binds,
 * unbinds and connection closes to devicesInUse, then appends a copy of each handled message to
 * takenEntries. Tests wait on that list with a timeout. Other callbacks just record their
 * arguments. devicesInUse and takenEntries have separate mutexes, which this code doesn't hold
 * together.
 */
#include "tests/usbdriver/FakeHostController.h"

#include "connection/DriverMessages.h"
#include "foundation/Payloads.h"
#include "foundation/ThreadEvents.h"

FakeHostController::FakeHostController(Application* app, HubAccess* hubs, const std::atomic<bool>* traceMessages)
    : ClientDriver(app, hubs, traceMessages, false)
{
}

FakeHostController::~FakeHostController()
{
    // A std::thread destroyed while joinable terminates the process, and the routine uses members
    // of this object, so it has to end first.
    if (driverThread.joinable())
        unbindFromDriver();
}

bool FakeHostController::bindToDriver(Application*)
{
    // A thread that has returned but was not joined is still joinable, so a second bind fails
    // until the first thread is joined.
    if (failBind || driverThread.joinable())
        return false;
    driverThread = std::thread(&FakeHostController::driverThreadRoutine, this);
    return true;
}

void FakeHostController::unbindFromDriver()
{
    ++unbindCalls;
    stopDriverThread();
}

void FakeHostController::prepareDeviceRemoval(uint32_t serverAddress, uint16_t connectionId)
{
    removals.push_back({serverAddress, connectionId, std::chrono::steady_clock::now()});
}

void FakeHostController::onSetDebugLevel(wxThreadEvent& event)
{
    SetDebugLevelPayload payload;
    if (readPayload(event, payload))
        debugLevels.push_back(payload.level);
}

void FakeHostController::onDriverCommand(wxThreadEvent& event)
{
    commands.push_back(event.GetString());
}

void FakeHostController::setDeviceLocalAddress(MessagePtr message, uint16_t connectionId)
{
    DeviceLocalAddress local;
    if (readDeviceLocalAddress(message.get(), static_cast<size_t>(msgSize(message.get())), local))
        localAddresses.push_back({local.header.address, connectionId, local.localAddress});
}

// The device appears in devicesInUse only once the driver thread has handled the entry, so wait
// for that before calling isInUse.
void FakeHostController::queueDeviceBind(uint16_t connectionId, uint32_t address)
{
    MessagePtr bind = newMessage(MSG_DEVICE_BIND, 4 + 1 + 18, address);
    putU32(bind.get() + 33, 1);
    driverTx(std::move(bind), connectionId);
}

void FakeHostController::setLocalId(uint16_t connectionId, uint32_t address, uint16_t localId)
{
    std::lock_guard<std::mutex> lock(devicesInUseMutex);
    // Overwrites an existing id, and also creates the entry if no bind came before.
    devicesInUse[deviceKey(connectionId, address)] = localId;
}

bool FakeHostController::isInUse(uint16_t connectionId, uint32_t address)
{
    std::lock_guard<std::mutex> lock(devicesInUseMutex);
    return devicesInUse.count(deviceKey(connectionId, address)) != 0;
}

void FakeHostController::driverThreadRoutine()
{
    for (;;) {
        DriverQueueEntry entry = driverTxBlockingTake();
        if (entry.isStop())
            return;
        // Handled before it is recorded, so whoever sees the entry in takenEntries also sees its
        // effect on devicesInUse.
        const int left = handleEntry(entry);
        {
            std::lock_guard<std::mutex> lock(takenMutex);
            Taken taken;
            taken.connectionId = entry.connectionId;
            taken.bytes.assign(entry.message.get(), entry.message.get() + msgSize(entry.message.get()));
            taken.devicesOfConnectionLeft = left;
            takenEntries.push_back(std::move(taken));
        }
        takenCondition.notify_all();
        // Unlike a stop entry, a shutdown message is recorded before the thread ends.
        if (msgType(entry.message.get()) == MSG_DRIVER_SHUTDOWN)
            return;
    }
}

// Enters or removes a device as the platform driver does, under the lock
// that the client driver holds while it closes a connection.
int FakeHostController::handleEntry(const DriverQueueEntry& entry)
{
    const uint8_t type = msgType(entry.message.get());
    if (type == MSG_CONNECTION_CLOSED) {
        // Counts devices that were still entered when the close was handled.
        stragglers += takeDevicesOfConnection(entry.connectionId).size();
        return -1;
    }
    if (type != MSG_DEVICE_BIND && type != MSG_DEVICE_UNBIND)
        return -1;
    const uint64_t key = deviceKey(entry.connectionId, msgAddress(entry.message.get()));
    std::lock_guard<std::mutex> lock(devicesInUseMutex);
    if (type == MSG_DEVICE_BIND) {
        // emplace keeps an id that setLocalId stored earlier; a repeated bind changes nothing.
        devicesInUse.emplace(key, 0);
        return -1;
    }
    devicesInUse.erase(key);
    // With two devices on a connection, the first unbind yields 1 and the second 0; -1 marks
    // entries that are not unbinds.
    int left = 0;
    for (const auto& device : devicesInUse)
        left += keyConnectionId(device.first) == entry.connectionId ? 1 : 0;
    return left;
}

// The count is a total since construction and includes entries already returned by take.
bool FakeHostController::waitForTaken(size_t count, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(takenMutex);
    return takenCondition.wait_for(lock, timeout, [&] { return takenEntries.size() >= count; });
}

std::vector<FakeHostController::Taken> FakeHostController::taken() const
{
    std::lock_guard<std::mutex> lock(takenMutex);
    return takenEntries;
}

std::optional<FakeHostController::Taken> FakeHostController::take(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(takenMutex);
    if (!takenCondition.wait_for(lock, timeout, [&] { return takenEntries.size() > handedOut; }))
        return std::nullopt;
    // Entries stay in the list and only the index moves: after two calls handedOut is 2, and the
    // next call waits for a third entry.
    return takenEntries[handedOut++];
}

bool FakeHostController::waitForLogin(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(loginMutex);
    return loginCondition.wait_for(lock, timeout, [this] { return getDriverVersion() != 0xFF; });
}

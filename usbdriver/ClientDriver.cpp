#include "usbdriver/ClientDriver.h"

#include "connection/DriverMessages.h"
#include "foundation/Payloads.h"
#include "foundation/ThreadEvents.h"

#include <wx/app.h>
#include <wx/log.h>

namespace {
// Status of an early reply whose request could not be sent (ENODEV).
constexpr int32_t kNoDeviceStatus = -19;

// A hub's version as one number that orders as the versions do.
constexpr uint32_t versionNumber(uint8_t major, uint8_t minor, uint8_t revision)
{
    return (static_cast<uint32_t>(major) << 16) | (static_cast<uint32_t>(minor) << 8) | revision;
}

// Hubs older than these versions know only the older message forms.
constexpr uint32_t kClearHaltV2Since = versionNumber(1, 8, 2);
constexpr uint32_t kPortResetV2Since = versionNumber(1, 8, 8);
constexpr uint32_t kIsoTransferV2Since = versionNumber(3, 8, 0);
} // namespace

ClientDriver::ClientDriver(Application* app, HubAccess* hubs, const std::atomic<bool>* traceMessages,
                           bool serviceMode)
    : serviceMode(serviceMode), hubs(hubs), traceMessages(traceMessages)
{
    optimizeIso = app != nullptr && app->configReadBool("/General/OptimizeIso", false);
    if (optimizeIso)
        wxLogMessage("Optimizing Isochronous transmission set to ON");
    fillHandlerTable();
    bindEvents();
}

ClientDriver::~ClientDriver()
{
    unbindEvents();
    // unbindFromDriver should have stopped it; stopping it here is better
    // than std::thread terminating the process.
    if (driverThread.joinable())
        stopDriverThread();
}

void ClientDriver::fillHandlerTable()
{
    struct Route {
        uint8_t type;
        Handler handler;
    };
    static const Route routes[] = {
        {MSG_HUB_LOGIN_ACK, &ClientDriver::handleHubLoginAck},
        {MSG_DRIVER_6, &ClientDriver::dropMessage},
        {MSG_CTRL_TRANSFER, &ClientDriver::forwardToServer},
        {MSG_BULK_INT_TRANSFER, &ClientDriver::forwardToServer},
        {MSG_DRIVER_20, &ClientDriver::forwardToServer},
        {MSG_PORT_RESET, &ClientDriver::forwardToServer},
        {MSG_CLEAR_HALT, &ClientDriver::forwardToServer},
        {MSG_DRIVER_33, &ClientDriver::forwardToServer},
        {MSG_STOP_USING_DEVICE, &ClientDriver::forwardToServer},
        {MSG_DRIVER_59, &ClientDriver::forwardToServer},
        {MSG_DRIVER_70, &ClientDriver::forwardToServer},
        {MSG_DRIVER_72, &ClientDriver::forwardToServer},
        {MSG_BULK_STREAM_TRANSFER, &ClientDriver::forwardToServer},
        {MSG_DRIVER_28, &ClientDriver::forwardWithEarlyReply},
        {MSG_ABORT_ENDPOINT, &ClientDriver::forwardWithEarlyReply},
        {MSG_ISO_TRANSFER, &ClientDriver::forwardIsoTransfer},
        {MSG_CLEAR_HALT_V2, &ClientDriver::forwardClearHaltV2},
        {MSG_PORT_RESET_V2, &ClientDriver::forwardPortResetV2},
        // Virtual: the platform driver records the device's local address.
        {MSG_DEVICE_LOCAL_ADDRESS, &ClientDriver::forwardLocalAddress},
    };
    handlerTable.fill(nullptr);
    for (const Route& route : routes)
        handlerTable[route.type] = route.handler;
}

// --- virtual operations with a base behaviour --------------------------------

void ClientDriver::prepareDeviceRemoval(uint32_t, uint16_t) {}

void ClientDriver::onDriverCommand(wxThreadEvent&) {}

void ClientDriver::setDeviceLocalAddress(MessagePtr, uint16_t) {}

void ClientDriver::connectionClosed(uint16_t) {}

// --- d->u ---------------------------------------------------------------------

bool ClientDriver::handleDriverRxMsg(MessagePtr message, uint16_t connectionId)
{
    if (!message)
        return false;
    const uint8_t type = msgType(message.get());
    const Handler handler = type < handlerTable.size() ? handlerTable[type] : nullptr;
    if (handler == nullptr) {
        wxLogWarning("ClientDriver no handler function for msg %d", static_cast<int>(type));
        return false;
    }
    if (tracing())
        wxLogMessage("d->u:%02d %02d", static_cast<int>(type), static_cast<int>(msgAddress(message.get())));
    return (this->*handler)(std::move(message), connectionId);
}

bool ClientDriver::forwardLocalAddress(MessagePtr message, uint16_t connectionId)
{
    setDeviceLocalAddress(std::move(message), connectionId);
    return true;
}

bool ClientDriver::handleHubLoginAck(MessagePtr message, uint16_t)
{
    {
        std::lock_guard<std::mutex> lock(loginMutex);
        // The version is byte 34; a payload too short to hold it leaves 0xFF.
        if (msgLength(message.get()) >= 2)
            driverVersion = message.get()[34];
        loginCondition.notify_all();
    }
    wxLogInfo("Connected to the %s Driver (Version %d)", "Halvorn",
              static_cast<int>(static_cast<int8_t>(driverVersion.load())));
    return true;
}

bool ClientDriver::dropMessage(MessagePtr, uint16_t)
{
    return true;
}

bool ClientDriver::forwardToServer(MessagePtr message, uint16_t connectionId)
{
    return sendOrFree(std::move(message), connectionId);
}

bool ClientDriver::sendOrFree(MessagePtr message, uint16_t connectionId)
{
    // On failure the message is still ours and goes out of scope here.
    return hubs != nullptr && hubs->sendToConnection(connectionId, message);
}

bool ClientDriver::forwardWithEarlyReply(MessagePtr message, uint16_t connectionId)
{
    if (!optimizeIso)
        return sendOrFree(std::move(message), connectionId);
    // Built before sending: once the connection has the request it is gone.
    MessagePtr reply = buildEarlyReply(message.get(), 0);
    const bool sent = hubs != nullptr && hubs->sendToConnection(connectionId, message);
    if (!reply) {
        wxLogError("ClientDriver could not allocate an early reply");
        return sent;
    }
    if (!sent)
        putU32(reply.get() + 33, static_cast<uint32_t>(kNoDeviceStatus));
    driverTx(std::move(reply), connectionId);
    return true; // answered either way
}

bool ClientDriver::forwardByVersion(MessagePtr message, uint16_t connectionId, uint32_t since, uint8_t olderType,
                                    uint8_t sinceType)
{
    uint8_t major = 0, minor = 0, revision = 0;
    if (hubs == nullptr || !hubs->getServerVersion(connectionId, major, minor, revision))
        return false;
    setMsgType(message.get(), versionNumber(major, minor, revision) < since ? olderType : sinceType);
    return sendOrFree(std::move(message), connectionId);
}

bool ClientDriver::forwardClearHaltV2(MessagePtr message, uint16_t connectionId)
{
    return forwardByVersion(std::move(message), connectionId, kClearHaltV2Since, MSG_CLEAR_HALT, MSG_CLEAR_HALT_V2);
}

bool ClientDriver::forwardPortResetV2(MessagePtr message, uint16_t connectionId)
{
    return forwardByVersion(std::move(message), connectionId, kPortResetV2Since, MSG_PORT_RESET, MSG_PORT_RESET_V2);
}

bool ClientDriver::forwardIsoTransfer(MessagePtr message, uint16_t connectionId)
{
    return forwardByVersion(std::move(message), connectionId, kIsoTransferV2Since, MSG_ISO_TRANSFER,
                            MSG_ISO_TRANSFER_V2);
}

// --- u->d: the driver queue -------------------------------------------------------

void ClientDriver::driverTx(MessagePtr message, uint16_t connectionId)
{
    DriverQueueEntry entry;
    entry.message = std::move(message);
    entry.connectionId = connectionId;
    driverQueue.push(std::move(entry));
}

DriverQueueEntry ClientDriver::driverTxBlockingTake()
{
    DriverQueueEntry entry;
    driverQueue.pop(entry); // never stopped: the stop is an entry of its own
    traceTaken(entry);
    return entry;
}

bool ClientDriver::driverTxTakeFor(std::chrono::milliseconds timeout, DriverQueueEntry& out)
{
    if (!driverQueue.popUntil(HandoffQueue<DriverQueueEntry>::Clock::now() + timeout, out))
        return false;
    traceTaken(out);
    return true;
}

void ClientDriver::stopDriverThread()
{
    driverTx(nullptr, 0);
    if (!driverThread.joinable())
        return;
    // From the driver thread itself (the driver deleted on it): it cannot
    // wait for itself, and a joinable thread destroyed would end the process.
    if (driverThread.get_id() == std::this_thread::get_id())
        driverThread.detach();
    else
        driverThread.join();
}

bool ClientDriver::tracing() const
{
    return traceMessages != nullptr && traceMessages->load(std::memory_order_relaxed);
}

void ClientDriver::traceTaken(const DriverQueueEntry& entry) const
{
    if (!entry.isStop() && tracing())
        wxLogMessage("u->d:%02d %02d", static_cast<int>(msgType(entry.message.get())),
                     static_cast<int>(msgAddress(entry.message.get())));
}

// --- devices in use -------------------------------------------------------------------

int ClientDriver::getDevicesInUseCount()
{
    std::lock_guard<std::mutex> lock(devicesInUseMutex);
    return static_cast<int>(devicesInUse.size());
}

// --- thread events ----------------------------------------------------------------------

void ClientDriver::bindEvents()
{
    if (wxTheApp == nullptr || eventsBound)
        return;
    wxTheApp->Bind(wxEVT_THREAD, &ClientDriver::onStopRequest, this, EVT_STOP_DRIVER);
    wxTheApp->Bind(wxEVT_THREAD, &ClientDriver::onConnectionEvent, this, EVT_CONNECTION_STATE);
    wxTheApp->Bind(wxEVT_THREAD, &ClientDriver::onSetDebugLevel, this, EVT_SET_DRIVER_DEBUG_LEVEL);
    wxTheApp->Bind(wxEVT_THREAD, &ClientDriver::onDriverCommand, this, EVT_DRIVER_COMMAND);
    wxTheApp->Bind(wxEVT_THREAD, &ClientDriver::onComPortAdded, this, EVT_COM_PORT_ADDED);
    eventsBound = true;
}

void ClientDriver::unbindEvents()
{
    if (wxTheApp == nullptr || !eventsBound)
        return;
    wxTheApp->Unbind(wxEVT_THREAD, &ClientDriver::onStopRequest, this, EVT_STOP_DRIVER);
    wxTheApp->Unbind(wxEVT_THREAD, &ClientDriver::onConnectionEvent, this, EVT_CONNECTION_STATE);
    wxTheApp->Unbind(wxEVT_THREAD, &ClientDriver::onSetDebugLevel, this, EVT_SET_DRIVER_DEBUG_LEVEL);
    wxTheApp->Unbind(wxEVT_THREAD, &ClientDriver::onDriverCommand, this, EVT_DRIVER_COMMAND);
    wxTheApp->Unbind(wxEVT_THREAD, &ClientDriver::onComPortAdded, this, EVT_COM_PORT_ADDED);
    eventsBound = false;
}

void ClientDriver::onStopRequest(wxThreadEvent&)
{
    unbindEvents();
    unbindFromDriver();
    postEvent(EVT_DRIVER_STOPPED);
}

void ClientDriver::onConnectionEvent(wxThreadEvent& event)
{
    // The connection manager, the engine and the user interface see it too.
    event.Skip();
    ConnectionEvent connection;
    if (!readPayload(event, connection) || connection.state != CONN_STATE_CLOSED)
        return;
    const uint16_t connectionId = connection.connectionId;
    // First: requests waiting for this hub end now, not at their time-outs,
    // so that the unbinds below are not held up behind them.
    connectionClosed(connectionId);

    // Held until the messages are queued, so that the driver thread, which
    // takes this lock to enter or remove a device, sees the connection's
    // devices all there or all gone.
    std::lock_guard<std::mutex> lock(devicesInUseMutex);
    std::vector<MessagePtr> closing;
    for (uint32_t address : eraseDevicesOfConnection(connectionId))
        closing.push_back(buildDeviceUnbind(address));
    closing.push_back(buildConnectionClosed(connectionId));
    queueConnectionClosing(connectionId, closing);
}

std::vector<uint32_t> ClientDriver::eraseDevicesOfConnection(uint16_t connectionId)
{
    std::vector<uint32_t> addresses;
    for (auto it = devicesInUse.begin(); it != devicesInUse.end();) {
        if (keyConnectionId(it->first) == connectionId) {
            addresses.push_back(keyAddress(it->first));
            it = devicesInUse.erase(it);
        } else {
            ++it;
        }
    }
    return addresses;
}

std::vector<uint32_t> ClientDriver::takeDevicesOfConnection(uint16_t connectionId)
{
    std::lock_guard<std::mutex> lock(devicesInUseMutex);
    return eraseDevicesOfConnection(connectionId);
}

void ClientDriver::queueConnectionClosing(uint16_t connectionId, std::vector<MessagePtr>& closing)
{
    std::vector<DriverQueueEntry> run;
    size_t lost = 0;
    for (MessagePtr& message : closing) {
        if (!message) {
            ++lost;
            continue;
        }
        DriverQueueEntry entry;
        entry.message = std::move(message);
        entry.connectionId = connectionId;
        run.push_back(std::move(entry));
    }
    // A bind still queued would enter a device of a connection that is gone,
    // after its unbinds, and nothing would ever remove it. The rest goes in
    // as one run: no other entry comes between the unbinds and the close.
    driverQueue.pushAll(run, [connectionId](const DriverQueueEntry& queued) {
        return queued.connectionId == connectionId && !queued.isStop() &&
               msgType(queued.message.get()) == MSG_DEVICE_BIND;
    });
    if (lost > 0)
        wxLogError("ClientDriver could not allocate %u messages for closed connection %u", unsigned(lost),
                   unsigned(connectionId));
}

void ClientDriver::onComPortAdded(wxThreadEvent& event)
{
    ComPortAddedPayload added;
    if (!readPayload(event, added))
        return;
    // Local id 0 means "not known yet": it names no device.
    if (added.localId == 0)
        return;
    bool found = false;
    AddressConnIdStringPayload port;
    {
        std::lock_guard<std::mutex> lock(devicesInUseMutex);
        for (const auto& [key, localId] : devicesInUse) {
            if (localId == added.localId) {
                port = AddressConnIdStringPayload(keyAddress(key), keyConnectionId(key), added.portName);
                found = true;
                break;
            }
        }
    }
    if (found)
        postPayloadEvent(EVT_DEVICE_COM_PORT, port);
}

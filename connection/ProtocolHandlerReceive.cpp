// The receiving half of the protocol handler: the hub's messages, one at a
// time on the dispatch thread, become thread events for the engine or go on
// to the client driver.
#include "connection/Connection.h"
#include "connection/DriverMessages.h"
#include "connection/ProtocolHandler.h"
#include "connection/ReplyRewrites.h"
#include "connection/WireMessages.h"
#include "foundation/Payloads.h"
#include "foundation/ThreadEvents.h"
#include "foundation/Translation.h"

#include <wx/log.h>

namespace {

size_t sizeOf(const MessagePtr& message)
{
    return static_cast<size_t>(msgSize(message.get()));
}

// The engine's result for a bind status; -6 has none (the device is to be
// used again later).
int32_t bindResult(int32_t status)
{
    switch (status) {
    case 1:
        return 0;
    case -1:
        return 1;
    case -7:
        return 6;
    case -8:
        return 7;
    default:
        return 4;
    }
}

} // namespace

void ProtocolHandler::dropMalformed(const uint8_t* message)
{
    wxLogError("Connection %u: %s of %u bytes is shorter than its layout, dropped",
               static_cast<unsigned>(connection.connectionId), messageTypeName(msgType(message)),
               static_cast<unsigned>(msgSize(message)));
}

void ProtocolHandler::forwardToDriver(MessagePtr message)
{
    // One read: the main thread may clear the slot at any time.
    ClientDriverAccess* driver = driverSlot.access();
    if (driver != nullptr)
        driver->driverTx(std::move(message), connection.connectionId);
}

void ProtocolHandler::handleUnbindAck(MessagePtr message)
{
    DeviceUnbindAnswer answer;
    if (!readDeviceUnbind(message.get(), sizeOf(message), answer))
        return dropMalformed(message.get());
    if (answer.status < 0) {
        postPayloadEvent(EVT_DISPLAY_COALESCABLE_MESSAGE_BOX,
                         MessageBoxEvent("There was an error unsharing this device", MESSAGE_STYLE_ERROR));
        return;
    }
    forwardToDriver(std::move(message));
    postPayloadEvent(EVT_UNBIND_ACK, UnbindAckEvent(answer.address, connection.connectionId, answer.status));
}

bool ProtocolHandler::isMassStorage(uint32_t address)
{
    std::lock_guard<std::mutex> lock(massStorageMutex);
    return massStorageAddresses.count(address) != 0;
}

void ProtocolHandler::handleCtrlTransferAck(MessagePtr message)
{
    const uint32_t address = msgAddress(message.get());
    if (isConfigurationDescriptorReply(message.get()) && isMassStorage(address) && !connection.isUaspSupported()) {
        const unsigned changed = rewriteUasInterfaces(message.get());
        for (unsigned i = 0; i < changed; ++i)
            wxLogMessage("Skipping UASP for device %u because server doesnt support it", address);
    }
    forwardToDriver(std::move(message));
}

void ProtocolHandler::handleDeviceInfo(MessagePtr message)
{
    DeviceInfo info;
    if (!readDeviceInfo(message.get(), sizeOf(message), info))
        return dropMalformed(message.get());
    message.reset();

    DeviceEvent event;
    event.vendor = decodeUtf8Text(info.vendor);
    event.product = decodeUtf8Text(info.product);
    event.idVendor = info.idVendor;
    event.idProduct = info.idProduct;
    event.address = info.address;
    event.connectionId = connection.connectionId;
    event.state = info.state();
    event.serverSerial = connection.getServerSerial();
    event.serverName = connection.getServerName();
    event.serverInterfaceName = connection.getInterfaceName();
    event.deviceSerial = decodeUtf8Text(info.deviceSerial);
    event.connectionUUID = connection.getConnectionUuid();
    event.boundConnectionUUID = info.boundConnectionUUID;
    event.boundConnectionIp = info.boundConnectionIp;
    event.boundConnectionIp6 = info.boundConnectionIp6;
    event.boundClientHostname = decodeUtf8Text(info.boundClientHostname);
    event.nickname = decodeUtf8Text(info.nickname);
    event.clientId = decodeUtf8Text(info.clientId);
    event.numConfigurations = info.numConfigurations;
    event.numInterfacesInFirstConfiguration = info.numInterfacesInFirstConfiguration;
    event.firstInterfaceClass = info.firstInterfaceClass;
    event.firstInterfaceSubClass = info.firstInterfaceSubClass;
    event.firstInterfaceProtocol = info.firstInterfaceProtocol;
    event.hideClientInfo = info.hideClientInfo;
    postPayloadEvent(EVT_DEVICE_STATE, event);
}

void ProtocolHandler::handleServerMessageKey(MessagePtr message)
{
    std::string key;
    if (!readServerMessageKey(message.get(), sizeOf(message), key))
        return dropMalformed(message.get());
    const wxString text = wxString::Format("%s (%s:%d)", translate(decodeLocalText(key)), connection.getHost(),
                                           connection.getPort());
    postPayloadEvent(EVT_DISPLAY_COALESCABLE_MESSAGE_BOX, MessageBoxEvent(text, MESSAGE_STYLE_INFORMATION));
}

void ProtocolHandler::handleBindAck(MessagePtr message)
{
    DeviceBindAnswer answer;
    if (!readDeviceBind(message.get(), sizeOf(message), answer))
        return dropMalformed(message.get());
    if (answer.status == -6) {
        postPayloadEvent(EVT_REUSE_DEVICE_LATER, QualifiedAddressPayload(answer.address, connection.connectionId));
        return;
    }
    // The driver could not attach a device without its descriptors: saying
    // "bound" would leave the engine waiting for a device that never comes.
    if (answer.status == 1 && !answer.descriptorsPresent) {
        wxLogError("Connection %u: bind answer for device %u carries no descriptors, taken as failed",
                   static_cast<unsigned>(connection.connectionId), answer.address);
        answer.status = -1;
    }
    postPayloadEvent(EVT_BIND_ACK, BindAckEvent(answer.address, connection.connectionId, bindResult(answer.status)));
    if (answer.status == 1)
        forwardToDriver(std::move(message));
}

void ProtocolHandler::handleServerConfigChanged(MessagePtr message)
{
    ServerConfigChange change;
    if (!readServerConfigChanged(message.get(), sizeOf(message), change))
        return dropMalformed(message.get());
    ServerConfigChangedEvent event;
    event.connectionId = connection.connectionId;
    event.serverName = decodeUtf8Text(change.serverName);
    event.serverSerial = decodeLocalText(change.serverSerial);
    if (change.hasFindwell) {
        event.findwellAvailable = change.findwellAvailable;
        event.findwellEnabled = change.findwellEnabled;
        event.findwellId = change.findwellId;
    }
    if (change.hasFindwellPin) {
        event.findwellPin = getU32(change.findwellPin.data());
        event.findwellAuthorized = change.findwellAuthorized;
    }
    postPayloadEvent(EVT_SERVER_CONFIG_CHANGED, event);
}

void ProtocolHandler::handleServerMessageText(MessagePtr message)
{
    std::string text;
    if (!readServerMessageText(message.get(), sizeOf(message), text))
        return dropMalformed(message.get());
    postPayloadEvent(EVT_DISPLAY_SINGLE_MESSAGE_BOX, MessageBoxEvent(decodeLocalText(text), MESSAGE_STYLE_INFORMATION));
}

void ProtocolHandler::handlePowerPortAck(MessagePtr message)
{
    PowerPortAnswer answer;
    if (!readPowerPortAck(message.get(), sizeOf(message), answer))
        return dropMalformed(message.get());
    wxLogMessage("Change port power returned %d", answer.result);
}

bool ProtocolHandler::copyOpaqueBytes(const MessagePtr& message, OpaqueReader read, OwnedBufferPayload& payload,
                                      const char* what)
{
    OpaquePayload bytes;
    if (!read(message.get(), sizeOf(message), bytes)) {
        dropMalformed(message.get());
        return false;
    }
    if (!payload.assign(bytes.data, static_cast<int32_t>(bytes.size))) {
        wxLogError("Connection %u: no memory for %s of %u bytes", static_cast<unsigned>(connection.connectionId), what,
                   static_cast<unsigned>(bytes.size));
        return false;
    }
    return true;
}

void ProtocolHandler::handleStartServerAdmin(MessagePtr message)
{
    StartServerAdminPayload payload;
    if (!copyOpaqueBytes(message, readStartServerAdmin, payload, "the administration dialog"))
        return;
    payload.connectionId = connection.connectionId;
    payload.serverName = connection.getServerName();
    postPayloadEvent(EVT_START_SERVER_ADMIN, payload);
}

void ProtocolHandler::handleRemoteExecResponse(MessagePtr message)
{
    RemoteExecResponse payload;
    if (!copyOpaqueBytes(message, readRemoteExecResponse, payload, "a remote execution answer"))
        return;
    // The payload names no connection; the event's integer does, so that an
    // administration dialog takes only its own hub's answers.
    auto* event = new wxThreadEvent(wxEVT_THREAD, EVT_REMOTE_EXEC_RESPONSE);
    event->SetPayload(payload);
    event->SetInt(connection.connectionId);
    queueThreadEvent(event);
}

void ProtocolHandler::handleListReverseClientsAck(MessagePtr message)
{
    std::string clients;
    if (!readListReverseClientsAck(message.get(), sizeOf(message), clients))
        return dropMalformed(message.get());
    postPayloadEvent(EVT_LIST_REVERSE_CLIENTS_ACK,
                     ListReverseClientsAckPayload(connection.getServerSerial(), decodeUtf8Text(clients)));
}

void ProtocolHandler::handleServerUseDevice(MessagePtr message)
{
    postPayloadEvent(EVT_USE_DEVICE, QualifiedAddressPayload(msgAddress(message.get()), connection.connectionId));
}

void ProtocolHandler::handleIsoTransferAckV2(MessagePtr message)
{
    // The lengths come from the hub: a reply whose records do not fit its
    // data exactly is refused whole rather than moved outside the buffer.
    const char* error = nullptr;
    if (!repackIsoTransferAckV2(message, &error)) {
        wxLogError("Connection %u: isochronous reply for device %u dropped: %s",
                   static_cast<unsigned>(connection.connectionId), msgAddress(message.get()), error != nullptr ? error : "");
        return;
    }
    forwardToDriver(std::move(message));
}

void ProtocolHandler::handleListIgnoredDevicesAck(MessagePtr message)
{
    std::string list;
    if (!readListIgnoredDevicesAck(message.get(), sizeOf(message), list))
        return dropMalformed(message.get());
    postStringEvent(EVT_LIST_IGNORED_DEVICES_ACK, decodeUtf8Text(list));
}

void ProtocolHandler::handleGetTimeInUseAck(MessagePtr message)
{
    TimeInUseAnswer answer;
    if (!readTimeInUseAck(message.get(), sizeOf(message), answer))
        return dropMalformed(message.get());
    GetTimeInUseAckPayload payload;
    payload.address = answer.address;
    payload.connectionId = connection.connectionId;
    payload.timeInUse = answer.seconds;
    postPayloadEvent(EVT_GET_TIME_IN_USE_ACK, payload);
}

// The requesting half of the protocol handler: request events, on the main
// thread, become messages for this handler's hub. Every protocol handler
// sees every request; each acts on its own hub's only and lets the event go
// on to the others.
#include "connection/Connection.h"
#include "connection/ProtocolHandler.h"
#include "connection/WireMessages.h"
#include "foundation/Helpers.h"
#include "foundation/Payloads.h"
#include "foundation/ThreadEvents.h"

#include <wx/log.h>

#include <algorithm>
#include <climits>

bool ProtocolHandler::isThisConnection(uint16_t connectionId) const
{
    return connectionId == connection.connectionId;
}

void ProtocolHandler::sendForDevice(wxThreadEvent& event, AddressBuilder build, const char* what)
{
    event.Skip();
    QualifiedAddressPayload device;
    if (readPayload(event, device) && isThisConnection(device.connectionId))
        connection.sendMessage(build(device.address), what);
}

// The request's id is 32 bits wide: compared whole, so that an id that only
// agrees in its low 16 bits is not taken for this connection's.
void ProtocolHandler::sendEncrypted(wxThreadEvent& event, BytesBuilder build, const char* what)
{
    event.Skip();
    EncryptedRequest request;
    if (readPayload(event, request) && request.connectionId == connection.connectionId)
        connection.sendMessage(build(request.data, static_cast<size_t>(std::max(request.size, 0))), what);
}

void ProtocolHandler::sendReverseClient(wxThreadEvent& event, ReverseBuilder build, const char* what,
                                        bool checkClient)
{
    event.Skip();
    ReversePayload reverse;
    if (!readPayload(event, reverse) || !connection.hasServerSerial(reverse.serverSerial))
        return;
    if (checkClient && !isUsableHostPort(reverse.clientHost, reverse.clientPort)) {
        wxLogError("%s", "Reverse client \"" + reportText(reverse.clientHost) +
                             wxString::Format(":%u\" not added: the hub needs a host name or IP address and a port "
                                              "from 1 to 65535",
                                              static_cast<unsigned>(reverse.clientPort)));
        return;
    }
    connection.sendMessage(build(reverse.clientHost.utf8_string(), static_cast<int>(reverse.clientPort)), what);
}

void ProtocolHandler::handlePerformUseDevice(wxThreadEvent& event)
{
    sendForDevice(event, buildUseDeviceMessage, "MSG_USE_DEVICE");
}

void ProtocolHandler::handlePerformStopUsingDevice(wxThreadEvent& event)
{
    event.Skip();
    QualifiedAddressPayload device;
    if (!readPayload(event, device) || !isThisConnection(device.connectionId))
        return;
    // The device's local disks go before the hub lets the device go.
    if (ClientDriverAccess* driver = driverSlot.access())
        driver->prepareDeviceRemoval(device.address, device.connectionId);
    connection.sendMessage(buildStopUsingDeviceMessage(device.address), "MSG_STOP_USING_DEVICE");
}

void ProtocolHandler::handleRenameServer(wxThreadEvent& event)
{
    event.Skip();
    RenameServerPayload rename;
    if (readPayload(event, rename) && connection.hasServerSerial(rename.serverSerial))
        connection.sendMessage(buildRenameServerMessage(rename.serverName.utf8_string()), "MSG_RENAME_SERVER");
}

void ProtocolHandler::handleRenameServerAtHostPort(wxThreadEvent& event)
{
    event.Skip();
    RenameServerByHostnamePortEvent rename;
    if (!readPayload(event, rename) || rename.port < INT_MIN || rename.port > INT_MAX)
        return;
    if (connection.matchesAddress(rename.host, static_cast<int>(rename.port)))
        connection.sendMessage(buildRenameServerMessage(rename.newName.utf8_string()), "MSG_RENAME_SERVER");
}

void ProtocolHandler::handleSetDeviceNickname(wxThreadEvent& event)
{
    event.Skip();
    SetDeviceNicknamePayload nickname;
    if (!readPayload(event, nickname) || !isThisConnection(nickname.connectionId))
        return;
    connection.sendMessage(buildSetDeviceNicknameMessage(nickname.idVendor, nickname.idProduct, nickname.address,
                                                         nickname.nickname.utf8_string(),
                                                         nickname.deviceSerial.utf8_string()),
                           "MSG_SET_DEVICE_NICKNAME");
}

void ProtocolHandler::handleSendCustomEvent(wxThreadEvent& event)
{
    event.Skip();
    AddressConnIdStringPayload custom;
    if (readPayload(event, custom) && isThisConnection(custom.connectionId))
        connection.sendMessage(buildCustomEventMessage(custom.string.utf8_string()), "MSG_CUSTOM_EVENT");
}

void ProtocolHandler::handleSetPortPower(wxThreadEvent& event)
{
    event.Skip();
    PortPowerControlPayload power;
    if (readPayload(event, power) && isThisConnection(power.connectionId))
        connection.sendMessage(buildPowerPortMessage(power.address, power.on), "MSG_POWER_PORT");
}

void ProtocolHandler::handleRequestServerAdmin(wxThreadEvent& event)
{
    event.Skip();
    if (event.GetInt() == connection.connectionId)
        connection.sendMessage(buildRequestServerAdminMessage(), "MSG_REQUEST_SERVER_ADMIN");
}

void ProtocolHandler::handleRemoteExecRequest(wxThreadEvent& event)
{
    sendEncrypted(event, buildRemoteExecRequestMessage, "MSG_REMOTE_EXEC_REQUEST");
}

void ProtocolHandler::handleSetAdminPassword(wxThreadEvent& event)
{
    sendEncrypted(event, buildSetAdminPasswordMessage, "MSG_SET_ADMIN_PASSWORD");
}

void ProtocolHandler::handlePerformIgnoreDevice(wxThreadEvent& event)
{
    event.Skip();
    IgnoreDevicePayload ignore;
    if (!readPayload(event, ignore) || !isThisConnection(ignore.connectionId))
        return;
    uint8_t major = 0, minor = 0, revision = 0;
    connection.getServerVersion(major, minor, revision);
    const wxString version = wxString::Format("%u.%u.%u", unsigned(major), unsigned(minor), unsigned(revision));
    if (versionLess(version, "2.4.3")) {
        postPayloadEvent(EVT_DISPLAY_COALESCABLE_MESSAGE_BOX,
                         MessageBoxEvent("Only supported with server version 2.4.3 or later.\n\nThis server is version " +
                                             version,
                                         MESSAGE_STYLE_ERROR));
        return;
    }
    connection.sendMessage(buildIgnoreDeviceMessage(ignore.idVendor, ignore.idProduct, ignore.qualifyBySerial,
                                                    ignore.deviceSerial.utf8_string()),
                           "MSG_IGNORE_DEVICE");
}

void ProtocolHandler::handleAddReverseClient(wxThreadEvent& event)
{
    sendReverseClient(event, buildAddReverseClientMessage, "MSG_ADD_REVERSE_CLIENT", true);
}

void ProtocolHandler::handleRemoveReverseClient(wxThreadEvent& event)
{
    // Whatever the hub lists can go, also one added before clients were checked.
    sendReverseClient(event, buildRemoveReverseClientMessage, "MSG_REMOVE_REVERSE_CLIENT", false);
}

void ProtocolHandler::handleRemoveIgnoredDevice(wxThreadEvent& event)
{
    event.Skip();
    AddressConnIdStringPayload entry;
    if (readPayload(event, entry) && isThisConnection(entry.connectionId))
        connection.sendMessage(buildRemoveIgnoredDeviceMessage(entry.string.utf8_string()),
                               "MSG_REMOVE_IGNORED_DEVICE");
}

void ProtocolHandler::handleListReverseClients(wxThreadEvent& event)
{
    event.Skip();
    StringPayload serial;
    if (readPayload(event, serial) && connection.hasServerSerial(serial.string))
        connection.sendMessage(buildListReverseClientsMessage(), "MSG_LIST_REVERSE_CLIENTS");
}

void ProtocolHandler::handleListIgnoredDevices(wxThreadEvent& event)
{
    event.Skip();
    AddressConnIdStringPayload request;
    if (readPayload(event, request) && isThisConnection(request.connectionId))
        connection.sendMessage(buildListIgnoredDevicesMessage(), "MSG_LIST_IGNORED_DEVICES");
}

void ProtocolHandler::handleGetTimeInUse(wxThreadEvent& event)
{
    event.Skip();
    AddressConnIdStringPayload request;
    if (readPayload(event, request) && isThisConnection(request.connectionId))
        connection.sendMessage(buildGetTimeInUseMessage(request.address), "MSG_GET_TIME_IN_USE");
}

void ProtocolHandler::handleSendDevicePassword(wxThreadEvent& event)
{
    event.Skip();
    AddressConnIdStringPayload password;
    if (!readPayload(event, password) || !isThisConnection(password.connectionId))
        return;
    connection.sendMessage(
        buildDevicePasswordMessage(password.address, splitDevicePasswordInput(password.string.utf8_string())),
        "MSG_DEVICE_PASSWORD");
}

void ProtocolHandler::handleToggleFindwell(wxThreadEvent& event)
{
    event.Skip();
    ToggleFindwellPayload toggle;
    if (readPayload(event, toggle) && connection.hasServerSerial(toggle.serverSerial))
        connection.sendMessage(buildToggleFindwellMessage(toggle.on), "MSG_TOGGLE_FINDWELL");
}

void ProtocolHandler::handleDeviceState(wxThreadEvent& event)
{
    event.Skip();
    DeviceEvent device;
    if (!readPayload(event, device) || !isThisConnection(device.connectionId))
        return;
    if (device.numConfigurations != 1 || device.firstInterfaceClass != 8)
        return;
    std::lock_guard<std::mutex> lock(massStorageMutex);
    if (device.state != 0)
        massStorageAddresses.insert(device.address);
    else
        massStorageAddresses.erase(device.address);
}

void ProtocolHandler::handleClaimPort(wxThreadEvent& event)
{
    sendForDevice(event, buildClaimPortMessage, "MSG_CLAIM_PORT");
}

void ProtocolHandler::handleReleasePort(wxThreadEvent& event)
{
    sendForDevice(event, buildReleasePortMessage, "MSG_RELEASE_PORT");
}

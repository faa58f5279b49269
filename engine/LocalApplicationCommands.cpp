// Device commands: the custom-event texts with their command words, client
// hooks defined by text, the port power cycle, nicknames and the hub's
// ignore list. Everything here runs on the main thread.
#include "engine/LocalApplication.h"

#include "engine/ConfigFile.h"
#include "engine/DeviceCommands.h"
#include "engine/TextReports.h"
#include "foundation/ThreadEvents.h"

#include <wx/log.h>

void LocalApplication::handleDeviceCustomEvent(wxThreadEvent& event)
{
    AddressConnIdStringPayload request;
    if (!readPayload(event, request))
        return;
    std::lock_guard<std::mutex> lock(connectionsMutex);
    const DeviceEvent* device = findDevice(request.address, request.connectionId);
    if (device == nullptr)
        return;
    const QualifiedAddressPayload target(device->address, request.connectionId);
    const DeviceCommand command = classifyDeviceCommand(request.string);
    switch (command) {
    case DeviceCommand::PowerCyclePort:
        postPayloadEvent(EVT_POWER_CYCLE_PORT, target);
        break;
    case DeviceCommand::ClaimPort:
        postPayloadEvent(EVT_CLAIM_PORT, target);
        break;
    case DeviceCommand::ReleasePort:
        postPayloadEvent(EVT_RELEASE_PORT, target);
        break;
    case DeviceCommand::PortOn:
    case DeviceCommand::PortOff:
        postPayloadEvent(EVT_SET_PORT_POWER, PortPowerControlPayload(target.address, target.connectionId,
                                                                     command == DeviceCommand::PortOn));
        break;
    case DeviceCommand::ClientHook:
        // The serial is the hub's text and the hook a command that root
        // runs at every bind: it goes in only when it cannot be read as
        // more than a word by the shell.
        if (request.string.Contains("$SERVER_SERIAL$") && !isShellSafeSerial(device->serverSerial)) {
            wxLogMessage("%s", "Client hook not set: the serial \"" + reportText(device->serverSerial) +
                                   "\" of the device's server holds characters other than letters, digits, "
                                   "'.', '-', '_' and ':', so it cannot be put into a command");
            break;
        }
        postPayloadEvent(EVT_SET_CLIENT_HOOK,
                         AddressConnIdStringPayload(target.address, target.connectionId,
                                                    fillDevicePlaceholders(request.string, *device, true)));
        break;
    case DeviceCommand::CustomEvent:
        postPayloadEvent(EVT_SEND_CUSTOM_EVENT,
                         AddressConnIdStringPayload(target.address, target.connectionId,
                                                    fillDevicePlaceholders(request.string, *device, false)));
        break;
    }
}

void LocalApplication::handleSetClientHook(wxThreadEvent& event)
{
    AddressConnIdStringPayload hook;
    if (!readPayload(event, hook))
        return;
    const int equals = hook.string.Find('=');
    if (equals == wxNOT_FOUND)
        return;
    const wxString key = hook.string.Left(static_cast<size_t>(equals));
    const wxString value = hook.string.Mid(static_cast<size_t>(equals) + 1);
    // The configuration resolves "/" and "..": a key such as
    // "onClient/../../General/AdminMode" would reach any setting.
    if (!isAcceptableHookKey(key)) {
        wxLogMessage("%s", "Client hook \"" + reportText(key) +
                               "\" not set: a hook key begins with onClient and holds no '/' and no control "
                               "character");
        return;
    }
    const wxString path = "/Events/" + key;
    if (value.CmpNoCase("REMOVE") == 0)
        configDeleteEntry(path);
    else
        configWriteString(path, value);
}

void LocalApplication::handlePowerCyclePort(wxThreadEvent& event)
{
    QualifiedAddressPayload port;
    if (!readPayload(event, port))
        return;
    postPayloadEvent(EVT_SET_PORT_POWER, PortPowerControlPayload(port.address, port.connectionId, false));
    // On again whether or not the device is still listed: its port is what
    // was switched off. A shutdown drops it with the timer.
    scheduleAfter(std::chrono::seconds(1), [port] {
        postPayloadEvent(EVT_SET_PORT_POWER, PortPowerControlPayload(port.address, port.connectionId, true));
    });
}

void LocalApplication::handleSetDeviceNickname(wxThreadEvent& event)
{
    AddressConnIdStringPayload request;
    if (!readPayload(event, request))
        return;
    std::lock_guard<std::mutex> lock(connectionsMutex);
    const DeviceEvent* device = findDevice(request.address, request.connectionId);
    if (device == nullptr)
        return;
    SetDeviceNicknamePayload nickname;
    nickname.address = device->address;
    nickname.connectionId = request.connectionId;
    nickname.idVendor = device->idVendor;
    nickname.idProduct = device->idProduct;
    if (configReadBool("/General/QualifyNicknameBySerial", false))
        nickname.deviceSerial = device->deviceSerial;
    nickname.nickname = request.string;
    postPayloadEvent(EVT_PERFORM_SET_DEVICE_NICKNAME, nickname);
}

void LocalApplication::handleIgnoreDevice(wxThreadEvent& event)
{
    IgnoreDevicePayload ignore;
    if (readPayload(event, ignore))
        postPayloadEvent(EVT_PERFORM_IGNORE_DEVICE, ignore);
}

bool LocalApplication::configDeleteEntry(const wxString& key)
{
    std::lock_guard<std::mutex> lock(configMutex);
    if (!config || !config->DeleteEntry(key, true))
        return false;
    return flushConfigLocked();
}

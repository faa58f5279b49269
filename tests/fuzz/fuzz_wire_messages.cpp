// The readers of hub messages over arbitrary bytes, as received and with the
// type byte forced to each reader's type so that the length gates are
// reached; nothing may crash or read past the input.
#include "connection/WireMessages.h"

#include <wx/string.h>

#include <cstring>
#include <memory>

namespace {

// Keeps the results from being optimised away.
volatile size_t sink;

// Runs the decoder over a text that a reader has handed out; local selects between the two
// decoders. The length goes to sink so that the call has a visible result.
void useText(const std::string& text, bool local)
{
    const wxString decoded = local ? decodeLocalText(text) : decodeUtf8Text(text);
    sink = sink + decoded.length();
}

// Offers the same bytes to each reader in turn. A refusal is a normal outcome, and a result is
// used only after its reader has returned true.
void readAll(const uint8_t* m, size_t size)
{
    LoginAck ack;
    if (readLoginAck(m, size, ack)) {
        useText(ack.serverName, false);
        useText(ack.hostname, false);
        sink = sink + ack.uuid[15] + ack.findwellPin[3];
    }
    DeviceInfo info;
    if (readDeviceInfo(m, size, info)) {
        useText(info.vendor, false);
        useText(info.deviceSerial, false);
        sink = sink + info.state() + info.boundConnectionIp6[15];
    }
    DeviceBindAnswer bind;
    if (readDeviceBind(m, size, bind)) {
        size_t sum = bind.speed + bind.deviceDescriptor[17];
        // Adds up the whole configuration, so that every byte of it is read.
        for (uint8_t byte : bind.configuration)
            sum += byte;
        sink = sink + sum;
    }
    DeviceUnbindAnswer unbind;
    if (readDeviceUnbind(m, size, unbind))
        sink = sink + static_cast<size_t>(unbind.status);
    TimeInUseAnswer timeInUse;
    if (readTimeInUseAck(m, size, timeInUse))
        sink = sink + static_cast<size_t>(timeInUse.seconds);
    PowerPortAnswer power;
    if (readPowerPortAck(m, size, power))
        sink = sink + static_cast<size_t>(power.result);
    ServerConfigChange change;
    if (readServerConfigChanged(m, size, change)) {
        useText(change.serverName, false);
        useText(change.serverSerial, true);
        sink = sink + change.findwellPin[3];
    }
    std::string text;
    if (readListIgnoredDevicesAck(m, size, text))
        useText(text, false);
    if (readListReverseClientsAck(m, size, text))
        useText(text, false);
    if (readServerMessageKey(m, size, text))
        useText(text, true);
    if (readServerMessageText(m, size, text))
        useText(text, true);
    OpaquePayload payload;
    // The size is tested before the access, as payload.size - 1 would wrap around for an empty
    // payload. Reading the last byte lets the sanitizer notice a payload that reaches too far.
    if (readStartServerAdmin(m, size, payload) && payload.size != 0)
        sink = sink + payload.data[payload.size - 1];
    if (readRemoteExecResponse(m, size, payload) && payload.size != 0)
        sink = sink + payload.data[payload.size - 1];
    sink = sink + checkWireMessage(m, size, MSG_PING_ACK) + checkWireMessage(m, size, MSG_GET_CLIENT_TIME) +
           checkWireMessage(m, size, MSG_SERVER_USE_DEVICE);
}

// One entry for each type that readAll tries. A new reader needs its type here too, or arbitrary
// input will seldom get past its type check.
const uint8_t kReadTypes[] = {
    MSG_LOGIN_ACK,
    MSG_DEVICE_INFO,
    MSG_DEVICE_BIND,
    MSG_DEVICE_UNBIND,
    MSG_GET_TIME_IN_USE_ACK,
    MSG_POWER_PORT_ACK,
    MSG_SERVER_CONFIG_CHANGED,
    MSG_LIST_IGNORED_DEVICES_ACK,
    MSG_LIST_REVERSE_CLIENTS_ACK,
    MSG_SERVER_MESSAGE_KEY,
    MSG_SERVER_MESSAGE_TEXT,
    MSG_START_SERVER_ADMIN,
    MSG_REMOTE_EXEC_RESPONSE,
    MSG_PING_ACK,
    MSG_GET_CLIENT_TIME,
    MSG_SERVER_USE_DEVICE,
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    readAll(data, size);
    // An empty input has no type byte, and copy[0] below would write outside the block.
    if (size == 0)
        return 0;
    // An exact-size copy, so that an over-read still lands outside the block.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size]);
    std::memcpy(copy.get(), data, size);
    // Only byte 0 differs between rounds, since the readers take the message as const; one copy
    // therefore serves all the types.
    for (uint8_t type : kReadTypes) {
        copy[0] = type;
        readAll(copy.get(), size);
    }
    return 0;
}

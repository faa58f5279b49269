#pragma once
// Readers and writers of the management and connection-level wire messages
// (login, keep-alive, device, hub-setting, notice and administration
// messages). Driver-path messages are not handled here.
//
// Readers take a message and the number of bytes actually available. They
// check the header (33 bytes present, 33 + length within those bytes, the
// expected type) and every length the layout needs, never read past the
// message or a field, and return false on anything short, leaving their
// output untouched. Texts come out as the raw bytes up to the first NUL;
// decodeUtf8Text and decodeLocalText turn them into wxString.
//
// Writers return a complete message (zero-filled, request tag 0) or null
// when memory ran out or the payload would make the message longer than
// kMaxMessageSize (which the transport refuses to send).
#include "connection/Message.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class wxString; // include <wx/string.h> to call the text helpers

// The only protocol version the client accepts in MSG_LOGIN_ACK.
constexpr uint8_t kWireProtocolVersion = 8;

// ---------------------------------------------------------------------------
// Texts

// UTF-8 bytes as wxString. Invalid sequences become U+FFFD and a sequence
// cut off at the end is dropped, so a text cut at its field width is never
// lost whole.
wxString decodeUtf8Text(const std::string& bytes);
// Local multibyte bytes (the C library's conversion under the process
// locale) as wxString; when the locale cannot convert them, tried as UTF-8,
// then as ISO-8859-1, so a text is never emptied.
wxString decodeLocalText(const std::string& bytes);
// text in local multibyte, at most maxBytes bytes, cut at a character
// boundary; UTF-8 when the locale cannot represent it.
std::string encodeLocalText(const wxString& text, size_t maxBytes);

// ---------------------------------------------------------------------------
// Readers (hub to client)

// Header whole, length within size and the given type. Enough for messages
// whose payload is not read (MSG_PING_ACK, MSG_GET_CLIENT_TIME,
// MSG_SERVER_USE_DEVICE, whose device is msgAddress).
bool checkWireMessage(const uint8_t* message, size_t size, uint8_t type);

// MSG_LOGIN_ACK. The base fields need length >= 187; each has* flag tells
// whether length carried that trailing group, absent groups keep defaults.
struct LoginAck {
    uint8_t protocolVersion = 0;
    std::string serverName;   // UTF-8; empty: keep the previous name
    std::string serverSerial; // UTF-8
    std::array<uint8_t, 16> uuid{};
    uint8_t serverMajor = 0;
    uint8_t serverMinor = 0;
    uint8_t serverRevision = 0;
    bool hasRemoteAdmin = false; // length > 187
    bool remoteAdmin = false;    // the byte is exactly 1
    bool hasHostname = false;    // length > 443
    std::string hostname;        // UTF-8
    bool hasInterfaceName = false; // length > 699
    std::string interfaceName;     // UTF-8
    bool hasFindwell = false; // length > 717
    bool findwellAvailable = false;
    bool findwellEnabled = false;
    std::array<uint8_t, 16> findwellId{};
    bool hasFindwellPin = false; // length > 722
    std::array<uint8_t, 4> findwellPin{}; // as stored
    int8_t findwellAuthorized = 0;        // as sent
    bool hasUasp = false; // length > 723
    bool uaspSupported = false;
};
bool readLoginAck(const uint8_t* message, size_t size, LoginAck& out);

// MSG_DEVICE_INFO; needs length >= 226. Trailing fields absent from the
// message stay empty, zero or false.
struct DeviceInfo {
    uint16_t idVendor = 0;
    uint16_t idProduct = 0;
    std::string vendor;  // UTF-8
    std::string product; // UTF-8
    uint32_t address = 0; // from the payload; the header's is not read
    uint8_t flags = 0;    // raw byte; see state()
    std::array<uint8_t, 16> boundConnectionUUID{};
    std::array<uint8_t, 4> boundConnectionIp{};
    std::string nickname; // UTF-8
    uint8_t numConfigurations = 0;
    uint8_t numInterfacesInFirstConfiguration = 0;
    uint8_t firstInterfaceClass = 0;
    uint8_t firstInterfaceSubClass = 0;
    uint8_t firstInterfaceProtocol = 0;
    std::string clientId;                         // length >= 290
    std::array<uint8_t, 16> boundConnectionIp6{}; // length >= 306
    std::string deviceSerial;                     // length >= 434
    std::string boundClientHostname;              // length >= 498
    bool hideClientInfo = false;                  // length >= 499

    // 0 gone; bit 0 present, bit 1 in use (other flag bits dropped).
    uint8_t state() const { return static_cast<uint8_t>(flags & 3); }
};
bool readDeviceInfo(const uint8_t* message, size_t size, DeviceInfo& out);

// MSG_DEVICE_BIND; needs length >= 4 (the status).
struct DeviceBindAnswer {
    uint32_t address = 0;
    int32_t status = 0; // 1 bound; -1 failed; -6 later; -7/-8 password; else not authorised
    // Status 1 and length >= 23 (speed and device descriptor). A status-1
    // answer without them cannot be attached: do not pass it to the driver.
    bool descriptorsPresent = false;
    uint8_t speed = 0; // 0 low, 1 full, 2 high, other super
    std::array<uint8_t, 18> deviceDescriptor{};
    std::vector<uint8_t> configuration; // bytes 56 to the end of the payload
};
bool readDeviceBind(const uint8_t* message, size_t size, DeviceBindAnswer& out);

// MSG_DEVICE_UNBIND; needs length >= 4.
struct DeviceUnbindAnswer {
    uint32_t address = 0;
    int32_t status = 0; // negative failed; 2 taken away; other >= 0 released
};
bool readDeviceUnbind(const uint8_t* message, size_t size, DeviceUnbindAnswer& out);

// MSG_GET_TIME_IN_USE_ACK; needs length >= 8.
struct TimeInUseAnswer {
    uint32_t address = 0;
    uint64_t seconds = 0;
};
bool readTimeInUseAck(const uint8_t* message, size_t size, TimeInUseAnswer& out);

// MSG_POWER_PORT_ACK; needs length >= 4.
struct PowerPortAnswer {
    uint32_t address = 0;
    int32_t result = 0;
};
bool readPowerPortAck(const uint8_t* message, size_t size, PowerPortAnswer& out);

// MSG_SERVER_CONFIG_CHANGED; needs length >= 169.
struct ServerConfigChange {
    std::string serverName;   // UTF-8; empty when the first byte is 0
    std::string serverSerial; // local multibyte
    bool hasFindwell = false; // length >= 187
    bool findwellAvailable = false;
    bool findwellEnabled = false;
    std::array<uint8_t, 16> findwellId{};
    bool hasFindwellPin = false;          // length >= 192
    std::array<uint8_t, 4> findwellPin{}; // as stored; getU32 gives the number
    int8_t findwellAuthorized = 0;
};
bool readServerConfigChanged(const uint8_t* message, size_t size, ServerConfigChange& out);

// Texts that run to the end of their message are cut to this many bytes,
// and then end in kCutTextMark.
constexpr size_t kMaxHubTextBytes = 64 * 1024;
constexpr const char* kCutTextMark = " [...]";

// Texts that run from a payload offset to the first NUL or the end of the
// payload. MSG_LIST_IGNORED_DEVICES_ACK and MSG_LIST_REVERSE_CLIENTS_ACK:
// UTF-8, comma-separated. MSG_SERVER_MESSAGE_KEY: local multibyte.
// MSG_SERVER_MESSAGE_TEXT: local multibyte from byte 65 (needs length >= 32).
bool readListIgnoredDevicesAck(const uint8_t* message, size_t size, std::string& text);
bool readListReverseClientsAck(const uint8_t* message, size_t size, std::string& text);
bool readServerMessageKey(const uint8_t* message, size_t size, std::string& key);
bool readServerMessageText(const uint8_t* message, size_t size, std::string& text);

// The length payload bytes of MSG_START_SERVER_ADMIN and
// MSG_REMOTE_EXEC_RESPONSE; data points into the message and lives as long
// as it does.
struct OpaquePayload {
    const uint8_t* data = nullptr;
    size_t size = 0;
};
bool readStartServerAdmin(const uint8_t* message, size_t size, OpaquePayload& out);
bool readRemoteExecResponse(const uint8_t* message, size_t size, OpaquePayload& out);

// ---------------------------------------------------------------------------
// Writers (client to hub)

// MSG_LOGIN, 161 bytes: both texts in local multibyte, cut at a character
// so that each fits its 64-byte field with a NUL; the host name is taken up
// to its first '.'.
MessagePtr buildLoginMessage(const wxString& userDescription, const wxString& hostName);
MessagePtr buildPingMessage();
// MSG_CLIENT_TIME: the seconds since 1970 (UTC), cut to 32 bits.
MessagePtr buildClientTimeMessage(int64_t secondsSince1970);
// MSG_SET_DEBUG_LEVEL, 66 bytes: the marker in local multibyte, up to 32
// bytes, NUL-padded, without terminator when it fills them.
MessagePtr buildSetDebugLevelMessage(uint8_t level, const wxString& marker);
MessagePtr buildClientReadyMessage();

// Header only, with the device's address.
MessagePtr buildUseDeviceMessage(uint32_t address);
MessagePtr buildStopUsingDeviceMessage(uint32_t address);
MessagePtr buildClaimPortMessage(uint32_t address);
MessagePtr buildReleasePortMessage(uint32_t address);
MessagePtr buildGetTimeInUseMessage(uint32_t address);

MessagePtr buildPowerPortMessage(uint32_t address, bool on);

// MSG_SET_DEVICE_NICKNAME, 233 bytes: nickname cut to 63 bytes, serial to
// 127 bytes (even inside a UTF-8 sequence); the address goes in the payload.
MessagePtr buildSetDeviceNicknameMessage(uint16_t idVendor, uint16_t idProduct, uint32_t address,
                                         const std::string& nicknameUtf8, const std::string& deviceSerialUtf8);

// A device password as the user types it: "password" or "user\password",
// split at the first backslash; hasUserName is false without a backslash.
struct DevicePasswordInput {
    bool hasUserName = false;
    std::string userName; // may be empty even when hasUserName
    std::string password; // further backslashes included
};
DevicePasswordInput splitDevicePasswordInput(const std::string& inputUtf8);
// MSG_DEVICE_PASSWORD: the MD5 of the password as 32 lower-case hex digits,
// then the user name without terminator (cut at a NUL).
MessagePtr buildDevicePasswordMessage(uint32_t address, const std::string& userNameUtf8,
                                      const std::string& passwordUtf8);
MessagePtr buildDevicePasswordMessage(uint32_t address, const DevicePasswordInput& input);

// Texts followed by one NUL (a text ends at its first NUL).
MessagePtr buildCustomEventMessage(const std::string& textUtf8);
MessagePtr buildRemoveIgnoredDeviceMessage(const std::string& entryUtf8);
// "host:port" and one NUL.
MessagePtr buildAddReverseClientMessage(const std::string& hostUtf8, int port);
MessagePtr buildRemoveReverseClientMessage(const std::string& hostUtf8, int port);
// The name without terminator (ends at its first NUL).
MessagePtr buildRenameServerMessage(const std::string& nameUtf8);

MessagePtr buildToggleFindwellMessage(bool on);
// MSG_IGNORE_DEVICE, 166 bytes; the serial (cut to 127 bytes) only when
// qualifying by serial.
MessagePtr buildIgnoreDeviceMessage(uint16_t idVendor, uint16_t idProduct, bool qualifyBySerial,
                                    const std::string& deviceSerialUtf8);
MessagePtr buildListIgnoredDevicesMessage();
MessagePtr buildListReverseClientsMessage();
MessagePtr buildRequestServerAdminMessage();

// Opaque enciphered payloads, copied unchanged; null (nothing cut) when
// they would not fit a message.
MessagePtr buildRemoteExecRequestMessage(const uint8_t* data, size_t size);
MessagePtr buildSetAdminPasswordMessage(const uint8_t* data, size_t size);

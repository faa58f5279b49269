/*
 * Translates between raw hub messages and the client's structs and texts. Readers first check type
 * and size through payloadLength, then pick fields at fixed offsets, where message offset 33 is
 * the first payload byte; they return false on a message that is too short and then leave the
 * output untouched. Builders allocate with newMessage, fill in the payload and hand the owning
 * pointer to the caller, or null when no message could be made. Texts go through the helpers at
 * the top, which keep cuts off the middle of a character. Nothing here keeps state between calls.
 */
#include "connection/WireMessages.h"

#include <mbedtls/md5.h>
#include <wx/strconv.h>
#include <wx/string.h>

#include <algorithm>
#include <cstring>

namespace {

// Payload lengths that carry a field or group (payload offset + width).
constexpr uint32_t kLoginAckBaseLength = 187;
constexpr uint32_t kDeviceInfoFixedLength = 226;
// Each later length is the earlier one plus the width of the next field: 226 + 64 = 290, + 16 =
// 306, + 128 = 434, + 64 = 498, + 1 = 499. A changed width shifts all that follow, together with
// the offsets in readDeviceInfo.
constexpr uint32_t kDeviceInfoClientIdLength = 290;
constexpr uint32_t kDeviceInfoIp6Length = 306;
constexpr uint32_t kDeviceInfoSerialLength = 434;
constexpr uint32_t kDeviceInfoHostnameLength = 498;
constexpr uint32_t kDeviceInfoHideLength = 499;
constexpr uint32_t kConfigChangedFixedLength = 169;
constexpr uint32_t kConfigChangedFindwellLength = 187;
constexpr uint32_t kConfigChangedPinLength = 192;
// Status, speed and an 18-byte device descriptor; the configuration bytes start right behind, at
// payload offset 23.
constexpr uint32_t kBindDescriptorsLength = 4 + 1 + 18;
constexpr uint32_t kServerTextOffset = 65 - kMessageHeaderSize;

// Largest payload that still leaves room for the message header; the builders of variable length
// compare against it before narrowing a size to 32 bits.
constexpr size_t kMaxPayload = kMaxMessageSize - kMessageHeaderSize;

// The payload length of a message that is whole within size and of the
// given type.
bool payloadLength(const uint8_t* message, size_t size, uint8_t type, uint32_t& length)
{
    // The order matters: the type may be read only once the pointer and the header's size are
    // known to be good.
    if (message == nullptr || size < kMessageHeaderSize || msgType(message) != type)
        return false;
    // The message states its own size, which must not reach past the bytes really held. Surplus
    // bytes behind the message are accepted, and later reads are bounded by length, not by size.
    if (msgSize(message) > static_cast<uint64_t>(size))
        return false;
    length = msgLength(message);
    return true;
}

// Copies N bytes without any bounds check, so the caller must have compared the payload length
// with the end of the field first.
template <size_t N>
std::array<uint8_t, N> bytesArray(const uint8_t* p)
{
    std::array<uint8_t, N> a;
    std::memcpy(a.data(), p, N);
    return a;
}

// From a payload offset to the first NUL or the end of the payload, cut to
// kMaxHubTextBytes: a small compressed frame can carry a text of 50 MB, and
// everything after the reader (conversion, formatting, the dialog, the log)
// would otherwise work over all of it.
std::string textToEnd(const uint8_t* message, uint32_t length, uint32_t offset)
{
    if (offset >= length)
        return std::string();
    const uint8_t* start = message + kMessageHeaderSize + offset;
    const size_t available = length - offset;
    // One byte more than the limit is searched, so that a text of exactly kMaxHubTextBytes
    // followed by its NUL counts as whole and gets no cut mark.
    const void* nul = std::memchr(start, 0, std::min<size_t>(available, kMaxHubTextBytes + 1));
    if (nul != nullptr || available <= kMaxHubTextBytes)
        return getFixedText(start, std::min<size_t>(available, kMaxHubTextBytes + 1));
    // Not inside a multibyte character: back off over UTF-8 continuation bytes.
    size_t cut = kMaxHubTextBytes;
    // start[cut] is the first byte left out, and it is readable because available is larger than
    // the limit here. If it is a continuation byte, the cut moves back to that character's lead
    // byte, which drops the whole character. The mark is added after the cut, so the result can be
    // longer than the limit by the length of the mark.
    while (cut > 0 && (start[cut] & 0xC0) == 0x80)
        --cut;
    return std::string(reinterpret_cast<const char*>(start), cut) + kCutTextMark;
}

// A payload that ends exactly at offset is a valid empty text; only a shorter one is refused. With
// offset 32, a payload of 31 bytes fails and one of 32 gives true and an empty string.
bool readTextToEnd(const uint8_t* message, size_t size, uint8_t type, uint32_t offset, std::string& text)
{
    uint32_t length = 0;
    if (!payloadLength(message, size, type, length) || length < offset)
        return false;
    text = textToEnd(message, length, offset);
    return true;
}

// Hands out a pointer into the message instead of a copy, so the result may be used only while the
// message buffer lives. An empty payload is accepted, with size 0.
bool readOpaque(const uint8_t* message, size_t size, uint8_t type, OpaquePayload& out)
{
    uint32_t length = 0;
    if (!payloadLength(message, size, type, length))
        return false;
    out.data = msgPayload(message);
    out.size = length;
    return true;
}

// Valid UTF-8 from any bytes: each maximal invalid subpart becomes one
// U+FFFD; a sequence cut off by the end of the bytes is dropped.
std::string sanitizeUtf8(const std::string& in)
{
    static const char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    // Only a starting size: a replacement takes three bytes and may stand for a single bad one, so
    // the output can outgrow the input.
    out.reserve(in.size());
    const size_t n = in.size();
    size_t i = 0;
    while (i < n) {
        const uint8_t lead = static_cast<uint8_t>(in[i]);
        if (lead < 0x80) {
            out.push_back(static_cast<char>(lead));
            ++i;
            continue;
        }
        size_t need = 0;
        // Bounds for the second byte only. Some lead bytes narrow them to shut out overlong forms,
        // surrogates and values above U+10FFFF; later bytes use the full 80 to BF.
        uint8_t low = 0x80;
        uint8_t high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            need = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            need = 2;
            if (lead == 0xE0)
                low = 0xA0; // overlong
            else if (lead == 0xED)
                high = 0x9F; // surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            need = 3;
            if (lead == 0xF0)
                low = 0x90; // overlong
            else if (lead == 0xF4)
                high = 0x8F; // above U+10FFFF
        } else {
            // A stray continuation byte, or a lead that no valid sequence starts with (C0, C1, F5
            // and up), is replaced alone.
            out.append(kReplacement);
            ++i;
            continue;
        }
        // k counts the bytes accepted so far, lead included. The loop ends with k above need for a
        // complete sequence, with broken set at a wrong byte, or with neither when the input ran
        // out.
        size_t k = 1;
        bool broken = false;
        while (k <= need) {
            if (i + k >= n)
                break;
            const uint8_t c = static_cast<uint8_t>(in[i + k]);
            const uint8_t lo = k == 1 ? low : 0x80;
            const uint8_t hi = k == 1 ? high : 0xBF;
            if (c < lo || c > hi) {
                broken = true;
                break;
            }
            ++k;
        }
        if (k > need) {
            out.append(in, i, need + 1);
            i += need + 1;
        } else if (!broken) {
            break; // cut at the end
        } else {
            out.append(kReplacement);
            // Skips only the accepted bytes; the offending one is looked at again as a possible
            // lead. E2 82 41 gives one U+FFFD and then "A", while E0 80 80 gives three U+FFFD,
            // since 80 is already too low after E0.
            i += k;
        }
    }
    return out;
}

bool toLocal(const wxString& text, std::string& out)
{
    // Empty text is settled first, because an empty buffer from the conversion below is taken as a
    // failure.
    if (text.empty()) {
        out.clear();
        return true;
    }
    const wxCharBuffer buffer = text.mb_str(wxConvLibc);
    // A failed conversion gives an empty buffer.
    if (buffer.data() == nullptr || buffer.length() == 0)
        return false;
    out.assign(buffer.data(), buffer.length());
    return true;
}

// Longest prefix of at most maxBytes that does not split a UTF-8 character. With a limit of 63 and
// a two-byte character at bytes 62 and 63, the result is 62 bytes long.
std::string cutUtf8(const std::string& text, size_t maxBytes)
{
    if (text.size() <= maxBytes)
        return text;
    size_t cut = maxBytes;
    while (cut > 0 && (static_cast<uint8_t>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return text.substr(0, cut);
}

std::string upToNul(const std::string& text)
{
    // find gives npos when there is no NUL, and the minimum turns that into the full length.
    return text.substr(0, std::min(text.find('\0'), text.size()));
}

// For commands that consist of their type and, for some, a device address in the header; the
// payload is empty.
MessagePtr headerOnly(uint8_t type, uint32_t address = 0)
{
    return newMessage(type, 0, address);
}

// Copies the bytes, so the caller keeps its own buffer. Gives null when the size exceeds a
// message, when data is null with a size above zero, or when newMessage gives none.
MessagePtr opaque(uint8_t type, const uint8_t* data, size_t size)
{
    if (size > kMaxPayload || (data == nullptr && size != 0))
        return nullptr;
    MessagePtr message = newMessage(type, static_cast<uint32_t>(size));
    // An empty payload may come with a null pointer, which memcpy must not be given.
    if (message && size != 0)
        std::memcpy(msgPayload(message.get()), data, size);
    return message;
}

// The text's bytes up to its first NUL, and that NUL; null when that would
// not fit a message.
MessagePtr textWithNul(uint8_t type, const std::string& text)
{
    const std::string bytes = upToNul(text);
    // c_str() guarantees a NUL behind the last byte, which makes size() + 1 bytes readable. An
    // empty text thus becomes a one-byte payload.
    return opaque(type, reinterpret_cast<const uint8_t*>(bytes.c_str()), bytes.size() + 1);
}

std::string hostPortText(const std::string& host, int port)
{
    // The host is cut at its NUL before the port is added; otherwise textWithNul would later cut
    // at that same NUL and lose the port. "hub" and 80 give "hub:80".
    return upToNul(host) + ":" + std::to_string(port);
}

} // namespace

// ---------------------------------------------------------------------------
// Texts

wxString decodeUtf8Text(const std::string& bytes)
{
    // FromUTF8 gives an empty string for invalid input, so without this repair one bad byte would
    // lose the whole text.
    const std::string valid = sanitizeUtf8(bytes);
    return wxString::FromUTF8(valid.data(), valid.size());
}

// Tries the locale's encoding, then UTF-8, then ISO 8859-1, taking an empty result as a failed
// conversion. The last one maps every byte to a character, so it must stay last. In a UTF-8 locale
// a lone E9 fails twice and ends as "é".
wxString decodeLocalText(const std::string& bytes)
{
    if (bytes.empty())
        return wxString();
    wxString text(bytes.data(), wxConvLibc, bytes.size());
    if (!text.empty())
        return text;
    text = wxString::FromUTF8(bytes.data(), bytes.size());
    if (!text.empty())
        return text;
    return wxString(bytes.data(), wxConvISO8859_1, bytes.size());
}

// Encodes for the locale in at most maxBytes without splitting a character. Text the locale cannot
// express is sent as UTF-8 instead, cut to the same limit.
std::string encodeLocalText(const wxString& text, size_t maxBytes)
{
    std::string full;
    if (!toLocal(text, full))
        return cutUtf8(text.utf8_string(), maxBytes);
    if (full.size() <= maxBytes)
        return full;
    // Each character takes at least one byte, so at most maxBytes of them
    // can fit; drop characters from the end until the rest does.
    for (size_t chars = std::min(text.length(), maxBytes); chars > 0; --chars) {
        // The prefix is converted anew on each pass, since the byte length of a character depends
        // on the locale. For 40 two-byte characters and a limit of 63, the passes run from 40 down
        // to 31, which takes 62 bytes.
        std::string part;
        if (toLocal(text.Left(chars), part) && part.size() <= maxBytes)
            return part;
    }
    return std::string();
}

// ---------------------------------------------------------------------------
// Readers

bool checkWireMessage(const uint8_t* message, size_t size, uint8_t type)
{
    uint32_t length = 0;
    return payloadLength(message, size, type, length);
}

// Accepts acknowledgements of different lengths: the base part is required, and each later group
// is read only if the payload covers it. The has flags let the caller tell a group that was absent
// from one that held zeros.
bool readLoginAck(const uint8_t* message, size_t size, LoginAck& out)
{
    uint32_t length = 0;
    if (!payloadLength(message, size, MSG_LOGIN_ACK, length) || length < kLoginAckBaseLength)
        return false;
    const uint8_t* m = message;
    LoginAck ack;
    ack.protocolVersion = m[33];
    ack.serverName = getFixedText(m + 34, 128);
    ack.serverSerial = getFixedText(m + 162, 37);
    ack.uuid = bytesArray<16>(m + 201);
    ack.serverMajor = m[217];
    ack.serverMinor = m[218];
    ack.serverRevision = m[219];
    // Each limit is the payload offset of the last byte the group reads, hence the strict
    // comparison. For the hostname, 221 + 256 - 33 = 444 bytes are needed, so the length must
    // exceed 443.
    if (length > 187) {
        ack.hasRemoteAdmin = true;
        // Only the value 1 counts as on here, whereas the other flags in this message accept any
        // nonzero byte.
        ack.remoteAdmin = m[220] == 1;
    }
    if (length > 443) {
        ack.hasHostname = true;
        ack.hostname = getFixedText(m + 221, 256);
    }
    if (length > 699) {
        ack.hasInterfaceName = true;
        ack.interfaceName = getFixedText(m + 477, 256);
    }
    if (length > 717) {
        ack.hasFindwell = true;
        ack.findwellAvailable = m[733] != 0;
        ack.findwellEnabled = m[734] != 0;
        ack.findwellId = bytesArray<16>(m + 735);
    }
    if (length > 722) {
        ack.hasFindwellPin = true;
        ack.findwellPin = bytesArray<4>(m + 751);
        // Read as a signed byte, so FF becomes -1.
        ack.findwellAuthorized = static_cast<int8_t>(m[755]);
    }
    if (length > 723) {
        ack.hasUasp = true;
        ack.uaspSupported = m[756] != 0;
    }
    // The result is handed over only when complete.
    out = std::move(ack);
    return true;
}

bool readDeviceInfo(const uint8_t* message, size_t size, DeviceInfo& out)
{
    uint32_t length = 0;
    if (!payloadLength(message, size, MSG_DEVICE_INFO, length) || length < kDeviceInfoFixedLength)
        return false;
    const uint8_t* m = message;
    DeviceInfo info;
    info.idVendor = getU16(m + 33);
    info.idProduct = getU16(m + 35);
    info.vendor = getFixedText(m + 37, 64);
    info.product = getFixedText(m + 101, 64);
    info.address = getU32(m + 165);
    info.flags = m[169];
    info.boundConnectionUUID = bytesArray<16>(m + 170);
    info.boundConnectionIp = bytesArray<4>(m + 186);
    info.nickname = getFixedText(m + 190, 64);
    info.numConfigurations = m[254];
    info.numInterfacesInFirstConfiguration = m[255];
    info.firstInterfaceClass = m[256];
    info.firstInterfaceSubClass = m[257];
    info.firstInterfaceProtocol = m[258];
    // The optional fields follow one another, so a length that covers one covers all before it. A
    // payload of 306 bytes fills clientId and the IPv6 address, and the fields after them keep
    // their initial values.
    if (length >= kDeviceInfoClientIdLength)
        info.clientId = getFixedText(m + 259, 64);
    if (length >= kDeviceInfoIp6Length)
        info.boundConnectionIp6 = bytesArray<16>(m + 323);
    if (length >= kDeviceInfoSerialLength)
        info.deviceSerial = getFixedText(m + 339, 128);
    if (length >= kDeviceInfoHostnameLength)
        info.boundClientHostname = getFixedText(m + 467, 64);
    if (length >= kDeviceInfoHideLength)
        info.hideClientInfo = m[531] != 0;
    out = std::move(info);
    return true;
}

bool readDeviceBind(const uint8_t* message, size_t size, DeviceBindAnswer& out)
{
    uint32_t length = 0;
    if (!payloadLength(message, size, MSG_DEVICE_BIND, length) || length < 4)
        return false;
    const uint8_t* m = message;
    DeviceBindAnswer answer;
    answer.address = msgAddress(m);
    answer.status = getI32(m + 33);
    // Descriptors are read only with status 1 and a long enough payload. A shorter answer with
    // status 1 still succeeds, but without descriptorsPresent, so callers need to look at that
    // flag and not at the status alone.
    if (answer.status == 1 && length >= kBindDescriptorsLength) {
        answer.descriptorsPresent = true;
        answer.speed = m[37];
        answer.deviceDescriptor = bytesArray<18>(m + 38);
        // Everything behind the device descriptor, up to the end of the payload. A length of 23
        // gives an empty configuration and 55 gives 32 bytes; the length check above keeps the end
        // from lying before the start.
        answer.configuration.assign(m + 56, m + kMessageHeaderSize + length);
    }
    out = std::move(answer);
    return true;
}

bool readDeviceUnbind(const uint8_t* message, size_t size, DeviceUnbindAnswer& out)
{
    uint32_t length = 0;
    if (!payloadLength(message, size, MSG_DEVICE_UNBIND, length) || length < 4)
        return false;
    out.address = msgAddress(message);
    out.status = getI32(message + 33);
    return true;
}

bool readTimeInUseAck(const uint8_t* message, size_t size, TimeInUseAnswer& out)
{
    uint32_t length = 0;
    if (!payloadLength(message, size, MSG_GET_TIME_IN_USE_ACK, length) || length < 8)
        return false;
    out.address = msgAddress(message);
    out.seconds = getU64(message + 33);
    return true;
}

bool readPowerPortAck(const uint8_t* message, size_t size, PowerPortAnswer& out)
{
    uint32_t length = 0;
    if (!payloadLength(message, size, MSG_POWER_PORT_ACK, length) || length < 4)
        return false;
    out.address = msgAddress(message);
    out.result = getI32(message + 33);
    return true;
}

bool readServerConfigChanged(const uint8_t* message, size_t size, ServerConfigChange& out)
{
    // The same groups as at the end of the login acknowledgement, but at other offsets, so the two
    // readers cannot share them.
    uint32_t length = 0;
    if (!payloadLength(message, size, MSG_SERVER_CONFIG_CHANGED, length) || length < kConfigChangedFixedLength)
        return false;
    const uint8_t* m = message;
    ServerConfigChange change;
    change.serverName = getFixedText(m + 33, 128);
    change.serverSerial = getFixedText(m + 161, 37);
    // The fixed part ends at message offset 202, where this group starts: two flags and a 16-byte
    // id, 18 bytes in all, bring 169 to 187.
    if (length >= kConfigChangedFindwellLength) {
        change.hasFindwell = true;
        change.findwellAvailable = m[202] != 0;
        change.findwellEnabled = m[203] != 0;
        change.findwellId = bytesArray<16>(m + 204);
    }
    if (length >= kConfigChangedPinLength) {
        change.hasFindwellPin = true;
        change.findwellPin = bytesArray<4>(m + 220);
        change.findwellAuthorized = static_cast<int8_t>(m[224]);
    }
    out = std::move(change);
    return true;
}

bool readListIgnoredDevicesAck(const uint8_t* message, size_t size, std::string& text)
{
    return readTextToEnd(message, size, MSG_LIST_IGNORED_DEVICES_ACK, 0, text);
}

bool readListReverseClientsAck(const uint8_t* message, size_t size, std::string& text)
{
    return readTextToEnd(message, size, MSG_LIST_REVERSE_CLIENTS_ACK, 0, text);
}

bool readServerMessageKey(const uint8_t* message, size_t size, std::string& key)
{
    return readTextToEnd(message, size, MSG_SERVER_MESSAGE_KEY, 0, key);
}

bool readServerMessageText(const uint8_t* message, size_t size, std::string& text)
{
    // The text starts at message offset 65; the 32 payload bytes before it are required but not
    // read.
    return readTextToEnd(message, size, MSG_SERVER_MESSAGE_TEXT, kServerTextOffset, text);
}

bool readStartServerAdmin(const uint8_t* message, size_t size, OpaquePayload& out)
{
    return readOpaque(message, size, MSG_START_SERVER_ADMIN, out);
}

bool readRemoteExecResponse(const uint8_t* message, size_t size, OpaquePayload& out)
{
    return readOpaque(message, size, MSG_REMOTE_EXEC_RESPONSE, out);
}

// ---------------------------------------------------------------------------
// Writers

MessagePtr buildLoginMessage(const wxString& userDescription, const wxString& hostName)
{
    MessagePtr message = newMessage(MSG_LOGIN, 128);
    if (!message)
        return message;
    // The host name is sent without its domain: "pc1.lan" becomes "pc1", and a name without a dot
    // stays whole.
    const wxString shortHost = hostName.BeforeFirst('.');
    // Limited to 63 bytes, one less than the field, so that the cut is made here between
    // characters and a byte is left over.
    putFixedText(message.get() + 33, 64, encodeLocalText(userDescription, 63));
    putFixedText(message.get() + 97, 64, encodeLocalText(shortHost, 63));
    return message;
}

MessagePtr buildPingMessage()
{
    return headerOnly(MSG_PING);
}

MessagePtr buildClientTimeMessage(int64_t secondsSince1970)
{
    MessagePtr message = newMessage(MSG_CLIENT_TIME, 4);
    // Sends the low 32 bits of the time, so values wrap at 2^32: 4294967296 goes out as 0.
    if (message)
        putU32(message.get() + 33, static_cast<uint32_t>(static_cast<uint64_t>(secondsSince1970)));
    return message;
}

MessagePtr buildSetDebugLevelMessage(uint8_t level, const wxString& marker)
{
    MessagePtr message = newMessage(MSG_SET_DEBUG_LEVEL, 33);
    if (!message)
        return message;
    message.get()[33] = level;
    // The marker may fill all 32 bytes of its field, unlike the login texts, which leave one free.
    putPaddedText(message.get() + 34, 32, encodeLocalText(marker, 32));
    return message;
}

MessagePtr buildClientReadyMessage()
{
    return headerOnly(MSG_CLIENT_READY);
}

MessagePtr buildUseDeviceMessage(uint32_t address)
{
    return headerOnly(MSG_USE_DEVICE, address);
}

MessagePtr buildStopUsingDeviceMessage(uint32_t address)
{
    return headerOnly(MSG_STOP_USING_DEVICE, address);
}

MessagePtr buildClaimPortMessage(uint32_t address)
{
    return headerOnly(MSG_CLAIM_PORT, address);
}

MessagePtr buildReleasePortMessage(uint32_t address)
{
    return headerOnly(MSG_RELEASE_PORT, address);
}

MessagePtr buildGetTimeInUseMessage(uint32_t address)
{
    return headerOnly(MSG_GET_TIME_IN_USE, address);
}

MessagePtr buildPowerPortMessage(uint32_t address, bool on)
{
    MessagePtr message = newMessage(MSG_POWER_PORT, 4, address);
    if (message)
        putU32(message.get() + 33, on ? 1 : 0);
    return message;
}

MessagePtr buildSetDeviceNicknameMessage(uint16_t idVendor, uint16_t idProduct, uint32_t address,
                                         const std::string& nicknameUtf8, const std::string& deviceSerialUtf8)
{
    // 2 + 2 + 4 + 64 + 128 = 200 payload bytes. The address is part of the payload here and is not
    // passed to newMessage, unlike in the port commands.
    MessagePtr message = newMessage(MSG_SET_DEVICE_NICKNAME, 200);
    if (!message)
        return message;
    uint8_t* m = message.get();
    putU16(m + 33, idVendor);
    putU16(m + 35, idProduct);
    putU32(m + 37, address);
    putFixedText(m + 41, 64, nicknameUtf8);
    putFixedText(m + 105, 128, deviceSerialUtf8);
    return message;
}

DevicePasswordInput splitDevicePasswordInput(const std::string& inputUtf8)
{
    DevicePasswordInput input;
    // A backslash byte never occurs inside a UTF-8 sequence.
    const size_t at = inputUtf8.find('\\');
    // Splits at the first backslash, so later ones belong to the password: "a\b\c" gives user "a"
    // and password "b\c". Input that starts with a backslash sets hasUserName with an empty name.
    if (at == std::string::npos) {
        input.password = inputUtf8;
    } else {
        input.hasUserName = true;
        input.userName = inputUtf8.substr(0, at);
        input.password = inputUtf8.substr(at + 1);
    }
    return input;
}

// The payload is the MD5 digest of the password as 32 lowercase hex digits, followed by the user
// name without a NUL. The reader gets the name's length from the payload length: "bob" makes 35
// bytes. Gives null when the name is too long or hashing fails.
MessagePtr buildDevicePasswordMessage(uint32_t address, const std::string& userNameUtf8,
                                      const std::string& passwordUtf8)
{
    const std::string user = upToNul(userNameUtf8);
    if (user.size() + 32 > kMaxPayload)
        return nullptr;
    unsigned char digest[16];
    if (mbedtls_md5_ret(reinterpret_cast<const unsigned char*>(passwordUtf8.data()), passwordUtf8.size(),
                        digest) != 0)
        return nullptr;
    MessagePtr message = newMessage(MSG_DEVICE_PASSWORD, static_cast<uint32_t>(32 + user.size()), address);
    if (!message)
        return message;
    static const char kHex[] = "0123456789abcdef";
    uint8_t* p = message.get() + 33;
    // High half first, so the byte A7 is written as "a7"; the 16 bytes fill exactly the 32 places
    // before the name.
    for (unsigned char byte : digest) {
        *p++ = static_cast<uint8_t>(kHex[byte >> 4]);
        *p++ = static_cast<uint8_t>(kHex[byte & 15]);
    }
    std::memcpy(p, user.data(), user.size());
    return message;
}

MessagePtr buildDevicePasswordMessage(uint32_t address, const DevicePasswordInput& input)
{
    // hasUserName is not passed on: an input without a user name and one with an empty name give
    // the same message.
    return buildDevicePasswordMessage(address, input.userName, input.password);
}

MessagePtr buildCustomEventMessage(const std::string& textUtf8)
{
    return textWithNul(MSG_CUSTOM_EVENT, textUtf8);
}

MessagePtr buildRemoveIgnoredDeviceMessage(const std::string& entryUtf8)
{
    return textWithNul(MSG_REMOVE_IGNORED_DEVICE, entryUtf8);
}

MessagePtr buildAddReverseClientMessage(const std::string& hostUtf8, int port)
{
    return textWithNul(MSG_ADD_REVERSE_CLIENT, hostPortText(hostUtf8, port));
}

MessagePtr buildRemoveReverseClientMessage(const std::string& hostUtf8, int port)
{
    return textWithNul(MSG_REMOVE_REVERSE_CLIENT, hostPortText(hostUtf8, port));
}

MessagePtr buildRenameServerMessage(const std::string& nameUtf8)
{
    const std::string name = upToNul(nameUtf8);
    // Sent without a closing NUL, unlike the texts built by textWithNul; the payload length alone
    // marks the end of the name.
    return opaque(MSG_RENAME_SERVER, reinterpret_cast<const uint8_t*>(name.data()), name.size());
}

MessagePtr buildToggleFindwellMessage(bool on)
{
    MessagePtr message = newMessage(MSG_TOGGLE_FINDWELL, 1);
    if (message)
        message.get()[33] = on ? 1 : 0;
    return message;
}

MessagePtr buildIgnoreDeviceMessage(uint16_t idVendor, uint16_t idProduct, bool qualifyBySerial,
                                    const std::string& deviceSerialUtf8)
{
    MessagePtr message = newMessage(MSG_IGNORE_DEVICE, 133);
    if (!message)
        return message;
    uint8_t* m = message.get();
    putU16(m + 33, idVendor);
    putU16(m + 35, idProduct);
    // Without this option the flag byte and the serial field stay as newMessage left them, and the
    // given serial is ignored. The payload is 133 bytes long either way.
    if (qualifyBySerial) {
        m[37] = 1;
        putFixedText(m + 38, 128, deviceSerialUtf8);
    }
    return message;
}

MessagePtr buildListIgnoredDevicesMessage()
{
    return headerOnly(MSG_LIST_IGNORED_DEVICES);
}

MessagePtr buildListReverseClientsMessage()
{
    return headerOnly(MSG_LIST_REVERSE_CLIENTS);
}

MessagePtr buildRequestServerAdminMessage()
{
    return headerOnly(MSG_REQUEST_SERVER_ADMIN);
}

MessagePtr buildRemoteExecRequestMessage(const uint8_t* data, size_t size)
{
    // The bytes are passed on as they are, with no look at their content; opaque sets the limits
    // on size and null data.
    return opaque(MSG_REMOTE_EXEC_REQUEST, data, size);
}

MessagePtr buildSetAdminPasswordMessage(const uint8_t* data, size_t size)
{
    return opaque(MSG_SET_ADMIN_PASSWORD, data, size);
}

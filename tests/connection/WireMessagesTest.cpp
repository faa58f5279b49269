/*
 * Holds the readers and builders of wire messages to their exact byte layout, in both directions.
 * Reader tests build a message with makeMessage and putBytes, hand it over directly or through
 * readExact, and compare the fields that come out; writer tests call a builder and look at the raw
 * bytes. A table of reader cases runs the gates shared by every reader, and the tests after it go
 * into single fields and lengths. Offsets count from the start of the message, so the first
 * payload byte is byte 33. The locale tests change LC_CTYPE, which is process-wide, and put it
 * back.
 */
#include "connection/WireMessages.h"

#include <gtest/gtest.h>

#include <wx/string.h>

#include <clocale>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using Array16 = std::array<uint8_t, 16>;

// Builds a zeroed message with the type in byte 0, the address in bytes 25-28 and the payload
// length in bytes 29-32; length 4 gives 37 bytes in all. Zero fill means every text field is empty
// until a test writes to it. The stored length does not follow a later resize of the vector, so a
// test that wants the two to agree calls setMsgLength as well.
Bytes makeMessage(uint8_t type, uint32_t length, uint32_t address = 0)
{
    Bytes m(kMessageHeaderSize + length, 0);
    m[0] = type;
    putU32(&m[25], address);
    putU32(&m[29], length);
    return m;
}

// Copies the bytes without adding a NUL. A shorter text is ended by the zeros makeMessage left
// behind it, while a text as wide as its field has no terminator at all, which the width tests
// rely on.
void putBytes(Bytes& m, size_t offset, const std::string& bytes)
{
    // A failing ASSERT returns from this helper only, before the copy; the calling test is marked
    // failed but carries on with its next line.
    ASSERT_LE(offset + bytes.size(), m.size());
    std::memcpy(&m[offset], bytes.data(), bytes.size());
}

// The reader sees a heap block of exactly size bytes, so the address
// sanitizer catches any read past it.
template <typename Read>
bool readExact(const Bytes& m, size_t size, Read read)
{
    // size may be smaller than the message, which is how truncation is simulated, but must not
    // exceed it, since size bytes are copied from m. The block is freed on return, so a result
    // that points into the message must not be checked through this helper.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size]);
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (size != 0)
        std::memcpy(copy.get(), m.data(), size);
    return read(copy.get(), size);
}

// Takes the full width, NULs included, so that a comparison covers the padding too and a stray
// byte after the terminator shows up. Building the string from the pointer alone would stop at the
// first NUL.
std::string fieldText(const uint8_t* message, size_t offset, size_t width)
{
    return std::string(reinterpret_cast<const char*>(message + offset), width);
}

// The count constructor keeps the NULs; a literal of NULs converted to std::string would come out
// empty.
std::string zeros(size_t n)
{
    return std::string(n, '\0');
}

// Sixteen consecutive values, so 0x40 gives 0x40 to 0x4F. As no two bytes are equal, a field read
// from a shifted offset or in another byte order cannot match.
std::array<uint8_t, 16> sequence16(uint8_t first)
{
    std::array<uint8_t, 16> a;
    for (size_t i = 0; i < a.size(); ++i)
        a[i] = static_cast<uint8_t>(first + i);
    return a;
}

// Sets LC_CTYPE for one test and restores it afterwards.
class CtypeLocale {
public:
    // Use one object per scope. If the named locale is not installed, setlocale changes nothing
    // and ok() returns false, so callers check ok() before relying on the locale.
    explicit CtypeLocale(const char* name)
    {
        // A null name only asks for the current locale and does not change it.
        const char* current = std::setlocale(LC_CTYPE, nullptr);
        // The text is copied because the next setlocale call may overwrite the buffer that current
        // points to.
        saved_ = current != nullptr ? current : "C";
        ok_ = std::setlocale(LC_CTYPE, name) != nullptr;
    }
    // Runs on every way out of the scope, including continue in a loop and GTEST_SKIP, so a
    // skipped case does not leave its locale to the next one.
    ~CtypeLocale() { std::setlocale(LC_CTYPE, saved_.c_str()); }
    bool ok() const { return ok_; }

private:
    std::string saved_;
    bool ok_ = false;
};

// ---------------------------------------------------------------------------
// Header and length gates common to every reader.

struct ReaderCase {
    // Printed when a check fails, since one loop covers all the readers.
    const char* name;
    uint8_t type;
    uint32_t minLength;  // shortest payload that is accepted
    uint32_t fullLength; // a payload with every field present
    // A plain function pointer gives readers with different output types one signature. The
    // lambdas in the table convert to it only because they capture nothing; each makes its own
    // output object and drops it.
    bool (*read)(const uint8_t* message, size_t size);
};

// The lengths count payload bytes without the 33 header bytes. The minimum is the end of the last
// mandatory field: for LoginAck 1 version byte, 128 for the name, 37 for the serial, 2 unused, 16
// for the UUID and 3 for the server version make 187. A new reader added here takes part in all
// the loops below; message types without payload use checkWireMessage directly and have 0 for both
// lengths.
const ReaderCase kReaders[] = {
    {"LoginAck", MSG_LOGIN_ACK, 187, 724,
     [](const uint8_t* m, size_t s) {
         LoginAck out;
         return readLoginAck(m, s, out);
     }},
    {"DeviceInfo", MSG_DEVICE_INFO, 226, 499,
     [](const uint8_t* m, size_t s) {
         DeviceInfo out;
         return readDeviceInfo(m, s, out);
     }},
    {"DeviceBind", MSG_DEVICE_BIND, 4, 40,
     [](const uint8_t* m, size_t s) {
         DeviceBindAnswer out;
         return readDeviceBind(m, s, out);
     }},
    {"DeviceUnbind", MSG_DEVICE_UNBIND, 4, 4,
     [](const uint8_t* m, size_t s) {
         DeviceUnbindAnswer out;
         return readDeviceUnbind(m, s, out);
     }},
    {"TimeInUseAck", MSG_GET_TIME_IN_USE_ACK, 8, 8,
     [](const uint8_t* m, size_t s) {
         TimeInUseAnswer out;
         return readTimeInUseAck(m, s, out);
     }},
    {"PowerPortAck", MSG_POWER_PORT_ACK, 4, 4,
     [](const uint8_t* m, size_t s) {
         PowerPortAnswer out;
         return readPowerPortAck(m, s, out);
     }},
    {"ServerConfigChanged", MSG_SERVER_CONFIG_CHANGED, 169, 192,
     [](const uint8_t* m, size_t s) {
         ServerConfigChange out;
         return readServerConfigChanged(m, s, out);
     }},
    {"ListIgnoredDevicesAck", MSG_LIST_IGNORED_DEVICES_ACK, 0, 20,
     [](const uint8_t* m, size_t s) {
         std::string out;
         return readListIgnoredDevicesAck(m, s, out);
     }},
    {"ListReverseClientsAck", MSG_LIST_REVERSE_CLIENTS_ACK, 0, 20,
     [](const uint8_t* m, size_t s) {
         std::string out;
         return readListReverseClientsAck(m, s, out);
     }},
    {"ServerMessageKey", MSG_SERVER_MESSAGE_KEY, 0, 20,
     [](const uint8_t* m, size_t s) {
         std::string out;
         return readServerMessageKey(m, s, out);
     }},
    {"ServerMessageText", MSG_SERVER_MESSAGE_TEXT, 32, 50,
     [](const uint8_t* m, size_t s) {
         std::string out;
         return readServerMessageText(m, s, out);
     }},
    {"StartServerAdmin", MSG_START_SERVER_ADMIN, 0, 20,
     [](const uint8_t* m, size_t s) {
         OpaquePayload out;
         return readStartServerAdmin(m, s, out);
     }},
    {"RemoteExecResponse", MSG_REMOTE_EXEC_RESPONSE, 0, 20,
     [](const uint8_t* m, size_t s) {
         OpaquePayload out;
         return readRemoteExecResponse(m, s, out);
     }},
    {"PingAck", MSG_PING_ACK, 0, 0, [](const uint8_t* m, size_t s) { return checkWireMessage(m, s, MSG_PING_ACK); }},
    {"GetClientTime", MSG_GET_CLIENT_TIME, 0, 0,
     [](const uint8_t* m, size_t s) { return checkWireMessage(m, s, MSG_GET_CLIENT_TIME); }},
    {"ServerUseDevice", MSG_SERVER_USE_DEVICE, 0, 0,
     [](const uint8_t* m, size_t s) { return checkWireMessage(m, s, MSG_SERVER_USE_DEVICE); }},
};

// A full message of the reader's type whose bytes are all non-zero, so that
// no text ends early and status 1 asks for the bind's descriptors.
Bytes fullMessage(const ReaderCase& c)
{
    Bytes m = makeMessage(c.type, c.fullLength, 7);
    // The values run from 'a' to 'z' and repeat, so none of them is zero.
    for (size_t i = kMessageHeaderSize; i < m.size(); ++i)
        m[i] = static_cast<uint8_t>('a' + i % 26);
    // The fill would otherwise give a status other than 1, and the reader would then skip the
    // descriptors and leave that path out of the loops. Length 40 holds 4 status bytes, 1 speed
    // byte, 18 descriptor bytes and 17 configuration bytes.
    if (c.type == MSG_DEVICE_BIND)
        putU32(&m[33], 1);
    return m;
}

// The shortest payload is all zeros and the full one has no zero in it except in the bind's
// status, so the readers meet both empty texts and texts that only their width can end.
TEST(WireMessageReaders, AcceptShortestAndFullPayload)
{
    for (const ReaderCase& c : kReaders) {
        EXPECT_TRUE(readExact(makeMessage(c.type, c.minLength), kMessageHeaderSize + c.minLength, c.read)) << c.name;
        const Bytes full = fullMessage(c);
        EXPECT_TRUE(readExact(full, full.size(), c.read)) << c.name;
    }
}

// The header's length and the buffer agree here, so what is refused is a message that is whole but
// too short for its type.
TEST(WireMessageReaders, RejectPayloadOneByteShort)
{
    for (const ReaderCase& c : kReaders) {
        // Nothing is shorter than an empty payload, and 0 - 1 would wrap to a huge unsigned
        // length.
        if (c.minLength == 0)
            continue;
        const Bytes m = makeMessage(c.type, c.minLength - 1);
        EXPECT_FALSE(readExact(m, m.size(), c.read)) << c.name;
    }
}

// The header keeps announcing the full length while the buffer ends earlier, at any point from 0
// bytes up to one byte short. A cut buffer is refused even where the bytes left would cover the
// minimum: a LoginAck announcing 724 is not read as one of 187.
TEST(WireMessageReaders, RejectEveryTruncation)
{
    for (const ReaderCase& c : kReaders) {
        const Bytes full = fullMessage(c);
        for (size_t size = 0; size < full.size(); ++size)
            EXPECT_FALSE(readExact(full, size, c.read)) << c.name << " size " << size;
    }
}

// More bytes than the header announces are fine, as when the next message already follows in the
// same buffer. The announced length decides where the message ends, not the size passed in.
TEST(WireMessageReaders, AcceptBytesAfterTheMessage)
{
    for (const ReaderCase& c : kReaders) {
        Bytes m = fullMessage(c);
        m.resize(m.size() + 100, 0xEE);
        EXPECT_TRUE(readExact(m, m.size(), c.read)) << c.name;
    }
}

// Tries the other 255 values of the type byte on a message that is otherwise valid, so a refusal
// can only come from the type.
TEST(WireMessageReaders, RejectWrongType)
{
    for (const ReaderCase& c : kReaders) {
        Bytes m = fullMessage(c);
        for (unsigned type = 0; type < 256; ++type) {
            if (type == c.type)
                continue;
            m[0] = static_cast<uint8_t>(type);
            EXPECT_FALSE(readExact(m, m.size(), c.read)) << c.name << " type " << type;
        }
    }
}

TEST(WireMessageReaders, RejectLengthBeyondAvailableBytes)
{
    struct Case {
        const char* what;
        // Signed and 64 bits wide, so that -1 can serve as a marker and the sum with the full
        // length is formed without wrapping.
        int64_t lengthDelta; // added to the full length; -1 means 0xFFFFFFFF
    };
    // The all-ones length guards the size arithmetic: 33 + 0xFFFFFFFF wraps to 32 in 32 bits,
    // which would look smaller than the buffer and let the message through.
    const Case cases[] = {{"one more", 1}, {"much more", 100000}, {"all ones", -1}};
    for (const ReaderCase& c : kReaders) {
        for (const Case& k : cases) {
            Bytes m = fullMessage(c);
            const uint32_t length =
                k.lengthDelta < 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(c.fullLength + k.lengthDelta);
            // Only the header changes; the buffer keeps the size of the full message.
            setMsgLength(m.data(), length);
            EXPECT_FALSE(readExact(m, m.size(), c.read)) << c.name << " " << k.what;
        }
    }
}

// Calls the reader directly because readExact passes a non-null block even for size 0.
TEST(WireMessageReaders, RejectNull)
{
    for (const ReaderCase& c : kReaders)
        EXPECT_FALSE(c.read(nullptr, 0)) << c.name;
}

// A caller may keep using the previous values after a failed read. The payload of 186 bytes is one
// short of the minimum, so the refusal comes from the length gate with the type being right.
TEST(WireMessageReaders, FailureLeavesOutputUntouched)
{
    LoginAck ack;
    ack.serverName = "before";
    const Bytes m = makeMessage(MSG_LOGIN_ACK, 186);
    EXPECT_FALSE(readLoginAck(m.data(), m.size(), ack));
    EXPECT_EQ(ack.serverName, "before");
}

// ---------------------------------------------------------------------------
// MSG_LOGIN_ACK

Bytes fullLoginAck(uint32_t length)
{
    // Each optional part is written only if length reaches it, because the vector ends there.
    // Payload length n covers message bytes 33 to 32 + n, so remote admin at byte 220 needs a
    // length of at least 188.
    Bytes m = makeMessage(MSG_LOGIN_ACK, length);
    // Has to equal kWireProtocolVersion, which ReadsEveryField compares it with.
    m[33] = 8;
    putBytes(m, 34, "Hub One");
    putBytes(m, 162, "0123-serial");
    const auto uuid = sequence16(0x40);
    std::memcpy(&m[201], uuid.data(), 16);
    m[217] = 3;
    m[218] = 9;
    m[219] = 7;
    if (length > 187)
        m[220] = 1;
    if (length > 443)
        putBytes(m, 221, "hub-one.local");
    if (length > 699)
        putBytes(m, 477, "en0");
    if (length > 717) {
        // The value 2 still has to read as true: this flag accepts a number other than 1, unlike
        // the remote admin byte.
        m[733] = 2;
        m[734] = 1;
        const auto id = sequence16(0x80);
        std::memcpy(&m[735], id.data(), 16);
    }
    if (length > 722) {
        putBytes(m, 751, "\x01\x02\x03\x04");
        // Read as a signed byte, so 0xFE becomes -2.
        m[755] = 0xFE;
    }
    if (length > 723)
        m[756] = 5;
    return m;
}

// Length 724 is the shortest that carries every field, the last one being the single byte 756. The
// values differ from field to field, so two mixed-up offsets cannot cancel out.
TEST(LoginAck, ReadsEveryField)
{
    const Bytes m = fullLoginAck(724);
    LoginAck ack;
    ASSERT_TRUE(readLoginAck(m.data(), m.size(), ack));
    EXPECT_EQ(ack.protocolVersion, kWireProtocolVersion);
    EXPECT_EQ(ack.serverName, "Hub One");
    EXPECT_EQ(ack.serverSerial, "0123-serial");
    EXPECT_EQ(ack.uuid, sequence16(0x40));
    EXPECT_EQ(ack.serverMajor, 3);
    EXPECT_EQ(ack.serverMinor, 9);
    EXPECT_EQ(ack.serverRevision, 7);
    EXPECT_TRUE(ack.remoteAdmin);
    EXPECT_EQ(ack.hostname, "hub-one.local");
    EXPECT_EQ(ack.interfaceName, "en0");
    EXPECT_TRUE(ack.findwellAvailable);
    EXPECT_TRUE(ack.findwellEnabled);
    EXPECT_EQ(ack.findwellId, sequence16(0x80));
    EXPECT_EQ(ack.findwellPin, (std::array<uint8_t, 4>{1, 2, 3, 4}));
    EXPECT_EQ(ack.findwellAuthorized, -2);
    EXPECT_TRUE(ack.uaspSupported);
}

// An optional field counts only when it is there in full. The host name fills bytes 221 to 476, so
// length 443, which ends at byte 475, leaves it out and 444 brings it in. The cases sit on both
// sides of each such edge, and 2000 shows that a longer acknowledgement is still read.
TEST(LoginAck, LengthGates)
{
    struct Case {
        uint32_t length;
        bool accepted, remoteAdmin, hostname, interfaceName, findwell, pin, uasp;
    };
    const Case cases[] = {
        {0, false, false, false, false, false, false, false},
        {186, false, false, false, false, false, false, false},
        {187, true, false, false, false, false, false, false},
        {188, true, true, false, false, false, false, false},
        {443, true, true, false, false, false, false, false},
        {444, true, true, true, false, false, false, false},
        {699, true, true, true, false, false, false, false},
        {700, true, true, true, true, false, false, false},
        {717, true, true, true, true, false, false, false},
        {718, true, true, true, true, true, false, false},
        {722, true, true, true, true, true, false, false},
        {723, true, true, true, true, true, true, false},
        {724, true, true, true, true, true, true, true},
        {2000, true, true, true, true, true, true, true},
    };
    for (const Case& c : cases) {
        // Every byte of a longer acknowledgement is present, so a field read
        // without its gate would show.
        Bytes m = fullLoginAck(724);
        // Shrinking cuts off the tail of the full message; growing appends zeros, which the fill
        // below replaces with 0x55.
        m.resize(kMessageHeaderSize + c.length, 0);
        if (c.length > 724)
            std::fill(m.begin() + kMessageHeaderSize + 724, m.end(), 0x55);
        // Without this the header would still say 724, and the shorter cases would be refused as
        // truncated rather than test the gates.
        setMsgLength(m.data(), c.length);
        LoginAck ack;
        ASSERT_EQ(readExact(m, m.size(), [&](const uint8_t* p, size_t s) { return readLoginAck(p, s, ack); }),
                  c.accepted)
            << c.length;
        // After a refusal there are no fields to compare.
        if (!c.accepted)
            continue;
        EXPECT_EQ(ack.serverName, "Hub One") << c.length;
        EXPECT_EQ(ack.serverMajor, 3) << c.length;
        // The has flags tell a field that was not sent from one that was sent as zero or empty;
        // the value itself stays at its default when the gate is closed.
        EXPECT_EQ(ack.hasRemoteAdmin, c.remoteAdmin) << c.length;
        EXPECT_EQ(ack.remoteAdmin, c.remoteAdmin) << c.length;
        EXPECT_EQ(ack.hasHostname, c.hostname) << c.length;
        EXPECT_EQ(ack.hostname, c.hostname ? "hub-one.local" : "") << c.length;
        EXPECT_EQ(ack.hasInterfaceName, c.interfaceName) << c.length;
        EXPECT_EQ(ack.interfaceName, c.interfaceName ? "en0" : "") << c.length;
        EXPECT_EQ(ack.hasFindwell, c.findwell) << c.length;
        EXPECT_EQ(ack.findwellAvailable, c.findwell) << c.length;
        EXPECT_EQ(ack.findwellId, c.findwell ? sequence16(0x80) : Array16{}) << c.length;
        EXPECT_EQ(ack.hasFindwellPin, c.pin) << c.length;
        // The authorized byte comes right after the four PIN bytes and shares their gate: both
        // need length 723.
        EXPECT_EQ(ack.findwellAuthorized, c.pin ? -2 : 0) << c.length;
        EXPECT_EQ(ack.hasUasp, c.uasp) << c.length;
        EXPECT_EQ(ack.uaspSupported, c.uasp) << c.length;
    }
}

// Only the exact value 1 grants remote admin. Testing the byte for non-zero would turn 2 and 0xFF
// into true.
TEST(LoginAck, RemoteAdminOnlyForOne)
{
    struct Case {
        uint8_t byte;
        bool remoteAdmin;
    };
    const Case cases[] = {{0, false}, {1, true}, {2, false}, {0xFF, false}};
    for (const Case& c : cases) {
        Bytes m = fullLoginAck(188);
        m[220] = c.byte;
        LoginAck ack;
        ASSERT_TRUE(readLoginAck(m.data(), m.size(), ack));
        EXPECT_EQ(ack.remoteAdmin, c.remoteAdmin) << int(c.byte);
    }
}

// Each text fills its field to the last byte and is followed directly by other non-zero bytes, so
// a reader that looked for a NUL would run on into the next field.
TEST(LoginAck, TextsWithoutNulEndAtTheirWidth)
{
    Bytes m = fullLoginAck(724);
    putBytes(m, 34, std::string(128, 'N'));
    putBytes(m, 162, std::string(37, 'S'));
    // Without these two the zeros behind the serial would end it by accident, and a read past its
    // 37 bytes would go unnoticed.
    m[199] = 'x'; // the unused bytes after the serial
    m[200] = 'y';
    putBytes(m, 221, std::string(256, 'H'));
    putBytes(m, 477, std::string(256, 'I'));
    LoginAck ack;
    ASSERT_TRUE(readLoginAck(m.data(), m.size(), ack));
    EXPECT_EQ(ack.serverName, std::string(128, 'N'));
    EXPECT_EQ(ack.serverSerial, std::string(37, 'S'));
    EXPECT_EQ(ack.hostname, std::string(256, 'H'));
    EXPECT_EQ(ack.interfaceName, std::string(256, 'I'));
}

// Only the first byte is cleared and the rest of the old text stays behind it, so an empty result
// shows that reading stops at the first NUL.
TEST(LoginAck, EmptyNameAndSerial)
{
    Bytes m = fullLoginAck(187);
    m[34] = 0;
    m[162] = 0;
    LoginAck ack;
    ASSERT_TRUE(readLoginAck(m.data(), m.size(), ack));
    EXPECT_EQ(ack.serverName, "");
    EXPECT_EQ(ack.serverSerial, "");
}

// The reader does not refuse a foreign version; it hands the number on, and comparing it with
// kWireProtocolVersion is left to the caller.
TEST(LoginAck, OtherProtocolVersionIsReadForTheCaller)
{
    Bytes m = fullLoginAck(187);
    m[33] = 7;
    LoginAck ack;
    ASSERT_TRUE(readLoginAck(m.data(), m.size(), ack));
    EXPECT_EQ(ack.protocolVersion, 7);
}

// ---------------------------------------------------------------------------
// MSG_DEVICE_INFO

Bytes fullDeviceInfo(uint32_t length)
{
    // The header's address differs on purpose from the one in the payload, so that ReadsEveryField
    // can tell which of the two was taken.
    Bytes m = makeMessage(MSG_DEVICE_INFO, length, 0xDEAD);
    putU16(&m[33], 0x1234);
    putU16(&m[35], 0xABCD);
    putBytes(m, 37, "Vendor Inc");
    putBytes(m, 101, "Widget");
    putU32(&m[165], 0x01020304);
    m[169] = 0x03;
    const auto uuid = sequence16(0x10);
    std::memcpy(&m[170], uuid.data(), 16);
    putBytes(m, 186, "\xC0\xA8\x01\x02");
    putBytes(m, 190, "my stick");
    m[254] = 1;
    m[255] = 2;
    m[256] = 8;
    m[257] = 6;
    m[258] = 0x50;
    // The size checks name the last byte of each field: the client id fills bytes 259 to 322, so
    // the vector must be longer than 322 before it is written.
    if (m.size() > 322)
        putBytes(m, 259, "client-7");
    if (m.size() > 338) {
        const auto ip6 = sequence16(0xA0);
        std::memcpy(&m[323], ip6.data(), 16);
    }
    if (m.size() > 466)
        putBytes(m, 339, "SN-0042");
    if (m.size() > 530)
        putBytes(m, 467, "laptop");
    if (m.size() > 531)
        m[531] = 9;
    return m;
}

// Length 499 is the shortest with all the fields, ending with the single byte 531.
TEST(DeviceInfo, ReadsEveryField)
{
    const Bytes m = fullDeviceInfo(499);
    DeviceInfo info;
    ASSERT_TRUE(readDeviceInfo(m.data(), m.size(), info));
    EXPECT_EQ(info.idVendor, 0x1234);
    EXPECT_EQ(info.idProduct, 0xABCD);
    EXPECT_EQ(info.vendor, "Vendor Inc");
    EXPECT_EQ(info.product, "Widget");
    EXPECT_EQ(info.address, 0x01020304u); // not the header's 0xDEAD
    EXPECT_EQ(info.flags, 3);
    EXPECT_EQ(info.state(), 3);
    EXPECT_EQ(info.boundConnectionUUID, sequence16(0x10));
    EXPECT_EQ(info.boundConnectionIp, (std::array<uint8_t, 4>{0xC0, 0xA8, 1, 2}));
    EXPECT_EQ(info.nickname, "my stick");
    EXPECT_EQ(info.numConfigurations, 1);
    EXPECT_EQ(info.numInterfacesInFirstConfiguration, 2);
    EXPECT_EQ(info.firstInterfaceClass, 8);
    EXPECT_EQ(info.firstInterfaceSubClass, 6);
    EXPECT_EQ(info.firstInterfaceProtocol, 0x50);
    EXPECT_EQ(info.clientId, "client-7");
    EXPECT_EQ(info.boundConnectionIp6, sequence16(0xA0));
    EXPECT_EQ(info.deviceSerial, "SN-0042");
    EXPECT_EQ(info.boundClientHostname, "laptop");
    // The byte holds 9, so a value other than 1 also counts as true here.
    EXPECT_TRUE(info.hideClientInfo);
}

// The optional fields follow one another in a fixed order, and each opens only when its last byte
// is inside the payload: 290 for the client id, 306 for the IPv6 address, 434 for the serial, 498
// for the host name and 499 for the hide flag. A field behind a closed gate stays empty or zero,
// as this struct is checked without has flags.
TEST(DeviceInfo, LengthGates)
{
    struct Case {
        uint32_t length;
        bool accepted, clientId, ip6, serial, hostname, hide;
    };
    const Case cases[] = {
        {0, false, false, false, false, false, false},
        {225, false, false, false, false, false, false},
        {226, true, false, false, false, false, false},
        {289, true, false, false, false, false, false},
        {290, true, true, false, false, false, false},
        {305, true, true, false, false, false, false},
        {306, true, true, true, false, false, false},
        {433, true, true, true, false, false, false},
        {434, true, true, true, true, false, false},
        {497, true, true, true, true, false, false},
        {498, true, true, true, true, true, false},
        {499, true, true, true, true, true, true},
        {600, true, true, true, true, true, true},
    };
    for (const Case& c : cases) {
        Bytes m = fullDeviceInfo(499);
        // Cuts or lengthens a full message, so that the bytes in front of the cut are real field
        // contents.
        m.resize(kMessageHeaderSize + c.length, 0);
        setMsgLength(m.data(), c.length);
        DeviceInfo info;
        ASSERT_EQ(readExact(m, m.size(), [&](const uint8_t* p, size_t s) { return readDeviceInfo(p, s, info); }),
                  c.accepted)
            << c.length;
        if (!c.accepted)
            continue;
        EXPECT_EQ(info.product, "Widget") << c.length;
        EXPECT_EQ(info.firstInterfaceProtocol, 0x50) << c.length;
        EXPECT_EQ(info.clientId, c.clientId ? "client-7" : "") << c.length;
        EXPECT_EQ(info.boundConnectionIp6, c.ip6 ? sequence16(0xA0) : Array16{}) << c.length;
        EXPECT_EQ(info.deviceSerial, c.serial ? "SN-0042" : "") << c.length;
        EXPECT_EQ(info.boundClientHostname, c.hostname ? "laptop" : "") << c.length;
        EXPECT_EQ(info.hideClientInfo, c.hide) << c.length;
    }
}

// The state is the low two bits of the flags: 0x06 is binary 110 and gives 2, and 0xFC gives 0.
// The upper bits must not leak into state(), yet flags itself keeps the whole byte.
TEST(DeviceInfo, State)
{
    struct Case {
        uint8_t flags;
        uint8_t state;
    };
    const Case cases[] = {{0x00, 0}, {0x01, 1}, {0x02, 2}, {0x03, 3}, {0x06, 2}, {0xFC, 0}, {0xFF, 3}};
    for (const Case& c : cases) {
        Bytes m = fullDeviceInfo(226);
        m[169] = c.flags;
        DeviceInfo info;
        ASSERT_TRUE(readDeviceInfo(m.data(), m.size(), info));
        EXPECT_EQ(info.state(), c.state) << int(c.flags);
        EXPECT_EQ(info.flags, c.flags);
    }
}

// Six texts without a terminator. Vendor and product lie next to each other, so a read past 64
// bytes would add a 'P' to the vendor.
TEST(DeviceInfo, TextsWithoutNulEndAtTheirWidth)
{
    Bytes m = fullDeviceInfo(499);
    putBytes(m, 37, std::string(64, 'V'));
    putBytes(m, 101, std::string(64, 'P'));
    putBytes(m, 190, std::string(64, 'K'));
    putBytes(m, 259, std::string(64, 'C'));
    putBytes(m, 339, std::string(128, 'S'));
    putBytes(m, 467, std::string(64, 'H'));
    DeviceInfo info;
    ASSERT_TRUE(readDeviceInfo(m.data(), m.size(), info));
    EXPECT_EQ(info.vendor, std::string(64, 'V'));
    EXPECT_EQ(info.product, std::string(64, 'P'));
    EXPECT_EQ(info.nickname, std::string(64, 'K'));
    EXPECT_EQ(info.clientId, std::string(64, 'C'));
    EXPECT_EQ(info.deviceSerial, std::string(128, 'S'));
    EXPECT_EQ(info.boundClientHostname, std::string(64, 'H'));
}

// ---------------------------------------------------------------------------
// MSG_DEVICE_BIND, MSG_DEVICE_UNBIND and the small acknowledgements

TEST(DeviceBind, Statuses)
{
    struct Case {
        int32_t status;
        uint32_t length;
        bool accepted;
        bool descriptors;
        size_t configurationSize;
    };
    const Case cases[] = {
        {1, 3, false, false, 0},  {1, 4, true, false, 0},    {1, 22, true, false, 0},
        {1, 23, true, true, 0},   {1, 23 + 9, true, true, 9}, {1, 23 + 32, true, true, 32},
        {-1, 4, true, false, 0},  {-6, 4, true, false, 0},   {-7, 4, true, false, 0},
        {-8, 4, true, false, 0},  {0, 4, true, false, 0},    {-1, 60, true, false, 0},
        {2, 60, true, false, 0},
    };
    for (const Case& c : cases) {
        Bytes m = makeMessage(MSG_DEVICE_BIND, c.length, 0x77);
        // A payload of 3 bytes has no room for the four-byte status.
        if (c.length >= 4)
            putU32(&m[33], static_cast<uint32_t>(c.status));
        // Each byte holds its own message offset, so the expected values further down are simply
        // offsets: 37 for the speed, 38 onwards for the device descriptor and 56 onwards for the
        // configuration.
        for (size_t i = 37; i < m.size(); ++i)
            m[i] = static_cast<uint8_t>(i);
        m.resize(m.size() + 16, 0xEE); // bytes after the message are not configuration
        DeviceBindAnswer answer;
        ASSERT_EQ(readExact(m, m.size(), [&](const uint8_t* p, size_t s) { return readDeviceBind(p, s, answer); }),
                  c.accepted)
            << c.status << " " << c.length;
        if (!c.accepted)
            continue;
        EXPECT_EQ(answer.address, 0x77u);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.descriptorsPresent, c.descriptors) << c.status << " " << c.length;
        // An ASSERT, because the loop below indexes the configuration up to this size.
        ASSERT_EQ(answer.configuration.size(), c.configurationSize) << c.status << " " << c.length;
        if (c.descriptors) {
            EXPECT_EQ(answer.speed, 37);
            for (size_t i = 0; i < 18; ++i)
                EXPECT_EQ(answer.deviceDescriptor[i], 38 + i);
            for (size_t i = 0; i < c.configurationSize; ++i)
                EXPECT_EQ(answer.configuration[i], 56 + i);
        }
    }
}

TEST(DeviceUnbind, Statuses)
{
    // The last value is the smallest int32_t. It is written as a subtraction because 2147483648
    // does not fit an int, so negating that literal would not have type int.
    const int32_t statuses[] = {-1, 0, 1, 2, 0x7FFFFFFF, -2147483647 - 1};
    for (int32_t status : statuses) {
        Bytes m = makeMessage(MSG_DEVICE_UNBIND, 4, 12);
        putU32(&m[33], static_cast<uint32_t>(status));
        DeviceUnbindAnswer answer;
        ASSERT_TRUE(readDeviceUnbind(m.data(), m.size(), answer));
        EXPECT_EQ(answer.address, 12u);
        EXPECT_EQ(answer.status, status);
    }
}

TEST(TimeInUseAck, Value)
{
    Bytes m = makeMessage(MSG_GET_TIME_IN_USE_ACK, 8, 99);
    // Eight different bytes, so a read of only 32 bits or in the wrong byte order gives another
    // number.
    putU64(&m[33], 0x0102030405060708ull);
    TimeInUseAnswer answer;
    ASSERT_TRUE(readTimeInUseAck(m.data(), m.size(), answer));
    EXPECT_EQ(answer.address, 99u);
    EXPECT_EQ(answer.seconds, 0x0102030405060708ull);
}

// The result travels as an unsigned word and has to come back signed: -22 is sent as 0xFFFFFFEA.
TEST(PowerPortAck, SignedResult)
{
    const int32_t results[] = {0, 1, -1, -22};
    for (int32_t result : results) {
        Bytes m = makeMessage(MSG_POWER_PORT_ACK, 4, 5);
        putU32(&m[33], static_cast<uint32_t>(result));
        PowerPortAnswer answer;
        ASSERT_TRUE(readPowerPortAck(m.data(), m.size(), answer));
        EXPECT_EQ(answer.result, result);
        EXPECT_EQ(answer.address, 5u);
    }
}

// This message has no payload and so no reader of its own; the check comes first, and only then is
// the address taken from the header.
TEST(ServerUseDevice, AddressFromHeader)
{
    const Bytes m = makeMessage(MSG_SERVER_USE_DEVICE, 0, 0x1234);
    ASSERT_TRUE(checkWireMessage(m.data(), m.size(), MSG_SERVER_USE_DEVICE));
    EXPECT_EQ(msgAddress(m.data()), 0x1234u);
}

// ---------------------------------------------------------------------------
// MSG_SERVER_CONFIG_CHANGED

Bytes fullConfigChanged(uint32_t length)
{
    // The name, the serial and the four bytes at 198 make up the mandatory 169 bytes. The two
    // optional groups are written only if the vector reaches their last bytes, 219 and 224.
    Bytes m = makeMessage(MSG_SERVER_CONFIG_CHANGED, length);
    putBytes(m, 33, "Renamed Hub");
    putBytes(m, 161, "serial-9");
    putBytes(m, 198, "RSVD");
    if (m.size() > 219) {
        m[202] = 1;
        m[203] = 3;
        const auto id = sequence16(0x30);
        std::memcpy(&m[204], id.data(), 16);
    }
    if (m.size() > 224) {
        putBytes(m, 220, "\x10\x20\x30\x40");
        // A signed byte once more: 0x81 is -127.
        m[224] = 0x81;
    }
    return m;
}

// The first group needs 187 bytes: 169 plus two flags and a 16-byte id. The PIN and the authorized
// byte need five more, 192 in all, and come as one group: at 191 the PIN is there in full but is
// still not reported.
TEST(ServerConfigChanged, LengthGates)
{
    struct Case {
        uint32_t length;
        bool accepted, findwell, pin;
    };
    const Case cases[] = {
        {0, false, false, false},    {168, false, false, false}, {169, true, false, false},
        {186, true, false, false},   {187, true, true, false},   {190, true, true, false},
        {191, true, true, false},    {192, true, true, true},    {300, true, true, true},
    };
    for (const Case& c : cases) {
        Bytes m = fullConfigChanged(192);
        m.resize(kMessageHeaderSize + c.length, 0);
        setMsgLength(m.data(), c.length);
        ServerConfigChange change;
        ASSERT_EQ(readExact(m, m.size(),
                            [&](const uint8_t* p, size_t s) { return readServerConfigChanged(p, s, change); }),
                  c.accepted)
            << c.length;
        if (!c.accepted)
            continue;
        EXPECT_EQ(change.serverName, "Renamed Hub");
        EXPECT_EQ(change.serverSerial, "serial-9");
        EXPECT_EQ(change.hasFindwell, c.findwell) << c.length;
        EXPECT_EQ(change.findwellAvailable, c.findwell) << c.length;
        EXPECT_EQ(change.findwellEnabled, c.findwell) << c.length;
        EXPECT_EQ(change.findwellId, c.findwell ? sequence16(0x30) : Array16{}) << c.length;
        EXPECT_EQ(change.hasFindwellPin, c.pin) << c.length;
        // getU32 takes the lowest byte first, so the PIN bytes 10 20 30 40 become 0x40302010. A
        // PIN that was not sent must be all zeros.
        EXPECT_EQ(getU32(change.findwellPin.data()), c.pin ? 0x40302010u : 0u) << c.length;
        EXPECT_EQ(change.findwellAuthorized, c.pin ? -127 : 0) << c.length;
    }
}

// The rest of the name is still in place after the cleared byte and must not show.
TEST(ServerConfigChanged, FirstNameByteZeroGivesEmptyName)
{
    Bytes m = fullConfigChanged(169);
    m[33] = 0;
    ServerConfigChange change;
    ASSERT_TRUE(readServerConfigChanged(m.data(), m.size(), change));
    EXPECT_EQ(change.serverName, "");
}

// The serial follows the name directly, so a name read past its 128 bytes would pick up an 'S'.
TEST(ServerConfigChanged, TextsWithoutNulEndAtTheirWidth)
{
    Bytes m = fullConfigChanged(192);
    putBytes(m, 33, std::string(128, 'N'));
    putBytes(m, 161, std::string(37, 'S'));
    ServerConfigChange change;
    ASSERT_TRUE(readServerConfigChanged(m.data(), m.size(), change));
    EXPECT_EQ(change.serverName, std::string(128, 'N'));
    EXPECT_EQ(change.serverSerial, std::string(37, 'S'));
}

// ---------------------------------------------------------------------------
// Texts to the end of the message

TEST(TextToEnd, StopsAtNulOrPayloadEnd)
{
    using TextReader = bool (*)(const uint8_t*, size_t, std::string&);
    struct Reader {
        const char* name;
        uint8_t type;
        // The server message text starts at 65 because 32 payload bytes come before it; the other
        // three start with the payload.
        size_t offset; // message offset of the text
        TextReader read;
    };
    const Reader readers[] = {
        {"ignored", MSG_LIST_IGNORED_DEVICES_ACK, 33, readListIgnoredDevicesAck},
        {"reverse", MSG_LIST_REVERSE_CLIENTS_ACK, 33, readListReverseClientsAck},
        {"key", MSG_SERVER_MESSAGE_KEY, 33, readServerMessageKey},
        {"text", MSG_SERVER_MESSAGE_TEXT, 65, readServerMessageText},
    };
    struct Case {
        const char* what;
        // Cases with a NUL inside are built with an explicit length, as the conversion from a
        // plain literal would stop at that NUL.
        std::string payloadText; // from the text's offset to the payload's end
        std::string expected;
    };
    // The text ends at the first NUL or at the end of the payload, whichever comes first, and a
    // missing NUL is no error. The length limit applies to the text found that way: a text of
    // exactly kMaxHubTextBytes stays unmarked, and one byte more brings the cut and the mark. The
    // mark comes on top of the limit, so a result can be longer than kMaxHubTextBytes.
    const Case cases[] = {
        {"terminated", std::string("0951/1666/usb stick,1234/5678/\0", 31), "0951/1666/usb stick,1234/5678/"},
        {"unterminated", "host1:17600,host2:17600", "host1:17600,host2:17600"},
        {"bytes after NUL", std::string("a\0bc", 4), "a"},
        {"empty", "", ""},
        {"only NUL", std::string("\0", 1), ""},
        // A hub's text is cut to a sane length before anything works on it.
        {"at the limit", std::string(kMaxHubTextBytes, 'a'), std::string(kMaxHubTextBytes, 'a')},
        {"at the limit, then NUL", std::string(kMaxHubTextBytes, 'a') + std::string("\0b", 2),
         std::string(kMaxHubTextBytes, 'a')},
        {"one byte over", std::string(kMaxHubTextBytes + 1, 'a'), std::string(kMaxHubTextBytes, 'a') + kCutTextMark},
        {"megabytes over", std::string(3 << 20, 'a'), std::string(kMaxHubTextBytes, 'a') + kCutTextMark},
        // Not inside a character: the two-byte "\xc3\xa9" that straddles the
        // limit goes whole.
        {"character at the cut", std::string(kMaxHubTextBytes - 1, 'a') + "\xc3\xa9" + "tail",
         std::string(kMaxHubTextBytes - 1, 'a') + kCutTextMark},
    };
    for (const Reader& r : readers) {
        for (const Case& c : cases) {
            // For the server message text an empty string still gives length 32, which keeps the
            // skipped bytes inside the payload.
            const uint32_t length = static_cast<uint32_t>(r.offset - kMessageHeaderSize + c.payloadText.size());
            Bytes m = makeMessage(r.type, length);
            for (size_t i = kMessageHeaderSize; i < r.offset; ++i)
                m[i] = 'z'; // skipped bytes before the text
            putBytes(m, r.offset, c.payloadText);
            m.resize(m.size() + 8, 'X'); // beyond the payload: never part of the text
            // A starting value that no case expects shows that the reader also replaces the string
            // when the text is empty.
            std::string text = "unset";
            ASSERT_TRUE(readExact(m, m.size(), [&](const uint8_t* p, size_t s) { return r.read(p, s, text); }))
                << r.name << " " << c.what;
            // Compares with == and prints only the size, because EXPECT_EQ would write texts of
            // megabytes into the log.
            EXPECT_TRUE(text == c.expected) << r.name << " " << c.what << ": " << text.size() << " bytes";
        }
    }
}

// The 32 skipped bytes are mandatory: 31 is refused, while 32 is accepted and leaves an empty
// text.
TEST(TextToEnd, ServerMessageTextNeedsItsSkippedBytes)
{
    struct Case {
        uint32_t length;
        bool accepted;
    };
    const Case cases[] = {{0, false}, {31, false}, {32, true}, {33, true}};
    for (const Case& c : cases) {
        Bytes m = makeMessage(MSG_SERVER_MESSAGE_TEXT, c.length);
        std::string text;
        EXPECT_EQ(readExact(m, m.size(), [&](const uint8_t* p, size_t s) { return readServerMessageText(p, s, text); }),
                  c.accepted)
            << c.length;
    }
}

// ---------------------------------------------------------------------------
// Opaque payloads

TEST(OpaquePayload, PointsAtThePayload)
{
    using OpaqueReader = bool (*)(const uint8_t*, size_t, OpaquePayload&);
    struct Case {
        uint8_t type;
        OpaqueReader read;
        uint32_t length;
    };
    const Case cases[] = {
        {MSG_START_SERVER_ADMIN, readStartServerAdmin, 0},
        {MSG_START_SERVER_ADMIN, readStartServerAdmin, 1000},
        {MSG_REMOTE_EXEC_RESPONSE, readRemoteExecResponse, 0},
        {MSG_REMOTE_EXEC_RESPONSE, readRemoteExecResponse, 17},
    };
    for (const Case& c : cases) {
        Bytes m = makeMessage(c.type, c.length);
        for (size_t i = kMessageHeaderSize; i < m.size(); ++i)
            m[i] = static_cast<uint8_t>(i * 7);
        // Has to come before the read, since growing the vector may move its storage and leave the
        // view dangling.
        m.resize(m.size() + 5, 0xEE);
        OpaquePayload payload;
        ASSERT_TRUE(c.read(m.data(), m.size(), payload));
        // With length 0 the pointer is still set, to the byte just after the header, so the size
        // and not a null check tells whether there is a payload.
        EXPECT_EQ(payload.data, m.data() + kMessageHeaderSize);
        EXPECT_EQ(payload.size, c.length);
    }
}

// ---------------------------------------------------------------------------
// Writers

// Bytes 1-24 (reserved and tag) are zero in every message the client builds.
void expectCleanHeader(const uint8_t* m, uint8_t type, uint32_t address, uint32_t length)
{
    // EXPECT and not ASSERT, so one run reports every header field that is wrong.
    EXPECT_EQ(m[0], type);
    for (size_t i = 1; i < 25; ++i)
        EXPECT_EQ(m[i], 0) << "header byte " << i;
    EXPECT_EQ(msgAddress(m), address);
    EXPECT_EQ(msgLength(m), length);
}

// Requests that consist of the 33 header bytes alone; what they refer to, if anything, is in the
// address. The builders that take an address are wrapped in lambdas without captures to fit the
// common pointer type.
TEST(WireMessageWriters, HeaderOnly)
{
    struct Case {
        const char* name;
        MessagePtr (*build)();
        uint8_t type;
        uint32_t address;
    };
    const Case cases[] = {
        {"ping", buildPingMessage, MSG_PING, 0},
        {"client ready", buildClientReadyMessage, MSG_CLIENT_READY, 0},
        {"list ignored", buildListIgnoredDevicesMessage, MSG_LIST_IGNORED_DEVICES, 0},
        {"list reverse", buildListReverseClientsMessage, MSG_LIST_REVERSE_CLIENTS, 0},
        {"request admin", buildRequestServerAdminMessage, MSG_REQUEST_SERVER_ADMIN, 0},
        {"use", [] { return buildUseDeviceMessage(0x11223344); }, MSG_USE_DEVICE, 0x11223344},
        {"stop using", [] { return buildStopUsingDeviceMessage(5); }, MSG_STOP_USING_DEVICE, 5},
        {"claim port", [] { return buildClaimPortMessage(6); }, MSG_CLAIM_PORT, 6},
        {"release port", [] { return buildReleasePortMessage(7); }, MSG_RELEASE_PORT, 7},
        {"time in use", [] { return buildGetTimeInUseMessage(8); }, MSG_GET_TIME_IN_USE, 8},
    };
    for (const Case& c : cases) {
        MessagePtr m = c.build();
        // Builders return an empty pointer on failure, so this must stop the test before the bytes
        // are read.
        ASSERT_TRUE(m) << c.name;
        EXPECT_EQ(msgSize(m.get()), 33u) << c.name;
        expectCleanHeader(m.get(), c.type, c.address, 0);
    }
}

// Two fixed fields of 64 bytes give 128 payload bytes whatever the texts are. Each holds at most
// 63 bytes and a NUL, and the rest is zero. The host is cut at its first dot, so a name that
// begins with a dot becomes empty.
TEST(WireMessageWriters, Login)
{
    struct Case {
        std::string user;
        std::string host;
        std::string expectedUser;
        std::string expectedHost;
    };
    const Case cases[] = {
        {"Jane Doe (jane)", "laptop.example.com", "Jane Doe (jane)", "laptop"},
        {"", "", "", ""},
        {"x", "plainhost", "x", "plainhost"},
        {"x", ".hidden", "x", ""},
        {std::string(100, 'u'), std::string(80, 'h'), std::string(63, 'u'), std::string(63, 'h')},
    };
    for (const Case& c : cases) {
        MessagePtr m = buildLoginMessage(wxString(c.user), wxString(c.host));
        ASSERT_TRUE(m);
        EXPECT_EQ(msgSize(m.get()), 161u);
        expectCleanHeader(m.get(), MSG_LOGIN, 0, 128);
        EXPECT_EQ(fieldText(m.get(), 33, 64), c.expectedUser + zeros(64 - c.expectedUser.size())) << c.user;
        EXPECT_EQ(fieldText(m.get(), 97, 64), c.expectedHost + zeros(64 - c.expectedHost.size())) << c.host;
    }
}

TEST(WireMessageWriters, LoginCutsAtACharacter)
{
    // The texts hold a character outside ASCII, so the test needs a locale that can represent it.
    // Where C.UTF-8 is not installed the test is skipped, not failed.
    CtypeLocale locale("C.UTF-8");
    if (!locale.ok())
        GTEST_SKIP() << "no C.UTF-8 locale";
    // 62 ASCII bytes and a two-byte character: the character does not fit
    // with the NUL, so it goes whole.
    const wxString user = wxString(std::string(62, 'a')) + wxString::FromUTF8("\xC3\xA9");
    MessagePtr m = buildLoginMessage(user, wxString::FromUTF8("h\xC3\xB6st.lan"));
    ASSERT_TRUE(m);
    EXPECT_EQ(fieldText(m.get(), 33, 64), std::string(62, 'a') + zeros(2));
    // The name in front of the dot has four characters but five bytes, which leaves 59 zeros.
    EXPECT_EQ(fieldText(m.get(), 97, 64), std::string("h\xC3\xB6st") + zeros(59));
}

// Only the low 32 bits are sent: 0x123456789 goes out as 0x23456789, and -1 as all ones.
TEST(WireMessageWriters, ClientTime)
{
    struct Case {
        int64_t seconds;
        uint32_t expected;
    };
    const Case cases[] = {{0, 0}, {1700000000, 1700000000u}, {0x123456789ll, 0x23456789u}, {-1, 0xFFFFFFFFu}};
    for (const Case& c : cases) {
        MessagePtr m = buildClientTimeMessage(c.seconds);
        ASSERT_TRUE(m);
        EXPECT_EQ(msgSize(m.get()), 37u);
        expectCleanHeader(m.get(), MSG_CLIENT_TIME, 0, 4);
        EXPECT_EQ(getU32(m.get() + 33), c.expected);
    }
}

// The payload is one level byte and a 32-byte marker, 33 in all. Unlike the login fields the
// marker may fill its field completely, so 32 characters go out without a NUL and 40 are cut to
// 32.
TEST(WireMessageWriters, SetDebugLevel)
{
    struct Case {
        uint8_t level;
        std::string marker;
        std::string field; // bytes 34-65
    };
    const Case cases[] = {
        {1, "2024-05-01 10:00:00", "2024-05-01 10:00:00" + zeros(13)},
        {0, "", zeros(32)},
        {1, std::string(32, 'm'), std::string(32, 'm')},
        {1, std::string(40, 'm'), std::string(32, 'm')},
    };
    for (const Case& c : cases) {
        MessagePtr m = buildSetDebugLevelMessage(c.level, wxString(c.marker));
        ASSERT_TRUE(m);
        EXPECT_EQ(msgSize(m.get()), 66u);
        expectCleanHeader(m.get(), MSG_SET_DEBUG_LEVEL, 0, 33);
        EXPECT_EQ(m.get()[33], c.level);
        EXPECT_EQ(fieldText(m.get(), 34, 32), c.field) << c.marker;
    }
}

// The same on/off choice has two encodings: power takes a four-byte number and carries the port in
// the address, while the other message takes a single byte and leaves the address 0.
TEST(WireMessageWriters, PowerPortAndFindwell)
{
    struct Case {
        bool on;
        uint32_t value;
    };
    const Case cases[] = {{true, 1}, {false, 0}};
    for (const Case& c : cases) {
        MessagePtr power = buildPowerPortMessage(42, c.on);
        ASSERT_TRUE(power);
        EXPECT_EQ(msgSize(power.get()), 37u);
        expectCleanHeader(power.get(), MSG_POWER_PORT, 42, 4);
        EXPECT_EQ(getU32(power.get() + 33), c.value);

        MessagePtr findwell = buildToggleFindwellMessage(c.on);
        ASSERT_TRUE(findwell);
        EXPECT_EQ(msgSize(findwell.get()), 34u);
        expectCleanHeader(findwell.get(), MSG_TOGGLE_FINDWELL, 0, 1);
        EXPECT_EQ(findwell.get()[33], c.value);
    }
}

// The payload is 2 + 2 + 4 bytes of numbers, a 64-byte nickname and a 128-byte serial, 200 in all.
// Both texts keep a NUL, so they hold 63 and 127 bytes at most.
TEST(WireMessageWriters, SetDeviceNickname)
{
    struct Case {
        const char* what;
        std::string nickname;
        std::string serial;
        std::string nicknameField;
        std::string serialField;
    };
    // The nickname is cut by bytes and not by characters, unlike the login texts: 62 letters and a
    // two-byte character leave the lone 0xC3 in the field. decodeUtf8Text drops such an incomplete
    // end.
    const Case cases[] = {
        {"plain", "Scanner", "SN1", "Scanner" + zeros(57), "SN1" + zeros(125)},
        {"70 ASCII", std::string(70, 'n'), "", std::string(63, 'n') + zeros(1), zeros(128)},
        {"63 bytes", std::string(63, 'n'), std::string(127, 's'), std::string(63, 'n') + zeros(1),
         std::string(127, 's') + zeros(1)},
        {"cut inside a character", std::string(62, 'n') + "\xC3\xA9", std::string(200, 's'),
         std::string(62, 'n') + "\xC3" + zeros(1), std::string(127, 's') + zeros(1)},
    };
    for (const Case& c : cases) {
        MessagePtr m = buildSetDeviceNicknameMessage(0x0951, 0x1666, 0xA0B0C0D0, c.nickname, c.serial);
        ASSERT_TRUE(m) << c.what;
        EXPECT_EQ(msgSize(m.get()), 233u);
        expectCleanHeader(m.get(), MSG_SET_DEVICE_NICKNAME, 0, 200);
        EXPECT_EQ(getU16(m.get() + 33), 0x0951);
        EXPECT_EQ(getU16(m.get() + 35), 0x1666);
        EXPECT_EQ(getU32(m.get() + 37), 0xA0B0C0D0u);
        EXPECT_EQ(fieldText(m.get(), 41, 64), c.nicknameField) << c.what;
        EXPECT_EQ(fieldText(m.get(), 105, 128), c.serialField) << c.what;
    }
}

// The first backslash separates the user name from the password, and later ones belong to the
// password. The flag records whether there was a backslash, as an empty user name alone cannot
// tell "\secret" from "secret".
TEST(WireMessageWriters, SplitDevicePasswordInput)
{
    struct Case {
        std::string input;
        bool hasUserName;
        std::string userName;
        std::string password;
    };
    const Case cases[] = {
        {"secret", false, "", "secret"},
        {"bob\\secret", true, "bob", "secret"},
        {"\\secret", true, "", "secret"},
        {"bob\\", true, "bob", ""},
        {"bob\\a\\b", true, "bob", "a\\b"},
        {"", false, "", ""},
    };
    for (const Case& c : cases) {
        const DevicePasswordInput input = splitDevicePasswordInput(c.input);
        EXPECT_EQ(input.hasUserName, c.hasUserName) << c.input;
        EXPECT_EQ(input.userName, c.userName) << c.input;
        EXPECT_EQ(input.password, c.password) << c.input;
    }
}

// The payload is a digest of 32 characters followed by the user name without a NUL, so the name's
// length follows from the message length: "bob" gives 35. The digest covers the password alone,
// which is why the cases with the same password and different user names expect the same one. An
// empty user name and none at all produce the same bytes.
TEST(WireMessageWriters, DevicePassword)
{
    struct Case {
        std::string input;
        std::string digest;
        std::string userName;
    };
    const Case cases[] = {
        {"password", "5f933566e6a228758725650790720349", ""},
        {"bob\\password", "5f933566e6a228758725650790720349", "bob"},
        {"bob\\", "d41d8cd98f00b204e9800998ecf8427e", "bob"},
        {"bob\\a\\b", "2b28f46e64b4e84814aa8dc22ab1c36d", "bob"},
        {"\\password", "5f933566e6a228758725650790720349", ""},
        {"J\xC3\xBCrgen\\x", "9dd4e461268c8034f5c8564e155c67a6", "J\xC3\xBCrgen"},
    };
    for (const Case& c : cases) {
        MessagePtr m = buildDevicePasswordMessage(0x55, splitDevicePasswordInput(c.input));
        ASSERT_TRUE(m) << c.input;
        const uint32_t length = static_cast<uint32_t>(32 + c.userName.size());
        EXPECT_EQ(msgSize(m.get()), 33u + length);
        expectCleanHeader(m.get(), MSG_DEVICE_PASSWORD, 0x55, length);
        EXPECT_EQ(fieldText(m.get(), 33, 32), c.digest) << c.input;
        EXPECT_EQ(fieldText(m.get(), 65, c.userName.size()), c.userName) << c.input;
    }
}

// The text goes out up to its first NUL, followed by exactly one NUL, so a string with a NUL in
// the middle is shortened: "ab", NUL, "cd" gives a payload of 3 bytes. An empty text still sends
// its NUL and has length 1.
TEST(WireMessageWriters, TextsWithOneNul)
{
    using TextBuilder = MessagePtr (*)(const std::string&);
    struct Builder {
        const char* name;
        uint8_t type;
        TextBuilder build;
    };
    const Builder builders[] = {
        {"custom event", MSG_CUSTOM_EVENT, buildCustomEventMessage},
        {"remove ignored", MSG_REMOVE_IGNORED_DEVICE, buildRemoveIgnoredDeviceMessage},
    };
    struct Case {
        std::string text;
        std::string sent;
    };
    const Case cases[] = {
        {"0951/1666/usb stick", "0951/1666/usb stick"},
        {"", ""},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {std::string("ab\0cd", 5), "ab"},
    };
    for (const Builder& b : builders) {
        for (const Case& c : cases) {
            MessagePtr m = b.build(c.text);
            ASSERT_TRUE(m) << b.name;
            const uint32_t length = static_cast<uint32_t>(c.sent.size() + 1);
            EXPECT_EQ(msgSize(m.get()), 33u + length);
            expectCleanHeader(m.get(), b.type, 0, length);
            EXPECT_EQ(fieldText(m.get(), 33, length), c.sent + zeros(1)) << b.name;
        }
    }
}

// Host and port are joined by a colon and sent with one NUL. The builder formats whatever it is
// given, so a port of -1 and an empty host both go through; checking them is up to the caller.
TEST(WireMessageWriters, ReverseClients)
{
    using ReverseBuilder = MessagePtr (*)(const std::string&, int);
    struct Case {
        ReverseBuilder build;
        uint8_t type;
        std::string host;
        int port;
        std::string text;
    };
    const Case cases[] = {
        {buildAddReverseClientMessage, MSG_ADD_REVERSE_CLIENT, "10.0.0.5", 17600, "10.0.0.5:17600"},
        {buildRemoveReverseClientMessage, MSG_REMOVE_REVERSE_CLIENT, "10.0.0.5", 17600, "10.0.0.5:17600"},
        {buildAddReverseClientMessage, MSG_ADD_REVERSE_CLIENT, "host", -1, "host:-1"},
        {buildAddReverseClientMessage, MSG_ADD_REVERSE_CLIENT, "", 0, ":0"},
    };
    for (const Case& c : cases) {
        MessagePtr m = c.build(c.host, c.port);
        ASSERT_TRUE(m);
        const uint32_t length = static_cast<uint32_t>(c.text.size() + 1);
        EXPECT_EQ(msgSize(m.get()), 33u + length);
        expectCleanHeader(m.get(), c.type, 0, length);
        EXPECT_EQ(fieldText(m.get(), 33, length), c.text + zeros(1));
    }
    // Fixed numbers to back up the computed ones above: 14 characters and a NUL make 15 payload
    // bytes, and 33 more make 48.
    MessagePtr m = buildAddReverseClientMessage("10.0.0.5", 17600);
    EXPECT_EQ(msgSize(m.get()), 48u);
    EXPECT_EQ(msgLength(m.get()), 15u);
}

// The new name is sent without a NUL, so the payload length is the length of the name and an empty
// name gives a bare header. Otherwise the text is treated as above and ends at its first NUL.
TEST(WireMessageWriters, RenameServer)
{
    struct Case {
        std::string name;
        std::string sent;
    };
    // The literal is split before the "b" because a hex escape takes all the hex digits that
    // follow, and "b" is one.
    const Case cases[] = {
        {"Lab Hub", "Lab Hub"}, {"", ""}, {"H\xC3\xBC" "b", "H\xC3\xBC" "b"}, {std::string("a\0b", 3), "a"}};
    for (const Case& c : cases) {
        MessagePtr m = buildRenameServerMessage(c.name);
        ASSERT_TRUE(m);
        EXPECT_EQ(msgSize(m.get()), 33u + c.sent.size());
        expectCleanHeader(m.get(), MSG_RENAME_SERVER, 0, static_cast<uint32_t>(c.sent.size()));
        EXPECT_EQ(fieldText(m.get(), 33, c.sent.size()), c.sent);
    }
}

// The payload is two 16-bit ids, one qualify byte and a 128-byte serial, 133 in all. When qualify
// is false the serial is left out and its field stays zero, even if the caller passed one.
TEST(WireMessageWriters, IgnoreDevice)
{
    struct Case {
        bool qualify;
        std::string serial;
        uint8_t qualifyByte;
        std::string serialField;
    };
    const Case cases[] = {
        {true, "SN-1", 1, "SN-1" + zeros(124)},
        {false, "SN-1", 0, zeros(128)},
        {true, "", 1, zeros(128)},
        {true, std::string(130, 's'), 1, std::string(127, 's') + zeros(1)},
    };
    for (const Case& c : cases) {
        MessagePtr m = buildIgnoreDeviceMessage(0x1234, 0x5678, c.qualify, c.serial);
        ASSERT_TRUE(m);
        EXPECT_EQ(msgSize(m.get()), 166u);
        expectCleanHeader(m.get(), MSG_IGNORE_DEVICE, 0, 133);
        EXPECT_EQ(getU16(m.get() + 33), 0x1234);
        EXPECT_EQ(getU16(m.get() + 35), 0x5678);
        EXPECT_EQ(m.get()[37], c.qualifyByte);
        EXPECT_EQ(fieldText(m.get(), 38, 128), c.serialField);
    }
}

TEST(WireMessageWriters, OpaquePayloads)
{
    using OpaqueBuilder = MessagePtr (*)(const uint8_t*, size_t);
    struct Case {
        OpaqueBuilder build;
        uint8_t type;
    };
    const Case cases[] = {
        {buildRemoteExecRequestMessage, MSG_REMOTE_EXEC_REQUEST},
        {buildSetAdminPasswordMessage, MSG_SET_ADMIN_PASSWORD},
    };
    // Zeros at the start and in the middle show that the bytes are copied by count and not as
    // text.
    const uint8_t data[] = {0, 1, 2, 0xFF, 0, 9};
    for (const Case& c : cases) {
        MessagePtr m = c.build(data, sizeof data);
        ASSERT_TRUE(m);
        expectCleanHeader(m.get(), c.type, 0, sizeof data);
        EXPECT_EQ(std::memcmp(m.get() + 33, data, sizeof data), 0);

        // A null pointer is allowed together with size 0 and gives a message that is just the
        // header, not a failure.
        MessagePtr empty = c.build(nullptr, 0);
        ASSERT_TRUE(empty);
        expectCleanHeader(empty.get(), c.type, 0, 0);
    }
}

// kMaxMessageSize counts the header too. A message of exactly that size is built, and one byte
// more gives an empty pointer instead of a cut message.
TEST(WireMessageWriters, NothingLongerThanTheTransportSends)
{
    const size_t maxPayload = kMaxMessageSize - kMessageHeaderSize;
    std::vector<uint8_t> data(maxPayload + 1, 0x5A);

    MessagePtr largest = buildRemoteExecRequestMessage(data.data(), maxPayload);
    ASSERT_TRUE(largest);
    EXPECT_EQ(msgSize(largest.get()), kMaxMessageSize);
    largest.reset();

    EXPECT_FALSE(buildRemoteExecRequestMessage(data.data(), maxPayload + 1));
    EXPECT_FALSE(buildSetAdminPasswordMessage(data.data(), maxPayload + 1));
    // The low 32 bits of 1 << 33 are zero, so a size narrowed before the check would pass as an
    // empty payload. The buffer is far smaller than the size named here, so the refusal must come
    // before any byte is read.
    EXPECT_FALSE(buildRemoteExecRequestMessage(data.data(), static_cast<size_t>(1) << 33));

    const std::string text(maxPayload, 't'); // with its NUL one byte too long
    EXPECT_FALSE(buildCustomEventMessage(text));
    EXPECT_FALSE(buildRemoveIgnoredDeviceMessage(text));
    EXPECT_FALSE(buildAddReverseClientMessage(text, 1));
    // The name is sent without a NUL, so it takes one character more than in the calls above to go
    // over the limit; without it the name just fits, as shown below.
    EXPECT_FALSE(buildRenameServerMessage(text + "t"));
    // The digest's 32 bytes are added to a user name that would fill the payload by itself.
    EXPECT_FALSE(buildDevicePasswordMessage(1, text, "pw"));

    MessagePtr name = buildRenameServerMessage(text);
    ASSERT_TRUE(name);
    EXPECT_EQ(msgSize(name.get()), kMaxMessageSize);
}

// Puts the builders' output through the check that incoming messages have to pass. The type is
// taken from the message itself, so what this covers is the form; the tests with expectCleanHeader
// compare the type with its constant.
TEST(WireMessageWriters, WrittenMessagesReadBackAsWhole)
{
    const MessagePtr built[] = {
        buildLoginMessage("user", "host"),
        buildPingMessage(),
        buildClientTimeMessage(1),
        buildSetDebugLevelMessage(1, "m"),
        buildCustomEventMessage("e"),
        buildDevicePasswordMessage(1, "u", "p"),
        buildIgnoreDeviceMessage(1, 2, true, "s"),
        buildSetDeviceNicknameMessage(1, 2, 3, "n", "s"),
    };
    for (const MessagePtr& m : built) {
        ASSERT_TRUE(m);
        EXPECT_TRUE(checkWireMessage(m.get(), static_cast<size_t>(msgSize(m.get())), msgType(m.get())));
    }
}

// ---------------------------------------------------------------------------
// Text conversions

TEST(WireTexts, DecodeUtf8)
{
    struct Case {
        const char* what;
        std::string bytes;
        std::wstring text;
    };
    const Case cases[] = {
        {"ASCII", "hub", L"hub"},
        {"two-byte", "caf\xC3\xA9", L"caf\u00e9"},
        {"four-byte", "\xF0\x9F\x98\x80!", L"\U0001F600!"},
        {"cut at the end", "ab\xC3", L"ab"},
        {"cut three-byte at the end", "ab\xE2\x82", L"ab"},
        {"stray continuation", "a\x80z", L"a\ufffdz"},
        {"invalid byte", "a\xFFz", L"a\ufffdz"},
        {"broken sequence", "a\xE2\x82z", L"a\ufffdz"},
        {"overlong", "\xC0\xAF", L"\ufffd\ufffd"},
        {"surrogate", "\xED\xA0\x80", L"\ufffd\ufffd\ufffd"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", L"\ufffd\ufffd\ufffd\ufffd"},
        {"empty", "", L""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(decodeUtf8Text(c.bytes).ToStdWstring(), c.text) << c.what;
}

// The bytes are tried in the locale's encoding, then as UTF-8, then as ISO-8859-1, where every
// byte stands for some character. The order matters: the last step accepts anything, so ahead of
// UTF-8 it would turn C3 A9 into two characters.
TEST(WireTexts, DecodeLocalFallsBackInsteadOfEmptying)
{
    struct Case {
        const char* locale;
        std::string bytes;
        std::wstring text;
    };
    const Case cases[] = {
        {"C", "hub key", L"hub key"},
        {"C", "caf\xC3\xA9", L"caf\u00e9"}, // as UTF-8
        {"C", "caf\xE9", L"caf\u00e9"},     // as ISO-8859-1
        {"C", "", L""},
        {"C.UTF-8", "caf\xC3\xA9", L"caf\u00e9"},
        {"C.UTF-8", "caf\xE9", L"caf\u00e9"},
    };
    for (const Case& c : cases) {
        CtypeLocale locale(c.locale);
        // Leaves out only the cases whose locale is not installed; "C" is available everywhere.
        if (!locale.ok())
            continue;
        EXPECT_EQ(decodeLocalText(c.bytes).ToStdWstring(), c.text) << c.locale << " " << c.bytes;
    }
}

// maxBytes limits the encoded bytes, without counting a NUL, and the cut falls between characters.
// The accented word takes 5 bytes in UTF-8, so a limit of 4 gives "caf" and not half a character;
// three two-byte characters with a limit of 5 give 4 bytes. Text the locale cannot represent is
// encoded as UTF-8 and cut by the same rule.
TEST(WireTexts, EncodeLocal)
{
    struct Case {
        const char* locale;
        std::wstring text;
        size_t maxBytes;
        std::string bytes;
    };
    const Case cases[] = {
        {"C", L"plain", 63, "plain"},
        {"C", L"plain", 3, "pla"},
        {"C", L"caf\u00e9", 63, "caf\xC3\xA9"}, // not representable: UTF-8
        {"C", L"caf\u00e9", 4, "caf"},
        {"C", L"", 63, ""},
        {"C", L"abc", 0, ""},
        {"C.UTF-8", L"caf\u00e9", 63, "caf\xC3\xA9"},
        {"C.UTF-8", L"caf\u00e9", 5, "caf\xC3\xA9"},
        {"C.UTF-8", L"caf\u00e9", 4, "caf"},
        {"C.UTF-8", L"\u00e9\u00e9\u00e9", 5, "\xC3\xA9\xC3\xA9"},
    };
    for (const Case& c : cases) {
        CtypeLocale locale(c.locale);
        if (!locale.ok())
            continue;
        EXPECT_EQ(encodeLocalText(wxString(c.text), c.maxBytes), c.bytes) << c.locale << " " << c.maxBytes;
    }
}

} // namespace

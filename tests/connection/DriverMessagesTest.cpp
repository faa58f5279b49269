/*
 * Checks the builders and readers of the driver messages against the byte layout on the wire.
 * Messages from the builders are compared with expected bytes at fixed offsets, then read back,
 * and then cut, padded or altered and given to the readers, which must refuse them with the right
 * error or accept them without leaving the buffer. For that the damaged copies lie in heap blocks
 * of exactly their size, where a sanitizer sees a read past the end. Isochronous replies are laid
 * out by hand in both forms, packed and in slots, to check how one is repacked into the other.
 */
#include "connection/DriverMessages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The size comes from the length field of the message itself, so this is for messages whose header
// is consistent; the damaged ones are made by altering the returned copy.
Bytes bytesOf(const MessagePtr& message)
{
    return Bytes(message.get(), message.get() + msgSize(message.get()));
}

// A heap block of exactly size bytes (the first size bytes of data, zero
// beyond), so that the sanitizer sees any read past it.
std::unique_ptr<uint8_t[]> exactBlock(const Bytes& data, size_t size)
{
    // The parentheses set the block to zero. For size 0 this still gives a pointer that is not
    // null but has no readable byte behind it, so a reader that touches even the type byte is
    // caught.
    std::unique_ptr<uint8_t[]> block(new uint8_t[size]());
    // Copies no more than either side holds: data may be longer than the block, when a cut message
    // is wanted, or shorter.
    std::memcpy(block.get(), data.data(), std::min(size, data.size()));
    return block;
}

// Neighbouring bytes differ, so data that lands one byte off does not compare equal. The values
// wrap after 255; sequence(3, 0x40) is 40 41 42 in hex.
Bytes sequence(size_t count, uint8_t first)
{
    Bytes data(count);
    for (size_t i = 0; i < count; ++i)
        data[i] = static_cast<uint8_t>(first + i);
    return data;
}

struct IsoPacketLayout {
    // The size of the slot that the packet has in an unpacked reply.
    uint32_t length;
    // The bytes that really arrived; in a valid reply this is at most length.
    uint32_t actual;
};

// Data byte k of packet j, so that a moved byte shows where it came from.
uint8_t isoByte(size_t j, size_t k)
{
    // Packets start 37 apart: 1, 38, 75. For the packets of kIsoCases the largest value is 37 +
    // 191 + 1 = 229, so no data byte wraps to 0 or can be mistaken for the zeros that fill a slot.
    return static_cast<uint8_t>(j * 37 + k + 1);
}

// A hub's MSG_ISO_TRANSFER_ACK_V2: actual bytes packed back to back.
Bytes isoAckV2(const std::vector<IsoPacketLayout>& packets, int32_t dataCount = -1)
{
    // The payload is 12 fixed bytes, 12 per packet record and the arrived data: packets of 8, 4
    // and 2 bytes give 12 + 36 + 14 = 62. dataCount replaces the data count at offset 33 and
    // nothing else, so a test can make that field disagree with the rest; -1 writes the true sum.
    uint32_t actualSum = 0;
    for (const auto& p : packets)
        actualSum += p.actual;
    const uint32_t length = 12 + 12 * static_cast<uint32_t>(packets.size()) + actualSum;
    Bytes m(33 + length, 0);
    m[0] = MSG_ISO_TRANSFER_ACK_V2;
    setMsgTag(m.data(), 0x1234);
    setMsgAddress(m.data(), 9);
    setMsgLength(m.data(), length);
    putU32(m.data() + 33, static_cast<uint32_t>(dataCount < 0 ? static_cast<int32_t>(actualSum) : dataCount));
    for (int i = 37; i < 45; ++i)
        m[i] = 0xEE; // not read, kept
    size_t record = 45;
    size_t data = 45 + 12 * packets.size();
    for (size_t j = 0; j < packets.size(); ++j, record += 12) {
        putU32(m.data() + record, packets[j].length);
        putU32(m.data() + record + 4, packets[j].actual);
        // Gives the last word of each record a value of its own, so that the repacking test
        // notices a record that was changed or moved.
        putU32(m.data() + record + 8, 0xA0A0A0A0u + static_cast<uint32_t>(j));
        // data runs on without a gap from one packet to the next, which is what sets this form
        // apart from isoAck().
        for (uint32_t k = 0; k < packets[j].actual; ++k)
            m[data++] = isoByte(j, k);
    }
    return m;
}

// A MSG_ISO_TRANSFER_ACK: each packet's data at the start of its slot.
Bytes isoAck(const std::vector<IsoPacketLayout>& packets)
{
    // Here the payload holds the whole slots and not just the arrived bytes: three slots of 8 give
    // 12 + 36 + 24 = 72, however little arrived. The unused end of a slot stays zero.
    uint32_t slots = 0, actualSum = 0;
    for (const auto& p : packets) {
        slots += p.length;
        actualSum += p.actual;
    }
    const uint32_t length = 12 + 12 * static_cast<uint32_t>(packets.size()) + slots;
    Bytes m(33 + length, 0);
    m[0] = MSG_ISO_TRANSFER_ACK;
    setMsgLength(m.data(), length);
    putU32(m.data() + 33, actualSum);
    size_t slot = 45 + 12 * packets.size();
    for (size_t j = 0; j < packets.size(); ++j) {
        putU32(m.data() + 45 + 12 * j, packets[j].length);
        putU32(m.data() + 45 + 12 * j + 4, packets[j].actual);
        for (uint32_t k = 0; k < packets[j].actual; ++k)
            m[slot + k] = isoByte(j, k);
        // Advances by the slot and not by the arrived bytes, so a short packet does not shift the
        // one after it.
        slot += packets[j].length;
    }
    return m;
}

// The message owns a copy, so repackIsoTransferAckV2() can change it while the test keeps the
// original bytes to compare with.
MessagePtr owned(const Bytes& bytes)
{
    uint8_t* block = static_cast<uint8_t*>(std::malloc(bytes.size()));
    std::memcpy(block, bytes.data(), bytes.size());
    return MessagePtr(block);
}

using Reader = std::function<bool(const uint8_t*, size_t, const char**)>;

// Every reader of this module behind one signature.
const std::vector<std::pair<const char*, Reader>>& allReaders()
{
    // Each entry reads into a local object and drops it, so what remains visible is whether the
    // message was accepted and the error text. The bulk reply appears once per direction because
    // the caller has to tell the reader which one it was; the AsCarried entries use the lenient
    // reading of replies.
    static const std::vector<std::pair<const char*, Reader>> readers = {
        {"header", [](const uint8_t* m, size_t s, const char** e) { DriverHeader o; return readDriverHeader(m, s, o, e); }},
        {"ctrl", [](const uint8_t* m, size_t s, const char** e) { CtrlTransferRequest o; return readCtrlTransfer(m, s, o, e); }},
        {"ctrlReply", [](const uint8_t* m, size_t s, const char** e) { CtrlTransferReply o; return readCtrlTransferReply(m, s, o, e); }},
        {"bulk", [](const uint8_t* m, size_t s, const char** e) { BulkTransferRequest o; return readBulkTransfer(m, s, o, e); }},
        {"bulkReplyIn", [](const uint8_t* m, size_t s, const char** e) { BulkTransferReply o; return readBulkTransferReply(m, s, true, o, e); }},
        {"bulkReplyOut", [](const uint8_t* m, size_t s, const char** e) { BulkTransferReply o; return readBulkTransferReply(m, s, false, o, e); }},
        {"ctrlReplyAsCarried", [](const uint8_t* m, size_t s, const char** e) { CtrlTransferReply o; return readCtrlTransferReply(m, s, o, e, ReplyData::AsCarried); }},
        {"bulkReplyInAsCarried", [](const uint8_t* m, size_t s, const char** e) { BulkTransferReply o; return readBulkTransferReply(m, s, true, o, e, ReplyData::AsCarried); }},
        {"portReset", [](const uint8_t* m, size_t s, const char** e) { DriverHeader o; return readPortReset(m, s, o, e); }},
        {"clearHalt", [](const uint8_t* m, size_t s, const char** e) { EndpointRequest o; return readClearHalt(m, s, o, e); }},
        {"abort", [](const uint8_t* m, size_t s, const char** e) { EndpointRequest o; return readAbortEndpoint(m, s, o, e); }},
        {"status", [](const uint8_t* m, size_t s, const char** e) { StatusReply o; return readStatusReply(m, s, o, e); }},
        {"localAddress", [](const uint8_t* m, size_t s, const char** e) { DeviceLocalAddress o; return readDeviceLocalAddress(m, s, o, e); }},
        {"connectionClosed", [](const uint8_t* m, size_t s, const char** e) { uint16_t o; return readConnectionClosed(m, s, o, e); }},
        {"unbind", [](const uint8_t* m, size_t s, const char** e) { DeviceUnbind o; return readDeviceUnbind(m, s, o, e); }},
        {"iso", [](const uint8_t* m, size_t s, const char** e) { IsoTransferReply o; return readIsoTransferAck(m, s, o, e); }},
        {"isoV2", [](const uint8_t* m, size_t s, const char** e) { IsoTransferReply o; return readIsoTransferAckV2(m, s, o, e); }},
    };
    return readers;
}

Reader readerNamed(const std::string& name)
{
    for (const auto& [readerName, reader] : allReaders())
        if (name == readerName)
            return reader;
    // A misspelt name in a table must not pass unnoticed: the reader returned here refuses
    // everything, which alone would satisfy a test that expects a refusal.
    ADD_FAILURE() << "no reader " << name;
    return [](const uint8_t*, size_t, const char**) { return false; };
}

// The standard USB request for the device descriptor: direction bit 0x80 for IN, request 6,
// descriptor type 1 in the high byte of wValue, and 18 bytes, the size of that descriptor.
SetupPacket getDescriptor()
{
    SetupPacket setup;
    setup.bmRequestType = 0x80;
    setup.bRequest = 6;
    setup.wValue = 0x0100;
    setup.wLength = 18;
    return setup;
}

// An OUT request whose data stage is as long as the test likes. The builder takes the number of
// data bytes from wLength, so the buffer given with it must hold at least that many.
SetupPacket setConfigurationOut(uint16_t wLength)
{
    SetupPacket setup;
    setup.bmRequestType = 0x00;
    setup.bRequest = 9;
    setup.wValue = 1;
    setup.wLength = wLength;
    return setup;
}

// --- builders against the wire layouts ---------------------------------------

struct LayoutCase {
    const char* name;
    std::function<MessagePtr()> build;
    // The whole message: the 33 bytes of the header plus the payload.
    size_t size;
    std::vector<std::pair<size_t, Bytes>> fields; // offset, bytes expected there
};

// The header has the type at 0, reserved bytes at 1 to 16, the 8-byte tag at 17, the address at 25
// and the payload length at 29; the payload starts at 33. Numbers are little-endian, so address
// 0x01020304 is stored as 4, 3, 2, 1.
TEST(DriverMessages, BuildersWriteTheWireLayouts)
{
    const Bytes out64 = sequence(64, 0x40);
    // A bulk transfer has the endpoint at 33, the kind or the stream id at 38, the transfer length
    // at 42 and OUT data from 46: with 64 bytes the payload is 13 + 64 = 77 and the message 110. A
    // control transfer has the setup packet at 41 and OUT data from 49, so 3 bytes give 16 + 3 =
    // 19 and a message of 52. An IN request names its length but carries no data. Status -19 is
    // written as ED FF FF FF.
    const LayoutCase cases[] = {
        {"GET_DESCRIPTOR of the device descriptor",
         [] { return buildCtrlTransfer(5, getDescriptor(), nullptr); },
         49,
         {{0, {13}}, {25, {5, 0, 0, 0}}, {29, {16, 0, 0, 0}}, {33, Bytes(8, 0)},
          {41, {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00}}}},
        {"control OUT carries wLength bytes",
         [] { const Bytes d{1, 2, 3}; return buildCtrlTransfer(5, setConfigurationOut(3), d.data()); },
         52,
         {{29, {19, 0, 0, 0}}, {41, {0x00, 9, 1, 0, 0, 0, 3, 0}}, {49, {1, 2, 3}}}},
        {"bulk OUT of 64 bytes on endpoint 0x02",
         [&] { return buildBulkIntTransfer(7, 0x02, kTransferKindBulk, 64, out64.data()); },
         110,
         {{0, {18}}, {29, {77, 0, 0, 0}}, {33, {2, 0, 0, 0}}, {37, {0}}, {38, {3, 0, 0, 0}}, {42, {64, 0, 0, 0}}, {46, out64}}},
        {"interrupt IN of 8 bytes on endpoint 0x81",
         [] { return buildBulkIntTransfer(7, 0x81, kTransferKindInterrupt, 8, nullptr); },
         46,
         {{0, {18}}, {29, {13, 0, 0, 0}}, {33, {0x81, 0, 0, 0}}, {38, {1, 0, 0, 0}}, {42, {8, 0, 0, 0}}}},
        {"bulk IN on stream 5",
         [] { return buildBulkStreamTransfer(7, 0x81, 5, 512, nullptr); },
         46,
         {{0, {74}}, {38, {5, 0, 0, 0}}, {42, {0, 2, 0, 0}}}},
        {"port reset is header only",
         [] { return buildPortReset(0x01020304); },
         33,
         {{0, {22}}, {25, {4, 3, 2, 1}}, {29, {0, 0, 0, 0}}}},
        {"clear halt of endpoint 0x81",
         [] { return buildClearHalt(3, 0x81); },
         37,
         {{0, {26}}, {29, {4, 0, 0, 0}}, {33, {0x81, 0, 0, 0}}}},
        {"abort of endpoint 0x02",
         [] { return buildAbortEndpoint(3, 0x02); },
         37,
         {{0, {30}}, {29, {4, 0, 0, 0}}, {33, {2, 0, 0, 0}}}},
        {"local address of port 7",
         [] { return buildDeviceLocalAddress(44, 7); },
         37,
         {{0, {53}}, {17, Bytes(8, 0)}, {25, {44, 0, 0, 0}}, {29, {4, 0, 0, 0}}, {33, {7, 0, 0, 0}}}},
        {"connection 12 closed",
         [] { return buildConnectionClosed(12); },
         33,
         {{0, {38}}, {17, Bytes(8, 0)}, {25, {12, 0, 0, 0}}, {29, {0, 0, 0, 0}}}},
        {"connection 0xFFFF closed keeps the id widened",
         [] { return buildConnectionClosed(0xFFFF); },
         33,
         {{25, {0xFF, 0xFF, 0, 0}}}},
        {"unbind of a device of a closed connection",
         [] { return buildDeviceUnbind(0xCAFE); },
         33,
         {{0, {7}}, {25, {0xFE, 0xCA, 0, 0}}, {29, {0, 0, 0, 0}}}},
        {"abort acknowledgement with status -19",
         [] { return buildStatusReply(MSG_ABORT_ENDPOINT_ACK, 0x0102030405060708ull, 9, -19); },
         37,
         {{0, {31}}, {17, {8, 7, 6, 5, 4, 3, 2, 1}}, {33, {0xED, 0xFF, 0xFF, 0xFF}}}},
        {"bulk reply with 3 IN bytes",
         [] { const Bytes d{9, 8, 7}; return buildBulkTransferReply(4, 9, 3, d.data(), 3); },
         40,
         {{0, {19}}, {17, {4, 0, 0, 0, 0, 0, 0, 0}}, {29, {7, 0, 0, 0}}, {33, {3, 0, 0, 0}}, {37, {9, 8, 7}}}},
        {"control reply to GET_DESCRIPTOR",
         [] { const Bytes d = sequence(18, 1); return buildCtrlTransferReply(2, 5, getDescriptor(), 0, 18, d.data()); },
         67,
         {{0, {14}}, {29, {34, 0, 0, 0}}, {33, {0x80, 6, 0, 1, 0, 0, 18, 0}}, {41, {0, 0, 0, 0}}, {45, {18, 0, 0, 0}}, {49, sequence(18, 1)}}},
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.name);
        MessagePtr message = c.build();
        ASSERT_TRUE(message);
        const Bytes bytes = bytesOf(message);
        // Has to stop the case: the slices below are taken at fixed offsets and would run past a
        // message that is too short.
        ASSERT_EQ(bytes.size(), c.size);
        EXPECT_EQ(Bytes(bytes.begin() + 1, bytes.begin() + 17), Bytes(16, 0)) << "reserved bytes";
        for (const auto& [offset, want] : c.fields) {
            // Guards against an entry in the table that reaches beyond its own message.
            ASSERT_LE(offset + want.size(), bytes.size());
            EXPECT_EQ(Bytes(bytes.begin() + offset, bytes.begin() + offset + want.size()), want) << "at " << offset;
        }
    }
}

TEST(DriverMessages, EarlyReplyCopiesTheRequestsMarksTagAndAddress)
{
    struct Case {
        const char* name;
        uint8_t requestType;
        int32_t status;
        uint8_t replyType;
    };
    const Case cases[] = {
        {"driver 28 answered", MSG_DRIVER_28, 0, MSG_DRIVER_28_ACK},
        {"abort answered", MSG_ABORT_ENDPOINT, 0, MSG_ABORT_ENDPOINT_ACK},
        {"abort of a vanished connection", MSG_ABORT_ENDPOINT, -19, MSG_ABORT_ENDPOINT_ACK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The arguments after the type are the payload length, the address and the tag.
        MessagePtr request = newMessage(c.requestType, 4, 0x11223344, 0x0000000087654321ull);
        // Fills the reserved bytes with B1 to C0, all different, so the checks can tell bytes 5 to
        // 16, which the reply must repeat, from bytes 1 to 4, which it must leave zero.
        for (int i = 1; i < 17; ++i)
            request.get()[i] = static_cast<uint8_t>(0xB0 + i);
        // The payload of the request is an endpoint; in the reply the same four bytes hold the
        // status, so a reply that merely copied the request would fail the last check.
        putU32(request.get() + 33, 0x81);
        MessagePtr reply = buildEarlyReply(request.get(), c.status);
        ASSERT_TRUE(reply);
        const Bytes bytes = bytesOf(reply);
        ASSERT_EQ(bytes.size(), 37u);
        EXPECT_EQ(bytes[0], c.replyType);
        EXPECT_EQ(Bytes(bytes.begin() + 1, bytes.begin() + 5), Bytes(4, 0)) << "bytes 1-4 are not copied";
        EXPECT_EQ(Bytes(bytes.begin() + 5, bytes.begin() + 17), Bytes(request.get() + 5, request.get() + 17));
        EXPECT_EQ(msgTag(bytes.data()), 0x87654321ull);
        EXPECT_EQ(msgAddress(bytes.data()), 0x11223344u);
        EXPECT_EQ(msgLength(bytes.data()), 4u);
        EXPECT_EQ(static_cast<int32_t>(getU32(bytes.data() + 33)), c.status);
    }
}

// A builder that cannot make a message returns null, and callers have to check for that.
TEST(DriverMessages, BuildersRefuseWhatNoMessageCanCarry)
{
    struct Case {
        const char* name;
        std::function<MessagePtr()> build;
    };
    // An OUT payload is 13 bytes plus the data: 13 + 0xFFFFFFF5 is 2 in 32 bits, so a sum taken
    // without a check would pass for a tiny message. The buffers of the two oversized cases hold a
    // single byte, so the refusal has to come before anything is copied. Stream ids run from 1 to
    // 65535, and both neighbours of that range are tried.
    const Case cases[] = {
        {"control OUT without its data", [] { return buildCtrlTransfer(1, setConfigurationOut(4), nullptr); }},
        {"bulk OUT without its data", [] { return buildBulkIntTransfer(1, 0x02, kTransferKindBulk, 4, nullptr); }},
        {"transfer kind 2", [] { return buildBulkIntTransfer(1, 0x81, 2, 4, nullptr); }},
        {"stream 0", [] { return buildBulkStreamTransfer(1, 0x81, 0, 4, nullptr); }},
        {"stream 65536", [] { return buildBulkStreamTransfer(1, 0x81, 65536, 4, nullptr); }},
        {"OUT length that would wrap the payload length",
         [] { static const uint8_t d[1] = {0}; return buildBulkIntTransfer(1, 0x02, kTransferKindBulk, 0xFFFFFFF5u, d); }},
        {"OUT length above the message limit",
         [] { static const uint8_t d[1] = {0}; return buildBulkIntTransfer(1, 0x02, kTransferKindBulk, kMaxMessageSize, d); }},
        {"clear halt of endpoint 0", [] { return buildClearHalt(1, 0); }},
        {"abort of endpoint 0", [] { return buildAbortEndpoint(1, 0); }},
        {"status reply of a type without status", [] { return buildStatusReply(MSG_BULK_INT_TRANSFER_ACK, 0, 1, 0); }},
        {"bulk reply data missing", [] { return buildBulkTransferReply(0, 1, 4, nullptr, 4); }},
        {"control IN reply data missing", [] { return buildCtrlTransferReply(0, 1, getDescriptor(), 0, 18, nullptr); }},
        {"early reply without request", [] { return buildEarlyReply(nullptr, 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(c.build());
    }
}

// --- readers: what they give back --------------------------------------------------

TEST(DriverMessages, ControlTransfersReadBack)
{
    MessagePtr in = buildCtrlTransfer(5, getDescriptor(), nullptr);
    CtrlTransferRequest request;
    ASSERT_TRUE(readCtrlTransfer(in.get(), msgSize(in.get()), request));
    EXPECT_EQ(request.header.address, 5u);
    EXPECT_EQ(request.setup.bRequest, 6);
    EXPECT_EQ(request.setup.wValue, 0x0100);
    EXPECT_EQ(request.setup.wLength, 18);
    // wLength is 18, but for an IN request it says how much is wanted, so no OUT data is expected
    // in the message.
    EXPECT_EQ(request.outLength, 0u);
    EXPECT_EQ(request.outData, nullptr);

    const Bytes data{0xA, 0xB, 0xC, 0xD};
    MessagePtr outMessage = buildCtrlTransfer(5, setConfigurationOut(4), data.data());
    // The same request object is used again, so the reader must also replace the empty data fields
    // that the IN request left behind.
    ASSERT_TRUE(readCtrlTransfer(outMessage.get(), msgSize(outMessage.get()), request));
    EXPECT_EQ(Bytes(request.outData, request.outData + request.outLength), data);

    const Bytes descriptor = sequence(18, 0x30);
    MessagePtr reply = buildCtrlTransferReply(77, 5, getDescriptor(), 0, 18, descriptor.data());
    CtrlTransferReply ack;
    ASSERT_TRUE(readCtrlTransferReply(reply.get(), msgSize(reply.get()), ack));
    EXPECT_EQ(ack.header.tag, 77u);
    EXPECT_EQ(ack.status, 0);
    EXPECT_EQ(ack.transferred, 18u);
    EXPECT_EQ(Bytes(ack.inData, ack.inData + ack.inLength), descriptor);

    // An OUT reply says how much was taken and carries nothing.
    MessagePtr outReply = buildCtrlTransferReply(78, 5, setConfigurationOut(4), 0, 4, nullptr);
    // The direction comes from the setup packet echoed in the reply. For OUT the count of 4 has no
    // data behind it, and that must not be taken for a truncated reply.
    ASSERT_TRUE(readCtrlTransferReply(outReply.get(), msgSize(outReply.get()), ack));
    EXPECT_EQ(ack.transferred, 4u);
    EXPECT_EQ(ack.inLength, 0u);

    // A stall carries no data whatever its length field says.
    MessagePtr stall = buildCtrlTransferReply(79, 5, getDescriptor(), -32, 18, nullptr);
    // The reply claims 18 bytes and carries none. It is accepted because a failed status rules out
    // data; judged by the length field alone, it would be refused as too short.
    ASSERT_TRUE(readCtrlTransferReply(stall.get(), msgSize(stall.get()), ack));
    EXPECT_EQ(ack.status, -32);
    EXPECT_EQ(ack.inLength, 0u);
}

TEST(DriverMessages, BulkTransfersReadBack)
{
    const Bytes data = sequence(64, 1);
    MessagePtr out = buildBulkIntTransfer(7, 0x02, kTransferKindBulk, 64, data.data());
    BulkTransferRequest request;
    ASSERT_TRUE(readBulkTransfer(out.get(), msgSize(out.get()), request));
    EXPECT_FALSE(request.isStream());
    EXPECT_EQ(request.endpoint, 2u);
    EXPECT_EQ(request.kindOrStream, kTransferKindBulk);
    EXPECT_EQ(request.transferLength, 64u);
    EXPECT_EQ(Bytes(request.outData, request.outData + request.outLength), data);

    // 65535 is the largest stream id, and it shares its field with the transfer kind; isStream()
    // tells which of the two it is.
    MessagePtr stream = buildBulkStreamTransfer(7, 0x81, 65535, 1024, nullptr);
    ASSERT_TRUE(readBulkTransfer(stream.get(), msgSize(stream.get()), request));
    EXPECT_TRUE(request.isStream());
    EXPECT_EQ(request.kindOrStream, 65535u);
    EXPECT_EQ(request.outLength, 0u);

    MessagePtr reply = buildBulkTransferReply(3, 7, 3, data.data(), 3);
    BulkTransferReply ack;
    ASSERT_TRUE(readBulkTransferReply(reply.get(), msgSize(reply.get()), true, ack));
    // The status of a bulk reply is also its byte count: from 0 up it says how much was
    // transferred, below 0 it is an error.
    EXPECT_EQ(ack.status, 3);
    EXPECT_EQ(Bytes(ack.inData, ack.inData + ack.inLength), Bytes(data.begin(), data.begin() + 3));

    // Written bytes of an OUT transfer: a count, no data behind it.
    MessagePtr written = buildBulkTransferReply(4, 7, 64, nullptr, 0);
    ASSERT_TRUE(readBulkTransferReply(written.get(), msgSize(written.get()), false, ack));
    EXPECT_EQ(ack.status, 64);
    EXPECT_EQ(ack.inLength, 0u);
    // The same bytes read as an IN reply claim 64 bytes of data that are not there, so a wrong
    // direction turns a good reply into a refused one.
    EXPECT_FALSE(readBulkTransferReply(written.get(), msgSize(written.get()), true, ack));
}

TEST(DriverMessages, SmallMessagesReadBack)
{
    EndpointRequest endpoint;
    MessagePtr clear = buildClearHalt(3, 0x81);
    ASSERT_TRUE(readClearHalt(clear.get(), msgSize(clear.get()), endpoint));
    EXPECT_EQ(endpoint.endpoint, 0x81u);
    EXPECT_FALSE(readAbortEndpoint(clear.get(), msgSize(clear.get()), endpoint)) << "type is checked";
    MessagePtr abort = buildAbortEndpoint(3, 0x02);
    ASSERT_TRUE(readAbortEndpoint(abort.get(), msgSize(abort.get()), endpoint));
    EXPECT_EQ(endpoint.endpoint, 2u);

    // These four acknowledgements share one layout and one reader, and the type in the header has
    // to survive so that the caller can tell them apart.
    for (uint8_t type : {MSG_PORT_RESET_ACK, MSG_CLEAR_HALT_ACK, MSG_DRIVER_28_ACK, MSG_ABORT_ENDPOINT_ACK}) {
        MessagePtr reply = buildStatusReply(type, 5, 6, -108);
        StatusReply status;
        ASSERT_TRUE(readStatusReply(reply.get(), msgSize(reply.get()), status));
        EXPECT_EQ(status.header.type, type);
        EXPECT_EQ(status.status, -108);
    }

    MessagePtr local = buildDeviceLocalAddress(44, 7);
    DeviceLocalAddress address;
    ASSERT_TRUE(readDeviceLocalAddress(local.get(), msgSize(local.get()), address));
    EXPECT_EQ(address.header.address, 44u);
    EXPECT_EQ(address.localAddress, 7u);

    // The id has 16 bits but travels in the 32-bit address field; the largest one must come back
    // without a sign or extra bits.
    MessagePtr closed = buildConnectionClosed(0xFFFF);
    uint16_t connectionId = 0;
    ASSERT_TRUE(readConnectionClosed(closed.get(), msgSize(closed.get()), connectionId));
    EXPECT_EQ(connectionId, 0xFFFF);

    MessagePtr unbind = buildDeviceUnbind(12);
    DeviceUnbind device;
    ASSERT_TRUE(readDeviceUnbind(unbind.get(), msgSize(unbind.get()), device));
    EXPECT_EQ(device.header.address, 12u);
    // An unbind comes in two forms: without a payload, as built here, or with a 4-byte status, as
    // a hub sends it. hasStatus tells them apart, and status means something just when it is set.
    EXPECT_FALSE(device.hasStatus);
    MessagePtr fromHub = newMessage(MSG_DEVICE_UNBIND, 4, 12);
    putU32(fromHub.get() + 33, 2);
    ASSERT_TRUE(readDeviceUnbind(fromHub.get(), msgSize(fromHub.get()), device));
    EXPECT_TRUE(device.hasStatus);
    EXPECT_EQ(device.status, 2);

    // A port reset retyped from MSG_PORT_RESET_V2 keeps its payload.
    MessagePtr reset = newMessage(MSG_PORT_RESET, 8, 3);
    DriverHeader header;
    // The payload length is not required to be 0 here; the 8 bytes are accepted and their number
    // stays in the header.
    ASSERT_TRUE(readPortReset(reset.get(), msgSize(reset.get()), header));
    EXPECT_EQ(header.length, 8u);
}

// The client driver completes whatever a hub answers: read as carried, a
// reply gives the data it carries, never more than it says it transferred.
TEST(DriverMessages, RepliesReadAsCarriedGiveWhatTheyCarry)
{
    struct Case {
        const char* name;
        uint8_t bmRequestType; // echoed by a control reply
        int32_t status;
        uint32_t transferred;  // a control reply's length field
        uint32_t carried;
        uint32_t inLength;
        uint32_t exactLength; // read exactly; ~0u: refused
    };
    // Read as carried, the data is the smaller of the two lengths, even after a stall or with an
    // echo that says OUT: 32 said and 5 carried gives 5, 4 said and 18 carried gives 4. The exact
    // reading refuses an IN reply that carries less than it says, and gives no data after an error
    // or for OUT.
    const Case ctrl[] = {
        {"all it says", 0x80, 0, 18, 18, 18, 18},
        {"more said than carried", 0x80, 0, 32, 5, 5, ~0u},
        {"4 GiB said", 0x80, 0, 0xFFFFFFFFu, 18, 18, ~0u},
        {"less said than carried", 0x80, 0, 4, 18, 4, 4},
        {"nothing carried", 0x80, 0, 18, 0, 0, ~0u},
        {"a stall with the data that came before it", 0x80, -32, 8, 8, 8, 0},
        {"an echo that says OUT", 0x00, 0, 4, 4, 4, 0},
    };
    for (const Case& c : ctrl) {
        SCOPED_TRACE(c.name);
        Bytes m(33 + 16 + c.carried, 0);
        m[0] = MSG_CTRL_TRANSFER_ACK;
        setMsgLength(m.data(), 16 + c.carried);
        m[33] = c.bmRequestType;
        putU32(m.data() + 41, static_cast<uint32_t>(c.status));
        putU32(m.data() + 45, c.transferred);
        const Bytes data = sequence(c.carried, 0x40);
        std::copy(data.begin(), data.end(), m.begin() + 49);
        // With a claim of 4 GiB and 18 bytes in the block, a reader that believed the claim would
        // run off the end.
        auto block = exactBlock(m, m.size());

        CtrlTransferReply reply;
        ASSERT_TRUE(readCtrlTransferReply(block.get(), m.size(), reply, nullptr, ReplyData::AsCarried));
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.transferred, c.transferred);
        // Must stop the case on a mismatch, since the comparison below walks inLength bytes from
        // inData.
        ASSERT_EQ(reply.inLength, c.inLength);
        // The data is not copied: inData points into the message at offset 49 and is good for as
        // long as the message is. Without data it is null.
        EXPECT_EQ(reply.inData, c.inLength > 0 ? block.get() + 49 : nullptr);
        if (c.inLength > 0) {
            EXPECT_EQ(Bytes(reply.inData, reply.inData + reply.inLength), Bytes(data.begin(), data.begin() + c.inLength));
        }
        // Reads the same bytes again by the exact rules, into the same object, so a successful
        // read must also reset an inLength left from before.
        const bool exact = readCtrlTransferReply(block.get(), m.size(), reply);
        EXPECT_EQ(exact, c.exactLength != ~0u);
        if (exact) {
            EXPECT_EQ(reply.inLength, c.exactLength);
        }
    }

    struct BulkCase {
        const char* name;
        bool in;
        int32_t status;
        uint32_t carried;
        uint32_t inLength;
        bool exactAccepts;
    };
    // A bulk reply is treated more strictly than a control reply: a negative status or the OUT
    // direction leaves no data even when read as carried. Carrying more than the status says is
    // accepted both ways; with status 0 and 4 bytes carried, the data is empty.
    const BulkCase bulk[] = {
        {"all it says", true, 8, 8, 8, true},
        {"more said than carried", true, 64, 10, 10, false},
        {"nothing transferred", true, 0, 4, 0, true},
        {"an error carries nothing", true, -71, 8, 0, true},
        {"an OUT reply carries nothing", false, 64, 8, 0, true},
    };
    for (const BulkCase& c : bulk) {
        SCOPED_TRACE(c.name);
        const Bytes data = sequence(c.carried, 0x60);
        // The builder takes the status and the number of carried bytes separately, which makes it
        // possible to build a reply of 10 bytes that claims 64.
        const Bytes m = bytesOf(buildBulkTransferReply(3, 7, c.status, data.data(), c.carried));
        auto block = exactBlock(m, m.size());
        BulkTransferReply reply;
        ASSERT_TRUE(readBulkTransferReply(block.get(), m.size(), c.in, reply, nullptr, ReplyData::AsCarried));
        EXPECT_EQ(reply.status, c.status);
        ASSERT_EQ(reply.inLength, c.inLength);
        EXPECT_EQ(reply.inData, c.inLength > 0 ? block.get() + 37 : nullptr);
        if (c.inLength > 0) {
            EXPECT_EQ(Bytes(reply.inData, reply.inData + reply.inLength), Bytes(data.begin(), data.begin() + c.inLength));
        }
        // The exact reading differs from the lenient one in a single case of this table, the reply
        // that says 64 and carries 10.
        EXPECT_EQ(readBulkTransferReply(block.get(), m.size(), c.in, reply), c.exactAccepts);
    }
}

// --- readers against hostile input --------------------------------------------------

enum class Shorter {
    Refused,         // every shorter payload is refused
    FromFields,      // refused below fields bytes, accepted from there on
    NotChecked,      // may be read otherwise; must only stay in bounds
};

struct HostileCase {
    const char* name;
    // Looked up in allReaders() by this name.
    const char* reader;
    std::function<Bytes()> valid;
    // What must happen when the payload is cut and the length field is lowered to match.
    Shorter shorter;
    // The size of the fixed part of the payload. The test looks at it for FromFields and ignores
    // it otherwise.
    uint32_t fields;
};

std::vector<HostileCase> hostileCases()
{
    const Bytes data = sequence(64, 1);
    // The lambdas run after this function has returned, so those that need data capture it by
    // value. Read as carried, a control reply needs its 8 setup bytes, status and count, 16 in
    // all, and a bulk reply needs its 4-byte status; data missing behind them is tolerated. The
    // unbind may have any payload, so its limit is 0.
    return {
        {"control IN", "ctrl", [] { return bytesOf(buildCtrlTransfer(5, getDescriptor(), nullptr)); }, Shorter::Refused, 16},
        {"control OUT", "ctrl", [] { const Bytes d{1, 2, 3}; return bytesOf(buildCtrlTransfer(5, setConfigurationOut(3), d.data())); }, Shorter::Refused, 16},
        {"control reply IN", "ctrlReply", [] { const Bytes d = sequence(18, 1); return bytesOf(buildCtrlTransferReply(1, 5, getDescriptor(), 0, 18, d.data())); }, Shorter::Refused, 16},
        {"bulk OUT", "bulk", [data] { return bytesOf(buildBulkIntTransfer(7, 2, kTransferKindBulk, 64, data.data())); }, Shorter::Refused, 13},
        {"stream IN", "bulk", [] { return bytesOf(buildBulkStreamTransfer(7, 0x81, 5, 64, nullptr)); }, Shorter::Refused, 13},
        {"bulk reply IN", "bulkReplyIn", [data] { return bytesOf(buildBulkTransferReply(1, 7, 8, data.data(), 8)); }, Shorter::Refused, 12},
        {"bulk reply OUT", "bulkReplyOut", [] { return bytesOf(buildBulkTransferReply(1, 7, 64, nullptr, 0)); }, Shorter::Refused, 4},
        {"control reply IN as carried", "ctrlReplyAsCarried", [] { const Bytes d = sequence(18, 1); return bytesOf(buildCtrlTransferReply(1, 5, getDescriptor(), 0, 18, d.data())); }, Shorter::FromFields, 16},
        {"bulk reply IN as carried", "bulkReplyInAsCarried", [data] { return bytesOf(buildBulkTransferReply(1, 7, 8, data.data(), 8)); }, Shorter::FromFields, 4},
        {"port reset", "portReset", [] { return bytesOf(buildPortReset(3)); }, Shorter::Refused, 0},
        {"clear halt", "clearHalt", [] { return bytesOf(buildClearHalt(3, 0x81)); }, Shorter::Refused, 4},
        {"abort", "abort", [] { return bytesOf(buildAbortEndpoint(3, 0x81)); }, Shorter::Refused, 4},
        {"status reply", "status", [] { return bytesOf(buildStatusReply(MSG_CLEAR_HALT_ACK, 1, 3, 0)); }, Shorter::Refused, 4},
        {"local address", "localAddress", [] { return bytesOf(buildDeviceLocalAddress(3, 7)); }, Shorter::Refused, 4},
        {"connection closed", "connectionClosed", [] { return bytesOf(buildConnectionClosed(12)); }, Shorter::Refused, 0},
        {"unbind from a hub", "unbind",
         [] { MessagePtr m = newMessage(MSG_DEVICE_UNBIND, 4, 3); return bytesOf(m); }, Shorter::FromFields, 0},
        {"iso reply", "iso", [] { return isoAck({{8, 8}, {8, 4}, {8, 2}}); }, Shorter::NotChecked, 12},
        {"iso reply V2", "isoV2", [] { return isoAckV2({{8, 8}, {8, 4}, {8, 2}}); }, Shorter::Refused, 12},
    };
}

TEST(DriverMessages, ReadersStayWithinTruncatedAndOversizedMessages)
{
    for (const HostileCase& c : hostileCases()) {
        SCOPED_TRACE(c.name);
        const Reader read = readerNamed(c.reader);
        const Bytes valid = c.valid();
        const char* error = nullptr;
        {
            // The intact message has to be accepted first; otherwise the refusals below would
            // prove nothing about the damage.
            auto block = exactBlock(valid, valid.size());
            ASSERT_TRUE(read(block.get(), valid.size(), &error)) << error;
        }
        // Every cut of the buffer: the header announces more than is there.
        for (size_t size = 0; size < valid.size(); ++size) {
            // The block shrinks with the cut, down to no bytes at all, so a reader that looks at
            // the length field before checking the size reads outside it.
            auto block = exactBlock(valid, size);
            error = nullptr;
            EXPECT_FALSE(read(block.get(), size, &error)) << "size " << size;
            EXPECT_NE(error, nullptr);
        }
        // A length field that promises more than the buffer holds.
        for (uint32_t extra : {1u, 4096u, 0xFFFFFFFFu - msgLength(valid.data())}) {
            Bytes lying = valid;
            setMsgLength(lying.data(), msgLength(valid.data()) + extra);
            auto block = exactBlock(lying, lying.size());
            EXPECT_FALSE(read(block.get(), lying.size(), &error)) << "length +" << extra;
            EXPECT_STREQ(error, "header announces more bytes than the message holds");
        }
        // Bytes beyond what the header announces are never looked at.
        {
            Bytes padded = valid;
            // The length field stays as it was, so the 32 bytes added here are not part of the
            // message, and a larger buffer must not make it invalid.
            padded.resize(valid.size() + 32, 0xCC);
            auto block = exactBlock(padded, padded.size());
            EXPECT_TRUE(read(block.get(), padded.size(), &error)) << error;
        }
        // The payload itself cut short, the length field agreeing.
        for (uint32_t length = 0; length < msgLength(valid.data()); ++length) {
            Bytes cut(valid.begin(), valid.begin() + 33 + length);
            setMsgLength(cut.data(), length);
            auto block = exactBlock(cut, cut.size());
            // For NotChecked the result is not looked at; the call still matters, because the
            // block ends exactly at the cut.
            const bool accepted = read(block.get(), cut.size(), &error);
            if (c.shorter == Shorter::Refused) {
                EXPECT_FALSE(accepted) << "payload " << length;
            } else if (c.shorter == Shorter::FromFields) {
                EXPECT_EQ(accepted, length >= c.fields) << "payload " << length;
            }
        }
    }
}

TEST(DriverMessages, EveryReaderRefusesEveryOtherMessageType)
{
    for (const auto& [name, read] : allReaders()) {
        // The plain header reader belongs to no single message type, so there is no wrong type to
        // give it.
        if (std::string(name) == "header")
            continue;
        SCOPED_TRACE(name);
        for (int type : {0, 1, 5, 17, 39, 52, 77, 255}) {
            Bytes m(33 + 64, 0);
            m[0] = static_cast<uint8_t>(type);
            // The length agrees with the buffer, which leaves the type as the first thing to
            // object to. The error text shows that it is checked before the fields of the payload,
            // which are all zero here.
            setMsgLength(m.data(), 64);
            const char* error = nullptr;
            EXPECT_FALSE(read(m.data(), m.size(), &error)) << "type " << type;
            EXPECT_STREQ(error, "unexpected message type");
        }
    }
}

struct RejectCase {
    const char* name;
    const char* reader;
    std::function<Bytes()> make;
    // The exact text is compared, so a case that is refused for some other reason than the one it
    // was made for fails.
    const char* error;
};

TEST(DriverMessages, ReadersRefuseInconsistentFields)
{
    const Bytes data = sequence(64, 1);
    // Takes the message by value and returns the altered copy; the offset counts from the start of
    // the message, header included.
    auto withU32 = [](Bytes m, size_t offset, uint32_t value) {
        putU32(m.data() + offset, value);
        return m;
    };
    // Changes the payload and the length field together. Changing one alone could trip the general
    // size check before the check that the case is about.
    auto withLength = [](Bytes m, uint32_t length) {
        m.resize(33 + length, 0);
        setMsgLength(m.data(), length);
        return m;
    };
    // A transfer length of 0xFFFFFFF3 plus the 13 fixed bytes is exactly 2^32, which is 0 in 32
    // bits. For iso V2 the table is what remains after the 12 fixed bytes and D: packets of 8 and
    // 4 bytes make a payload of 48, and D = 10 leaves 26, which is not a multiple of 12. Lengths 8
    // and 6 in slots of 8 and 4 add up correctly, so just the slot rule refuses them. Two slots of
    // 0x7FFFFFFF plus 36 would wrap to 34.
    const RejectCase cases[] = {
        {"control IN that carries data", "ctrl",
         [&] { return withLength(bytesOf(buildCtrlTransfer(5, getDescriptor(), nullptr)), 17); },
         "payload length does not match the setup packet"},
        {"control OUT shorter than wLength", "ctrl",
         [&] { return withLength(bytesOf(buildCtrlTransfer(5, setConfigurationOut(3), data.data())), 18); },
         "payload length does not match the setup packet"},
        {"control OUT longer than wLength", "ctrl",
         [&] { return withLength(bytesOf(buildCtrlTransfer(5, setConfigurationOut(3), data.data())), 20); },
         "payload length does not match the setup packet"},
        {"control reply IN with less data than transferred", "ctrlReply",
         [&] { return withU32(bytesOf(buildCtrlTransferReply(1, 5, getDescriptor(), 0, 18, data.data())), 45, 19); },
         "reply carries less data than it says it transferred"},
        {"control reply IN claiming 4 GiB", "ctrlReply",
         [&] { return withU32(bytesOf(buildCtrlTransferReply(1, 5, getDescriptor(), 0, 18, data.data())), 45, 0xFFFFFFFFu); },
         "reply carries less data than it says it transferred"},
        {"bulk kind 2", "bulk",
         [&] { return withU32(bytesOf(buildBulkIntTransfer(7, 0x81, kTransferKindBulk, 8, nullptr)), 38, 2); },
         "transfer kind is neither bulk nor interrupt"},
        {"stream 0", "bulk",
         [&] { return withU32(bytesOf(buildBulkStreamTransfer(7, 0x81, 5, 8, nullptr)), 38, 0); },
         "stream id outside 1 to 65535"},
        {"stream 65536", "bulk",
         [&] { return withU32(bytesOf(buildBulkStreamTransfer(7, 0x81, 5, 8, nullptr)), 38, 65536); },
         "stream id outside 1 to 65535"},
        {"bulk OUT length that wraps 32 bits", "bulk",
         [&] { return withU32(bytesOf(buildBulkIntTransfer(7, 0x02, kTransferKindBulk, 0, nullptr)), 42, 0xFFFFFFF3u); },
         "payload length does not match the transfer length"},
        {"bulk IN that carries data", "bulk",
         [&] { return withLength(bytesOf(buildBulkIntTransfer(7, 0x81, kTransferKindBulk, 8, nullptr)), 21); },
         "payload length does not match the transfer length"},
        {"bulk reply IN with less data than its count", "bulkReplyIn",
         [&] { return withU32(bytesOf(buildBulkTransferReply(1, 7, 3, data.data(), 3)), 33, 4); },
         "reply carries less data than it says it transferred"},
        {"clear halt of endpoint 0", "clearHalt",
         [&] { return withU32(bytesOf(buildClearHalt(3, 0x81)), 33, 0); }, "endpoint address 0"},
        {"abort of endpoint 0", "abort",
         [&] { return withU32(bytesOf(buildAbortEndpoint(3, 0x81)), 33, 0); }, "endpoint address 0"},
        {"connection closed for id 0", "connectionClosed",
         [&] { Bytes m = bytesOf(buildConnectionClosed(1)); setMsgAddress(m.data(), 0); return m; }, "not a connection id"},
        {"connection closed for a 17-bit id", "connectionClosed",
         [&] { Bytes m = bytesOf(buildConnectionClosed(1)); setMsgAddress(m.data(), 0x10000); return m; }, "not a connection id"},
        {"iso V2 whose D leaves no whole records", "isoV2",
         [] { return isoAckV2({{8, 8}, {8, 4}}, 10); }, "packet table is not a whole number of records"},
        {"iso V2 whose actual lengths add up to less than D", "isoV2",
         [] { Bytes m = isoAckV2({{8, 8}, {8, 4}}); putU32(m.data() + 45 + 12 + 4, 2); return m; },
         "packet lengths do not add up to the data count"},
        {"iso V2 whose actual lengths add up to more than D", "isoV2",
         [] { Bytes m = isoAckV2({{8, 8}, {8, 4}}); putU32(m.data() + 45 + 12 + 4, 6); return m; },
         "packet lengths do not add up to the data count"},
        {"iso V2 packet longer than its slot", "isoV2",
         [] { return isoAckV2({{8, 8}, {4, 6}}); }, "packet longer than its slot"},
        {"iso V2 with a negative D", "isoV2",
         [] { Bytes m = isoAckV2({{8, 8}}); putU32(m.data() + 33, 0xFFFFFFFFu); return m; }, "data count outside the payload"},
        {"iso V2 with D beyond the payload", "isoV2",
         [] { Bytes m = isoAckV2({{8, 8}}); putU32(m.data() + 33, 1000); return m; }, "data count outside the payload"},
        {"iso V2 whose slots would pass the size limit", "isoV2",
         [] { return isoAckV2({{0x7FFFFFFF, 1}, {0x7FFFFFFF, 1}}); }, "repacked reply would exceed the message size limit"},
        {"iso reply whose slots overrun the payload", "iso",
         [] { Bytes m = isoAck({{8, 8}, {8, 8}}); putU32(m.data() + 45, 0xFFFFFFF0u); return m; }, "packet slots overrun the payload"},
        {"iso reply with a packet longer than its slot", "iso",
         [] { Bytes m = isoAck({{8, 8}}); putU32(m.data() + 45 + 4, 9); return m; }, "packet longer than its slot"},
        {"iso reply with a table that ends mid-record", "iso",
         [] { Bytes m = isoAck({{0, 0}}); m.resize(m.size() + 5, 0); setMsgLength(m.data(), msgLength(m.data()) + 5); return m; },
         "packet table does not fit the payload"},
    };
    for (const RejectCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes m = c.make();
        // Altered lengths must be refused without being followed, and in a block of the exact size
        // a reader that follows one is caught.
        auto block = exactBlock(m, m.size());
        const char* error = nullptr;
        EXPECT_FALSE(readerNamed(c.reader)(block.get(), m.size(), &error));
        EXPECT_STREQ(error, c.error);
    }
}

// --- isochronous replies ----------------------------------------------------------------

struct IsoCase {
    const char* name;
    std::vector<IsoPacketLayout> packets;
};

// Besides plain short packets, these cover the edges of the counting: an empty table, a packet
// that takes up a slot but brought nothing, and records whose slots have no size, where the table
// alone makes up the payload.
const IsoCase kIsoCases[] = {
    {"two packets of 192, 100 and 192 bytes arrived", {{192, 100}, {192, 192}}},
    {"three packets of 8, 8, 4 and 2 arrived", {{8, 8}, {8, 4}, {8, 2}}},
    {"one short packet", {{16, 5}}},
    {"no packets", {}},
    {"an empty packet between full ones", {{8, 8}, {8, 0}, {8, 8}}},
    {"packets of length 0", {{0, 0}, {0, 0}}},
};

TEST(DriverMessages, IsoReplyV2RepacksIntoSlots)
{
    for (const IsoCase& c : kIsoCases) {
        SCOPED_TRACE(c.name);
        const Bytes v2 = isoAckV2(c.packets);
        // Works on a copy, so v2 still holds the packed form for the comparisons below.
        MessagePtr message = owned(v2);
        const char* error = nullptr;
        ASSERT_TRUE(repackIsoTransferAckV2(message, &error)) << error;
        // Taken after the repacking, not before. The message usually grows, from a payload of 328
        // to 420 bytes in the first case, and it was passed by reference, so an earlier pointer
        // might no longer be good.
        const uint8_t* m = message.get();

        uint32_t slots = 0, actualSum = 0;
        for (const auto& p : c.packets) {
            slots += p.length;
            actualSum += p.actual;
        }
        const uint32_t count = static_cast<uint32_t>(c.packets.size());
        EXPECT_EQ(m[0], MSG_ISO_TRANSFER_ACK);
        EXPECT_EQ(msgLength(m), 12 + 12 * count + slots);
        EXPECT_EQ(msgTag(m), 0x1234u);
        EXPECT_EQ(static_cast<int32_t>(getU32(m + 33)), static_cast<int32_t>(actualSum)) << "D is kept";
        EXPECT_EQ(Bytes(m + 37, m + 45), Bytes(8, 0xEE));
        // The records are compared whole, including the last word that isoAckV2() marked, so the
        // repacking must neither rewrite nor reorder them.
        EXPECT_EQ(Bytes(m + 45, m + 45 + 12 * count), Bytes(v2.begin() + 45, v2.begin() + 45 + 12 * count));

        const uint8_t* slot = m + 45 + 12 * count;
        for (size_t j = 0; j < c.packets.size(); ++j) {
            for (uint32_t k = 0; k < c.packets[j].length; ++k) {
                // Behind the arrived bytes the slot must read as zero; anything else would be
                // packed data left over from before the move.
                const uint8_t want = k < c.packets[j].actual ? isoByte(j, k) : 0;
                ASSERT_EQ(slot[k], want) << "packet " << j << " byte " << k;
            }
            slot += c.packets[j].length;
        }

        IsoTransferReply reply;
        // The result has to satisfy the reader of the unpacked form, which finds the number of
        // packets from the slots and not from the data count that was kept.
        ASSERT_TRUE(readIsoTransferAck(m, msgSize(m), reply, &error)) << error;
        EXPECT_EQ(reply.packetCount, count);
        EXPECT_EQ(reply.dataSize, slots);
        for (uint32_t j = 0; j < count; ++j) {
            EXPECT_EQ(isoPacketAt(reply, j).length, c.packets[j].length);
            EXPECT_EQ(isoPacketAt(reply, j).actualLength, c.packets[j].actual);
        }
    }
}

TEST(DriverMessages, IsoReplyDataLandsAtItsSlotOffsets)
{
    MessagePtr two = owned(isoAckV2({{192, 100}, {192, 192}}));
    // Packed: 12 fixed bytes, two records and 100 + 192 arrived bytes, 328 in all. After the
    // repacking the two full slots replace the arrived bytes, 384 instead of 292.
    EXPECT_EQ(msgLength(two.get()), 12u + 24 + 292);
    ASSERT_TRUE(repackIsoTransferAckV2(two));
    EXPECT_EQ(msgLength(two.get()), 12u + 24 + 384);
    const uint8_t* data = two.get() + 45 + 24;
    // The first packet ends at byte 99, but the second starts at 192, where its slot begins; in
    // the packed form it started at 100.
    EXPECT_EQ(data[0], isoByte(0, 0));
    EXPECT_EQ(data[99], isoByte(0, 99));
    EXPECT_EQ(data[192], isoByte(1, 0));
    EXPECT_EQ(data[383], isoByte(1, 191));

    MessagePtr three = owned(isoAckV2({{8, 8}, {8, 4}, {8, 2}}));
    ASSERT_TRUE(repackIsoTransferAckV2(three));
    EXPECT_EQ(msgLength(three.get()), 72u);
    data = three.get() + 45 + 36;
    // The first packet fills its slot, so the second starts at 8 both before and after. The third
    // is the one that moves, from 8 + 4 = 12 to 16.
    EXPECT_EQ(Bytes(data + 8, data + 12), (Bytes{isoByte(1, 0), isoByte(1, 1), isoByte(1, 2), isoByte(1, 3)}));
    EXPECT_EQ(Bytes(data + 16, data + 18), (Bytes{isoByte(2, 0), isoByte(2, 1)}));
}

TEST(DriverMessages, IsoReplyV2ThatIsRefusedStaysUnchanged)
{
    // The second packet claims 6 bytes in a slot of 4.
    const Bytes bad = isoAckV2({{8, 8}, {4, 6}});
    MessagePtr message = owned(bad);
    const char* error = nullptr;
    EXPECT_FALSE(repackIsoTransferAckV2(message, &error));
    EXPECT_STREQ(error, "packet longer than its slot");
    // The refusal must come before the first change. A half-repacked message would have a type,
    // length and data that no longer fit together.
    EXPECT_EQ(bytesOf(message), bad);

    MessagePtr none;
    // An empty pointer is refused as well, and here without a place for the error text, which is
    // optional.
    EXPECT_FALSE(repackIsoTransferAckV2(none));
}

TEST(DriverMessages, IsoReplyCountsItsPacketsFromTheSlots)
{
    for (const IsoCase& c : kIsoCases) {
        SCOPED_TRACE(c.name);
        const Bytes v1 = isoAck(c.packets);
        IsoTransferReply reply;
        const char* error = nullptr;
        ASSERT_TRUE(readIsoTransferAck(v1.data(), v1.size(), reply, &error)) << error;
        // The packed form can count by division, this one cannot, because slots differ in size.
        // Each record stands for 12 bytes plus its slot: with three slots of 8 the 60 bytes after
        // the fixed fields are used up at 20, 40, 60, so there are three. Two slots of length 0
        // use up 24 bytes as 12, 24.
        EXPECT_EQ(reply.packetCount, c.packets.size());
        // The data starts right behind the last record and is not copied; the pointer leads into
        // the message.
        EXPECT_EQ(reply.data, v1.data() + 45 + 12 * c.packets.size());
        // The first index past the end would fall on packet data, which must not be read as a
        // record.
        EXPECT_EQ(isoPacketAt(reply, reply.packetCount).length, 0u) << "past the table gives nothing";
    }
}

} // namespace

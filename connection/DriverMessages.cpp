/*
 * Checks and builds the messages that carry USB transfers, endpoint requests and their replies,
 * turning raw bytes into typed views and back. Readers compare the header with the buffer, then
 * check type and payload length, and fill out only when everything has passed; on failure out is
 * untouched and error, if given, names the reason. Data pointers they hand back lead into the
 * message itself and last no longer than its buffer. Builders return null for arguments they
 * refuse or when no message could be made. The isochronous part also converts a reply with tightly
 * packed data into the form that gives each packet its full slot.
 */
#include "connection/DriverMessages.h"

#include <algorithm>
#include <cstring>

namespace {

// The payload starts at offset 33, so byte n of it is read at message + 33 + n: the setup packet
// of a control request stands at 41 and its data at 49.
constexpr size_t kCtrlFields = 16;    // 8 zero bytes and the setup packet
constexpr size_t kBulkFields = 13;    // endpoint, zero byte, kind or stream, length
constexpr size_t kIsoFields = 12;     // D and 8 bytes not read
constexpr size_t kIsoRecordSize = 12; // packet length, actual length, 4 bytes

// Returns false so that a reader can refuse in one return statement. The reasons passed in are
// string literals, so the caller may keep the pointer.
bool refuse(const char** error, const char* why)
{
    if (error != nullptr)
        *error = why;
    return false;
}

// The header of a message of the wanted type whose payload holds at least
// minLength bytes.
bool readTyped(const uint8_t* message, size_t size, uint8_t type, size_t minLength, DriverHeader& out,
               const char** error)
{
    DriverHeader header;
    if (!readDriverHeader(message, size, header, error))
        return false;
    if (header.type != type)
        return refuse(error, "unexpected message type");
    // This check is what permits the fixed offsets in the readers. With minLength 4, for example,
    // bytes 33 to 36 exist, because readDriverHeader has already found the announced length inside
    // the buffer.
    if (header.length < minLength)
        return refuse(error, "payload shorter than its fields");
    out = header;
    return true;
}

// Must mirror putSetup. The same 8 bytes stand at offset 41 in a control request but at 33 in its
// reply.
SetupPacket readSetup(const uint8_t* p)
{
    SetupPacket setup;
    setup.bmRequestType = p[0];
    setup.bRequest = p[1];
    setup.wValue = getU16(p + 2);
    setup.wIndex = getU16(p + 4);
    setup.wLength = getU16(p + 6);
    return setup;
}

void putSetup(uint8_t* p, const SetupPacket& setup)
{
    p[0] = setup.bmRequestType;
    p[1] = setup.bRequest;
    putU16(p + 2, setup.wValue);
    putU16(p + 4, setup.wIndex);
    putU16(p + 6, setup.wLength);
}

// A message of fields + dataLength payload bytes, or null when that is more
// than a message may hold (computed wide, so no length wraps).
MessagePtr newSizedMessage(uint8_t type, size_t fields, uint32_t dataLength, uint32_t address, uint64_t tag = 0)
{
    // In 32 bits, 13 field bytes and a dataLength of 0xFFFFFFFF would add up to 12 and pass the
    // limit.
    const uint64_t length = static_cast<uint64_t>(fields) + dataLength;
    if (length + kMessageHeaderSize > kMaxMessageSize)
        return nullptr;
    return newMessage(type, static_cast<uint32_t>(length), address, tag);
}

bool isInEndpoint(uint32_t endpoint)
{
    // Bit 7 of a USB endpoint address is the direction: 0x81 is IN, 0x01 is OUT.
    return (endpoint & 0x80) != 0;
}

bool readEndpointRequest(const uint8_t* message, size_t size, uint8_t type, EndpointRequest& out, const char** error)
{
    DriverHeader header;
    if (!readTyped(message, size, type, 4, header, error))
        return false;
    const uint32_t endpoint = getU32(message + 33);
    if (endpoint == 0)
        return refuse(error, "endpoint address 0");
    out.header = header;
    out.endpoint = endpoint;
    return true;
}

MessagePtr buildEndpointRequest(uint8_t type, uint32_t address, uint32_t endpoint)
{
    if (endpoint == 0)
        return nullptr;
    MessagePtr message = newMessage(type, 4, address);
    if (message)
        putU32(message.get() + 33, endpoint);
    return message;
}

bool isStatusReplyType(uint8_t type)
{
    // These types share one layout, a 4-byte status at offset 33, which lets one reader and one
    // builder serve them.
    return type == MSG_PORT_RESET_ACK || type == MSG_CLEAR_HALT_ACK || type == MSG_DRIVER_28_ACK ||
           type == MSG_ABORT_ENDPOINT_ACK;
}

// Fields common to both isochronous forms; the table and data are placed by
// the caller.
bool readIsoFields(const uint8_t* message, size_t size, uint8_t type, IsoTransferReply& out, const char** error)
{
    DriverHeader header;
    if (!readTyped(message, size, type, kIsoFields, header, error))
        return false;
    out = IsoTransferReply();
    out.header = header;
    // Taken over unchecked: readIsoTransferAckV2 verifies it before use, and readIsoTransferAck
    // works out the layout without it.
    out.dataCount = static_cast<int32_t>(getU32(message + 33));
    out.packetTable = message + kMessageHeaderSize + kIsoFields;
    return true;
}

const uint8_t* isoRecord(const uint8_t* table, uint32_t index)
{
    return table + static_cast<size_t>(index) * kIsoRecordSize;
}

} // namespace

bool readDriverHeader(const uint8_t* message, size_t size, DriverHeader& out, const char** error)
{
    if (message == nullptr)
        return refuse(error, "no message");
    // Has to come before msgSize, which reads the header. A buffer longer than the announced size
    // is accepted, and the readers go by the header's length, so trailing bytes are ignored.
    if (size < kMessageHeaderSize)
        return refuse(error, "message shorter than its header");
    if (msgSize(message) > size)
        return refuse(error, "header announces more bytes than the message holds");
    out.type = msgType(message);
    out.tag = msgTag(message);
    out.address = msgAddress(message);
    out.length = msgLength(message);
    return true;
}

// --- control ----------------------------------------------------------------

bool readCtrlTransfer(const uint8_t* message, size_t size, CtrlTransferRequest& out, const char** error)
{
    DriverHeader header;
    if (!readTyped(message, size, MSG_CTRL_TRANSFER, kCtrlFields, header, error))
        return false;
    const SetupPacket setup = readSetup(message + 41);
    // For an IN request wLength is what the device may return, so no data travels with it. An IN
    // request with wLength 18 has a payload of 16 bytes, an OUT request with wLength 7 one of 23;
    // the test below demands exactly that.
    const uint32_t dataLength = setup.isIn() ? 0 : setup.wLength;
    if (header.length != kCtrlFields + dataLength)
        return refuse(error, "payload length does not match the setup packet");
    out.header = header;
    out.setup = setup;
    out.outData = dataLength > 0 ? message + 49 : nullptr;
    out.outLength = dataLength;
    return true;
}

MessagePtr buildCtrlTransfer(uint32_t address, const SetupPacket& setup, const uint8_t* outData)
{
    const uint32_t dataLength = setup.isIn() ? 0 : setup.wLength;
    // A null outData is fine for an IN request or a zero wLength, where nothing is copied.
    if (dataLength > 0 && outData == nullptr)
        return nullptr;
    MessagePtr message = newSizedMessage(MSG_CTRL_TRANSFER, kCtrlFields, dataLength, address);
    if (!message)
        return nullptr;
    putSetup(message.get() + 41, setup);
    if (dataLength > 0)
        std::memcpy(message.get() + 49, outData, dataLength);
    return message;
}

bool readCtrlTransferReply(const uint8_t* message, size_t size, CtrlTransferReply& out, const char** error,
                           ReplyData data)
{
    DriverHeader header;
    if (!readTyped(message, size, MSG_CTRL_TRANSFER_ACK, kCtrlFields, header, error))
        return false;
    const SetupPacket setup = readSetup(message + 33);
    const int32_t status = static_cast<int32_t>(getU32(message + 41));
    const uint32_t transferred = getU32(message + 45);
    // Cannot go below zero, since readTyped has required the 16 field bytes.
    const uint32_t carried = header.length - static_cast<uint32_t>(kCtrlFields);
    const bool exact = data == ReplyData::Exact;
    // Exact takes data only from a successful IN transfer and refuses a shortfall; the other mode
    // ignores direction and status and takes what is there. If 18 bytes are reported and 8
    // carried, Exact refuses and the other mode yields 8. Bytes beyond transferred are left out in
    // both.
    const bool carriesData = !exact || (setup.isIn() && status >= 0);
    if (exact && carriesData && transferred > carried)
        return refuse(error, "reply carries less data than it says it transferred");
    out.header = header;
    out.setup = setup;
    out.status = status;
    out.transferred = transferred;
    out.inLength = carriesData ? std::min(transferred, carried) : 0;
    out.inData = out.inLength > 0 ? message + 49 : nullptr;
    return true;
}

MessagePtr buildCtrlTransferReply(uint64_t tag, uint32_t address, const SetupPacket& setup, int32_t status,
                                  uint32_t transferred, const uint8_t* inData)
{
    // transferred is written to its field in each case, but data follows only for a successful IN
    // transfer, which is what an Exact reader expects.
    const uint32_t dataLength = setup.isIn() && status >= 0 ? transferred : 0;
    if (dataLength > 0 && inData == nullptr)
        return nullptr;
    MessagePtr message = newSizedMessage(MSG_CTRL_TRANSFER_ACK, kCtrlFields, dataLength, address, tag);
    if (!message)
        return nullptr;
    uint8_t* m = message.get();
    putSetup(m + 33, setup);
    putU32(m + 41, static_cast<uint32_t>(status));
    putU32(m + 45, transferred);
    if (dataLength > 0)
        std::memcpy(m + 49, inData, dataLength);
    return message;
}

// --- bulk, interrupt, stream ----------------------------------------------------

bool readBulkTransfer(const uint8_t* message, size_t size, BulkTransferRequest& out, const char** error)
{
    DriverHeader header;
    if (!readDriverHeader(message, size, header, error))
        return false;
    if (header.type != MSG_BULK_INT_TRANSFER && header.type != MSG_BULK_STREAM_TRANSFER)
        return refuse(error, "unexpected message type");
    if (header.length < kBulkFields)
        return refuse(error, "payload shorter than its fields");
    const uint32_t endpoint = getU32(message + 33);
    const uint32_t kindOrStream = getU32(message + 38);
    const uint32_t transferLength = getU32(message + 42);
    if (header.type == MSG_BULK_INT_TRANSFER && kindOrStream != kTransferKindBulk &&
        kindOrStream != kTransferKindInterrupt)
        return refuse(error, "transfer kind is neither bulk nor interrupt");
    if (header.type == MSG_BULK_STREAM_TRANSFER && (kindOrStream == 0 || kindOrStream > 0xFFFF))
        return refuse(error, "stream id outside 1 to 65535");
    // For an IN endpoint transferLength is the amount wanted, not the amount sent: 512 bytes give
    // a payload length of 13 for IN and 525 for OUT. The sum below is made in 64 bits, so a huge
    // transferLength cannot wrap round to a matching value.
    const uint32_t dataLength = isInEndpoint(endpoint) ? 0 : transferLength;
    if (header.length != kBulkFields + static_cast<uint64_t>(dataLength))
        return refuse(error, "payload length does not match the transfer length");
    out.header = header;
    out.endpoint = endpoint;
    out.kindOrStream = kindOrStream;
    out.transferLength = transferLength;
    out.outData = dataLength > 0 ? message + 46 : nullptr;
    out.outLength = dataLength;
    return true;
}

namespace {
// Leaves kindOrStream unchecked; the two public builders have tested it against the limits that
// readBulkTransfer applies.
MessagePtr buildBulk(uint8_t type, uint32_t address, uint32_t endpoint, uint32_t kindOrStream,
                     uint32_t transferLength, const uint8_t* outData)
{
    const uint32_t dataLength = isInEndpoint(endpoint) ? 0 : transferLength;
    if (dataLength > 0 && outData == nullptr)
        return nullptr;
    MessagePtr message = newSizedMessage(type, kBulkFields, dataLength, address);
    if (!message)
        return nullptr;
    uint8_t* m = message.get();
    putU32(m + 33, endpoint);
    putU32(m + 38, kindOrStream);
    putU32(m + 42, transferLength);
    if (dataLength > 0)
        std::memcpy(m + 46, outData, dataLength);
    return message;
}
} // namespace

MessagePtr buildBulkIntTransfer(uint32_t address, uint32_t endpoint, uint32_t kind, uint32_t transferLength,
                                const uint8_t* outData)
{
    if (kind != kTransferKindBulk && kind != kTransferKindInterrupt)
        return nullptr;
    return buildBulk(MSG_BULK_INT_TRANSFER, address, endpoint, kind, transferLength, outData);
}

MessagePtr buildBulkStreamTransfer(uint32_t address, uint32_t endpoint, uint32_t streamId, uint32_t transferLength,
                                   const uint8_t* outData)
{
    if (streamId == 0 || streamId > 0xFFFF)
        return nullptr;
    return buildBulk(MSG_BULK_STREAM_TRANSFER, address, endpoint, streamId, transferLength, outData);
}

bool readBulkTransferReply(const uint8_t* message, size_t size, bool in, BulkTransferReply& out,
                           const char** error, ReplyData data)
{
    DriverHeader header;
    if (!readTyped(message, size, MSG_BULK_INT_TRANSFER_ACK, 4, header, error))
        return false;
    const int32_t status = static_cast<int32_t>(getU32(message + 33));
    // The status doubles as the byte count when positive. The reply does not name its endpoint, so
    // the caller supplies the direction; for OUT a positive status is a count without data. An IN
    // status of 512 with 100 bytes carried is refused under Exact and cut to 100 otherwise.
    const bool carriesData = in && status > 0;
    const uint32_t carried = header.length - 4;
    if (data == ReplyData::Exact && carriesData && static_cast<uint32_t>(status) > carried)
        return refuse(error, "reply carries less data than it says it transferred");
    out.header = header;
    out.status = status;
    out.inLength = carriesData ? std::min(static_cast<uint32_t>(status), carried) : 0;
    out.inData = out.inLength > 0 ? message + 37 : nullptr;
    return true;
}

// status and inLength are not compared here. For an IN reply the caller must keep a positive
// status no greater than inLength, or an Exact reader will refuse the message.
MessagePtr buildBulkTransferReply(uint64_t tag, uint32_t address, int32_t status, const uint8_t* inData,
                                  uint32_t inLength)
{
    if (inLength > 0 && inData == nullptr)
        return nullptr;
    MessagePtr message = newSizedMessage(MSG_BULK_INT_TRANSFER_ACK, 4, inLength, address, tag);
    if (!message)
        return nullptr;
    putU32(message.get() + 33, static_cast<uint32_t>(status));
    if (inLength > 0)
        std::memcpy(message.get() + 37, inData, inLength);
    return message;
}

// --- port reset, clear halt, abort ------------------------------------------------

bool readPortReset(const uint8_t* message, size_t size, DriverHeader& out, const char** error)
{
    // A minimum of 0: the request has no fields, and a payload, if there is one, is ignored.
    return readTyped(message, size, MSG_PORT_RESET, 0, out, error);
}

MessagePtr buildPortReset(uint32_t address)
{
    return newMessage(MSG_PORT_RESET, 0, address);
}

bool readClearHalt(const uint8_t* message, size_t size, EndpointRequest& out, const char** error)
{
    return readEndpointRequest(message, size, MSG_CLEAR_HALT, out, error);
}

bool readAbortEndpoint(const uint8_t* message, size_t size, EndpointRequest& out, const char** error)
{
    return readEndpointRequest(message, size, MSG_ABORT_ENDPOINT, out, error);
}

MessagePtr buildClearHalt(uint32_t address, uint32_t endpoint)
{
    return buildEndpointRequest(MSG_CLEAR_HALT, address, endpoint);
}

MessagePtr buildAbortEndpoint(uint32_t address, uint32_t endpoint)
{
    return buildEndpointRequest(MSG_ABORT_ENDPOINT, address, endpoint);
}

bool readStatusReply(const uint8_t* message, size_t size, StatusReply& out, const char** error)
{
    DriverHeader header;
    if (!readDriverHeader(message, size, header, error))
        return false;
    // Several types pass, so the caller tells them apart by out.header.type.
    if (!isStatusReplyType(header.type))
        return refuse(error, "unexpected message type");
    if (header.length < 4)
        return refuse(error, "payload shorter than its fields");
    out.header = header;
    out.status = static_cast<int32_t>(getU32(message + 33));
    return true;
}

MessagePtr buildStatusReply(uint8_t type, uint64_t tag, uint32_t address, int32_t status)
{
    if (!isStatusReplyType(type))
        return nullptr;
    MessagePtr message = newMessage(type, 4, address, tag);
    if (message)
        putU32(message.get() + 33, static_cast<uint32_t>(status));
    return message;
}

MessagePtr buildEarlyReply(const uint8_t* request, int32_t status)
{
    if (request == nullptr)
        return nullptr;
    // Every type other than MSG_DRIVER_28 is answered as an abort. The request needs a complete
    // header, because its type, tag and address are read without a size to check against; the last
    // two are echoed so that the reply can be matched to it.
    const uint8_t type = msgType(request) == MSG_DRIVER_28 ? MSG_DRIVER_28_ACK : MSG_ABORT_ENDPOINT_ACK;
    MessagePtr reply = buildStatusReply(type, msgTag(request), msgAddress(request), status);
    // The local driver may keep its own marks in the reserved bytes.
    if (reply)
        std::memcpy(reply.get() + 5, request + 5, 12);
    return reply;
}

// --- local address, connection closed, unbind -------------------------------------

bool readDeviceLocalAddress(const uint8_t* message, size_t size, DeviceLocalAddress& out, const char** error)
{
    DriverHeader header;
    if (!readTyped(message, size, MSG_DEVICE_LOCAL_ADDRESS, 4, header, error))
        return false;
    out.header = header;
    out.localAddress = getU32(message + 33);
    return true;
}

MessagePtr buildDeviceLocalAddress(uint32_t address, uint32_t localAddress)
{
    MessagePtr message = newMessage(MSG_DEVICE_LOCAL_ADDRESS, 4, address);
    if (message)
        putU32(message.get() + 33, localAddress);
    return message;
}

bool readConnectionClosed(const uint8_t* message, size_t size, uint16_t& connectionId, const char** error)
{
    DriverHeader header;
    if (!readTyped(message, size, MSG_CONNECTION_CLOSED, 0, header, error))
        return false;
    // The header's address field carries the connection id here. The range matches
    // allocateConnectionId, which gives no connection 0, and makes the narrowing cast below
    // lossless.
    if (header.address == 0 || header.address > 0xFFFF)
        return refuse(error, "not a connection id");
    connectionId = static_cast<uint16_t>(header.address);
    return true;
}

MessagePtr buildConnectionClosed(uint16_t connectionId)
{
    return newMessage(MSG_CONNECTION_CLOSED, 0, connectionId);
}

bool readDeviceUnbind(const uint8_t* message, size_t size, DeviceUnbind& out, const char** error)
{
    DriverHeader header;
    if (!readTyped(message, size, MSG_DEVICE_UNBIND, 0, header, error))
        return false;
    out.header = header;
    // The status is optional, and buildDeviceUnbind sends none. A payload of 1 to 3 bytes also
    // counts as having no status.
    out.hasStatus = header.length >= 4;
    out.status = out.hasStatus ? static_cast<int32_t>(getU32(message + 33)) : 0;
    return true;
}

MessagePtr buildDeviceUnbind(uint32_t address)
{
    return newMessage(MSG_DEVICE_UNBIND, 0, address);
}

// --- isochronous --------------------------------------------------------------------

IsoPacket isoPacketAt(const IsoTransferReply& reply, uint32_t index)
{
    IsoPacket packet;
    // An index past the table gives a default IsoPacket instead of a read beyond the records that
    // were checked.
    if (reply.packetTable == nullptr || index >= reply.packetCount)
        return packet;
    const uint8_t* record = isoRecord(reply.packetTable, index);
    packet.length = getU32(record);
    packet.actualLength = getU32(record + 4);
    return packet;
}

bool readIsoTransferAck(const uint8_t* message, size_t size, IsoTransferReply& out, const char** error)
{
    IsoTransferReply reply;
    if (!readIsoFields(message, size, MSG_ISO_TRANSFER_ACK, reply, error))
        return false;
    // The count is where table and slots end exactly at the payload's end;
    // each record read grows the total, so the first match is the only one.
    const uint64_t length = reply.header.length;
    uint64_t slots = 0;
    uint32_t count = 0;
    // The message holds no packet count, so it is found by adding up. With slots of 100 and 50
    // bytes the payload is 186: the total goes from 12 to 12 + 12 + 100 = 124, then to 12 + 24 +
    // 150 = 186, and count is 2. A payload of just 12 bytes has no packets.
    while (kIsoFields + kIsoRecordSize * count + slots != length) {
        // Tested before the record is touched, so that a table cut short by the payload's end is
        // not read past it.
        if (count == kMaxIsoPackets || kIsoFields + kIsoRecordSize * (count + 1) > length)
            return refuse(error, "packet table does not fit the payload");
        const uint8_t* record = isoRecord(reply.packetTable, count);
        if (getU32(record + 4) > getU32(record))
            return refuse(error, "packet longer than its slot");
        slots += getU32(record);
        ++count;
        if (kIsoFields + kIsoRecordSize * count + slots > length)
            return refuse(error, "packet slots overrun the payload");
    }
    reply.packetCount = count;
    reply.data = isoRecord(reply.packetTable, count);
    reply.dataSize = static_cast<uint32_t>(slots);
    out = reply;
    return true;
}

bool readIsoTransferAckV2(const uint8_t* message, size_t size, IsoTransferReply& out, const char** error)
{
    IsoTransferReply reply;
    if (!readIsoFields(message, size, MSG_ISO_TRANSFER_ACK_V2, reply, error))
        return false;
    const uint64_t length = reply.header.length;
    // Also keeps the subtraction below from wrapping: what remains after the fields and the data
    // is the table, whose size gives the packet count. A payload of 136 with a data count of 100
    // leaves 24 bytes, hence 2 packets.
    if (reply.dataCount < 0 || static_cast<uint64_t>(reply.dataCount) > length - kIsoFields)
        return refuse(error, "data count outside the payload");
    const uint64_t tableSize = length - kIsoFields - static_cast<uint64_t>(reply.dataCount);
    if (tableSize % kIsoRecordSize != 0)
        return refuse(error, "packet table is not a whole number of records");
    if (tableSize / kIsoRecordSize > kMaxIsoPackets)
        return refuse(error, "too many packets");
    const uint32_t count = static_cast<uint32_t>(tableSize / kIsoRecordSize);
    uint64_t actualSum = 0;
    uint64_t slotSum = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* record = isoRecord(reply.packetTable, i);
        // repackIsoTransferAckV2 depends on this: a packet longer than its slot would make its
        // padding length wrap and let a move overwrite packed data not yet moved.
        if (getU32(record + 4) > getU32(record))
            return refuse(error, "packet longer than its slot");
        actualSum += getU32(record + 4);
        slotSum += getU32(record);
    }
    // With equal sums, the backward walk in repackIsoTransferAckV2 ends exactly at the start of
    // the data.
    if (actualSum != static_cast<uint64_t>(reply.dataCount))
        return refuse(error, "packet lengths do not add up to the data count");
    // Concerns the converted form, in which each packet takes its full slot, so a reply that
    // passes can be repacked without exceeding the limit.
    if (kMessageHeaderSize + kIsoFields + tableSize + slotSum > kMaxMessageSize)
        return refuse(error, "repacked reply would exceed the message size limit");
    reply.packetCount = count;
    reply.data = isoRecord(reply.packetTable, count);
    reply.dataSize = static_cast<uint32_t>(reply.dataCount);
    out = reply;
    return true;
}

// Works in the message's own buffer, which must come from the malloc family because it is resized
// with realloc. On failure the message is still owned by the caller and unchanged.
bool repackIsoTransferAckV2(MessagePtr& message, const char** error)
{
    if (!message)
        return refuse(error, "no message");
    IsoTransferReply reply;
    // An owned message holds exactly what its header announces.
    if (!readIsoTransferAckV2(message.get(), static_cast<size_t>(msgSize(message.get())), reply, error))
        return false;

    const uint32_t count = reply.packetCount;
    uint64_t slotSum = 0;
    for (uint32_t i = 0; i < count; ++i)
        slotSum += isoPacketAt(reply, i).length;
    // For two packets with slots of 100 and data of 60 and 40, the table ends at 33 + 12 + 24 = 69
    // and the new size is 269, up from 169. Slots are at least as long as their data, so the
    // message never shrinks.
    const size_t tableEnd = kMessageHeaderSize + kIsoFields + kIsoRecordSize * static_cast<size_t>(count);
    const size_t newSize = tableEnd + static_cast<size_t>(slotSum);

    uint8_t* grown = static_cast<uint8_t*>(std::realloc(message.get(), newSize));
    if (grown == nullptr)
        return refuse(error, "out of memory");
    (void)message.release();
    // The old pointer was released first because realloc has already disposed of that block; a
    // plain reset would free it a second time.
    message.reset(grown);

    // From the last packet down, so that every packed source is still intact
    // when it moves; a slot's bytes after its data are zeroed rather than
    // left as whatever the buffer held.
    uint8_t* data = grown + tableEnd;
    // Worked out afresh, since the pointers in reply still refer to the block from before the
    // realloc. Its counts are plain values and remain valid.
    const uint8_t* table = grown + kMessageHeaderSize + kIsoFields;
    uint64_t packedEnd = static_cast<uint64_t>(reply.dataCount);
    uint64_t slotEnd = slotSum;
    // With slots of 100 and data of 60 and 40, packet 1 moves from 60 to 100 and bytes 140 to 199
    // are zeroed; packet 0 stays at 0 and bytes 60 to 99 are zeroed. Going upwards, zeroing after
    // packet 0 would wipe out packet 1 before it had moved.
    for (uint32_t j = count; j-- > 0;) {
        const uint32_t slotLength = getU32(isoRecord(table, j));
        const uint32_t actual = getU32(isoRecord(table, j) + 4);
        const uint64_t packedStart = packedEnd - actual;
        const uint64_t slotStart = slotEnd - slotLength;
        // memmove, because source and target can overlap when the shift is shorter than the
        // packet.
        std::memmove(data + slotStart, data + packedStart, actual);
        std::memset(data + slotStart + actual, 0, slotLength - actual);
        packedEnd = packedStart;
        slotEnd = slotStart;
    }
    // Type and length change together, after the data is in place: the new length is 12 + 12 *
    // count + slotSum, the sum at which readIsoTransferAck stops counting. The data count at
    // offset 33 keeps its packed value.
    setMsgType(grown, MSG_ISO_TRANSFER_ACK);
    setMsgLength(grown, static_cast<uint32_t>(newSize - kMessageHeaderSize));
    return true;
}

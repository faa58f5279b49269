#pragma once
// Readers and builders of the driver-path messages: the USB traffic between
// the local driver (virtual host controller) and a hub, and the few messages
// that the client driver makes up for the local driver itself.
//
// Readers are pure functions over (message, size): size is what the caller
// holds; only the 33 + length bytes that the header announces are read, and a
// header announcing more than size is refused. A reader fills out only when
// it accepts; on refusal it returns false and, when error is given, points it
// at a static text saying why. Pointers in out point into the message.
//
// Builders return a new zero-filled message (tag 0 for requests: the waiter
// writes its own) or null for arguments that no such message can carry, or
// when memory ran out.
#include "connection/Message.h"

#include <cstddef>
#include <cstdint>

// Transfer kinds of MSG_BULK_INT_TRANSFER (the URB types of Linux usbfs).
constexpr uint32_t kTransferKindInterrupt = 1;
constexpr uint32_t kTransferKindBulk = 3;

// Packet records of the isochronous replies are 12 bytes; a reply carries at
// most this many of them.
constexpr uint32_t kMaxIsoPackets = 65535;

struct DriverHeader {
    uint8_t type = 0;
    uint64_t tag = 0;
    uint32_t address = 0;
    uint32_t length = 0; // payload bytes after the 33-byte header
};

// Any message: at least a header, and no more announced than size holds.
bool readDriverHeader(const uint8_t* message, size_t size, DriverHeader& out, const char** error = nullptr);

struct SetupPacket {
    uint8_t bmRequestType = 0; // bit 7 set: IN
    uint8_t bRequest = 0;
    uint16_t wValue = 0;
    uint16_t wIndex = 0;
    uint16_t wLength = 0;
    bool isIn() const { return (bmRequestType & 0x80) != 0; }
};

// How a transfer reply's IN data is read. Exact: only a successful IN reply
// has data, and one that carries less than it says it transferred is
// refused. AsCarried (the client driver, which completes whatever arrives):
// the data is what the reply carries, never more than it says it
// transferred; a control reply's is taken whatever its status and echoed
// direction say, since the caller knows what it asked for.
enum class ReplyData { Exact, AsCarried };

// ---------------------------------------------------------------------------
// Control transfers

// MSG_CTRL_TRANSFER (13): 8 zero bytes, the setup packet at 41, OUT data at 49.
struct CtrlTransferRequest {
    DriverHeader header;
    SetupPacket setup;
    const uint8_t* outData = nullptr; // wLength bytes for OUT, none for IN
    uint32_t outLength = 0;
};
// The payload must be exactly 16 bytes plus wLength bytes of OUT data.
bool readCtrlTransfer(const uint8_t* message, size_t size, CtrlTransferRequest& out, const char** error = nullptr);
// outData (wLength bytes) is read for OUT only; null refused when wLength > 0.
MessagePtr buildCtrlTransfer(uint32_t address, const SetupPacket& setup, const uint8_t* outData);

// MSG_CTRL_TRANSFER_ACK (14): the echoed setup at 33, status at 41, the
// transferred length at 45, IN data from 49.
struct CtrlTransferReply {
    DriverHeader header;
    SetupPacket setup; // as the hub echoed it
    int32_t status = 0;
    uint32_t transferred = 0; // returned (IN) or taken (OUT)
    const uint8_t* inData = nullptr;
    uint32_t inLength = 0; // transferred for a successful IN, else 0 (Exact)
};
// Exact: a successful IN reply must carry as many data bytes as it says it
// transferred; trailing bytes are ignored.
bool readCtrlTransferReply(const uint8_t* message, size_t size, CtrlTransferReply& out, const char** error = nullptr,
                           ReplyData data = ReplyData::Exact);
// inData (transferred bytes) is copied for a successful IN only.
MessagePtr buildCtrlTransferReply(uint64_t tag, uint32_t address, const SetupPacket& setup, int32_t status,
                                  uint32_t transferred, const uint8_t* inData);

// ---------------------------------------------------------------------------
// Bulk, interrupt and bulk-stream transfers

// MSG_BULK_INT_TRANSFER (18) and MSG_BULK_STREAM_TRANSFER (74): endpoint at
// 33, a zero byte, kind (18) or stream id (74) at 38, transfer length at 42,
// OUT data from 46.
struct BulkTransferRequest {
    DriverHeader header;
    uint32_t endpoint = 0;     // bit 7 set: IN
    uint32_t kindOrStream = 0; // type 18: kTransferKind*; type 74: stream id
    uint32_t transferLength = 0;
    const uint8_t* outData = nullptr; // transferLength bytes for OUT
    uint32_t outLength = 0;
    bool isStream() const { return header.type == MSG_BULK_STREAM_TRANSFER; }
};
// Kind 1 or 3, or a stream id 1 to 65535; the payload exactly 13 bytes plus
// the OUT data.
bool readBulkTransfer(const uint8_t* message, size_t size, BulkTransferRequest& out, const char** error = nullptr);
MessagePtr buildBulkIntTransfer(uint32_t address, uint32_t endpoint, uint32_t kind, uint32_t transferLength,
                                const uint8_t* outData);
MessagePtr buildBulkStreamTransfer(uint32_t address, uint32_t endpoint, uint32_t streamId, uint32_t transferLength,
                                   const uint8_t* outData);

// MSG_BULK_INT_TRANSFER_ACK (19): status at 33 (0 or more: bytes
// transferred), IN data from 37. The reply does not say its direction, so
// the reader is told it by the waiter that knows its request.
struct BulkTransferReply {
    DriverHeader header;
    int32_t status = 0;
    const uint8_t* inData = nullptr;
    uint32_t inLength = 0; // status for a successful IN, else 0 (Exact)
};
bool readBulkTransferReply(const uint8_t* message, size_t size, bool in, BulkTransferReply& out,
                           const char** error = nullptr, ReplyData data = ReplyData::Exact);
MessagePtr buildBulkTransferReply(uint64_t tag, uint32_t address, int32_t status, const uint8_t* inData,
                                  uint32_t inLength);

// ---------------------------------------------------------------------------
// Port reset, clear halt, abort endpoint and their status replies

// MSG_PORT_RESET (22): header only. A payload is tolerated: a
// MSG_PORT_RESET_V2 retyped for an old hub keeps its own.
bool readPortReset(const uint8_t* message, size_t size, DriverHeader& out, const char** error = nullptr);
MessagePtr buildPortReset(uint32_t address);

// MSG_CLEAR_HALT (26) and MSG_ABORT_ENDPOINT (30): the endpoint at 33.
struct EndpointRequest {
    DriverHeader header;
    uint32_t endpoint = 0; // never 0
};
bool readClearHalt(const uint8_t* message, size_t size, EndpointRequest& out, const char** error = nullptr);
bool readAbortEndpoint(const uint8_t* message, size_t size, EndpointRequest& out, const char** error = nullptr);
MessagePtr buildClearHalt(uint32_t address, uint32_t endpoint);
MessagePtr buildAbortEndpoint(uint32_t address, uint32_t endpoint);

// MSG_PORT_RESET_ACK (23), MSG_CLEAR_HALT_ACK (27), MSG_DRIVER_28_ACK (29),
// MSG_ABORT_ENDPOINT_ACK (31): a signed status at 33.
struct StatusReply {
    DriverHeader header;
    int32_t status = 0;
};
bool readStatusReply(const uint8_t* message, size_t size, StatusReply& out, const char** error = nullptr);
// type must be one of the four above.
MessagePtr buildStatusReply(uint8_t type, uint64_t tag, uint32_t address, int32_t status);

// The client driver's own answer to MSG_DRIVER_28 or MSG_ABORT_ENDPOINT
// (request: a whole message of either type): MSG_DRIVER_28_ACK or
// MSG_ABORT_ENDPOINT_ACK with bytes 5-16, the tag and the address of the
// request and the given status.
MessagePtr buildEarlyReply(const uint8_t* request, int32_t status);

// ---------------------------------------------------------------------------
// Messages between the client driver and the local driver only

// MSG_DEVICE_LOCAL_ADDRESS (53): the device's local USB address at 33.
struct DeviceLocalAddress {
    DriverHeader header;
    uint32_t localAddress = 0; // its port number
};
bool readDeviceLocalAddress(const uint8_t* message, size_t size, DeviceLocalAddress& out,
                            const char** error = nullptr);
MessagePtr buildDeviceLocalAddress(uint32_t address, uint32_t localAddress);

// MSG_CONNECTION_CLOSED (38): header only, the connection id in the address
// field. An id of 0 or one wider than 16 bits is refused.
bool readConnectionClosed(const uint8_t* message, size_t size, uint16_t& connectionId,
                          const char** error = nullptr);
MessagePtr buildConnectionClosed(uint16_t connectionId);

// MSG_DEVICE_UNBIND (7): the device address; a hub adds a status at 33, the
// client driver's own has no payload.
struct DeviceUnbind {
    DriverHeader header;
    bool hasStatus = false;
    int32_t status = 0;
};
bool readDeviceUnbind(const uint8_t* message, size_t size, DeviceUnbind& out, const char** error = nullptr);
MessagePtr buildDeviceUnbind(uint32_t address);

// ---------------------------------------------------------------------------
// Isochronous replies: 12 payload bytes (a signed data count D at 33, 8 bytes
// not read), a table of 12-byte packet records from 45 (packet length, actual
// length, 4 bytes not read), then the data.

struct IsoPacket {
    uint32_t length = 0;       // the packet's slot
    uint32_t actualLength = 0; // bytes that arrived, never above length
};

struct IsoTransferReply {
    DriverHeader header;
    int32_t dataCount = 0; // D
    uint32_t packetCount = 0;
    const uint8_t* packetTable = nullptr;
    const uint8_t* data = nullptr;
    uint32_t dataSize = 0; // bytes after the table
};
// Record index (below packetCount) of an accepted reply.
IsoPacket isoPacketAt(const IsoTransferReply& reply, uint32_t index);

// MSG_ISO_TRANSFER_ACK (37): each packet's data at the start of its slot,
// the slots back to back, so the payload is 12 + 12c + the sum of the packet
// lengths. The packet count follows from that sum; no actual length may
// exceed its packet length.
bool readIsoTransferAck(const uint8_t* message, size_t size, IsoTransferReply& out, const char** error = nullptr);

// MSG_ISO_TRANSFER_ACK_V2 (76): the actual bytes packed without gaps, D of
// them; c = (length - 12 - D) / 12. The actual lengths must add up to D,
// none may exceed its packet length, c is at most kMaxIsoPackets, and the
// repacked form must fit in kMaxMessageSize.
bool readIsoTransferAckV2(const uint8_t* message, size_t size, IsoTransferReply& out,
                          const char** error = nullptr);

// Turns an owned MSG_ISO_TRANSFER_ACK_V2 into MSG_ISO_TRANSFER_ACK in place
// (growing the buffer): each packet's bytes move to the start of its slot,
// the rest of each slot is zeroed, D is kept. False, message unchanged, when
// readIsoTransferAckV2 refuses it or memory ran out.
bool repackIsoTransferAckV2(MessagePtr& message, const char** error = nullptr);

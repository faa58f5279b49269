#pragma once
// Wire and driver messages: one heap block made of a 33-byte header and its
// payload. Integers are little-endian and are read and written byte by byte.
//
//   byte 0      type (MessageType)
//   bytes 1-16  reserved (zero in what the client builds)
//   bytes 17-24 request tag (u64) of a driver-path request and its reply
//   bytes 25-28 device address on the hub (u32)
//   bytes 29-32 payload length (u32); the message is 33 + length bytes
//
// Ownership passes with every hand-over: whoever takes a message off a queue
// frees it or passes it on whole. Messages are allocated with malloc so that
// a handler may grow one in place with realloc.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

constexpr size_t kMessageHeaderSize = 33;
// Neither a frame's sizes nor a whole message may exceed this (50 MiB).
constexpr uint32_t kMaxMessageSize = 52428800;

enum MessageType : uint8_t {
    MSG_LOGIN = 0,
    MSG_LOGIN_ACK = 1,
    MSG_HUB_LOGIN_ACK = 4,
    MSG_DRIVER_SHUTDOWN = 5,
    MSG_DRIVER_6 = 6,
    MSG_DEVICE_UNBIND = 7,
    MSG_CLIENT_READY = 9,
    MSG_PING = 10,
    MSG_PING_ACK = 11,
    MSG_GET_CLIENT_TIME = 12,
    MSG_CTRL_TRANSFER = 13,
    MSG_CTRL_TRANSFER_ACK = 14,
    MSG_CLIENT_TIME = 15,
    MSG_DEVICE_INFO = 16,
    MSG_BULK_INT_TRANSFER = 18,
    MSG_BULK_INT_TRANSFER_ACK = 19,
    MSG_DRIVER_20 = 20,
    MSG_DRIVER_20_ACK = 21,
    MSG_PORT_RESET = 22,
    MSG_PORT_RESET_ACK = 23,
    MSG_SERVER_MESSAGE_KEY = 24,
    MSG_USE_DEVICE = 25,
    MSG_CLEAR_HALT = 26,
    MSG_CLEAR_HALT_ACK = 27,
    MSG_DRIVER_28 = 28,
    MSG_DRIVER_28_ACK = 29,
    MSG_ABORT_ENDPOINT = 30,
    MSG_ABORT_ENDPOINT_ACK = 31,
    MSG_DRIVER_32 = 32,
    MSG_DRIVER_33 = 33,
    MSG_DRIVER_33_ACK = 34,
    MSG_STOP_USING_DEVICE = 35,
    MSG_ISO_TRANSFER = 36,
    MSG_ISO_TRANSFER_ACK = 37,
    MSG_CONNECTION_CLOSED = 38,
    MSG_DEVICE_BIND = 39,
    MSG_RENAME_SERVER = 40,
    MSG_SERVER_CONFIG_CHANGED = 41,
    MSG_SET_DEVICE_NICKNAME = 42,
    MSG_SERVER_MESSAGE_TEXT = 45,
    MSG_SET_DEBUG_LEVEL = 46,
    MSG_CUSTOM_EVENT = 47,
    MSG_POWER_PORT = 48,
    MSG_POWER_PORT_ACK = 49,
    MSG_CLEAR_HALT_V2 = 50,
    MSG_PORT_RESET_V2 = 51,
    MSG_DEVICE_LOCAL_ADDRESS = 53,
    MSG_REQUEST_SERVER_ADMIN = 54,
    MSG_START_SERVER_ADMIN = 55,
    MSG_REMOTE_EXEC_REQUEST = 56,
    MSG_REMOTE_EXEC_RESPONSE = 57,
    MSG_DRIVER_59 = 59,
    MSG_DRIVER_59_ACK = 60,
    MSG_IGNORE_DEVICE = 61,
    MSG_ADD_REVERSE_CLIENT = 62,
    MSG_REMOVE_REVERSE_CLIENT = 63,
    MSG_LIST_REVERSE_CLIENTS = 64,
    MSG_LIST_REVERSE_CLIENTS_ACK = 65,
    MSG_DEVICE_PASSWORD = 66,
    MSG_SERVER_USE_DEVICE = 67,
    MSG_SET_ADMIN_PASSWORD = 69,
    MSG_DRIVER_70 = 70,
    MSG_DRIVER_70_ACK = 71,
    MSG_DRIVER_72 = 72,
    MSG_DRIVER_72_ACK = 73,
    MSG_BULK_STREAM_TRANSFER = 74,
    MSG_TOGGLE_FINDWELL = 75,
    MSG_ISO_TRANSFER_ACK_V2 = 76,
    MSG_ISO_TRANSFER_V2 = 77,
    MSG_LIST_IGNORED_DEVICES = 78,
    MSG_LIST_IGNORED_DEVICES_ACK = 79,
    MSG_REMOVE_IGNORED_DEVICE = 80,
    MSG_GET_TIME_IN_USE = 81,
    MSG_GET_TIME_IN_USE_ACK = 82,
    MSG_CLAIM_PORT = 83,
    MSG_RELEASE_PORT = 84,
};

// "MSG_DEVICE_BIND" for 39; "" for a number outside the type space.
const char* messageTypeName(uint8_t type);

// Little-endian access at any offset.
inline uint16_t getU16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t getU32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
inline int32_t getI32(const uint8_t* p)
{
    return static_cast<int32_t>(getU32(p));
}
inline uint64_t getU64(const uint8_t* p)
{
    return static_cast<uint64_t>(getU32(p)) | (static_cast<uint64_t>(getU32(p + 4)) << 32);
}
inline void putU16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void putU32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void putU64(uint8_t* p, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Header fields of a message of at least kMessageHeaderSize bytes.
inline uint8_t msgType(const uint8_t* m) { return m[0]; }
inline uint64_t msgTag(const uint8_t* m) { return getU64(m + 17); }
inline uint32_t msgAddress(const uint8_t* m) { return getU32(m + 25); }
inline uint32_t msgLength(const uint8_t* m) { return getU32(m + 29); }
inline uint8_t* msgPayload(uint8_t* m) { return m + kMessageHeaderSize; }
inline const uint8_t* msgPayload(const uint8_t* m) { return m + kMessageHeaderSize; }
inline void setMsgType(uint8_t* m, uint8_t type) { m[0] = type; }
inline void setMsgTag(uint8_t* m, uint64_t tag) { putU64(m + 17, tag); }
inline void setMsgAddress(uint8_t* m, uint32_t address) { putU32(m + 25, address); }
inline void setMsgLength(uint8_t* m, uint32_t length) { putU32(m + 29, length); }
// 33 + the payload length, in 64 bits so that no length can wrap.
inline uint64_t msgSize(const uint8_t* m) { return kMessageHeaderSize + static_cast<uint64_t>(msgLength(m)); }

// Frees a message buffer.
struct MessageFree {
    void operator()(uint8_t* message) const { std::free(message); }
};
// An owned message. Every MessagePtr in the program holds at least
// msgSize() bytes: messages from the stream are checked before they are
// handed out, and those the client builds have that size by construction.
using MessagePtr = std::unique_ptr<uint8_t, MessageFree>;

// A zero-filled message of 33 + length bytes with type, address and tag set;
// null when memory ran out or the whole message would exceed kMaxMessageSize.
MessagePtr newMessage(uint8_t type, uint32_t length, uint32_t address = 0, uint64_t tag = 0);

// A copy of a whole message (msgSize bytes); null when memory ran out.
MessagePtr copyMessage(const uint8_t* message);

// Copies a text into a fixed field of width bytes: at most width - 1 bytes
// (cut at the byte count, even inside a UTF-8 sequence), the rest zero, so
// the field always ends with a NUL.
void putFixedText(uint8_t* field, size_t width, const std::string& text);
// Copies at most width bytes and pads with zero; no terminator when the text
// fills the field.
void putPaddedText(uint8_t* field, size_t width, const std::string& text);
// The NUL-terminated text of a fixed field, never reading past width bytes.
std::string getFixedText(const uint8_t* field, size_t width);

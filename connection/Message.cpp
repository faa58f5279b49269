/*
 * Creates and copies the heap blocks that carry messages, gives message types their names for
 * display, and moves text in and out of fixed-width fields. Both ways of making a message allocate
 * with the C functions, because MessagePtr releases with std::free. Both size the block as header
 * plus payload length, which is what msgSize later reads back from the header. Callers must check
 * for null before they use the result.
 */
#include "connection/Message.h"

#include <algorithm>
#include <cstring>

// The names are string literals, so callers may keep the pointer and must not free it. A type
// added to the enum needs a line here, or it is reported as "".
const char* messageTypeName(uint8_t type)
{
    switch (type) {
// One argument yields both the case label and its text, so the two cannot drift apart.
#define QX_TYPE_NAME(name) \
    case name:             \
        return #name;
        QX_TYPE_NAME(MSG_LOGIN)
        QX_TYPE_NAME(MSG_LOGIN_ACK)
        QX_TYPE_NAME(MSG_HUB_LOGIN_ACK)
        QX_TYPE_NAME(MSG_DRIVER_SHUTDOWN)
        QX_TYPE_NAME(MSG_DRIVER_6)
        QX_TYPE_NAME(MSG_DEVICE_UNBIND)
        QX_TYPE_NAME(MSG_CLIENT_READY)
        QX_TYPE_NAME(MSG_PING)
        QX_TYPE_NAME(MSG_PING_ACK)
        QX_TYPE_NAME(MSG_GET_CLIENT_TIME)
        QX_TYPE_NAME(MSG_CTRL_TRANSFER)
        QX_TYPE_NAME(MSG_CTRL_TRANSFER_ACK)
        QX_TYPE_NAME(MSG_CLIENT_TIME)
        QX_TYPE_NAME(MSG_DEVICE_INFO)
        QX_TYPE_NAME(MSG_BULK_INT_TRANSFER)
        QX_TYPE_NAME(MSG_BULK_INT_TRANSFER_ACK)
        QX_TYPE_NAME(MSG_DRIVER_20)
        QX_TYPE_NAME(MSG_DRIVER_20_ACK)
        QX_TYPE_NAME(MSG_PORT_RESET)
        QX_TYPE_NAME(MSG_PORT_RESET_ACK)
        QX_TYPE_NAME(MSG_SERVER_MESSAGE_KEY)
        QX_TYPE_NAME(MSG_USE_DEVICE)
        QX_TYPE_NAME(MSG_CLEAR_HALT)
        QX_TYPE_NAME(MSG_CLEAR_HALT_ACK)
        QX_TYPE_NAME(MSG_DRIVER_28)
        QX_TYPE_NAME(MSG_DRIVER_28_ACK)
        QX_TYPE_NAME(MSG_ABORT_ENDPOINT)
        QX_TYPE_NAME(MSG_ABORT_ENDPOINT_ACK)
        QX_TYPE_NAME(MSG_DRIVER_32)
        QX_TYPE_NAME(MSG_DRIVER_33)
        QX_TYPE_NAME(MSG_DRIVER_33_ACK)
        QX_TYPE_NAME(MSG_STOP_USING_DEVICE)
        QX_TYPE_NAME(MSG_ISO_TRANSFER)
        QX_TYPE_NAME(MSG_ISO_TRANSFER_ACK)
        QX_TYPE_NAME(MSG_CONNECTION_CLOSED)
        QX_TYPE_NAME(MSG_DEVICE_BIND)
        QX_TYPE_NAME(MSG_RENAME_SERVER)
        QX_TYPE_NAME(MSG_SERVER_CONFIG_CHANGED)
        QX_TYPE_NAME(MSG_SET_DEVICE_NICKNAME)
        QX_TYPE_NAME(MSG_SERVER_MESSAGE_TEXT)
        QX_TYPE_NAME(MSG_SET_DEBUG_LEVEL)
        QX_TYPE_NAME(MSG_CUSTOM_EVENT)
        QX_TYPE_NAME(MSG_POWER_PORT)
        QX_TYPE_NAME(MSG_POWER_PORT_ACK)
        QX_TYPE_NAME(MSG_CLEAR_HALT_V2)
        QX_TYPE_NAME(MSG_PORT_RESET_V2)
        QX_TYPE_NAME(MSG_DEVICE_LOCAL_ADDRESS)
        QX_TYPE_NAME(MSG_REQUEST_SERVER_ADMIN)
        QX_TYPE_NAME(MSG_START_SERVER_ADMIN)
        QX_TYPE_NAME(MSG_REMOTE_EXEC_REQUEST)
        QX_TYPE_NAME(MSG_REMOTE_EXEC_RESPONSE)
        QX_TYPE_NAME(MSG_DRIVER_59)
        QX_TYPE_NAME(MSG_DRIVER_59_ACK)
        QX_TYPE_NAME(MSG_IGNORE_DEVICE)
        QX_TYPE_NAME(MSG_ADD_REVERSE_CLIENT)
        QX_TYPE_NAME(MSG_REMOVE_REVERSE_CLIENT)
        QX_TYPE_NAME(MSG_LIST_REVERSE_CLIENTS)
        QX_TYPE_NAME(MSG_LIST_REVERSE_CLIENTS_ACK)
        QX_TYPE_NAME(MSG_DEVICE_PASSWORD)
        QX_TYPE_NAME(MSG_SERVER_USE_DEVICE)
        QX_TYPE_NAME(MSG_SET_ADMIN_PASSWORD)
        QX_TYPE_NAME(MSG_DRIVER_70)
        QX_TYPE_NAME(MSG_DRIVER_70_ACK)
        QX_TYPE_NAME(MSG_DRIVER_72)
        QX_TYPE_NAME(MSG_DRIVER_72_ACK)
        QX_TYPE_NAME(MSG_BULK_STREAM_TRANSFER)
        QX_TYPE_NAME(MSG_TOGGLE_FINDWELL)
        QX_TYPE_NAME(MSG_ISO_TRANSFER_ACK_V2)
        QX_TYPE_NAME(MSG_ISO_TRANSFER_V2)
        QX_TYPE_NAME(MSG_LIST_IGNORED_DEVICES)
        QX_TYPE_NAME(MSG_LIST_IGNORED_DEVICES_ACK)
        QX_TYPE_NAME(MSG_REMOVE_IGNORED_DEVICE)
        QX_TYPE_NAME(MSG_GET_TIME_IN_USE)
        QX_TYPE_NAME(MSG_GET_TIME_IN_USE_ACK)
        QX_TYPE_NAME(MSG_CLAIM_PORT)
        QX_TYPE_NAME(MSG_RELEASE_PORT)
#undef QX_TYPE_NAME
    default:
        // Reached for the gaps in the numbering, such as 2 or 8, and for numbers above 84. It is
        // not null, so it can go straight into a text.
        return "";
    }
}

MessagePtr newMessage(uint8_t type, uint32_t length, uint32_t address, uint64_t tag)
{
    // The limit is on the whole message, as the transport counts it.
    if (length > kMaxMessageSize - kMessageHeaderSize)
        return nullptr;
    // The check above caps length at 52428767, so the sum cannot overflow. The zero fill covers
    // the reserved header bytes and the payload, which are not set below.
    uint8_t* buffer = static_cast<uint8_t*>(std::calloc(1, kMessageHeaderSize + length));
    if (buffer == nullptr)
        return nullptr;
    setMsgType(buffer, type);
    setMsgTag(buffer, tag);
    setMsgAddress(buffer, address);
    // Must equal the length allocated above: msgSize, and with it copyMessage, relies on this
    // field.
    setMsgLength(buffer, length);
    return MessagePtr(buffer);
}

// Takes the size from the header, so the source must really hold that many bytes: a length field
// of 7 means 40 are read.
MessagePtr copyMessage(const uint8_t* message)
{
    const size_t size = static_cast<size_t>(msgSize(message));
    // No zero fill is needed, as the copy overwrites every byte.
    uint8_t* buffer = static_cast<uint8_t*>(std::malloc(size));
    if (buffer == nullptr)
        return nullptr;
    std::memcpy(buffer, message, size);
    return MessagePtr(buffer);
}

void putFixedText(uint8_t* field, size_t width, const std::string& text)
{
    // Clearing the whole field first leaves no old bytes behind a shorter text. With width 4,
    // "abcdef" is stored as "abc" and a NUL. The test for width 0 matters because width - 1 would
    // wrap to a huge number and let the full text through.
    std::memset(field, 0, width);
    if (width > 0)
        std::memcpy(field, text.data(), std::min(text.size(), width - 1));
}

void putPaddedText(uint8_t* field, size_t width, const std::string& text)
{
    std::memset(field, 0, width);
    // All of width may be used: "abcd" fills a field of 4, while "ab" is followed by two zeros.
    // Width 0 copies nothing.
    std::memcpy(field, text.data(), std::min(text.size(), width));
}

std::string getFixedText(const uint8_t* field, size_t width)
{
    // Without a NUL the whole width is the text, so a full field written by putPaddedText reads
    // back complete. With one, reading ends there: "ab", NUL, "x" in a field of 4 gives "ab".
    const void* end = std::memchr(field, 0, width);
    const size_t length = end != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(end) - field) : width;
    return std::string(reinterpret_cast<const char*>(field), length);
}

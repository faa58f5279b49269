// libFuzzer entry: the two changes the protocol handler makes to a hub's
// driver-path replies, over an owned message of exactly the announced size
// made from the input (its type forced to each reply's type):
//   - the UAS rewrite may change interface protocol bytes from 0x62 to 0x50
//     in the returned data and nothing else, and never leaves the message;
//   - the isochronous repacking either refuses and leaves the message as it
//     was, or gives a reply that the client driver's reader accepts.
#include "connection/DriverMessages.h"
#include "connection/ReplyRewrites.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// An owned message: the input as header and payload, length set to fit.
MessagePtr ownedMessage(const uint8_t* data, size_t size, uint8_t type)
{
    if (size < kMessageHeaderSize || size > kMaxMessageSize)
        return nullptr;
    uint8_t* copy = static_cast<uint8_t*>(std::malloc(size));
    if (copy == nullptr)
        return nullptr;
    std::memcpy(copy, data, size);
    setMsgType(copy, type);
    setMsgLength(copy, static_cast<uint32_t>(size - kMessageHeaderSize));
    return MessagePtr(copy);
}

void uasRewrite(const uint8_t* data, size_t size)
{
    MessagePtr message = ownedMessage(data, size, MSG_CTRL_TRANSFER_ACK);
    if (!message)
        return;
    const std::vector<uint8_t> before(message.get(), message.get() + size);
    if (!isConfigurationDescriptorReply(message.get()))
        return;
    const unsigned changed = rewriteUasInterfaces(message.get());
    unsigned differing = 0;
    for (size_t i = 0; i < size; ++i) {
        if (message.get()[i] == before[i])
            continue;
        if (i < 49 || before[i] != 0x62 || message.get()[i] != 0x50)
            std::abort();
        ++differing;
    }
    if (differing != changed)
        std::abort();
}

void isoRepack(const uint8_t* data, size_t size)
{
    MessagePtr message = ownedMessage(data, size, MSG_ISO_TRANSFER_ACK_V2);
    if (!message)
        return;
    const std::vector<uint8_t> before(message.get(), message.get() + size);
    if (!repackIsoTransferAckV2(message)) {
        if (std::memcmp(message.get(), before.data(), size) != 0)
            std::abort(); // a refused reply stays as it was
        return;
    }
    IsoTransferReply reply;
    if (!readIsoTransferAck(message.get(), static_cast<size_t>(msgSize(message.get())), reply))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    uasRewrite(data, size);
    isoRepack(data, size);
    return 0;
}

#include "connection/ReplyRewrites.h"

#include <algorithm>

namespace {

constexpr size_t kSetupOffset = 33;
constexpr size_t kStatusOffset = 41;
constexpr size_t kDataLengthOffset = 45;
constexpr size_t kDataOffset = 49;

constexpr uint8_t kDescriptorInterface = 4;
constexpr uint8_t kClassMassStorage = 8;
constexpr uint8_t kProtocolUas = 0x62;
constexpr uint8_t kProtocolBulkOnly = 0x50;

} // namespace

bool isConfigurationDescriptorReply(const uint8_t* message)
{
    if (msgType(message) != MSG_CTRL_TRANSFER_ACK || msgSize(message) < kDataOffset)
        return false;
    const uint8_t* setup = message + kSetupOffset;
    const int32_t status = getI32(message + kStatusOffset);
    return status >= 0 && setup[0] == 0x80 && setup[1] == 6 && setup[3] == 2;
}

unsigned rewriteUasInterfaces(uint8_t* message)
{
    const uint64_t size = msgSize(message);
    if (size < kDataOffset)
        return 0;
    const uint64_t end = std::min<uint64_t>(getU32(message + kDataLengthOffset), size - kDataOffset);
    uint8_t* descriptors = message + kDataOffset;
    unsigned changed = 0;
    uint64_t p = 0;
    while (p + 1 < end) {
        if (descriptors[p + 1] == kDescriptorInterface) {
            if (p + 7 >= end)
                break;
            if (descriptors[p + 5] == kClassMassStorage && descriptors[p + 7] == kProtocolUas) {
                descriptors[p + 7] = kProtocolBulkOnly;
                ++changed;
            }
        }
        const uint8_t length = descriptors[p];
        if (length == 0)
            break;
        p += length;
    }
    return changed;
}

/*
 * Echoes bulk data: service() appends OUT transfers to one byte buffer and completes IN transfers
 * from its unread part until neither side can advance. readAt marks where the unread bytes start,
 * so returning data only moves an index, and the consumed front is dropped later in bulk.
 */
#include "tests/hubsim/LoopbackDevice.h"

#include <algorithm>

namespace hubsim {

namespace {

DeviceIdentity loopbackIdentity()
{
    DeviceIdentity id;
    id.speed = 2;
    id.productId = 0x0001;
    id.product = "hubsim loopback";
    id.serialNumber = "HUBSIM-LOOP-0001";
    return id;
}

std::vector<uint8_t> loopbackConfiguration()
{
    const uint8_t mps0 = LoopbackDevice::kMaxPacket & 0xff, mps1 = LoopbackDevice::kMaxPacket >> 8;
    return {
        9, 2, 0, 0, 1, 1, 0, 0x80, 50,                        // configuration 1, bus powered, 100 mA
        9, 4, 0, 0, 2, 0xff, 0, 0, 0,                         // interface 0: vendor class, two endpoints
        7, 5, LoopbackDevice::kOutEndpoint, 2, mps0, mps1, 0, // bulk OUT
        7, 5, LoopbackDevice::kInEndpoint, 2, mps0, mps1, 0,  // bulk IN
    };
}

} // namespace

LoopbackDevice::LoopbackDevice(size_t bufferLimit)
    : UsbDeviceBase(loopbackIdentity(), loopbackConfiguration()), limit(bufferLimit)
{
}

size_t LoopbackDevice::buffered() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return buffer.size() - readAt;
}

void LoopbackDevice::service()
{
    bool progress = true;
    // Each direction can unblock the other. With a limit of 100 and 100 bytes unread, an OUT
    // waits; an IN of 40 leaves 60, and the next pass takes the OUT.
    while (progress) {
        progress = false;
        // An OUT is taken whole once the buffer is below the limit, so that
        // even a transfer larger than the limit gets through.
        while (Transfer* out = head(kOutEndpoint)) {
            // An empty OUT adds nothing to the buffer, so it completes even at the limit.
            if (buffer.size() - readAt >= limit && !out->out.empty())
                break;
            buffer.insert(buffer.end(), out->out.begin(), out->out.end());
            finish(kOutEndpoint, static_cast<int32_t>(out->out.size()));
            progress = true;
        }
        while (Transfer* in = head(kInEndpoint)) {
            const size_t available = buffer.size() - readAt;
            // A zero-length IN completes at once, even with nothing buffered.
            if (in->length > 0 && available == 0)
                break;
            const uint32_t count = static_cast<uint32_t>(std::min<size_t>(in->length, available));
            finish(kInEndpoint, static_cast<int32_t>(count), buffer.data() + readAt, count);
            readAt += count;
            progress = true;
        }
        if (readAt == buffer.size()) {
            buffer.clear();
            readAt = 0;
        } else if (readAt > (1u << 20) && readAt > buffer.size() / 2) {
            // Over half of the buffer is consumed here, so the erase moves fewer bytes than it
            // drops.
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(readAt));
            readAt = 0;
        }
    }
}

void LoopbackDevice::resetState()
{
    buffer.clear();
    readAt = 0;
}

} // namespace hubsim

#pragma once
// A vendor-class loopback device at high speed: every IN transfer on 0x81
// returns, in order, the bytes of earlier OUT transfers on 0x01 that no IN
// has returned yet, at most as many as it asks for. An IN with nothing
// buffered waits for the next OUT. An OUT waits while the buffer holds
// bufferLimit bytes or more, so a writer that never reads cannot eat the
// machine's memory.
#include "tests/hubsim/UsbDeviceBase.h"

namespace hubsim {

class LoopbackDevice : public UsbDeviceBase {
public:
    static constexpr uint8_t kOutEndpoint = 0x01;
    static constexpr uint8_t kInEndpoint = 0x81;
    static constexpr uint16_t kMaxPacket = 512;

    explicit LoopbackDevice(size_t bufferLimit = 64u << 20);

    // Bytes taken from OUT transfers and not yet returned.
    size_t buffered() const;

protected:
    void service() override;
    void resetState() override;

private:
    const size_t limit;
    std::vector<uint8_t> buffer; // unread bytes from readAt on
    size_t readAt = 0;
};

} // namespace hubsim

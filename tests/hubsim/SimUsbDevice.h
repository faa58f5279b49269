#pragma once
// A USB device that the simulated hub shares. The hub's device list and its
// bind answers read what a device says about itself here; the driver path
// (control, bulk and interrupt transfers, resets) is served by the device's
// transfer members below, which the concrete devices override.
//
// Threads: members may be called from any session thread; a device guards
// its own state.
#include "connection/DriverMessages.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace hubsim {

// The outcome of a control transfer.
struct ControlAnswer {
    int32_t status = -32;      // 0, or a negative error number (-32 stall, -19 gone)
    std::vector<uint8_t> data; // IN: what the device returns, at most wLength bytes
    uint32_t taken = 0;        // OUT: bytes the device took
};

// Where the answer to one bulk, interrupt or stream transfer goes. A device
// keeps it while the transfer waits and may call it from any thread, under
// its own lock.
class TransferAnswer {
public:
    virtual ~TransferAnswer() = default;
    // False once nobody waits for the answer (the asking session ended, or
    // the device was given to another client): the device drops the
    // transfer unanswered.
    virtual bool wanted() const = 0;
    // status >= 0: bytes transferred, with the data of an IN transfer;
    // negative: an error number.
    virtual void send(int32_t status, const uint8_t* data, uint32_t length) = 0;
};

class SimUsbDevice {
public:
    virtual ~SimUsbDevice() = default;

    // The speed byte of MSG_DEVICE_BIND: 0 low, 1 full, 2 high, 3 super.
    virtual int8_t speed() const = 0;
    // The device descriptor (18 bytes) followed by the whole first
    // configuration (configuration, interface and endpoint descriptors), as
    // MSG_DEVICE_BIND carries them from byte 38.
    virtual std::vector<uint8_t> descriptors() const = 0;
    // Texts of the hub's device list.
    virtual std::string manufacturer() const = 0;
    virtual std::string product() const = 0;
    virtual std::string serialNumber() const = 0;

    // The transfer side, called on a session thread for the client the
    // device is bound to. None of these may block. The defaults are those of
    // a device that stalls every request.
    virtual ControlAnswer controlTransfer(const SetupPacket& /*setup*/, const uint8_t* /*outData*/, uint32_t /*outLength*/)
    {
        return ControlAnswer();
    }
    // endpoint: bit 7 set for IN; length: bytes to read (IN) or outLength
    // (OUT). The answer may come at once or later.
    virtual void bulkTransfer(uint32_t /*endpoint*/, uint32_t /*length*/, const uint8_t* /*outData*/,
                              std::unique_ptr<TransferAnswer> answer)
    {
        answer->send(-32, nullptr, 0);
    }
    // Each returns the status of its acknowledgement.
    virtual int32_t clearHalt(uint32_t /*endpoint*/) { return 0; }
    // Pending transfers of the endpoint are answered -2 before this returns.
    virtual int32_t abortEndpoint(uint32_t /*endpoint*/) { return 0; }
    virtual int32_t portReset() { return 0; }

    // The hub has released the device from its client (unbind, or the
    // session ended): transfers still pending end without an answer.
    virtual void released() {}
};

} // namespace hubsim

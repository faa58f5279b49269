#pragma once
// A USB device that the simulated hub shares. The hub's device list and its
// bind answers read what a device says about itself here; the driver path
// (control, bulk and interrupt transfers, resets) is served by the device's
// own transfer members, which the concrete devices add.
//
// Threads: members may be called from any session thread; a device guards
// its own state.
#include <cstdint>
#include <string>
#include <vector>

namespace hubsim {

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

    // The hub has released the device from its client (unbind, or the
    // session ended): transfers still pending end without an answer.
    virtual void released() {}
};

} // namespace hubsim

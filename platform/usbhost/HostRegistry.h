#pragma once
// The machine's record of USB devices and their disks: for each device on a
// host controller, its USB address and the BSD names ("disk4") of the disks
// that it carries. The host-controller framework adds a device when a device
// create is answered and removes it when the device or its controller goes;
// the storage side attaches disks. Callable from any thread.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class HostRegistry {
public:
    void addDevice(uint64_t controllerId, uint16_t usbAddress);
    void removeDevice(uint64_t controllerId, uint16_t usbAddress);
    void removeController(uint64_t controllerId);
    // False when no such device is registered.
    bool attachDisk(uint64_t controllerId, uint16_t usbAddress, const std::string& bsdName);

    // The disks of the device with that address on that controller, in the
    // order attached; empty when none.
    std::vector<std::string> disksOf(uint64_t controllerId, uint16_t usbAddress) const;
    bool hasDevice(uint64_t controllerId, uint16_t usbAddress) const;

private:
    struct Entry {
        uint64_t controllerId;
        uint16_t usbAddress;
        std::vector<std::string> disks;
    };
    mutable std::mutex mutex;
    std::vector<Entry> entries;
};

#pragma once
// Finding and unmounting the disks of a USB device that is about to leave
// the machine. Called on the main thread just before the client asks a hub
// to release a device; every call blocks until it is done. The production
// implementation reads the device registry and runs the system's
// `diskutil`; tests either give a fake or put a fake `diskutil` first on
// PATH.
#include "platform/process/Spawn.h" // runProgram
#include "platform/usbhost/HostRegistry.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class DiskService {
public:
    virtual ~DiskService() = default;

    // The BSD names ("disk4") of the disks of the USB device that has this
    // address on this controller; empty when it has none or is unknown.
    // Devices of other controllers never match.
    virtual std::vector<std::string> disksOf(uint64_t controllerId, uint16_t usbAddress) = 0;

    // Unmounts every volume of one disk. False when the name is not a plain
    // disk name (letters and digits only), the command cannot be started,
    // fails, or does not end in time (it is then killed).
    virtual bool unmountDisk(const std::string& bsdName) = 0;
};

// Looks disks up in the device registry and runs
// "diskutil unmountDisk /dev/<name>" directly (no shell), found through
// PATH; its output is read and discarded.
class SystemDiskService : public DiskService {
public:
    explicit SystemDiskService(std::shared_ptr<const HostRegistry> registry,
                               std::chrono::milliseconds commandTimeout = std::chrono::seconds(60));

    std::vector<std::string> disksOf(uint64_t controllerId, uint16_t usbAddress) override;
    bool unmountDisk(const std::string& bsdName) override;

private:
    std::shared_ptr<const HostRegistry> registry;
    std::chrono::milliseconds commandTimeout;
};

// True for a name made of 1 to 64 letters and digits: nothing that could
// reach outside /dev or be read as an option.
bool isPlainDiskName(const std::string& name);

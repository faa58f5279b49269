/*
 * Answers disk look-ups from the shared device registry, and unmounts a disk by running diskutil
 * once its name has passed the plain-name check.
 */
#include "platform/usbhost/DiskService.h"

#include "platform/process/Spawn.h"

#include <wx/log.h>

#include <cctype>

bool isPlainDiskName(const std::string& name)
{
    if (name.empty() || name.size() > 64)
        return false;
    // The loop variable is unsigned because std::isalnum is undefined for the negative values that
    // a plain char may hold for bytes from 0x80 up.
    for (unsigned char c : name)
        if (!std::isalnum(c))
            return false;
    return true;
}

SystemDiskService::SystemDiskService(std::shared_ptr<const HostRegistry> registry,
                                     std::chrono::milliseconds commandTimeout)
    : registry(std::move(registry)), commandTimeout(commandTimeout)
{
}

std::vector<std::string> SystemDiskService::disksOf(uint64_t controllerId, uint16_t usbAddress)
{
    // Without a registry a device simply has no known disks.
    return registry ? registry->disksOf(controllerId, usbAddress) : std::vector<std::string>{};
}

bool SystemDiskService::unmountDisk(const std::string& bsdName)
{
    if (!isPlainDiskName(bsdName)) {
        wxLogError("Refusing to unmount a disk with the name '%s'", bsdName);
        return false;
    }
    const int status = runProgram({"diskutil", "unmountDisk", "/dev/" + bsdName}, commandTimeout);
    if (status != 0) {
        wxLogMessage("diskutil unmountDisk /dev/%s failed (%d)", bsdName, status);
        return false;
    }
    return true;
}

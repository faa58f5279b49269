/*
 * Keeps a flat list of devices, each identified by controller id and USB address together, with
 * the names of its disks. A device must be added before a disk can be attached, and removing the
 * device or its controller drops its disks too. Every method takes the one mutex for its whole
 * run, so no caller sees a half-made change.
 */
#include "platform/usbhost/HostRegistry.h"

#include <algorithm>

void HostRegistry::addDevice(uint64_t controllerId, uint16_t usbAddress)
{
    std::lock_guard<std::mutex> lock(mutex);
    // Adding a known device again changes nothing, so the disks already attached to it survive and
    // each pair has one entry at most.
    for (const Entry& entry : entries)
        if (entry.controllerId == controllerId && entry.usbAddress == usbAddress)
            return;
    entries.push_back(Entry{controllerId, usbAddress, {}});
}

void HostRegistry::removeDevice(uint64_t controllerId, uint16_t usbAddress)
{
    std::lock_guard<std::mutex> lock(mutex);
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [&](const Entry& e) {
                                     return e.controllerId == controllerId && e.usbAddress == usbAddress;
                                 }),
                  entries.end());
}

void HostRegistry::removeController(uint64_t controllerId)
{
    std::lock_guard<std::mutex> lock(mutex);
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [&](const Entry& e) { return e.controllerId == controllerId; }),
                  entries.end());
}

bool HostRegistry::attachDisk(uint64_t controllerId, uint16_t usbAddress, const std::string& bsdName)
{
    std::lock_guard<std::mutex> lock(mutex);
    for (Entry& entry : entries) {
        if (entry.controllerId == controllerId && entry.usbAddress == usbAddress) {
            // Names are not compared with those already there: attaching the same one twice lists
            // it twice.
            entry.disks.push_back(bsdName);
            return true;
        }
    }
    return false;
}

std::vector<std::string> HostRegistry::disksOf(uint64_t controllerId, uint16_t usbAddress) const
{
    std::lock_guard<std::mutex> lock(mutex);
    // The list is copied while the lock is held, so the caller's result stays valid when the
    // device is removed later.
    for (const Entry& entry : entries)
        if (entry.controllerId == controllerId && entry.usbAddress == usbAddress)
            return entry.disks;
    return {};
}

bool HostRegistry::hasDevice(uint64_t controllerId, uint16_t usbAddress) const
{
    std::lock_guard<std::mutex> lock(mutex);
    for (const Entry& entry : entries)
        if (entry.controllerId == controllerId && entry.usbAddress == usbAddress)
            return true;
    return false;
}

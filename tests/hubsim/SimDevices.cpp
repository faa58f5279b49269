/*
 * Builds simulated devices from a comma-separated list of names and hands them to a table. The
 * whole list is checked first, with the devices held in a local map, so a bad name leaves the
 * table untouched.
 */
#include "tests/hubsim/SimDevices.h"

#include "tests/hubsim/HidDevice.h"
#include "tests/hubsim/LoopbackDevice.h"
#include "tests/hubsim/MassStorageDevice.h"

#include <map>
#include <sstream>

namespace hubsim {

bool addDevices(DeviceTable& table, const std::string& list, uint64_t storageBytes, std::string& error)
{
    std::map<uint32_t, std::shared_ptr<SimUsbDevice>> chosen;
    std::istringstream names(list);
    std::string name;
    // An empty list yields no names and fails after the loop, while "hid,,storage" yields an empty
    // name, which is unknown.
    while (std::getline(names, name, ',')) {
        uint32_t address = 0;
        std::shared_ptr<SimUsbDevice> device;
        if (name == "loopback") {
            address = kLoopbackAddress;
            device = std::make_shared<LoopbackDevice>();
        } else if (name == "hid") {
            address = kHidAddress;
            device = std::make_shared<HidDevice>();
        } else if (name == "storage") {
            address = kStorageAddress;
            device = std::make_shared<MassStorageDevice>(storageBytes);
        } else {
            error = "unknown device \"" + name + "\" (loopback, hid, storage)";
            return false;
        }
        // Each name has its own address as key, so emplace refuses a repeated name.
        if (!chosen.emplace(address, std::move(device)).second) {
            error = "device \"" + name + "\" given twice";
            return false;
        }
    }
    if (chosen.empty()) {
        error = "no device given";
        return false;
    }
    for (auto& [address, device] : chosen)
        table.add(address, std::move(device));
    return true;
}

} // namespace hubsim

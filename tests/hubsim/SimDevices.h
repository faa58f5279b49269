#pragma once
// The simulated devices a hub can be told to share by name, each at its own
// fixed address on the hub whatever else is shared:
//
//   loopback  address 1   vendor class, bulk OUT 0x01 / IN 0x81, high speed
//   hid       address 2   boot keyboard, interrupt IN 0x81, full speed
//   storage   address 3   bulk-only mass storage on a RAM disk, high speed
#include "tests/hubsim/DeviceTable.h"

#include <cstdint>
#include <string>

namespace hubsim {

constexpr uint32_t kLoopbackAddress = 1;
constexpr uint32_t kHidAddress = 2;
constexpr uint32_t kStorageAddress = 3;

// list: names separated by commas, in any order, each at most once
// ("loopback,hid,storage"). Adds nothing and returns false with error set
// when a name is unknown or repeated.
bool addDevices(DeviceTable& table, const std::string& list, uint64_t storageBytes, std::string& error);

} // namespace hubsim

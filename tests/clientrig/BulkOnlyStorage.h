#pragma once
// The end-to-end tests' class driver for the disks of used devices.
#include "platform/usbhost/HostStack.h"

#include <cstdint>
#include <string>
#include <vector>

namespace e2e {

// A bulk-only mass-storage class driver on the stack: command block
// wrapper out, data in or out, command status wrapper in; a stalled data or
// status stage is recovered (clear halt, set next transfer) as bulk-only
// transport requires.
class BulkOnlyStorage {
public:
    BulkOnlyStorage(usbhost::HostStack& stack, uint8_t address, uint8_t outEndpoint, uint8_t inEndpoint);

    // GET MAX LUN; -1 when the request failed.
    int maxLun();
    // One command: the CSW status (0 passed, 1 failed, 2 phase error), or
    // -1 when the transport failed (failure says how). data holds length
    // bytes to send, or receives them.
    int command(const std::vector<uint8_t>& commandBlock, bool dataIn, uint8_t* data, uint32_t length,
                uint32_t* residue = nullptr);
    bool inquiry(std::string& vendorAndProduct);
    bool readCapacity(uint32_t& lastBlock, uint32_t& blockSize);
    bool read10(uint32_t block, uint16_t blocks, uint32_t blockSize, uint8_t* out);
    bool write10(uint32_t block, uint16_t blocks, uint32_t blockSize, const uint8_t* data);

    std::string failure;

private:
    usbhost::HostStack& stack;
    const uint8_t address;
    const uint8_t outEndpoint;
    const uint8_t inEndpoint;
    uint32_t tag = 1;
};

} // namespace e2e

/*
 * Exchanges SCSI commands with a USB disk through the host stack's transfers. command carries out
 * the whole exchange of wrapper, optional data and status, while inquiry, readCapacity, read10 and
 * write10 build a command block, pass it on and take any status but 0 as failure. Wrapper fields
 * are little-endian and SCSI fields big-endian, so both byte orders occur here. The tag and
 * failure are shared by all commands: each wrapper takes the next tag, and failure describes the
 * latest command only.
 */
#include "tests/clientrig/BulkOnlyStorage.h"

#include <algorithm>

namespace e2e {

using namespace usbhost;

namespace {
constexpr uint32_t kCbwSignature = 0x43425355;
constexpr uint32_t kCswSignature = 0x53425355;
} // namespace

BulkOnlyStorage::BulkOnlyStorage(HostStack& stack, uint8_t address, uint8_t outEndpoint, uint8_t inEndpoint)
    : stack(stack), address(address), outEndpoint(outEndpoint), inEndpoint(inEndpoint)
{
}

// The bulk-only standard lets a device with a single unit stall this request, so -1 alone does not
// mean that the disk is unusable.
int BulkOnlyStorage::maxLun()
{
    uint8_t lun = 0;
    const TransferResult result = stack.control(address, ControlSetup{0xA1, 0xFE, 0, 0, 1}, &lun);
    return result.ok() && result.length == 1 ? lun : -1;
}

int BulkOnlyStorage::command(const std::vector<uint8_t>& commandBlock, bool dataIn, uint8_t* data, uint32_t length,
                             uint32_t* residue)
{
    failure.clear();
    // The wrapper has 31 - 15 = 16 bytes left for the command block; this bound keeps the copy
    // below inside it.
    if (commandBlock.empty() || commandBlock.size() > 16) {
        failure = "command block of " + std::to_string(commandBlock.size()) + " bytes";
        return -1;
    }
    uint8_t cbw[31] = {};
    const uint32_t thisTag = tag++;
    for (int i = 0; i < 4; ++i) {
        // Lowest byte first: the signature 0x43425355 goes out as 55 53 42 43. Byte 13, the unit
        // number, stays 0, so commands address the first unit.
        cbw[i] = static_cast<uint8_t>(kCbwSignature >> (8 * i));
        cbw[4 + i] = static_cast<uint8_t>(thisTag >> (8 * i));
        cbw[8 + i] = static_cast<uint8_t>(length >> (8 * i));
    }
    cbw[12] = dataIn ? 0x80 : 0x00;
    cbw[14] = static_cast<uint8_t>(commandBlock.size());
    std::copy(commandBlock.begin(), commandBlock.end(), cbw + 15);
    TransferResult result = stack.transfer(address, outEndpoint, cbw, sizeof cbw);
    if (!result.ok() || result.length != sizeof cbw) {
        failure = "command block: status " + std::to_string(result.status);
        return -1;
    }
    if (length > 0) {
        const uint8_t endpoint = dataIn ? inEndpoint : outEndpoint;
        result = stack.transfer(address, endpoint, data, length);
        // A stalled data stage does not end the command: the device still owes its status wrapper,
        // which tells the outcome. A short transfer is no error either; the residue reports it.
        if (result.status == kHostStatusStall) {
            if (!stack.recoverHalt(address, endpoint)) {
                failure = "data stage halted and could not be recovered";
                return -1;
            }
        } else if (!result.ok()) {
            failure = "data stage: status " + std::to_string(result.status);
            return -1;
        }
    }
    uint8_t csw[13] = {};
    // One stall is recovered and the status read again. After a second stall the loop ends with
    // result still stalled, and the check below reports it.
    for (int attempt = 0; attempt < 2; ++attempt) {
        result = stack.transfer(address, inEndpoint, csw, sizeof csw);
        if (result.status != kHostStatusStall)
            break;
        if (!stack.recoverHalt(address, inEndpoint)) {
            failure = "status stage halted and could not be recovered";
            return -1;
        }
    }
    if (!result.ok() || result.length != sizeof csw) {
        failure = "status stage: status " + std::to_string(result.status) + ", " + std::to_string(result.length) + " bytes";
        return -1;
    }
    // The top byte is widened before its shift, since 0x80 or more would not fit a signed int.
    const uint32_t signature = csw[0] | (csw[1] << 8) | (csw[2] << 16) | (static_cast<uint32_t>(csw[3]) << 24);
    const uint32_t echoed = csw[4] | (csw[5] << 8) | (csw[6] << 16) | (static_cast<uint32_t>(csw[7]) << 24);
    if (signature != kCswSignature || echoed != thisTag) {
        failure = "a status wrapper that is not this command's";
        return -1;
    }
    if (residue != nullptr)
        *residue = csw[8] | (csw[9] << 8) | (csw[10] << 16) | (static_cast<uint32_t>(csw[11]) << 24);
    return csw[12];
}

bool BulkOnlyStorage::inquiry(std::string& vendorAndProduct)
{
    uint8_t answer[36] = {};
    if (command({0x12, 0, 0, 0, sizeof answer, 0}, true, answer, sizeof answer) != 0)
        return false;
    // Vendor (8 bytes) and product (16 bytes) follow the 8-byte header. Both keep their padding.
    vendorAndProduct.assign(reinterpret_cast<const char*>(answer + 8), 24);
    return true;
}

bool BulkOnlyStorage::readCapacity(uint32_t& lastBlock, uint32_t& blockSize)
{
    uint8_t answer[8] = {};
    if (command({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true, answer, sizeof answer) != 0)
        return false;
    // This is the address of the last block, not the number of blocks: 7 with a block size of 512
    // means 8 * 512 = 4096 bytes.
    lastBlock = (static_cast<uint32_t>(answer[0]) << 24) | (answer[1] << 16) | (answer[2] << 8) | answer[3];
    blockSize = (static_cast<uint32_t>(answer[4]) << 24) | (answer[5] << 16) | (answer[6] << 8) | answer[7];
    return true;
}

namespace {
std::vector<uint8_t> rw10(uint8_t opcode, uint32_t block, uint16_t blocks)
{
    // Block 0x00012345 becomes the bytes 00 01 23 45.
    return {opcode,
            0,
            static_cast<uint8_t>(block >> 24),
            static_cast<uint8_t>(block >> 16),
            static_cast<uint8_t>(block >> 8),
            static_cast<uint8_t>(block),
            0,
            static_cast<uint8_t>(blocks >> 8),
            static_cast<uint8_t>(blocks),
            0};
}
} // namespace

bool BulkOnlyStorage::read10(uint32_t block, uint16_t blocks, uint32_t blockSize, uint8_t* out)
{
    return command(rw10(0x28, block, blocks), true, out, blocks * blockSize) == 0;
}

bool BulkOnlyStorage::write10(uint32_t block, uint16_t blocks, uint32_t blockSize, const uint8_t* data)
{
    // The transfer only reads an OUT buffer.
    return command(rw10(0x2A, block, blocks), false, const_cast<uint8_t*>(data), blocks * blockSize) == 0;
}

} // namespace e2e

/*
 * Emulates a RAM disk with one logical unit over the USB bulk-only transport. service() runs a
 * cycle of phases: a command block is taken, execute() works out what the SCSI command moves, and
 * startPhases() weighs that against what the host announced and chooses a data phase or goes
 * straight to the status. sendStatus() ends the cycle and makes the device ready for the next
 * command. A failed command leaves sense data behind, which the host fetches with REQUEST SENSE.
 * The disk accessors lock the mutex, whereas the protocol steps do not lock it themselves.
 */
#include "tests/hubsim/MassStorageDevice.h"

#include <algorithm>
#include <cstring>

namespace hubsim {

namespace {

// Sent low byte first, this is 55 53 42 43, the letters USBC in order.
constexpr uint32_t kCbwSignature = 0x43425355; // "USBC"
constexpr uint32_t kCswSignature = 0x53425355; // "USBS"
constexpr size_t kCbwSize = 31;
constexpr size_t kCswSize = 13;
constexpr uint8_t kGetMaxLun = 0xfe;
constexpr uint8_t kBulkOnlyReset = 0xff;

enum ScsiCommand : uint8_t {
    TEST_UNIT_READY = 0x00,
    REQUEST_SENSE = 0x03,
    INQUIRY = 0x12,
    MODE_SENSE_6 = 0x1a,
    PREVENT_ALLOW_MEDIUM_REMOVAL = 0x1e,
    READ_CAPACITY_10 = 0x25,
    READ_10 = 0x28,
    WRITE_10 = 0x2a,
    SYNCHRONIZE_CACHE_10 = 0x35,
};
enum CswStatus : uint8_t { kPassed = 0, kFailed = 1, kPhaseError = 2 };
constexpr uint8_t kIllegalRequest = 0x05;
constexpr uint8_t kInvalidOperationCode = 0x20;
constexpr uint8_t kLbaOutOfRange = 0x21;
constexpr uint8_t kInvalidFieldInCdb = 0x24;
constexpr uint8_t kLunNotSupported = 0x25;

// SCSI command blocks are big-endian, unlike the little-endian fields of the wrapper around them:
// 00 00 01 00 gives 256.
uint32_t be32(const uint8_t* p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

uint16_t be16(const uint8_t* p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

void putBe32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// Fills a fixed-width SCSI text field with spaces and no NUL: "hubsim" in 8 bytes gets two
// trailing spaces, and longer text is cut. The vector must already reach at + width.
void padText(std::vector<uint8_t>& out, size_t at, size_t width, const char* text)
{
    const size_t length = std::min(std::strlen(text), width);
    std::memset(&out[at], ' ', width);
    std::memcpy(&out[at], text, length);
}

DeviceIdentity storageIdentity()
{
    DeviceIdentity id;
    id.speed = 2;
    id.productId = 0x0003;
    id.product = "hubsim RAM disk";
    // Bulk-only devices carry a serial of at least 12 hexadecimal digits.
    id.serialNumber = "48554253494D0003";
    return id;
}

std::vector<uint8_t> storageConfiguration()
{
    return {
        9, 2, 0, 0, 1, 1, 0, 0x80, 250,                             // configuration 1, bus powered, 500 mA
        9, 4, 0, 0, 2, 0x08, 0x06, 0x50, 0,                         // mass storage, SCSI, bulk-only
        7, 5, MassStorageDevice::kInEndpoint, 2, 0x00, 0x02, 0,     // bulk IN, 512
        7, 5, MassStorageDevice::kOutEndpoint, 2, 0x00, 0x02, 0,    // bulk OUT, 512
    };
}

} // namespace

// The size is rounded down to whole blocks but is at least one, so two and a half blocks give two,
// and the last block address, blocks - 1, cannot wrap below zero.
MassStorageDevice::MassStorageDevice(uint64_t diskBytes)
    : UsbDeviceBase(storageIdentity(), storageConfiguration()),
      disk(static_cast<size_t>(std::max<uint64_t>(diskBytes / kBlockSize, 1) * kBlockSize), 0)
{
}

uint64_t MassStorageDevice::blockCount() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return disk.size() / kBlockSize;
}

std::vector<uint8_t> MassStorageDevice::readDisk(uint64_t offset, size_t length) const
{
    std::lock_guard<std::mutex> lock(mutex);
    if (offset >= disk.size())
        return {};
    // The check above keeps the subtraction from wrapping. A range that runs past the end is cut
    // short, not refused.
    const size_t count = static_cast<size_t>(std::min<uint64_t>(length, disk.size() - offset));
    return std::vector<uint8_t>(disk.begin() + static_cast<std::ptrdiff_t>(offset),
                                disk.begin() + static_cast<std::ptrdiff_t>(offset + count));
}

bool MassStorageDevice::writeDisk(uint64_t offset, const std::vector<uint8_t>& bytes)
{
    std::lock_guard<std::mutex> lock(mutex);
    // Comparing with the space left avoids adding offset and size, which could overflow. A range
    // that does not fit is refused whole, with nothing written.
    if (offset > disk.size() || bytes.size() > disk.size() - offset)
        return false;
    std::copy(bytes.begin(), bytes.end(), disk.begin() + static_cast<std::ptrdiff_t>(offset));
    return true;
}

MassStorageDevice::Sense MassStorageDevice::sense() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return current;
}

bool MassStorageDevice::classRequest(const SetupPacket& setup, const uint8_t*, uint32_t, std::vector<uint8_t>& in)
{
    if (setup.wIndex != 0 || setup.wValue != 0)
        return false;
    // 0xa1 is a class request to an interface that returns data, and 0x21 below is one that does
    // not.
    if (setup.bmRequestType == 0xa1 && setup.bRequest == kGetMaxLun && setup.wLength >= 1) {
        in = {0}; // one logical unit
        return true;
    }
    if (setup.bmRequestType == 0x21 && setup.bRequest == kBulkOnlyReset && setup.wLength == 0) {
        // Ready for the next command block; the halts stay for the host to clear.
        phase = Phase::Command;
        dataIn.clear();
        writeLeft = 0;
        return true;
    }
    return false;
}

// Clears the transport state and the sense data but leaves the disk contents, so written data
// survives a reset.
void MassStorageDevice::resetState()
{
    phase = Phase::Command;
    dataIn.clear();
    dataInSent = 0;
    writeLeft = 0;
    residue = 0;
    status = kPassed;
    current = Sense();
}

void MassStorageDevice::service()
{
    bool progress = true;
    // Completing one transfer can make the next one ready, so a command, its data and its status
    // that are already queued can all be handled in one call.
    while (progress) {
        progress = false;
        Transfer* out = head(kOutEndpoint);
        Transfer* in = head(kInEndpoint);
        switch (phase) {
        case Phase::Command:
            // An IN before the command block waits for it.
            if (out != nullptr) {
                takeCommandBlock(*out);
                progress = true;
            }
            break;
        case Phase::DataOut:
            if (in != nullptr) { // the host reads while it should write
                // -32 is Linux's -EPIPE, the status of a stalled pipe. The phase does not change,
                // so the command still waits for its data.
                finish(kInEndpoint, -32);
                progress = true;
            } else if (out != nullptr) {
                // If the command takes 512 bytes and the host announced 1024, an OUT of 1024
                // stores 512 and leaves a residue of 512, so the pipe is halted below. writeLeft
                // starts no larger than residue, so the residue cannot wrap.
                const uint64_t count = std::min<uint64_t>(out->out.size(), writeLeft);
                std::copy(out->out.begin(), out->out.begin() + static_cast<std::ptrdiff_t>(count),
                          disk.begin() + static_cast<std::ptrdiff_t>(writeOffset));
                writeOffset += count;
                writeLeft -= count;
                residue -= static_cast<uint32_t>(count);
                finish(kOutEndpoint, static_cast<int32_t>(count));
                if (writeLeft == 0) {
                    // The host has more to send than the command takes.
                    if (residue > 0)
                        halt(kOutEndpoint);
                    phase = Phase::Status;
                }
                progress = true;
            }
            break;
        case Phase::DataIn:
            if (out != nullptr) {
                finish(kOutEndpoint, -32);
                progress = true;
            } else if (in != nullptr) {
                // With 36 bytes left, an IN of 64 gets 36 and the status comes next, while an IN
                // of 20 gets 20 and the phase goes on. startPhases() enters this phase only with
                // data to send.
                const size_t count = std::min<size_t>(in->length, dataIn.size() - dataInSent);
                finish(kInEndpoint, static_cast<int32_t>(count), dataIn.data() + dataInSent,
                       static_cast<uint32_t>(count));
                dataInSent += count;
                if (dataInSent == dataIn.size()) {
                    dataIn.clear();
                    phase = Phase::Status;
                }
                progress = true;
            }
            break;
        case Phase::Status:
            if (out != nullptr) {
                finish(kOutEndpoint, -32);
                progress = true;
            } else if (in != nullptr) {
                sendStatus(in->length);
                progress = true;
            }
            break;
        }
    }
}

void MassStorageDevice::takeCommandBlock(Transfer& transfer)
{
    const OutBytes& cbw = transfer.out;
    // The size is tested before byte 14 is read, and any other size gives length 0, which the next
    // check rejects. Valid command lengths are 1 to 16.
    const uint8_t cbLength = cbw.size() == kCbwSize ? cbw[14] & 0x1f : 0;
    if (cbw.size() != kCbwSize || getU32(cbw.data()) != kCbwSignature || cbLength == 0 || cbLength > 16) {
        // Not a command block: both pipes stall until the host recovers.
        halt(kInEndpoint);
        halt(kOutEndpoint);
        return;
    }
    // The tag is returned unchanged in the status block, which lets the host match it to this
    // command.
    tag = getU32(&cbw[4]);
    expected = getU32(&cbw[8]);
    hostIn = (cbw[12] & 0x80) != 0;
    const uint8_t lun = cbw[13] & 0x0f;
    // Zero-filled, so execute() can read any of the 16 bytes even when the host declared a shorter
    // command.
    uint8_t cb[16] = {};
    std::memcpy(cb, &cbw[15], cbLength);
    // The command transfer is completed first, because startPhases() may halt this same OUT pipe.
    finish(kOutEndpoint, static_cast<int32_t>(kCbwSize));
    startPhases(execute(cb, lun));
}

void MassStorageDevice::fail(Outcome& outcome, uint8_t key, uint8_t asc, uint8_t ascq)
{
    // Discards whatever the command had already filled in, such as the dataIn flag that INQUIRY
    // sets before it checks the page.
    outcome = Outcome();
    outcome.failed = true;
    current = Sense{key, asc, ascq};
}

MassStorageDevice::Outcome MassStorageDevice::execute(const uint8_t* cb, uint8_t lun)
{
    Outcome outcome;
    const uint8_t operation = cb[0];
    // REQUEST SENSE reports the error of the command before it, so it alone must not clear the
    // sense data first.
    if (operation != REQUEST_SENSE)
        current = Sense();
    if (lun != 0) {
        fail(outcome, kIllegalRequest, kLunNotSupported);
        return outcome;
    }
    const uint64_t blocks = disk.size() / kBlockSize;
    switch (operation) {
    case TEST_UNIT_READY:
    case PREVENT_ALLOW_MEDIUM_REMOVAL:
    // Nothing to flush, as writes go straight into the disk vector.
    case SYNCHRONIZE_CACHE_10:
        break;
    case REQUEST_SENSE: {
        outcome.dataIn = true;
        outcome.in.assign(18, 0);
        outcome.in[0] = 0x70; // current error, fixed format
        outcome.in[2] = current.key;
        // Ten more bytes follow byte 7, which makes the 18 bytes in total.
        outcome.in[7] = 10;
        outcome.in[12] = current.asc;
        outcome.in[13] = current.ascq;
        // Cut to the allocation length the host gave: 8 returns only the first 8 bytes. The sense
        // data is cleared below even then.
        outcome.in.resize(std::min<size_t>(outcome.in.size(), cb[4]));
        current = Sense();
        break;
    }
    case INQUIRY: {
        const bool vitalProductData = (cb[1] & 0x01) != 0;
        const uint8_t page = cb[2];
        outcome.dataIn = true;
        if (!vitalProductData && page == 0) {
            outcome.in.assign(36, 0);
            outcome.in[1] = 0x80; // removable
            outcome.in[2] = 0x04; // SPC-2
            outcome.in[3] = 0x02;
            // Counts the bytes after this one: 36 - 5 = 31.
            outcome.in[4] = 31;
            padText(outcome.in, 8, 8, "hubsim");
            padText(outcome.in, 16, 16, "RAM disk");
            padText(outcome.in, 32, 4, "1.00");
        } else if (vitalProductData && page == 0x00) {
            // Lists the two supported pages, 0x00 and 0x80.
            outcome.in = {0, 0x00, 0, 2, 0x00, 0x80};
        } else if (vitalProductData && page == 0x80) {
            const std::string serial = serialNumber();
            outcome.in = {0, 0x80, 0, static_cast<uint8_t>(serial.size())};
            outcome.in.insert(outcome.in.end(), serial.begin(), serial.end());
        } else {
            fail(outcome, kIllegalRequest, kInvalidFieldInCdb);
            break;
        }
        outcome.in.resize(std::min<size_t>(outcome.in.size(), be16(cb + 3)));
        break;
    }
    case MODE_SENSE_6: {
        const uint8_t page = cb[2] & 0x3f;
        // 0x3f asks for all pages and 0x08 for the caching page, so both get the same answer.
        if (page != 0x3f && page != 0x08) {
            fail(outcome, kIllegalRequest, kInvalidFieldInCdb);
            break;
        }
        // Header without block descriptors, then the caching page (no
        // write cache: what is written is on the disk at once).
        outcome.dataIn = true;
        outcome.in.assign(4 + 20, 0);
        // The length byte does not count itself: 24 - 1 = 23.
        outcome.in[0] = static_cast<uint8_t>(outcome.in.size() - 1);
        outcome.in[4] = 0x08;
        // 0x12 is 18, the bytes after the two-byte page header, which makes the page 20 bytes
        // long.
        outcome.in[5] = 0x12;
        outcome.in.resize(std::min<size_t>(outcome.in.size(), cb[4]));
        break;
    }
    case READ_CAPACITY_10:
        outcome.dataIn = true;
        outcome.in.assign(8, 0);
        // Reports the address of the last block, not the number of blocks: a disk of 8 blocks
        // gives 7.
        putBe32(&outcome.in[0], static_cast<uint32_t>(std::min<uint64_t>(blocks - 1, 0xffffffff)));
        putBe32(&outcome.in[4], kBlockSize);
        break;
    case READ_10:
    case WRITE_10: {
        const uint64_t lba = be32(cb + 2);
        const uint64_t count = be16(cb + 7);
        // Both values are 64 bits wide, so the sum cannot wrap: 0xffffffff + 1 is still larger
        // than a small disk's block count.
        if (lba + count > blocks) {
            fail(outcome, kIllegalRequest, kLbaOutOfRange);
            break;
        }
        if (operation == READ_10) {
            outcome.dataIn = true;
            const auto first = disk.begin() + static_cast<std::ptrdiff_t>(lba * kBlockSize);
            outcome.in.assign(first, first + static_cast<std::ptrdiff_t>(count * kBlockSize));
        } else {
            // A write only records its target here, since its data arrives later, in the DataOut
            // phase.
            outcome.outBytes = count * kBlockSize;
            outcome.outOffset = lba * kBlockSize;
        }
        break;
    }
    default:
        fail(outcome, kIllegalRequest, kInvalidOperationCode);
        break;
    }
    return outcome;
}

// The thirteen cases of the bulk-only transport: what the host announced in
// the command block against what the command has to move.
void MassStorageDevice::startPhases(const Outcome& outcome)
{
    status = kPassed;
    // The residue is the part of the announced length that was not moved, so it starts as all of
    // it. The early returns below rely on this and on the Status phase set here.
    residue = expected;
    dataIn.clear();
    dataInSent = 0;
    writeLeft = 0;
    phase = Phase::Status;
    const uint8_t hostPipe = hostIn ? kInEndpoint : kOutEndpoint;
    if (outcome.failed) {
        status = kFailed;
        // The host is waiting to move data that will not come, so its pipe is halted to send it on
        // to the status.
        if (expected > 0)
            halt(hostPipe);
        return;
    }
    if (outcome.dataIn) {
        if (expected == 0) {
            if (!outcome.in.empty())
                status = kPhaseError;
            return;
        }
        // The command returns data but the host announced a write, so nothing is moved and the
        // status reports a phase error.
        if (!hostIn) {
            status = kPhaseError;
            halt(kOutEndpoint);
            return;
        }
        // For 36 bytes of INQUIRY data, a host that expects 64 gets 36 with a residue of 28. One
        // that expects 20 gets 20 with no residue, and a phase error because the command had more.
        const size_t count = std::min<size_t>(outcome.in.size(), expected);
        if (outcome.in.size() > expected)
            status = kPhaseError;
        residue = expected - static_cast<uint32_t>(count);
        // An allocation length of zero leads here: the command succeeds, but the halt tells the
        // waiting host that no data comes.
        if (count == 0) {
            halt(kInEndpoint);
            return;
        }
        dataIn.assign(outcome.in.begin(), outcome.in.begin() + static_cast<std::ptrdiff_t>(count));
        phase = Phase::DataIn;
        return;
    }
    if (outcome.outBytes > 0) {
        if (expected == 0) {
            status = kPhaseError;
            return;
        }
        if (hostIn) {
            status = kPhaseError;
            halt(kInEndpoint);
            return;
        }
        if (outcome.outBytes > expected)
            status = kPhaseError;
        writeOffset = outcome.outOffset;
        // A 1024-byte write announced as 512 stores 512 and ends in a phase error. Announced as
        // 2048 it stores 1024, and service() halts the pipe for the rest.
        writeLeft = std::min<uint64_t>(outcome.outBytes, expected);
        phase = Phase::DataOut;
        return;
    }
    // No data, but the host expects some.
    if (expected > 0)
        halt(hostPipe);
}

void MassStorageDevice::sendStatus(uint32_t requested)
{
    uint8_t csw[kCswSize] = {};
    putU32(csw, kCswSignature);
    putU32(csw + 4, tag);
    putU32(csw + 8, residue);
    csw[12] = status;
    // An IN shorter than 13 bytes gets a cut status block, and the device moves on to the next
    // command all the same.
    const uint32_t count = std::min<uint32_t>(requested, kCswSize);
    finish(kInEndpoint, static_cast<int32_t>(count), csw, count);
    phase = Phase::Command;
}

} // namespace hubsim

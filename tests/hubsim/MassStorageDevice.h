#pragma once
// A bulk-only mass-storage device at high speed on a RAM disk of 512-byte
// blocks: command blocks on bulk OUT 0x02, data and status on bulk IN 0x81.
// It answers INQUIRY, TEST UNIT READY, REQUEST SENSE, READ CAPACITY(10),
// MODE SENSE(6), READ(10), WRITE(10), PREVENT ALLOW MEDIUM REMOVAL and
// SYNCHRONIZE CACHE(10); any other command fails with ILLEGAL REQUEST.
// Class requests: GET MAX LUN (one unit) and the Bulk-Only reset.
//
// A test reads and writes the disk directly:
//   auto disk = std::make_shared<hubsim::MassStorageDevice>(1 << 20);
//   disk->writeDisk(512, bytes);
//   std::vector<uint8_t> back = disk->readDisk(512, bytes.size());
#include "tests/hubsim/UsbDeviceBase.h"

namespace hubsim {

class MassStorageDevice : public UsbDeviceBase {
public:
    static constexpr uint8_t kOutEndpoint = 0x02;
    static constexpr uint8_t kInEndpoint = 0x81;
    static constexpr uint32_t kBlockSize = 512;
    static constexpr uint64_t kDefaultBytes = 8u << 20;

    // diskBytes is rounded down to whole blocks (at least one).
    explicit MassStorageDevice(uint64_t diskBytes = kDefaultBytes);

    uint64_t blockCount() const;
    // Short (or empty) where the range leaves the disk.
    std::vector<uint8_t> readDisk(uint64_t offset, size_t length) const;
    // False, nothing written, when the range leaves the disk.
    bool writeDisk(uint64_t offset, const std::vector<uint8_t>& bytes);
    // The sense key, additional sense code and qualifier that REQUEST SENSE
    // would report now.
    struct Sense {
        uint8_t key = 0;
        uint8_t asc = 0;
        uint8_t ascq = 0;
    };
    Sense sense() const;

protected:
    bool classRequest(const SetupPacket& setup, const uint8_t* outData, uint32_t outLength,
                      std::vector<uint8_t>& in) override;
    void service() override;
    void resetState() override;

private:
    enum class Phase { Command, DataIn, DataOut, Status };
    // What a command does besides its status.
    struct Outcome {
        bool failed = false;
        bool dataIn = false;
        std::vector<uint8_t> in;
        uint64_t outBytes = 0; // data the command takes from the host
        uint64_t outOffset = 0;
    };

    void takeCommandBlock(Transfer& transfer);
    Outcome execute(const uint8_t* cb, uint8_t lun);
    void fail(Outcome& outcome, uint8_t key, uint8_t asc, uint8_t ascq = 0);
    void startPhases(const Outcome& outcome);
    void sendStatus(uint32_t requested);

    std::vector<uint8_t> disk;
    Phase phase = Phase::Command;
    uint32_t tag = 0;
    uint32_t expected = 0; // dCBWDataTransferLength
    bool hostIn = false;
    std::vector<uint8_t> dataIn;
    size_t dataInSent = 0;
    uint64_t writeOffset = 0;
    uint64_t writeLeft = 0;
    uint32_t residue = 0;
    uint8_t status = 0;
    Sense current;
};

} // namespace hubsim

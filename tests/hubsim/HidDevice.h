#pragma once
// A boot keyboard at full speed: interrupt IN endpoint 0x81 with 8-byte
// reports. An IN transfer waits until a test queues a report:
//
//   auto keyboard = std::make_shared<hubsim::HidDevice>();
//   keyboard->queueReport(hubsim::HidDevice::keyReport(0x04)); // "a" down
//   keyboard->queueReport(hubsim::HidDevice::keyReport(0));    // all up
//
// Each waiting (or later) IN transfer takes the oldest queued report, cut
// to the length it asks for. Reports stay queued across resets, as keys
// pressed stay pressed.
#include "tests/hubsim/UsbDeviceBase.h"

namespace hubsim {

class HidDevice : public UsbDeviceBase {
public:
    static constexpr uint8_t kInEndpoint = 0x81;
    static constexpr uint8_t kReportSize = 8;

    HidDevice();

    // The boot keyboard report with modifiers and one key usage (0: none).
    static std::vector<uint8_t> keyReport(uint8_t usage, uint8_t modifiers = 0);
    static const std::vector<uint8_t>& reportDescriptor();

    void queueReport(std::vector<uint8_t> report);
    size_t queuedReports() const;
    // What the host last set: the LED output report, the idle rate (SET_IDLE
    // upper byte) and the protocol (0 boot, 1 report).
    uint8_t leds() const;
    uint8_t idleRate() const;
    uint8_t protocol() const;

protected:
    bool classRequest(const SetupPacket& setup, const uint8_t* outData, uint32_t outLength,
                      std::vector<uint8_t>& in) override;
    bool interfaceDescriptor(const SetupPacket& setup, std::vector<uint8_t>& in) override;
    void service() override;
    void resetState() override;

private:
    std::deque<std::vector<uint8_t>> reports;
    std::vector<uint8_t> lastReport = std::vector<uint8_t>(kReportSize, 0);
    uint8_t ledState = 0;
    uint8_t idle = 0;
    uint8_t protocolValue = 1;
};

} // namespace hubsim

/*
 * Plays a boot keyboard by pairing two queues, the reports a test has queued and the IN transfers
 * waiting at the endpoint. service() matches the oldest of each until one side runs out, and
 * queueReport() calls it right after adding a report. Control requests go another way:
 * classRequest() and interfaceDescriptor() answer from the stored LED, idle and protocol values
 * and from the descriptors built here. The getters and queueReport() lock the mutex, while the
 * overridden methods take no lock of their own.
 */
#include "tests/hubsim/HidDevice.h"

#include <algorithm>

namespace hubsim {

namespace {

enum HidRequest : uint8_t {
    GET_REPORT = 0x01,
    GET_IDLE = 0x02,
    GET_PROTOCOL = 0x03,
    SET_REPORT = 0x09,
    SET_IDLE = 0x0a,
    SET_PROTOCOL = 0x0b,
};
constexpr uint8_t kHidDescriptorType = 0x21;
constexpr uint8_t kReportDescriptorType = 0x22;

DeviceIdentity hidIdentity()
{
    DeviceIdentity id;
    id.speed = 1;
    id.productId = 0x0002;
    id.product = "hubsim keyboard";
    id.serialNumber = "HUBSIM-HID-0001";
    id.maxPacketSize0 = 8;
    return id;
}

// The report descriptor's size goes out low byte first and is taken from the vector itself, so the
// two cannot drift apart: 63 bytes give 63, 0.
std::vector<uint8_t> hidDescriptor()
{
    const size_t size = HidDevice::reportDescriptor().size();
    // HID 1.11, no country, one report descriptor.
    return {9, kHidDescriptorType, 0x11, 0x01, 0, 1, kReportDescriptorType, static_cast<uint8_t>(size),
            static_cast<uint8_t>(size >> 8)};
}

std::vector<uint8_t> hidConfiguration()
{
    std::vector<uint8_t> out = {
        9, 2, 0, 0, 1, 1, 0, 0xa0, 50, // configuration 1, bus powered, remote wake-up, 100 mA
        9, 4, 0, 0, 1, 3, 1, 1, 0,     // interface 0: HID, boot subclass, keyboard
    };
    const std::vector<uint8_t> hid = hidDescriptor();
    out.insert(out.end(), hid.begin(), hid.end());
    const std::vector<uint8_t> endpoint = {7, 5, HidDevice::kInEndpoint, 3, HidDevice::kReportSize, 0, 10};
    out.insert(out.end(), endpoint.begin(), endpoint.end());
    return out;
}

} // namespace

// Free functions supply both arguments because the base class is built before this class's members
// exist.
HidDevice::HidDevice() : UsbDeviceBase(hidIdentity(), hidConfiguration()) {}

// The input items add up to 8 + 8 + 6 * 8 = 64 bits, which is kReportSize bytes, and the output
// items to 5 + 3 = 8 bits, the one byte SET_REPORT stores. Changed items have to keep both sums.
const std::vector<uint8_t>& HidDevice::reportDescriptor()
{
    // The boot keyboard: 8 modifier bits, a reserved byte, 5 LED bits out,
    // 6 key usages.
    static const std::vector<uint8_t> descriptor = {
        0x05, 0x01, 0x09, 0x06, 0xa1, 0x01,             // Generic Desktop, Keyboard, Application
        0x05, 0x07, 0x19, 0xe0, 0x29, 0xe7,             // Key Codes 224-231 (modifiers)
        0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x08, //   8 bits
        0x81, 0x02,                                     //   Input (Data, Variable, Absolute)
        0x95, 0x01, 0x75, 0x08, 0x81, 0x01,             //   reserved byte: Input (Constant)
        0x95, 0x05, 0x75, 0x01, 0x05, 0x08,             //   LEDs 1-5
        0x19, 0x01, 0x29, 0x05, 0x91, 0x02,             //   Output (Data, Variable, Absolute)
        0x95, 0x01, 0x75, 0x03, 0x91, 0x01,             //   padding: Output (Constant)
        0x95, 0x06, 0x75, 0x08, 0x15, 0x00, 0x25, 0x65, //   6 bytes, keys 0-101
        0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00, //   Input (Data, Array)
        0xc0,                                           // End Collection
    };
    return descriptor;
}

// keyReport(0x04) gives 0 0 4 0 0 0 0 0: byte 1 is the reserved one, bytes 3 to 7 are key slots
// left empty.
std::vector<uint8_t> HidDevice::keyReport(uint8_t usage, uint8_t modifiers)
{
    std::vector<uint8_t> report(kReportSize, 0);
    report[0] = modifiers;
    report[2] = usage;
    return report;
}

void HidDevice::queueReport(std::vector<uint8_t> report)
{
    std::lock_guard<std::mutex> lock(mutex);
    reports.push_back(std::move(report));
    // Runs with the mutex held, so service() must not call the getters that lock it.
    service();
}

size_t HidDevice::queuedReports() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return reports.size();
}

uint8_t HidDevice::leds() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return ledState;
}

uint8_t HidDevice::idleRate() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return idle;
}

uint8_t HidDevice::protocol() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return protocolValue;
}

bool HidDevice::classRequest(const SetupPacket& setup, const uint8_t* outData, uint32_t outLength,
                             std::vector<uint8_t>& in)
{
    // Class requests to interface 0 only.
    if (setup.bmRequestType != 0xa1 && setup.bmRequestType != 0x21)
        return false;
    if (setup.wIndex != 0)
        return false;
    switch (setup.bRequest) {
    case GET_REPORT:
        // The upper byte of wValue is the report type, 1 for input. The answer is the last report
        // delivered, uncut even if its transfer was shorter, or eight zeros before the first.
        if (!setup.isIn() || (setup.wValue >> 8) != 1)
            return false;
        in = lastReport;
        return true;
    case GET_IDLE:
        in = {idle};
        return setup.isIn();
    case GET_PROTOCOL:
        in = {protocolValue};
        return setup.isIn();
    case SET_REPORT:
        if (setup.isIn() || (setup.wValue >> 8) != 2 || outLength < 1)
            return false;
        ledState = outData[0];
        return true;
    case SET_IDLE:
        if (setup.isIn())
            return false;
        // wValue 0x0500 stores 5. The rate is only kept for reading back; service() does not
        // repeat reports by it.
        idle = static_cast<uint8_t>(setup.wValue >> 8);
        return true;
    case SET_PROTOCOL:
        if (setup.isIn() || setup.wValue > 1)
            return false;
        protocolValue = static_cast<uint8_t>(setup.wValue);
        return true;
    default:
        return false;
    }
}

bool HidDevice::interfaceDescriptor(const SetupPacket& setup, std::vector<uint8_t>& in)
{
    if (setup.wIndex != 0)
        return false;
    switch (setup.wValue >> 8) {
    case kHidDescriptorType:
        in = hidDescriptor();
        return true;
    case kReportDescriptorType:
        in = reportDescriptor();
        return true;
    default:
        return false;
    }
}

// With no transfer waiting, a report stays queued for the next call. What a short transfer has no
// room for is dropped: a length of 4 takes the first 4 of 8 bytes, and the other 4 are not sent
// later.
void HidDevice::service()
{
    while (!reports.empty()) {
        Transfer* transfer = head(kInEndpoint);
        if (transfer == nullptr)
            return;
        std::vector<uint8_t> report = std::move(reports.front());
        reports.pop_front();
        const uint32_t count = static_cast<uint32_t>(std::min<size_t>(transfer->length, report.size()));
        finish(kInEndpoint, static_cast<int32_t>(count), report.data(), count);
        // Moved after finish(), which still needs the bytes behind report.data().
        lastReport = std::move(report);
    }
}

void HidDevice::resetState()
{
    ledState = 0;
    idle = 0;
    protocolValue = 1;
}

} // namespace hubsim

/*
 * Plays the device side of USB for the simulator: it answers control requests at once and keeps
 * bulk and interrupt transfers in one queue per endpoint until the device completes them. A
 * transfer first passes the gone, endpoint, halt and cancel checks, then is queued, and service()
 * runs so that the concrete device can take it through head() and finish(). Resets, halts, aborts
 * and injected faults empty the same queues, mostly through answerAll(). Public calls take the one
 * non-recursive mutex, while the private helpers and the hooks expect it to be held already and
 * must not call back into the public methods that lock.
 */
#include "tests/hubsim/UsbDeviceBase.h"

#include <algorithm>

namespace hubsim {

namespace {

constexpr int32_t kStall = -32;
constexpr int32_t kCancelled = -2;
// An endpoint the configuration does not have, as usbfs refuses it.
constexpr int32_t kNoSuchEndpoint = -22;

enum StandardRequest : uint8_t {
    GET_STATUS = 0,
    CLEAR_FEATURE = 1,
    SET_FEATURE = 3,
    SET_ADDRESS = 5,
    GET_DESCRIPTOR = 6,
    GET_CONFIGURATION = 8,
    SET_CONFIGURATION = 9,
    GET_INTERFACE = 10,
    SET_INTERFACE = 11,
};
enum Recipient : uint8_t { DEVICE = 0, INTERFACE = 1, ENDPOINT = 2 };
constexpr uint16_t kEndpointHalt = 0;
constexpr uint16_t kRemoteWakeup = 1;
constexpr uint16_t kTestMode = 2;

// Builds a string descriptor: total length, type 3, then each character as a little-endian UTF-16
// unit. "AB" gives 6, 3, 'A', 0, 'B', 0. The cap keeps the length byte in range: 126 characters
// make 2 + 252 = 254, while 127 would make 256 and wrap to 0.
std::vector<uint8_t> stringDescriptor(const std::string& text)
{
    // Our texts are ASCII; 126 characters is all a descriptor holds.
    const size_t count = std::min<size_t>(text.size(), 126);
    std::vector<uint8_t> out = {static_cast<uint8_t>(2 + 2 * count), 3};
    for (size_t i = 0; i < count; ++i) {
        out.push_back(static_cast<uint8_t>(text[i]));
        out.push_back(0);
    }
    return out;
}

// USB sends multi-byte values low byte first, so 0x0102 becomes 02 01.
std::vector<uint8_t> twoBytes(uint16_t value)
{
    return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
}

} // namespace

UsbDeviceBase::UsbDeviceBase(DeviceIdentity id, std::vector<uint8_t> configuration)
    : identity(std::move(id)), configurationDescriptor(std::move(configuration))
{
    // The USB release is binary-coded decimal: 0x0200 is 2.0, claimed from high speed up, and
    // 0x0110 is 1.1 for low and full speed.
    const uint16_t bcdUsb = identity.speed >= 2 ? 0x0200 : 0x0110;
    deviceDescriptor = {18,
                        1,
                        static_cast<uint8_t>(bcdUsb),
                        static_cast<uint8_t>(bcdUsb >> 8),
                        identity.deviceClass,
                        identity.deviceSubClass,
                        identity.deviceProtocol,
                        identity.maxPacketSize0,
                        static_cast<uint8_t>(identity.vendorId),
                        static_cast<uint8_t>(identity.vendorId >> 8),
                        static_cast<uint8_t>(identity.productId),
                        static_cast<uint8_t>(identity.productId >> 8),
                        static_cast<uint8_t>(identity.releaseNumber),
                        static_cast<uint8_t>(identity.releaseNumber >> 8),
                        1,
                        2,
                        3,
                        1};
    // Bytes 2 and 3 hold wTotalLength, which covers the whole block. Filling it in from the real
    // size means a device can extend its descriptors without keeping that number in step.
    if (configurationDescriptor.size() >= 4)
        putU16(&configurationDescriptor[2], static_cast<uint16_t>(configurationDescriptor.size()));
    uint8_t currentInterface = 0;
    // Walks the block by each descriptor's own length byte. With a 9-byte configuration, a 9-byte
    // interface and a 7-byte endpoint, at goes 0, 9, 18 and stops at 25. A length below 2 ends the
    // walk, as a zero would otherwise never advance.
    for (size_t at = 0; at + 2 <= configurationDescriptor.size() && configurationDescriptor[at] >= 2;
         at += configurationDescriptor[at]) {
        const uint8_t* d = &configurationDescriptor[at];
        // A descriptor that claims more bytes than are left ends the walk, so the field reads
        // below stay inside the block.
        if (at + d[0] > configurationDescriptor.size())
            break;
        // Type 4 is an interface and type 5 an endpoint. Endpoints carry no interface number, so
        // each belongs to the interface descriptor last seen before it; SET_INTERFACE relies on
        // that.
        if (d[1] == 4 && d[0] >= 9) {
            currentInterface = d[2];
            interfaces.insert(currentInterface);
        } else if (d[1] == 5 && d[0] >= 7) {
            endpoints[d[2]] = EndpointInfo{currentInterface, d[3]};
        }
    }
}

std::vector<uint8_t> UsbDeviceBase::descriptors() const
{
    // No lock is needed here: both vectors are filled in the constructor and not changed
    // afterwards.
    std::vector<uint8_t> out = deviceDescriptor;
    out.insert(out.end(), configurationDescriptor.begin(), configurationDescriptor.end());
    return out;
}

// --- Control ------------------------------------------------------------------

ControlAnswer UsbDeviceBase::controlTransfer(const SetupPacket& setup, const uint8_t* outData, uint32_t outLength)
{
    std::lock_guard<std::mutex> lock(mutex);
    ControlAnswer answer;
    // The gone status is tested first, so a control stall armed earlier is not used up while the
    // device is away.
    if (goneStatus != 0) {
        answer.status = goneStatus;
        return answer;
    }
    // One-shot: the flag is dropped before answering, and the stalled request is not decoded at
    // all.
    if (stallNextControl) {
        stallNextControl = false;
        answer.status = kStall;
        return answer;
    }
    std::vector<uint8_t> in;
    const bool standard = ((setup.bmRequestType >> 5) & 3) == 0;
    // Bits 5 and 6 of bmRequestType give the request type. 0x80 has 0 there and is standard; 0x21
    // has 1 (class) and goes to the device's own hook, as do vendor requests.
    const bool accepted =
        standard ? standardRequest(setup, in) : classRequest(setup, outData, outLength, in);
    // Runs even when the request was refused, and before the answer is returned, so queued
    // transfers already see whatever the request changed.
    service();
    if (!accepted) {
        answer.status = kStall;
        return answer;
    }
    answer.status = 0;
    if (setup.isIn()) {
        // A host often asks for less than there is, for instance the first 9 bytes of a
        // configuration to learn its full length. A shorter reply than wLength is left short and
        // not padded.
        if (in.size() > setup.wLength)
            in.resize(setup.wLength);
        answer.data = std::move(in);
    } else {
        answer.taken = outLength;
    }
    return answer;
}

bool UsbDeviceBase::standardRequest(const SetupPacket& setup, std::vector<uint8_t>& in)
{
    const uint8_t recipient = setup.bmRequestType & 0x1f;
    const uint8_t index = static_cast<uint8_t>(setup.wIndex);
    // Endpoint 0 exists without a descriptor, so it is accepted apart from the map. The test on
    // the full wIndex stops 0x0181 from passing as endpoint 0x81 once it is cut to a byte.
    const bool knownEndpoint = setup.wIndex <= 0xff && (index == 0 || endpoints.count(index) != 0);
    switch (setup.bRequest) {
    // A device status has bit 0 for self-powered, read from bit 6 of the configuration's attribute
    // byte, and bit 1 for remote wakeup; both together give 3. An endpoint status is 1 while
    // halted.
    case GET_STATUS:
        if (!setup.isIn())
            return false;
        if (recipient == DEVICE)
            in = twoBytes(static_cast<uint16_t>(((configurationDescriptor.size() > 7 &&
                                                  (configurationDescriptor[7] & 0x40) != 0)
                                                     ? 1
                                                     : 0) |
                                                 (remoteWakeup ? 2 : 0)));
        else if (recipient == INTERFACE && hasInterface(index))
            in = twoBytes(0);
        else if (recipient == ENDPOINT && knownEndpoint)
            in = twoBytes(haltedEndpoints.count(index) != 0 ? 1 : 0);
        else
            return false;
        return true;
    case CLEAR_FEATURE:
    case SET_FEATURE: {
        if (setup.isIn())
            return false;
        const bool set = setup.bRequest == SET_FEATURE;
        if (recipient == DEVICE && setup.wValue == kRemoteWakeup) {
            remoteWakeup = set;
            return true;
        }
        // Test mode can be set but not cleared by request. Setting it is merely acknowledged and
        // changes no state here.
        if (recipient == DEVICE && setup.wValue == kTestMode)
            return set;
        if (recipient != ENDPOINT || setup.wValue != kEndpointHalt || !knownEndpoint)
            return false;
        // Endpoint 0 keeps no halt in the set, so clearing it succeeds with nothing to do and
        // setting it is refused.
        if (index == 0)
            return !set;
        if (set)
            halt(index);
        else
            clearEndpointHalt(index);
        return true;
    }
    case SET_ADDRESS:
        if (setup.isIn() || recipient != DEVICE || setup.wValue > 127)
            return false;
        return true; // the hub's own address plays no part here
    case GET_DESCRIPTOR:
        if (!setup.isIn())
            return false;
        if (recipient == INTERFACE)
            return interfaceDescriptor(setup, in);
        return recipient == DEVICE && getDescriptor(setup, in);
    case GET_CONFIGURATION:
        if (!setup.isIn() || recipient != DEVICE)
            return false;
        in = {configurationValue};
        return true;
    case SET_CONFIGURATION: {
        const uint8_t value = static_cast<uint8_t>(setup.wValue);
        // Byte 5 of the configuration descriptor is the value that selects it. Only that value or
        // 0, which means unconfigured, is accepted; with no such byte, 1 is assumed.
        const uint8_t own = configurationDescriptor.size() > 5 ? configurationDescriptor[5] : 1;
        if (setup.isIn() || recipient != DEVICE || (value != 0 && value != own) || setup.wValue > 0xff)
            return false;
        configurationValue = value;
        // A (re)configuration resets every endpoint.
        for (const auto& [endpoint, info] : endpoints)
            clearEndpointHalt(endpoint);
        return true;
    }
    case GET_INTERFACE:
        if (!setup.isIn() || recipient != INTERFACE || !hasInterface(index))
            return false;
        in = {0};
        return true;
    case SET_INTERFACE:
        // One alternate setting per interface.
        if (setup.isIn() || recipient != INTERFACE || !hasInterface(index) || setup.wValue != 0)
            return false;
        // Only the endpoints of the selected interface lose their halt; those of other interfaces
        // keep theirs.
        for (const auto& [endpoint, info] : endpoints) {
            if (info.interfaceNumber == index)
                clearEndpointHalt(endpoint);
        }
        return true;
    default:
        return false;
    }
}

bool UsbDeviceBase::getDescriptor(const SetupPacket& setup, std::vector<uint8_t>& in)
{
    // wValue carries the descriptor type in its high byte and the index in the low one, so 0x0302
    // asks for string 2, the product name.
    const uint8_t type = static_cast<uint8_t>(setup.wValue >> 8);
    const uint8_t index = static_cast<uint8_t>(setup.wValue);
    switch (type) {
    case 1:
        in = deviceDescriptor;
        return true;
    case 2:
        if (index != 0)
            return false;
        in = configurationDescriptor;
        return true;
    case 3:
        // String 0 is not text but the list of language codes the other strings come in, here the
        // single code 0x0409.
        if (index == 0) {
            in = {4, 3, 0x09, 0x04}; // English (United States)
            return true;
        }
        if (index > 3)
            return false;
        in = stringDescriptor(index == 1   ? identity.manufacturer
                              : index == 2 ? identity.product
                                           : identity.serialNumber);
        return true;
    case 6: // device qualifier: only a high-speed device has one
        if (identity.speed < 2)
            return false;
        in = {10, 6, 0x00, 0x02, identity.deviceClass, identity.deviceSubClass, identity.deviceProtocol,
              identity.maxPacketSize0, 1, 0};
        return true;
    default:
        return false;
    }
}

bool UsbDeviceBase::hasInterface(uint8_t number) const
{
    return interfaces.count(number) != 0;
}

bool UsbDeviceBase::classRequest(const SetupPacket&, const uint8_t*, uint32_t, std::vector<uint8_t>&)
{
    return false;
}

// By default a descriptor request aimed at an interface stalls; a device that has such descriptors
// overrides this.
bool UsbDeviceBase::interfaceDescriptor(const SetupPacket&, std::vector<uint8_t>&)
{
    return false;
}

// --- Bulk and interrupt ------------------------------------------------------------

void UsbDeviceBase::bulkTransfer(uint32_t endpoint, uint32_t length, const uint8_t* outData,
                                 std::unique_ptr<TransferAnswer> answer)
{
    if (!answer)
        return;
    std::lock_guard<std::mutex> lock(mutex);
    // From here to the queueing, each refusal sends its answer and returns. The order matters: a
    // gone device or a halted endpoint does not use up a pending cancel count.
    if (goneStatus != 0)
        return answer->send(goneStatus, nullptr, 0);
    const uint8_t ep = static_cast<uint8_t>(endpoint);
    if (endpoint > 0xff || ep == 0 || endpoints.count(ep) == 0)
        return answer->send(kNoSuchEndpoint, nullptr, 0);
    if (haltedEndpoints.count(ep) != 0)
        return answer->send(kStall, nullptr, 0);
    auto cancel = cancels.find(ep);
    if (cancel != cancels.end() && cancel->second > 0) {
        // The entry is removed when its count reaches 0, so a counter that is present is still
        // owed to a later transfer.
        if (--cancel->second == 0)
            cancels.erase(cancel);
        return answer->send(kCancelled, nullptr, 0);
    }
    Transfer transfer;
    transfer.length = length;
    // Bit 7 of the address marks IN, so 0x02 carries data out and 0x81 does not. The bytes are
    // only pointed at for now, not copied.
    if ((ep & 0x80) == 0 && outData != nullptr) {
        transfer.out = OutBytes{outData, length};
        transfer.borrowed = true;
    }
    transfer.answer = std::move(answer);
    // The reference outlives service(): a std::map does not move its values when others are added,
    // and the lock keeps out released(), which clears the map.
    std::deque<Transfer>& queue = waiting[ep];
    queue.push_back(std::move(transfer));
    // Waiters need the mutex held here, so they look again only after this call ends. A transfer
    // that service() completes at once is therefore not seen as pending.
    waitingChanged.notify_all();
    service();
    // Nothing was queued meanwhile: if this transfer still waits, it is the
    // last, and the request's bytes are gone once this call returns.
    if (!queue.empty() && queue.back().borrowed) {
        Transfer& left = queue.back();
        // out is pointed at the heap buffer of kept, which stays put while the deque grows and
        // shrinks at its ends.
        left.kept.assign(left.out.begin(), left.out.end());
        left.out = OutBytes{left.kept.data(), left.kept.size()};
        left.borrowed = false;
    }
}

int32_t UsbDeviceBase::clearHalt(uint32_t endpoint)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (goneStatus != 0)
        return goneStatus;
    const uint8_t ep = static_cast<uint8_t>(endpoint);
    if (endpoint > 0xff || (ep != 0 && endpoints.count(ep) == 0))
        return kNoSuchEndpoint;
    // Halting emptied the queue and bulkTransfer adds nothing while the halt lasts, so clearing it
    // does not bring old transfers back.
    clearEndpointHalt(ep);
    service();
    return 0;
}

int32_t UsbDeviceBase::abortEndpoint(uint32_t endpoint)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (goneStatus != 0)
        return goneStatus;
    // An abort on an endpoint with nothing queued, or with an address out of range, still reports
    // success.
    if (endpoint <= 0xff)
        answerAll(static_cast<uint8_t>(endpoint), kCancelled);
    service();
    return 0;
}

int32_t UsbDeviceBase::portReset()
{
    std::lock_guard<std::mutex> lock(mutex);
    if (goneStatus != 0)
        return goneStatus;
    // answerAll() empties queues but neither adds nor removes map entries, which keeps this
    // iteration valid.
    for (auto& [endpoint, queue] : waiting)
        answerAll(endpoint, kCancelled);
    ++resets;
    backToPowerOn();
    return 0;
}

void UsbDeviceBase::released()
{
    std::lock_guard<std::mutex> lock(mutex);
    // Transfers are dropped here without sending an answer, unlike in portReset().
    waiting.clear();
    waitingChanged.notify_all();
    backToPowerOn();
}

// Shared by port reset and release, with the lock held. The gone status, pending cancel counts and
// the reset counter are left alone, so injected faults outlast a reset.
void UsbDeviceBase::backToPowerOn()
{
    haltedEndpoints.clear();
    stallNextControl = false;
    configurationValue = 0;
    remoteWakeup = false;
    resetState();
}

// --- Faults and observation -----------------------------------------------------------

void UsbDeviceBase::setGone(int32_t status)
{
    std::lock_guard<std::mutex> lock(mutex);
    // Coming back with 0 restores nothing else: halts and the configuration stay as they were.
    goneStatus = status;
    if (status == 0)
        return;
    for (auto& [endpoint, queue] : waiting)
        answerAll(endpoint, status);
}

void UsbDeviceBase::stall(uint8_t endpoint)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (endpoint == 0)
        stallNextControl = true;
    else if (endpoints.count(endpoint) != 0)
        halt(endpoint);
}

void UsbDeviceBase::cancelNext(uint8_t endpoint, int count)
{
    std::lock_guard<std::mutex> lock(mutex);
    // A waiting transfer takes the first cancel. With one waiting and a count of 3, it ends now
    // and 2 are stored for the next two bulkTransfer calls.
    if (count > 0 && head(endpoint) != nullptr) {
        finish(endpoint, kCancelled);
        --count;
    }
    if (count > 0)
        cancels[endpoint] += count;
    service();
}

bool UsbDeviceBase::halted(uint8_t endpoint) const
{
    std::lock_guard<std::mutex> lock(mutex);
    return haltedEndpoints.count(endpoint) != 0;
}

uint8_t UsbDeviceBase::configuration() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return configurationValue;
}

int UsbDeviceBase::portResets() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return resets;
}

size_t UsbDeviceBase::pendingTransfers(uint8_t endpoint) const
{
    std::lock_guard<std::mutex> lock(mutex);
    auto it = waiting.find(endpoint);
    // Transfers whose client has gone still count until head() next looks at the queue.
    return it == waiting.end() ? 0 : it->second.size();
}

bool UsbDeviceBase::waitForPending(uint8_t endpoint, size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex);
    return waitingChanged.wait_for(lock, timeout, [&] {
        auto it = waiting.find(endpoint);
        return it != waiting.end() && it->second.size() >= count;
    });
}

// --- Helpers for the devices ------------------------------------------------------------

UsbDeviceBase::Transfer* UsbDeviceBase::head(uint8_t endpoint)
{
    auto it = waiting.find(endpoint);
    if (it == waiting.end())
        return nullptr;
    std::deque<Transfer>& queue = it->second;
    // A transfer whose client has gone is dropped, so that it does not
    // swallow data meant for the next one.
    while (!queue.empty() && !queue.front().answer->wanted())
        queue.pop_front();
    return queue.empty() ? nullptr : &queue.front();
}

void UsbDeviceBase::finish(uint8_t endpoint, int32_t status, const uint8_t* data, uint32_t length)
{
    auto it = waiting.find(endpoint);
    if (it == waiting.end() || it->second.empty())
        return;
    // The answer goes out before the pop, because the queue entry owns the answer object.
    it->second.front().answer->send(status, data, length);
    it->second.pop_front();
    waitingChanged.notify_all();
}

void UsbDeviceBase::halt(uint8_t endpoint)
{
    // Marked before the waiting transfers are answered, so the endpoint already counts as halted
    // when their clients hear of it.
    haltedEndpoints.insert(endpoint);
    answerAll(endpoint, kStall);
}

void UsbDeviceBase::answerAll(uint8_t endpoint, int32_t status)
{
    // Each finish() removes one entry, so the loop ends once head() finds none left that is
    // wanted.
    while (head(endpoint) != nullptr)
        finish(endpoint, status);
    auto it = waiting.find(endpoint);
    if (it != waiting.end())
        it->second.clear();
    waitingChanged.notify_all();
}

void UsbDeviceBase::clearEndpointHalt(uint8_t endpoint)
{
    haltedEndpoints.erase(endpoint);
}

} // namespace hubsim

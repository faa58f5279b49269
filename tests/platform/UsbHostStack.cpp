/*
 * Plays the operating system's part against a simulated USB host controller, building the messages
 * and descriptor bytes that tests exchange with it. Bring-up and device calls go through send,
 * which waits for one answer per command, while waitConnected watches port state instead. A failed
 * step ends bringUp at once.
 */
#include "tests/platform/UsbHostStack.h"

namespace usbhosttest {

HostMessage command(uint8_t type, uint32_t data0, uint64_t data1)
{
    HostMessage m;
    m.control = HostMessage::kValid | type;
    m.data0 = data0;
    m.data1 = data1;
    return m;
}

std::vector<uint8_t> capabilities(unsigned ports)
{
    // Slot 0 is the header with the port count from bit 16 up, and slot p describes port p,
    // counted from 1. Two ports give three messages, the first word being 0x2C000.
    std::vector<uint8_t> list(kHostMessageSize * (1 + ports));
    putHostMessage(list.data(), HostMessage{0xC000u | (ports << 16), 0xC3, 0});
    for (unsigned p = 1; p <= ports; ++p)
        putHostMessage(list.data() + p * kHostMessageSize, HostMessage{0xC001u | (p << 16), 0x7D, 0});
    return list;
}

std::array<uint8_t, 7> endpointDescriptor(uint8_t address, uint8_t attributes, uint16_t maxPacket)
{
    return {7, 5, address, attributes, static_cast<uint8_t>(maxPacket), static_cast<uint8_t>(maxPacket >> 8), 0};
}

int HostStack::send(const HostMessage& message, HostAnswer* answer)
{
    // The caller's answer is written only after one arrived, so a timeout leaves it untouched.
    HostAnswer local;
    if (!host.command(message, local, timeout))
        return -1;
    if (answer != nullptr)
        *answer = local;
    return local.status;
}

bool HostStack::bringUp()
{
    if (send(command(kHostControllerPowerOn)) != kHostStatusSuccess ||
        send(command(kHostControllerStart)) != kHostStatusSuccess)
        return false;
    for (unsigned p = 1; p <= host.portCount(); ++p)
        if (send(portCommand(kHostPortPowerOn, static_cast<uint8_t>(p))) != kHostStatusSuccess)
            return false;
    return true;
}

bool HostStack::waitConnected(uint8_t port, bool connected)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (host.portState(port).connected == connected)
            return true;
        // The remaining time is worked out anew each round, so changes on other ports can't extend
        // the wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        PortChange change;
        if (left.count() <= 0 || !host.waitPortChange(change, left))
            return host.portState(port).connected == connected;
    }
}

uint8_t HostStack::createDevice(uint8_t port)
{
    HostAnswer answer;
    if (send(command(kHostDeviceCreate, port), &answer) != kHostStatusSuccess)
        return 0;
    // A timeout and a refusal both come back as address 0.
    return answer.deviceAddress;
}

int HostStack::destroyDevice(uint8_t deviceAddress)
{
    return send(command(kHostDeviceDestroy, deviceAddress));
}

} // namespace usbhosttest

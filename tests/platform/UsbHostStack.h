#pragma once
// Test helpers for the host-controller layer: the operating-system side of
// the simulated framework (the host's USB stack, as a sequence of commands
// and their answers) and the byte forms it exchanges. Shared by the tests of
// the layer and of the client driver.
#include "platform/usbhost/SimulatedHost.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <vector>

namespace usbhosttest {

// A command as the operating system posts it (valid bit set).
HostMessage command(uint8_t type, uint32_t data0 = 0, uint64_t data1 = 0);
inline HostMessage portCommand(uint8_t type, uint8_t port) { return command(type, port); }
inline HostMessage endpointCommand(uint8_t type, uint8_t device, uint8_t endpoint, uint64_t data1 = 0)
{
    return command(type, device | (static_cast<uint32_t>(endpoint) << 8), data1);
}

// The capability list of a controller with `ports` root ports, as the
// client driver writes it.
std::vector<uint8_t> capabilities(unsigned ports);

// An endpoint descriptor (7 bytes).
std::array<uint8_t, 7> endpointDescriptor(uint8_t address, uint8_t attributes, uint16_t maxPacket = 64);

// The host's USB stack, played against a SimulatedHost. Each step posts one
// command and waits for its answer; false when none came in time.
class HostStack {
public:
    explicit HostStack(SimulatedHost& host, std::chrono::milliseconds timeout = std::chrono::seconds(10))
        : host(host), timeout(timeout)
    {
    }

    // The answer's status, or -1 when no answer came.
    int send(const HostMessage& message, HostAnswer* answer = nullptr);

    // Power on and start the controller, then power every port. True when
    // each was answered with success.
    bool bringUp();
    // Waits until the port reports a connection (true) or timeout.
    bool waitConnected(uint8_t port, bool connected = true);
    // Device create on a port: the device address, 0 when refused.
    uint8_t createDevice(uint8_t port);
    int destroyDevice(uint8_t deviceAddress);

    SimulatedHost& host;
    std::chrono::milliseconds timeout;
};

} // namespace usbhosttest

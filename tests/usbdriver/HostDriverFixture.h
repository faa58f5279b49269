#pragma once
// The fixture of the tests of the client driver on the simulated host
// controller: the operating system's USB stack played by HostStack, the hubs
// by FakeHubAccess, the disk command by a fake diskutil on PATH.
#include "connection/DriverMessages.h"
#include "foundation/Payloads.h"
#include "foundation/ThreadEvents.h"
#include "platform/usbhost/HostStack.h"
#include "tests/support/EventPump.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MemoryApplication.h"
#include "tests/usbdriver/FakeHubAccess.h"
#include "tests/usbdriver/HookedHost.h"
#include "usbdriver/OSX11ClientDriver.h"

#include <gtest/gtest.h>

#include <wx/log.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace hostdriver {

using namespace usbhost;
using namespace std::chrono_literals;


using Bytes = std::vector<uint8_t>;

// The driver with its registries opened up for tests.
class TestDriver : public OSX11ClientDriver {
public:
    using OSX11ClientDriver::OSX11ClientDriver;

    void setNextRequestId(uint32_t id)
    {
        std::lock_guard<std::mutex> lock(pendingRequestsMutex);
        nextRequestId = id;
    }
    size_t pendingCount()
    {
        std::lock_guard<std::mutex> lock(pendingRequestsMutex);
        return pendingRequests.size();
    }
    // False when the device is not tracked as mass storage.
    bool massStorageRecord(uint16_t connectionId, uint32_t address, uint64_t& localAddress)
    {
        std::lock_guard<std::mutex> lock(massStorageMutex);
        const auto it = massStorageDevices.find(deviceKey(connectionId, address));
        if (it == massStorageDevices.end())
            return false;
        localAddress = it->second;
        return true;
    }
    bool inUse(uint16_t connectionId, uint32_t address)
    {
        std::lock_guard<std::mutex> lock(devicesInUseMutex);
        return devicesInUse.count(deviceKey(connectionId, address)) != 0;
    }
};

inline DriverTimeouts quickTimeouts()
{
    // Long enough that a loaded machine does not turn answers into
    // time-outs; the tests of time-outs choose their own.
    DriverTimeouts t;
    t.portReset = 5s;
    t.endpointReset = 300ms;
    t.control = 300ms;
    t.abort = 300ms;
    t.workerShutdown = 2s;
    return t;
}

// --- descriptors of a bound device ---

inline Bytes deviceDescriptor(uint8_t deviceClass, uint8_t configurations)
{
    return {18, 1, 0x00, 0x02, deviceClass, 0, 0, 64, 0x34, 0x12, 0x78, 0x56, 0x00, 0x01, 1, 2, 3, configurations};
}
inline Bytes configurationDescriptor(uint8_t interfaces) { return {9, 2, 32, 0, interfaces, 1, 0, 0x80, 50}; }
inline Bytes interfaceDescriptor(uint8_t interfaceClass) { return {9, 4, 0, 0, 2, interfaceClass, 6, 0x50, 0}; }
inline Bytes endpointBytes(uint8_t address) { return {7, 5, address, 2, 0, 2, 0}; }

inline Bytes join(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

inline Bytes memoryStick()
{
    return join({deviceDescriptor(0, 1), configurationDescriptor(1), interfaceDescriptor(8), endpointBytes(0x81),
                 endpointBytes(0x02)});
}
inline Bytes keyboard()
{
    return join({deviceDescriptor(0, 1), configurationDescriptor(1), interfaceDescriptor(3), endpointBytes(0x81)});
}

// MSG_DEVICE_BIND as the protocol handler passes it on: status 1, the
// speed byte, the descriptors.
inline MessagePtr bindMessage(uint32_t address, int8_t speed, const Bytes& descriptors)
{
    MessagePtr bind = newMessage(MSG_DEVICE_BIND, static_cast<uint32_t>(5 + descriptors.size()), address);
    putU32(bind.get() + 33, 1);
    bind.get()[37] = static_cast<uint8_t>(speed);
    std::copy(descriptors.begin(), descriptors.end(), bind.get() + 38);
    return bind;
}

class HostDriverTest : public ::testing::Test {
protected:
    static constexpr uint16_t kHub = 3;
    static constexpr uint16_t kOtherHub = 4;

    void SetUp() override
    {
        hubs.addConnection(kHub, 2, 0, 0);
        hubs.addConnection(kOtherHub, 2, 0, 0);
    }
    void TearDown() override
    {
        stack.stopEnumerating();
        hubs.setReplySink(nullptr);
        driver.reset();
        pumpEvents();
    }

    TestDriver& make(DriverTimeouts timeouts = quickTimeouts())
    {
        hubs.setReplySink(nullptr);
        driver = std::make_unique<TestDriver>(&app, &hubs, &trace, false, factory, &disks, timeouts);
        hubs.setReplySink([this](uint16_t connectionId, MessagePtr reply) {
            driver->driverTx(std::move(reply), connectionId);
        });
        return *driver;
    }

    // A bound driver whose controller the stack has powered and started,
    // with the given ports powered (all when none are given).
    void bringUp(std::vector<uint8_t> ports = {}, DriverTimeouts timeouts = quickTimeouts())
    {
        make(timeouts);
        ASSERT_TRUE(driver->bindToDriver(&app));
        if (ports.empty()) {
            ASSERT_TRUE(stack.bringUp());
            return;
        }
        ASSERT_EQ(stack.send(command(kHostControllerPowerOn)), kHostStatusSuccess);
        ASSERT_EQ(stack.send(command(kHostControllerStart)), kHostStatusSuccess);
        for (uint8_t p : ports)
            ASSERT_EQ(stack.send(portCommand(kHostPortPowerOn, p)), kHostStatusSuccess);
    }

    // The hubs answer every port reset with this status.
    void answerResets(int32_t status)
    {
        hubs.answer(MSG_PORT_RESET, [status](uint16_t, const uint8_t* request) {
            return buildStatusReply(MSG_PORT_RESET_ACK, msgTag(request), msgAddress(request), status);
        });
    }

    void bind(uint32_t address, int8_t speed = 2, const Bytes& descriptors = keyboard(), uint16_t connectionId = kHub)
    {
        driver->driverTx(bindMessage(address, speed, descriptors), connectionId);
    }
    void unbind(uint32_t address, uint16_t connectionId = kHub)
    {
        driver->driverTx(buildDeviceUnbind(address), connectionId);
    }
    bool waitAttached(uint8_t port, bool attached = true)
    {
        return waitUntil([&] { return driver->portInfo(port).attached == attached; });
    }
    MemoryApplication app;
    FakeHubAccess hubs;
    SimulatedHost host{8s};
    HookedHost hooked{host};
    // What the next driver made makes its controller with: set it to
    // &hooked to put hooks between the framework's steps and the driver's.
    HostControllerFactory* factory = &host;
    SystemDiskService disks{host.sharedRegistry(), 10s};
    HostStack stack{host, 20s};
    std::atomic<bool> trace{false};
    LogCapture log;
    std::unique_ptr<TestDriver> driver;
};


} // namespace hostdriver

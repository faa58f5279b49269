// The whole client against the simulated hub over loopback: connection,
// protocol handler, client driver, virtual host controller and the
// operating system's stack, with the hub's HID keyboard, loopback device and
// RAM disk bound, enumerated and used.
#include "tests/clientrig/BulkOnlyStorage.h"
#include "tests/clientrig/ClientRig.h"
#include "tests/hubsim/DriverPath.h"
#include "tests/hubsim/HidDevice.h"
#include "tests/hubsim/HubManagement.h"
#include "tests/hubsim/HubSimulator.h"
#include "tests/hubsim/LoopbackDevice.h"
#include "tests/hubsim/MassStorageDevice.h"
#include "tests/support/EventPump.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestData.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

using namespace std::chrono_literals;
using namespace usbhost;
using e2e::BulkOnlyStorage;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kLoopback = 1;
constexpr uint32_t kKeyboard = 2;
constexpr uint32_t kDisk = 3;

DriverTimeouts testTimeouts()
{
    DriverTimeouts timeouts;
    timeouts.abort = 1s; // a hub that has gone does not hold a teardown up for long
    return timeouts;
}

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        hub.devices().add(kLoopback, loopback);
        hub.devices().add(kKeyboard, keyboard);
        hub.devices().add(kDisk, disk);
    }

    void TearDown() override
    {
        if (rig)
            rig->stop();
        rig.reset();
        hub.stop();
        pumpEvents();
    }

    // The client, logged in to the hub (plain or TLS) with every device listed.
    void connect(e2e::RigOptions options = e2e::RigOptions(), bool tls = false, bool realTimeouts = false)
    {
        if (!realTimeouts && options.timeouts.abort == DriverTimeouts().abort)
            options.timeouts = testTimeouts();
        const uint16_t port = hub.listen("127.0.0.1", 0, tls);
        ASSERT_NE(port, 0);
        hubPort = port;
        rig = std::make_unique<e2e::ClientRig>(options);
        ASSERT_TRUE(rig->start(error)) << error;
        hubId = rig->connectHub("127.0.0.1", port, tls, error);
        ASSERT_NE(hubId, 0) << error;
        std::vector<DeviceEvent> listed;
        ASSERT_TRUE(rig->waitDevices(hubId, 3, listed, error)) << error;
    }

    EnumeratedDevice use(uint32_t address)
    {
        EnumeratedDevice device;
        EXPECT_TRUE(rig->useDevice(hubId, address, device, error)) << error;
        return device;
    }

    void expectDescribedAs(const EnumeratedDevice& device, const hubsim::SimUsbDevice& simulated)
    {
        const Bytes descriptors = simulated.descriptors();
        ASSERT_GE(descriptors.size(), 18u + 9u);
        EXPECT_TRUE(device.complete) << device.failure;
        EXPECT_EQ(device.deviceDescriptor, Bytes(descriptors.begin(), descriptors.begin() + 18));
        EXPECT_EQ(device.configuration, Bytes(descriptors.begin() + 18, descriptors.end()));
        EXPECT_EQ(device.vendorId, descriptors[8] | (descriptors[9] << 8));
        EXPECT_EQ(device.productId, descriptors[10] | (descriptors[11] << 8));
        EXPECT_EQ(device.manufacturer, simulated.manufacturer());
        EXPECT_EQ(device.product, simulated.product());
        EXPECT_EQ(device.serialNumber, simulated.serialNumber());
    }

    hubsim::HubSimulator hub;
    hubsim::HubManagement management{hub};
    std::shared_ptr<hubsim::LoopbackDevice> loopback = std::make_shared<hubsim::LoopbackDevice>();
    std::shared_ptr<hubsim::HidDevice> keyboard = std::make_shared<hubsim::HidDevice>();
    std::shared_ptr<hubsim::MassStorageDevice> disk = std::make_shared<hubsim::MassStorageDevice>(4u << 20);
    std::unique_ptr<e2e::ClientRig> rig;
    uint16_t hubId = 0;
    uint16_t hubPort = 0;
    std::string error;
};

} // namespace

TEST_F(EndToEnd, AKeyboardIsEnumeratedAndItsReportsAreRead)
{
    connect();
    const EnumeratedDevice device = use(kKeyboard);
    expectDescribedAs(device, *keyboard);
    EXPECT_EQ(keyboard->configuration(), device.configurationValue) << "SET_CONFIGURATION reached the device";
    const uint8_t in = findEndpoint(device, true, 3);
    ASSERT_EQ(in, hubsim::HidDevice::kInEndpoint);
    HostStack& stack = rig->stack();

    // The report descriptor, from the interface.
    Bytes report(hubsim::HidDevice::reportDescriptor().size());
    const TransferResult got = stack.control(device.address,
                                             ControlSetup{0x81, 6, 0x2200, 0, static_cast<uint16_t>(report.size())},
                                             report.data());
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(report, hubsim::HidDevice::reportDescriptor());

    // Polling: a read waits until a key is pressed.
    Bytes buffer(8, 0xEE);
    ASSERT_TRUE(stack.submit(device.address, in, buffer.data(), 8));
    EXPECT_EQ(stack.waitTransfer(device.address, in, 200ms).status, TransferResult::kNoCompletion);
    keyboard->queueReport(hubsim::HidDevice::keyReport(0x04));
    TransferResult result = stack.waitTransfer(device.address, in, 10s);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.length, 8u);
    EXPECT_EQ(buffer, hubsim::HidDevice::keyReport(0x04));

    // Reports queued ahead are read one per transfer, in order.
    for (uint8_t key : {0x05, 0x06, 0x00})
        keyboard->queueReport(hubsim::HidDevice::keyReport(key, 0x02));
    for (uint8_t key : {0x05, 0x06, 0x00}) {
        result = stack.transfer(device.address, in, buffer.data(), 8);
        ASSERT_TRUE(result.ok());
        EXPECT_EQ(buffer, hubsim::HidDevice::keyReport(key, 0x02));
    }

    ASSERT_TRUE(rig->stopUsingDevice(hubId, kKeyboard, error)) << error;
    EXPECT_EQ(rig->driver().getDevicesInUseCount(), 0);
    EXPECT_TRUE(rig->host().faults().empty());
}

namespace {

struct StorageCase {
    const char* name;
    long compressionLimit;
    bool tls;
};

class StorageEndToEnd : public EndToEnd, public ::testing::WithParamInterface<StorageCase> {};

} // namespace

TEST_P(StorageEndToEnd, ARamDiskRegionIsWrittenAndReadBack)
{
    const StorageCase& c = GetParam();
    e2e::RigOptions options;
    options.compressionLimit = c.compressionLimit;
    hubsim::SessionSettings settings = hub.defaults();
    settings.compressionLimit = static_cast<int32_t>(c.compressionLimit);
    hub.setDefaults(settings);
    TestCertificates certs;
    if (c.tls) {
        ASSERT_TRUE(certs.ok()) << certs.error;
        ASSERT_TRUE(hub.setTls({certs.serverCertFile, certs.serverKeyFile, "", certs.caCertFile}, &error)) << error;
        options.caFile = certs.caCertFile;
        options.clientCertFile = certs.clientCombinedFile;
    }
    connect(options, c.tls);
    const EnumeratedDevice device = use(kDisk);
    expectDescribedAs(device, *disk);
    const uint8_t out = findEndpoint(device, false, 2);
    const uint8_t in = findEndpoint(device, true, 2);
    ASSERT_EQ(out, hubsim::MassStorageDevice::kOutEndpoint);
    ASSERT_EQ(in, hubsim::MassStorageDevice::kInEndpoint);
    BulkOnlyStorage storage(rig->stack(), device.address, out, in);

    EXPECT_EQ(storage.maxLun(), 0);
    std::string identity;
    ASSERT_TRUE(storage.inquiry(identity)) << storage.failure;
    uint32_t lastBlock = 0, blockSize = 0;
    ASSERT_TRUE(storage.readCapacity(lastBlock, blockSize)) << storage.failure;
    EXPECT_EQ(lastBlock + 1, disk->blockCount());
    ASSERT_EQ(blockSize, hubsim::MassStorageDevice::kBlockSize);

    // Compressible and incompressible data, small and large transfers.
    struct Region {
        uint32_t block;
        uint16_t blocks;
        Bytes data;
    };
    const Region regions[] = {
        {1, 1, randomBytes(512, 1)},
        {100, 128, randomBytes(128 * 512, 2)},
        {1000, 2048, Bytes(2048 * 512, 0x5A)},
        {4000, 2048, randomBytes(2048 * 512, 3)},
    };
    for (const Region& region : regions) {
        SCOPED_TRACE(std::to_string(region.blocks) + " blocks at " + std::to_string(region.block));
        ASSERT_TRUE(storage.write10(region.block, region.blocks, blockSize, region.data.data())) << storage.failure;
        EXPECT_EQ(disk->readDisk(uint64_t(region.block) * blockSize, region.data.size()), region.data);
        Bytes back(region.data.size(), 0);
        ASSERT_TRUE(storage.read10(region.block, region.blocks, blockSize, back.data())) << storage.failure;
        EXPECT_EQ(back, region.data);
    }
    // What the host wrote beside it is untouched.
    EXPECT_EQ(disk->readDisk(0, 512), Bytes(512, 0));

    ASSERT_TRUE(rig->stopUsingDevice(hubId, kDisk, error)) << error;
    EXPECT_TRUE(rig->host().faults().empty());
}

INSTANTIATE_TEST_SUITE_P(Transports, StorageEndToEnd,
                         ::testing::Values(StorageCase{"PlainUncompressed", -1, false},
                                           StorageCase{"PlainCompressed", 384, false},
                                           StorageCase{"PlainCompressingEverything", 0, false},
                                           StorageCase{"Tls", 384, true}),
                         [](const ::testing::TestParamInfo<StorageCase>& info) { return info.param.name; });

TEST_F(EndToEnd, AStalledEndpointIsClearedAndUsedAgain)
{
    connect();
    const EnumeratedDevice device = use(kDisk);
    const uint8_t out = findEndpoint(device, false, 2);
    const uint8_t in = findEndpoint(device, true, 2);
    HostStack& stack = rig->stack();

    // Bulk IN halted at the device: the read stalls, the endpoint halts here
    // too, and the clear halt reaches the device through the hub.
    disk->stall(in);
    Bytes buffer(13);
    EXPECT_EQ(stack.transfer(device.address, in, buffer.data(), 13).status, kHostStatusStall);
    EXPECT_EQ(rig->host().endpointState(device.address, in), kHostEndpointHalted);
    ASSERT_TRUE(stack.recoverHalt(device.address, in));
    EXPECT_FALSE(disk->halted(in));
    BulkOnlyStorage storage(stack, device.address, out, in);
    std::string identity;
    EXPECT_TRUE(storage.inquiry(identity)) << storage.failure;

    // A request the device does not know stalls endpoint 0, which the stack
    // resets; the next request goes through.
    Bytes unknown(5);
    EXPECT_EQ(stack.control(device.address, ControlSetup{0x80, 6, 0x0F00, 0, 5}, unknown.data()).status,
              kHostStatusStall);
    Bytes descriptor;
    EXPECT_TRUE(stack.getDescriptor(device.address, 1, 0, 0, descriptor, 18).ok());
    EXPECT_EQ(descriptor, device.deviceDescriptor);
}

TEST_F(EndToEnd, APendingReadIsAbortedAndTheEndpointGoesOn)
{
    connect();
    const EnumeratedDevice device = use(kLoopback);
    const uint8_t out = findEndpoint(device, false, 2);
    const uint8_t in = findEndpoint(device, true, 2);
    HostStack& stack = rig->stack();

    Bytes waiting(64, 0xEE);
    ASSERT_TRUE(stack.submit(device.address, in, waiting.data(), 64));
    ASSERT_TRUE(loopback->waitForPending(in, 1, 10s)) << "the read waits at the device";
    ASSERT_TRUE(stack.abortTransfers(device.address, in));
    const TransferResult aborted = stack.waitTransfer(device.address, in, 5s);
    EXPECT_EQ(aborted.status, kHostStatusStopped);
    EXPECT_EQ(waiting, Bytes(64, 0xEE));
    EXPECT_EQ(loopback->pendingTransfers(in), 0u) << "the hub aborted it too";

    // Nothing was lost or left behind.
    Bytes sent = randomBytes(64, 9), back(64);
    ASSERT_TRUE(stack.transfer(device.address, out, sent.data(), 64).ok());
    const TransferResult read = stack.transfer(device.address, in, back.data(), 64);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read.length, 64u);
    EXPECT_EQ(back, sent);
}

TEST_F(EndToEnd, ADeviceThatGoesMidTransferEndsItsTransfers)
{
    connect();
    const EnumeratedDevice device = use(kKeyboard);
    HostStack& stack = rig->stack();
    Bytes buffer(8);
    ASSERT_TRUE(stack.submit(device.address, 0x81, buffer.data(), 8));
    ASSERT_TRUE(keyboard->waitForPending(0x81, 1, 10s));
    keyboard->setGone(-19);
    EXPECT_EQ(stack.waitTransfer(device.address, 0x81, 10s).status, kHostStatusOffline);
    Bytes descriptor(18);
    EXPECT_EQ(stack.control(device.address, ControlSetup{0x80, 6, 0x0100, 0, 18}, descriptor.data()).status,
              kHostStatusOffline);
    keyboard->setGone(0);
    ASSERT_TRUE(rig->stopUsingDevice(hubId, kKeyboard, error)) << error;
}

TEST_F(EndToEnd, TheHubTakingTheDeviceAwayUnplugsIt)
{
    connect();
    const EnumeratedDevice device = use(kKeyboard);
    const uint8_t port = rig->portOf(hubId, kKeyboard);
    ASSERT_NE(port, 0);
    HostStack& stack = rig->stack();
    Bytes buffer(8);
    ASSERT_TRUE(stack.submit(device.address, 0x81, buffer.data(), 8));
    ASSERT_TRUE(keyboard->waitForPending(0x81, 1, 10s));

    // The read ends as the device leaves: stopped, or with nothing to report
    // when the stack had already dropped the leaving device's endpoint.
    auto read = std::async(std::launch::async, [&] { return stack.waitTransfer(device.address, 0x81, 10s); });
    ASSERT_TRUE(management.kickOff(kKeyboard));
    EXPECT_TRUE(pumpEventsUntil([&] { return stack.deviceOnPort(port) == 0; }, 10s));
    const TransferResult ended = read.get();
    EXPECT_TRUE(ended.status == kHostStatusStopped || ended.status == TransferResult::kNoCompletion) << ended.status;
    EXPECT_TRUE(pumpEventsUntil([&] { return rig->driver().getDevicesInUseCount() == 0; }, 10s));
    EXPECT_FALSE(rig->host().deviceExists(device.address));

    // It can be used again.
    const EnumeratedDevice again = use(kKeyboard);
    EXPECT_TRUE(again.complete);
}

// The hub loses the device at the first request of its enumeration (the
// port reset, which it never answers): the use ends as soon as the device or
// its connection is gone, with that cause, not when its step times out.
// Each way on a client of its own: a device create that came just as its
// port went gets no answer, and holds the USB stack for its time-out.
TEST_F(EndToEnd, AUseEndsWithTheDeviceLostDuringItsEnumeration)
{
    connect();
    hubsim::cutDriverPath(hub); // resets the connection in the middle of its answer
    EnumeratedDevice device;
    EXPECT_FALSE(rig->useDevice(hubId, kLoopback, device, error));
    EXPECT_EQ(error, e2e::ClientRig::kConnectionClosedError);
}

TEST_F(EndToEnd, AUseEndsWhenTheHubTakesTheDeviceBackDuringItsEnumeration)
{
    connect();
    const hubsim::MessageHandler takeBack = [&](hubsim::HubSession&, const uint8_t* m) {
        management.kickOff(msgAddress(m));
    };
    hub.setHandler(MSG_PORT_RESET, takeBack);
    hub.setHandler(MSG_PORT_RESET_V2, takeBack);
    EnumeratedDevice device;
    EXPECT_FALSE(rig->useDevice(hubId, kLoopback, device, error));
    EXPECT_EQ(error, "the hub took device 1 back before it was enumerated");
}

TEST_F(EndToEnd, StoppingUseDuringTrafficEndsTheTrafficCleanly)
{
    connect();
    const EnumeratedDevice device = use(kLoopback);
    const uint8_t out = findEndpoint(device, false, 2);
    const uint8_t in = findEndpoint(device, true, 2);
    HostStack& stack = rig->stack();

    std::atomic<int> rounds{0};
    std::atomic<int> lastStatus{kHostStatusSuccess};
    std::thread traffic([&] {
        Bytes sent = randomBytes(4096, 4), back(4096);
        for (;;) {
            TransferResult result = stack.transfer(device.address, out, sent.data(), 4096);
            if (result.ok())
                result = stack.transfer(device.address, in, back.data(), 4096);
            if (!result.ok()) {
                lastStatus = result.status;
                return;
            }
            ++rounds;
        }
    });
    ASSERT_TRUE(pumpEventsUntil([&] { return rounds >= 20 || lastStatus != kHostStatusSuccess; }, 20s));
    EXPECT_TRUE(rig->stopUsingDevice(hubId, kLoopback, error)) << error;
    traffic.join();
    EXPECT_GE(rounds.load(), 20);
    EXPECT_NE(lastStatus.load(), kHostStatusSuccess);
    EXPECT_EQ(rig->driver().getDevicesInUseCount(), 0);

    // The device comes back whole.
    const EnumeratedDevice again = use(kLoopback);
    Bytes sent = randomBytes(512, 5), back(512);
    ASSERT_TRUE(stack.transfer(again.address, out, sent.data(), 512).ok());
    const TransferResult read = stack.transfer(again.address, in, back.data(), 512);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read.length, 512u);
    EXPECT_EQ(back, sent);
}

// A hub that vanishes (its connection reset) while a read waits at one of
// the device's two endpoints: with the driver's real time-outs, nothing
// waits for answers that cannot come. The device leaves at once, the read
// ends, the stack's commands for other ports are answered meanwhile, and
// the hub's next connection gives the device again, cycle after cycle.
TEST_F(EndToEnd, DevicesOfAVanishedHubLeaveAtOnceAndComeBackWithIt)
{
    connect(e2e::RigOptions(), false, true);
    ASSERT_EQ(rig->driver().getTimeouts().abort, DriverTimeouts().abort) << "the real time-outs";
    HostStack& stack = rig->stack();
    for (int cycle = 0; cycle < 10; ++cycle) {
        SCOPED_TRACE(cycle);
        if (cycle > 0) {
            hubId = rig->connectHub("127.0.0.1", hubPort, false, error);
            ASSERT_NE(hubId, 0) << error;
            std::vector<DeviceEvent> listed;
            ASSERT_TRUE(rig->waitDevices(hubId, 3, listed, error)) << error;
        }
        const EnumeratedDevice device = use(kLoopback);
        ASSERT_TRUE(device.complete) << device.failure;
        const uint8_t out = findEndpoint(device, false, 2);
        const uint8_t in = findEndpoint(device, true, 2);
        const uint8_t port = rig->portOf(hubId, kLoopback);
        ASSERT_NE(port, 0);
        Bytes sent = randomBytes(512, cycle), back(512);
        ASSERT_TRUE(stack.transfer(device.address, out, sent.data(), 512).ok());
        ASSERT_TRUE(stack.transfer(device.address, in, back.data(), 512).ok());
        Bytes waiting(64);
        ASSERT_TRUE(stack.submit(device.address, in, waiting.data(), 64));
        ASSERT_TRUE(loopback->waitForPending(in, 1, 10s));

        auto session = hub.sessions().back();
        const auto vanished = std::chrono::steady_clock::now();
        session->reset();
        // Another port's command goes through the framework's queue meanwhile.
        const uint8_t other = port == 15 ? 14 : 15;
        std::atomic<bool> answered{false};
        std::chrono::steady_clock::duration statusTook{};
        std::thread status([&] {
            std::this_thread::sleep_for(100ms);
            const auto asked = std::chrono::steady_clock::now();
            stack.send(portCommand(kHostPortStatus, other));
            statusTook = std::chrono::steady_clock::now() - asked;
            answered = true;
        });
        // The main thread goes on delivering events, as the program's does.
        auto read = std::async(std::launch::async, [&] { return stack.waitTransfer(device.address, in, 10s); });
        EXPECT_TRUE(pumpEventsUntil(
            [&] {
                return read.wait_for(0s) == std::future_status::ready && stack.deviceOnPort(port) == 0 &&
                       answered.load();
            },
            10s));
        // Ended, not waiting: with a failure status, or, when the stack had
        // already dropped the leaving device's endpoints, with nothing.
        const TransferResult ended = read.get();
        EXPECT_FALSE(ended.ok());
        status.join();
        EXPECT_LT(std::chrono::steady_clock::now() - vanished, 1500ms) << "the device left late";
        EXPECT_LT(statusTook, 500ms) << "the other port's command waited";
        EXPECT_TRUE(pumpEventsUntil([&] { return rig->driver().getDevicesInUseCount() == 0; }, 10s));
    }
    EXPECT_TRUE(rig->host().faults().empty());
}

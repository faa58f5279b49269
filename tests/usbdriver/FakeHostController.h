#pragma once
// The local driver's side of the ClientDriver boundary, as a platform driver
// uses it: a driver thread that takes the driver queue until a stop entry
// (entering bound devices, removing unbound ones, taking replies), and a
// record of every virtual operation the base calls. The real host
// controller replaces it; the contract between the two is ClientDriver's.
// The connection tests use it as the driver that the protocol handlers feed.
#include "usbdriver/ClientDriver.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class FakeHostController : public ClientDriver {
public:
    // One entry that the driver thread took.
    struct Taken {
        uint16_t connectionId = 0;
        std::vector<uint8_t> bytes; // the whole message
        // For MSG_DEVICE_UNBIND: devices of its connection still in use
        // when the thread, holding devicesInUseMutex, removed this one.
        int devicesOfConnectionLeft = -1;
        uint8_t type() const { return bytes[0]; }
        uint32_t address() const { return msgAddress(bytes.data()); }
        uint64_t tag() const { return msgTag(bytes.data()); }
    };

    FakeHostController(Application* app, HubAccess* hubs, const std::atomic<bool>* traceMessages);
    // Stops the thread when a test did not.
    ~FakeHostController() override;

    bool bindToDriver(Application* app) override;
    void unbindFromDriver() override;
    void prepareDeviceRemoval(uint32_t serverAddress, uint16_t connectionId) override;
    void onSetDebugLevel(wxThreadEvent& event) override;
    void onDriverCommand(wxThreadEvent& event) override;
    void setDeviceLocalAddress(MessagePtr message, uint16_t connectionId) override;

    // Queues a successful MSG_DEVICE_BIND, as the protocol handler passes it.
    void queueDeviceBind(uint16_t connectionId, uint32_t address);
    // Gives a device in use its local id, as a platform driver that knows it.
    void setLocalId(uint16_t connectionId, uint32_t address, uint16_t localId);
    bool isInUse(uint16_t connectionId, uint32_t address);

    bool waitForTaken(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    std::vector<Taken> taken() const;
    // The oldest taken entry that take has not returned yet, waiting for one
    // up to timeout; none when none came.
    std::optional<Taken> take(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Waits on the base's login condition until a driver version arrived.
    bool waitForLogin(std::chrono::milliseconds timeout);
    bool threadRunning() const { return driverThread.joinable(); }

    // Devices that MSG_CONNECTION_CLOSED still found in use and removed.
    std::atomic<size_t> stragglers{0};
    bool failBind = false;
    int unbindCalls = 0;
    struct Removal {
        uint32_t address;
        uint16_t connectionId;
        std::chrono::steady_clock::time_point when;
    };
    std::vector<Removal> removals; // main thread only
    std::vector<int> debugLevels;
    std::vector<wxString> commands;
    // address, connection id, local address
    struct LocalAddress {
        uint32_t address;
        uint16_t connectionId;
        uint32_t localAddress;
    };
    std::vector<LocalAddress> localAddresses;

private:
    void driverThreadRoutine();
    int handleEntry(const DriverQueueEntry& entry);

    mutable std::mutex takenMutex;
    std::condition_variable takenCondition;
    std::vector<Taken> takenEntries;
    size_t handedOut = 0; // by take
};

#pragma once
// The client's real path, wired as the engine wires it but without the
// engine: configuration in memory, the connection manager with its driver
// slot, the client driver on the simulated host controller, and the
// operating system's USB stack that enumerates what the driver presents.
// The requests the engine would make (use and stop using a device, stop the
// driver, shut down) are queued here as the engine queues them.
//
//   e2e::ClientRig rig;
//   std::string error;
//   uint16_t hub = rig.start(error) ? rig.connectHub("127.0.0.1", port, error) : 0;
//   usbhost::EnumeratedDevice device;
//   rig.useDevice(hub, 2, device, error);
//   rig.stack().transfer(device.address, 0x81, buffer, 8);
//
// Used by the end-to-end tests and by qxbench. Every member runs on the main
// thread (the one that owns wxTheApp) and keeps delivering thread events
// while it waits; transfers through stack() may run on any thread.
#include "connection/ClientDriverSlot.h"
#include "foundation/Payloads.h"
#include "platform/usbhost/HostStack.h"
#include "tests/support/EventPump.h"
#include "tests/support/MemoryApplication.h"
#include "usbdriver/OSX11ClientDriver.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class ConnectionManager;

namespace e2e {

struct RigOptions {
    // "/Transport/CompressionLimit": messages longer than this are offered
    // to LZ4; negative: nothing is compressed.
    long compressionLimit = 384;
    // TLS: the CA that signed the hub and one file holding the client's
    // certificate followed by its key ("/General/SSLCAFile", "/General/SSLClientCert").
    std::string caFile;
    std::string clientCertFile;
    DriverTimeouts timeouts;
    // How long each step may take.
    std::chrono::milliseconds stepTimeout{std::chrono::seconds(20)};
};

class ClientRig {
public:
    explicit ClientRig(RigOptions options = RigOptions());
    // Shuts down what is still running.
    ~ClientRig();
    ClientRig(const ClientRig&) = delete;
    ClientRig& operator=(const ClientRig&) = delete;

    // The connection manager, the driver bound to a new controller, the
    // stack's controller and ports up and enumerating. False with error set.
    bool start(std::string& error);
    // Reports a hub as a lookup service would and waits until it is logged
    // in; its connection id, or 0 with error set.
    uint16_t connectHub(const std::string& host, int port, bool tls, std::string& error);
    // Waits until the hub has listed at least count devices; what it listed
    // last of each, in address order.
    bool waitDevices(uint16_t connectionId, size_t count, std::vector<DeviceEvent>& out, std::string& error);
    // Waits until the hub has listed the device at address; what it listed
    // last of it.
    bool waitDevice(uint16_t connectionId, uint32_t address, DeviceEvent& out, std::string& error);
    // The connection has closed. Every wait above ends early when its
    // connection closes, with kConnectionClosedError as its error.
    bool connectionClosed(uint16_t connectionId) const;
    static constexpr const char* kConnectionClosedError = "hub closed the connection";
    // Asks the hub for a device and waits until it is bound, on a port and
    // enumerated by the stack. False with error set; at once when the
    // device's port is detached or its connection closes meanwhile.
    bool useDevice(uint16_t connectionId, uint32_t address, usbhost::EnumeratedDevice& out, std::string& error);
    // Asks the hub to release the device and waits until the hub has and the
    // device has left its port.
    bool stopUsingDevice(uint16_t connectionId, uint32_t address, std::string& error);
    // The local port of a device in use, 0 when it has none.
    uint8_t portOf(uint16_t connectionId, uint32_t address);
    // The ordered stop: the driver (every device leaves), then every
    // connection, as the engine runs it. Idempotent.
    void stop();

    usbhost::HostStack& stack() { return *hostStack; }
    OSX11ClientDriver& driver() { return *clientDriver; }
    MemoryApplication& application() { return app; }
    SimulatedHost& host() { return simulatedHost; }

private:
    // The newest bind answer for the device among the answers from index
    // from on; -1: none.
    int bindResult(uint16_t connectionId, uint32_t address, size_t from) const;
    // Whether the hub released the device since it was last taken into use.
    bool unbound(uint16_t connectionId, uint32_t address) const;

    const RigOptions options;
    MemoryApplication app;
    SimulatedHost simulatedHost;
    std::unique_ptr<usbhost::HostStack> hostStack;
    ClientDriverSlot slot;
    std::atomic<bool> trace{false};
    std::unique_ptr<ConnectionManager> manager;
    std::unique_ptr<OSX11ClientDriver> clientDriver;
    bool bound = false;

    // Bound before the manager and the driver: it sees what they let go on.
    EventRecorder events{{EVT_CONNECTION_STATE, EVT_DEVICE_STATE, EVT_BIND_ACK, EVT_UNBIND_ACK, EVT_SHUTDOWN}};
    // Per device in use (connection id, address): the unbind answers that
    // had come when it was taken into use.
    std::map<std::pair<uint16_t, uint32_t>, size_t> unbindsBeforeUse;
    // Waits for done, giving up early when the connection closes; false and
    // error (what, or the closing cause) otherwise.
    bool waitStep(uint16_t connectionId, const std::function<bool()>& done, const std::string& what,
                  std::string& error);
};

} // namespace e2e

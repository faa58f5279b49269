/*
 * Runs the client's connection manager and USB driver against a simulated host controller and an
 * operating system stack on top of it, so that tests can use a hub's devices. Requests are posted
 * as events. The answers are recorded, and each step pumps the event loop until the records, the
 * driver's ports or the stack show what it waits for. start comes first, then connectHub, whose id
 * the device methods need; stop ends everything. The records only grow, so a step that could
 * mistake an old answer for its own first notes how many there were.
 */
#include "tests/clientrig/ClientRig.h"

#include "connection/ConnectionManager.h"
#include "connection/TCPTransport.h"
#include "foundation/ThreadEvents.h"

#include <wx/log.h>

#include <algorithm>

namespace e2e {

namespace {

// How long the simulated framework lets a command go unanswered before it
// calls it a fault: longer than any wait of the driver.
constexpr std::chrono::seconds kAnswerBound{30};

} // namespace

ClientRig::ClientRig(RigOptions rigOptions) : options(std::move(rigOptions)), simulatedHost(kAnswerBound)
{
    hostStack = std::make_unique<usbhost::HostStack>(simulatedHost, options.stepTimeout);
    hostStack->enumerateDevices = true;
}

ClientRig::~ClientRig()
{
    stop();
}

// Looks through the whole record, so an id that closed once counts as closed from then on.
bool ClientRig::connectionClosed(uint16_t connectionId) const
{
    for (const ConnectionEvent& state : events.payloads<ConnectionEvent>(EVT_CONNECTION_STATE))
        if (state.connectionId == connectionId && state.state == CONN_STATE_CLOSED)
            return true;
    return false;
}

// done is asked before the connection, so a step that was achieved just as the connection closed
// still succeeds. A close ends the wait early with its own error; what is used only for a timeout.
// On success error is left untouched.
bool ClientRig::waitStep(uint16_t connectionId, const std::function<bool()>& done, const std::string& what,
                         std::string& error)
{
    bool closed = false;
    const bool reached = pumpEventsUntil(
        [&] {
            if (done())
                return true;
            closed = connectionClosed(connectionId);
            return closed;
        },
        options.stepTimeout);
    if (reached && !closed)
        return true;
    error = closed ? kConnectionClosedError : what;
    return false;
}

bool ClientRig::start(std::string& error)
{
    // Written before the manager and the driver exist, so that anything they read while being
    // constructed is already the rig's choice.
    app.configWriteString("/General/AutoRefreshLookupPeriod", "3600");
    app.configWriteBool("/General/AutoFind", false);
    app.configWriteString("/Transport/CompressionLimit", wxString::Format("%ld", options.compressionLimit));
    if (!options.caFile.empty())
        app.configWriteString("/General/SSLCAFile", options.caFile);
    if (!options.clientCertFile.empty())
        app.configWriteString("/General/SSLClientCert", options.clientCertFile);

    // The manager and the driver need each other. The manager is built on slot, the driver is
    // given the manager, and slot receives the driver once it is bound.
    manager = std::make_unique<ConnectionManager>(&app, slot);
    clientDriver = std::make_unique<OSX11ClientDriver>(&app, manager.get(), &trace, false, &simulatedHost, nullptr,
                                                       options.timeouts);
    if (!clientDriver->bindToDriver(&app)) {
        error = "the client driver could not be bound to a host controller";
        return false;
    }
    // Set before the stack starts: if that fails, stop must still shut down a bound driver.
    bound = true;
    slot = clientDriver.get();
    if (!hostStack->start()) {
        error = "the operating system's stack could not start the controller and its ports";
        return false;
    }
    return true;
}

uint16_t ClientRig::connectHub(const std::string& host, int port, bool tls, std::string& error)
{
    // Only this connection's states count: earlier hubs logged in too.
    const size_t before = events.count(EVT_CONNECTION_STATE);
    postPayloadEvent(EVT_HUB_FOUND,
                     LookupStateChangePayload(new TCPTransport(-1, &app, wxString::FromUTF8(host), port, tls), nullptr, ""));
    uint16_t id = 0;
    bool closed = false;
    pumpEventsUntil(
        [&] {
            const std::vector<ConnectionEvent> states = events.payloads<ConnectionEvent>(EVT_CONNECTION_STATE);
            for (size_t i = before; i < states.size(); ++i) {
                // The login is one flag among others in the state, hence the bit test, while a
                // close is compared as a whole value. An id of 0 stands for no login yet and is
                // also what a failure returns.
                if ((states[i].state & CONN_STATE_LOGGED_IN) != 0)
                    id = states[i].connectionId;
                closed = closed || states[i].state == CONN_STATE_CLOSED;
            }
            return id != 0 || closed;
        },
        options.stepTimeout);
    if (id == 0)
        error = closed ? "the connection to " + host + ":" + std::to_string(port) + " closed before its login"
                       : "no login to " + host + ":" + std::to_string(port) + " in time";
    return id;
}

namespace {
// What a hub listed last of each device, gone ones left out.
std::map<uint32_t, DeviceEvent> listedDevices(const EventRecorder& events, uint16_t connectionId)
{
    // Replays the records in order. A device listed, gone and listed again appears once, with its
    // last event; state 0 is what removes it.
    std::map<uint32_t, DeviceEvent> latest;
    for (const DeviceEvent& device : events.payloads<DeviceEvent>(EVT_DEVICE_STATE))
        if (device.connectionId == connectionId) {
            if (device.state == 0)
                latest.erase(device.address);
            else
                latest[device.address] = device;
        }
    return latest;
}
} // namespace

bool ClientRig::waitDevices(uint16_t connectionId, size_t count, std::vector<DeviceEvent>& out, std::string& error)
{
    std::map<uint32_t, DeviceEvent> latest;
    // The empty text makes error empty after a timeout, which is the sign to build the message
    // below from the final number of devices. A closed connection keeps its own error. count is a
    // minimum, and out is filled, in order of address, even when the wait fails.
    const bool listed = waitStep(
        connectionId,
        [&] {
            latest = listedDevices(events, connectionId);
            return latest.size() >= count;
        },
        "", error);
    out.clear();
    for (const auto& entry : latest)
        out.push_back(entry.second);
    if (!listed && error.empty())
        error = "the hub listed " + std::to_string(latest.size()) + " devices, not " + std::to_string(count);
    return listed;
}

bool ClientRig::waitDevice(uint16_t connectionId, uint32_t address, DeviceEvent& out, std::string& error)
{
    return waitStep(
        connectionId,
        [&] {
            const std::map<uint32_t, DeviceEvent> latest = listedDevices(events, connectionId);
            const auto it = latest.find(address);
            if (it == latest.end())
                return false;
            out = it->second;
            return true;
        },
        "the hub lists no device " + std::to_string(address), error);
}

int ClientRig::bindResult(uint16_t connectionId, uint32_t address, size_t from) const
{
    const std::vector<BindAckEvent> binds = events.payloads<BindAckEvent>(EVT_BIND_ACK);
    // Goes backwards, so the newest answer wins. i is one past the element looked at, which keeps
    // the unsigned index from passing below 0: with 5 records and from = 3, elements 4 and 3 are
    // examined. -1 means no answer yet.
    for (size_t i = binds.size(); i > from; --i)
        if (binds[i - 1].connectionId == connectionId && binds[i - 1].address == address)
            return binds[i - 1].result;
    return -1;
}

bool ClientRig::unbound(uint16_t connectionId, uint32_t address) const
{
    // Starts at the mark that useDevice left for this device, or at the beginning when there is
    // none. Without it, the release that ended an earlier use would count for the present one.
    // Acknowledgements with a negative status are passed over.
    const auto before = unbindsBeforeUse.find({connectionId, address});
    const size_t from = before != unbindsBeforeUse.end() ? before->second : 0;
    const std::vector<UnbindAckEvent> unbinds = events.payloads<UnbindAckEvent>(EVT_UNBIND_ACK);
    return std::any_of(unbinds.begin() + static_cast<std::ptrdiff_t>(std::min(from, unbinds.size())), unbinds.end(),
                       [&](const UnbindAckEvent& ack) {
                           return ack.connectionId == connectionId && ack.address == address && ack.status >= 0;
                       });
}

uint8_t ClientRig::portOf(uint16_t connectionId, uint32_t address)
{
    // Ports count from 1, which leaves 0 to mean that the device has none. kVirtualPortCount has
    // to stay below 255, or p would wrap and the loop never end.
    for (uint8_t p = 1; p <= kVirtualPortCount; ++p) {
        const VirtualPortInfo port = clientDriver->portInfo(p);
        if (port.attached && port.connectionId == connectionId && port.serverAddress == address)
            return p;
    }
    return 0;
}

bool ClientRig::useDevice(uint16_t connectionId, uint32_t address, usbhost::EnumeratedDevice& out,
                          std::string& error)
{
    // Only answers to this use count.
    const size_t bindsBefore = events.count(EVT_BIND_ACK);
    // Noted before the request is posted, so that its answers lie past the mark. The entry
    // outlives this call, because stopUsingDevice relies on it through unbound.
    unbindsBeforeUse[{connectionId, address}] = events.count(EVT_UNBIND_ACK);
    postPayloadEvent(EVT_PERFORM_USE_DEVICE, QualifiedAddressPayload(address, connectionId));
    if (!waitStep(connectionId, [&] { return bindResult(connectionId, address, bindsBefore) >= 0; },
                  "the hub did not answer the use of device " + std::to_string(address), error))
        return false;
    const int result = bindResult(connectionId, address, bindsBefore);
    if (result != 0) {
        error = "the hub refused device " + std::to_string(address) + " (result " + std::to_string(result) + ")";
        return false;
    }
    // The device cannot come any more once the hub took it back or its port
    // was detached (so also when its connection closed): each step gives up
    // on it at once. Looked at without waiting, so that events go on being
    // delivered.
    uint8_t port = 0;
    bool lost = false;
    const auto gone = [&] {
        // lost stays true once set. A port of 0 is no loss, as the device may simply not have been
        // given one yet.
        lost = lost || unbound(connectionId, address) || (port != 0 && portOf(connectionId, address) != port);
        return lost;
    };
    // Both waits also end when the device is lost, so reached alone is not success. The second
    // text is put together only after the first wait has ended, and therefore names the port that
    // was found.
    const bool reached =
        waitStep(connectionId, [&] { return gone() || (port = portOf(connectionId, address)) != 0; },
                 "device " + std::to_string(address) + " got no local port", error) &&
        waitStep(
            connectionId,
            [&] { return gone() || (hostStack->deviceOnPort(port) != 0 && hostStack->enumerated(port, out)); },
            "device " + std::to_string(address) + " on port " + std::to_string(port) + " was not enumerated", error);
    if (!reached)
        return false;
    // An enumeration that ended in failure also ends the wait, with complete unset and failure
    // naming the step.
    if (!lost && out.complete)
        return true;
    // A connection that closed is the cause of what failed after it.
    if (connectionClosed(connectionId))
        error = kConnectionClosedError;
    else if (lost)
        error = "the hub took device " + std::to_string(address) + " back before it was enumerated";
    else
        error = "enumeration of device " + std::to_string(address) + " failed at its " + out.failure;
    return false;
}

bool ClientRig::stopUsingDevice(uint16_t connectionId, uint32_t address, std::string& error)
{
    // Read before the request, since the port can no longer be found from the address once the
    // device has left it.
    const uint8_t port = portOf(connectionId, address);
    postPayloadEvent(EVT_PERFORM_STOP_USING_DEVICE, QualifiedAddressPayload(address, connectionId));
    if (!waitStep(connectionId, [&] { return unbound(connectionId, address); },
                  "the hub did not release device " + std::to_string(address), error))
        return false;
    // The release is finished only when both sides have let go: the stack sees no device on the
    // port and the driver no longer assigns it. A device that never had a port has nothing to wait
    // for.
    if (port != 0 &&
        !pumpEventsUntil([&] { return hostStack->deviceOnPort(port) == 0 && portOf(connectionId, address) == 0; },
                         options.stepTimeout)) {
        error = "device " + std::to_string(address) + " did not leave port " + std::to_string(port);
        return false;
    }
    return true;
}

void ClientRig::stop()
{
    // True before start and after an earlier stop, so the destructor may follow an explicit call.
    if (!manager)
        return;
    // As the engine stops them: the stack's thread ends with the driver's
    // controller.
    if (bound) {
        // The engine's exit: the driver goes first, then the connections.
        postEvent(EVT_STOP_DRIVER);
    } else {
        // No driver was bound that could report its end, so the rig posts that event itself.
        postEvent(EVT_DRIVER_STOPPED);
    }
    // A timeout is only logged; the teardown below goes on regardless.
    if (!pumpEventsUntil([&] { return events.count(EVT_SHUTDOWN) > 0; }, std::chrono::seconds(30)))
        wxLogError("The client rig did not shut down in time");
    // Cleared before the driver is destroyed, so that slot never points to a dead one. The driver
    // then goes before the manager, whose pointer it was given.
    slot = nullptr;
    if (clientDriver)
        clientDriver->unbindFromDriver(); // done already unless the shutdown stalled
    clientDriver.reset();
    hostStack->stopEnumerating();
    manager.reset();
    bound = false;
    // Delivers what the teardown left in the queue.
    pumpEvents();
}

} // namespace e2e

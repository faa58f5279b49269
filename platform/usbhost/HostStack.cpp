/*
 * Plays the operating system's side of the USB host-controller interface: it posts commands, waits
 * for their answers, and queues transfers on endpoint rings. A background thread follows port
 * changes; it resets a port, creates and enumerates its device, and tears the device down when it
 * leaves. Transfers go through staged copies of the caller's buffers, and their completions are
 * filed per endpoint until a waiter takes them. One mutex guards the port and device records,
 * another the endpoints and staged buffers; neither is held while a command waits for its answer.
 * When the controller goes, the records of its devices and endpoints are dropped.
 */
#include "platform/usbhost/HostStack.h"

#include <functional>

#include <wx/log.h>

#include <algorithm>
#include <cstring>

namespace usbhost {

HostMessage command(uint8_t type, uint32_t data0, uint64_t data1)
{
    HostMessage m;
    // The valid bit is set here for every command, so a port reset (0x1c) gets the control word
    // 0x801c.
    m.control = HostMessage::kValid | type;
    m.data0 = data0;
    m.data1 = data1;
    return m;
}

std::vector<uint8_t> capabilities(unsigned ports)
{
    // One controller record comes first, then one record per port in ascending order, as the
    // factory expects. For two ports that makes 48 bytes, with control words 0x2C000, 0x1C001 and
    // 0x2C001: the port count or port number sits in bits 16-19.
    std::vector<uint8_t> list(kHostMessageSize * (1 + ports));
    putHostMessage(list.data(), HostMessage{0xC000u | (ports << 16), 0xC3, 0});
    for (unsigned p = 1; p <= ports; ++p)
        putHostMessage(list.data() + p * kHostMessageSize, HostMessage{0xC001u | (p << 16), 0x7D, 0});
    return list;
}

std::array<uint8_t, 7> endpointDescriptor(uint8_t address, uint8_t attributes, uint16_t maxPacket)
{
    // The packet size is stored low byte first, so 512 (0x0200) becomes 00 02.
    return {7, 5, address, attributes, static_cast<uint8_t>(maxPacket), static_cast<uint8_t>(maxPacket >> 8), 0};
}

uint64_t ControlSetup::packed() const
{
    // This is the 8-byte USB setup packet as a little-endian number. Reading the 18-byte device
    // descriptor (0x80, 6, 0x0100, 0, 18) gives 0x0012000001000680.
    return static_cast<uint64_t>(bmRequestType) | (static_cast<uint64_t>(bRequest) << 8) |
           (static_cast<uint64_t>(wValue) << 16) | (static_cast<uint64_t>(wIndex) << 32) |
           (static_cast<uint64_t>(wLength) << 48);
}

HostStack::~HostStack() { stopEnumerating(); }

int HostStack::send(const HostMessage& message, HostAnswer* answer)
{
    HostAnswer local;
    const int status = sendAndWait(message, local, [] { return false; });
    // The caller's answer is written only when one arrived; on -1 it keeps what it held.
    if (status != -1 && answer != nullptr)
        *answer = local;
    return status;
}

int HostStack::sendAndWait(const HostMessage& message, HostAnswer& answer, const std::function<bool()>& gone,
                           std::shared_ptr<const void> pointee)
{
    // The id is read before posting, so that a controller replaced at any moment after this shows
    // up as a different id in the loop below.
    const uint64_t controller = host.controllerId();
    const uint64_t ticket = host.postCommand(message, std::move(pointee));
    if (ticket == 0)
        return -1;
    // In slices: a controller destroyed meanwhile answers nothing more, and
    // a stop must not wait out the whole time-out.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The wait is clamped to 0 to 20 ms: with 50 ms left the slices are about 20, 20 and 10.
        // Once the deadline has passed, left is negative and the answer is polled one last time
        // before the command is given up.
        if (host.waitAnswer(ticket, answer, std::max(std::chrono::milliseconds(0),
                                                     std::min(left, std::chrono::milliseconds(20)))))
            return answer.status;
        if (left.count() <= 0 || gone() || host.controllerId() != controller) {
            // An endpoint the stack gave up on is not created behind its
            // back when it can still be helped; a handler that has it is
            // given what is left of the time-out, no more.
            if (message.type() == kHostEndpointCreate)
                host.withdrawCommand(ticket, std::max(left, std::chrono::milliseconds(0)));
            return -1;
        }
    }
}

bool HostStack::bringUp()
{
    // The order matters: the controller is powered and started before its ports are powered, and
    // the first command that does not succeed ends the sequence.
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
        // The change only serves as a wake-up and may concern another port, so the state is read
        // afresh each time round. When the time is up, that state decides the result, not the
        // failed wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        PortChange change;
        if (left.count() <= 0 || !host.waitPortChange(change, left))
            return host.portState(port).connected == connected;
    }
}

uint8_t HostStack::createDevice(uint8_t port)
{
    HostAnswer answer;
    // 0 is free to mean failure, since device addresses run from 1 to 127.
    if (send(command(kHostDeviceCreate, port), &answer) != kHostStatusSuccess)
        return 0;
    return answer.deviceAddress;
}

int HostStack::destroyDevice(uint8_t deviceAddress)
{
    return send(command(kHostDeviceDestroy, deviceAddress));
}

bool HostStack::start()
{
    if (!bringUp())
        return false;
    startEnumerating();
    return true;
}

void HostStack::startEnumerating()
{
    if (enumerating)
        return;
    // Assigning to a std::thread that is still joinable would terminate the program, so a thread
    // that has ended by itself is joined first.
    if (enumerator.joinable())
        enumerator.join(); // it ended with its controller
    // Both flags are set before the thread starts. Set afterwards, they could overwrite a stop
    // request, or the false that a thread ending at once has already stored.
    stopping = false;
    enumerating = true;
    enumerator = std::thread([this] { enumerate(); });
}

void HostStack::stopEnumerating()
{
    // The flag is seen between port changes, at most about 20 ms apart when the ports are quiet. A
    // change already being handled runs to its end first, so the join can take as long as its
    // commands and transfers do.
    stopping = true;
    if (enumerator.joinable())
        enumerator.join();
    enumerating = false;
}

void HostStack::enumerate()
{
    // Started before any controller exists, it serves the first that comes.
    uint64_t served = host.controllerId();
    while (!stopping) {
        // One run serves one controller. The first id other than 0 is adopted, and any later
        // change of id ends the loop, after which startEnumerating can begin a new run for the
        // next controller.
        const uint64_t current = host.controllerId();
        if (served == 0)
            served = current;
        else if (current != served)
            break;
        PortChange change;
        if (host.waitPortChange(change, std::chrono::milliseconds(20)))
            portChanged(change.port, change.state, served);
    }
    // Also when a stop came first: the devices went with the controller.
    if (served != 0 && host.controllerId() != served)
        forgetController();
    enumerating = false;
}

// With the controller, the framework dropped every device and endpoint; a
// transfer still waiting has ended already (its controller is gone).
void HostStack::forgetController()
{
    {
        // The two mutexes are taken one after the other and never nested here, so this adds no
        // lock order that other methods would have to follow.
        std::lock_guard<std::mutex> lock(mutex);
        for (size_t port = 0; port < devices.size(); ++port) {
            if (devices[port] != 0 && logDevices)
                wxLogMessage("USB stack: device %u on port %u gone with its controller",
                             static_cast<unsigned>(devices[port]), static_cast<unsigned>(port));
            devices[port] = 0;
            tried[port] = false;
            enumeratedValid[port] = false;
            enumeratedDevices[port] = EnumeratedDevice();
        }
    }
    {
        std::lock_guard<std::mutex> lock(transfersMutex);
        // Waiters notice the missing record: nextCompletion returns false, and sendToEndpoint
        // stops waiting for an endpoint it knew before.
        endpoints.clear();
        for (auto& list : created)
            list.clear();
        // No transfer of the controller completes any more (the framework
        // keeps what a driver may still write into).
        staged.clear();
    }
    completed.notify_all();
    changed.notify_all();
}

// Acts on the port as it is now, not as the change reported it: changes
// queue up while a step waits for its answer. A disconnect that a change
// reports did happen, though: a port whose device could not be made is tried
// again for the next device, also one that came before the disconnect was
// read. (A port with a device takes no other before its destroy.)
void HostStack::portChanged(uint8_t port, const SimPortState& reported, uint64_t served)
{
    // Port numbers start at 1, so slot 0 of the per-port tables belongs to no port.
    if (port == 0 || port >= devices.size())
        return;
    const SimPortState state = host.portState(port);
    // A gone controller's ports read as empty, which is no disconnect: its
    // devices went with it. Ids are never given twice, so the served one
    // still there after the read says that the read was its.
    if (served == 0 || host.controllerId() != served)
        return;
    uint8_t address = 0;
    bool tryNow = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        address = devices[port];
        if (!reported.connected)
            tried[port] = false;
        // An attempt is marked before it is made and whatever its outcome. Further changes queued
        // for the same connection therefore do not reset a port again whose device could not be
        // created; only a disconnect clears the mark.
        tryNow = state.connected && address == 0 && !tried[port];
        if (tryNow)
            tried[port] = true;
        if (!state.connected)
            tried[port] = false;
    }
    // The lock is released by now, because the steps below wait for answers and note takes the
    // same mutex.
    if (tryNow) {
        const int reset = send(portCommand(kHostPortReset, port));
        note("reset " + std::to_string(port) + " -> " + std::to_string(reset));
        // A device that left during the reset is not created.
        if (reset != kHostStatusSuccess || !host.portState(port).connected) {
            if (logDevices && reset != kHostStatusSuccess)
                wxLogMessage("USB stack: reset of port %u failed (status %d)", static_cast<unsigned>(port), reset);
            return;
        }
        const uint8_t created = createDevice(port);
        note("create " + std::to_string(port) + " -> " + std::to_string(created));
        if (created == 0) {
            if (logDevices)
                wxLogMessage("USB stack: no device could be created on port %u", static_cast<unsigned>(port));
            return;
        }
        {
            // The address is published before enumeration, so deviceOnPort and waitDevice already
            // report a device whose descriptors are still being read.
            std::lock_guard<std::mutex> lock(mutex);
            devices[port] = created;
        }
        changed.notify_all();
        if (enumerateDevices) {
            EnumeratedDevice found = enumerateDevice(port, created);
            note("enumerate " + std::to_string(port) + " -> " + (found.complete ? "done" : found.failure));
            if (logDevices)
                logEnumerated(found);
            {
                std::lock_guard<std::mutex> lock(mutex);
                enumeratedDevices[port] = std::move(found);
                // A failed enumeration is stored as valid too. waitEnumerated then returns at once
                // instead of running into its time-out, and its caller has to look at complete and
                // failure.
                enumeratedValid[port] = true;
            }
            changed.notify_all();
        }
        // The callback runs on the enumerating thread with no lock of this function held. The next
        // port change is not handled until it returns.
        if (onDeviceCreated)
            onDeviceCreated(port, created);
    } else if (!state.connected && address != 0) {
        // The callback comes first, while the device's endpoints and its enumeration result are
        // still recorded.
        if (onDeviceDestroying)
            onDeviceDestroying(port, address);
        tearDown(address);
        {
            std::lock_guard<std::mutex> lock(mutex);
            enumeratedValid[port] = false;
            enumeratedDevices[port] = EnumeratedDevice();
        }
        const int destroyed = destroyDevice(address);
        note("destroy " + std::to_string(port) + " -> " + std::to_string(destroyed));
        if (logDevices)
            wxLogMessage("USB stack: device %u left port %u", static_cast<unsigned>(address),
                         static_cast<unsigned>(port));
        {
            std::lock_guard<std::mutex> lock(mutex);
            // The port is freed only after the destroy has been answered or given up, so
            // waitDevice(port, false) does not return while the device is still being torn down.
            // The status is noted but not acted on: the port is freed after a failure as well.
            devices[port] = 0;
        }
        changed.notify_all();
    }
}

void HostStack::note(const std::string& step)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Steps read like "reset 1 -> 1", with the port first and the status or device address
        // last. The oldest is dropped once more than kKeptSteps are held, so a long run does not
        // grow the list without end.
        done.push_back(step);
        if (done.size() > kKeptSteps)
            done.pop_front();
    }
    changed.notify_all();
}

void HostStack::logEnumerated(const EnumeratedDevice& device)
{
    if (device.complete)
        wxLogMessage("USB stack: device %u on port %u enumerated: %04x:%04x \"%s\" \"%s\", configuration %u, "
                     "%u endpoints",
                     static_cast<unsigned>(device.address), static_cast<unsigned>(device.port),
                     static_cast<unsigned>(device.vendorId), static_cast<unsigned>(device.productId),
                     wxString::FromUTF8(device.manufacturer), wxString::FromUTF8(device.product),
                     static_cast<unsigned>(device.configurationValue),
                     static_cast<unsigned>(device.endpoints.size()));
    else
        wxLogMessage("USB stack: device %u on port %u could not be enumerated: its %s failed",
                     static_cast<unsigned>(device.address), static_cast<unsigned>(device.port),
                     wxString::FromUTF8(device.failure));
}

uint8_t HostStack::deviceOnPort(uint8_t port) const
{
    std::lock_guard<std::mutex> lock(mutex);
    return port < devices.size() ? devices[port] : 0;
}

bool HostStack::waitDevice(uint8_t port, bool present)
{
    std::unique_lock<std::mutex> lock(mutex);
    // Every change of devices is followed by a notify on changed, so the predicate is checked
    // again each time. A port outside the table never satisfies it and yields false after the full
    // time-out.
    return changed.wait_for(lock, timeout, [&] {
        return port < devices.size() && (devices[port] != 0) == present;
    });
}

std::vector<std::string> HostStack::steps() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return std::vector<std::string>(done.begin(), done.end());
}

bool HostStack::waitEnumerated(uint8_t port, EnumeratedDevice& out)
{
    if (port >= devices.size())
        return false;
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate accepts a result that is already there, so the call may come before or after
    // the enumeration.
    if (!changed.wait_for(lock, timeout, [&] { return enumeratedValid[port]; }))
        return false;
    out = enumeratedDevices[port];
    return true;
}

bool HostStack::enumerated(uint8_t port, EnumeratedDevice& out) const
{
    std::lock_guard<std::mutex> lock(mutex);
    if (port >= devices.size() || !enumeratedValid[port])
        return false;
    out = enumeratedDevices[port];
    return true;
}

// --- endpoints -----------------------------------------------------------------------------------

int HostStack::createEndpoint(uint8_t address, const std::array<uint8_t, 7>& descriptor)
{
    {
        // A new life of the endpoint starts with an empty ring.
        std::lock_guard<std::mutex> lock(transfersMutex);
        endpoints[key(address, descriptor[2])] = EndpointRecord();
    }
    // Endpoint 0x81 of device 5 gives 0x8105: the device address in the low byte, the endpoint
    // address above it.
    const uint32_t data0 = address | (static_cast<uint32_t>(descriptor[2]) << 8);
    // The handler reads a copy that the framework keeps for it: the stack may
    // give up on the command before the handler is done, and the caller's
    // descriptor may then go.
    const auto copy = std::make_shared<const std::array<uint8_t, 7>>(descriptor);
    HostAnswer answer;
    const int status = sendAndWait(command(kHostEndpointCreate, data0, reinterpret_cast<uintptr_t>(copy->data())),
                                   answer, [] { return false; }, copy);
    if (status == kHostStatusSuccess && address < created.size()) {
        std::lock_guard<std::mutex> lock(transfersMutex);
        // Only endpoints whose creation succeeded are listed, in order of creation; tearDown works
        // from this list.
        created[address].push_back(descriptor);
    }
    return status;
}

int HostStack::destroyEndpoint(uint8_t address, uint8_t endpoint)
{
    // The command goes out without the lock, and the records are dropped afterwards whatever its
    // status was. A device that is leaving thus leaves no endpoint behind here, even when the
    // command was refused or timed out.
    const int status = send(endpointCommand(kHostEndpointDestroy, address, endpoint));
    std::lock_guard<std::mutex> lock(transfersMutex);
    // Its transfers complete no more: their buffers go (the framework keeps
    // what a driver may still write into).
    for (auto it = staged.begin(); it != staged.end();)
        it = it->second.endpoint == key(address, endpoint) ? staged.erase(it) : std::next(it);
    endpoints.erase(key(address, endpoint));
    if (address < created.size()) {
        auto& list = created[address];
        list.erase(std::remove_if(list.begin(), list.end(), [endpoint](const auto& d) { return d[2] == endpoint; }),
                   list.end());
    }
    // A thread waiting for a transfer on this endpoint wakes, finds no record and gives up instead
    // of waiting out its time-out.
    completed.notify_all();
    return status;
}

int HostStack::pauseEndpoint(uint8_t address, uint8_t endpoint)
{
    return sendToEndpoint(endpointCommand(kHostEndpointPause, address, endpoint), address, endpoint);
}

bool HostStack::hasEndpoint(uint8_t address, uint8_t endpoint)
{
    std::lock_guard<std::mutex> lock(transfersMutex);
    return endpoints.count(key(address, endpoint)) != 0;
}

int HostStack::sendToEndpoint(const HostMessage& message, uint8_t address, uint8_t endpoint)
{
    // Whether the endpoint was known is settled before posting. Only its disappearance ends the
    // wait early; a command to an endpoint that was never recorded still gets its full time-out.
    const bool known = hasEndpoint(address, endpoint);
    HostAnswer answer;
    // The enumerator may destroy the endpoint meanwhile (its device left).
    return sendAndWait(message, answer, [&] { return known && !hasEndpoint(address, endpoint); });
}

size_t HostStack::ringPosition(uint8_t address, uint8_t endpoint)
{
    std::lock_guard<std::mutex> lock(transfersMutex);
    const auto it = endpoints.find(key(address, endpoint));
    // queued counts the messages put on the ring since the endpoint was created, so it is the
    // place just behind the last one. After a control transfer with three stages on a new endpoint
    // it is 3.
    return it == endpoints.end() ? 0 : it->second.queued;
}

bool HostStack::recoverHalt(uint8_t address, uint8_t endpoint)
{
    // The reset has to succeed before the ring is moved. Moving to ringPosition then skips
    // everything queued so far, so no message left from the failed transfer is carried out later.
    if (sendToEndpoint(endpointCommand(kHostEndpointReset, address, endpoint), address, endpoint) !=
        kHostStatusSuccess)
        return false;
    return sendToEndpoint(endpointCommand(kHostEndpointSetNextTransfer, address, endpoint,
                                          ringPosition(address, endpoint)),
                          address, endpoint) == kHostStatusSuccess;
}

// What the controller completed before it answered the pause has reached
// the framework by then; every transfer still pending is the stack's to end,
// as stopped, since the ring moves on past it.
bool HostStack::abortTransfers(uint8_t address, uint8_t endpoint)
{
    // The caller's buffers are the caller's again from here on.
    abandonEndpoint(key(address, endpoint));
    if (!hasEndpoint(address, endpoint) || pauseEndpoint(address, endpoint) != kHostStatusSuccess)
        return false;
    // What completed before the pause was answered is filed first, and each such completion lowers
    // pending. With three transfers pending and one of them completed, two stopped completions are
    // made below, so every submitted transfer ends once.
    collect(std::chrono::milliseconds(0));
    {
        std::lock_guard<std::mutex> lock(transfersMutex);
        const auto it = endpoints.find(key(address, endpoint));
        if (it != endpoints.end()) {
            for (; it->second.pending > 0; --it->second.pending) {
                TransferCompletion stopped;
                stopped.deviceAddress = address;
                stopped.endpointAddress = endpoint;
                stopped.message = command(kHostNormalTransfer);
                stopped.status = kHostStatusStopped;
                it->second.completions.push_back(stopped);
            }
        }
    }
    completed.notify_all();
    return sendToEndpoint(endpointCommand(kHostEndpointSetNextTransfer, address, endpoint,
                                          ringPosition(address, endpoint)),
                          address, endpoint) == kHostStatusSuccess;
}

// --- transfers ------------------------------------------------------------------------------------

void HostStack::file(const TransferCompletion& completion)
{
    // The caller holds transfersMutex. A data message carries the address of its staged copy in
    // data1, which is how the buffer is found again.
    if (completion.message.type() == kHostNormalTransfer) {
        const auto s = staged.find(completion.message.data1);
        if (s != staged.end()) {
            Staged& buffer = s->second;
            // Only incoming data is copied back, and only while the caller still wants it. The
            // smaller length counts: 13 bytes received into a 512-byte buffer change just the
            // first 13, and a reported length beyond the buffer cannot write past it.
            if (buffer.in && buffer.caller != nullptr)
                std::memcpy(buffer.caller, buffer.bytes.get(), std::min(completion.length, buffer.length));
            // The staged copy is released before the endpoint is looked up, so it goes even when
            // the endpoint is already gone.
            staged.erase(s);
        }
    }
    const auto it = endpoints.find(key(completion.deviceAddress, completion.endpointAddress));
    if (it == endpoints.end())
        return; // an endpoint that is gone
    // The data stage of a control transfer is a normal transfer too, but control does not count it
    // in pending; the test keeps the counter from wrapping below zero.
    if (completion.message.type() == kHostNormalTransfer && it->second.pending > 0)
        --it->second.pending;
    it->second.completions.push_back(completion);
}

void HostStack::collect(std::chrono::milliseconds wait)
{
    std::unique_lock<std::mutex> collecting(collectMutex, std::defer_lock);
    // A call with no wait still blocks for the collecting lock. Whatever another thread has taken
    // from the framework is therefore filed before this returns, which abortTransfers needs before
    // it counts what is left.
    if (wait.count() == 0) {
        collecting.lock();
    } else if (!collecting.try_lock()) {
        // Another thread collects; it wakes this one.
        std::unique_lock<std::mutex> lock(transfersMutex);
        // This wait has no predicate and may end early or miss a wake-up. That is enough for
        // nextCompletion, which looks at its own queue again after each slice.
        completed.wait_for(lock, wait);
        return;
    }
    TransferCompletion completion;
    bool any = false;
    // The wait itself holds only the collecting lock, so other threads can submit meanwhile. The
    // first completion is filed under transfersMutex, and the rest that are ready are drained
    // without waiting.
    if (host.waitCompletion(completion, wait)) {
        std::lock_guard<std::mutex> lock(transfersMutex);
        file(completion);
        while (host.waitCompletion(completion, std::chrono::milliseconds(0)))
            file(completion);
        any = true;
    }
    collecting.unlock();
    if (any)
        completed.notify_all();
}

uint64_t HostStack::stage(uint16_t endpoint, uint8_t* buffer, uint32_t length, bool in, std::shared_ptr<void>& memory)
{
    // Nothing is staged for a null or empty buffer: the message carries the pointer as it is,
    // memory stays empty, and file finds no entry for it later. The caller holds transfersMutex.
    if (buffer == nullptr || length == 0)
        return reinterpret_cast<uintptr_t>(buffer);
    Staged s;
    s.endpoint = endpoint;
    s.caller = buffer;
    s.length = length;
    s.in = in;
    // Also for what comes in: bytes the driver leaves alone stay the caller's.
    s.bytes.reset(new uint8_t[length]);
    std::memcpy(s.bytes.get(), buffer, length);
    // The address of the copy is both the message's data word and the key in staged. Copies that
    // are alive together never share an address, so each completion finds its own.
    const uint64_t word = reinterpret_cast<uintptr_t>(s.bytes.get());
    // The framework gets a share in the copy, so the memory outlives the staged entry for as long
    // as a driver may still use it.
    memory = s.bytes;
    staged.emplace(word, std::move(s));
    return word;
}

void HostStack::unstage(uint64_t word) { staged.erase(word); }

size_t HostStack::stagedTransfers() const
{
    std::lock_guard<std::mutex> lock(transfersMutex);
    // An aborted transfer counts until its completion is filed or its endpoint or controller goes.
    return staged.size();
}

void HostStack::abandonEndpoint(uint16_t endpoint)
{
    std::lock_guard<std::mutex> lock(transfersMutex);
    // Only the way back to the caller is cut. The copy stays staged, so a late completion still
    // finds its entry and releases it without writing to the caller's memory.
    for (auto& [word, s] : staged)
        if (s.endpoint == endpoint)
            s.caller = nullptr;
}

void HostStack::abandonCaller(const uint8_t* caller)
{
    if (caller == nullptr)
        return;
    std::lock_guard<std::mutex> lock(transfersMutex);
    for (auto& [word, s] : staged)
        if (s.caller == caller)
            s.caller = nullptr;
}

bool HostStack::queue(uint8_t address, uint8_t endpoint, const HostMessage& message)
{
    std::lock_guard<std::mutex> lock(transfersMutex);
    const auto it = endpoints.find(key(address, endpoint));
    // Putting the message on the ring and counting it happen under one lock, so queued keeps
    // matching the ring's place when several threads queue. Messages from here carry no staged
    // buffer and do not count as pending.
    if (it == endpoints.end() || !host.queueTransfer(address, endpoint, message))
        return false;
    ++it->second.queued;
    return true;
}

bool HostStack::nextCompletion(uint8_t address, uint8_t endpoint, TransferCompletion& out,
                               std::chrono::milliseconds wait)
{
    const uint16_t k = key(address, endpoint);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // In slices: a controller that goes away completes nothing more. What
    // the framework holds is looked at once more before giving up.
    for (bool last = false;; ) {
        {
            std::lock_guard<std::mutex> lock(transfersMutex);
            const auto it = endpoints.find(k);
            // A missing record ends the wait: the endpoint was destroyed, or forgotten with its
            // controller.
            if (it == endpoints.end())
                return false;
            if (!it->second.completions.empty())
                break;
        }
        if (last)
            return false;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline || !host.hasController()) {
            // On a time-out or without a controller, one collection without waiting follows, then
            // one more look at the queue. A completion that arrived just before the deadline is
            // thus still delivered.
            collect(std::chrono::milliseconds(0));
            last = true;
            continue;
        }
        // The slice is at least 1 ms, because a remainder under a millisecond is cut to 0, and a
        // wait of 0 would make collect block for its lock instead of taking turns.
        collect(std::max(std::chrono::milliseconds(1),
                         std::min(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now),
                                  std::chrono::milliseconds(20))));
    }
    std::lock_guard<std::mutex> lock(transfersMutex);
    const auto it = endpoints.find(k);
    out = it->second.completions.front();
    it->second.completions.pop_front();
    return true;
}

bool HostStack::submit(uint8_t address, uint8_t endpoint, uint8_t* buffer, uint32_t length, uint16_t stream)
{
    {
        // The lock covers staging, queueing and counting. A completion can only be filed under the
        // same lock, so it cannot arrive before its buffer and its place in pending are recorded.
        std::lock_guard<std::mutex> lock(transfersMutex);
        const auto it = endpoints.find(key(address, endpoint));
        if (it == endpoints.end())
            return false;
        std::shared_ptr<void> memory;
        const uint64_t word =
            stage(key(address, endpoint), buffer, length & 0x0fffffff, (endpoint & 0x80) != 0, memory);
        if (!host.queueTransfer(address, endpoint, command(kHostNormalTransfer, length & 0x0fffffff, word),
                                std::move(memory))) {
            unstage(word);
            return false;
        }
        ++it->second.queued;
        ++it->second.pending;
    }
    // The doorbell is rung after the lock is released and after the message is on the ring, so a
    // driver that reacts at once finds it there.
    return host.ringDoorbells({makeDoorbell(address, endpoint, stream)});
}

TransferResult HostStack::waitTransfer(uint8_t address, uint8_t endpoint, std::chrono::milliseconds wait)
{
    TransferResult result;
    TransferCompletion completion;
    // The oldest completion of the endpoint is taken, without matching it to a particular submit.
    // Callers that submit several transfers get the results in the order filed.
    if (nextCompletion(address, endpoint, completion, wait)) {
        result.status = completion.status;
        result.length = completion.length;
    }
    return result;
}

TransferResult HostStack::transfer(uint8_t address, uint8_t endpoint, uint8_t* buffer, uint32_t length,
                                   uint16_t stream)
{
    const CallerBuffer release{*this, buffer};
    TransferResult result;
    // A completion still waiting from an earlier submit on this endpoint would be taken as this
    // transfer's result, so earlier transfers must have been waited for.
    if (!submit(address, endpoint, buffer, length, stream)) {
        result.status = TransferResult::kNotQueued;
        return result;
    }
    result = waitTransfer(address, endpoint, timeout);
    if (result.status == TransferResult::kNoCompletion && !hasEndpoint(address, endpoint)) {
        // Its device left the port: the controller has dropped the transfer
        // with the endpoint, and there is nothing to abort.
        result.status = TransferResult::kEndpointGone;
    } else if (result.status == TransferResult::kNoCompletion) {
        // The buffer must not be written after this returns.
        abortTransfers(address, endpoint);
        // After the abort this short wait picks up either the real completion, if it came in
        // before the pause, or the stopped one that abortTransfers made. The queue is then clear
        // for the next transfer.
        result = waitTransfer(address, endpoint, std::chrono::milliseconds(500));
    }
    return result;
}

TransferResult HostStack::control(uint8_t address, const ControlSetup& setup, uint8_t* data,
                                  std::vector<TransferCompletion>* stages, int64_t dataStageLength)
{
    const CallerBuffer release{*this, data};
    TransferResult result;
    const bool withData = setup.wLength > 0;
    // The data stage can be given another length than the setup packet announces; without
    // dataStageLength it takes wLength. data must hold that many bytes.
    const uint32_t stageLength = dataStageLength >= 0 ? static_cast<uint32_t>(dataStageLength) : setup.wLength;
    const auto queueData = [&] {
        std::lock_guard<std::mutex> lock(transfersMutex);
        const auto it = endpoints.find(key(address, 0));
        if (it == endpoints.end())
            return false;
        std::shared_ptr<void> memory;
        // The direction comes from bit 7 of bmRequestType, not from the endpoint address, since
        // endpoint 0 serves both directions.
        const uint64_t word = stage(key(address, 0), data, stageLength, (setup.bmRequestType & 0x80) != 0, memory);
        if (!host.queueTransfer(address, 0, command(kHostNormalTransfer, stageLength, word), std::move(memory))) {
            unstage(word);
            return false;
        }
        ++it->second.queued;
        return true;
    };
    // Setup, data and status go onto the ring in this order, and one doorbell starts them all. A
    // request with wLength 0 has no data stage, so it queues two messages instead of three.
    const bool ok = queue(address, 0, command(kHostSetupTransfer, 8, setup.packed())) && (!withData || queueData()) &&
                    queue(address, 0, command(kHostStatusTransfer)) &&
                    host.ringDoorbells({makeDoorbell(address, 0)});
    if (!ok) {
        result.status = TransferResult::kNotQueued;
        return result;
    }
    const int stageCount = withData ? 3 : 2;
    bool stalled = false;
    int statusStage = kHostStatusSuccess;
    // Every stage is waited for, also after one has stalled: the endpoint halts only once the
    // status stage is completed, and a completion left behind would be mistaken for the next
    // request's.
    for (int stage = 0; stage < stageCount; ++stage) {
        TransferCompletion completion;
        if (!nextCompletion(address, 0, completion, timeout)) {
            // The data stage's buffer must be left alone from here on.
            abortTransfers(address, 0);
            result.status = TransferResult::kNoCompletion;
            return result;
        }
        if (stages != nullptr)
            stages->push_back(completion);
        stalled = stalled || completion.status == kHostStatusStall;
        const bool isData = withData && stage == 1;
        const bool isStatus = stage == stageCount - 1;
        if (stage == 0 && completion.status != kHostStatusSuccess) {
            result.status = completion.status;
        } else if (isData) {
            result.status = completion.status;
            result.length = completion.length;
        } else if (isStatus) {
            statusStage = completion.status;
        }
    }
    // Without data the status stage alone decides. With data, a failed status stage overrides a
    // successful data stage, while a failed data stage keeps its own status: data 1 and status 11
    // give 11.
    if (!withData)
        result.status = statusStage;
    else if (result.status == kHostStatusSuccess && statusStage != kHostStatusSuccess)
        result.status = statusStage;
    // Recovery waits until all stages are in, because resetting earlier would act on an endpoint
    // that is not halted yet. Without it the stall would block the next request on endpoint 0.
    if (stalled)
        recoverHalt(address, 0);
    return result;
}

TransferResult HostStack::getDescriptor(uint8_t address, uint8_t type, uint8_t index, uint16_t languageId,
                                        std::vector<uint8_t>& out, uint16_t length)
{
    out.assign(length, 0);
    // The descriptor type goes in the high byte of wValue and the index in the low one: string 2
    // is 0x0302.
    ControlSetup setup{0x80, 6, static_cast<uint16_t>((type << 8) | index), languageId, length};
    const TransferResult result = control(address, setup, out.data());
    // out ends up with the bytes that really came: a request for 255 answered with 4 leaves 4. A
    // failed request leaves it empty.
    out.resize(result.ok() ? std::min<size_t>(result.length, length) : 0);
    return result;
}

std::string HostStack::getString(uint8_t address, uint8_t index, uint16_t languageId)
{
    std::vector<uint8_t> raw;
    // Index 0 in a descriptor means that the device has no such string, so nothing is asked. A
    // failed or malformed reply gives an empty string as well.
    if (index == 0 || !getDescriptor(address, 3, index, languageId, raw, 255).ok() || raw.size() < 2 || raw[1] != 3)
        return std::string();
    // The descriptor's own length byte is trusted only as far as bytes were received. An odd byte
    // at the end is ignored, since the loop needs both halves of a unit.
    const size_t end = std::min<size_t>(raw[0], raw.size());
    std::string text;
    for (size_t i = 2; i + 1 < end; i += 2) {
        const unsigned unit = raw[i] | (raw[i + 1] << 8);
        // Each 16-bit little-endian unit becomes one to three bytes of UTF-8: 0x41 stays 41, 0xE9
        // becomes C3 A9 and 0x20AC becomes E2 82 AC.
        if (unit < 0x80) {
            text += static_cast<char>(unit);
        } else if (unit < 0x800) {
            text += static_cast<char>(0xC0 | (unit >> 6));
            text += static_cast<char>(0x80 | (unit & 0x3F));
        } else {
            text += static_cast<char>(0xE0 | (unit >> 12));
            text += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
            text += static_cast<char>(0x80 | (unit & 0x3F));
        }
    }
    return text;
}

TransferResult HostStack::setConfiguration(uint8_t address, uint8_t value)
{
    return control(address, ControlSetup{0x00, 9, value, 0, 0}, nullptr);
}

EnumeratedDevice HostStack::enumerateDevice(uint8_t port, uint8_t address)
{
    EnumeratedDevice device;
    device.port = port;
    device.address = address;
    // A failed step returns the device with what was read so far and the step's name in failure;
    // complete is not set.
    const auto fail = [&](const std::string& step) {
        device.failure = step;
        return device;
    };
    // Every request below runs over endpoint 0, so it has to exist before the first descriptor is
    // read.
    if (createEndpoint(address, endpointDescriptor(0x00, 0, 64)) != kHostStatusSuccess)
        return fail("endpoint 0");
    if (!getDescriptor(address, 1, 0, 0, device.deviceDescriptor, 18).ok() || device.deviceDescriptor.size() != 18 ||
        device.deviceDescriptor[1] != 1)
        return fail("device descriptor");
    const std::vector<uint8_t>& d = device.deviceDescriptor;
    device.vendorId = static_cast<uint16_t>(d[8] | (d[9] << 8));
    device.productId = static_cast<uint16_t>(d[10] | (d[11] << 8));

    std::vector<uint8_t> head;
    // The first 9 bytes are read only to learn the total length in bytes 2 and 3; the second
    // request then fetches the configuration with its interfaces and endpoints. A reply of 20 00
    // there asks for 32 bytes.
    if (!getDescriptor(address, 2, 0, 0, head, 9).ok() || head.size() < 9 || head[1] != 2)
        return fail("configuration descriptor");
    const uint16_t total = static_cast<uint16_t>(head[2] | (head[3] << 8));
    if (!getDescriptor(address, 2, 0, 0, device.configuration, total).ok() || device.configuration.size() != total)
        return fail("whole configuration");
    device.configurationValue = device.configuration[5];

    std::vector<uint8_t> languages;
    // US English is used unless the device lists its languages; then the first one listed is
    // taken. Missing strings do not fail the enumeration, they just stay empty.
    uint16_t language = 0x0409;
    if (getDescriptor(address, 3, 0, 0, languages, 255).ok() && languages.size() >= 4)
        language = static_cast<uint16_t>(languages[2] | (languages[3] << 8));
    device.manufacturer = getString(address, d[14], language);
    device.product = getString(address, d[15], language);
    device.serialNumber = getString(address, d[16], language);

    // The device is configured before its other endpoints are created, so a device that refuses
    // the configuration is left with endpoint 0 only.
    if (!setConfiguration(address, device.configurationValue).ok())
        return fail("set configuration");

    // The endpoints of every interface in its first alternate setting.
    const uint8_t* config = device.configuration.data();
    bool firstSetting = false;
    size_t offset = 0;
    while (offset + 2 <= device.configuration.size()) {
        const uint8_t length = config[offset];
        // A length below 2 would stop the walk from advancing properly, and a longer descriptor
        // than the data left would be read past its end. Either ends the walk, and the endpoints
        // found until then are kept.
        if (length < 2 || offset + length > device.configuration.size())
            break;
        const uint8_t type = config[offset + 1];
        if (type == 4 && length >= 9)
            firstSetting = config[offset + 3] == 0;
        if (type == 5 && length >= 7 && firstSetting) {
            std::array<uint8_t, 7> endpoint{};
            std::copy(config + offset, config + offset + 7, endpoint.begin());
            if (createEndpoint(address, endpoint) != kHostStatusSuccess)
                return fail("endpoint " + std::to_string(endpoint[2]));
            device.endpoints.push_back(endpoint);
        }
        offset += length;
    }
    device.complete = true;
    return device;
}

// Endpoints go before their device, endpoint 0 last, as a stack tears a
// device down. A pause first ends a transfer that waits for the device: the
// destroy would wait behind it in the endpoint's queue.
void HostStack::tearDown(uint8_t address)
{
    std::vector<std::array<uint8_t, 7>> list;
    {
        std::lock_guard<std::mutex> lock(transfersMutex);
        // The list is copied because destroyEndpoint takes the same mutex and removes entries from
        // the original while this loop runs.
        if (address < created.size())
            list = created[address];
    }
    // Endpoint 0 was created first, so it is moved behind the others, whose order is kept: 00, 81,
    // 02 becomes 81, 02, 00.
    std::stable_partition(list.begin(), list.end(), [](const auto& d) { return d[2] != 0; });
    for (const auto& descriptor : list) {
        if (descriptor[2] != 0)
            pauseEndpoint(address, descriptor[2]);
        destroyEndpoint(address, descriptor[2]);
    }
}

uint8_t findEndpoint(const EnumeratedDevice& device, bool in, uint8_t transferType)
{
    // The first match in descriptor order wins. Bit 7 of the address is the direction and the low
    // two bits of the attributes are the transfer type, so an endpoint 0x81 with attributes 2 is
    // found by in and type 2. 0xFF means that there is none.
    for (const auto& descriptor : device.endpoints)
        if (((descriptor[2] & 0x80) != 0) == in && (descriptor[3] & 3) == transferType)
            return descriptor[2];
    return 0xFF;
}

} // namespace usbhost

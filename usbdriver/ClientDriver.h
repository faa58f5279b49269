#pragma once
// The meeting point between the hub connections and the local USB driver.
//
// d->u: the platform driver hands every message it builds to
// handleDriverRxMsg, which dispatches it by its type byte: most go to the
// hub of their connection through HubAccess, a few are retyped for the hub's
// version, answered at once, or kept.
// u->d: the protocol handlers (and this class) put messages for the local
// driver into the driver queue with driverTx; the platform driver's own
// thread takes them with driverTxBlockingTake, oldest first.
//
// The class also keeps the devices in use (bound to this client), turns a
// closed connection into one unbind per device of it, and handles five
// thread events. It is abstract: the platform driver derives from it.
//
// Ownership: every MessagePtr passed in is taken; the class frees it, sends
// it (the connection then owns it) or queues it.
#include "connection/ClientDriverAccess.h"
#include "connection/HubAccess.h"
#include "connection/Message.h"
#include "engine/Application.h"
#include "foundation/HandoffQueue.h"

#include <wx/event.h>
#include <wx/object.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

// One entry of the driver queue, owned by whoever took it from the queue.
struct DriverQueueEntry {
    MessagePtr message; // null in a stop entry
    uint16_t connectionId = 0;
    bool isStop() const { return !message; }
};

class ClientDriver : public wxObject, public ClientDriverAccess {
public:
    // app: the configuration ("/General/OptimizeIso" is read once, here).
    // hubs: the hub connections; read on every message that goes to a hub.
    // traceMessages: the engine's trace switch ("m"), read without a lock
    // before each trace line; null means never trace.
    // None of them is owned; all must outlive the driver (null app or hubs
    // behave as no configuration and no connection). Binds the five thread
    // events on wxTheApp; construct and destroy on the main thread.
    ClientDriver(Application* app, HubAccess* hubs, const std::atomic<bool>* traceMessages, bool serviceMode);
    // Unbinds the events and frees what is still queued. unbindFromDriver
    // must have run; a driver thread still running is stopped here rather
    // than left to std::thread's terminate.
    ~ClientDriver() override;

    ClientDriver(const ClientDriver&) = delete;
    ClientDriver& operator=(const ClientDriver&) = delete;

    // --- operations of the platform driver ---

    // Attaches to (or creates) the local driver and starts the driver
    // thread; false when it cannot. Main thread.
    virtual bool bindToDriver(Application* app) = 0;
    // Stops the driver thread (a stop entry through the queue, then join)
    // and detaches the local driver. Main thread; a second call is harmless.
    virtual void unbindFromDriver() = 0;
    // Just before the client asks a hub to release a device. Main thread;
    // may block. The base does nothing.
    void prepareDeviceRemoval(uint32_t serverAddress, uint16_t connectionId) override;
    // EVT_SET_DRIVER_DEBUG_LEVEL (SetDebugLevelPayload).
    virtual void onSetDebugLevel(wxThreadEvent& event) = 0;
    // EVT_DRIVER_COMMAND (the command in the event's string). The base does
    // nothing.
    virtual void onDriverCommand(wxThreadEvent& event);
    // MSG_DEVICE_LOCAL_ADDRESS from the local driver; takes the message. The
    // base frees it.
    virtual void setDeviceLocalAddress(MessagePtr message, uint16_t connectionId);

    // --- the message paths ---

    // d->u: takes a message of the local driver and dispatches it by type.
    // Any thread; takes no lock of this class but the queue's (early
    // replies) and the login lock. False when the message went nowhere: no
    // handler, or its connection is gone (no answer will ever come for it).
    bool handleDriverRxMsg(MessagePtr message, uint16_t connectionId);
    // u->d: takes a message for the local driver and queues it; a null
    // message queues a stop entry, which ends the driver thread when its
    // turn comes (entries behind it wait for the next taker). Never fails.
    // Any thread.
    void driverTx(MessagePtr message, uint16_t connectionId) final;
    // Waits for the oldest entry and removes it; the caller owns it. Entries
    // leave in the order they were queued, from whatever thread. Driver
    // thread only.
    DriverQueueEntry driverTxBlockingTake();
    // As driverTxBlockingTake, but gives up after timeout: false, out
    // untouched.
    bool driverTxTakeFor(std::chrono::milliseconds timeout, DriverQueueEntry& out);

    // Number of devices in use. Any thread.
    int getDevicesInUseCount();

    // The local driver's version from MSG_HUB_LOGIN_ACK; 0xFF until one came.
    uint8_t getDriverVersion() const { return driverVersion.load(); }
    bool isOptimizeIso() const { return optimizeIso; }
    bool isServiceMode() const { return serviceMode; }

    // Key of devicesInUse: the connection id widened before the shift.
    static uint64_t deviceKey(uint16_t connectionId, uint32_t address)
    {
        return (static_cast<uint64_t>(connectionId) << 32) | address;
    }
    static uint16_t keyConnectionId(uint64_t key) { return static_cast<uint16_t>(key >> 32); }
    static uint32_t keyAddress(uint64_t key) { return static_cast<uint32_t>(key); }

protected:
    // Handlers of the table, each taking the message; false when it could
    // not be handed to its hub.
    bool handleHubLoginAck(MessagePtr message, uint16_t connectionId);
    bool dropMessage(MessagePtr message, uint16_t connectionId);
    bool forwardToServer(MessagePtr message, uint16_t connectionId);
    bool forwardWithEarlyReply(MessagePtr message, uint16_t connectionId);
    bool forwardClearHaltV2(MessagePtr message, uint16_t connectionId);
    bool forwardPortResetV2(MessagePtr message, uint16_t connectionId);
    bool forwardIsoTransfer(MessagePtr message, uint16_t connectionId);
    bool forwardLocalAddress(MessagePtr message, uint16_t connectionId);

    // A connection has closed (main thread, before its devices' unbinds are
    // queued): nothing it was asked will be answered. The base does nothing.
    virtual void connectionClosed(uint16_t connectionId);

    // Event handlers (main thread).
    void onStopRequest(wxThreadEvent& event);
    void onConnectionEvent(wxThreadEvent& event);
    void onComPortAdded(wxThreadEvent& event);

    void bindEvents();
    void unbindEvents();

    // Queues a stop entry and joins driverThread when it runs (detaches it
    // when called on that thread); for the platform driver's
    // unbindFromDriver. A platform driver stops its thread in its own
    // destructor: the base destructor runs after the derived members that
    // the thread uses are gone.
    void stopDriverThread();

    // Removes and returns the devices of a connection still in use. For the
    // platform driver when it takes MSG_CONNECTION_CLOSED: a bind that the
    // driver thread had already taken when the connection closed enters its
    // device after the unbinds were made, and only this sweep removes it
    // (its port must be detached too).
    std::vector<uint32_t> takeDevicesOfConnection(uint16_t connectionId);

    // Devices bound to this client: deviceKey -> local id (0 until the
    // platform driver knows one). The platform's driver thread changes it
    // under devicesInUseMutex; lock order: devicesInUseMutex before the
    // queue's lock, never the other way round.
    std::mutex devicesInUseMutex;
    std::unordered_map<uint64_t, uint16_t> devicesInUse;

    // Signalled when the local driver reports its login (MSG_HUB_LOGIN_ACK).
    std::mutex loginMutex;
    std::condition_variable loginCondition;

    // The platform driver's message thread; started by bindToDriver, joined
    // by unbindFromDriver.
    std::thread driverThread;

private:
    using Handler = bool (ClientDriver::*)(MessagePtr, uint16_t);

    void fillHandlerTable();
    // Sends to the hub; the message is freed (and false) when the
    // connection is gone.
    bool sendOrFree(MessagePtr message, uint16_t connectionId);
    // Sends a message in the form its hub knows: as olderType to a hub older
    // than since (major << 16 | minor << 8 | revision), as sinceType to any
    // other; dropped when the connection is gone.
    bool forwardByVersion(MessagePtr message, uint16_t connectionId, uint32_t since, uint8_t olderType,
                          uint8_t sinceType);
    bool tracing() const;
    void traceTaken(const DriverQueueEntry& entry) const;
    // Caller holds devicesInUseMutex.
    std::vector<uint32_t> eraseDevicesOfConnection(uint16_t connectionId);
    // Queues the unbinds and the close of a connection as one run of
    // entries, dropping its binds that are still queued.
    void queueConnectionClosing(uint16_t connectionId, std::vector<MessagePtr>& closing);

    // 255 entries: type 255 never has a handler.
    std::array<Handler, 255> handlerTable{};
    std::atomic<uint8_t> driverVersion{0xFF};
    const bool serviceMode;
    bool optimizeIso = false;
    bool eventsBound = false;

    HandoffQueue<DriverQueueEntry> driverQueue;

    HubAccess* const hubs;
    const std::atomic<bool>* const traceMessages;
};

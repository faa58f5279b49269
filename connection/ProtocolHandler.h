#pragma once
// One per logged-in hub connection: dispatches the hub's messages by type on
// its own thread, and turns request events into messages for its hub.
// Created on the main thread when the hub accepts the login; its dispatch
// thread is stopped by the connection's close thread; it is unbound and
// deleted on the main thread.
//
// Received messages (dispatch thread, ProtocolHandlerReceive.cpp): each
// handler owns its message and frees it or passes it on whole, to the client
// driver (driverTx) or nowhere; what the engine must hear becomes a thread
// event. Requests (main thread, ProtocolHandlerRequests.cpp): every handler
// sees every request of its kind, acts only on its own hub's and lets the
// event go on to the others.
#include "connection/ClientDriverSlot.h"
#include "connection/Message.h"
#include "connection/MessageQueue.h"

#include <wx/event.h>
#include <wx/object.h>

#include <array>
#include <mutex>
#include <set>
#include <string>
#include <thread>

class Connection;
class OwnedBufferPayload;
struct OpaquePayload;

class ProtocolHandler : public wxObject {
public:
    // Fills the handler table, binds the request events, sends
    // MSG_CLIENT_READY and starts the dispatch thread. Main thread.
    ProtocolHandler(Connection& connection, ClientDriverSlot& driverSlot);
    // The dispatch thread must have been joined (joinRxThread).
    ~ProtocolHandler() override;
    ProtocolHandler(const ProtocolHandler&) = delete;
    ProtocolHandler& operator=(const ProtocolHandler&) = delete;

    // Receive thread: queues one received message (ownership passes); a null
    // message stops the dispatch thread after everything queued before it.
    void enqueueRxMessage(MessagePtr message);
    void joinRxThread();
    // False when the dispatch thread could not be started (why: startFailure).
    bool isDispatching() const { return rxThread.joinable(); }
    const std::string& startFailure() const { return threadFailure; }
    // Main thread: no request event reaches the handler afterwards.
    void unbindEvents();

private:
    using Handler = void (ProtocolHandler::*)(MessagePtr message);
    using RequestHandler = void (ProtocolHandler::*)(wxThreadEvent& event);
    struct RequestBinding {
        int eventId;
        RequestHandler handler;
    };
    static const RequestBinding kRequestBindings[];

    void fillHandlerTable();
    void bindEvents();
    void rxThreadRoutine();

    // --- received messages (dispatch thread) ---
    void forwardToDriver(MessagePtr message);
    void handleUnbindAck(MessagePtr message);
    void handleCtrlTransferAck(MessagePtr message);
    void handleDeviceInfo(MessagePtr message);
    void handleServerMessageKey(MessagePtr message);
    void handleBindAck(MessagePtr message);
    void handleServerConfigChanged(MessagePtr message);
    void handleServerMessageText(MessagePtr message);
    void handlePowerPortAck(MessagePtr message);
    void handleStartServerAdmin(MessagePtr message);
    void handleRemoteExecResponse(MessagePtr message);
    void handleListReverseClientsAck(MessagePtr message);
    void handleServerUseDevice(MessagePtr message);
    void handleIsoTransferAckV2(MessagePtr message);
    void handleListIgnoredDevicesAck(MessagePtr message);
    void handleGetTimeInUseAck(MessagePtr message);
    // Logs a message that its reader refused (shorter than its layout).
    void dropMalformed(const uint8_t* message);
    // Copies the bytes that read finds in message into payload; false, and
    // logged (what names the bytes), when the message is refused or memory
    // ran out.
    using OpaqueReader = bool (*)(const uint8_t* message, size_t size, OpaquePayload& out);
    bool copyOpaqueBytes(const MessagePtr& message, OpaqueReader read, OwnedBufferPayload& payload, const char* what);
    bool isMassStorage(uint32_t address);

    // --- requests (main thread) ---
    void handlePerformUseDevice(wxThreadEvent& event);
    void handlePerformStopUsingDevice(wxThreadEvent& event);
    void handleRenameServer(wxThreadEvent& event);
    void handleRenameServerAtHostPort(wxThreadEvent& event);
    void handleSetDeviceNickname(wxThreadEvent& event);
    void handleSendCustomEvent(wxThreadEvent& event);
    void handleSetPortPower(wxThreadEvent& event);
    void handleRequestServerAdmin(wxThreadEvent& event);
    void handleRemoteExecRequest(wxThreadEvent& event);
    void handleSetAdminPassword(wxThreadEvent& event);
    void handlePerformIgnoreDevice(wxThreadEvent& event);
    void handleAddReverseClient(wxThreadEvent& event);
    void handleRemoveReverseClient(wxThreadEvent& event);
    void handleRemoveIgnoredDevice(wxThreadEvent& event);
    void handleListReverseClients(wxThreadEvent& event);
    void handleListIgnoredDevices(wxThreadEvent& event);
    void handleGetTimeInUse(wxThreadEvent& event);
    void handleSendDevicePassword(wxThreadEvent& event);
    void handleToggleFindwell(wxThreadEvent& event);
    void handleDeviceState(wxThreadEvent& event);
    void handleClaimPort(wxThreadEvent& event);
    void handleReleasePort(wxThreadEvent& event);
    // The shared bodies of requests that differ only in the message built.
    using AddressBuilder = MessagePtr (*)(uint32_t address);
    using BytesBuilder = MessagePtr (*)(const uint8_t* data, size_t size);
    using ReverseBuilder = MessagePtr (*)(const std::string& hostUtf8, int port);
    void sendForDevice(wxThreadEvent& event, AddressBuilder build, const char* what);
    void sendEncrypted(wxThreadEvent& event, BytesBuilder build, const char* what);
    // checkClient: refuse a client that the hub could not connect to.
    void sendReverseClient(wxThreadEvent& event, ReverseBuilder build, const char* what, bool checkClient);
    bool isThisConnection(uint16_t connectionId) const;

    std::array<Handler, 256> handlerTable{};
    MessageQueue rxQueue;
    ClientDriverSlot& driverSlot;
    Connection& connection;
    std::thread rxThread;
    std::string threadFailure;
    // Addresses of this hub's mass-storage devices (one configuration, first
    // interface of class 8): written on the main thread, read on the
    // dispatch thread.
    std::mutex massStorageMutex;
    std::set<uint32_t> massStorageAddresses;
};

#pragma once
// One per logged-in hub connection: dispatches the hub's messages by type on
// its own thread, and turns request events into messages for its hub.
// Created on the main thread when the hub accepts the login; its dispatch
// thread is stopped by the connection's close thread; it is unbound and
// deleted on the main thread.
#include "connection/ClientDriverSlot.h"
#include "connection/Message.h"

#include <wx/object.h>

#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

class Connection;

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
    // Main thread: no request event reaches the handler afterwards.
    void unbindEvents();

private:
    using Handler = void (ProtocolHandler::*)(MessagePtr message);

    void fillHandlerTable();
    void bindEvents();
    void rxThreadRoutine();

    std::array<Handler, 256> handlerTable{};
    std::mutex rxMutex;
    std::condition_variable rxCondition;
    std::deque<MessagePtr> rxQueue;
    bool rxStopQueued = false;
    ClientDriverSlot& driverSlot;
    Connection& connection;
    std::thread rxThread;
    bool eventsBound = false;
    // Addresses of this hub's mass-storage devices (one configuration, first
    // interface of class 8): written on the main thread, read on the
    // dispatch thread.
    std::mutex massStorageMutex;
    std::set<uint32_t> massStorageAddresses;
};

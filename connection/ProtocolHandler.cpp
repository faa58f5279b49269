#include "connection/ProtocolHandler.h"

#include "connection/Connection.h"
#include "connection/WireMessages.h"

#include <wx/log.h>

ProtocolHandler::ProtocolHandler(Connection& connection, ClientDriverSlot& driverSlot)
    : driverSlot(driverSlot), connection(connection)
{
    fillHandlerTable();
    bindEvents();
    connection.sendMessage(buildClientReadyMessage());
    rxThread = std::thread(&ProtocolHandler::rxThreadRoutine, this);
}

ProtocolHandler::~ProtocolHandler()
{
    unbindEvents();
    // Normally joined by the connection's close thread already.
    enqueueRxMessage(nullptr);
    joinRxThread();
}

void ProtocolHandler::fillHandlerTable()
{
    handlerTable.fill(nullptr);
}

void ProtocolHandler::bindEvents()
{
    eventsBound = true;
}

void ProtocolHandler::unbindEvents()
{
    if (!eventsBound)
        return;
    eventsBound = false;
}

void ProtocolHandler::enqueueRxMessage(MessagePtr message)
{
    std::lock_guard<std::mutex> lock(rxMutex);
    if (rxStopQueued)
        return; // nothing after a stop entry would ever be taken
    rxStopQueued = message == nullptr;
    rxQueue.push_back(std::move(message));
    rxCondition.notify_one();
}

void ProtocolHandler::joinRxThread()
{
    if (rxThread.joinable())
        rxThread.join();
}

void ProtocolHandler::rxThreadRoutine()
{
    for (;;) {
        MessagePtr message;
        {
            std::unique_lock<std::mutex> lock(rxMutex);
            rxCondition.wait(lock, [this] { return !rxQueue.empty(); });
            message = std::move(rxQueue.front());
            rxQueue.pop_front();
        }
        if (!message)
            return;
        const Handler handler = handlerTable[msgType(message.get())];
        if (handler == nullptr) {
            wxLogError("(VProtocolHandler) no handler function for msg %d", msgType(message.get()));
            continue;
        }
        (this->*handler)(std::move(message));
    }
}

#pragma once
// What the client driver needs of the hub connections: sending a message to
// one connection and asking for its hub's software version. The connection
// manager implements it; tests give a fake. Callable from any thread.
#include "connection/Message.h"

#include <cstdint>

class HubAccess {
public:
    virtual ~HubAccess() = default;

    // Hands message to the connection's send queue: true, and message is
    // empty afterwards (the connection owns it). False when no such
    // connection exists (the message then stays with the caller), or when
    // the connection is closing and sends nothing more (it freed the
    // message): either way no answer will come.
    virtual bool sendToConnection(uint16_t connectionId, MessagePtr& message) = 0;

    // The hub's version bytes; false (outputs untouched) for an unknown id.
    virtual bool getServerVersion(uint16_t connectionId, uint8_t& major, uint8_t& minor, uint8_t& revision) = 0;
};

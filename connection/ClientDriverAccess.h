#pragma once
// What the hub connections need of the client driver: the driver queue and
// the warning before a device is released. The client driver implements it;
// the protocol handlers reach it through the ClientDriverSlot.
#include "connection/Message.h"

#include <cstdint>

class ClientDriverAccess {
public:
    virtual ~ClientDriverAccess() = default;

    // Takes message (a hub's reply, or a message of the client itself) and
    // queues it for the local driver; a null message queues a stop entry.
    // Never fails. Any thread.
    virtual void driverTx(MessagePtr message, uint16_t connectionId) = 0;

    // Just before the client asks a hub to release a device. Main thread;
    // may block until the device's local disks are gone.
    virtual void prepareDeviceRemoval(uint32_t serverAddress, uint16_t connectionId) = 0;
};

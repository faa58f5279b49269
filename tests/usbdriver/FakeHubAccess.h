#pragma once
// The hub connections as the client driver sees them, in memory: a set of
// connection ids with their hub versions, and the messages sent to them.
#include "usbdriver/HubAccess.h"

#include <map>
#include <mutex>
#include <vector>

class FakeHubAccess : public HubAccess {
public:
    struct Sent {
        uint16_t connectionId = 0;
        MessagePtr message;
    };

    void addConnection(uint16_t connectionId, uint8_t major, uint8_t minor, uint8_t revision);
    void removeConnection(uint16_t connectionId);

    // Known id: takes the message (kept in sent order). Unknown: false and
    // the message stays with the caller.
    bool sendToConnection(uint16_t connectionId, MessagePtr& message) override;
    bool getServerVersion(uint16_t connectionId, uint8_t& major, uint8_t& minor, uint8_t& revision) override;

    // Hands over what was sent so far and forgets it.
    std::vector<Sent> takeSent();
    size_t sentCount() const;
    int refusedCount() const;

private:
    struct Version {
        uint8_t major, minor, revision;
    };
    mutable std::mutex mutex;
    std::map<uint16_t, Version> connections;
    std::vector<Sent> sent;
    int refused = 0;
};

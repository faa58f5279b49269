#pragma once
// The hub connections as the client driver sees them, in memory: a set of
// connection ids with their hub versions, and the messages sent to them.
// A test can script the hubs' answers: a responder per request type makes
// the reply to each request sent, and the replies come back in order on a
// thread of the fake's own, as a hub's replies come back through its
// connection's threads.
#include "connection/HubAccess.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

class FakeHubAccess : public HubAccess {
public:
    struct Sent {
        uint16_t connectionId = 0;
        MessagePtr message;
    };
    // Makes the reply to a request (a whole message; its tag and address
    // are the request's), or null for none.
    using Responder = std::function<MessagePtr(uint16_t connectionId, const uint8_t* request)>;
    // Where replies go: the client driver's driverTx.
    using ReplySink = std::function<void(uint16_t connectionId, MessagePtr reply)>;

    FakeHubAccess() = default;
    ~FakeHubAccess() override; // ends the reply thread
    FakeHubAccess(const FakeHubAccess&) = delete;
    FakeHubAccess& operator=(const FakeHubAccess&) = delete;

    void addConnection(uint16_t connectionId, uint8_t major, uint8_t minor, uint8_t revision);

    // Known id: takes the message (kept in sent order). Unknown: false and
    // the message stays with the caller.
    bool sendToConnection(uint16_t connectionId, MessagePtr& message) override;
    bool getServerVersion(uint16_t connectionId, uint8_t& major, uint8_t& minor, uint8_t& revision) override;

    // Hands over what was sent so far and forgets it.
    std::vector<Sent> takeSent();
    size_t sentCount() const;

    // --- scripted hubs ---
    // Replaces the responder of a request type; an empty one answers nothing.
    void answer(uint8_t requestType, Responder responder);
    // Replies are dropped while no sink is set. Setting another (or none)
    // waits for a delivery in progress, so that a driver can go after
    // setReplySink(nullptr).
    void setReplySink(ReplySink sink);
    // Copies of every message of a type ever sent (takeSent does not
    // forget them), in order; waits until there are at least count.
    bool waitForSent(uint8_t type, size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    std::vector<std::vector<uint8_t>> sentOfType(uint8_t type) const;

private:
    struct Version {
        uint8_t major, minor, revision;
    };
    struct Reply {
        uint16_t connectionId;
        MessagePtr message;
    };
    void deliver();

    mutable std::mutex mutex;
    std::condition_variable condition; // sent log and reply queue
    std::map<uint16_t, Version> connections;
    std::vector<Sent> sent;
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> sentLog;
    std::map<uint8_t, Responder> responders;
    std::deque<Reply> replies;
    bool stopping = false;
    std::thread replyThread;

    std::mutex sinkMutex; // held while a reply is handed over
    ReplySink sink;
};

/*
 * Plays the hubs in memory: it records each message sent to a known connection and hands scripted
 * replies to a sink. sendToConnection runs on the caller's thread, logs the message, asks the
 * responder for a reply and queues it; a reply thread, started with the first reply, delivers them
 * in order. One mutex guards the connections, logs, responders and queue. A second one guards the
 * sink and is held during a delivery, so a sink may itself send to a connection without deadlock.
 */
#include "tests/usbdriver/FakeHubAccess.h"

FakeHubAccess::~FakeHubAccess()
{
    {
        // Set under the lock, or the reply thread could test its predicate, miss the flag and the
        // notification, and sleep on through the join.
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    condition.notify_all();
    if (replyThread.joinable())
        replyThread.join();
}

void FakeHubAccess::addConnection(uint16_t connectionId, uint8_t major, uint8_t minor, uint8_t revision)
{
    std::lock_guard<std::mutex> lock(mutex);
    connections[connectionId] = Version{major, minor, revision};
}

bool FakeHubAccess::sendToConnection(uint16_t connectionId, MessagePtr& message)
{
    Responder responder;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (connections.count(connectionId) == 0)
            return false;
        const uint8_t* bytes = message.get();
        // Copied while the message is still whole: the original moves to sent below, and the log
        // entry outlives takeSent.
        sentLog.emplace_back(bytes[0], std::vector<uint8_t>(bytes, bytes + msgSize(bytes)));
        const auto it = responders.find(bytes[0]);
        if (it != responders.end())
            responder = it->second;
    }
    // Sent now, though a responder may hold its sender up a while.
    condition.notify_all();
    // Outside the lock: a responder may look at this fake.
    MessagePtr reply = responder ? responder(connectionId, message.get()) : nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex);
        sent.push_back(Sent{connectionId, std::move(message)});
        if (reply) {
            replies.push_back(Reply{connectionId, std::move(reply)});
            // Checked and started under the lock, so that two senders cannot both start the
            // thread.
            if (!replyThread.joinable())
                replyThread = std::thread([this] { deliver(); });
        }
    }
    condition.notify_all();
    return true;
}

void FakeHubAccess::deliver()
{
    for (;;) {
        Reply reply;
        {
            std::unique_lock<std::mutex> lock(mutex);
            condition.wait(lock, [this] { return stopping || !replies.empty(); });
            // Stopping goes before queued replies: what is still in the queue is dropped.
            if (stopping)
                return;
            reply = std::move(replies.front());
            replies.pop_front();
        }
        std::lock_guard<std::mutex> lock(sinkMutex);
        if (sink)
            sink(reply.connectionId, std::move(reply.message));
    }
}

bool FakeHubAccess::getServerVersion(uint16_t connectionId, uint8_t& major, uint8_t& minor, uint8_t& revision)
{
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = connections.find(connectionId);
    if (it == connections.end())
        return false;
    major = it->second.major;
    minor = it->second.minor;
    revision = it->second.revision;
    return true;
}

std::vector<FakeHubAccess::Sent> FakeHubAccess::takeSent()
{
    std::lock_guard<std::mutex> lock(mutex);
    // A moved-from vector has no specified content, so it is cleared as well.
    std::vector<Sent> out = std::move(sent);
    sent.clear();
    return out;
}

size_t FakeHubAccess::sentCount() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return sent.size();
}

void FakeHubAccess::answer(uint8_t requestType, Responder responder)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (responder)
        responders[requestType] = std::move(responder);
    else
        responders.erase(requestType);
}

void FakeHubAccess::setReplySink(ReplySink newSink)
{
    std::lock_guard<std::mutex> lock(sinkMutex);
    sink = std::move(newSink);
}

bool FakeHubAccess::waitForSent(uint8_t type, size_t count, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex);
    return condition.wait_for(lock, timeout, [&] {
        // Counts from the start of the log, so count is a total, not the number since the last
        // call.
        size_t n = 0;
        for (const auto& entry : sentLog)
            n += entry.first == type ? 1 : 0;
        return n >= count;
    });
}

std::vector<std::vector<uint8_t>> FakeHubAccess::sentOfType(uint8_t type) const
{
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::vector<uint8_t>> out;
    for (const auto& entry : sentLog)
        if (entry.first == type)
            out.push_back(entry.second);
    return out;
}

#include "connection/MessageQueue.h"

bool MessageQueue::push(MessagePtr message)
{
    std::unique_lock<std::mutex> lock(mutex);
    if (stopped)
        return false;
    entries.push_back(std::move(message));
    // Signalled after the unlock: the taker does not wake only to block on
    // the lock that we still hold.
    lock.unlock();
    condition.notify_one();
    return true;
}

void MessageQueue::stop()
{
    // Signalled under the lock: the taker's owner may join and delete the
    // queue as soon as the taker has seen the stop.
    std::lock_guard<std::mutex> lock(mutex);
    stopped = true;
    condition.notify_all();
}

void MessageQueue::discard()
{
    std::deque<MessagePtr> left; // freed outside the lock
    std::lock_guard<std::mutex> lock(mutex);
    stopped = true;
    left.swap(entries);
}

MessagePtr MessageQueue::pop()
{
    std::unique_lock<std::mutex> lock(mutex);
    condition.wait(lock, [this] { return !entries.empty() || stopped; });
    if (entries.empty())
        return nullptr;
    MessagePtr message = std::move(entries.front());
    entries.pop_front();
    return message;
}

#include "connection/MessageQueue.h"

bool MessageQueue::push(MessagePtr message)
{
    // Refused after stop: the message stays here and is freed on return.
    return queue.push(std::move(message));
}

void MessageQueue::stop()
{
    queue.stop();
}

void MessageQueue::discard()
{
    queue.discard(); // the returned messages are freed here, outside the lock
}

MessagePtr MessageQueue::pop()
{
    MessagePtr message;
    if (!queue.pop(message))
        return nullptr;
    return message;
}

#pragma once
// A first-in first-out queue of owned messages between any threads that add
// and the one thread that takes (a connection's send thread, a protocol
// handler's dispatch thread). Its end is an explicit stop, never a null
// entry: after stop() nothing more is accepted, and the taker still gets
// everything queued before it, then null. Built on the hand-off queue: a
// taker that is busy or spinning is never signalled.
#include "connection/Message.h"
#include "foundation/HandoffQueue.h"

class MessageQueue {
public:
    // Appends a message, which must not be null (ownership passes); never
    // blocks for long. After stop() the message is freed here, as nothing
    // would ever take it, and the result is false.
    bool push(MessagePtr message);
    // Any thread; a second stop changes nothing.
    void stop();
    // The taker's thread, as it ends: stops and frees whatever is queued.
    void discard();
    // The taker's thread: waits for an entry and returns the oldest; null
    // once the queue is stopped and empty.
    MessagePtr pop();

private:
    HandoffQueue<MessagePtr> queue;
};

#pragma once
// The engine's one timer for work that must happen later: a delayed use of
// a device (auto-use delay, after a kick-off, bind retries) and the second
// half of a port power cycle. One thread with a queue of deadlines; an
// action runs on that thread and should only queue a thread event.
//
// The thread starts with the first schedule, so that runs that never
// schedule anything have none. stop() drops whatever is still waiting and
// joins the thread: no action runs after it returns, so nothing is queued
// to an application that is going away. Thread-safe.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

class DelayTimer {
public:
    DelayTimer() = default;
    ~DelayTimer();
    DelayTimer(const DelayTimer&) = delete;
    DelayTimer& operator=(const DelayTimer&) = delete;

    // Runs action once delay has passed; actions due at the same moment run
    // in the order they were scheduled. Ignored after stop().
    void schedule(std::chrono::milliseconds delay, std::function<void()> action);
    // Drops every waiting action and ends the thread; waits for an action
    // that is running. Final: later schedules are ignored.
    void stop();
    // Actions still waiting.
    size_t pending() const;

private:
    using Clock = std::chrono::steady_clock;
    void run();

    mutable std::mutex mutex;
    std::condition_variable changed;
    // By deadline, then by order of scheduling.
    std::multimap<Clock::time_point, std::function<void()>> queue;
    bool stopped = false;
    std::thread thread;
};

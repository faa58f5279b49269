/*
 * Runs queued actions on one thread, sleeping until the earliest deadline. The queue and the stop
 * flag are shared under the mutex, and each change to them wakes the thread to look again.
 */
#include "engine/DelayTimer.h"

DelayTimer::~DelayTimer()
{
    stop();
}

void DelayTimer::schedule(std::chrono::milliseconds delay, std::function<void()> action)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (stopped)
        return;
    // Without this a negative delay would sort ahead of actions already due.
    if (delay < std::chrono::milliseconds::zero())
        delay = std::chrono::milliseconds::zero();
    // multimap keeps equal keys in insertion order.
    queue.emplace(Clock::now() + delay, std::move(action));
    if (!thread.joinable())
        thread = std::thread([this] { run(); });
    changed.notify_all();
}

void DelayTimer::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopped = true;
        queue.clear();
    }
    changed.notify_all();
    // An action may itself call stop, and a thread cannot join itself; the loop then ends once
    // that action returns.
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id())
        thread.join();
}

size_t DelayTimer::pending() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return queue.size();
}

void DelayTimer::run()
{
    std::unique_lock<std::mutex> lock(mutex);
    while (!stopped) {
        if (queue.empty()) {
            changed.wait(lock);
            continue;
        }
        const auto first = queue.begin();
        // A copy: the entry may go (stop, an earlier one added) while we wait.
        const Clock::time_point deadline = first->first;
        if (Clock::now() < deadline) {
            changed.wait_until(lock, deadline);
            continue;
        }
        // Taken out and run unlocked, so an action may call schedule without deadlock.
        std::function<void()> action = std::move(first->second);
        queue.erase(first);
        lock.unlock();
        action();
        lock.lock();
    }
}

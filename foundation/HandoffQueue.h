#pragma once
// A first-in first-out hand-off from any number of producing threads to one
// consuming thread, made for paths where every wake-up is on the critical
// path of a round trip:
//  - a producer signals only when the consumer is parked, so a consumer that
//    is busy or spinning costs the producer no system call;
//  - a consumer that has just had work may look again for a short, bounded
//    time before it parks (spin, off by default: on the virtual machines we
//    measured on, a looking thread held up the very thread it waited for,
//    and rounds got slower by about as long as it looked); a consumer that
//    was idle parks at once, so an idle program uses no CPU;
//  - takeAll() hands over everything queued in one lock.
// The end is an explicit stop: after stop() nothing more is accepted, and the
// consumer still gets what was queued before, then nothing.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

inline void handoffCpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

template <class T>
class HandoffQueue {
public:
    using Clock = std::chrono::steady_clock;

    // spin: how long a consumer that has just had work looks before it parks.
    explicit HandoffQueue(std::chrono::microseconds spin = std::chrono::microseconds(0)) : spin(spin) {}
    HandoffQueue(const HandoffQueue&) = delete;
    HandoffQueue& operator=(const HandoffQueue&) = delete;

    // Any thread. False after stop(): the item is then left with the caller
    // (moved from only on success).
    bool push(T&& item)
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (stopped)
            return false;
        entries.push_back(std::move(item));
        count.store(entries.size(), std::memory_order_release);
        const bool wake = parked;
        lock.unlock();
        // After the unlock: the consumer does not wake only to block on the
        // lock we hold.
        if (wake)
            condition.notify_one();
        return true;
    }

    // Several items in order as one run (nothing comes between them), one
    // lock, at most one signal; first the entries for which drop says yes
    // are withdrawn. The count taken; none after stop().
    template <class Range, class Predicate>
    size_t pushAll(Range& items, Predicate drop)
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (stopped)
            return 0;
        for (auto it = entries.begin(); it != entries.end();)
            it = drop(*it) ? entries.erase(it) : it + 1;
        size_t n = 0;
        for (auto& item : items) {
            entries.push_back(std::move(item));
            ++n;
        }
        count.store(entries.size(), std::memory_order_release);
        const bool wake = parked && n > 0;
        lock.unlock();
        if (wake)
            condition.notify_one();
        return n;
    }

    // Any thread; a second stop changes nothing. Signalled under the lock:
    // the consumer's owner may join and delete the queue as soon as the
    // consumer has seen the stop.
    void stop()
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopped = true;
        condition.notify_all();
    }

    // Stops and hands back whatever is still queued (for the consumer as it
    // ends; the items are destroyed by the caller, outside the lock).
    std::deque<T> discard()
    {
        std::deque<T> left;
        std::lock_guard<std::mutex> lock(mutex);
        stopped = true;
        left.swap(entries);
        count.store(0, std::memory_order_relaxed);
        return left;
    }

    // Consumer: waits for an item and takes the oldest; false once the queue
    // is stopped and empty.
    bool pop(T& out)
    {
        std::unique_lock<std::mutex> lock = waitLocked(nullptr);
        if (entries.empty())
            return false;
        out = std::move(entries.front());
        entries.pop_front();
        count.store(entries.size(), std::memory_order_relaxed);
        return true;
    }

    // Consumer: waits for items and appends all of them to out; false once
    // the queue is stopped and empty.
    bool takeAll(std::deque<T>& out)
    {
        std::unique_lock<std::mutex> lock = waitLocked(nullptr);
        if (entries.empty())
            return false;
        if (out.empty()) {
            out.swap(entries);
        } else {
            for (T& item : entries)
                out.push_back(std::move(item));
            entries.clear();
        }
        count.store(0, std::memory_order_relaxed);
        return true;
    }

    // Consumer: as pop, but gives up at deadline (false, out untouched). A
    // deadline already passed only looks.
    bool popUntil(Clock::time_point deadline, T& out)
    {
        std::unique_lock<std::mutex> lock = waitLocked(&deadline);
        if (entries.empty())
            return false;
        out = std::move(entries.front());
        entries.pop_front();
        count.store(entries.size(), std::memory_order_relaxed);
        return true;
    }

    // Any thread: a look without the lock, for statistics and tests.
    size_t approximateSize() const { return count.load(std::memory_order_relaxed); }

private:
    // Returns with the lock held and either an entry queued, the queue
    // stopped, or the deadline passed.
    std::unique_lock<std::mutex> waitLocked(const Clock::time_point* deadline)
    {
        if (count.load(std::memory_order_acquire) == 0 && spin.count() > 0 && hadWorkRecently()) {
            const auto spinUntil = Clock::now() + spin;
            unsigned rounds = 0;
            while (count.load(std::memory_order_acquire) == 0) {
                handoffCpuRelax();
                // The clock is read now and then only: it costs more than a look.
                if ((++rounds & 63) == 0 && Clock::now() >= spinUntil)
                    break;
            }
        }
        std::unique_lock<std::mutex> lock(mutex);
        while (entries.empty() && !stopped) {
            parked = true;
            if (deadline == nullptr) {
                condition.wait(lock);
            } else if (condition.wait_until(lock, *deadline) == std::cv_status::timeout) {
                parked = false;
                break;
            }
            parked = false;
        }
        if (!entries.empty())
            lastWork = Clock::now();
        return lock;
    }

    // Only a consumer that has had work within the last millisecond spins:
    // one that was idle is not about to get more.
    bool hadWorkRecently() const { return Clock::now() - lastWork < std::chrono::milliseconds(1); }

    const std::chrono::microseconds spin;
    std::mutex mutex;
    std::condition_variable condition;
    std::deque<T> entries;
    std::atomic<size_t> count{0};
    bool parked = false;  // under mutex: the consumer waits on condition
    bool stopped = false; // under mutex
    Clock::time_point lastWork{}; // consumer only
};

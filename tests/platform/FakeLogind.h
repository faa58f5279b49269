#pragma once
// logind as the sleep notifications need it, on a bus of the test's own:
// a private dbus-daemon, and a fake that owns org.freedesktop.login1,
// answers Inhibit with one end of a pipe (so that the test sees when the
// client lets the lock go) and emits PrepareForSleep when told to.
#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

struct DBusConnection;

// A dbus-daemon of the session kind listening on a socket in folder; ended
// by the destructor.
class PrivateBus {
public:
    explicit PrivateBus(const std::string& folder);
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    // Empty when the daemon could not be started.
    const std::string& address() const { return busAddress; }

private:
    std::string busAddress;
    pid_t pid = -1;
};

class FakeLogind {
public:
    FakeLogind() = default;
    ~FakeLogind();
    FakeLogind(const FakeLogind&) = delete;
    FakeLogind& operator=(const FakeLogind&) = delete;

    // Connects, takes the name and starts answering. False with error set.
    bool start(const std::string& busAddress, std::string& error);
    void stop();

    // Queues the signal PrepareForSleep(sleeping) to every listener.
    void emitPrepareForSleep(bool sleeping);

    // Inhibit calls answered so far.
    size_t inhibitCount() const;
    // Whether the client has closed every copy of the descriptor it got
    // from the inhibit call of that index.
    bool released(size_t index) const;
    // Waits up to timeoutMs for released(index).
    bool waitReleased(size_t index, int timeoutMs) const;

private:
    void run();
    void answer(struct DBusMessage* call);

    DBusConnection* connection = nullptr;
    std::thread thread;
    std::atomic<bool> stopping{false};
    mutable std::mutex mutex;
    std::deque<bool> toEmit;       // under mutex
    std::vector<int> lockReadEnds; // under mutex: our end of each pipe handed out
};

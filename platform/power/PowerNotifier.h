#pragma once
// System sleep and wake as the engine sees them. The engine's sleep-detection
// thread opens a notifier, waits for notifications in short slices until it
// is told to stop, and allows each announced sleep once it has closed its hub
// connections. The production backend is logind on the system D-Bus
// (LogindPowerNotifier); tests give a fake.
//
// Threads: every call on one notifier comes from one thread, the sleep-
// detection thread, which owns the notifier while it runs. A notifier keeps
// no reference to its caller and calls nothing back.
//
// Failure: open returns false when the system offers no notifications (no
// bus, no logind, refused); the caller then does without sleep and wake
// handling and calls nothing else. After a lost connection waitEvent keeps
// returning None.
#include <chrono>
#include <memory>
#include <string>

class PowerNotifier {
public:
    enum class Event {
        None,         // the slice passed without a notification
        WillSleep,    // the system is about to sleep; it waits for allowSleep
        HasPoweredOn, // the system is awake again
    };

    virtual ~PowerNotifier() = default;

    // Registers for notifications and holds off the next sleep until
    // allowSleep. False with error set when notifications are not available.
    virtual bool open(std::string& error) = 0;

    // Waits at most timeout for the next notification and returns it. After
    // HasPoweredOn the next sleep is held off again until allowSleep.
    virtual Event waitEvent(std::chrono::milliseconds timeout) = 0;

    // Lets the announced sleep go ahead. Harmless when nothing holds it off.
    virtual void allowSleep() = 0;

    // Ends the registration and lets any sleep go ahead. open may not be
    // called again; the destructor closes a notifier that is still open.
    virtual void close() = 0;
};

// The production backend: logind's PrepareForSleep signal and a delay
// inhibitor on the system bus (the address in DBUS_SYSTEM_BUS_ADDRESS when
// that is set), or on the bus at busAddress when that is given.
std::unique_ptr<PowerNotifier> makeLogindPowerNotifier(const std::string& busAddress = std::string());

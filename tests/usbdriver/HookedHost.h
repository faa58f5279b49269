#pragma once
// The simulated host-controller framework with hooks into the calls that the
// driver makes, so that a test can put an event (an unbind, a pause) exactly
// between two of the driver's steps: between the framework's check of a
// command and the driver's own, or between a worker's decision to hand a
// doorbell to the framework and the hand-over. Every call goes on to the
// wrapped framework unchanged; without hooks this is the framework itself.
#include "platform/usbhost/SimulatedHost.h"

#include <functional>
#include <mutex>

class HookedHost : public HostControllerFactory {
public:
    using Hook = std::function<void(const HostMessage& command)>;
    using DoorbellHook = std::function<void(uint32_t doorbell)>;
    // Where a hook runs, on the thread that made the call; it may block
    // that call.
    enum class Point {
        AfterPortInspect,       // a port machine accepted the command
        AfterDeviceStateMachine, // the framework made a device state machine
        AfterController,        // a controller was made (the command: its first capability record)
        Count
    };

    explicit HookedHost(SimulatedHost& inner) : inner(inner) {}

    std::unique_ptr<HostControllerInterface> createController(const uint8_t* capabilities, size_t size,
                                                              HostControllerHandlers handlers,
                                                              HostError& error) override;

    // An empty hook removes one.
    void set(Point point, Hook hook);
    // Runs before an endpoint machine takes a doorbell.
    void beforeDoorbell(DoorbellHook hook);

    // For the wrapped state machines.
    void run(Point point, const HostMessage& command);
    void runDoorbell(uint32_t doorbell);

private:
    SimulatedHost& inner;
    std::mutex mutex; // guards the hooks
    Hook hooks[static_cast<int>(Point::Count)];
    DoorbellHook doorbell;
};

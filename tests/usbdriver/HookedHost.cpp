/*
 * Wraps a host-controller framework so that calls go on to it and some of them also run a test's
 * hook. createController wraps the controller, and that controller wraps the port and endpoint
 * machines it hands out, so that hooks reach the calls made on them too. Hooks run on the calling
 * thread: before a doorbell is processed, and after an accepted port command, a made device state
 * machine or a made controller. The wrappers hold a reference to the HookedHost, which must
 * therefore outlive them.
 */
#include "tests/usbdriver/HookedHost.h"

#include <atomic>

namespace {

class HookedPort : public HostPortStateMachine {
public:
    HookedPort(std::shared_ptr<HostPortStateMachine> inner, HookedHost& hooks) : inner(std::move(inner)), hooks(hooks) {}

    uint8_t port() const override { return inner->port(); }
    void setPowered(bool powered) override { inner->setPowered(powered); }
    void setConnected(bool connected) override { inner->setConnected(connected); }
    bool updateLinkState(uint8_t linkState, uint8_t speed, bool inhibitChange, HostError& error) override
    {
        return inner->updateLinkState(linkState, speed, inhibitChange, error);
    }
    bool inspectCommand(const HostMessage& command, HostError& error) override
    {
        // A refusal goes back with the framework's error and runs no hook: the hook stands for the
        // gap between an accepted command and the driver's own look at its port.
        if (!inner->inspectCommand(command, error))
            return false;
        hooks.run(HookedHost::Point::AfterPortInspect, command);
        return true;
    }
    bool respondToCommand(const HostMessage& command, int status, HostError& error) override
    {
        return inner->respondToCommand(command, status, error);
    }

private:
    std::shared_ptr<HostPortStateMachine> inner;
    HookedHost& hooks;
};

class HookedEndpoint : public HostEndpointStateMachine {
public:
    HookedEndpoint(std::shared_ptr<HostEndpointStateMachine> inner, HookedHost& hooks)
        : inner(std::move(inner)), hooks(hooks)
    {
    }

    uint8_t deviceAddress() const override { return inner->deviceAddress(); }
    uint8_t endpointAddress() const override { return inner->endpointAddress(); }
    uint8_t endpointState() const override { return inner->endpointState(); }
    bool processDoorbell(uint32_t doorbell, HostError& error) override
    {
        // The hook comes first, so whatever it does, or however long it blocks, is over before the
        // framework sees the doorbell.
        hooks.runDoorbell(doorbell);
        return inner->processDoorbell(doorbell, error);
    }
    bool currentTransferMessage(HostMessage& out) const override { return inner->currentTransferMessage(out); }
    bool enqueueTransferCompletion(const HostMessage& message, int status, uint32_t length, HostError& error) override
    {
        return inner->enqueueTransferCompletion(message, status, length, error);
    }
    bool inspectCommand(const HostMessage& command, HostError& error) override
    {
        return inner->inspectCommand(command, error);
    }
    bool respondToCommand(const HostMessage& command, int status, HostError& error) override
    {
        return inner->respondToCommand(command, status, error);
    }

private:
    std::shared_ptr<HostEndpointStateMachine> inner;
    HookedHost& hooks;
};

// Owns the framework's controller. It makes a new wrapper each time a port or endpoint machine is
// asked for, so the wrappers must hold no state of their own, and comparing their pointers does
// not tell whether two stand for the same port.
class HookedController : public HostControllerInterface {
public:
    HookedController(std::unique_ptr<HostControllerInterface> inner, HookedHost& hooks)
        : inner(std::move(inner)), hooks(hooks)
    {
    }

    uint64_t registryId() const override { return inner->registryId(); }
    std::shared_ptr<HostStateMachine> controllerStateMachine() override { return inner->controllerStateMachine(); }
    std::shared_ptr<HostPortStateMachine> getPortStateMachineForCommand(const HostMessage& command,
                                                                         HostError& error) override
    {
        std::shared_ptr<HostPortStateMachine> machine = inner->getPortStateMachineForCommand(command, error);
        // Null stays null, so that the driver sees the framework's failure together with the error
        // it filled in.
        return machine ? std::make_shared<HookedPort>(std::move(machine), hooks) : nullptr;
    }
    std::shared_ptr<HostDeviceStateMachine> createDeviceStateMachine(const HostMessage& command,
                                                                      HostError& error) override
    {
        std::shared_ptr<HostDeviceStateMachine> machine = inner->createDeviceStateMachine(command, error);
        // The device machine itself is not wrapped. The hook runs while the caller still waits for
        // it, so the caller goes on with a machine whose device may have left meanwhile.
        if (machine)
            hooks.run(HookedHost::Point::AfterDeviceStateMachine, command);
        return machine;
    }
    std::shared_ptr<HostEndpointStateMachine> createEndpointStateMachine(const HostMessage& command,
                                                                          HostError& error) override
    {
        std::shared_ptr<HostEndpointStateMachine> machine = inner->createEndpointStateMachine(command, error);
        return machine ? std::make_shared<HookedEndpoint>(std::move(machine), hooks) : nullptr;
    }
    void destroy() override { inner->destroy(); }

private:
    std::unique_ptr<HostControllerInterface> inner;
    HookedHost& hooks;
};

} // namespace

std::unique_ptr<HostControllerInterface> HookedHost::createController(const uint8_t* capabilities, size_t size,
                                                                      HostControllerHandlers handlers,
                                                                      HostError& error)
{
    // The handlers get the wrapper, so that the state machines the driver
    // asks for are wrapped too; it exists before any command can be posted.
    auto self = std::make_shared<std::atomic<HostControllerInterface*>>(nullptr);
    HostControllerHandlers wrapped;
    wrapped.interest = std::move(handlers.interest);
    // Wrapped only when set: a lambda around an empty function would look like a handler and throw
    // when called.
    if (handlers.command)
        wrapped.command = [self, command = std::move(handlers.command)](HostControllerInterface& controller,
                                                                        const HostMessage& message) {
            // Null until the wrapper is stored below; until then the framework's own controller is
            // passed on. The handlers share the pointer's holder but do not own the controller.
            HostControllerInterface* hooked = self->load();
            command(hooked != nullptr ? *hooked : controller, message);
        };
    if (handlers.doorbell)
        wrapped.doorbell = [self, doorbell = std::move(handlers.doorbell)](HostControllerInterface& controller,
                                                                           const uint32_t* doorbells, uint32_t count) {
            HostControllerInterface* hooked = self->load();
            doorbell(hooked != nullptr ? *hooked : controller, doorbells, count);
        };
    std::unique_ptr<HostControllerInterface> made = inner.createController(capabilities, size, std::move(wrapped), error);
    if (!made)
        return nullptr;
    auto controller = std::make_unique<HookedController>(std::move(made), *this);
    // Stored before the hook runs and before the caller gets the controller, so that commands the
    // caller sets off arrive with the wrapper.
    self->store(controller.get());
    // Fewer bytes than one record give the hook an empty message instead of a read past the end.
    run(Point::AfterController, size >= kHostMessageSize ? getHostMessage(capabilities) : HostMessage{});
    return controller;
}

void HookedHost::beforeDoorbell(DoorbellHook hook)
{
    std::lock_guard<std::mutex> lock(mutex);
    doorbell = std::move(hook);
}

void HookedHost::set(Point point, Hook hook)
{
    std::lock_guard<std::mutex> lock(mutex);
    // Does not wait for a hook that is running: run works on its own copy, so the old hook may
    // still finish after this returns.
    hooks[static_cast<int>(point)] = std::move(hook);
}

// Copied out first: a hook may set hooks, and runs without the lock.
void HookedHost::run(Point point, const HostMessage& command)
{
    Hook hook;
    {
        std::lock_guard<std::mutex> lock(mutex);
        hook = hooks[static_cast<int>(point)];
    }
    if (hook)
        hook(command);
}

void HookedHost::runDoorbell(uint32_t value)
{
    // Copied out under the lock and called without it, so that a blocked doorbell hook does not
    // hold up set or the other hooks.
    DoorbellHook hook;
    {
        std::lock_guard<std::mutex> lock(mutex);
        hook = doorbell;
    }
    if (hook)
        hook(value);
}

#pragma once
// Where the one client driver of the process is kept. The engine sets it on
// the main thread after the driver is bound to the local USB stack (and
// clears it when that fails); connections and protocol handlers read it on
// their own threads at each use. Null: no driver, a message for it is freed.
//
// The engine sees the driver whole (load); the connections see only what
// they call (access), so that their library does not need the driver's.
#include "connection/ClientDriverAccess.h"

#include <atomic>
#include <cstddef>

class ClientDriver;

class ClientDriverSlot {
public:
    ClientDriverSlot() = default;
    explicit ClientDriverSlot(std::nullptr_t) {}
    ClientDriverSlot(const ClientDriverSlot&) = delete;
    ClientDriverSlot& operator=(const ClientDriverSlot&) = delete;

    // Main thread. Driver: ClientDriver or a class derived from it.
    template <class Driver>
    void store(Driver* driver)
    {
        whole.store(driver, std::memory_order_release);
        view.store(driver, std::memory_order_release);
    }
    void store(std::nullptr_t)
    {
        view.store(nullptr, std::memory_order_release);
        whole.store(nullptr, std::memory_order_release);
    }
    template <class Driver>
    ClientDriverSlot& operator=(Driver* driver)
    {
        store(driver);
        return *this;
    }
    ClientDriverSlot& operator=(std::nullptr_t)
    {
        store(nullptr);
        return *this;
    }

    // The engine's view.
    ClientDriver* load() const { return whole.load(std::memory_order_acquire); }
    // The connections' view; read it once per use, the engine may clear the
    // slot at any time.
    ClientDriverAccess* access() const { return view.load(std::memory_order_acquire); }

private:
    std::atomic<ClientDriver*> whole{nullptr};
    std::atomic<ClientDriverAccess*> view{nullptr};
};

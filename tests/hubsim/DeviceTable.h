#pragma once
// The devices that a simulated hub shares, by their address on the hub, and
// which session (client connection) each is bound to. Shared by the hub's
// device-list and bind answers and by its driver path. Thread-safe.
#include "tests/hubsim/SimUsbDevice.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace hubsim {

class DeviceTable {
public:
    struct Entry {
        uint32_t address = 0;
        std::shared_ptr<SimUsbDevice> device;
        int boundSession = 0; // HubSession::id() of the client using it; 0 = free
    };

    // Adds or replaces the device at address (unbound).
    void add(uint32_t address, std::shared_ptr<SimUsbDevice> device)
    {
        std::lock_guard<std::mutex> lock(mutex);
        entries[address] = Entry{address, std::move(device), 0};
    }
    void remove(uint32_t address)
    {
        std::lock_guard<std::mutex> lock(mutex);
        entries.erase(address);
    }
    // Null when no device has that address.
    std::shared_ptr<SimUsbDevice> find(uint32_t address) const
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = entries.find(address);
        return it == entries.end() ? nullptr : it->second.device;
    }
    // A copy of every entry, in address order.
    std::vector<Entry> list() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<Entry> out;
        for (const auto& [address, entry] : entries)
            out.push_back(entry);
        return out;
    }
    // False when no device has that address.
    bool setBound(uint32_t address, int sessionId)
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = entries.find(address);
        if (it == entries.end())
            return false;
        it->second.boundSession = sessionId;
        return true;
    }
    // Frees the device when that session holds it; false otherwise, so that
    // of two threads that free one binding only one goes on.
    bool clearBound(uint32_t address, int sessionId)
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = entries.find(address);
        if (sessionId == 0 || it == entries.end() || it->second.boundSession != sessionId)
            return false;
        it->second.boundSession = 0;
        return true;
    }
    // 0 when free or unknown.
    int boundSession(uint32_t address) const
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = entries.find(address);
        return it == entries.end() ? 0 : it->second.boundSession;
    }

private:
    mutable std::mutex mutex;
    std::map<uint32_t, Entry> entries;
};

} // namespace hubsim

#pragma once
// The engine's record of one hub connection: its latest snapshot, the devices
// the hub reported on it and the local serial-port names of the devices this
// client uses. The engine keeps one record per connection id and guards the
// map and every record with its connections mutex; records have no lock.
#include "foundation/Payloads.h"

#include <list>
#include <memory>
#include <unordered_map>

class ConnectionState : public wxObject {
public:
    ConnectionState();
    ConnectionState(const ConnectionState&) = delete;
    ConnectionState& operator=(const ConnectionState&) = delete;

    // The device of that address and connection, or null.
    const DeviceEvent* findDevice(uint32_t address, uint16_t connectionId) const;
    // The serial-port name of the device at address; empty when none.
    wxString comPortOf(uint32_t address) const;

    std::unique_ptr<ConnectionEvent> info; // null only while being built
    std::list<DeviceEvent> devices;        // most recently added first
    std::unordered_map<uint32_t, wxString> comPorts;
};

using ConnectionStateMap = std::unordered_map<uint16_t, std::unique_ptr<ConnectionState>>;

// The three updates the engine applies on the main thread, each with its
// connections mutex held.

// A connected or connecting state creates the record or replaces its info;
// any other state (closed) removes the record with its devices and ports.
void applyConnectionEvent(ConnectionStateMap& records, const ConnectionEvent& event);

// Inserts, updates in place or (state 0) removes the device; a device that is
// present and free loses its serial-port name. No record: nothing changes.
void applyDeviceEvent(ConnectionStateMap& records, const DeviceEvent& event);

// Sets the serial-port name of a device (an empty name is kept as such).
void applyComPort(ConnectionStateMap& records, const AddressConnIdStringPayload& port);

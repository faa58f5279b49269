/*
 * Keeps one record per live hub, keyed by connection id, and applies events to it. A connection
 * event creates, updates or removes the record; device and port events change only a record that
 * exists, so before its creation or after its removal they have no effect.
 */
#include "foundation/ConnectionState.h"

#include <algorithm>

ConnectionState::ConnectionState()
{
    comPorts.max_load_factor(1.0f);
}

const DeviceEvent* ConnectionState::findDevice(uint32_t address, uint16_t connectionId) const
{
    // The result points into devices, so a later event for that device can overwrite or remove
    // what it points to.
    for (const DeviceEvent& device : devices) {
        if (device.address == address && device.connectionId == connectionId)
            return &device;
    }
    return nullptr;
}

wxString ConnectionState::comPortOf(uint32_t address) const
{
    auto it = comPorts.find(address);
    return it != comPorts.end() ? it->second : wxString();
}

void applyConnectionEvent(ConnectionStateMap& records, const ConnectionEvent& event)
{
    const bool alive = (event.state & (CONN_STATE_CONNECTED | CONN_STATE_CONNECTING)) != 0;
    if (!alive) {
        records.erase(event.connectionId);
        return;
    }
    std::unique_ptr<ConnectionState>& record = records[event.connectionId];
    // An existing record keeps its devices and ports; only info is replaced.
    if (!record)
        record = std::make_unique<ConnectionState>();
    record->info = std::make_unique<ConnectionEvent>(event);
}

void applyDeviceEvent(ConnectionStateMap& records, const DeviceEvent& event)
{
    auto it = records.find(event.connectionId);
    if (it == records.end())
        return;
    ConnectionState& record = *it->second;

    auto device = std::find_if(record.devices.begin(), record.devices.end(), [&](const DeviceEvent& d) {
        return d.address == event.address && d.connectionId == event.connectionId;
    });
    if (device != record.devices.end()) {
        if (event.state != 0) {
            *device = event;
        } else {
            record.devices.erase(device);
            record.comPorts.erase(event.address);
        }
    } else if (event.state != 0) {
        record.devices.push_front(event);
    }

    // State 1 or 5 drops the port name, 3 keeps it. This also runs for a device just added,
    // clearing a name stored before it.
    const bool presentAndFree = (event.state & 1) != 0 && (event.state & 2) == 0;
    if (presentAndFree)
        record.comPorts.erase(event.address);
}

void applyComPort(ConnectionStateMap& records, const AddressConnIdStringPayload& port)
{
    auto it = records.find(port.connectionId);
    if (it == records.end())
        return;
    it->second->comPorts[port.address] = port.string;
}

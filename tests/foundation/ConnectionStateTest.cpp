/*
 * Feeds connection, device and serial port events into a ConnectionStateMap through
 * applyConnectionEvent, applyDeviceEvent and applyComPort, then reads the map back. Where a test
 * expects a record, its connection event comes first, because device and port events for an
 * unknown id are ignored. Small builders make the events, and addresses() reduces a record's
 * device list to plain numbers so that its order can be compared in one step. Tests share no
 * state: each one starts from an empty map of its own.
 */
#include "foundation/ConnectionState.h"

#include <gtest/gtest.h>

namespace {

ConnectionEvent connection(uint16_t id, int32_t state, const char* name = "hub")
{
    ConnectionEvent event;
    event.connectionId = id;
    event.state = state;
    event.serverName = name;
    return event;
}

// The connection id comes first here, but AddressConnIdStringPayload takes the address first:
// device(4, 7, 3) and AddressConnIdStringPayload(7, 4, ...) concern the same device.
DeviceEvent device(uint16_t connectionId, uint32_t address, uint8_t state, const char* product = "p")
{
    DeviceEvent event;
    event.connectionId = connectionId;
    event.address = address;
    event.state = state;
    event.product = product;
    return event;
}

std::vector<uint32_t> addresses(const ConnectionState& record)
{
    std::vector<uint32_t> result;
    for (const DeviceEvent& d : record.devices)
        result.push_back(d.address);
    return result;
}

TEST(ConnectionState, ConnectingAndConnectedStatesKeepTheRecordClosedRemovesIt)
{
    struct Step {
        int32_t state;
        bool exists;
    };
    // The rows run in order against one map, so each starts from what the row before left. The
    // second CLOSED and the LOGGED_IN row therefore meet no record, and CREATED has to make a new
    // one.
    const Step steps[] = {
        {CONN_STATE_CONNECTING, true},
        {CONN_STATE_CONNECTED, true},
        {CONN_STATE_CONNECTED | CONN_STATE_LOGGED_IN, true},
        {CONN_STATE_CLOSED, false},
        {CONN_STATE_CLOSED, false}, // closing an unknown id needs nothing
        {CONN_STATE_LOGGED_IN, false}, // logged in alone is neither
        {CONN_STATE_CREATED, true}, // -2 has every bit set
    };
    ConnectionStateMap records;
    int index = 0;
    for (const Step& step : steps) {
        applyConnectionEvent(records, connection(9, step.state));
        // Existence is checked with count() because operator[] of a standard map inserts an empty
        // entry for a missing key, which would spoil the following rows.
        EXPECT_EQ(records.count(9) == 1, step.exists) << "step " << index;
        if (step.exists) {
            EXPECT_EQ(records[9]->info->state, step.state);
        }
        ++index;
    }
}

TEST(ConnectionState, UpdatesKeepDevicesAndReplaceInfo)
{
    ConnectionStateMap records;
    applyConnectionEvent(records, connection(1, CONN_STATE_CONNECTING, "old"));
    applyDeviceEvent(records, device(1, 10, 1));
    // The second event for id 1 must swap only the info. Had it built a new record, device 10
    // would be gone from the list below.
    applyConnectionEvent(records, connection(1, 3, "new"));
    ASSERT_EQ(records.count(1), 1u);
    EXPECT_EQ(records[1]->info->serverName, "new");
    EXPECT_EQ(addresses(*records[1]), (std::vector<uint32_t>{10}));
}

TEST(ConnectionState, DeviceEventsInsertAtTheFrontUpdateInPlaceAndRemove)
{
    ConnectionStateMap records;
    applyConnectionEvent(records, connection(2, 3));
    // This reference is used to the end of the test, so device events must change the record in
    // place and not replace it.
    ConnectionState& record = *records[2];

    applyDeviceEvent(records, device(2, 1, 1));
    applyDeviceEvent(records, device(2, 2, 1));
    applyDeviceEvent(records, device(2, 3, 1));
    EXPECT_EQ(addresses(record), (std::vector<uint32_t>{3, 2, 1}));

    // Address 2 sits in the middle of 3, 2, 1. An update done as remove and insert would move it
    // to the front and give 2, 3, 1.
    applyDeviceEvent(records, device(2, 2, 3, "renamed"));
    EXPECT_EQ(addresses(record), (std::vector<uint32_t>{3, 2, 1}));
    EXPECT_EQ(record.findDevice(2, 2)->product, "renamed");

    applyDeviceEvent(records, device(2, 2, 0));
    EXPECT_EQ(addresses(record), (std::vector<uint32_t>{3, 1}));
    applyDeviceEvent(records, device(2, 2, 0)); // gone twice: nothing
    EXPECT_EQ(addresses(record), (std::vector<uint32_t>{3, 1}));

    applyDeviceEvent(records, device(2, 2, 1)); // back again: at the front
    EXPECT_EQ(addresses(record), (std::vector<uint32_t>{2, 3, 1}));

    // Another connection's id never matches this record's entries.
    EXPECT_EQ(record.findDevice(2, 99), nullptr);
}

TEST(ConnectionState, EventsForUnknownConnectionsChangeNothing)
{
    ConnectionStateMap records;
    applyDeviceEvent(records, device(5, 1, 1));
    applyComPort(records, AddressConnIdStringPayload(1, 5, "/dev/ttyUSB0"));
    EXPECT_TRUE(records.empty());
}

TEST(ConnectionState, SerialPortNamesFollowTheDeviceState)
{
    struct Case {
        const char* name;
        uint8_t state;
        bool keepsPort;
    };
    // Of the state bits, the one worth 2 decides about the port: 3 and 2 contain it and keep the
    // name, 1 and 0 do not and lose it. The last row shows that the bit worth 1 plays no part in
    // this.
    const Case cases[] = {
        {"reported in use keeps its port", 3, true},
        {"reported free loses its port", 1, false},
        {"gone loses its port", 0, false},
        {"in use but not present keeps its port", 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionStateMap records;
        applyConnectionEvent(records, connection(4, 3));
        // The device starts in use (3) and gets its port name before the state under test arrives,
        // so a missing name at the end can only come from that last event.
        applyDeviceEvent(records, device(4, 7, 3));
        applyComPort(records, AddressConnIdStringPayload(7, 4, "/dev/cu.usbserial"));
        applyDeviceEvent(records, device(4, 7, c.state));
        EXPECT_EQ(records[4]->comPortOf(7), c.keepsPort ? "/dev/cu.usbserial" : "");
    }
}

TEST(ConnectionState, AnEmptyPortNameIsKeptAndReadsAsNone)
{
    ConnectionStateMap records;
    applyConnectionEvent(records, connection(4, 3));
    // No device event precedes this, so a port name is stored by address even when the record
    // lists no such device.
    applyComPort(records, AddressConnIdStringPayload(7, 4, "/dev/a"));
    applyComPort(records, AddressConnIdStringPayload(7, 4, ""));
    // comPortOf() returns an empty string both for a missing entry and for an empty name. Only the
    // count in comPorts tells the two apart.
    EXPECT_EQ(records[4]->comPorts.count(7), 1u);
    EXPECT_EQ(records[4]->comPortOf(7), "");
}

TEST(ConnectionState, ClosingDestroysDevicesAndPorts)
{
    ConnectionStateMap records;
    applyConnectionEvent(records, connection(6, 3));
    applyDeviceEvent(records, device(6, 1, 3));
    applyComPort(records, AddressConnIdStringPayload(1, 6, "/dev/a"));
    // Connection ids can come back after a close. If devices or ports outlived the record, the
    // next connection with id 6 would show them as its own.
    applyConnectionEvent(records, connection(6, CONN_STATE_CLOSED));
    EXPECT_EQ(records.count(6), 0u);

    // A new record for the same id starts empty.
    applyConnectionEvent(records, connection(6, CONN_STATE_CONNECTING));
    EXPECT_TRUE(records[6]->devices.empty());
    EXPECT_TRUE(records[6]->comPorts.empty());
}

} // namespace

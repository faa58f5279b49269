#pragma once
// Pieces of the plain-text reports ("SERVER INFO", "DEVICE INFO", the tree
// of "LIST"), which a person reads in a terminal. Pure functions.
#include "foundation/Helpers.h" // reportText

#include <wx/string.h>

#include <cstdint>

class DeviceEvent;

// How a device reads in the reports: one of its two address forms, the
// one that the IPC commands read back. With a host name: the name in the C
// library's multibyte form, at most 255 bytes (empty when it cannot be
// converted), a point and the address; else the connection id shifted
// left by 32 bits plus the address, in decimal.
wxString deviceAddressText(const wxString& hostname, uint16_t connectionId, uint32_t address);

// Who uses a device, as the reports tell it.
enum class DeviceUser { NoOne, ThisClient, Hidden, Other };
DeviceUser deviceUser(const DeviceEvent& device);

// The address of the client using a device: dotted IPv4 when the four
// bytes are not all zero, else the IPv6 text.
wxString boundIpText(const DeviceEvent& device);

// "STATE: "'s word for a connection state, with " (error)" when error.
wxString connectionStateText(int32_t state, bool error);

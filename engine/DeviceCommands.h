#pragma once
// The texts with which the user and scripts command a device ("CUSTOM
// EVENT"): a few command words, client-hook definitions and anything else,
// which goes to the hub as the device's custom event. Pure functions: no
// configuration access and no lock.
#include <wx/string.h>

class DeviceEvent;

enum class DeviceCommand { PowerCyclePort, ClaimPort, ReleasePort, PortOn, PortOff, ClientHook, CustomEvent };

// The command words compared ignoring case, in that order; a text whose
// upper-cased form starts with "ONCLIENT" defines a hook; anything else is
// a custom event.
DeviceCommand classifyDeviceCommand(const wxString& text);

// The text with "$VENDOR_ID$" and "$PRODUCT_ID$" ("%04x") replaced, and in
// hook texts also "$ADDRESS$" ("%u") and "$SERVER_SERIAL$", each at every
// occurrence, case-sensitively, in that order.
wxString fillDevicePlaceholders(const wxString& text, const DeviceEvent& device, bool hookText);

// A hub's serial that may become part of a shell command: letters, digits,
// ".", "-", "_" and ":" only (ASCII). The hub chooses it, and root runs the
// hook's command.
bool isShellSafeSerial(const wxString& serial);

// A hook key that names an entry of the "/Events" group and nothing else:
// it starts with "onClient" (any case) and holds neither "/" (the
// configuration would resolve "/" and "..") nor a control character.
bool isAcceptableHookKey(const wxString& key);

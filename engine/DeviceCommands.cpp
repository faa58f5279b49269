/*
 * Sorts a command text into its kind, fills a device's values into it, and checks the serial and
 * the key that a hook uses. Each function works on its arguments alone, so the caller decides the
 * order of these steps.
 */
#include "engine/DeviceCommands.h"

#include "foundation/Payloads.h"

DeviceCommand classifyDeviceCommand(const wxString& text)
{
    static const struct {
        const char* word;
        DeviceCommand command;
    } words[] = {
        {"power_cycle_port", DeviceCommand::PowerCyclePort},
        {"claim_port", DeviceCommand::ClaimPort},
        {"release_port", DeviceCommand::ReleasePort},
        {"port=on", DeviceCommand::PortOn},
        {"port=off", DeviceCommand::PortOff},
    };
    // The whole text must match: "Claim_Port" is the command, but "claim_port 1" falls through to
    // a custom event.
    for (const auto& word : words) {
        if (text.CmpNoCase(word.word) == 0)
            return word.command;
    }
    if (text.Upper().StartsWith("ONCLIENT"))
        return DeviceCommand::ClientHook;
    return DeviceCommand::CustomEvent;
}

wxString fillDevicePlaceholders(const wxString& text, const DeviceEvent& device, bool hookText)
{
    wxString filled = text;
    // Padded to four digits: vendor 0x5ac gives "05ac".
    filled.Replace("$VENDOR_ID$", wxString::Format("%04x", static_cast<unsigned>(device.idVendor)));
    filled.Replace("$PRODUCT_ID$", wxString::Format("%04x", static_cast<unsigned>(device.idProduct)));
    if (hookText) {
        // The serial goes in last, so a "$ADDRESS$" inside it stays plain text.
        filled.Replace("$ADDRESS$", wxString::Format("%u", static_cast<unsigned>(device.address)));
        filled.Replace("$SERVER_SERIAL$", device.serverSerial);
    }
    return filled;
}

bool isShellSafeSerial(const wxString& serial)
{
    // An empty serial passes, since no character fails the test.
    for (wxUniChar c : serial) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool digit = c >= '0' && c <= '9';
        if (!letter && !digit && c != '.' && c != '-' && c != '_' && c != ':')
            return false;
    }
    return true;
}

bool isAcceptableHookKey(const wxString& key)
{
    if (!key.Upper().StartsWith("ONCLIENT"))
        return false;
    // The key is checked as written; upper-casing serves the prefix test only.
    for (wxUniChar c : key) {
        const auto code = c.GetValue();
        if (c == '/' || code < 0x20 || code == 0x7f)
            return false;
    }
    return true;
}

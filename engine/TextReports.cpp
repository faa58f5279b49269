/*
 * Turns payload fields into the words and addresses that the reports print. Each function works
 * from its arguments and keeps nothing between calls; deviceUser and boundIpText both look at the
 * client side of a DeviceEvent.
 */
#include "engine/TextReports.h"

#include "foundation/Payloads.h"

#include <arpa/inet.h>

#include <algorithm>

wxString deviceAddressText(const wxString& hostname, uint16_t connectionId, uint32_t address)
{
    // The cast comes first because a 16-bit id would be shifted as an int, too narrow for 32
    // places. Connection 2, address 5 gives 8589934597.
    if (hostname.empty())
        return wxString::Format("%llu", (static_cast<unsigned long long>(connectionId) << 32) + address);
    // Cut at a character, not inside one, so that the text converts back.
    wxString host = hostname;
    for (;;) {
        const wxScopedCharBuffer local = host.mb_str(wxConvLibc);
        if (local.length() == 0) {
            host.clear(); // no multibyte form in this locale
            break;
        }
        if (local.length() <= 255)
            break;
        // At 300 bytes this drops (300 - 255) / 4 = 11 characters and measures again. A UTF-8
        // character takes at most four bytes, so that never cuts too much; the minimum of one
        // makes the loop end.
        host.RemoveLast(std::max<size_t>(1, (local.length() - 255) / 4));
    }
    return host + wxString::Format(".%u", static_cast<unsigned>(address));
}

DeviceUser deviceUser(const DeviceEvent& device)
{
    if (device.clientId.empty())
        return DeviceUser::NoOne;
    // Tested before hideClientInfo, so this client's own use shows even when hidden.
    if (device.connectionUUID == device.boundConnectionUUID)
        return DeviceUser::ThisClient;
    return device.hideClientInfo ? DeviceUser::Hidden : DeviceUser::Other;
}

wxString boundIpText(const DeviceEvent& device)
{
    char text[INET6_ADDRSTRLEN] = {};
    const bool v4 = std::any_of(device.boundConnectionIp.begin(), device.boundConnectionIp.end(),
                                [](uint8_t b) { return b != 0; });
    if (v4)
        inet_ntop(AF_INET, device.boundConnectionIp.data(), text, sizeof text);
    else
        inet_ntop(AF_INET6, device.boundConnectionIp6.data(), text, sizeof text);
    return wxString::FromAscii(text);
}

wxString connectionStateText(int32_t state, bool error)
{
    const char* const errorText = error ? " (error)" : "";
    switch (state) {
    case CONN_STATE_CONNECTING:
    case CONN_STATE_CREATED: // not logged in yet either: a script must wait
        return wxString::Format("Connecting%s", errorText);
    case CONN_STATE_CONNECTED:
        return wxString::Format("Connected%s", errorText);
    default:
        return wxString::Format("Logged in%s", errorText);
    }
}

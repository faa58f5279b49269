/*
 * Turns ids, address bytes and client ids into text for display, and asks the desktop to raise the
 * application. The text functions keep no state and can be called in any order; deviceUserHost
 * picks the best source it has and leaves the formatting to ipv4Text or ipv6Text.
 */
#include "gui/GuiHelpers.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

wxString fillTexts(const wxString& format, std::initializer_list<wxString> texts)
{
    wxString out;
    auto next = texts.begin();
    const auto take = [&] {
        if (next != texts.end())
            out += *next++;
    };
    for (size_t at = 0; at < format.length(); ++at) {
        // A "%" at the very end has no specifier and is copied as it stands; this test also keeps
        // format[at + 1] in range below.
        if (format[at] != '%' || at + 1 == format.length()) {
            out += format[at];
        } else if (format[at + 1] == '%') {
            out += '%';
            ++at;
        } else if (format[at + 1] == 's') {
            take();
            ++at;
        } else if (format.compare(at, 4, "%04x") == 0) {
            take();
            at += 3;
        } else {
            // Copies just the "%"; the next rounds copy what follows, so "%d" comes out as "%d"
            // and uses up no text.
            out += format[at];
        }
    }
    return out;
}

wxString hexText(uint16_t value)
{
    return wxString::Format("%04x", static_cast<unsigned>(value));
}

wxString ipv4Text(const Bytes4& address)
{
    return wxString::Format("%u.%u.%u.%u", unsigned(address[0]), unsigned(address[1]),
                            unsigned(address[2]), unsigned(address[3]));
}

wxString ipv6Text(const Bytes16& address)
{
    char text[INET6_ADDRSTRLEN] = {};
    in6_addr raw;
    std::memcpy(&raw, address.data(), sizeof raw);
    if (inet_ntop(AF_INET6, &raw, text, sizeof text) == nullptr)
        return wxString();
    return wxString::FromAscii(text);
}

wxString deviceUserName(const wxString& clientId)
{
    const size_t cut = clientId.find(" (");
    // "ann (bob)" gives "ann". An id that begins with " (" would leave an empty name, so it is
    // returned whole.
    if (cut != wxString::npos && cut != 0)
        return clientId.Left(cut);
    return clientId;
}

wxString deviceUserHost(const wxString& hostname, const Bytes4& ip, const Bytes16& ip6)
{
    if (!hostname.empty())
        return hostname;
    if (ip != Bytes4{})
        return ipv4Text(ip);
    return ipv6Text(ip6);
}

void bringApplicationToFront()
{
#ifdef __APPLE__
    char command[256];
    std::snprintf(command, sizeof command, "osascript -e 'tell app \"%s\" to activate' &", "qxcl");
    // Cleared first, so that a value left by an earlier call is not taken for a failure of this
    // one.
    errno = 0;
    const int status = std::system(command);
    if (status == -1 || errno != 0)
        std::fprintf(stderr, "Error %d calling system to display mainframe, %s", errno, std::strerror(errno));
#endif
}

#pragma once
// Small pieces of the desktop interface that need no window.
#include "foundation/Payloads.h"

#include <wx/string.h>

#include <initializer_list>

// format with each "%s" replaced by the next text and "%%" by "%". Never
// goes through printf, so a translated text with a wrong or missing
// specifier cannot misread arguments: extra "%s" stay empty, other
// specifiers stay as written. "%04x" takes the next text as well: the caller
// formats the number (hexText).
wxString fillTexts(const wxString& format, std::initializer_list<wxString> texts);

// "00af": four lower-case hexadecimal digits.
wxString hexText(uint16_t value);

// "192.168.1.7"; "fe80::1".
wxString ipv4Text(const Bytes4& address);
wxString ipv6Text(const Bytes16& address);

// The user and host of the client that uses a device, as the tree shows
// them: the client id up to its " (login)" part, and the host name, else the
// IPv4 address when it is not 0, else the IPv6 address.
wxString deviceUserName(const wxString& clientId);
wxString deviceUserHost(const wxString& hostname, const Bytes4& ip, const Bytes16& ip6);

// Brings the application in front of other programs' windows after its main
// window was shown. Desktops here raise and focus a window that asks for it,
// so there is nothing to add on this platform; where an application must be
// activated as a whole, this starts that without waiting and writes a
// failure to standard error.
void bringApplicationToFront();

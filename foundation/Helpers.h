#pragma once
// Small stateless helpers shared across the program.
#include <wx/string.h>

#include <cstdint>
#include <sys/types.h>

// Blowfish in CFB64 mode from a fixed initialisation vector (the hubs hold
// the same one); every call starts afresh, so a message is enciphered and
// deciphered in one call. output receives exactly length bytes. Keys must be
// 4 to 56 bytes: any other key, a negative length or a null buffer is refused
// (false, output untouched, the refusal logged).
bool blowfishCfbEncrypt(const unsigned char* key, int keyLength, const unsigned char* input,
                        unsigned char* output, int length);
bool blowfishCfbDecrypt(const unsigned char* key, int keyLength, const unsigned char* input,
                        unsigned char* output, int length);

// Called by the controller after it is built and before it is destroyed;
// nothing to do on this platform.
void controllerInitHookA();
void controllerInitHookB();
void controllerExitHookA();
void controllerExitHookB();

// A Findwell id: 21 to 29 characters, no ':' or '.', exactly one '-'.
bool isFindwellAddress(const wxString& text);

// Why a Findwell id is not added where hubs are listed: this client reaches
// hubs by host and port only.
extern const char* const kNoFindwellAddresses; // "this client keeps no Findwell addresses"

// a is an older "major.minor.patch" than b. Parts are read as atoi reads
// them; "3.9" compares as 3, 9, 9 and a text without '.' as n, n, n.
bool versionLess(const wxString& a, const wxString& b);

// Splits "host", "host:port", "[v6]:port", "[v6]" or a bare IPv6 address.
// Brackets stay in the host. A port that is missing gives defaultPort; the
// text after the ':' is read as strtol reads it ("80abc" gives 80), and one
// that is not a number, or lies outside the range of an int, gives 0.
void parseHostPort(const wxString& text, wxString& host, int& port, int defaultPort);

// A hub or client as a user types it: split as parseHostPort splits it, but
// a port, when one is given, is a whole number of digits from 0 to 65535.
// False (host and port untouched) for any other port: "hub:12abc" is not
// port 12, and "hub:-5" or "hub: 80" no port at all. Whether a connection can
// reach what was read is isUsableHostPort's to say.
bool readTypedHostPort(const wxString& text, wxString& host, int& port, int defaultPort);

// The process's limit of open files (ulimit -n); 0 when it cannot be read.
unsigned long openFilesLimit();

// A hub's text as a report shows it: control characters (C0, DEL, C1)
// become "?", so that a name can neither forge report lines nor send
// escape sequences to the terminal of whoever runs "-t LIST".
wxString reportText(const wxString& text);

// A host as a hub or a reverse client is named: a host name (labels of 1
// to 63 ASCII letters, digits, '-' and '_' between single points), an IPv4
// address, or an IPv6 address, bare or in brackets; at most 255 bytes. What
// else a user types (commas, blanks, control characters, bytes that were
// not UTF-8, 999.999.999.999) names no host that can be reached.
bool isUsableHost(const wxString& host);

// A hub or reverse client that a connection can reach: a usable host and a
// port from 1 to 65535. What is added to a list is held to it; whatever a
// list holds can still be removed.
bool isUsableHostPort(const wxString& host, int64_t port);

// "host:port" as a list holds it (the manual hub list, a hub's reverse
// clients, a hub a rule or a rename names): the host before the last ':'
// (an IPv6 address keeps its colons and brackets, since a listed entry
// always ends in its port) and the port the whole decimal number after it.
// False without a ':' or when anything but one whole number follows it.
bool readListedHostPort(const wxString& text, wxString& host, int64_t& port);

// A hub that a command names by "host:port" (SERVER RENAME, STOP USING ALL):
// split at the last ':' as a listed entry is, so that a bare IPv6 address
// keeps its colons, but with the port as every typed port is read: digits
// alone. "hub:+80" names no port here, as it names none to MANUAL HUB ADD.
bool readNamedHostPort(const wxString& text, wxString& host, int64_t& port);

// The reverse client that a removal names (REMOVE REVERSE, the Reverse
// Clients dialog): as a hub lists it, "host:port" with a port from 0 to
// 65535; else as typed (readTypedHostPort, defaultPort when none is given);
// else, for a port that is no port number, the host before it with port 0,
// as hubs were always sent it. Never a port outside 0 to 65535.
void readReverseClientToRemove(const wxString& text, wxString& host, int& port, int defaultPort);

// "Full Name (login)" of the user running the program; under sudo the
// invoking user's login on both sides.
wxString clientUserDescription();

namespace helpers_detail {
// "Full Name (login)" of uid's account, as clientUserDescription gives it
// without sudo. The password-database lookup starts with a buffer of
// firstBufferSize bytes and grows it while the entry does not fit.
wxString accountDescription(uid_t uid, size_t firstBufferSize);
} // namespace helpers_detail

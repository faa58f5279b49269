/*
 * Stateless conversions and checks: fixed-vector Blowfish, version comparison, host and port text,
 * and facts about the process and its user. Host texts are split in two ways: splitHostPort trims
 * and treats a text with several colons and no bracket as a host without a port, while
 * readHostPortAtLastColon takes whatever follows the last ':' as the port. Splitting doesn't judge
 * the host; isUsableHost does that separately. The boolean readers report a bad port as false,
 * whereas parseHostPort turns it into 0.
 */
#include "foundation/Helpers.h"

#include "foundation/TextNumbers.h"

#include <wx/log.h>

#include <mbedtls/blowfish.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <iterator>
#include <cstdlib>
#include <pwd.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

// Shared with the hubs: changing it breaks the administration exchange.
const unsigned char kBlowfishIv[8] = {0x51, 0x58, 0x43, 0x4c, 0x2d, 0x49, 0x56, 0x31};

// Both directions share this body; only mode differs. CFB turns the cipher into a byte stream, so
// there is no padding and length may be any number of bytes, not just multiples of 8.
bool blowfishCfb(int mode, const unsigned char* key, int keyLength, const unsigned char* input,
                 unsigned char* output, int length)
{
    if (keyLength < 4 || keyLength > 56 || key == nullptr) {
        wxLogError("Blowfish key of %d bytes refused (4 to 56 bytes are needed)", keyLength);
        return false;
    }
    // A negative length must stop here, since the cast to size_t below would turn it into a huge
    // count. Null buffers pass when length is 0, and the call then succeeds without touching them.
    if (length < 0 || (length > 0 && (input == nullptr || output == nullptr))) {
        wxLogError("Blowfish buffer of %d bytes refused", length);
        return false;
    }
    if (length == 0)
        return true;

    mbedtls_blowfish_context context;
    mbedtls_blowfish_init(&context);
    // The library takes the key size in bits: 4 to 56 bytes become 32 to 448.
    bool ok = mbedtls_blowfish_setkey(&context, key, static_cast<unsigned>(keyLength) * 8) == 0;
    if (ok) {
        unsigned char iv[8];
        // The cipher call overwrites the vector as it goes, so it gets a copy and every message
        // starts from the same bytes.
        std::copy(std::begin(kBlowfishIv), std::end(kBlowfishIv), iv);
        size_t offset = 0;
        ok = mbedtls_blowfish_crypt_cfb64(&context, mode, static_cast<size_t>(length), &offset, iv, input,
                                          output) == 0;
    }
    // Reached on success and failure alike, so the expanded key never stays behind in the context.
    mbedtls_blowfish_free(&context);
    if (!ok)
        wxLogError("Blowfish refused the key of %d bytes", keyLength);
    return ok;
}

} // namespace

bool blowfishCfbEncrypt(const unsigned char* key, int keyLength, const unsigned char* input,
                        unsigned char* output, int length)
{
    return blowfishCfb(MBEDTLS_BLOWFISH_ENCRYPT, key, keyLength, input, output, length);
}

bool blowfishCfbDecrypt(const unsigned char* key, int keyLength, const unsigned char* input,
                        unsigned char* output, int length)
{
    return blowfishCfb(MBEDTLS_BLOWFISH_DECRYPT, key, keyLength, input, output, length);
}

void controllerInitHookA() {}
void controllerInitHookB() {}
void controllerExitHookA() {}
void controllerExitHookB() {}

const char* const kNoFindwellAddresses = "this client keeps no Findwell addresses";

bool isFindwellAddress(const wxString& text)
{
    const size_t length = text.length();
    return length >= 21 && length <= 29 && text.Find(':') == wxNOT_FOUND && text.Find('.') == wxNOT_FOUND &&
           text.Freq('-') == 1;
}

namespace {

struct Version {
    int32_t major, minor, patch;
};

Version parseVersion(const wxString& text)
{
    const std::string utf8 = text.utf8_string();
    const size_t first = utf8.find('.');
    const size_t last = utf8.rfind('.');
    if (first == std::string::npos) {
        const int32_t all = parseInt(utf8.c_str());
        return {all, all, all};
    }
    // The minor number stops at the next '.', as atoi stops at any non-digit.
    return {parseInt(utf8.c_str()), parseInt(utf8.c_str() + first + 1), parseInt(utf8.c_str() + last + 1)};
}

} // namespace

// Compares numbers, not text, so "1.9.0" is older than "1.10.0". Equal versions give false both
// ways.
bool versionLess(const wxString& a, const wxString& b)
{
    const Version x = parseVersion(a);
    const Version y = parseVersion(b);
    if (x.major != y.major)
        return x.major < y.major;
    if (x.minor != y.minor)
        return x.minor < y.minor;
    return x.patch < y.patch;
}

namespace {

// host[:port] without the white space around it, and the ':' before its
// port: npos when it gives none (no ':', a bare IPv6 address, "[v6]" alone).
size_t splitHostPort(const wxString& text, wxString& t)
{
    t = text;
    t.Trim(true).Trim(false);
    const size_t bracket = t.find(']');
    // Colons inside the brackets belong to the address. In "[::1]:80" the last ':' is at 5, after
    // the bracket at 4, and starts the port; in "[::1]" it is at 2, so there is no port.
    if (bracket != wxString::npos) {
        const size_t last = t.rfind(':');
        return last != wxString::npos && last > bracket ? last : wxString::npos;
    }
    return t.Freq(':') == 1 ? t.find(':') : wxString::npos;
}

// A port as a user types it: digits alone. A sign or a blank would be read
// past, and a port is never negative.
bool readTypedPort(const wxString& text, int64_t& port)
{
    const std::string digits = text.utf8_string();
    return !digits.empty() && digits[0] >= '0' && digits[0] <= '9' && readWholeNumber(digits, port);
}

} // namespace

void parseHostPort(const wxString& text, wxString& host, int& port, int defaultPort)
{
    wxString t;
    const size_t colon = splitHostPort(text, t);
    if (colon == wxString::npos) {
        host = t;
        port = defaultPort;
        return;
    }
    host = t.substr(0, colon);
    bool ok = false;
    const int64_t value = parseLong(t.substr(colon + 1).utf8_string().c_str(), ok);
    // The range is tested on the 64-bit value, because narrowing first could turn an oversized
    // number into a plausible port.
    port = ok && value >= INT_MIN && value <= INT_MAX ? static_cast<int>(value) : 0;
}

bool readTypedHostPort(const wxString& text, wxString& host, int& port, int defaultPort)
{
    wxString t;
    const size_t colon = splitHostPort(text, t);
    int64_t number = defaultPort;
    // No lower bound is needed, as readTypedPort lets no sign through. Returning before the
    // assignments below keeps host and port untouched.
    if (colon != wxString::npos && (!readTypedPort(t.substr(colon + 1), number) || number > 65535))
        return false;
    // Without a port colon is npos, and substr(0, npos) is the whole trimmed text.
    host = t.substr(0, colon);
    port = static_cast<int>(number);
    return true;
}

bool isUsableHost(const wxString& host)
{
    if (host.empty() || host.length() > 255)
        return false;
    std::string text;
    for (wxUniChar c : host) {
        // Tested before the cast to char, which would cut a wider code down to some other
        // character. From here on one character is one byte.
        if (c.GetValue() >= 0x80)
            return false;
        text += static_cast<char>(c.GetValue());
    }
    unsigned char address[16];
    if (text.front() == '[') {
        if (text.size() < 2 || text.back() != ']')
            return false;
        return inet_pton(AF_INET6, text.substr(1, text.size() - 2).c_str(), address) == 1;
    }
    if (text.find(':') != std::string::npos)
        return inet_pton(AF_INET6, text.c_str(), address) == 1;
    if (text.find_first_not_of("0123456789.") == std::string::npos)
        return inet_pton(AF_INET, text.c_str(), address) == 1;
    // Length of the current label. A point that finds it 0 follows another point or starts the
    // name, so "a..b" and ".a" are refused.
    size_t label = 0;
    for (char c : text) {
        if (c == '.') {
            if (label == 0)
                return false;
            label = 0;
        } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                   c == '_') {
            if (++label > 63)
                return false;
        } else {
            return false;
        }
    }
    // Zero here means the name ended in a point, as in "hub.".
    return label != 0;
}

bool isUsableHostPort(const wxString& host, int64_t port)
{
    return port >= 1 && port <= 65535 && isUsableHost(host);
}

namespace {

// Split at the last ':', so that a bare IPv6 address keeps its colons; typed:
// the port in digits alone (readTypedPort), else any whole number.
bool readHostPortAtLastColon(const wxString& text, wxString& host, int64_t& port, bool typed)
{
    const size_t colon = text.rfind(':');
    if (colon == wxString::npos)
        return false;
    const wxString number = text.Mid(colon + 1);
    if (!(typed ? readTypedPort(number, port) : readWholeNumber(number.utf8_string(), port)))
        return false;
    host = text.Left(colon);
    return true;
}

} // namespace

bool readListedHostPort(const wxString& text, wxString& host, int64_t& port)
{
    return readHostPortAtLastColon(text, host, port, false);
}

bool readNamedHostPort(const wxString& text, wxString& host, int64_t& port)
{
    return readHostPortAtLastColon(text, host, port, true);
}

// The listed form is tried first because it splits "::1:80" into "::1" and 80, where the typed
// form would take it all as a host. "hub" falls to the second step and gets defaultPort;
// "hub:70000" fails both and ends as "hub" with port 0.
void readReverseClientToRemove(const wxString& text, wxString& host, int& port, int defaultPort)
{
    int64_t listed = 0;
    if (readListedHostPort(text, host, listed) && listed >= 0 && listed <= 65535) {
        port = static_cast<int>(listed);
        return;
    }
    if (readTypedHostPort(text, host, port, defaultPort))
        return;
    int unread = 0;
    parseHostPort(text, host, unread, defaultPort);
    port = 0;
}

unsigned long openFilesLimit()
{
    struct rlimit limit {};
    // The soft limit, the one in force for the process now.
    return getrlimit(RLIMIT_NOFILE, &limit) == 0 ? static_cast<unsigned long>(limit.rlim_cur) : 0;
}

wxString reportText(const wxString& text)
{
    wxString shown;
    shown.reserve(text.length());
    for (wxUniChar c : text) {
        const auto code = c.GetValue();
        shown += (code < 0x20 || (code >= 0x7f && code <= 0x9f)) ? wxUniChar('?') : c;
    }
    return shown;
}

wxString clientUserDescription()
{
    // Under sudo, getuid() would name the account switched to, not the person who ran the command.
    const char* sudoUser = std::getenv("SUDO_USER");
    if (sudoUser != nullptr && *sudoUser != '\0') {
        const wxString login = wxString::FromUTF8(sudoUser);
        return login + " (" + login + ")";
    }
    const long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    return helpers_detail::accountDescription(getuid(), suggested > 0 ? static_cast<size_t>(suggested) : 16384);
}

namespace helpers_detail {

wxString accountDescription(uid_t uid, size_t firstBufferSize)
{
    // The suggested size is only a hint: long entries (a large comment
    // field, directory services) need more, which ERANGE says.
    const size_t kLargestBuffer = 1 << 20;
    // At least one byte: doubling a size of 0 would stay 0 and the loop below would never end.
    std::vector<char> buffer(std::max<size_t>(firstBufferSize, 1));
    struct passwd entry;
    struct passwd* found = nullptr;
    int result;
    // From 16384 bytes, six doublings reach the 1 MiB cap. An entry that still doesn't fit ends
    // the loop with ERANGE and is described by its uid.
    while ((result = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < kLargestBuffer)
        buffer.resize(std::min(buffer.size() * 2, kLargestBuffer));

    wxString name;
    wxString login;
    // A missing account is also reported as result 0, but with found null, so both are tested. The
    // entry's strings lie in buffer, which must live until they are copied.
    if (result == 0 && found != nullptr) {
        login = wxString::FromUTF8(found->pw_name != nullptr ? found->pw_name : "");
        name = wxString::FromUTF8(found->pw_gecos != nullptr ? found->pw_gecos : "").BeforeFirst(',');
    } else {
        // An account missing from the password database still has a uid.
        login = wxString::Format("%u", static_cast<unsigned>(uid));
    }
    return name + " (" + login + ")";
}

} // namespace helpers_detail

/*
 * Builds the configuration keys under which rules and hooks for a device are looked up, and reads
 * the values kept there as text. Server keys pass through one cleaning step before they enter a
 * path. Saved passwords are parsed into pairs, changed in memory and turned back into text, so a
 * change lasts only if the caller stores that text again.
 */
#include "engine/DeviceRules.h"

#include "foundation/Helpers.h"
#include "foundation/Payloads.h"

#include <mbedtls/sha256.h>

namespace {

// The blanks that atoi skips in the "C" locale, fixed here so that the locale in use does not
// matter.
bool isCSpace(wxUniChar c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isDigit(wxUniChar c)
{
    return c >= '0' && c <= '9';
}

const char* momentName(HookMoment moment)
{
    switch (moment) {
    case HookMoment::BeforeBind:
        return "onClientBeforeBind";
    case HookMoment::AfterBind:
        return "onClientAfterBind";
    case HookMoment::BeforeUnbind:
        return "onClientBeforeUnbind";
    case HookMoment::AfterUnbind:
        // Leaves the switch for the return below it, so that every path returns a name.
        break;
    }
    return "onClientAfterUnbind";
}

} // namespace

wxString makeQualifiedServerKey(const wxString& serverName, const wxString& serverSerial,
                                const wxString& interfaceName, bool byName, bool byInterface)
{
    // By serial "S1" with interface "eth0" the key is "S1|eth0"; with an empty interface name it
    // is "S1", without a trailing bar.
    wxString key = byName ? serverName : serverSerial;
    if (byInterface && !interfaceName.empty())
        key << "|" << interfaceName;
    return key;
}

wxString configPathPart(const wxString& text)
{
    wxString safe;
    safe.reserve(text.length());
    for (wxUniChar c : text) {
        // Each replaced character becomes exactly one "_", so the length stays the same: "a/b"
        // gives "a_b". Different names can therefore end up with the same key.
        const auto code = c.GetValue();
        safe += (c == '/' || code < 0x20 || code == 0x7f) ? wxUniChar('_') : c;
    }
    return safe;
}

wxString autoUseRuleKey(AutoUseRule rule, const wxString& serverKey, uint16_t idProduct, uint16_t idVendor,
                        uint32_t address)
{
    // For server key "hub", product 2, vendor 4660 and address 7, the rules give "hub.2.4660.7",
    // "hub.2.4660", "hub.7" and "hub" below "/AutoShare/"; the last rule ignores the device
    // altogether.
    const wxString key = configPathPart(serverKey);
    switch (rule) {
    case AutoUseRule::DevicePort:
        return wxString::Format("/AutoShare/%s.%d.%d.%u", key, static_cast<int>(idProduct), static_cast<int>(idVendor),
                                static_cast<unsigned>(address));
    case AutoUseRule::Device:
        return wxString::Format("/AutoShare/%s.%d.%d", key, static_cast<int>(idProduct), static_cast<int>(idVendor));
    case AutoUseRule::Port:
        return wxString::Format("/AutoShare/%s.%u", key, static_cast<unsigned>(address));
    case AutoUseRule::Hub:
        return key.empty() ? wxString() : "/AutoShare/" + key;
    case AutoUseRule::All:
        break;
    }
    return "/AutoShare/All";
}

std::vector<wxString> clientHookKeys(HookMoment moment, uint16_t idVendor, uint16_t idProduct, uint32_t address,
                                     const wxString& serverKey)
{
    // After a bind of vendor 0x1234, product 2 at address 7 on "hub", the first key is
    // "/Events/onClientAfterBind.1234.0002.7.hub". Vendor comes before product here, the reverse
    // of the auto-use keys.
    const wxString base = wxString("/Events/") + momentName(moment);
    const wxString key = configPathPart(serverKey);
    const unsigned vendor = idVendor;
    const unsigned product = idProduct;
    return {
        wxString::Format("%s.%04x.%04x.%u.%s", base, vendor, product, static_cast<unsigned>(address), key),
        wxString::Format("%s.%04x.%04x", base, vendor, product),
        wxString::Format("%s.%s", base, key),
    };
}

bool matchesServerSpec(const wxString& spec, const ConnectionEvent& connection)
{
    if (spec.empty())
        return true;
    // Tested before the colon, so such an address is never read as a host and port.
    if (isFindwellAddress(spec))
        return false;
    if (!spec.Contains(":"))
        return connection.host.length() == spec.length() && connection.host.CmpNoCase(spec) == 0;
    wxString host;
    int64_t port = 0;
    // Unlike the bare host above, this comparison respects case. A text that cannot be split into
    // host and port matches nothing.
    return readNamedHostPort(spec, host, port) && connection.host == host && connection.port == port;
}

int readDelaySeconds(const wxString& text)
{
    // " +90s" gives 90: the blank and the sign are skipped and the "s" ends the digits.
    size_t at = 0;
    while (at < text.length() && isCSpace(text[at]))
        ++at;
    bool negative = false;
    if (at < text.length() && (text[at] == '+' || text[at] == '-'))
        negative = text[at++] == '-';
    long value = 0;
    for (; at < text.length() && isDigit(text[at]); ++at) {
        // Keeps value from overflowing however many digits follow: it grows to at most 864009,
        // which the last line cuts to the limit.
        if (value <= kMaxDelaySeconds) // past the bound the rest only grows
            value = value * 10 + static_cast<long>(text[at].GetValue() - '0');
    }
    if (negative)
        return 0;
    return value > kMaxDelaySeconds ? kMaxDelaySeconds : static_cast<int>(value);
}

// --- saved passwords -------------------------------------------------------------

SavedPasswordList::SavedPasswordList(const wxString& stored)
{
    // "a.1,x,b.2" gives the items "a.1", "x" and "b.2". An empty item between two commas is kept,
    // because dropping it would turn later names into passwords.
    std::vector<wxString> items;
    if (!stored.empty()) {
        wxString item;
        for (wxUniChar c : stored) {
            if (c == ',') {
                items.push_back(item);
                item.clear();
            } else {
                item += c;
            }
        }
        // An empty item after the last comma does not count.
        if (!item.empty())
            items.push_back(item);
    }
    for (size_t i = 0; i < items.size(); i += 2) {
        Pair pair;
        pair.name = items[i];
        // With an odd number of items the last name has no password, which is remembered so that
        // text can write the list back unchanged.
        pair.hasPassword = i + 1 < items.size();
        if (pair.hasPassword)
            pair.password = items[i + 1];
        pairs.push_back(pair);
    }
}

wxString SavedPasswordList::nameOf(const wxString& serverKey, uint32_t address)
{
    return wxString::Format("%s.%u", serverKey, static_cast<unsigned>(address));
}

wxString SavedPasswordList::fingerprint(const wxString& password)
{
    const wxScopedCharBuffer text = password.utf8_str();
    unsigned char digest[32] = {};
    // The length is that of the UTF-8 bytes, not of the characters. The final 0 selects SHA-256
    // rather than SHA-224.
    if (mbedtls_sha256_ret(reinterpret_cast<const unsigned char*>(text.data()), text.length(), digest, 0) != 0)
        return wxString();
    static const char kHex[] = "0123456789abcdef";
    wxString out;
    // High half first: byte 0xa7 becomes "a7".
    for (unsigned char byte : digest)
        out << kHex[byte >> 4] << kHex[byte & 15];
    return out;
}

wxString SavedPasswordList::find(const wxString& name) const
{
    // An empty result does not tell a missing name from one saved with an empty password.
    for (const Pair& pair : pairs) {
        if (pair.name.length() == name.length() && pair.name.CmpNoCase(name) == 0)
            return pair.password;
    }
    return wxString();
}

void SavedPasswordList::store(const wxString& name, const wxString& password)
{
    bool stored = false;
    for (auto it = pairs.begin(); it != pairs.end();) {
        if (it->name.length() != name.length() || it->name.CmpNoCase(name) != 0) {
            ++it;
            continue;
        }
        // The first match already holds the new password; erase returns the next pair, so the loop
        // must not step on as well.
        if (stored) {
            it = pairs.erase(it);
            continue;
        }
        it->password = password;
        it->hasPassword = true;
        stored = true;
        ++it;
    }
    if (!stored)
        pairs.push_back(Pair{name, password, true});
}

bool SavedPasswordList::remove(const wxString& name)
{
    const size_t before = pairs.size();
    for (auto it = pairs.begin(); it != pairs.end();) {
        if (it->name.length() == name.length() && it->name.CmpNoCase(name) == 0)
            it = pairs.erase(it);
        else
            ++it;
    }
    // Only matching pairs are erased, so a smaller size means that one was found.
    return pairs.size() != before;
}

wxString SavedPasswordList::text() const
{
    wxString out;
    for (size_t i = 0; i < pairs.size(); ++i) {
        if (i > 0)
            out << ",";
        out << pairs[i].name;
        // A name without its password keeps an empty one once others follow.
        if (pairs[i].hasPassword || i + 1 < pairs.size())
            out << "," << pairs[i].password;
    }
    return out;
}

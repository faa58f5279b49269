#pragma once
// The texts that name hubs and devices in the configuration: the qualified
// server key, the auto-use rule keys, the client-hook keys, hub
// specifications, delays and the saved device passwords. Pure functions of
// their arguments: no configuration access and no lock.
#include <wx/string.h>

#include <cstdint>
#include <vector>

class ConnectionEvent;

// The hub's server name (byName) or serial, then "|" and the interface name
// when byInterface is set and the interface name is not empty. May be empty.
wxString makeQualifiedServerKey(const wxString& serverName, const wxString& serverSerial,
                                const wxString& interfaceName, bool byName, bool byInterface);

// Hub-supplied text as a part of a configuration path: "/" and control
// characters become "_", so that a hub's name can never name a key outside
// the group it is meant for. Other texts stay as they are.
wxString configPathPart(const wxString& text);

// The five auto-use rules, in the order a free device reads them.
enum class AutoUseRule { DevicePort, Device, Port, Hub, All };

// "/AutoShare/%s.%d.%d.%u" and its siblings: product id before vendor id,
// both decimal. Empty for the hub rule of an empty server key (that would
// name the group itself, not a rule).
wxString autoUseRuleKey(AutoUseRule rule, const wxString& serverKey, uint16_t idProduct, uint16_t idVendor,
                        uint32_t address);

enum class HookMoment { BeforeBind, AfterBind, BeforeUnbind, AfterUnbind };

// The moment's three keys, most specific first: vendor and product as four
// lower-case hexadecimal digits each, the address, the server key; vendor
// and product; the server key alone.
std::vector<wxString> clientHookKeys(HookMoment moment, uint16_t idVendor, uint16_t idProduct, uint32_t address,
                                     const wxString& serverKey);

// Whether a hub specification names the connection: an empty one names
// every hub, a Findwell address none, "host:port" (split at the last colon)
// the connection with exactly that host and port, a bare host the
// connection whose host equals it ignoring case.
bool matchesServerSpec(const wxString& spec, const ConnectionEvent& connection);

// A delay in seconds as the configuration holds it: read like atoi (leading
// blanks, a sign, the leading digits; none give 0), negative values as 0,
// at most kMaxDelaySeconds.
constexpr int kMaxDelaySeconds = 86400;
int readDelaySeconds(const wxString& text);

// The saved device passwords: one text of comma-separated items that
// alternate between a name ("<server key>.<address>") and its password.
// Nothing escapes a comma, so a name or password holding one cannot be kept
// in this form (see storable).
class SavedPasswordList {
public:
    explicit SavedPasswordList(const wxString& stored);

    // The password of the first pair whose name equals name ignoring case;
    // empty when there is none (or the list ends after the name).
    wxString find(const wxString& name) const;
    // Gives the name this password: the first pair of that name (ignoring
    // case) gets it and later pairs of the name go, or a pair is appended.
    void store(const wxString& name, const wxString& password);
    // Removes every pair of that name (ignoring case); false when none was there.
    bool remove(const wxString& name);
    // The list in its stored form.
    wxString text() const;
    bool empty() const { return pairs.empty(); }

    // A name or password that the form can keep.
    static bool storable(const wxString& item) { return item.Find(',') == wxNOT_FOUND; }
    // "%s.%u": the name of one device.
    static wxString nameOf(const wxString& serverKey, uint32_t address);
    // SHA-256 of the password's UTF-8 text, 64 lower-case hexadecimal
    // digits: recognises a password that a hub refused without keeping a
    // second copy of it. Empty when it cannot be computed.
    static wxString fingerprint(const wxString& password);

private:
    struct Pair {
        wxString name;
        wxString password;
        bool hasPassword = true; // false: the text ended after the name
    };
    std::vector<Pair> pairs;
};

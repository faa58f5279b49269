#pragma once
// The configuration texts that the main window's menus and shortcuts read:
// the key that names a hub, the five auto-use rule keys and the saved device
// passwords. They must name exactly what the engine writes, or a menu would
// tick a rule the engine never applies. Pure functions; no configuration
// access.
#include <wx/string.h>

#include <cstdint>

class Application;

namespace menurules {

// The hub's server name (byName) or serial, then "|" and the interface name
// when byInterface is set and the interface name is not empty. May be empty.
wxString hubKey(const wxString& serverName, const wxString& serverSerial, const wxString& interfaceName,
                bool byName, bool byInterface);

enum class Rule { All, Hub, Device, Port, DevicePort };

// "/AutoShare/All", "/AutoShare/<hub>", "<hub>.<idProduct>.<idVendor>",
// "<hub>.<address>", "<hub>.<idProduct>.<idVendor>.<address>" (decimal, the
// product id first). A "/" or control character of the hub key becomes "_",
// as the engine writes it, so a hub's name never reaches outside the group.
// Empty for the hub rule of an empty hub key (that would be the group).
wxString ruleKey(Rule rule, const wxString& hubKey, uint16_t idProduct = 0, uint16_t idVendor = 0,
                 uint32_t address = 0);

// A rule is on when its key holds exactly "1".
bool ruleOn(Application* app, const wxString& key);

// Whether the saved-password text ("name,password,name,password,...") holds
// a pair whose name is name: the same length, equal ignoring case. Only the
// name items count, never a password or part of a longer name.
bool hasSavedPassword(const wxString& saved, const wxString& name);

// "<hub>.<address>": the name of one device in the saved-password text.
wxString savedPasswordName(const wxString& hubKey, uint32_t address);

} // namespace menurules

/*
 * Builds the configuration keys under /AutoShare and the names used in the saved-password text,
 * and reads both kinds of text back. A caller makes the hub key first, passes it on to get a rule
 * key or a password name, and then looks that up. No state is kept between calls.
 */
#include "gui/MenuRules.h"

#include "engine/Application.h"

#include <vector>

namespace menurules {

namespace {

// Replaces characters one for one, so the length stays the same and an empty text stays empty.
wxString pathPart(const wxString& text)
{
    wxString safe;
    safe.reserve(text.length());
    for (wxUniChar c : text) {
        const auto code = c.GetValue();
        safe += (c == '/' || code < 0x20 || code == 0x7f) ? wxUniChar('_') : c;
    }
    return safe;
}

} // namespace

wxString hubKey(const wxString& serverName, const wxString& serverSerial, const wxString& interfaceName,
                bool byName, bool byInterface)
{
    wxString key = byName ? serverName : serverSerial;
    if (byInterface && !interfaceName.empty())
        key << "|" << interfaceName;
    return key;
}

wxString ruleKey(Rule rule, const wxString& hubKey, uint16_t idProduct, uint16_t idVendor, uint32_t address)
{
    const wxString hub = pathPart(hubKey);
    const int product = idProduct;
    const int vendor = idVendor;
    const unsigned port = address;
    switch (rule) {
    case Rule::Hub:
        return hub.empty() ? wxString() : "/AutoShare/" + hub;
    case Rule::Device:
        // Hub "A/B" with product 0x1666 and vendor 0x0951 gives "/AutoShare/A_B.5734.2385".
        return wxString::Format("/AutoShare/%s.%d.%d", hub, product, vendor);
    case Rule::Port:
        return wxString::Format("/AutoShare/%s.%u", hub, port);
    case Rule::DevicePort:
        return wxString::Format("/AutoShare/%s.%d.%d.%u", hub, product, vendor, port);
    case Rule::All:
        break;
    }
    return "/AutoShare/All";
}

bool ruleOn(Application* app, const wxString& key)
{
    wxString value;
    // An empty key is never looked up, so the hub rule of an empty hub key reads as off.
    return !key.empty() && app->configReadString(key, value) && value == "1";
}

bool hasSavedPassword(const wxString& saved, const wxString& name)
{
    // Items alternate name, password: only every other one is a name.
    size_t start = 0;
    bool isName = true;
    // A start equal to the length is still a valid, empty last item; the step past the last comma
    // then ends the loop. In "a,1,b,2" the items compared are "a" and "b".
    while (start <= saved.length()) {
        size_t comma = saved.find(',', start);
        if (comma == wxString::npos)
            comma = saved.length();
        if (isName) {
            const wxString item = saved.substr(start, comma - start);
            if (item.length() == name.length() && item.CmpNoCase(name) == 0)
                return true;
        }
        isName = !isName;
        start = comma + 1;
    }
    return false;
}

// The hub key goes in as it stands, without the replacement that rule keys get: this is an item of
// a text, not a configuration path.
wxString savedPasswordName(const wxString& hubKey, uint32_t address)
{
    return wxString::Format("%s.%u", hubKey, static_cast<unsigned>(address));
}

} // namespace menurules

// The XML form of the serialisable payloads: one empty element named after
// the class, one attribute per field. Texts are UTF-8 both ways whatever the
// process locale, and numbers never depend on the locale either.
#include "foundation/Payloads.h"
#include "foundation/TextNumbers.h"

#include <tinyxml2.h>

#include <charconv>
#include <string>

namespace {

// Writes "<Name a="1" b="x"/>" and a line feed, as a non-compact XML
// printer does at depth 0.
class XmlWriter {
public:
    // The tag stays open until finish() closes it. The name goes out unescaped, so it must be a
    // valid XML name.
    explicit XmlWriter(const char* element) : out("<") { out += element; }

    XmlWriter& eventId(int id) { return number("eventId", static_cast<long long>(id)); }
    // The only writer that escapes, as numbers and booleans never contain a markup character.
    XmlWriter& text(const char* name, const wxString& value) { return attribute(name, escaped(value.utf8_string())); }
    XmlWriter& number(const char* name, long long value) { return attribute(name, std::to_string(value)); }
    XmlWriter& unsignedNumber(const char* name, unsigned long long value)
    {
        return attribute(name, std::to_string(value));
    }
    XmlWriter& boolean(const char* name, bool value) { return attribute(name, value ? "true" : "false"); }
    // Six decimals, as printf's "%f", with a point whatever the locale says.
    XmlWriter& real(const char* name, double value)
    {
        // Room for the longest result: a sign, the 309 digits of the largest double, the point and
        // six decimals make 317 characters, so to_chars cannot run out of space.
        char buffer[400];
        auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 6);
        return attribute(name, std::string(buffer, result.ptr));
    }
    // Call it once and last: it closes the element, and an attribute added afterwards would land
    // behind the end of the tag.
    wxString finish()
    {
        out += "/>\n";
        return wxString::FromUTF8(out.data(), out.size());
    }

private:
    // The value is inserted as it stands, so free text has to pass through escaped() first.
    // Attributes appear in the order of the calls.
    XmlWriter& attribute(const char* name, const std::string& value)
    {
        out += ' ';
        out += name;
        out += "=\"";
        out += value;
        out += '"';
        return *this;
    }

    // The five predefined entities; a carriage return becomes a character
    // reference, since a reader would otherwise turn it into a line feed.
    static std::string escaped(const std::string& text)
    {
        std::string result;
        result.reserve(text.size());
        // Going byte by byte is enough for UTF-8, since the bytes of a multi-byte character are
        // all 0x80 or above and match no case. One pass also keeps the "&" of an inserted entity
        // from being escaped again: "a<b&c" becomes "a&lt;b&amp;c".
        for (char c : text) {
            switch (c) {
            case '&': result += "&amp;"; break;
            case '<': result += "&lt;"; break;
            case '>': result += "&gt;"; break;
            case '"': result += "&quot;"; break;
            case '\'': result += "&apos;"; break;
            case '\r': result += "&#13;"; break;
            default: result += c;
            }
        }
        return result;
    }

    std::string out;
};

// Parses one document and then hands out its attributes converted to field types. The getters need
// a parse() that returned true, and they report no errors: a missing attribute reads as an empty
// text, 0 or false. Use a new reader for each document, because parse() does not reset element.
// The element's name is not compared with the class that reads it.
class XmlReader {
public:
    // False when the text is not a well-formed document with an element.
    bool parse(const wxString& xml)
    {
        const wxScopedCharBuffer utf8 = xml.utf8_str();
        if (!xml.empty() && utf8.length() == 0)
            return false; // the text cannot be encoded as UTF-8
        // Empty text fails here, as tinyxml2 reports an empty document as an error. The parser
        // works on its own copy, so the UTF-8 buffer may go when parse() returns.
        if (document.Parse(utf8.data(), utf8.length()) != tinyxml2::XML_SUCCESS)
            return false;
        // Exactly one element and no text beside it, or it is not a
        // well-formed document (the parser is lenient about both).
        for (const tinyxml2::XMLNode* node = document.FirstChild(); node != nullptr; node = node->NextSibling()) {
            // Comments and a declaration are neither text nor element and are passed over. The
            // line feed that finish() appends creates no node, so it does not count as text.
            if (node->ToText() != nullptr)
                return false;
            if (node->ToElement() != nullptr) {
                // A second element beside the first, as in "<A/><B/>", refuses the whole document.
                if (element != nullptr)
                    return false;
                element = node->ToElement();
            }
        }
        // Still null when the document holds, say, only a comment.
        return element != nullptr;
    }

    // Returns "" instead of null for a missing attribute, because boolean() builds a std::string
    // from the result and that must not get a null pointer. The text belongs to document and lives
    // no longer than the reader.
    const char* raw(const char* name) const
    {
        const char* value = element->Attribute(name);
        return value != nullptr ? value : "";
    }
    wxString text(const char* name) const { return wxString::FromUTF8(raw(name)); }
    // Keeps the low 32 bits of the parsed value, so "4294967295" is read in full and "4294967296"
    // gives 0.
    uint32_t address(const char* name) const { return static_cast<uint32_t>(parseUnsignedLong(raw(name))); }
    int integer(const char* name) const { return parseInt(raw(name)); }
    float real(const char* name) const { return static_cast<float>(parseLeadingDouble(raw(name))); }
    // Only the exact text "true" counts; "1" and "TRUE" read as false.
    bool boolean(const char* name) const { return std::string(raw(name)) == "true"; }

private:
    // The first argument turns on entity decoding, which undoes escaped(): without it "&amp;"
    // would reach the fields as five characters.
    tinyxml2::XMLDocument document{true, tinyxml2::PRESERVE_WHITESPACE};
    // Points into document, which owns the node.
    const tinyxml2::XMLElement* element = nullptr;
};

} // namespace

wxString AddressConnIdStringPayload::toXml(int eventId) const
{
    // The writer is a temporary that lives until the end of this statement; finish() returns a
    // string of its own, so nothing refers to the writer afterwards.
    return XmlWriter("AddressConnIdStringPayload")
        .eventId(eventId)
        .unsignedNumber("address", address)
        .unsignedNumber("connectionId", connectionId)
        .text("string", string)
        .finish();
}

bool AddressConnIdStringPayload::fromXml(const wxString& xml)
{
    XmlReader in;
    // Fields are assigned only after the parse has succeeded, which keeps the old values on a
    // refused text. After a success every field is overwritten, also those whose attribute is
    // missing. The other fromXml methods follow the same order.
    if (!in.parse(xml))
        return false;
    address = in.address("address");
    // The cast keeps the low 16 bits: "65537" gives connection 1.
    connectionId = static_cast<uint16_t>(in.integer("connectionId"));
    string = in.text("string");
    return true;
}

wxString ConnectionLatencyStatisticPayload::toXml(int) const
{
    // Latency travels with six decimals, so 1.5 is written as "1.500000" and anything finer is
    // rounded away.
    return XmlWriter("ConnectionLatencyStatisticPayload")
        .unsignedNumber("connectionId", connectionId)
        .real("latency", latency)
        .text("connectionName", connectionName)
        .finish();
}

bool ConnectionLatencyStatisticPayload::fromXml(const wxString& xml)
{
    XmlReader in;
    if (!in.parse(xml))
        return false;
    connectionId = static_cast<uint16_t>(in.integer("connectionId"));
    latency = in.real("latency");
    connectionName = in.text("connectionName");
    return true;
}

wxString HostPortPayload::toXml(int eventId) const
{
    // The port is written as a signed number, so a negative one comes back unchanged.
    return XmlWriter("HostPortPayload").eventId(eventId).text("host", host).number("port", port).finish();
}

bool HostPortPayload::fromXml(const wxString& xml)
{
    XmlReader in;
    if (!in.parse(xml))
        return false;
    host = in.text("host");
    port = in.integer("port");
    return true;
}

wxString SetDeviceNicknamePayload::toXml(int eventId) const
{
    // Ids are written in decimal: an idVendor of 0x1234 appears as "4660". The attribute names
    // here must match those in fromXml, since a mismatch would silently read as 0 or empty.
    return XmlWriter("SetDeviceNicknamePayload")
        .eventId(eventId)
        .unsignedNumber("address", address)
        .unsignedNumber("connectionId", connectionId)
        .unsignedNumber("idVendor", idVendor)
        .unsignedNumber("idProduct", idProduct)
        .text("deviceSerial", deviceSerial)
        .text("nickname", nickname)
        .finish();
}

bool SetDeviceNicknamePayload::fromXml(const wxString& xml)
{
    XmlReader in;
    if (!in.parse(xml))
        return false;
    address = in.address("address");
    connectionId = static_cast<uint16_t>(in.integer("connectionId"));
    idVendor = static_cast<uint16_t>(in.integer("idVendor"));
    idProduct = static_cast<uint16_t>(in.integer("idProduct"));
    deviceSerial = in.text("deviceSerial");
    nickname = in.text("nickname");
    return true;
}

wxString QualifiedAddressPayload::toXml(int eventId) const
{
    return XmlWriter("QualifiedAddressPayload")
        .eventId(eventId)
        .unsignedNumber("address", address)
        .unsignedNumber("connectionId", connectionId)
        .finish();
}

bool QualifiedAddressPayload::fromXml(const wxString& xml)
{
    XmlReader in;
    if (!in.parse(xml))
        return false;
    address = in.address("address");
    connectionId = static_cast<uint16_t>(in.integer("connectionId"));
    return true;
}

wxString StringPayload::toXml(int eventId) const
{
    // Commas need no escaping, so a text of several entries joined by "," crosses as it is.
    return XmlWriter("StringPayload").eventId(eventId).text("string", string).finish();
}

bool StringPayload::fromXml(const wxString& xml)
{
    XmlReader in;
    if (!in.parse(xml))
        return false;
    string = in.text("string");
    return true;
}

wxString IgnoreDevicePayload::toXml(int eventId) const
{
    return XmlWriter("IgnoreDevicePayload")
        .eventId(eventId)
        .unsignedNumber("idVendor", idVendor)
        .unsignedNumber("idProduct", idProduct)
        .unsignedNumber("connectionId", connectionId)
        .text("deviceSerial", deviceSerial)
        .boolean("qualifyBySerial", qualifyBySerial)
        .finish();
}

bool IgnoreDevicePayload::fromXml(const wxString& xml)
{
    XmlReader in;
    if (!in.parse(xml))
        return false;
    idVendor = static_cast<uint16_t>(in.integer("idVendor"));
    idProduct = static_cast<uint16_t>(in.integer("idProduct"));
    connectionId = static_cast<uint16_t>(in.integer("connectionId"));
    deviceSerial = in.text("deviceSerial");
    // Without the attribute this becomes false, whatever the field held before.
    qualifyBySerial = in.boolean("qualifyBySerial");
    return true;
}

wxString ToggleAutoUsePayload::toXml(int eventId) const
{
    // The 8-bit state is widened to an integer on the way in, so 3 is written as the digit "3" and
    // not as a control character.
    return XmlWriter("ToggleAutoUsePayload")
        .eventId(eventId)
        .text("serverSerial", serverSerial)
        .text("serverName", serverName)
        .text("serverInterfaceName", serverInterfaceName)
        .unsignedNumber("idProduct", idProduct)
        .unsignedNumber("idVendor", idVendor)
        .unsignedNumber("address", address)
        .unsignedNumber("connectionId", connectionId)
        .unsignedNumber("state", state)
        .finish();
}

bool ToggleAutoUsePayload::fromXml(const wxString& xml)
{
    XmlReader in;
    if (!in.parse(xml))
        return false;
    serverSerial = in.text("serverSerial");
    serverName = in.text("serverName");
    serverInterfaceName = in.text("serverInterfaceName");
    idProduct = static_cast<uint16_t>(in.integer("idProduct"));
    idVendor = static_cast<uint16_t>(in.integer("idVendor"));
    address = in.address("address");
    connectionId = static_cast<uint16_t>(in.integer("connectionId"));
    // Keeps the low 8 bits: "257" gives 1.
    state = static_cast<uint8_t>(in.integer("state"));
    return true;
}

wxString RenameServerPayload::toXml(int eventId) const
{
    return XmlWriter("RenameServerPayload")
        .eventId(eventId)
        .text("serverSerial", serverSerial)
        .text("serverName", serverName)
        .finish();
}

bool RenameServerPayload::fromXml(const wxString& xml)
{
    XmlReader in;
    if (!in.parse(xml))
        return false;
    serverSerial = in.text("serverSerial");
    serverName = in.text("serverName");
    return true;
}

wxString ReversePayload::toXml(int eventId) const
{
    return XmlWriter("ReversePayload")
        .eventId(eventId)
        .text("serverSerial", serverSerial)
        .text("clientHost", clientHost)
        .unsignedNumber("clientPort", clientPort)
        .finish();
}

bool ReversePayload::fromXml(const wxString& xml)
{
    XmlReader in;
    if (!in.parse(xml))
        return false;
    serverSerial = in.text("serverSerial");
    clientHost = in.text("clientHost");
    // Reading through a signed int loses nothing: "4294967295" wraps to -1 in parseInt, and the
    // cast turns that back into 4294967295.
    clientPort = static_cast<uint32_t>(in.integer("clientPort"));
    return true;
}

wxString ToggleFindwellPayload::toXml(int eventId) const
{
    return XmlWriter("ToggleFindwellPayload")
        .eventId(eventId)
        .text("serverSerial", serverSerial)
        .boolean("on", on)
        .finish();
}

bool ToggleFindwellPayload::fromXml(const wxString& xml)
{
    XmlReader in;
    if (!in.parse(xml))
        return false;
    // Attributes are looked up by name, so neither their order in the text nor the order of the
    // fields matters.
    serverSerial = in.text("serverSerial");
    on = in.boolean("on");
    return true;
}

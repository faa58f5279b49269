/*
 * Converts the hub and device payloads to XML elements and back. The two writers go through the
 * set helpers, which turn a field into attribute text; the two readers fetch that text with raw,
 * directly or through the read helpers, and get a plain value when it is absent or malformed.
 * Writer and reader are tied only by the attribute names and text forms, so a name or form changed
 * on one side has to change on the other. Times are in the local zone, so both ends must use the
 * same one.
 */
#include "foundation/ClientStateXml.h"

#include "foundation/Helpers.h"
#include "foundation/TextNumbers.h"

#include <wx/base64.h>

#include <array>

#include <cstring>
#include <ctime>
#include <vector>

namespace {

using tinyxml2::XMLElement;

// Hub texts as the text reports show them: XML 1.0 cannot carry most
// control characters, not even as references, nor the two non-characters.
void setText(XMLElement* element, const char* name, const wxString& value)
{
    wxString shown = reportText(value);
    // Assigning to c writes through to shown, since wxUniCharRef refers to the character and is
    // not a copy of it. Surrogate codes standing alone are replaced too: they have no valid UTF-8
    // form.
    for (wxUniCharRef c : shown) {
        const auto code = c.GetValue();
        if (code == 0xfffe || code == 0xffff || (code >= 0xd800 && code <= 0xdfff))
            c = '?';
    }
    element->SetAttribute(name, shown.utf8_string().c_str());
}

void setUnsigned(XMLElement* element, const char* name, unsigned long long value)
{
    element->SetAttribute(name, std::to_string(value).c_str());
}

void setSigned(XMLElement* element, const char* name, long long value)
{
    // Kept apart from setUnsigned, where a state or port of -1 would come out as
    // 18446744073709551615.
    element->SetAttribute(name, std::to_string(value).c_str());
}

void setBool(XMLElement* element, const char* name, bool value)
{
    element->SetAttribute(name, value ? "true" : "false");
}

template <size_t N>
void setBytes(XMLElement* element, const char* name, const std::array<uint8_t, N>& bytes)
{
    // Four characters for every three bytes begun, and the terminator.
    std::array<char, 4 * ((N + 2) / 3) + 1> encoded{};
    // The encoder writes no terminator; the zeroed last byte, held back from the length given
    // here, provides it. Sixteen bytes need 4 * 6 = 24 characters, so their array has 25.
    wxBase64Encode(encoded.data(), encoded.size() - 1, bytes.data(), N);
    element->SetAttribute(name, encoded.data());
}

const char* raw(const XMLElement& element, const char* name)
{
    // A missing attribute comes back as an empty text, so that callers can pass it to strlen,
    // strcmp or strptime without a null check. The pointer belongs to the element and must not be
    // kept beyond it.
    const char* value = element.Attribute(name);
    return value != nullptr ? value : "";
}

wxString readText(const XMLElement& element, const char* name)
{
    return wxString::FromUTF8(raw(element, name));
}

int32_t readInt(const XMLElement& element, const char* name)
{
    return parseInt(raw(element, name));
}

bool readBool(const XMLElement& element, const char* name)
{
    // Exact match: "True", "1" and a missing attribute read as false.
    return std::strcmp(raw(element, name), "true") == 0;
}

// Whatever does not decode leaves the field zero; a longer text fills the
// field and the rest is dropped.
template <size_t N>
void readBytes(const XMLElement& element, const char* name, std::array<uint8_t, N>& bytes)
{
    // Cleared first, so that the early returns below leave zeros, whatever the field held before.
    bytes.fill(0);
    const char* text = raw(element, name);
    const size_t length = std::strlen(text);
    if (length == 0)
        return;
    // The extra byte keeps the buffer non-empty even when the computed size is zero, so data() is
    // a real pointer; given a null one, wxBase64Decode would only compute a size.
    std::vector<uint8_t> decoded(wxBase64DecodedSize(length) + 1);
    // Strict mode refuses characters outside the alphabet, spaces and line breaks included,
    // instead of skipping them.
    const size_t size = wxBase64Decode(decoded.data(), decoded.size(), text, length, wxBase64DecodeMode_Strict);
    if (size == wxCONV_FAILED)
        return;
    // Copies the smaller of the two sizes: ten decoded bytes for a 16-byte field fill the first
    // ten, and the last six stay zero.
    std::memcpy(bytes.data(), decoded.data(), size < N ? size : N);
}

} // namespace

std::string reportTimeText(int64_t seconds)
{
    // Caught before the conversion, because -1 is also a valid moment, one second before 1970, and
    // would otherwise print as a date.
    if (seconds == -1)
        return "T";
    const time_t value = static_cast<time_t>(seconds);
    struct tm local {};
    char text[64];
    if (localtime_r(&value, &local) == nullptr || std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local) == 0)
        return "T";
    return text;
}

int64_t reportTimeFromText(const char* text)
{
    // Zeroed because strptime sets only the fields its format names.
    struct tm local {};
    const char* end = strptime(text, "%Y-%m-%dT%H:%M:%S", &local);
    // "T" already fails at the year and gives -1, which is how the unset time comes back. Text
    // left over after the seconds, such as a "Z", is refused too.
    if (end == nullptr || *end != '\0')
        return -1;
    // -1 lets mktime work out whether summer time applied on that date; a zero would claim
    // standard time and move summer dates by an hour.
    local.tm_isdst = -1;
    const time_t seconds = mktime(&local);
    // The lower bound also catches mktime's own failure value, -1.
    if (seconds < 0 || seconds >= 2147483647)
        return -1;
    return static_cast<int64_t>(seconds);
}

XMLElement* connectionToXml(const ConnectionEvent& connection, tinyxml2::XMLDocument& document)
{
    // The document owns the element from here on, so callers must not delete it or use it after
    // the document is gone.
    XMLElement* element = document.NewElement("connection");
    setUnsigned(element, "connectionId", connection.connectionId);
    setBool(element, "secure", connection.secure);
    setUnsigned(element, "serverMajor", connection.serverMajor);
    setUnsigned(element, "serverMinor", connection.serverMinor);
    setUnsigned(element, "serverRevision", connection.serverRevision);
    setBool(element, "remoteAdmin", connection.remoteAdmin);
    setText(element, "serverName", connection.serverName);
    setText(element, "interfaceName", connection.interfaceName);
    setText(element, "hostname", connection.hostname);
    setText(element, "serverSerial", connection.serverSerial);
    setSigned(element, "state", connection.state);
    element->SetAttribute("connectedTime", reportTimeText(connection.connectedTime).c_str());
    setText(element, "host", connection.host);
    setSigned(element, "port", connection.port);
    setBool(element, "error", connection.error);
    setBytes(element, "uuid", connection.uuid);
    setBytes(element, "transportId", connection.transportId);
    setBool(element, "findwellEnabled", connection.findwellEnabled);
    setBool(element, "findwellAvailable", connection.findwellAvailable);
    setBytes(element, "findwellId", connection.findwellId);
    setBytes(element, "findwellPin", connection.findwellPin);
    // Goes through uint8_t, so a negative value is written as its byte: -1 becomes 255.
    setUnsigned(element, "findwellAuthorized", static_cast<uint8_t>(connection.findwellAuthorized));
    return element;
}

XMLElement* deviceToXml(const DeviceEvent& device, tinyxml2::XMLDocument& document)
{
    XMLElement* element = document.NewElement("device");
    setText(element, "vendor", device.vendor);
    setText(element, "product", device.product);
    setUnsigned(element, "idVendor", device.idVendor);
    setUnsigned(element, "idProduct", device.idProduct);
    setUnsigned(element, "address", device.address);
    setUnsigned(element, "connectionId", device.connectionId);
    setUnsigned(element, "state", device.state);
    setText(element, "serverSerial", device.serverSerial);
    setText(element, "serverName", device.serverName);
    setText(element, "serverInterfaceName", device.serverInterfaceName);
    setText(element, "deviceSerial", device.deviceSerial);
    setBytes(element, "connectionUUID", device.connectionUUID);
    setBytes(element, "boundConnectionUUID", device.boundConnectionUUID);
    setBytes(element, "boundConnectionIp", device.boundConnectionIp);
    setBytes(element, "boundConnectionIp6", device.boundConnectionIp6);
    setText(element, "boundClientHostname", device.boundClientHostname);
    setText(element, "nickname", device.nickname);
    setText(element, "clientId", device.clientId);
    setUnsigned(element, "numConfigurations", device.numConfigurations);
    setUnsigned(element, "numInterfacesInFirstConfiguration", device.numInterfacesInFirstConfiguration);
    setUnsigned(element, "firstInterfaceClass", device.firstInterfaceClass);
    setUnsigned(element, "firstInterfaceSubClass", device.firstInterfaceSubClass);
    setUnsigned(element, "firstInterfaceProtocol", device.firstInterfaceProtocol);
    setBool(element, "hideClientInfo", device.hideClientInfo);
    return element;
}

ConnectionEvent connectionEventFromXml(const XMLElement& element)
{
    ConnectionEvent connection;
    // The casts keep the low bits of a number out of range: 65537 would read as connection 1.
    connection.connectionId = static_cast<uint16_t>(readInt(element, "connectionId"));
    connection.secure = readBool(element, "secure");
    connection.serverMajor = static_cast<uint8_t>(readInt(element, "serverMajor"));
    connection.serverMinor = static_cast<uint8_t>(readInt(element, "serverMinor"));
    connection.serverRevision = static_cast<uint8_t>(readInt(element, "serverRevision"));
    connection.remoteAdmin = readBool(element, "remoteAdmin");
    connection.serverName = readText(element, "serverName");
    connection.interfaceName = readText(element, "interfaceName");
    connection.hostname = readText(element, "hostname");
    connection.serverSerial = readText(element, "serverSerial");
    connection.state = readInt(element, "state");
    connection.connectedTime = reportTimeFromText(raw(element, "connectedTime"));
    connection.host = readText(element, "host");
    connection.port = readInt(element, "port");
    connection.error = readBool(element, "error");
    readBytes(element, "uuid", connection.uuid);
    readBytes(element, "transportId", connection.transportId);
    connection.findwellEnabled = readBool(element, "findwellEnabled");
    connection.findwellAvailable = readBool(element, "findwellAvailable");
    readBytes(element, "findwellId", connection.findwellId);
    readBytes(element, "findwellPin", connection.findwellPin);
    // Reverses the writer's cast: 255 becomes the byte 0xff and then -1.
    connection.findwellAuthorized = static_cast<int8_t>(static_cast<uint8_t>(readInt(element, "findwellAuthorized")));
    return connection;
}

DeviceEvent deviceEventFromXml(const XMLElement& element)
{
    DeviceEvent device;
    device.vendor = readText(element, "vendor");
    device.product = readText(element, "product");
    device.idVendor = static_cast<uint16_t>(readInt(element, "idVendor"));
    device.idProduct = static_cast<uint16_t>(readInt(element, "idProduct"));
    // Not readInt, whose int32_t could not hold the upper half of the 32-bit range, such as
    // 4294967295.
    device.address = static_cast<uint32_t>(parseUnsignedLong(raw(element, "address")));
    device.connectionId = static_cast<uint16_t>(readInt(element, "connectionId"));
    device.state = static_cast<uint8_t>(readInt(element, "state"));
    device.serverSerial = readText(element, "serverSerial");
    device.serverName = readText(element, "serverName");
    device.serverInterfaceName = readText(element, "serverInterfaceName");
    device.deviceSerial = readText(element, "deviceSerial");
    readBytes(element, "connectionUUID", device.connectionUUID);
    readBytes(element, "boundConnectionUUID", device.boundConnectionUUID);
    readBytes(element, "boundConnectionIp", device.boundConnectionIp);
    readBytes(element, "boundConnectionIp6", device.boundConnectionIp6);
    device.boundClientHostname = readText(element, "boundClientHostname");
    device.nickname = readText(element, "nickname");
    device.clientId = readText(element, "clientId");
    device.numConfigurations = static_cast<uint8_t>(readInt(element, "numConfigurations"));
    device.numInterfacesInFirstConfiguration = static_cast<uint8_t>(readInt(element, "numInterfacesInFirstConfiguration"));
    device.firstInterfaceClass = static_cast<uint8_t>(readInt(element, "firstInterfaceClass"));
    device.firstInterfaceSubClass = static_cast<uint8_t>(readInt(element, "firstInterfaceSubClass"));
    device.firstInterfaceProtocol = static_cast<uint8_t>(readInt(element, "firstInterfaceProtocol"));
    device.hideClientInfo = readBool(element, "hideClientInfo");
    return device;
}

// The client-state report as the service's window reads it, over arbitrary
// bytes: whatever parses as XML is walked, every element is read as a
// connection and as a device, and what was read is written again; nothing
// may crash or over-read, and what is written is well-formed XML.
#include "foundation/ClientStateXml.h"
#include "tests/support/TestData.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

volatile size_t sink;

void visit(const tinyxml2::XMLElement* element, tinyxml2::XMLDocument& scratch, int depth)
{
    for (; element != nullptr && depth < 64; element = element->NextSiblingElement()) {
        const ConnectionEvent connection = connectionEventFromXml(*element);
        const DeviceEvent device = deviceEventFromXml(*element);
        sink = sink + connection.serverName.length() + static_cast<size_t>(connection.connectedTime) + device.address +
               device.nickname.length();
        scratch.Clear();
        scratch.InsertEndChild(connectionToXml(connection, scratch));
        scratch.InsertEndChild(deviceToXml(device, scratch));
        tinyxml2::XMLPrinter printer;
        scratch.Print(&printer);
        sink = sink + static_cast<size_t>(printer.CStrSize());
        // Two elements side by side: one root around them makes a document.
        if (!isWellFormedXml("<state>" + std::string(printer.CStr()) + "</state>"))
            __builtin_trap();
        visit(element->FirstChildElement(), scratch, depth + 1);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    sink = sink + static_cast<size_t>(reportTimeFromText(text.c_str()));
    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    if (document.Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS)
        return 0;
    tinyxml2::XMLDocument scratch;
    visit(document.RootElement(), scratch, 0);
    return 0;
}

/*
 * Turns successive XML state reports into a list of change events. compare() parses a report,
 * looks for each element's printed text in the previous report's text, and notes the keys it
 * meets; announceGone() then walks the old document for keys that were not met. The old document
 * and its text are replaced or dropped together, since one serves the search and the other the
 * removals.
 */
#include "ipc/ClientStateComparison.h"

#include "foundation/ClientStateXml.h"
#include "foundation/ThreadEvents.h"

#include <tinyxml2.h>

#include <set>

namespace {

using tinyxml2::XMLElement;

std::string printed(const XMLElement& element)
{
    // Alone, the element is printed at depth 0: no indent, one line feed.
    tinyxml2::XMLPrinter printer;
    element.Accept(&printer);
    // CStrSize() counts the terminating null, which must not become part of the search text.
    return std::string(printer.CStr(), static_cast<size_t>(printer.CStrSize() - 1));
}

std::string attribute(const XMLElement& element, const char* name)
{
    // A missing attribute gives a null pointer, from which no std::string may be built; it reads
    // as empty instead.
    const char* value = element.Attribute(name);
    return value != nullptr ? value : "";
}

std::string deviceKey(const XMLElement& device)
{
    // The dash keeps pairs apart: connection 1 with address 23 gives "1-23", connection 12 with
    // address 3 gives "12-3".
    return attribute(device, "connectionId") + "-" + attribute(device, "address");
}

bool isElement(const XMLElement& element, const char* name)
{
    // Comparing the two char pointers directly would compare addresses, not text.
    return std::string(element.Name()) == name;
}

// Calls visit for every child element of every server element under the
// root, in document order.
template <class Visit>
void walk(const tinyxml2::XMLDocument& document, Visit visit)
{
    // A document holding only a comment parses but has no root element.
    const XMLElement* root = document.RootElement();
    if (root == nullptr)
        return;
    for (const XMLElement* server = root->FirstChildElement("server"); server != nullptr;
         server = server->NextSiblingElement("server"))
        for (const XMLElement* child = server->FirstChildElement(); child != nullptr;
             child = child->NextSiblingElement())
            visit(*child);
}

// What is no longer listed, in the order of the old document.
void announceGone(const tinyxml2::XMLDocument& old, const std::set<std::string>& seenConnections,
                  const std::set<std::string>& seenDevices, std::vector<StateChange>& changes)
{
    walk(old, [&](const XMLElement& element) {
        if (isElement(element, "device") && seenDevices.count(deviceKey(element)) == 0) {
            StateChange change;
            change.id = EVT_DEVICE_STATE;
            change.device = deviceEventFromXml(element);
            // Set after the conversion, which fills in the state the device had when it was last
            // listed.
            change.device.state = 0;
            changes.push_back(change);
        } else if (isElement(element, "connection")
                   && seenConnections.count(attribute(element, "connectionId")) == 0) {
            StateChange change;
            change.id = EVT_CONNECTION_STATE;
            change.connection = connectionEventFromXml(element);
            change.connection.state = 8;
            changes.push_back(change);
        }
    });
}

} // namespace

// Defaulted here, where XMLDocument is a complete type, as the unique_ptr needs to delete it.
ClientStateComparison::ClientStateComparison() = default;
ClientStateComparison::~ClientStateComparison() = default;

// Appends to changes without clearing it first.
bool ClientStateComparison::compare(const wxString& report, std::vector<StateChange>& changes)
{
    auto document = std::make_unique<tinyxml2::XMLDocument>(true, tinyxml2::PRESERVE_WHITESPACE);
    const std::string bytes = report.utf8_string();
    if (document->Parse(bytes.data(), bytes.size()) != tinyxml2::XML_SUCCESS) {
        // With both gone, the next report that parses is announced in full and nothing as removed.
        previousReport.reset();
        previousReportText.clear();
        return false;
    }

    std::set<std::string> seenConnections;
    std::set<std::string> seenDevices;
    walk(*document, [&](const XMLElement& element) {
        if (isElement(element, "connection")) {
            // Noted before the text check, because an unchanged connection that returns early
            // would otherwise be announced as gone.
            seenConnections.insert(attribute(element, "connectionId"));
            if (previousReportText.find(printed(element)) != std::string::npos)
                return;
            StateChange change;
            change.id = EVT_CONNECTION_STATE;
            change.connection = connectionEventFromXml(element);
            changes.push_back(change);
        } else if (isElement(element, "device")) {
            seenDevices.insert(deviceKey(element));
            if (previousReportText.find(printed(element)) != std::string::npos)
                return;
            StateChange change;
            change.id = EVT_DEVICE_STATE;
            change.device = deviceEventFromXml(element);
            changes.push_back(change);
            // A device that lost its port has a new text too, but gives only the state event.
            if (const char* port = element.Attribute("comPortName")) {
                StateChange portChange;
                portChange.id = EVT_DEVICE_COM_PORT;
                portChange.comPort = AddressConnIdStringPayload(change.device.address, change.device.connectionId,
                                                                wxString::FromUTF8(port));
                changes.push_back(portChange);
            }
        }
    });
    // Must run before previousReport is replaced below. If the old report had devices 3-1 and 3-2
    // and this one has only 3-2, 3-1 is announced with state 0.
    if (previousReport)
        announceGone(*previousReport, seenConnections, seenDevices, changes);

    tinyxml2::XMLPrinter printer;
    // Printed before the move, which leaves document null.
    document->Print(&printer);
    previousReportText.assign(printer.CStr(), static_cast<size_t>(printer.CStrSize() - 1));
    previousReport = std::move(document);
    return true;
}

std::vector<StateChange> ClientStateComparison::forgetAll()
{
    std::vector<StateChange> changes;
    // With empty sets no key counts as seen, so everything is announced as gone.
    if (previousReport)
        announceGone(*previousReport, {}, {}, changes);
    previousReport.reset();
    previousReportText.clear();
    return changes;
}

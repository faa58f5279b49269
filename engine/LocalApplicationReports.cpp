// The reports that the IPC link answers with: the server and device reports
// and the device tree for a person at a terminal, and the client-state XML
// for the service's window. Each walks the connection records under
// connectionsMutex on the main thread; the configuration and the connection
// manager are asked inside that lock (their own locks come after it).
#include "engine/LocalApplication.h"

#include "engine/TextReports.h"
#include "foundation/ClientStateXml.h"

#include <ctime>

namespace {

// Hub texts in the plain-text reports go through reportText; the XML
// report escapes by itself.
wxString deviceAddressOf(const ConnectionEvent& info, uint16_t connectionId, uint32_t address)
{
    // Only the host name is cleaned for plain text here; the connection number and the device
    // address pass through as numbers.
    return deviceAddressText(reportText(info.hostname), connectionId, address);
}

} // namespace

// Reports the first connection whose server name matches, ignoring case; a second connection to a
// server of the same name is not reached. An empty string means that no connection matched.
wxString LocalApplication::getServerInfo(const wxString& serverName)
{
    std::lock_guard<std::mutex> lock(connectionsMutex);
    for (const auto& entry : connections) {
        const ConnectionEvent* info = entry.second->info.get();
        // A record may have no connection details yet, so the null test has to stand before the
        // name comparison that dereferences them.
        if (info == nullptr || info->serverName.CmpNoCase(serverName) != 0)
            continue;
        wxString text;
        text << "NAME: " << reportText(info->serverName) << "\n";
        text << wxString::Format("VERSION: %d.%d.%d\n", info->serverMajor, info->serverMinor, info->serverRevision);
        text << "STATE: " << connectionStateText(info->state, info->error) << "\n";
        text << "ADDRESS: " << reportText(info->host);
        // A secure connection gets two brackets after the host, first the SSL peer information and
        // then the IP address; otherwise only the IP address follows.
        if (info->secure)
            text << " (" << reportText(getSslPeerInfoString(entry.first)) << ")";
        text << " (" << reportText(getConnectionIpAsString(entry.first)) << ")\n";
        text << wxString::Format("PORT: %d\n", info->port);
        text << "CONNECTED FOR: ";
        // A zero time means there is no connection time to count from, and the label then stands
        // alone on its line. With a connection made at 1000 and a clock at 1090, the line reads
        // "CONNECTED FOR: 90 sec".
        if (info->connectedTime != 0)
            text << wxString::Format("%ld sec", static_cast<long>(static_cast<int64_t>(time(nullptr)) - info->connectedTime));
        text << "\n";
        text << wxString::Format("CONNECTION ID: %u\n", static_cast<unsigned>(info->connectionId));
        text << "INTERFACE: " << reportText(info->interfaceName) << "\n";
        text << "SERIAL NUMBER: " << (info->connectedTime != 0 ? reportText(info->serverSerial) : wxString()) << "\n";
        return text;
    }
    return wxString();
}

// Looks the device up by address within one connection and returns an empty string when it is not
// found. The lock is held until the text is complete, because the device and its record are used
// through pointers and not copied.
wxString LocalApplication::getDeviceInfo(uint32_t address, uint16_t connectionId)
{
    std::lock_guard<std::mutex> lock(connectionsMutex);
    ConnectionState* record = nullptr;
    // The lookup also hands back the owning record through its last argument. It is dereferenced
    // only after the device has proved non-null, and the address line relies on that record having
    // its connection details set.
    const DeviceEvent* device = findDevice(address, connectionId, &record);
    if (device == nullptr)
        return wxString();
    wxString text;
    text << "ADDRESS: " << deviceAddressOf(*record->info, connectionId, device->address) << "\n";
    text << "VENDOR: " << reportText(device->vendor) << "\n";
    // Padded to four hexadecimal digits, so 0x5ac appears as 0x05ac.
    text << wxString::Format("VENDOR ID: 0x%04x\n", static_cast<unsigned>(device->idVendor));
    text << "PRODUCT: " << reportText(device->product) << "\n";
    text << wxString::Format("PRODUCT ID: 0x%04x\n", static_cast<unsigned>(device->idProduct));
    // Serial and nickname lines are left out when empty, whereas the vendor and product labels are
    // printed even without a value.
    if (!device->deviceSerial.empty())
        text << "SERIAL: " << reportText(device->deviceSerial) << "\n";
    if (!device->nickname.empty())
        text << "NICKNAME: " << reportText(device->nickname) << "\n";
    text << "IN USE BY: ";
    switch (deviceUser(*device)) {
    case DeviceUser::NoOne:
        text << "NO ONE\n";
        break;
    case DeviceUser::ThisClient:
        text << "YOU\n";
        break;
    case DeviceUser::Hidden:
        text << "SOMEONE";
        break;
    case DeviceUser::Other:
        text << reportText(device->clientId) << " AT " << boundIpText(*device);
        if (!device->boundClientHostname.empty())
            text << " (" << reportText(device->boundClientHostname) << ")";
        text << "\n";
        break;
    }
    return text;
}

// Writes one line for each server with connection details, followed by an indented line for each
// of its devices. An asterisk marks what an auto-use rule covers.
wxString LocalApplication::listDevices()
{
    std::lock_guard<std::mutex> lock(connectionsMutex);
    wxString text;
    for (const auto& entry : connections) {
        const ConnectionState& record = *entry.second;
        if (!record.info)
            continue;
        const ConnectionEvent& info = *record.info;
        const wxString key = qualifiedServerKey(info);
        // The server line asks only for the Hub rule, so with just the All rule on, the devices
        // carry an asterisk and their server does not. The zeros fill the device arguments; for
        // this mark to agree with the device lines, the Hub key must not depend on them.
        const bool hubRule = autoUseRuleOn(autoUseRuleKey(AutoUseRule::Hub, key, 0, 0, 0));
        text << reportText(info.serverName) << " (" << reportText(!info.hostname.empty() ? info.hostname : info.host)
             << wxString::Format(":%d) ", info.port) << (hubRule ? "*" : "") << "\n";
        for (const DeviceEvent& device : record.devices) {
            // One active rule out of the five is enough. Once covered is true the remaining rules
            // are not looked up, and their order has no effect on the result, unlike in
            // getClientStateXml.
            bool covered = false;
            for (AutoUseRule rule :
                 {AutoUseRule::All, AutoUseRule::Hub, AutoUseRule::DevicePort, AutoUseRule::Device, AutoUseRule::Port})
                covered = covered ||
                          autoUseRuleOn(autoUseRuleKey(rule, key, device.idProduct, device.idVendor, device.address));
            wxString inUse;
            switch (deviceUser(device)) {
            case DeviceUser::NoOne:
                break;
            case DeviceUser::ThisClient:
                inUse = "(In-use by you)";
                break;
            case DeviceUser::Hidden:
                inUse = "(In-use by someone)";
                break;
            case DeviceUser::Other:
                inUse = "(In-use by:" + reportText(device.clientId) + " at " + boundIpText(device) + ")";
                break;
            }
            // Ports are keyed by device address; a device without one simply gets no prefix.
            const auto port = record.comPorts.find(device.address);
            const wxString portPrefix = port != record.comPorts.end() ? "(" + reportText(port->second) + ") " : wxString();
            // A nickname takes the place of the product name, which is shown only when no nickname
            // is set.
            const wxString name = !device.nickname.empty() ? device.nickname : device.product;
            text << "  " << (covered ? "*" : " ") << "--> " << portPrefix << reportText(name) << " ("
                 << deviceAddressOf(info, entry.first, device.address) << ") " << inUse << "\n";
        }
    }
    return text;
}

wxString LocalApplication::getClientStateXml()
{
    // The first argument turns entity processing on, which makes the printer escape characters
    // such as & and < in names that come from the hub.
    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    // The document owns every element made from it, so nothing is deleted here. This is also why
    // it is handed to connectionToXml and deviceToXml: an element can only be inserted into the
    // document that created it.
    tinyxml2::XMLElement* root = document.NewElement("state");
    document.InsertEndChild(root);
    {
        // The lock covers only the building of the tree. Printing comes after this block, since
        // the tree holds its own copies of the text.
        std::lock_guard<std::mutex> lock(connectionsMutex);
        for (const auto& entry : connections) {
            const ConnectionState& record = *entry.second;
            if (!record.info)
                continue;
            tinyxml2::XMLElement* server = document.NewElement("server");
            root->InsertEndChild(server);
            tinyxml2::XMLElement* connection = connectionToXml(*record.info, document);
            // SetAttribute copies the value, so the temporary UTF-8 string may end with the
            // statement.
            connection->SetAttribute("ip", getConnectionIpAsString(entry.first).utf8_string().c_str());
            server->InsertEndChild(connection);
            const wxString key = qualifiedServerKey(*record.info);
            for (const DeviceEvent& device : record.devices) {
                tinyxml2::XMLElement* element = deviceToXml(device, document);
                const auto port = record.comPorts.find(device.address);
                if (port != record.comPorts.end())
                    element->SetAttribute("comPortName", port->second.utf8_string().c_str());
                const char* autoUse = "not-set";
                // The order decides the result, because the search stops at the first rule that is
                // on. With both Hub and Device on, the attribute is "server"; with none on it
                // stays "not-set". The same five rules are listed in listDevices, and a new rule
                // has to be added in both places.
                const struct {
                    AutoUseRule rule;
                    const char* name;
                } strongestFirst[] = {{AutoUseRule::All, "all"},
                                      {AutoUseRule::Hub, "server"},
                                      {AutoUseRule::DevicePort, "devicePort"},
                                      {AutoUseRule::Device, "device"},
                                      {AutoUseRule::Port, "port"}};
                for (const auto& candidate : strongestFirst) {
                    if (autoUseRuleOn(
                            autoUseRuleKey(candidate.rule, key, device.idProduct, device.idVendor, device.address))) {
                        autoUse = candidate.name;
                        break;
                    }
                }
                element->SetAttribute("autoUse", autoUse);
                server->InsertEndChild(element);
            }
        }
    }
    tinyxml2::XMLPrinter printer;
    document.Print(&printer);
    // CStrSize counts the terminating null, hence the minus one: 100 bytes of XML report a size of
    // 101. The text is copied into the result before the printer, which owns the buffer, goes out
    // of scope.
    return wxString::FromUTF8(printer.CStr(), static_cast<size_t>(printer.CStrSize() - 1));
}

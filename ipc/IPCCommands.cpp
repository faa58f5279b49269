// The text commands of the IPC link. Each is one row of the table below and
// one handler that returns the answer; all run on the main thread. Commands
// that drive parts of the engine not yet present are not in the table and
// answer the unknown-command text. A command that waits for an outcome
// leaves its waiter in the request before it queues the event that leads
// to the outcome. A command that changes the configuration has its event
// handled at once instead, so that its answer can say whether the change
// reached the file. The reports come from the engine (IPCEngine).
#include "engine/Application.h"
#include "engine/ProductInfo.h"
#include "foundation/Helpers.h"
#include "foundation/ManualHubList.h"
#include "foundation/TextNumbers.h"
#include "foundation/ThreadEvents.h"
#include "ipc/IPCServer.h"

#include <wx/app.h>

#include <tinyxml2.h>

#include <climits>
#include <cstring>
#include <functional>
#include <vector>

namespace {

const char* const programVersion = "5.5.3";

// "TRUE" in any case, or "1".
bool isTrueText(const wxString& text)
{
    return text.CmpNoCase("TRUE") == 0 || text == "1";
}

int atoiText(const wxString& text)
{
    return parseInt(text.utf8_string().c_str());
}

// The whole argument, blanks around it aside, one decimal integer.
bool readWholeArgument(const wxString& text, int64_t& value)
{
    return readWholeNumber(IPCRequest::trim(text).utf8_string(), value);
}

// A connection id as a query gives it; false for a text that names none
// (cut to 16 bits, 65537 would name connection 1).
bool readConnectionId(const wxString& text, uint16_t& connectionId)
{
    int64_t number = 0;
    if (!readWholeArgument(text, number) || number < 0 || number > 0xffff)
        return false;
    connectionId = static_cast<uint16_t>(number);
    return true;
}

// The settings whose readers and dialog keep a number within bounds; a
// script may not store what they would never write.
struct IntBounds {
    const char* key;
    int64_t least;
    int64_t most;
};

const IntBounds boundedSettings[] = {
    {"/General/AutoUseDelaySec", 0, 86400},
    {"/General/RetryAutoUseDelaySec", 0, 86400},
    {"/Transport/PingInterval", 2, INT_MAX},
    {"/Transport/PingTimeout", 1, INT_MAX},
    {"/General/AutoRefreshLookupPeriod", 10, INT_MAX},
    {"/General/BonjourLookupTimeout", 2, INT_MAX},
    {"/General/BonjourResolverTimeout", 2, INT_MAX},
};

// The answer of a command that changed the configuration. "OK" only while
// the file holds the configuration: a value kept in memory alone is gone
// at the next start, and a script must not take it as stored. written: the
// command's own write was taken at all.
wxString savedAnswer(Application& app, bool written = true)
{
    wxString failure = app.configSaveFailure();
    if (failure.empty() && !written)
        failure = "the configuration did not take the value";
    return failure.empty() ? wxString("OK") : "ERROR: Not written: " + failure;
}

// The payload classes that "EVT" rebuilds, by element name.
template <class Payload>
wxString postFromXml(int eventId, const wxString& xml)
{
    Payload payload;
    if (!payload.fromXml(xml))
        return "ERROR:XML load failed";
    postPayloadEvent(eventId, payload);
    return "OK";
}

struct PayloadClass {
    const char* name;
    wxString (*post)(int eventId, const wxString& xml);
};

const PayloadClass payloadClasses[] = {
    {"QualifiedAddressPayload", &postFromXml<QualifiedAddressPayload>},
    {"StringPayload", &postFromXml<StringPayload>},
    {"IgnoreDevicePayload", &postFromXml<IgnoreDevicePayload>},
    {"AddressConnIdStringPayload", &postFromXml<AddressConnIdStringPayload>},
    {"SetDeviceNicknamePayload", &postFromXml<SetDeviceNicknamePayload>},
    {"ToggleAutoUsePayload", &postFromXml<ToggleAutoUsePayload>},
    {"RenameServerPayload", &postFromXml<RenameServerPayload>},
    {"HostPortPayload", &postFromXml<HostPortPayload>},
    {"ReversePayload", &postFromXml<ReversePayload>},
};

// The events that the service's window forwards, the only client of "EVT",
// with the class each carries; null: no payload, any class is accepted.
// Anything else (the inner steps of the exit chain, the service installer)
// is refused.
struct ForwardedEvent {
    int id;
    const char* payloadClass;
};

const ForwardedEvent forwardedEvents[] = {
    {EVT_CUSTOM_COMMAND, "StringPayload"},
    {EVT_ADD_MANUAL_FINDWELL_HUB, "StringPayload"},
    {EVT_REMOVE_MANUAL_FINDWELL_HUB, "StringPayload"},
    {EVT_USE_DEVICE, "QualifiedAddressPayload"},
    {EVT_STOP_USING_DEVICE, "QualifiedAddressPayload"},
    {EVT_PERFORM_STOP_USING_DEVICE, "QualifiedAddressPayload"},
    {EVT_SEND_DEVICE_PASSWORD, "AddressConnIdStringPayload"},
    {EVT_UPDATE_SAVED_DEVICE_PASSWORD, "AddressConnIdStringPayload"},
    {EVT_DEVICE_CUSTOM_EVENT, "AddressConnIdStringPayload"},
    {EVT_IGNORE_DEVICE, "IgnoreDevicePayload"},
    {EVT_PERFORM_SET_DEVICE_NICKNAME, "SetDeviceNicknamePayload"},
    {EVT_TOGGLE_AUTO_USE_HUB, "ToggleAutoUsePayload"},
    {EVT_TOGGLE_AUTO_USE_DEVICE_PORT, "ToggleAutoUsePayload"},
    {EVT_TOGGLE_AUTO_USE_DEVICE, "ToggleAutoUsePayload"},
    {EVT_TOGGLE_AUTO_USE_PORT, "ToggleAutoUsePayload"},
    {EVT_RENAME_SERVER, "RenameServerPayload"},
    {EVT_ADD_MANUAL_HUB, "HostPortPayload"},
    {EVT_REMOVE_MANUAL_HUB, "HostPortPayload"},
    {EVT_REMOVE_MANUAL_HUB_ENTRY, "StringPayload"},
    {EVT_ADD_REVERSE_CLIENT, "ReversePayload"},
    {EVT_REMOVE_REVERSE_CLIENT, "ReversePayload"},
    {EVT_AUTO_FIND_OFF, nullptr},
};

} // namespace

IPCServer::Command IPCServer::findCommand(const wxString& name)
{
    static const struct {
        const char* name;
        Command run;
    } commands[] = {
        {"USE", &IPCServer::useDevice},
        {"EXIT", &IPCServer::exitClient},
        {"STOP USING", &IPCServer::stopUsingDevice},
        {"STOP USING ALL", &IPCServer::stopUsingAll},
        {"STOP USING ALL LOCAL", &IPCServer::stopUsingAllLocal},
        {"IS SERVICE", &IPCServer::isServiceQuery},
        {"SHOW", &IPCServer::showMainFrame},
        {"CLEAR LOG", &IPCServer::clearLog},
        {"AUTO USE ALL", &IPCServer::toggleAutoUseAll},
        {"AUTO USE HUB", &IPCServer::autoUseHub},
        {"AUTO USE PORT", &IPCServer::autoUseAtAddress},
        {"AUTO USE DEVICE", &IPCServer::autoUseAtAddress},
        {"AUTO USE DEVICE PORT", &IPCServer::autoUseAtAddress},
        {"AUTO USE CLEAR ALL", &IPCServer::clearAutoUseAll},
        {"DEVICE RENAME", &IPCServer::renameDevice},
        {"DEVICE INFO", &IPCServer::deviceInfo},
        {"LIST", &IPCServer::listDevicesReport},
        {"GET CLIENT STATE", &IPCServer::clientState},
        {"HELP", &IPCServer::helpText},
        {"MANUAL HUB ADD", &IPCServer::changeManualHub},
        {"MANUAL HUB REMOVE", &IPCServer::changeManualHub},
        {"MANUAL HUB REMOVE ALL", &IPCServer::removeAllManualHubs},
        {"MANUAL HUB LIST", &IPCServer::listManualHubs},
        {"ADD REVERSE", &IPCServer::changeReverseClient},
        {"REMOVE REVERSE", &IPCServer::changeReverseClient},
        {"LIST REVERSE", &IPCServer::listReverseClients},
        {"CUSTOM EVENT", &IPCServer::customDeviceEvent},
        {"SERVER INFO", &IPCServer::serverInfo},
        {"SERVER RENAME", &IPCServer::renameServer},
        {"VERSION", &IPCServer::versionQuery},
        {"CONFIG_WRITE_STRING", &IPCServer::configWriteString},
        {"CONFIG_WRITE_BOOL", &IPCServer::configWriteBool},
        {"CONFIG_WRITE_INT", &IPCServer::configWriteInt},
        {"CONFIG_READ_STRING", &IPCServer::configReadString},
        {"CONFIG_READ_LONG", &IPCServer::configReadLong},
        {"CONFIG_READ_INT", &IPCServer::configReadLong},
        {"CONFIG_READ_BOOL", &IPCServer::configReadBool},
        {"EVT", &IPCServer::postEventFromXml},
        {"GET_CONNECTION_IP_AS_STRING", &IPCServer::connectionIpQuery},
        {"GET_SSL_PEER_INFO_STRING", &IPCServer::sslPeerInfoQuery},
        {"DELETE_CONFIG_ON_EXIT", &IPCServer::deleteConfigOnExit},
        // The lookup switches.
        {"AUTOFIND", &IPCServer::toggleAutoFind},
        {"REVERSE", &IPCServer::setReverseLookup},
        {"REVERSE ON", &IPCServer::setReverseLookup},
        {"REVERSE OFF", &IPCServer::setReverseLookup},
        {"SSLREVERSE", &IPCServer::setSSLReverseLookup},
        {"SSLREVERSE ON", &IPCServer::setSSLReverseLookup},
        {"SSLREVERSE OFF", &IPCServer::setSSLReverseLookup},
    };
    for (const auto& command : commands) {
        if (name == command.name)
            return command.run;
    }
    return nullptr;
}

wxString IPCServer::useDevice(const IPCRequest& request, SyncClass& sync)
{
    uint32_t address = 0;
    uint16_t connectionId = 0;
    if (!parseDeviceAddress(request.argument(1), address, connectionId))
        return "ERROR: Invalid address";
    // The waiter exists before anything that could lead to the outcome.
    sync.listenFor = addListenFor(address, connectionId, 0);
    const wxString password = request.argument(2);
    if (!password.empty())
        postPayloadEvent(EVT_SEND_DEVICE_PASSWORD, AddressConnIdStringPayload(address, connectionId, password));
    else
        postPayloadEvent(EVT_USE_DEVICE, QualifiedAddressPayload(address, connectionId));
    return "OK";
}

wxString IPCServer::stopUsingDevice(const IPCRequest& request, SyncClass& sync)
{
    uint32_t address = 0;
    uint16_t connectionId = 0;
    if (!parseDeviceAddress(request.argument(1), address, connectionId))
        return "ERROR: invalid address";
    sync.listenFor = addListenFor(address, connectionId, 1);
    postPayloadEvent(EVT_STOP_USING_DEVICE, QualifiedAddressPayload(address, connectionId));
    return "OK";
}

wxString IPCServer::stopUsingAll(const IPCRequest& request, SyncClass&)
{
    postPayloadEvent(EVT_STOP_USING_ALL_ON_SERVER, StringPayload(request.argument(1)));
    return "OK";
}

wxString IPCServer::stopUsingAllLocal(const IPCRequest&, SyncClass&)
{
    postEvent(EVT_STOP_USING_ALL);
    return "OK";
}

wxString IPCServer::toggleAutoUseAll(const IPCRequest&, SyncClass&)
{
    handleEventNow(EVT_TOGGLE_AUTO_USE_ALL);
    return savedAnswer(*app);
}

wxString IPCServer::autoUseHub(const IPCRequest& request, SyncClass&)
{
    postStringEvent(EVT_AUTO_USE_HUB_BY_NAME, IPCRequest::trim(request.argument(1)));
    return "OK";
}

wxString IPCServer::autoUseAtAddress(const IPCRequest& request, SyncClass&)
{
    uint32_t address = 0;
    uint16_t connectionId = 0;
    if (!parseDeviceAddress(request.argument(1), address, connectionId))
        return "ERROR: Invalid address";
    int eventId = EVT_AUTO_USE_PORT_AT_ADDRESS;
    if (request.command() == "AUTO USE DEVICE")
        eventId = EVT_AUTO_USE_DEVICE_AT_ADDRESS;
    else if (request.command() == "AUTO USE DEVICE PORT")
        eventId = EVT_AUTO_USE_DEVICE_PORT_AT_ADDRESS;
    postPayloadEvent(eventId, QualifiedAddressPayload(address, connectionId));
    return "OK";
}

wxString IPCServer::clearAutoUseAll(const IPCRequest&, SyncClass&)
{
    handlePayloadEventNow(EVT_CLEAR_AUTO_USE, ClearAutoUsePayload("*"));
    return savedAnswer(*app);
}

// --- reports, devices, manual hubs, reverse clients, renaming ---------------------

namespace {

const int kManualHubPort = 17602;
const int kReverseClientPort = 17600;

// The entries of the manual hub list in stored order; none for an empty list.
std::vector<wxString> manualHubEntries(Application& app)
{
    const wxString list = app.configReadString(kManualHubListKey, wxString());
    return list.empty() ? std::vector<wxString>() : IPCRequest::splitFields(list);
}

// A typed hub as the manual lookup stores it ("hub" becomes "hub:17602");
// false for one that no connection can reach.
bool storedFormOf(const wxString& typed, wxString& host, int& port)
{
    return readTypedHostPort(typed, host, port, kManualHubPort) && isUsableHostPort(host, port);
}

// The listed entry that a removal names: the one that is the text (blanks
// around either aside), else one that is it in another case, else the entry
// that a hub typed so is stored as. Nothing else: "127.0.0.1" names the
// entry "127.0.0.1" when that is listed, and "127.0.0.1:abc" never names
// "127.0.0.1:0".
bool findListedManualHub(const std::vector<wxString>& listed, const wxString& text, wxString& entry)
{
    const auto find = [&](const std::function<bool(const wxString&)>& names) {
        for (const wxString& candidate : listed) {
            if (names(IPCRequest::trim(candidate))) {
                entry = candidate;
                return true;
            }
        }
        return false;
    };
    wxString host;
    int port = 0;
    const wxString stored = storedFormOf(text, host, port) ? wxString::Format("%s:%d", host, port) : wxString();
    return find([&](const wxString& e) { return e == text; }) ||
           find([&](const wxString& e) { return e.IsSameAs(text, false); }) ||
           (!stored.empty() && find([&](const wxString& e) { return e.IsSameAs(stored, false); }));
}

} // namespace

wxString IPCServer::renameDevice(const IPCRequest& request, SyncClass&)
{
    uint32_t address = 0;
    uint16_t connectionId = 0;
    if (!parseDeviceAddress(request.argument(1), address, connectionId))
        return "ERROR: Invalid address";
    postPayloadEvent(EVT_SET_DEVICE_NICKNAME, AddressConnIdStringPayload(address, connectionId, request.argument(2)));
    return "OK";
}

wxString IPCServer::deviceInfo(const IPCRequest& request, SyncClass&)
{
    uint32_t address = 0;
    uint16_t connectionId = 0;
    if (!parseDeviceAddress(request.argument(1), address, connectionId))
        return "ERROR: invalid address";
    return engine != nullptr ? engine->getDeviceInfo(address, connectionId) : wxString();
}

wxString IPCServer::listDevicesReport(const IPCRequest&, SyncClass&)
{
    const wxString title = wxString::FromUTF8(kProductTitle);
    const auto state = [this](const char* key, bool defaultValue) {
        return app->configReadBool(key, defaultValue) ? "on" : "off";
    };
    wxString text = wxString::Format("%s IPC, below are the available devices:\n", title);
    text << "(Value in brackets = address, * = Auto-Use)\n\n";
    if (engine != nullptr)
        text << engine->listDevices();
    text << wxString::Format("\nAuto-Find currently %s\n", state("/General/AutoFind", app->autoFindDefault));
    text << wxString::Format("Auto-Use All currently %s\n", state("/AutoShare/All", false));
    text << wxString::Format("Reverse Lookup currently %s\n", state("/General/ReverseLookup", false));
    text << wxString::Format("Reverse SSL Lookup currently %s\n", state("/General/SSLReverseLookup", false));
    text << wxString::Format("%s %s running as a service", title, isService ? "is" : "not");
    return text;
}

wxString IPCServer::clientState(const IPCRequest&, SyncClass&)
{
    return engine != nullptr ? engine->getClientStateXml() : wxString("<state/>\n");
}

wxString IPCServer::helpText(const IPCRequest&, SyncClass&)
{
    // The toggles name what they would do: "off" while the switch is on.
    const auto action = [this](const char* key, bool defaultValue) {
        return app->configReadBool(key, defaultValue) ? "off" : "on";
    };
    const struct {
        wxString description;
        const char* syntax;
    } entries[] = {
        {"List devices", "LIST"},
        {"Get the detailed full client state as an XML Document", nullptr}, // unquoted, below
        {"Use a device", "USE,<address>[,password]"},
        {"Stop using a device", "STOP USING,<address>"},
        {"Stop using all devices on all clients", "STOP USING ALL[,<address>[:port] | <Findwell address>]"},
        {"Stop using all devices just for this client", "STOP USING ALL LOCAL"},
        {"Device Information", "DEVICE INFO,<address>"},
        {"Server Information", "SERVER INFO,<server name>"},
        {"Set device nickname", "DEVICE RENAME,<address>,<nickname>"},
        {"Rename server", "SERVER RENAME,<hubaddress:port>,<new name>"},
        {wxString::Format("Turn auto-use all devices %s", action("/AutoShare/All", false)), "AUTO USE ALL"},
        {"Turn Auto-use all devices on this hub on/off", "AUTO USE HUB,<server name>"},
        {"Turn Auto-use any device on this port on/off", "AUTO USE PORT,<address>"},
        {"Turn Auto-use this device on any port on/off", "AUTO USE DEVICE,<address>"},
        {"Turn Auto-use this device on this port on/off", "AUTO USE DEVICE PORT,<address>"},
        {"Clear all auto-use settings", "AUTO USE CLEAR ALL"},
        {"Specify server to connect to", "MANUAL HUB ADD,<address>[:port] | <Findwell address>"},
        {"Remove a manually specified hub", "MANUAL HUB REMOVE,<address>[:port] | <Findwell address>"},
        {"Remove all manually specified hubs", "MANUAL HUB REMOVE ALL"},
        {"Add a reverse client to the server", "ADD REVERSE,<server serial>,<client address[:port]>"},
        {"Remove a reverse client from the server", "REMOVE REVERSE,<server serial>,<client address[:port]>"},
        {"List all reverse clients", "LIST REVERSE,<server serial>"},
        {"List manually specified hubs", "MANUAL HUB LIST"},
        {"Clear client log", "CLEAR LOG"},
        {"Set a custom device event", "CUSTOM EVENT,<address>,<event>"},
        {wxString::Format("Turn auto-find %s", action("/General/AutoFind", app->autoFindDefault)), "AUTOFIND"},
        {wxString::Format("Turn reverse lookup %s", action("/General/ReverseLookup", false)), "REVERSE"},
        {wxString::Format("Turn reverse SSL lookup %s", action("/General/SSLReverseLookup", false)), "SSLREVERSE"},
        {"Shutdown the client", "EXIT"},
        {"Help", "HELP"},
    };
    wxString text = wxString::Format("\n%s (v%s) API commands (<> = required, [] = optional, | = OR):\n\n",
                                     wxString::FromUTF8(kProductTitle), kProductVersion);
    for (const auto& entry : entries) {
        const wxString syntax = entry.syntax != nullptr ? "\"" + wxString(entry.syntax) + "\"" : "GET CLIENT STATE";
        text << entry.description << ":\n    " << syntax << "\n";
    }
    // The program as it was started, so that the examples can be pasted.
    const wxString program = wxTheApp != nullptr && wxTheApp->argc > 0 ? wxTheApp->argv[0] : wxString();
    text << "\nE.g: To get a list of devices, " << program << " -t \"LIST\"";
    text << "\nE.g: Use a device, " << program << " -t \"USE,QNAP.114\"";
    return text;
}

wxString IPCServer::changeManualHub(const IPCRequest& request, SyncClass&)
{
    const wxString syntax =
        "ERROR: Specify <host name or IP address>[:port] with a port from 1 to 65535, or <Findwell address>";
    const wxString hub = IPCRequest::trim(request.argument(1));
    // A comma would have cut the hub's text into fields: what is left of it
    // is not what was meant.
    if (hub.empty() || request.fieldCount() > 2)
        return syntax;
    wxString host;
    int port = 0;
    if (request.command() == "MANUAL HUB REMOVE") {
        // Any entry that is listed can go, also one written by hand that
        // names no hub; removing what is not there is no success.
        wxString entry;
        if (!findListedManualHub(manualHubEntries(*app), hub, entry))
            return "ERROR: " + (storedFormOf(hub, host, port) ? wxString::Format("%s:%d", host, port) : hub) +
                   " is not in the manual hub list";
        removeManualHubEntries({entry});
        return savedAnswer(*app);
    }
    if (isFindwellAddress(hub)) {
        if (!isUsableHost(hub))
            return syntax;
        // This client reaches hubs by host and port only and keeps no
        // Findwell ids: an "OK" would promise a hub that never comes.
        return wxString("ERROR: Not written: ") + kNoFindwellAddresses;
    }
    // The list keeps what it is given and tries it at every refresh, for
    // ever: a hub that no connection can reach is refused here.
    if (!storedFormOf(hub, host, port))
        return syntax;
    handlePayloadEventNow(EVT_ADD_MANUAL_HUB, HostPortPayload(host, port));
    return savedAnswer(*app);
}

wxString IPCServer::removeAllManualHubs(const IPCRequest&, SyncClass&)
{
    // One removal and one save: a save that fails leaves no part of the list.
    const wxString list = app->configReadString(kManualHubListKey, wxString());
    if (!list.empty())
        removeManualHubEntries(splitManualHubList(list));
    return savedAnswer(*app);
}

wxString IPCServer::listManualHubs(const IPCRequest&, SyncClass&)
{
    wxString text;
    for (const wxString& entry : manualHubEntries(*app))
        text << entry << "\n";
    return text;
}

wxString IPCServer::changeReverseClient(const IPCRequest& request, SyncClass&)
{
    const wxString specify = "ERROR: Specify <server serial>,<client[:port]>";
    const wxString serial = request.argument(1);
    const wxString client = request.argument(2);
    if (serial.empty() || client.empty() || request.fieldCount() > 3)
        return specify;
    const bool add = request.command() == "ADD REVERSE";
    wxString host;
    int port = 0;
    // The hub connects to the client it is given: it must be an address
    // that the hub can use. Whatever the hub lists can go.
    if (!add)
        readReverseClientToRemove(client, host, port, kReverseClientPort);
    else if (!readTypedHostPort(client, host, port, kReverseClientPort) || !isUsableHostPort(host, port))
        return specify;
    if (engine == nullptr || !engine->knowsHubSerial(serial))
        return "ERROR: No hub has the serial " + serial;
    postPayloadEvent(add ? EVT_ADD_REVERSE_CLIENT : EVT_REMOVE_REVERSE_CLIENT,
                     ReversePayload(serial, host, static_cast<uint32_t>(port)));
    return "OK";
}

wxString IPCServer::listReverseClients(const IPCRequest& request, SyncClass& sync)
{
    sync.listenFor = addListenFor(request.argument(1));
    postPayloadEvent(EVT_LIST_REVERSE_CLIENTS, StringPayload(request.argument(1)));
    return wxString(); // the hub's list, when it comes
}

wxString IPCServer::customDeviceEvent(const IPCRequest& request, SyncClass&)
{
    uint32_t address = 0;
    uint16_t connectionId = 0;
    if (!parseDeviceAddress(request.argument(1), address, connectionId))
        return "ERROR: Invalid address";
    postPayloadEvent(EVT_DEVICE_CUSTOM_EVENT, AddressConnIdStringPayload(address, connectionId, request.argument(2)));
    return "OK";
}

wxString IPCServer::serverInfo(const IPCRequest& request, SyncClass&)
{
    return engine != nullptr ? engine->getServerInfo(IPCRequest::trim(request.argument(1))) : wxString();
}

wxString IPCServer::renameServer(const IPCRequest& request, SyncClass&)
{
    const wxString name = request.argument(2);
    wxString host;
    int64_t port = 0;
    if (!readNamedHostPort(request.argument(1), host, port) || !isUsableHostPort(host, port) || name.empty() ||
        request.fieldCount() > 3)
        return "ERROR: Specify <hubaddress:port>,<new name> with a port from 1 to 65535";
    if (engine == nullptr || !engine->knowsHubAt(host, static_cast<int>(port)))
        return wxString::Format("ERROR: No hub is connected at %s:%d", host, static_cast<int>(port));
    postPayloadEvent(EVT_RENAME_SERVER_AT_HOST_PORT, RenameServerByHostnamePortEvent(host, port, name));
    return "OK";
}

wxString IPCServer::exitClient(const IPCRequest&, SyncClass&)
{
    postPayloadEvent(EVT_APP_EXIT_REQUEST, AppExitRequestPayload(false));
    return "OK";
}

wxString IPCServer::isServiceQuery(const IPCRequest&, SyncClass&)
{
    return isService ? "TRUE" : "FALSE";
}

wxString IPCServer::showMainFrame(const IPCRequest&, SyncClass&)
{
    postEvent(EVT_SHOW_MAIN_FRAME);
    return "OK";
}

wxString IPCServer::clearLog(const IPCRequest&, SyncClass&)
{
    postEvent(EVT_CLEAR_LOG);
    return "OK";
}

wxString IPCServer::versionQuery(const IPCRequest&, SyncClass&)
{
    return programVersion;
}

wxString IPCServer::configWriteString(const IPCRequest& request, SyncClass&)
{
    // The value is the whole rest, so that it may hold commas.
    const wxString value = request.restAfterComma(2);
    const wxString problem = configWriteProblem(request.argument(1), value);
    if (!problem.empty())
        return "ERROR: Not written: " + problem;
    return savedAnswer(*app, app->configWriteString(request.argument(1), value));
}

wxString IPCServer::configWriteBool(const IPCRequest& request, SyncClass&)
{
    const wxString problem = configWriteProblem(request.argument(1));
    if (!problem.empty())
        return "ERROR: Not written: " + problem;
    return savedAnswer(*app, app->configWriteBool(request.argument(1), isTrueText(request.argument(2))));
}

wxString IPCServer::configWriteInt(const IPCRequest& request, SyncClass&)
{
    const wxString key = request.argument(1);
    const wxString problem = configWriteProblem(key);
    if (!problem.empty())
        return "ERROR: Not written: " + problem;
    int64_t value = 0;
    if (!readWholeArgument(request.argument(2), value) || value < INT_MIN || value > INT_MAX)
        return "ERROR: Specify CONFIG_WRITE_INT,<key>,<whole number from -2147483648 to 2147483647>[,<flush: 1 or TRUE>]";
    for (const IntBounds& bounds : boundedSettings) {
        if (key == bounds.key && (value < bounds.least || value > bounds.most)) {
            return bounds.most == INT_MAX
                       ? wxString::Format("ERROR: %s takes a whole number of at least %lld", key,
                                          static_cast<long long>(bounds.least))
                       : wxString::Format("ERROR: %s takes a whole number from %lld to %lld", key,
                                          static_cast<long long>(bounds.least), static_cast<long long>(bounds.most));
        }
    }
    // Without its flush the value is in memory only, until the next save;
    // that is an answer of "OK" unless the file is known not to take it.
    return savedAnswer(*app, app->configWriteInt(key, static_cast<int>(value), isTrueText(request.argument(3))));
}

wxString IPCServer::configReadString(const IPCRequest& request, SyncClass&)
{
    const wxString defaultValue = request.fieldCount() >= 3 ? request.restAfterComma(2) : wxString();
    return app->configReadString(request.argument(1), defaultValue);
}

wxString IPCServer::configReadLong(const IPCRequest& request, SyncClass&)
{
    return wxString::Format("%ld", app->configReadLong(request.argument(1), atoiText(request.argument(2))));
}

wxString IPCServer::configReadBool(const IPCRequest& request, SyncClass&)
{
    return app->configReadBool(request.argument(1), isTrueText(request.argument(2))) ? "TRUE" : "FALSE";
}

wxString IPCServer::connectionIpQuery(const IPCRequest& request, SyncClass&)
{
    uint16_t connectionId = 0;
    return readConnectionId(request.argument(1), connectionId) ? app->getConnectionIpAsString(connectionId)
                                                                : wxString();
}

wxString IPCServer::sslPeerInfoQuery(const IPCRequest& request, SyncClass&)
{
    uint16_t connectionId = 0;
    return readConnectionId(request.argument(1), connectionId) ? app->getSslPeerInfoString(connectionId) : wxString();
}

wxString IPCServer::deleteConfigOnExit(const IPCRequest&, SyncClass&)
{
    app->deleteConfigOnExit = true;
    return "OK";
}

// --- the lookup switches -----------------------------------------------------

namespace {

// "<name>" toggles; "<name> ON" and "<name> OFF" toggle only when the switch
// is not already as asked.
bool switchMustToggle(const wxString& command, const wxString& name, bool isOn)
{
    if (command == name + " ON")
        return !isOn;
    if (command == name + " OFF")
        return isOn;
    return true;
}

} // namespace

wxString IPCServer::toggleAutoFind(const IPCRequest&, SyncClass&)
{
    handleEventNow(EVT_TOGGLE_AUTO_FIND);
    return savedAnswer(*app);
}

wxString IPCServer::setReverseLookup(const IPCRequest& request, SyncClass&)
{
    if (switchMustToggle(request.command(), "REVERSE", app->configReadBool("/General/ReverseLookup", false)))
        handleEventNow(EVT_TOGGLE_REVERSE_LOOKUP);
    return savedAnswer(*app);
}

wxString IPCServer::setSSLReverseLookup(const IPCRequest& request, SyncClass&)
{
    if (switchMustToggle(request.command(), "SSLREVERSE", app->configReadBool("/General/SSLReverseLookup", false)))
        handleEventNow(EVT_TOGGLE_SSL_REVERSE_LOOKUP);
    return savedAnswer(*app);
}

wxString IPCServer::postEventFromXml(const IPCRequest& request, SyncClass&)
{
    const wxString xml = request.restAfterComma(1);
    const wxScopedCharBuffer utf8 = xml.utf8_str();
    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    if (document.Parse(utf8.data(), utf8.length()) != tinyxml2::XML_SUCCESS)
        return "ERROR:XML load failed";
    const tinyxml2::XMLElement* root = document.RootElement();
    if (root == nullptr)
        return "ERROR: XML without a root element";

    const PayloadClass* payloadClass = nullptr;
    for (const PayloadClass& candidate : payloadClasses) {
        if (std::strcmp(root->Name(), candidate.name) == 0)
            payloadClass = &candidate;
    }
    if (payloadClass == nullptr)
        return "ERROR: Unknown payload class";

    const char* idText = root->Attribute("eventId");
    const int eventId = parseInt(idText != nullptr ? idText : "");
    const ForwardedEvent* forwarded = nullptr;
    for (const ForwardedEvent& candidate : forwardedEvents) {
        if (candidate.id == eventId)
            forwarded = &candidate;
    }
    if (forwarded == nullptr)
        return "ERROR: Event id not accepted";
    if (forwarded->payloadClass != nullptr && std::strcmp(forwarded->payloadClass, payloadClass->name) != 0)
        return "ERROR: Payload class does not match the event id";
    return payloadClass->post(eventId, xml);
}

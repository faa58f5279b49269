// The text commands of the IPC link. Each is one row of the table below and
// one handler that returns the answer; all run on the main thread. Commands
// that drive parts of the engine not yet present are not in the table and
// answer the unknown-command text. A command that waits for an outcome
// leaves its waiter in the request before it queues the event that leads
// to the outcome.
#include "engine/Application.h"
#include "foundation/TextNumbers.h"
#include "foundation/ThreadEvents.h"
#include "ipc/IPCServer.h"

#include <tinyxml2.h>

#include <cstring>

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
    postEvent(EVT_TOGGLE_AUTO_USE_ALL);
    return "OK";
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
    postPayloadEvent(EVT_CLEAR_AUTO_USE, ClearAutoUsePayload("*"));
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
    app->configWriteString(request.argument(1), request.restAfterComma(2));
    return "OK";
}

wxString IPCServer::configWriteBool(const IPCRequest& request, SyncClass&)
{
    app->configWriteBool(request.argument(1), isTrueText(request.argument(2)));
    return "OK";
}

wxString IPCServer::configWriteInt(const IPCRequest& request, SyncClass&)
{
    app->configWriteInt(request.argument(1), atoiText(request.argument(2)), isTrueText(request.argument(3)));
    return "OK";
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
    return app->getConnectionIpAsString(static_cast<uint16_t>(atoiText(request.argument(1))));
}

wxString IPCServer::sslPeerInfoQuery(const IPCRequest& request, SyncClass&)
{
    return app->getSslPeerInfoString(static_cast<uint16_t>(atoiText(request.argument(1))));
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
    postEvent(EVT_TOGGLE_AUTO_FIND);
    return "OK";
}

wxString IPCServer::setReverseLookup(const IPCRequest& request, SyncClass&)
{
    if (switchMustToggle(request.command(), "REVERSE", app->configReadBool("/General/ReverseLookup", false)))
        postEvent(EVT_TOGGLE_REVERSE_LOOKUP);
    return "OK";
}

wxString IPCServer::setSSLReverseLookup(const IPCRequest& request, SyncClass&)
{
    if (switchMustToggle(request.command(), "SSLREVERSE", app->configReadBool("/General/SSLReverseLookup", false)))
        postEvent(EVT_TOGGLE_SSL_REVERSE_LOOKUP);
    return "OK";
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

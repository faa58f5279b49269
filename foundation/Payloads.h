#pragma once
// The payload classes that thread events carry. A payload is a value: a
// thread event holds its own copy, and every read hands out another copy.
// Pointer fields that are not owned byte buffers (service, sync, mutex,
// condition, done, result) are copied as pointers and never freed here.
#include <wx/log.h>
#include <wx/object.h>
#include <wx/string.h>

#include <array>
#include <cstdint>
#include <memory>

class Transport;
class LookupService;
class SyncClass;
class wxMutex;
class wxCondition;

using Bytes16 = std::array<uint8_t, 16>;
using Bytes4 = std::array<uint8_t, 4>;

// Values of ConnectionEvent::state.
enum ConnectionStateBits : int32_t {
    CONN_STATE_CREATED = -2, // never reported
    CONN_STATE_CONNECTED = 1,
    CONN_STATE_LOGGED_IN = 2, // or-ed into connected: 3
    CONN_STATE_CONNECTING = 4,
    CONN_STATE_CLOSED = 8,
};

// ---------------------------------------------------------------------------
// Payloads that write themselves as one XML element and read themselves back
// (the form in which a thread event crosses the IPC link).

class SerializablePayload : public wxObject {
public:
    // One element named after the class, eventId first (where the class has
    // it), then one attribute per field; a line feed ends the document.
    virtual wxString toXml(int eventId) const = 0;
    // Reads the attributes by name from the first element of the document.
    // False (and no field changed) when the text is not well-formed XML.
    virtual bool fromXml(const wxString& xml) = 0;
};

class AddressConnIdStringPayload : public SerializablePayload {
public:
    AddressConnIdStringPayload() = default;
    AddressConnIdStringPayload(uint32_t address, uint16_t connectionId, const wxString& string)
        : address(address), connectionId(connectionId), string(string) {}
    wxString toXml(int eventId) const override;
    bool fromXml(const wxString& xml) override;

    uint32_t address = 0;
    uint16_t connectionId = 0;
    wxString string;
};

class ConnectionLatencyStatisticPayload : public SerializablePayload {
public:
    ConnectionLatencyStatisticPayload() = default;
    ConnectionLatencyStatisticPayload(uint16_t connectionId, float latency, const wxString& name)
        : connectionId(connectionId), latency(latency), connectionName(name) {}
    // Writes no eventId, whatever id is passed.
    wxString toXml(int eventId) const override;
    bool fromXml(const wxString& xml) override;

    uint16_t connectionId = 0;
    float latency = 0; // milliseconds from a ping to its answer
    wxString connectionName;
};

class HostPortPayload : public SerializablePayload {
public:
    HostPortPayload() = default;
    HostPortPayload(const wxString& host, int32_t port) : host(host), port(port) {}
    wxString toXml(int eventId) const override;
    bool fromXml(const wxString& xml) override;

    wxString host;
    int32_t port = 0;
};

class SetDeviceNicknamePayload : public SerializablePayload {
public:
    wxString toXml(int eventId) const override;
    bool fromXml(const wxString& xml) override;

    uint32_t address = 0;
    uint16_t connectionId = 0;
    uint16_t idVendor = 0;
    uint16_t idProduct = 0;
    wxString deviceSerial;
    wxString nickname;
};

// One device of one connection.
class QualifiedAddressPayload : public SerializablePayload {
public:
    QualifiedAddressPayload() = default;
    QualifiedAddressPayload(uint32_t address, uint16_t connectionId)
        : address(address), connectionId(connectionId) {}
    wxString toXml(int eventId) const override;
    bool fromXml(const wxString& xml) override;

    uint32_t address = 0;
    uint16_t connectionId = 0;
};

class StringPayload : public SerializablePayload {
public:
    StringPayload() = default;
    explicit StringPayload(const wxString& string) : string(string) {}
    wxString toXml(int eventId) const override;
    bool fromXml(const wxString& xml) override;

    wxString string;
};

class IgnoreDevicePayload : public SerializablePayload {
public:
    wxString toXml(int eventId) const override;
    bool fromXml(const wxString& xml) override;

    uint16_t idVendor = 0;
    uint16_t idProduct = 0;
    uint16_t connectionId = 0;
    wxString deviceSerial;
    bool qualifyBySerial = false;
};

// Holds idProduct before idVendor (unlike the other device payloads).
class ToggleAutoUsePayload : public SerializablePayload {
public:
    wxString toXml(int eventId) const override;
    bool fromXml(const wxString& xml) override;

    wxString serverSerial;
    wxString serverName;
    wxString serverInterfaceName;
    uint16_t idProduct = 0;
    uint16_t idVendor = 0;
    uint32_t address = 0;
    uint16_t connectionId = 0;
    uint8_t state = 0; // the device's DeviceEvent::state
};

class RenameServerPayload : public SerializablePayload {
public:
    RenameServerPayload() = default;
    RenameServerPayload(const wxString& serverSerial, const wxString& serverName)
        : serverSerial(serverSerial), serverName(serverName) {}
    wxString toXml(int eventId) const override;
    bool fromXml(const wxString& xml) override;

    wxString serverSerial; // the hub to rename
    wxString serverName;   // its new name
};

class ReversePayload : public SerializablePayload {
public:
    ReversePayload() = default;
    ReversePayload(const wxString& serverSerial, const wxString& clientHost, uint32_t clientPort)
        : serverSerial(serverSerial), clientHost(clientHost), clientPort(clientPort) {}
    wxString toXml(int eventId) const override;
    bool fromXml(const wxString& xml) override;

    wxString serverSerial;
    wxString clientHost;
    uint32_t clientPort = 0;
};

// Written with serverSerial before on, although on is declared first.
class ToggleFindwellPayload : public SerializablePayload {
public:
    ToggleFindwellPayload() = default;
    ToggleFindwellPayload(bool on, const wxString& serverSerial) : on(on), serverSerial(serverSerial) {}
    wxString toXml(int eventId) const override;
    bool fromXml(const wxString& xml) override;

    bool on = false;
    wxString serverSerial;
};

// ---------------------------------------------------------------------------
// Plain payloads.

// A snapshot of one hub connection.
class ConnectionEvent : public wxObject {
public:
    wxString serverName;
    wxString interfaceName;
    wxString hostname; // as the hub reported it
    wxString host;     // as the connection was made
    wxString serverSerial;
    uint8_t serverMajor = 0;
    uint8_t serverMinor = 0;
    uint8_t serverRevision = 0;
    bool remoteAdmin = false;
    int32_t port = 0;
    bool error = false;
    bool secure = false;
    uint16_t connectionId = 0;
    int32_t state = 0; // ConnectionStateBits
    int64_t connectedTime = 0; // seconds since 1970 (UTC); 0 while not connected
    Bytes16 uuid{};
    Bytes16 transportId{};
    bool findwellAvailable = false;
    bool findwellEnabled = false;
    Bytes16 findwellId{};
    Bytes4 findwellPin{};
    int8_t findwellAuthorized = 0;
};

// One device of a hub.
class DeviceEvent : public wxObject {
public:
    wxString vendor;
    wxString product;
    uint16_t idVendor = 0;
    uint16_t idProduct = 0;
    uint32_t address = 0;
    uint16_t connectionId = 0;
    // 0: gone from the hub; else bit 0 present on the hub, bit 1 in use.
    uint8_t state = 0;
    wxString serverSerial;
    wxString serverName;
    wxString serverInterfaceName;
    wxString deviceSerial;
    Bytes16 connectionUUID{};
    Bytes16 boundConnectionUUID{}; // equal to connectionUUID: bound to this client
    Bytes4 boundConnectionIp{};
    Bytes16 boundConnectionIp6{};
    wxString boundClientHostname;
    wxString nickname;
    wxString clientId;
    uint8_t numConfigurations = 0;
    uint8_t numInterfacesInFirstConfiguration = 0;
    uint8_t firstInterfaceClass = 0;
    uint8_t firstInterfaceSubClass = 0;
    uint8_t firstInterfaceProtocol = 0;
    bool hideClientInfo = false;
};

class ServerConfigChangedEvent : public wxObject {
public:
    uint16_t connectionId = 0;
    wxString serverName; // the hub's new name
    wxString serverSerial;
    bool findwellAvailable = false;
    bool findwellEnabled = false;
    Bytes16 findwellId{};
    uint32_t findwellPin = 0;
    int8_t findwellAuthorized = 0;
};

class ComPortAddedPayload : public wxObject {
public:
    wxString portName;    // a local serial port that appeared
    uint16_t localId = 0; // the client driver's local id of the device
};

class SetDebugLevelPayload : public wxObject {
public:
    SetDebugLevelPayload() = default;
    SetDebugLevelPayload(uint8_t level, const wxString& marker) : level(level), marker(marker) {}
    uint8_t level = 0; // 1 debug mode on, 0 off
    wxString marker;   // time text that marks where debug mode began
};

// A found hub's new transport, shared by every copy of the event that
// carries it. The receiver takes it; one that nobody took (no receiver was
// bound any more) is deleted with the last copy, so that an accepted socket
// is closed rather than leaked. Defined with the lookup services.
class FoundTransport {
public:
    FoundTransport() = default;
    explicit FoundTransport(Transport* transport); // takes ownership
    // Hands the transport over; null when there is none or a copy took it.
    std::unique_ptr<Transport> take();

private:
    struct Shared;
    std::shared_ptr<Shared> shared;
};

class LookupStateChangePayload : public wxObject {
public:
    LookupStateChangePayload() = default;
    // Takes ownership of transport.
    LookupStateChangePayload(Transport* transport, LookupService* service, const wxString& serverSerial)
        : transport(transport), service(service), serverSerial(serverSerial) {}
    FoundTransport transport;
    LookupService* service = nullptr;
    wxString serverSerial; // empty when the lookup does not know it
};

// Commands of EVT_LOOKUP_CONTROL.
enum LookupCommand : int32_t {
    LOOKUP_START = 0,
    LOOKUP_STOP = 1,
    LOOKUP_REFRESH = 2,
};

class LookupStateControlEvent : public wxObject {
public:
    LookupStateControlEvent() = default;
    LookupStateControlEvent(const wxString& lookupName, int32_t command)
        : lookupName(lookupName), command(command) {}
    wxString lookupName; // empty: every lookup service
    int32_t command = 0; // LookupCommand; other values do nothing
};

// Message-box style flags as the framework defines them.
enum MessageBoxStyle : int64_t {
    MESSAGE_STYLE_ERROR = 0x204,       // OK, error icon (516)
    MESSAGE_STYLE_EXCLAMATION = 0x104, // OK, exclamation icon (260)
    MESSAGE_STYLE_INFORMATION = 0x804, // OK, information icon (2052)
};

class MessageBoxEvent : public wxObject {
public:
    MessageBoxEvent() = default;
    MessageBoxEvent(const wxString& message, int64_t style) : message(message), style(style) {}
    wxString message;
    int64_t style = 0;
};

class LogItemEvent : public wxObject {
public:
    LogItemEvent() = default;
    LogItemEvent(wxLogLevel level, const wxString& message, const wxLogRecordInfo& info)
        : level(level), message(message), info(info) {}
    wxLogLevel level = 0;
    wxString message;
    wxLogRecordInfo info; // a full copy, extra data included
};

class GetTimeInUseAckPayload : public wxObject {
public:
    uint32_t address = 0;
    uint16_t connectionId = 0;
    uint64_t timeInUse = 0; // seconds
};

class AppExitRequestPayload : public wxObject {
public:
    AppExitRequestPayload() = default;
    explicit AppExitRequestPayload(bool ask) : ask(ask) {}
    bool ask = false; // ask the user first when devices are in use
};

// Base of the payloads that own a byte buffer. The buffer is allocated with
// the C allocator (malloc) by whoever builds the payload and freed with free;
// every copy allocates its own buffer of size bytes.
class OwnedBufferPayload : public wxObject {
public:
    OwnedBufferPayload() = default;
    // Takes ownership of data (malloc'ed, size bytes).
    OwnedBufferPayload(unsigned char* data, int32_t size) : data(data), size(size) {}
    OwnedBufferPayload(const OwnedBufferPayload& other);
    OwnedBufferPayload& operator=(const OwnedBufferPayload& other);
    ~OwnedBufferPayload() override;

    // Replaces the buffer with a copy of bytes; false when memory ran out.
    bool assign(const void* bytes, int32_t length);

    unsigned char* data = nullptr;
    int32_t size = 0;
};

class StartServerAdminPayload : public OwnedBufferPayload {
public:
    int32_t connectionId = 0;
    wxString serverName;
};

class EncryptedRequest : public OwnedBufferPayload {
public:
    int32_t connectionId = 0;
};

class RemoteExecResponse : public OwnedBufferPayload {
};

class RequestDevicePasswordPayload : public wxObject {
public:
    RequestDevicePasswordPayload() = default;
    RequestDevicePasswordPayload(uint32_t address, uint16_t connectionId, bool previousFailed)
        : address(address), connectionId(connectionId), previousFailed(previousFailed) {}
    uint32_t address = 0;
    uint16_t connectionId = 0;
    bool previousFailed = false; // the password sent before was refused
};

class ClearAutoUsePayload : public wxObject {
public:
    ClearAutoUsePayload() = default;
    explicit ClearAutoUsePayload(const wxString& what) : what(what) {}
    wxString what; // "*" = every auto-use rule
};

class ListReverseClientsAckPayload : public wxObject {
public:
    ListReverseClientsAckPayload() = default;
    ListReverseClientsAckPayload(const wxString& serverSerial, const wxString& clients)
        : serverSerial(serverSerial), clients(clients) {}
    wxString serverSerial;
    wxString clients; // comma-separated
};

class RenameServerByHostnamePortEvent : public wxObject {
public:
    RenameServerByHostnamePortEvent() = default;
    RenameServerByHostnamePortEvent(const wxString& host, int64_t port, const wxString& newName)
        : host(host), port(port), newName(newName) {}
    wxString host;
    int64_t port = 0;
    wxString newName;
};

class IPCRequestPayload : public wxObject {
public:
    IPCRequestPayload() = default;
    IPCRequestPayload(SyncClass* sync, const wxString& request, uint64_t requestId = 0)
        : sync(sync), request(request), requestId(requestId) {}
    SyncClass* sync = nullptr; // belongs to the waiting IPC thread
    wxString request;
    // Which request this is: a request released at shutdown frees its
    // SyncClass, whose address a later request may get again.
    uint64_t requestId = 0;
};

class PortPowerControlPayload : public wxObject {
public:
    PortPowerControlPayload() = default;
    PortPowerControlPayload(uint32_t address, uint16_t connectionId, bool on)
        : address(address), connectionId(connectionId), on(on) {}
    uint32_t address = 0;
    uint16_t connectionId = 0;
    bool on = false;
};

// A worker's question to the main thread. The four pointers belong to the
// waiting thread, which blocks until *done is set under *mutex.
class GetPasswordPayload : public wxObject {
public:
    wxString prompt;
    wxMutex* mutex = nullptr;
    wxCondition* condition = nullptr;
    bool* done = nullptr;
    wxString* result = nullptr;
    // Which question this is: the rendezvous objects live on the asker's
    // stack, whose addresses a later asker may get again.
    uint64_t requestId = 0;
};

class UnbindAckEvent : public wxObject {
public:
    UnbindAckEvent() = default;
    UnbindAckEvent(uint32_t address, uint16_t connectionId, int32_t status)
        : address(address), connectionId(connectionId), status(status) {}
    uint32_t address = 0;
    uint16_t connectionId = 0;
    int32_t status = 0; // 2: this client was kicked off the device
};

class BindAckEvent : public wxObject {
public:
    BindAckEvent() = default;
    BindAckEvent(uint32_t address, uint16_t connectionId, int32_t result)
        : address(address), connectionId(connectionId), result(result) {}
    uint32_t address = 0;
    uint16_t connectionId = 0;
    int32_t result = 0; // 0 bound; else a failure code
};

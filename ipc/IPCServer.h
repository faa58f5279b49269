#pragma once
// The IPC command server: one text request of a local client in, one text
// answer out. A transport reads the request on a thread of its own and calls
// processRequest; the request travels to the main thread as EVT_IPC_REQUEST,
// where handleIPCRequest runs the command against the engine and hands the
// answer back. Commands whose outcome only a later event shows leave a
// waiter (ListenFor) that the event signals; the transport thread waits for
// it at most 3000 ms and answers "FAILED" without it.
#include "foundation/Payloads.h"

#include <wx/event.h>
#include <wx/string.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

class Application;

// What the commands ask of the engine beyond the Application interface.
// The engine implements it; tests give a fake. Called on the main thread
// only, inside the handler of EVT_IPC_REQUEST.
class IPCEngine {
public:
    virtual ~IPCEngine();
    // The connection id of the first connection record whose host name
    // equals hostname without regard to case; -1 when there is none.
    virtual int findConnectionIdByHostname(const wxString& hostname) = 0;
    // Whether a connection record has this id.
    virtual bool knowsConnection(uint16_t connectionId);
    // Whether a hub is connected that a request naming it by host and port,
    // or by its serial (exactly), reaches.
    virtual bool knowsHubAt(const wxString& host, int port);
    virtual bool knowsHubSerial(const wxString& serial);

    // The reports that the commands answer with; the defaults are those of
    // an engine without records.
    // "SERVER INFO": the first hub whose name equals serverName ignoring
    // case; empty when there is none.
    virtual wxString getServerInfo(const wxString& serverName);
    // "DEVICE INFO": empty when the device is not known.
    virtual wxString getDeviceInfo(uint32_t address, uint16_t connectionId);
    // The tree inside "LIST": empty without hubs.
    virtual wxString listDevices();
    // "GET CLIENT STATE": the XML document.
    virtual wxString getClientStateXml();
};

// One waiter: created by a command on the main thread, signalled there by
// the event that shows the outcome, removed by the request's transport
// thread whatever the outcome.
class ListenFor : public wxObject {
public:
    uint32_t address = 0;      // device waiter: the device on its hub
    uint16_t connectionId = 0;
    wxString key;              // key waiter: the hub's serial
    wxString ackText;          // key waiter: the answer that signalled it
    wxString result = "FAILED"; // the answer when the wait times out
    bool signalled = false;    // under mutex; only ever goes to true
    std::mutex mutex;
    std::condition_variable condition;
    int kind = 0; // device waiters: 0 until in use by this client, 1 until no longer in use
    bool useAckText = false; // true for key waiters
};

// The meeting point of one request between its transport thread and the
// main thread.
class SyncClass : public wxObject {
public:
    wxString answer;      // under mutex
    std::mutex mutex;
    std::condition_variable condition;
    bool done = false;    // under mutex; set once, on the main thread
    ListenFor* listenFor = nullptr; // set by a waiting command before done
    uint64_t requestId = 0;
};

// A request split into its command and arguments.
class IPCRequest {
public:
    explicit IPCRequest(const wxString& received);

    // Exactly as the transport read it.
    const wxString& received() const { return receivedText; }
    // The first field, trimmed and upper-cased.
    const wxString& command() const { return commandName; }
    // Fields 2 to 4 (n = 1 to 3) as they stand, not trimmed; empty when missing.
    wxString argument(size_t n) const;
    // Fields after dropping the empty ones at the end; at least 1.
    size_t fieldCount() const { return fields.size(); }
    // The trimmed request after its n-th comma, commas included; empty when
    // it has fewer commas.
    wxString restAfterComma(size_t n) const;

    // Trims blank, tab, line feed, vertical tab, form feed, carriage return.
    static wxString trim(const wxString& text);
    // Split at every comma; empty fields after the last non-empty one are
    // dropped, but at least one field is left.
    static std::vector<wxString> splitFields(const wxString& text);

private:
    wxString receivedText;
    wxString trimmed;
    wxString commandName;
    std::vector<wxString> fields;
};

class IPCServer : public wxObject {
public:
    // app and engine are not owned and outlive the server; a null engine
    // knows no host names. Binds the server's handlers on the application
    // object (main thread).
    IPCServer(Application* app, bool isService, IPCEngine* engine);
    ~IPCServer() override;

    IPCServer(const IPCServer&) = delete;
    IPCServer& operator=(const IPCServer&) = delete;

    // Creates the channels and starts the serving threads (main thread).
    virtual bool start() = 0;
    // Main thread, once. Unbinds the handlers, then answers every request
    // still in progress "FAILED" and wakes every waiter, so that no
    // transport thread waits for a main thread that will not answer. A
    // transport's override calls it first and then ends its threads.
    virtual void stop();
    // The named-pipe serving loop.
    virtual void connectionThreadRoutine() = 0;

    // Called by a transport on its own thread (never the main thread) with
    // the request exactly as read; blocks until the main thread has answered
    // and, for a command that left a waiter, until its outcome or 3000 ms.
    wxString processRequest(const wxString& request);

    // Main thread, by the waiting commands; the request's transport thread
    // removes the waiter.
    ListenFor* addListenFor(uint32_t address, uint16_t connectionId, int kind);
    ListenFor* addListenFor(const wxString& key);
    void removeListenFor(ListenFor* waiter);

    // A device address: one decimal number (bits 0-31 the address, 32-47
    // the connection id), or a hub's host name, a point and the address.
    // False when the text names no device: a number too large for its
    // field, or a hub that no connection record has.
    bool parseDeviceAddress(const wxString& text, uint32_t& address, uint16_t& connectionId);

    bool stopping() const { return stopFlag; }

protected:
    // Runs one request on the main thread and gives its answer. The
    // commands live in one table; a subclass may answer more.
    virtual wxString runCommand(const IPCRequest& request, SyncClass& sync);
    static wxString unknownRequestAnswer(const IPCRequest& request);

    std::atomic<bool> stopFlag{false};
    const bool isService;
    Application* const app;
    IPCEngine* const engine;

private:
    void bindEvents();
    void unbindEvents();
    void handleIPCRequest(wxThreadEvent& event);
    void handleDeviceEvent(wxThreadEvent& event);
    void handleListReverseClientsAck(wxThreadEvent& event);
    void releaseWaitingRequests();
    // The request that an event names, if it is still waiting for this
    // server; null for one that stop released or another server made.
    SyncClass* claimRequest(const IPCRequestPayload& payload);

    // Commands (IPCCommands.cpp). Each returns its answer.
    using Command = wxString (IPCServer::*)(const IPCRequest&, SyncClass&);
    static Command findCommand(const wxString& name);
    wxString exitClient(const IPCRequest&, SyncClass&);
    wxString isServiceQuery(const IPCRequest&, SyncClass&);
    wxString showMainFrame(const IPCRequest&, SyncClass&);
    wxString clearLog(const IPCRequest&, SyncClass&);
    wxString versionQuery(const IPCRequest&, SyncClass&);
    wxString configWriteString(const IPCRequest&, SyncClass&);
    wxString configWriteBool(const IPCRequest&, SyncClass&);
    wxString configWriteInt(const IPCRequest&, SyncClass&);
    wxString configReadString(const IPCRequest&, SyncClass&);
    wxString configReadLong(const IPCRequest&, SyncClass&);
    wxString configReadBool(const IPCRequest&, SyncClass&);
    wxString postEventFromXml(const IPCRequest&, SyncClass&);
    wxString connectionIpQuery(const IPCRequest&, SyncClass&);
    wxString sslPeerInfoQuery(const IPCRequest&, SyncClass&);
    wxString deleteConfigOnExit(const IPCRequest&, SyncClass&);
    wxString useDevice(const IPCRequest&, SyncClass&);
    wxString stopUsingDevice(const IPCRequest&, SyncClass&);
    wxString stopUsingAll(const IPCRequest&, SyncClass&);
    wxString stopUsingAllLocal(const IPCRequest&, SyncClass&);
    wxString toggleAutoUseAll(const IPCRequest&, SyncClass&);
    wxString autoUseHub(const IPCRequest&, SyncClass&);
    wxString autoUseAtAddress(const IPCRequest&, SyncClass&);
    wxString clearAutoUseAll(const IPCRequest&, SyncClass&);
    // The lookup switches.
    wxString toggleAutoFind(const IPCRequest&, SyncClass&);
    wxString setReverseLookup(const IPCRequest&, SyncClass&);
    wxString setSSLReverseLookup(const IPCRequest&, SyncClass&);
    // Reports, devices, manual hubs, reverse clients and renaming.
    wxString renameDevice(const IPCRequest&, SyncClass&);
    wxString deviceInfo(const IPCRequest&, SyncClass&);
    wxString listDevicesReport(const IPCRequest&, SyncClass&);
    wxString clientState(const IPCRequest&, SyncClass&);
    wxString helpText(const IPCRequest&, SyncClass&);
    wxString changeManualHub(const IPCRequest&, SyncClass&);
    wxString removeAllManualHubs(const IPCRequest&, SyncClass&);
    wxString listManualHubs(const IPCRequest&, SyncClass&);
    wxString changeReverseClient(const IPCRequest&, SyncClass&);
    wxString listReverseClients(const IPCRequest&, SyncClass&);
    wxString customDeviceEvent(const IPCRequest&, SyncClass&);
    wxString serverInfo(const IPCRequest&, SyncClass&);
    wxString renameServer(const IPCRequest&, SyncClass&);

    bool bound = false;
    std::mutex listMutex; // before any waiter's own mutex
    std::vector<ListenFor*> listeners;
    std::mutex pendingMutex; // guards pending and, with it, the start of stopping
    std::map<SyncClass*, uint64_t> pending; // requests between queueing and their end
};

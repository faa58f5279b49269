#pragma once
// The client's side of one link with one hub: connects its transport when
// needed, logs in, pings, answers the hub's clock request and carries every
// other message between the transport and the connection's protocol handler.
// It reports each change of state as EVT_CONNECTION_STATE and is torn down
// by a close thread when EVT_CLOSE_CONNECTION names it (or -1).
//
// Threads: the main thread (construction, the event handlers, destruction),
// a connect thread (only for a transport that is not connected yet), the
// send, receive and ping threads, and one close thread. Lock order: the
// connection manager's map lock, then stateMutex, then the send queue's.
#include "connection/ClientDriverSlot.h"
#include "connection/MessageQueue.h"
#include "connection/Transport.h"
#include "foundation/Payloads.h"

#include <wx/event.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

class Application;
class ProtocolHandler;

class Connection : public wxEvtHandler, public ConnectionLink {
public:
    // Takes ownership of transport and starts the link: a connect thread
    // for a transport still to be connected, else start() at once. Main
    // thread, under the connection manager's map lock.
    Connection(Transport* transport, Application* application, const wxString& serverSerial, uint16_t connectionId,
               ClientDriverSlot& driverSlot);
    // Main thread, after the close thread has reported CONN_STATE_CLOSED.
    ~Connection() override;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Queues one message for the hub (ownership passes). A null message (a
    // builder out of memory) is logged with what and never queued. Once the
    // send side has stopped the message is dropped: nothing would ever send
    // it, and the result is false. Any thread.
    bool sendMessage(MessagePtr message, const char* what = "message");

    // Queries, any thread. Hub facts come as copies taken under a lock.
    bool hasServerSerial(const wxString& serial) const;
    bool hasHostPort(const wxString& host, int port) const;
    bool matchesAddress(const wxString& host, int port) const;
    std::array<uint8_t, 16> getConnectionUuid() const;
    wxString getHost() const;
    int getPort() const;
    // Cached when the link starts, so that a late query never touches a
    // transport that is being cleaned up.
    wxString getPeerAddress() const;
    wxString getPeerCertificateInfo() const;
    wxString getServerName() const;
    wxString getServerSerial() const;
    wxString getInterfaceName() const;
    void getServerVersion(uint8_t& major, uint8_t& minor, uint8_t& revision) const;
    bool isUaspSupported() const;

    // Queues EVT_CONNECTION_STATE with a snapshot of the connection.
    void postStateEvent();

private:
    using Clock = std::chrono::steady_clock;
    using EventHandler = void (Connection::*)(wxThreadEvent& event);
    struct EventBinding {
        int eventId;
        EventHandler handler;
    };
    static const EventBinding kEventBindings[];

    void bindEvents();
    void unbindEvents();
    void onCloseRequest(wxThreadEvent& event);
    void onServerConfigChanged(wxThreadEvent& event);
    void onSetDebugLevel(wxThreadEvent& event);
    void onBindProtocolHandler(wxThreadEvent& event);

    void connectThreadRoutine();
    void start();
    void closeOnConnectError(const wxString& text);
    void failToStartThread(const char* which, const std::string& failure);
    void txThreadRoutine();
    void rxThreadRoutine();
    void serverPingThreadRoutine();
    void closeThreadRoutine();
    // handler: the receive thread's own copy of protocolHandler, taken once
    // at the login (the handler lives until this thread has been joined).
    void handleMessage(MessagePtr message, ProtocolHandler*& handler);
    // Both return the protocol handler, null when none was made.
    ProtocolHandler* handleLoginAck(MessagePtr message);
    ProtocolHandler* bindToProtocolHandler(const uint8_t* message, size_t size);
    void handlePingReply();
    ConnectionEvent snapshot() const;
    void stopWaitingForProtocolHandler();

    Application* application;
    ClientDriverSlot& driverSlot;
    std::unique_ptr<Transport> transport;

    // Hub facts: written by the receive thread (login acknowledgement) and
    // the main thread (configuration changes), read anywhere.
    mutable std::mutex factsMutex;
    wxString serverName;
    wxString serverSerial;
    wxString hostname;
    wxString interfaceName;
    uint8_t serverMajor = 0;
    uint8_t serverMinor = 0;
    uint8_t serverRevision = 0;
    bool remoteAdmin = false;
    bool findwellAvailable = false;
    bool findwellEnabled = false;
    std::array<uint8_t, 16> findwellId{};
    std::array<uint8_t, 4> findwellPin{};
    int8_t findwellAuthorized = 0;
    bool uaspSupported = false;
    std::array<uint8_t, 16> uuid{};
    wxString peerAddress;
    wxString peerCertificateInfo;
    int64_t connectedTime = 0;

    int pingInterval;
    int pingTimeout;

    // The link's state; stateMutex serialises its changes.
    mutable std::mutex stateMutex;
    std::atomic<int> state{CONN_STATE_CREATED};
    // Set once by the first close request: a second one is ignored, and a
    // protocol handler is no longer made.
    std::atomic<bool> closing{false};

    MessageQueue txQueue;

    std::mutex protocolHandlerMutex;
    std::condition_variable protocolHandlerCondition;
    std::unique_ptr<ProtocolHandler> protocolHandler;
    bool protocolHandlerRequested = false;

    // Clock ticks of the latest message received: written by the receive
    // thread, read by the ping thread.
    std::atomic<Clock::rep> lastReceivedTime{0};
    std::mutex pingTimeMutex;
    Clock::time_point pingSentTime;
    std::atomic<bool> pingStop{false};
    std::mutex pingWaitMutex;
    std::condition_variable pingWaitCondition;

    std::thread connectThread;
    std::thread txThread;
    std::thread rxThread;
    std::thread pingThread;
    std::thread delayedCloseThread; // after a failed connect
    std::thread closeThread;
};

/*
 * Runs one link to a hub from connecting to closing. An unconnected transport is first connected
 * on a thread of its own; then start launches the send, receive and ping threads and queues the
 * login. The receive thread answers pings and time requests itself and, after the login
 * acknowledgement, hands the rest to a protocol handler that the main thread makes for it.
 * Failures on any of these threads only post a close event; the main thread takes the first one
 * and has closeThreadRoutine join everything in a fixed order. stateMutex covers connecting,
 * starting and login, factsMutex what the hub told about itself.
 */
#include "connection/Connection.h"

#include "connection/ProtocolHandler.h"
#include "connection/ThreadStart.h"
#include "connection/WireMessages.h"
#include "engine/Application.h"
#include "foundation/Helpers.h"
#include "foundation/ThreadEvents.h"

#include <wx/app.h>
#include <wx/log.h>

#include <ctime>
#include <unistd.h>

namespace {

// This machine's host name without its domain.
wxString shortHostName()
{
    // The buffer is zeroed and its last byte is withheld from gethostname, so a name cut off at
    // 255 bytes still ends in a zero.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        return wxString();
    wxString host = wxString::FromUTF8(name);
    // A name without a dot comes back whole: "node7.example.org" and "node7" both give "node7".
    return host.BeforeFirst('.');
}

} // namespace

// One table serves bindEvents and unbindEvents, since Unbind finds a binding only by the same
// event type, method, object and id. An event added here is thus also removed in the destructor.
const Connection::EventBinding Connection::kEventBindings[] = {
    {EVT_CLOSE_CONNECTION, &Connection::onCloseRequest},
    {EVT_SERVER_CONFIG_CHANGED, &Connection::onServerConfigChanged},
    {EVT_SET_SERVER_DEBUG_LEVEL, &Connection::onSetDebugLevel},
    {EVT_BIND_PROTOCOL_HANDLER, &Connection::onBindProtocolHandler},
};

// A transport that is still closed is connected on connectThread; one that is already open goes
// straight to start. Either way a thread that cannot be started leads to a posted close, not to an
// exception.
Connection::Connection(Transport* transportIn, Application* application, const wxString& serial, uint16_t id,
                       ClientDriverSlot& driverSlot)
    : application(application), driverSlot(driverSlot), transport(transportIn), serverSerial(serial)
{
    connectionId = id;
    transport->setConnection(this);
    // Below one second the ping loop would send without pause.
    pingInterval = std::max(1, this->application->configReadInt("/Transport/PingInterval", 3));
    pingTimeout = this->application->configReadInt("/Transport/PingTimeout", 10);
    // Kept as a plain tick count so that the receive thread can store it and the ping thread load
    // it without a lock; serverPingThreadRoutine turns it back into a time point.
    lastReceivedTime = Clock::now().time_since_epoch().count();
    // Bound before any thread starts, because those threads report back by posting the close and
    // bind events handled here.
    bindEvents();
    if (transport->isClosed()) {
        std::string failure;
        if (!tryStartThread(connectThread, failure, &Connection::connectThreadRoutine, this))
            failToStartThread("connect", failure);
    } else {
        // start expects stateMutex to be held, as connectThreadRoutine does too. A quick login
        // acknowledgement then waits in handleLoginAck until start has launched the remaining
        // threads.
        std::lock_guard<std::mutex> lock(stateMutex);
        start();
    }
}

// Must run on the main thread. There are three cases: a close thread exists and is joined; the
// close already ran inside onCloseRequest, which left the state closed; or no close was requested
// and it runs here.
Connection::~Connection()
{
    // Comes first, so that no event still in the queue is delivered to an object that is being
    // taken apart.
    unbindEvents();
    if (closeThread.joinable()) {
        closeThread.join();
    } else if (state != CONN_STATE_CLOSED) {
        // Deleted without a close request: stop everything here.
        closing = true;
        closeThreadRoutine();
    }
    // The dispatch thread was joined by the close; the handler's bindings
    // were removed on this (the main) thread.
    protocolHandler.reset();
}

void Connection::bindEvents()
{
    // The handlers hang on the application object, so an event meant for one connection is also
    // offered to the others; the close and bind handlers therefore compare the id.
    for (const EventBinding& binding : kEventBindings)
        wxTheApp->Bind(wxEVT_THREAD, binding.handler, this, binding.eventId);
}

void Connection::unbindEvents()
{
    for (const EventBinding& binding : kEventBindings)
        wxTheApp->Unbind(wxEVT_THREAD, binding.handler, this, binding.eventId);
}

// --- queries ---------------------------------------------------------------

bool Connection::hasServerSerial(const wxString& serial) const
{
    // The receive thread writes these facts at login and the main thread at a configuration
    // change, so the getters copy them out under factsMutex.
    std::lock_guard<std::mutex> lock(factsMutex);
    return serverSerial == serial;
}

bool Connection::hasHostPort(const wxString& host, int port) const
{
    return transport->getPort() == port && transport->getHost().IsSameAs(host, false);
}

// Once the hub has told its host name, that name (in any case) or the exact peer address decides,
// and the address that was dialled no longer counts. Until then only the dialled host can match.
bool Connection::matchesAddress(const wxString& host, int port) const
{
    if (transport->getPort() != port)
        return false;
    std::lock_guard<std::mutex> lock(factsMutex);
    if (!hostname.empty())
        return hostname.IsSameAs(host, false) || peerAddress == host;
    return transport->getHost().IsSameAs(host, false);
}

std::array<uint8_t, 16> Connection::getConnectionUuid() const
{
    std::lock_guard<std::mutex> lock(factsMutex);
    return uuid;
}

wxString Connection::getHost() const
{
    return transport->getHost();
}

int Connection::getPort() const
{
    return transport->getPort();
}

wxString Connection::getPeerAddress() const
{
    std::lock_guard<std::mutex> lock(factsMutex);
    return peerAddress;
}

wxString Connection::getPeerCertificateInfo() const
{
    std::lock_guard<std::mutex> lock(factsMutex);
    return peerCertificateInfo;
}

wxString Connection::getServerName() const
{
    std::lock_guard<std::mutex> lock(factsMutex);
    return serverName;
}

wxString Connection::getServerSerial() const
{
    std::lock_guard<std::mutex> lock(factsMutex);
    return serverSerial;
}

wxString Connection::getInterfaceName() const
{
    std::lock_guard<std::mutex> lock(factsMutex);
    return interfaceName;
}

void Connection::getServerVersion(uint8_t& major, uint8_t& minor, uint8_t& revision) const
{
    // One lock for all three numbers, so a caller cannot get the major of one login with the minor
    // of another.
    std::lock_guard<std::mutex> lock(factsMutex);
    major = serverMajor;
    minor = serverMinor;
    revision = serverRevision;
}

bool Connection::isUaspSupported() const
{
    std::lock_guard<std::mutex> lock(factsMutex);
    return uaspSupported;
}

// The facts are copied under one lock and so fit together. The error flag and the state are read
// afterwards, without it, and may be slightly newer.
ConnectionEvent Connection::snapshot() const
{
    ConnectionEvent event;
    {
        std::lock_guard<std::mutex> lock(factsMutex);
        event.serverName = serverName;
        event.interfaceName = interfaceName;
        event.hostname = hostname;
        event.serverSerial = serverSerial;
        event.serverMajor = serverMajor;
        event.serverMinor = serverMinor;
        event.serverRevision = serverRevision;
        event.remoteAdmin = remoteAdmin;
        event.connectedTime = connectedTime;
        event.uuid = uuid;
        event.findwellAvailable = findwellAvailable;
        event.findwellEnabled = findwellEnabled;
        event.findwellId = findwellId;
        event.findwellPin = findwellPin;
        event.findwellAuthorized = findwellAuthorized;
    }
    event.host = transport->getHost();
    event.port = transport->getPort();
    event.secure = transport->isSecure();
    std::copy_n(transport->getTransportId(), 16, event.transportId.begin());
    event.error = error.load();
    event.connectionId = connectionId;
    event.state = state.load();
    return event;
}

// Sends a copy of the current values, so callers change the state or the facts first and post
// afterwards.
void Connection::postStateEvent()
{
    postPayloadEvent(EVT_CONNECTION_STATE, snapshot());
}

// --- sending -----------------------------------------------------------------

bool Connection::sendMessage(MessagePtr message, const char* what)
{
    // A builder that fails gives null. It must not enter the queue, where the send loop takes a
    // null message as its end.
    if (!message) {
        wxLogError("Connection %u: %s could not be built, not sent", static_cast<unsigned>(connectionId), what);
        return false;
    }
    return txQueue.push(std::move(message));
}

// Ends when pop gives null, which closeThreadRoutine brings about by stopping the queue, or at the
// first failed send. The frame buffer lives outside the loop so that it is reused from message to
// message.
void Connection::txThreadRoutine()
{
    GrowBuffer frameBuffer;
    bool failed = false;
    while (MessagePtr message = txQueue.pop()) {
        if (!transport->sendMsg(message, frameBuffer)) {
            failed = true;
            break;
        }
    }
    txEnded = true;
    txQueue.discard();
    // Nothing more can reach the hub: a link that cannot send is closed
    // rather than left to queue the hub's requests until the ping time-out.
    if (failed && !closing.load())
        postIntEvent(EVT_CLOSE_CONNECTION, connectionId);
}

// --- connecting and starting ---------------------------------------------------

void Connection::connectThreadRoutine()
{
    // Held through the whole blocking connect. The close can still interrupt it, because
    // closeThreadRoutine calls transport->close and joins this thread without taking the lock.
    std::lock_guard<std::mutex> lock(stateMutex);
    if (closing.load())
        return;
    state = CONN_STATE_CONNECTING;
    postStateEvent();
    const wxString failure = transport->connect();
    // A close may have come in during the connect. Starting now would launch threads for a link
    // being shut down, and a failure text would only report our own close.
    if (closing.load())
        return;
    // connect returns an empty string on success and otherwise the text to log.
    if (failure.empty())
        start();
    else
        closeOnConnectError(failure);
}

// The caller holds stateMutex. When a thread cannot be started, the method returns at once; the
// threads already running stay until the posted close joins them.
void Connection::start()
{
    {
        std::lock_guard<std::mutex> lock(factsMutex);
        connectedTime = static_cast<int64_t>(time(nullptr));
        peerAddress = transport->getPeerAddress();
        peerCertificateInfo = transport->getPeerCertificateInfo();
    }
    // The watchdog counts from here: a slow connect must not look like a
    // silent hub.
    lastReceivedTime = Clock::now().time_since_epoch().count();
    state = CONN_STATE_CONNECTED;
    postStateEvent();
    std::string failure;
    if (!tryStartThread(txThread, failure, &Connection::txThreadRoutine, this))
        return failToStartThread("send", failure);
    if (!tryStartThread(rxThread, failure, &Connection::rxThreadRoutine, this))
        return failToStartThread("receive", failure);
    sendMessage(buildLoginMessage(clientUserDescription(), shortHostName()), "MSG_LOGIN");
    // The first ping follows the login at once; the thread sends the rest.
    {
        // Noted before the ping is queued, so that even an immediate reply is measured from this
        // ping.
        std::lock_guard<std::mutex> lock(pingTimeMutex);
        pingSentTime = Clock::now();
    }
    sendMessage(buildPingMessage(), "MSG_PING");
    if (!tryStartThread(pingThread, failure, &Connection::serverPingThreadRoutine, this))
        return failToStartThread("ping", failure);
}

// The link cannot work without the thread: it is closed like a failed one,
// with one record saying why.
void Connection::failToStartThread(const char* which, const std::string& failure)
{
    // The close is posted and not run here: the caller may be the connect thread, which the close
    // joins, or may hold stateMutex, which the close takes at its end.
    error = true;
    wxLogError("Connection %u: its %s thread could not be started (%s); closing it", static_cast<unsigned>(connectionId),
               which, failure.c_str());
    postIntEvent(EVT_CLOSE_CONNECTION, connectionId);
}

// The close comes three seconds later, from a thread that the connection
// owns: a request that outlived its connection could close a later one.
void Connection::closeOnConnectError(const wxString& text)
{
    error = true;
    wxLogMessage("%s", text);
    std::string failure;
    // The wait borrows the ping thread's condition. After three seconds wait_for gives false and
    // the close is posted; if pingStop ends the wait early, a close is already running and no
    // second one is needed.
    const bool delayed = tryStartThread(delayedCloseThread, failure, [this] {
        std::unique_lock<std::mutex> lock(pingWaitMutex);
        if (!pingWaitCondition.wait_for(lock, std::chrono::seconds(3), [this] { return pingStop.load(); }))
            postIntEvent(EVT_CLOSE_CONNECTION, connectionId);
    });
    if (!delayed)
        postIntEvent(EVT_CLOSE_CONNECTION, connectionId); // at once rather than never
}

// --- receiving ---------------------------------------------------------------

void Connection::rxThreadRoutine()
{
    // The receive thread keeps its own pointer, so passing on a message needs no lock. It stays
    // valid because this thread is joined before the handler is deleted.
    ProtocolHandler* handler = nullptr;
    while (MessagePtr message = transport->readMsg())
        handleMessage(std::move(message), handler);
    rxEnded = true;
    // A stream that failed or ended carries nothing more: the link is closed
    // now, as a failed send does, not at the ping time-out.
    if (!rxStop.load() && !closing.load())
        postIntEvent(EVT_CLOSE_CONNECTION, connectionId);
}

void Connection::handleMessage(MessagePtr message, ProtocolHandler*& handler)
{
    // Any message counts as a sign of life, not just a ping reply, so a hub busy sending data is
    // not timed out.
    lastReceivedTime = Clock::now().time_since_epoch().count();
    const uint8_t type = msgType(message.get());
    if (type == MSG_PING_ACK) {
        handlePingReply();
        return;
    }
    if (type == MSG_GET_CLIENT_TIME) {
        sendMessage(buildClientTimeMessage(static_cast<int64_t>(time(nullptr))), "MSG_CLIENT_TIME");
        return;
    }
    if (handler != nullptr) {
        handler->enqueueRxMessage(std::move(message));
        return;
    }
    // The logged-in bit lets only the first acknowledgement through; a later one cannot ask for a
    // second handler.
    if (type == MSG_LOGIN_ACK && (state.load() & CONN_STATE_LOGGED_IN) == 0)
        handler = handleLoginAck(std::move(message));
    // Anything else before the protocol handler exists is dropped.
}

ProtocolHandler* Connection::handleLoginAck(MessagePtr message)
{
    // Stays locked while bindToProtocolHandler waits for the main thread. Code on the main thread
    // must therefore not take stateMutex while this wait can be pending, or neither side would go
    // on.
    std::lock_guard<std::mutex> lock(stateMutex);
    ProtocolHandler* handler = bindToProtocolHandler(message.get(), static_cast<size_t>(msgSize(message.get())));
    transport->releaseLoginSlot();
    // Adds the bit to the connected state. It comes after the facts are stored, so the event
    // posted next already carries the hub's name and serial.
    state = state.load() | CONN_STATE_LOGGED_IN;
    postStateEvent();
    return handler;
}

// Gives null if the version differs, the message is too short or a close comes first. The first
// two checks precede any change to the facts.
ProtocolHandler* Connection::bindToProtocolHandler(const uint8_t* message, size_t size)
{
    // The version is the first payload byte; an empty payload counts as version 0 and is not read.
    const uint8_t version = msgLength(message) > 0 ? msgPayload(message)[0] : 0;
    if (version != kWireProtocolVersion) {
        wxLogError("Protocol version %d is not handled. You need to upgrade your client AND server.", version);
        return nullptr;
    }
    LoginAck ack;
    if (!readLoginAck(message, size, ack)) {
        wxLogError("Connection %d: login acknowledgement of %u bytes is too short, ignored", connectionId,
                   msgLength(message));
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(factsMutex);
        serverSerial = wxString::FromUTF8(ack.serverSerial);
        // An empty name or an absent optional field leaves the earlier value in place, so a hub
        // that sends a shorter acknowledgement does not wipe it.
        if (!ack.serverName.empty())
            serverName = wxString::FromUTF8(ack.serverName);
        uuid = ack.uuid;
        serverMajor = ack.serverMajor;
        serverMinor = ack.serverMinor;
        serverRevision = ack.serverRevision;
        if (ack.hasRemoteAdmin)
            remoteAdmin = ack.remoteAdmin;
        if (ack.hasHostname)
            hostname = wxString::FromUTF8(ack.hostname);
        if (ack.hasInterfaceName)
            interfaceName = wxString::FromUTF8(ack.interfaceName);
        if (ack.hasFindwell) {
            findwellAvailable = ack.findwellAvailable;
            findwellEnabled = ack.findwellEnabled;
            findwellId = ack.findwellId;
        }
        if (ack.hasFindwellPin) {
            findwellPin = ack.findwellPin;
            findwellAuthorized = ack.findwellAuthorized;
        }
        if (ack.hasUasp)
            uaspSupported = ack.uaspSupported;
    }
    // The main thread makes the protocol handler; until then this thread
    // reads nothing more, so the hub's next messages wait in the stream.
    std::unique_lock<std::mutex> lock(protocolHandlerMutex);
    // Set and posted under the mutex that onBindProtocolHandler also takes. The main thread can
    // get in only once wait has released it, so its notification cannot be missed.
    protocolHandlerRequested = true;
    postIntEvent(EVT_BIND_PROTOCOL_HANDLER, connectionId);
    protocolHandlerCondition.wait(lock, [this] { return protocolHandler != nullptr || closing.load(); });
    return protocolHandler.get();
}

void Connection::stopWaitingForProtocolHandler()
{
    // The caller has set closing already. Taking the mutex before notifying ensures that the
    // receive thread has either yet to test closing or is truly waiting; without it the wake-up
    // could fall between its test and its sleep.
    std::lock_guard<std::mutex> lock(protocolHandlerMutex);
    protocolHandlerCondition.notify_all();
}

void Connection::onBindProtocolHandler(wxThreadEvent& event)
{
    if (event.GetInt() != connectionId) {
        // Another connection's event: Skip lets the search go on to that connection's own handler.
        event.Skip();
        return;
    }
    std::lock_guard<std::mutex> lock(protocolHandlerMutex);
    // After a close request no handler is made: the close releases the
    // waiting receive thread instead.
    if (protocolHandlerRequested && !protocolHandler && !closing.load()) {
        protocolHandler = std::make_unique<ProtocolHandler>(*this, driverSlot);
        // A handler whose thread failed is still kept, so the waiting receive thread is released,
        // and the posted close ends the link.
        if (!protocolHandler->isDispatching())
            failToStartThread("dispatch", protocolHandler->startFailure());
    }
    protocolHandlerCondition.notify_all();
}

// --- keep-alive ----------------------------------------------------------------

void Connection::handlePingReply()
{
    const Clock::time_point now = Clock::now();
    double nanoseconds;
    {
        // pingSentTime is a plain time point written by start and the ping thread, hence the lock.
        std::lock_guard<std::mutex> lock(pingTimeMutex);
        nanoseconds = static_cast<double>(
            static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - pingSentTime).count()));
    }
    // Nanoseconds to milliseconds: 2500000 ns gives 2.5.
    const float latency = static_cast<float>(nanoseconds / 1000000.0);
    postPayloadEvent(EVT_LATENCY_STATISTIC, ConnectionLatencyStatisticPayload(connectionId, latency, getServerName()));
}

// Each round waits, tests the silence and then pings. With the defaults 3 and 10, a hub silent
// from second 0 is pinged at 3, 6 and 9 and given up at 12, the first round at which the silence
// is 10 or more. A time-out is thus noticed up to one interval late.
void Connection::serverPingThreadRoutine()
{
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(pingWaitMutex);
            // True means that pingStop was set, even in the middle of the wait; false means that
            // the interval has passed.
            if (pingWaitCondition.wait_for(lock, std::chrono::seconds(pingInterval), [this] { return pingStop.load(); }))
                return;
        }
        const Clock::time_point lastReceived{Clock::duration(lastReceivedTime.load())};
        if (std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - lastReceived).count() >= pingTimeout) {
            wxLogMessage("Server ping timeout, shutting down connection %u...", static_cast<unsigned>(connectionId));
            postIntEvent(EVT_CLOSE_CONNECTION, connectionId);
            return;
        }
        {
            std::lock_guard<std::mutex> lock(pingTimeMutex);
            pingSentTime = Clock::now();
        }
        sendMessage(buildPingMessage(), "MSG_PING");
    }
}

// --- main-thread handlers --------------------------------------------------------

void Connection::onServerConfigChanged(wxThreadEvent& event)
{
    // Skipped before any check, so the other connections and listeners get the event too.
    event.Skip();
    ServerConfigChangedEvent change;
    if (!readPayload(event, change) || change.connectionId != connectionId)
        return;
    {
        std::lock_guard<std::mutex> lock(factsMutex);
        serverName = change.serverName;
        findwellAvailable = change.findwellAvailable;
        findwellEnabled = change.findwellEnabled;
        findwellId = change.findwellId;
        // The event carries the pin as a number, while the member holds it as bytes.
        putU32(findwellPin.data(), change.findwellPin);
        findwellAuthorized = change.findwellAuthorized;
    }
    postStateEvent();
}

void Connection::onSetDebugLevel(wxThreadEvent& event)
{
    SetDebugLevelPayload payload;
    if (readPayload(event, payload))
        sendMessage(buildSetDebugLevelMessage(payload.level, payload.marker), "MSG_SET_DEBUG_LEVEL");
}

void Connection::onCloseRequest(wxThreadEvent& event)
{
    event.Skip();
    // -1 addresses every connection; any other number only the one with that id.
    if (event.GetInt() != -1 && event.GetInt() != connectionId)
        return;
    // Several threads may each post a close for the same failure, such as a broken link seen by
    // both send and receive. The exchange lets the first through and drops the others.
    if (closing.exchange(true))
        return; // one close per connection
    {
        // Done here because this is the main thread, where the handler's events are delivered;
        // closeThreadRoutine usually runs on another one.
        std::lock_guard<std::mutex> lock(protocolHandlerMutex);
        if (protocolHandler)
            protocolHandler->unbindEvents();
    }
    std::string failure;
    // Without a thread of its own the close runs here: it is bounded (the
    // transport's close makes every thread of the link return).
    if (!tryStartThread(closeThread, failure, &Connection::closeThreadRoutine, this))
        closeThreadRoutine();
}

// The close runs without holding stateMutex while it joins: the receive
// thread may hold that lock while it waits for its protocol handler.
void Connection::closeThreadRoutine()
{
    // Stop requested before the stream is shut down: neither side logs the
    // failures that our shutdown causes as the hub's.
    rxStop = true;
    // Makes a blocked connect, read or send return; without it the joins below could wait for as
    // long as the hub stays silent.
    transport->close();
    stopWaitingForProtocolHandler();
    // Joined first, because this thread may be inside start, still creating the others. Once it is
    // gone, the thread members tested below no longer change.
    if (connectThread.joinable())
        connectThread.join();
    if (rxThread.joinable())
        rxThread.join();
    {
        // Set under the mutex, so that neither the ping thread nor the delayed close can miss it
        // between testing pingStop and going to sleep.
        std::lock_guard<std::mutex> lock(pingWaitMutex);
        pingStop = true;
        pingWaitCondition.notify_all();
    }
    if (pingThread.joinable())
        pingThread.join();
    if (delayedCloseThread.joinable())
        delayedCloseThread.join();
    // What was queued before still goes out; nothing queued after.
    txQueue.stop();
    if (txThread.joinable())
        txThread.join();
    ProtocolHandler* handler = nullptr;
    {
        std::lock_guard<std::mutex> lock(protocolHandlerMutex);
        handler = protocolHandler.get();
    }
    // The handler itself is deleted on the main thread, by the destructor.
    if (handler != nullptr) {
        // The null message tells the dispatch thread to end. The receive thread is already joined,
        // so it can queue nothing behind it.
        handler->enqueueRxMessage(nullptr);
        handler->joinRxThread();
    }
    // Only now are the connect, receive and send threads, which work on the transport, all gone.
    transport->cleanup();
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        // Replaces all state bits, the logged-in one included. The destructor takes this value as
        // the sign that the close has been done.
        state = CONN_STATE_CLOSED;
    }
    postStateEvent();
}

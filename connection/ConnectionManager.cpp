/*
 * Turns hubs found by the lookup services into connections and deletes each connection once it has
 * reported that it is closed. The event handlers, bound on wxTheApp, run on the main thread and
 * change the connection map, while queries from other threads read it under connectionsMutex.
 * Closing is a request: an event goes out, the connection winds itself down, and its closed event
 * leads back here to the deletion. A refresh thread queues periodic ticks, and a shutdown thread
 * waits for the map to empty, so the main thread must keep handling events meanwhile.
 */
#include "connection/ConnectionManager.h"

#include "connection/Connection.h"
#include "connection/ManualLookupService.h"
#include "connection/OSXLookupService.h"
#include "connection/ReverseLookupService.h"
#include "connection/TCPTransport.h"
#include "engine/Application.h"
#include "foundation/ManualHubList.h"
#include "foundation/ThreadEvents.h"

#include <wx/app.h>
#include <wx/log.h>

#include <algorithm>

const ConnectionManager::EventBinding ConnectionManager::kEventBindings[] = {
    {EVT_HUB_FOUND, &ConnectionManager::onLookupStateChange},
    {EVT_REMOVE_MANUAL_HUB_ENTRY, &ConnectionManager::onRemoveManualHubEntries},
    {EVT_CONNECTION_STATE, &ConnectionManager::onConnectionEvent},
    {EVT_DRIVER_STOPPED, &ConnectionManager::onDriverStopped},
    {EVT_AUTO_REFRESH_TICK, &ConnectionManager::onAutoRefreshTick},
    {EVT_CLOSE_ALL_CONNECTIONS, &ConnectionManager::onCloseAllConnections},
    {EVT_CONNECTIONS_CLOSED, &ConnectionManager::onConnectionsClosed},
    {EVT_PAUSE_CONNECTIONS, &ConnectionManager::onPauseConnections},
    {EVT_RESUME_CONNECTIONS, &ConnectionManager::onResumeConnections},
};

// Hands out ids in turn rather than the lowest free one, so a closed connection's id is not reused
// until the counter comes round. With next at 65535 that id is tried, next++ wraps to 0, and the
// following try starts at 1. Each of the 65535 tries takes a different non-zero id, so a result of
// 0 means that none is free.
uint16_t allocateConnectionId(uint16_t& next, const std::function<bool(uint16_t)>& inUse)
{
    for (int tries = 0; tries < 65535; ++tries) {
        if (next == 0)
            next = 1;
        const uint16_t candidate = next++;
        if (!inUse(candidate))
            return candidate;
    }
    return 0;
}

ConnectionManager::ConnectionManager(Application* application, ClientDriverSlot& driverSlot, bool preferIPv6)
    : application(application), driverSlot(driverSlot)
{
    connections.max_load_factor(1.0f);
    TCPTransport::globalInit();
    const wxString caFile = application->configReadString("/General/SSLCAFile", wxString());
    if (!caFile.empty())
        wxLogMessage("Using SSL CA File %s", caFile);
    bindEvents();
    createLookupServices(preferIPv6);
    // Started in the body, not the initialiser list: refreshThread is declared ahead of the mutex,
    // condition variable and flag that its routine uses.
    refreshThread = std::thread(&ConnectionManager::autoRefreshThreadRoutine, this);
}

ConnectionManager::~ConnectionManager()
{
    {
        std::lock_guard<std::mutex> lock(refreshMutex);
        shutdownAbandoned = true;
        refreshCondition.notify_all();
    }
    // Joined before stopRefreshThread, because the shutdown thread calls that method too and two
    // threads must not join refreshThread at once.
    if (shutdownThread.joinable())
        shutdownThread.join();
    stopRefreshThread();
    unbindEvents();
    // Without the shutdown sequence: stop what is left here.
    for (auto& service : lookupServices) {
        service->unbindEvents();
        service->stop();
    }
    lookupServices.clear();
    std::unordered_map<uint16_t, std::unique_ptr<Connection>> left;
    {
        // Moved out under the lock but destroyed without it, so that a thread querying the manager
        // meanwhile finds an empty map instead of waiting.
        std::lock_guard<std::mutex> lock(connectionsMutex);
        left.swap(connections);
    }
    left.clear();
    TCPTransport::globalCleanup();
}

void ConnectionManager::createLookupServices(bool preferIPv6)
{
    lookupServices.push_back(std::make_unique<OSXLookupService>(application, "Bonjour", "Bonjour", "_qxusb._tcp"));
    lookupServices.push_back(
        std::make_unique<OSXLookupService>(application, "Bonjour SSL", "Bonjour SSL", "_ssl_qxusb._tcp"));
    lookupServices.push_back(std::make_unique<ManualLookupService>(application));
    lookupServices.push_back(std::make_unique<ReverseLookupService>(application, preferIPv6));
    lookupServices.push_back(std::make_unique<SSLReverseLookupService>(application, preferIPv6));
}

void ConnectionManager::bindEvents()
{
    for (const EventBinding& binding : kEventBindings)
        wxTheApp->Bind(wxEVT_THREAD, binding.handler, this, binding.eventId);
    eventsBound = true;
}

void ConnectionManager::unbindEvents()
{
    // Both onConnectionsClosed and the destructor come here; the flag turns the second call into a
    // no-op.
    if (!eventsBound)
        return;
    for (const EventBinding& binding : kEventBindings)
        wxTheApp->Unbind(wxEVT_THREAD, binding.handler, this, binding.eventId);
    eventsBound = false;
}

// --- queries --------------------------------------------------------------------

size_t ConnectionManager::getConnectionCount()
{
    std::lock_guard<std::mutex> lock(connectionsMutex);
    return connections.size();
}

wxString ConnectionManager::getSslPeerInfo(uint16_t connectionId)
{
    // Held during the call into the connection as well: removal from the map takes the same mutex,
    // so the connection cannot be deleted while it answers.
    std::lock_guard<std::mutex> lock(connectionsMutex);
    auto it = connections.find(connectionId);
    return it != connections.end() ? it->second->getPeerCertificateInfo() : wxString();
}

wxString ConnectionManager::getConnectionAddress(uint16_t connectionId)
{
    std::lock_guard<std::mutex> lock(connectionsMutex);
    auto it = connections.find(connectionId);
    return it != connections.end() ? it->second->getPeerAddress() : wxString();
}

bool ConnectionManager::getServerVersion(uint16_t connectionId, uint8_t& major, uint8_t& minor, uint8_t& revision)
{
    std::lock_guard<std::mutex> lock(connectionsMutex);
    auto it = connections.find(connectionId);
    if (it == connections.end())
        return false;
    it->second->getServerVersion(major, minor, revision);
    return true;
}

// The reference lets a refusal for an unknown id leave the message with the caller. Once a
// connection is found the message is moved out, and is gone even when sendMessage returns false.
bool ConnectionManager::sendToConnection(uint16_t connectionId, MessagePtr& message)
{
    // Nothing to hand on: refused, as for an unknown connection.
    if (!message)
        return false;
    std::lock_guard<std::mutex> lock(connectionsMutex);
    auto it = connections.find(connectionId);
    if (it == connections.end())
        return false;
    // A connection that is closing takes nothing more: the caller must not
    // wait for an answer that cannot come.
    return it->second->sendMessage(std::move(message));
}

bool ConnectionManager::hasConnectionAt(const wxString& host, int port)
{
    std::lock_guard<std::mutex> lock(connectionsMutex);
    return std::any_of(connections.begin(), connections.end(),
                       [&](const auto& entry) { return entry.second->matchesAddress(host, port); });
}

bool ConnectionManager::hasServerSerial(const wxString& serial)
{
    std::lock_guard<std::mutex> lock(connectionsMutex);
    return std::any_of(connections.begin(), connections.end(),
                       [&](const auto& entry) { return entry.second->hasServerSerial(serial); });
}

void ConnectionManager::setNextConnectionId(uint16_t id)
{
    std::lock_guard<std::mutex> lock(connectionsMutex);
    nextConnectionId = id;
}

void ConnectionManager::closeAllConnections()
{
    // Connection ids run from 1 to 65535, so -1 cannot be mistaken for one.
    postIntEvent(EVT_CLOSE_CONNECTION, -1);
}

void ConnectionManager::disconnectHostPort(const wxString& host, int port)
{
    std::lock_guard<std::mutex> lock(connectionsMutex);
    for (const auto& entry : connections) {
        if (entry.second->hasHostPort(host, port)) {
            postIntEvent(EVT_CLOSE_CONNECTION, entry.first);
            return;
        }
    }
}

void ConnectionManager::postStopAllLookups()
{
    postPayloadEvent(EVT_LOOKUP_CONTROL, LookupStateControlEvent(wxString(), LOOKUP_STOP));
}

// --- found hubs and closed connections -----------------------------------------

// A hub is known when a connection has its non-empty serial, or was made to
// the same host (any case) and port. Two empty serials say nothing: hubs
// not logged in yet would otherwise hide each other.
bool ConnectionManager::isDuplicate(const wxString& serial, const Transport& transport) const
{
    for (const auto& entry : connections) {
        const Connection& connection = *entry.second;
        if (!serial.empty() && connection.hasServerSerial(serial))
            return true;
        if (connection.hasHostPort(transport.getHost(), transport.getPort()))
            return true;
    }
    return false;
}

void ConnectionManager::onLookupStateChange(wxThreadEvent& event)
{
    LookupStateChangePayload found;
    if (!readPayload(event, found))
        return;
    // Taken into a local owner first, so that each early return below also deletes the transport.
    std::unique_ptr<Transport> transport = found.transport.take();
    if (!transport || paused || shuttingDown)
        return;

    std::lock_guard<std::mutex> lock(connectionsMutex);
    if (isDuplicate(found.serverSerial, *transport))
        return;
    const uint16_t id =
        allocateConnectionId(nextConnectionId, [this](uint16_t candidate) { return connections.count(candidate) != 0; });
    if (id == 0) {
        wxLogError("No connection id left for the hub at %s:%d", transport->getHost(), transport->getPort());
        return;
    }
    // The right side is evaluated before connections[id] creates the slot (C++17), so a
    // constructor that throws leaves no null entry for the queries to dereference.
    connections[id] =
        std::make_unique<Connection>(transport.release(), application, found.serverSerial, id, driverSlot);
}

void ConnectionManager::onConnectionEvent(wxThreadEvent& event)
{
    event.Skip();
    ConnectionEvent snapshot;
    if (!readPayload(event, snapshot) || snapshot.state != CONN_STATE_CLOSED)
        return;
    std::unique_ptr<Connection> closed;
    {
        std::lock_guard<std::mutex> lock(connectionsMutex);
        auto it = connections.find(snapshot.connectionId);
        if (it == connections.end())
            return;
        // Destroyed after the lock is released, so the queries need not wait for the destructor. A
        // second closed event for the same id finds no entry and returns.
        closed = std::move(it->second);
        connections.erase(it);
    }
    closed.reset();
}

void ConnectionManager::onRemoveManualHubEntries(wxThreadEvent& event)
{
    event.Skip();
    StringPayload named;
    if (!readPayload(event, named))
        return;
    // Another entry may dial the same hub (" 127.0.0.1:5", "127.0.0.1:05"):
    // that connection stays.
    const wxString list = application->configReadString(kManualHubListKey, wxString());
    const std::vector<wxString> removed = splitManualHubList(named.string);
    for (const ManualLookupService::Hub& hub : ManualLookupService::hubsNamedOnlyBy(removed, list))
        disconnectHostPort(hub.host, hub.port);
}

void ConnectionManager::onCloseAllConnections(wxThreadEvent&)
{
    closeAllConnections();
}

void ConnectionManager::onPauseConnections(wxThreadEvent& event)
{
    event.Skip();
    // A hub found during the pause is dropped, not queued, and has to be found again after the
    // resume. Existing connections are not touched here.
    paused = true;
}

void ConnectionManager::onResumeConnections(wxThreadEvent& event)
{
    event.Skip();
    paused = false;
}

// --- refresh and shutdown --------------------------------------------------------

void ConnectionManager::onAutoRefreshTick(wxThreadEvent&)
{
    postPayloadEvent(EVT_LOOKUP_CONTROL, LookupStateControlEvent(wxString(), LOOKUP_REFRESH));
}

void ConnectionManager::autoRefreshThreadRoutine()
{
    // Below one second the thread would queue ticks without pause; a huge
    // period would overflow the wait's deadline, which then passes at once.
    const long kLongestPeriod = 366L * 24 * 60 * 60;
    // Read once when the thread starts, so a changed setting does not affect a running manager. An
    // absent setting gives 30 seconds, 0 or a negative value 1 second.
    const long period =
        std::clamp(application->configReadLong("/General/AutoRefreshLookupPeriod", 30), 1L, kLongestPeriod);
    std::unique_lock<std::mutex> lock(refreshMutex);
    // A false result means the period ran out with refreshStop unset, which is a tick; true ends
    // the thread. The shutdown wait shares this condition variable, and a wake meant for it just
    // resumes the wait here.
    while (!refreshCondition.wait_for(lock, std::chrono::seconds(period), [this] { return refreshStop; }))
        postEvent(EVT_AUTO_REFRESH_TICK);
}

void ConnectionManager::stopRefreshThread()
{
    {
        std::lock_guard<std::mutex> lock(refreshMutex);
        refreshStop = true;
        refreshCondition.notify_all();
    }
    if (refreshThread.joinable())
        refreshThread.join();
}

void ConnectionManager::onDriverStopped(wxThreadEvent&)
{
    // Assigning to a thread object that is still joinable would terminate the program, so a
    // repeated event must not get further.
    if (shuttingDown)
        return; // one shutdown only
    shuttingDown = true;
    // Connections are deleted by onConnectionEvent on the main thread; waiting for that inside
    // this handler would block it for ever.
    shutdownThread = std::thread(&ConnectionManager::shutdownThreadRoutine, this);
}

void ConnectionManager::shutdownThreadRoutine()
{
    // The refresh ends first, so that no further tick is queued behind the stop request.
    // shuttingDown is already set, so no connection is added and the map can only shrink.
    stopRefreshThread();
    postStopAllLookups();
    closeAllConnections();
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(connectionsMutex);
            if (connections.empty())
                break;
        }
        // connectionsMutex is released by now, so onConnectionEvent can remove entries during the
        // wait. The map is polled every 300 ms, and the destructor's wake cuts the wait short.
        std::unique_lock<std::mutex> lock(refreshMutex);
        if (refreshCondition.wait_for(lock, std::chrono::milliseconds(300), [this] { return shutdownAbandoned; }))
            return; // the destructor takes over
    }
    postEvent(EVT_CONNECTIONS_CLOSED);
}

void ConnectionManager::onConnectionsClosed(wxThreadEvent&)
{
    unbindEvents();
    // The destructor calls stop() as well; here the shutdown thread posted LOOKUP_STOP before the
    // event being handled.
    for (auto& service : lookupServices)
        service->unbindEvents();
    lookupServices.clear();
    postEvent(EVT_SHUTDOWN);
}

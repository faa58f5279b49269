#pragma once
// Owns the lookup services and one Connection per hub: turns each found hub
// into a connection with a fresh 16-bit id (never 0, increasing, wrapping
// after 65535, skipping ids in use), refuses duplicates, deletes connections
// when they report CONN_STATE_CLOSED, refreshes the lookups periodically,
// pauses for system sleep and runs the ordered shutdown:
//   EVT_DRIVER_STOPPED -> shutdown thread (stop lookups, close all, wait)
//   -> EVT_CONNECTIONS_CLOSED -> lookups deleted -> EVT_SHUTDOWN.
// Lock order: connectionsMutex before any connection's own locks.
#include "connection/ClientDriverSlot.h"
#include "connection/HubAccess.h"

#include <wx/event.h>
#include <wx/string.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

class Application;
class Connection;
class LookupService;
class Transport;

// The next connection id from next on (0 counts as 1), skipping ids for
// which inUse is true; next moves past it, wrapping after 65535. Returns 0
// when every id is in use.
uint16_t allocateConnectionId(uint16_t& next, const std::function<bool(uint16_t)>& inUse);

class ConnectionManager : public HubAccess {
public:
    // Main thread. Creates the lookup services and starts the refresh thread.
    ConnectionManager(Application* application, ClientDriverSlot& driverSlot, bool preferIPv6 = false);
    // Main thread, normally after EVT_SHUTDOWN; also safe without a shutdown
    // or in the middle of one (it then closes what is left itself).
    ~ConnectionManager() override;
    ConnectionManager(const ConnectionManager&) = delete;
    ConnectionManager& operator=(const ConnectionManager&) = delete;

    // Queries by connection id; any thread.
    size_t getConnectionCount();
    wxString getSslPeerInfo(uint16_t connectionId);
    wxString getConnectionAddress(uint16_t connectionId);
    bool getServerVersion(uint16_t connectionId, uint8_t& major, uint8_t& minor, uint8_t& revision) override;
    bool sendToConnection(uint16_t connectionId, MessagePtr& message) override;
    // Whether a connection is the one that a request naming the hub by
    // host and port, or by serial, reaches (as its protocol handler
    // matches them); any thread.
    bool hasConnectionAt(const wxString& host, int port);
    bool hasServerSerial(const wxString& serial);

    void closeAllConnections();
    // Closes the first connection made to host (any case) and port.
    void disconnectHostPort(const wxString& host, int port);
    void postStopAllLookups();

    const std::vector<std::unique_ptr<LookupService>>& getLookupServices() const { return lookupServices; }

    // For tests: where the search for the next id starts, so that the wrap
    // after 65535 can be reached without 65535 connections.
    void setNextConnectionId(uint16_t id);

private:
    using EventHandler = void (ConnectionManager::*)(wxThreadEvent& event);
    struct EventBinding {
        int eventId;
        EventHandler handler;
    };
    static const EventBinding kEventBindings[];

    void bindEvents();
    void unbindEvents();
    void createLookupServices(bool preferIPv6);
    void onLookupStateChange(wxThreadEvent& event);
    // Closes the hubs that the removed manual hub entries were dialled as
    // and that no entry left names.
    void onRemoveManualHubEntries(wxThreadEvent& event);
    void onConnectionEvent(wxThreadEvent& event);
    void onDriverStopped(wxThreadEvent& event);
    void onAutoRefreshTick(wxThreadEvent& event);
    void onCloseAllConnections(wxThreadEvent& event);
    void onConnectionsClosed(wxThreadEvent& event);
    void onPauseConnections(wxThreadEvent& event);
    void onResumeConnections(wxThreadEvent& event);
    void autoRefreshThreadRoutine();
    void shutdownThreadRoutine();
    void stopRefreshThread();
    bool isDuplicate(const wxString& serial, const Transport& transport) const;

    Application* application;
    ClientDriverSlot& driverSlot;
    std::thread refreshThread;
    std::thread shutdownThread;
    std::mutex connectionsMutex;
    std::vector<std::unique_ptr<LookupService>> lookupServices;
    std::mutex refreshMutex;
    std::condition_variable refreshCondition;
    bool refreshStop = false;
    // Set by a destructor that runs while the shutdown thread still waits
    // for the main thread to delete connections: it would wait for ever.
    bool shutdownAbandoned = false; // guarded by refreshMutex
    bool paused = false;       // main thread only
    bool shuttingDown = false; // main thread only: new hubs are refused
    bool eventsBound = false;
    std::unordered_map<uint16_t, std::unique_ptr<Connection>> connections;
    uint16_t nextConnectionId = 1;
};

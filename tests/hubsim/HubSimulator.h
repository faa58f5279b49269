#pragma once
// A simulated hub that speaks the wire protocol: the peer of every
// end-to-end test of the client.
//
//   hubsim::HubSimulator hub;
//   uint16_t port = hub.listen("127.0.0.1", 0, false);
//   ... the client connects and logs in ...
//   auto session = hub.waitForSession();
//   session->waitForMessage(MSG_PING, 5s);
//   session->reset();
//
// It listens (plain or TLS, IPv4 or IPv6, any number of ports) and connects
// out to a client's reverse port; every connection becomes a HubSession with
// its own thread. The answers come from a HandlerTable keyed by message
// type, which features extend with setHandler. stop() (or the destructor)
// ends every listener and session and joins their threads; sessions stay
// readable afterwards.
#include "tests/hubsim/DeviceTable.h"
#include "tests/hubsim/HubSession.h"
#include "tests/hubsim/TlsServer.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace hubsim {

// Writes each line to standard error (serialised).
LogSink stderrLogSink();

class HubSimulator {
public:
    // Logs go to standard error when the environment sets QX_HUBSIM_LOG.
    HubSimulator();
    ~HubSimulator();
    HubSimulator(const HubSimulator&) = delete;
    HubSimulator& operator=(const HubSimulator&) = delete;

    // --- Set-up; affects sessions created afterwards ---
    void setLogSink(LogSink sink);
    // > 0: receive and send buffer size of every socket (to make a client's
    // writes block sooner when the hub stops reading).
    void setSocketBufferBytes(int bytes);
    // Server certificate, key and optional client CA for TLS listeners and
    // TLS connections out. False with error set when a file is unusable.
    bool setTls(const TlsFiles& files, std::string* error = nullptr);
    // The settings every new session starts with.
    void setDefaults(const SessionSettings& settings);
    SessionSettings defaults() const;

    // The answer to a message type for all sessions, live ones included; an
    // empty handler leaves the type recorded only.
    void setHandler(uint8_t type, MessageHandler handler);
    // What the hub does when a session ends, for all sessions, live ones
    // included; an empty handler does nothing.
    void setEndHandler(EndHandler handler);

    // Listens on host and port (0: an ephemeral port); returns the port in
    // use, or 0 with error set. tls needs setTls first.
    uint16_t listen(const std::string& host, uint16_t port, bool tls, std::string* error = nullptr);

    // Connects to a client's reverse port and runs the connection as a
    // session (the hub is the TLS server there too). Null with error set
    // when the connection cannot be made within timeout.
    std::shared_ptr<HubSession> connectOut(const std::string& host, uint16_t port, bool tls,
                                           std::string* error = nullptr,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(5));

    // The devices this hub shares (empty until a test or --devices adds some).
    DeviceTable& devices() { return *deviceTable; }
    std::shared_ptr<DeviceTable> sharedDevices() const { return deviceTable; }

    // Every session so far, in the order they were made.
    std::vector<std::shared_ptr<HubSession>> sessions() const;
    size_t sessionCount() const;
    // The session with that index (0 = the first ever made), once it exists;
    // null after timeout.
    std::shared_ptr<HubSession> waitForSession(size_t index = 0,
                                               std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Ends every listener and session and joins all threads; idempotent.
    // Listening sockets are closed only after their threads have ended.
    void stop();

private:
    struct Listener {
        int fd = -1;
        bool tls = false;
        std::string name;
        std::thread thread;
    };

    void acceptLoop(Listener* listener);
    std::shared_ptr<HubSession> addSession(int fd, bool tls, bool outgoing);
    void log(const std::string& text) const;

    const std::shared_ptr<HandlerTable> handlers;
    const std::shared_ptr<DeviceTable> deviceTable = std::make_shared<DeviceTable>();
    int wakeFd = -1;
    std::atomic<bool> stopping{false};

    mutable std::mutex mutex; // guards everything below
    std::condition_variable sessionAdded;
    LogSink logSink;
    int socketBufferBytes = 0;
    std::shared_ptr<TlsServerConfig> tlsConfig;
    SessionSettings sessionDefaults;
    std::vector<std::unique_ptr<Listener>> listeners;
    std::vector<std::shared_ptr<HubSession>> allSessions;
    int nextSessionId = 1;
};

} // namespace hubsim

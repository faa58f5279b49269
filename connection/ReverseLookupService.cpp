#include "connection/ReverseLookupService.h"

#include "connection/TCPTransport.h"
#include "connection/ThreadStart.h"
#include "engine/Application.h"

#include <wx/log.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Errors after which accepting can go on: the listener itself is fine.
bool isTransientAcceptError(int error)
{
    switch (error) {
    case EINTR:
    case ECONNABORTED:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EPROTO:
    case EPERM:
        return true;
    default:
        return false;
    }
}

// The pause after a transient accept error grows while the errors go on
// (out of descriptors, say), so that a failing accept neither spins nor
// floods the log.
constexpr int kFirstAcceptRetryMs = 50;
constexpr int kLastAcceptRetryMs = 2000;
constexpr int kStopCheckMs = 50;

} // namespace

ReverseLookupService::ReverseLookupService(Application* application, bool preferIPv6)
    : ReverseLookupService(application, preferIPv6,
                           Variant{"Reverse", "Reverse Lookup", "/General/ReverseLookup", "/General/ReverseLookupPort",
                                   17600, false, "ReverseLookupService", ""})
{
}

ReverseLookupService::ReverseLookupService(Application* application, bool preferIPv6, const Variant& variant)
    : LookupService(application, variant.name, variant.description), variant(variant), preferIPv6(preferIPv6)
{
    if (application->configReadBool(variant.enabledKey, false))
        start();
}

SSLReverseLookupService::SSLReverseLookupService(Application* application, bool preferIPv6)
    : ReverseLookupService(application, preferIPv6,
                           Variant{"SSLReverse", "SSL Reverse Lookup", "/General/SSLReverseLookup",
                                   "/General/SSLReverseLookupPort", 17599, true, "SSLReverseLookupService", "SSL "})
{
}

ReverseLookupService::~ReverseLookupService()
{
    stop();
}

void ReverseLookupService::start()
{
    startWorker([this] { lookupThreadRoutine(); });
}

void ReverseLookupService::stop()
{
    stopWorker();
}

void ReverseLookupService::refresh()
{
    // The listener is never restarted by the periodic refresh.
}

void ReverseLookupService::lookupThreadRoutine()
{
    const int listenSocket = setupTCPServer();
    if (listenSocket == -1) {
        wxLogError("Failed to initialize the %s due to an error", variant.logName);
        return;
    }
    serveSockets(listenSocket);
    wxLogMessage("%s stopped", variant.logName);
}

int ReverseLookupService::setupTCPServer()
{
    const long configured = application->configReadLong(variant.portKey, variant.defaultPort);
    const int port = configured >= 0 && configured <= 65535 ? static_cast<int>(configured) : -1;
    const std::string service = std::to_string(port);
    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE | AI_ADDRCONFIG | AI_NUMERICSERV;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* list = nullptr;
    // Port 0 names no service: the lookup fails, as nothing can be listened on.
    const char* serviceText = port != 0 ? service.c_str() : nullptr;
    // The resolver would take 70000 as port 4464: a port out of range fails
    // as an unknown service does.
    int rc = port < 0 ? EAI_SERVICE : getaddrinfo(nullptr, serviceText, &hints, &list);
    if (rc != 0 && rc != EAI_SERVICE && serviceText != nullptr) {
        // With only loopback configured, address-config filtering leaves
        // nothing; ask again without it.
        hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
        rc = getaddrinfo(nullptr, serviceText, &hints, &list);
    }
    if (rc != 0) {
        wxLogMessage("Error '%s' trying to getaddrinfo for %sreverse socket server", gai_strerror(rc), variant.sslWord);
        return -1;
    }

    addrinfo* first = list;
    if (preferIPv6) {
        for (addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
            if (entry->ai_family == AF_INET6) {
                first = entry;
                break;
            }
        }
    }
    int listening = -1;
    for (addrinfo* entry = first; entry != nullptr && listening == -1; entry = entry->ai_next) {
        // Non-blocking: a connection that goes away between poll and accept
        // must not leave accept (and so stop() on the main thread) waiting.
        const int fd =
            ::socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, entry->ai_protocol);
        if (fd < 0)
            continue;
        const int off = 0;
        const int on = 1;
        const bool ok =
            (entry->ai_family != AF_INET6 || setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0) &&
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
            bind(fd, entry->ai_addr, entry->ai_addrlen) == 0 && listen(fd, 10) == 0;
        if (!ok) {
            ::close(fd);
            continue;
        }
        // Port 0 never gets here, so the bound port is the one asked for.
        wxLogMessage("%s listening on port %s %s", variant.logName, service.c_str(),
                     entry->ai_family == AF_INET6 ? "(IPv6 dual-stack)" : "");
        listening = fd;
    }
    freeaddrinfo(list);
    return listening;
}

void ReverseLookupService::serveSockets(int listenSocket)
{
    Handshakes handshakes;
    bool refusing = false; // a burst of refusals is logged once
    int retryMs = 0; // > 0 while accept keeps failing
    while (!stopRequested.load()) {
        // Short waits, so that stop() does not hold the main thread long.
        pollfd entry{listenSocket, POLLIN, 0};
        const int ready = poll(&entry, 1, 200);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            wxLogError("Error selecting %sserver socket, error", variant.sslWord);
            break;
        }
        if (ready == 0) {
            retryMs = 0; // nothing waits to be taken: a failure streak is over
            continue;
        }
        sockaddr_storage peer{};
        socklen_t peerLength = sizeof peer;
        // The accepted socket is blocking: accept4 does not pass the
        // listener's O_NONBLOCK on.
        const int accepted = accept4(listenSocket, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
        if (accepted < 0) {
            const int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK)
                continue; // the peer gave up before we took it
            if (retryMs == 0 || !isTransientAcceptError(error))
                wxLogError("Error %d for %sreverse socket accept", error, variant.sslWord);
            if (!isTransientAcceptError(error))
                break;
            retryMs = retryMs == 0 ? kFirstAcceptRetryMs : std::min(retryMs * 2, kLastAcceptRetryMs);
            for (int waited = 0; waited < retryMs && !stopRequested.load(); waited += kStopCheckMs)
                usleep(kStopCheckMs * 1000);
            continue;
        }
        retryMs = 0;
        char host[1025] = {};
        char port[32] = {};
        const int rc = getnameinfo(reinterpret_cast<sockaddr*>(&peer), peerLength, host, sizeof host, port, sizeof port,
                                   NI_NUMERICHOST | NI_NUMERICSERV);
        if (rc != 0) {
            wxLogMessage("Error '%s' getting %sbound port info", gai_strerror(rc), variant.sslWord);
            ::close(accepted);
            continue;
        }
        const int on = 1;
        if (setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
            const int error = errno;
            wxLogMessage("Error %d setting TCP_NODELAY for %sclient, %s", error, variant.sslWord,
                         std::strerror(error));
            ::close(accepted);
            continue;
        }
        wxString hostText = wxString::FromAscii(host).Upper();
        if (hostText.StartsWith("::FFFF:"))
            hostText = hostText.Mid(7);
        reapHandshakes(handshakes, false);
        if (!roomForAnother(refusing)) {
            ::close(accepted);
            continue;
        }
        takeAccepted(accepted, hostText, atoi(port), handshakes);
    }
    reapHandshakes(handshakes, true);
    ::shutdown(listenSocket, SHUT_RDWR);
    ::close(listenSocket);
}

struct ReverseLookupService::Handshake {
    TCPTransport* transport = nullptr; // owned by the thread until it is done
    std::thread thread;
    std::mutex mutex;      // orders ending the handshake against its thread's end
    bool finished = false; // under mutex: the transport is the thread's no more
    bool ended = false;    // under mutex: closed from here to make room
    std::atomic<bool> done{false};
};

bool ReverseLookupService::roomForAnother(bool& refusing)
{
    const int waiting = pendingLogins->load();
    if (waiting < kMaxPendingReverseLogins) {
        refusing = false;
        return true;
    }
    // Each waiting connection holds threads until its login or its time-out:
    // peers that never log in must not take the process's threads.
    if (!refusing)
        wxLogMessage("%s: %d connections have not logged in yet; new ones are closed until they do",
                     variant.logName, waiting);
    refusing = true;
    return false;
}

void ReverseLookupService::takeAccepted(int accepted, const wxString& host, int port, Handshakes& handshakes)
{
    if (!variant.secure) {
        auto* transport = new TCPTransport(accepted, application, host, port, false);
        transport->holdLoginSlot(pendingLogins);
        postLookupStateChange(transport, host);
        return;
    }
    // Each set-up runs on its own thread: a peer that says nothing holds up
    // nobody but itself.
    if (!roomForHandshake(handshakes)) {
        wxLogMessage("%s: %u TLS set-ups are in progress; the connection from %s is closed", variant.logName,
                     static_cast<unsigned>(handshakes.size()), static_cast<const char*>(host.utf8_str()));
        ::close(accepted);
        return;
    }
    auto handshake = std::make_shared<Handshake>();
    handshake->transport = new TCPTransport(accepted, application, host, port, true, &stopRequested,
                                            TCPTransport::AcceptedHandshake::Later);
    handshake->transport->holdLoginSlot(pendingLogins);
    std::string failure;
    const bool started = tryStartThread(handshake->thread, failure, [this, handshake, host] {
        TCPTransport* transport = handshake->transport;
        transport->runAcceptedHandshake();
        {
            std::lock_guard<std::mutex> lock(handshake->mutex);
            handshake->finished = true;
        }
        // A failed set-up was logged by the transport: it could carry nothing.
        if (transport->isUsable() && !stopRequested.load())
            postLookupStateChange(transport, host);
        else
            delete transport;
        handshake->done = true;
    });
    if (!started) {
        wxLogError("%s: no thread for the TLS set-up of the connection from %s (%s); it is closed", variant.logName,
                   static_cast<const char*>(host.utf8_str()), failure.c_str());
        delete handshake->transport;
        return;
    }
    handshakes.push_back(std::move(handshake));
}

bool ReverseLookupService::roomForHandshake(Handshakes& handshakes)
{
    size_t running = 0;
    for (const auto& handshake : handshakes) {
        std::lock_guard<std::mutex> lock(handshake->mutex);
        running += handshake->finished || handshake->ended ? 0 : 1;
    }
    if (running < kMaxReverseHandshakes)
        return true;
    for (const auto& handshake : handshakes) { // oldest first
        std::lock_guard<std::mutex> lock(handshake->mutex);
        if (handshake->finished || handshake->ended || handshake->transport->heardFromPeer())
            continue;
        wxLogMessage("%s: the TLS set-up with %s, which has sent nothing, is ended to make room", variant.logName,
                     static_cast<const char*>(handshake->transport->getHost().utf8_str()));
        handshake->ended = true;
        handshake->transport->close();
        return true;
    }
    return false;
}

void ReverseLookupService::reapHandshakes(Handshakes& handshakes, bool all)
{
    for (auto it = handshakes.begin(); it != handshakes.end();) {
        Handshake& handshake = **it;
        if (all) {
            std::lock_guard<std::mutex> lock(handshake.mutex);
            if (!handshake.finished)
                handshake.transport->close();
        }
        if (!all && !handshake.done.load()) {
            ++it;
            continue;
        }
        handshake.thread.join();
        it = handshakes.erase(it);
    }
}

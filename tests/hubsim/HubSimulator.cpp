/*
 * Runs the hub's side of the test connections. Each listener has a thread that accepts sockets,
 * and both accepted and outgoing connections pass through addSession(), which builds a HubSession
 * from the current settings, starts it and adds it to a list that only grows. One mutex guards the
 * settings and the lists, while the handler table is shared by pointer, so handler changes reach
 * running sessions too. Shutdown sets a flag under that mutex, wakes the accept threads through an
 * eventfd, joins them and then stops the sessions. setTls() has to succeed before a TLS listener
 * or connection is requested.
 */
#include "tests/hubsim/HubSimulator.h"

#include "tests/hubsim/DriverPath.h"
#include "tests/hubsim/HubHandlers.h"
#include "tests/hubsim/Sockets.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace hubsim {

LogSink stderrLogSink()
{
    // The lambda shares ownership of the mutex, so all copies of the sink, such as those handed to
    // sessions, lock the same one and their lines do not mix.
    auto lock = std::make_shared<std::mutex>();
    return [lock](const std::string& line) {
        std::lock_guard<std::mutex> guard(*lock);
        std::fprintf(stderr, "hubsim: %s\n", line.c_str());
    };
}

HubSimulator::HubSimulator() : handlers(std::make_shared<HandlerTable>())
{
    installDefaultHandlers(*handlers);
    installDriverPath(*this);
    // If this fails, wakeFd stays negative and listen() refuses, because an accept loop blocked in
    // poll could then not be woken.
    wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (std::getenv("QX_HUBSIM_LOG") != nullptr)
        logSink = stderrLogSink();
}

HubSimulator::~HubSimulator()
{
    // The accept threads poll wakeFd, so they have to be joined before it is closed.
    stop();
    if (wakeFd >= 0)
        close(wakeFd);
}

void HubSimulator::setLogSink(LogSink sink)
{
    std::lock_guard<std::mutex> lock(mutex);
    logSink = std::move(sink);
}

void HubSimulator::setSocketBufferBytes(int bytes)
{
    std::lock_guard<std::mutex> lock(mutex);
    socketBufferBytes = bytes;
}

bool HubSimulator::setTls(const TlsFiles& files, std::string* error)
{
    std::string text;
    // Loading happens outside the lock, and a failed load returns before the assignment, so an
    // earlier configuration stays in force.
    std::shared_ptr<TlsServerConfig> config = TlsServerConfig::load(files, text);
    if (error != nullptr)
        *error = text;
    if (!config)
        return false;
    std::lock_guard<std::mutex> lock(mutex);
    tlsConfig = std::move(config);
    return true;
}

void HubSimulator::setDefaults(const SessionSettings& settings)
{
    std::lock_guard<std::mutex> lock(mutex);
    sessionDefaults = settings;
}

SessionSettings HubSimulator::defaults() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return sessionDefaults;
}

void HubSimulator::setHandler(uint8_t type, MessageHandler handler)
{
    handlers->set(type, std::move(handler));
}

void HubSimulator::setEndHandler(EndHandler handler)
{
    handlers->setEndHandler(std::move(handler));
}

uint16_t HubSimulator::listen(const std::string& host, uint16_t port, bool tls, std::string* error)
{
    std::string text;
    uint16_t bound = 0;
    // Held to the end, so that stop() either sets its flag first and this call refuses, or finds
    // the new listener in the list to join.
    std::lock_guard<std::mutex> lock(mutex);
    if (stopping || wakeFd < 0)
        text = "the simulator is stopped";
    else if (tls && !tlsConfig)
        text = "TLS needs setTls first";
    if (!text.empty()) {
        if (error != nullptr)
            *error = text;
        return 0;
    }
    const int fd = listenOn(host, port, socketBufferBytes, bound, text);
    if (error != nullptr)
        *error = text;
    if (fd < 0)
        return 0;
    auto listener = std::make_unique<Listener>();
    listener->fd = fd;
    listener->tls = tls;
    // An IPv6 address has colons of its own and gets brackets: "::1" with port 8080 becomes
    // "[::1]:8080".
    listener->name = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(bound);
    // The pointer stays valid when the vector grows, since only the unique_ptr moves and not the
    // Listener.
    Listener* raw = listener.get();
    listeners.push_back(std::move(listener));
    raw->thread = std::thread([this, raw] { acceptLoop(raw); });
    // Calls the sink directly because log() would lock the mutex that is already held here.
    if (logSink)
        logSink("listening on " + raw->name + (tls ? " (TLS)" : " (plain)"));
    return bound;
}

std::shared_ptr<HubSession> HubSimulator::connectOut(const std::string& host, uint16_t port, bool tls,
                                                     std::string* error, std::chrono::milliseconds timeout)
{
    int bufferBytes;
    {
        std::lock_guard<std::mutex> lock(mutex);
        bufferBytes = socketBufferBytes;
        const char* refusal = stopping ? "the simulator is stopped" : tls && !tlsConfig ? "TLS needs setTls first" : "";
        if (*refusal != '\0') {
            if (error != nullptr)
                *error = refusal;
            return nullptr;
        }
    }
    std::string text;
    // Connecting may take the whole timeout, so it runs without the lock. A stop() in the meantime
    // is caught by addSession(), which closes the descriptor and returns null.
    const int fd = connectTo(host, port, bufferBytes, timeout, text);
    if (fd < 0) {
        log("connecting out to " + host + " failed: " + text);
        if (error != nullptr)
            *error = text;
        return nullptr;
    }
    std::shared_ptr<HubSession> session = addSession(fd, tls, true);
    if (!session && error != nullptr)
        *error = "the simulator is stopped";
    return session;
}

std::vector<std::shared_ptr<HubSession>> HubSimulator::sessions() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return allSessions;
}

size_t HubSimulator::sessionCount() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return allSessions.size();
}

std::shared_ptr<HubSession> HubSimulator::waitForSession(size_t index, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex);
    // Index 2 needs three sessions. Sessions are never removed, so an index keeps naming the same
    // one.
    if (!sessionAdded.wait_for(lock, timeout, [&] { return allSessions.size() > index; }))
        return nullptr;
    return allSessions[index];
}

void HubSimulator::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    // The wake descriptor is never read, so every accept loop sees it.
    const uint64_t one = 1;
    if (wakeFd >= 0 && write(wakeFd, &one, sizeof one) < 0) {
        // Already signalled.
    }
    for (auto& listener : listeners) {
        if (listener->thread.joinable())
            listener->thread.join();
    }
    // No session can be added any more (addSession checks the flag).
    const std::vector<std::shared_ptr<HubSession>> sessionsToStop = sessions();
    // All sessions are told to stop before the first stop() call, so none has to wait its turn to
    // hear of it.
    for (auto& session : sessionsToStop)
        session->requestStop();
    for (auto& session : sessionsToStop)
        session->stop();
    for (auto& listener : listeners) {
        if (listener->fd >= 0) {
            close(listener->fd);
            // Keeps a repeated stop() from closing a descriptor number that the process may have
            // reused.
            listener->fd = -1;
        }
    }
}

void HubSimulator::acceptLoop(Listener* listener)
{
    while (!stopping) {
        pollfd fds[2] = {{listener->fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        // An interrupted poll falls through with revents still zero, so the loop simply goes round
        // again.
        if (poll(fds, 2, -1) < 0 && errno != EINTR) {
            log("waiting on " + listener->name + " failed: " + std::strerror(errno));
            return;
        }
        if (stopping)
            return;
        if (!(fds[0].revents & POLLIN))
            continue;
        const int fd = accept4(listener->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            addSession(fd, listener->tls, false);
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
            // Out of descriptors, most likely: wait instead of spinning.
            log("accept on " + listener->name + " failed: " + std::strerror(errno));
            // Polls the wake descriptor alone: a pending connection would end the wait at once,
            // while stop() still cuts the 100 ms short.
            poll(&fds[1], 1, 100);
        }
    }
}

std::shared_ptr<HubSession> HubSimulator::addSession(int fd, bool tls, bool outgoing)
{
    std::shared_ptr<HubSession> session;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Checked under the lock that stop() takes: after stop has collected
        // the sessions no new one may start.
        if (stopping) {
            close(fd);
            return nullptr;
        }
        SessionSetup setup;
        setup.id = nextSessionId++;
        setup.fd = fd;
        setup.outgoing = outgoing;
        setup.tls = tls ? tlsConfig : nullptr;
        setup.settings = sessionDefaults;
        setup.handlers = handlers;
        setup.log = logSink;
        session = std::make_shared<HubSession>(std::move(setup));
        allSessions.push_back(session);
        // Started under the lock, so stop() never collects a session that is listed but not yet
        // started.
        session->start();
    }
    sessionAdded.notify_all();
    return session;
}

void HubSimulator::log(const std::string& text) const
{
    LogSink sink;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The sink is copied and then called without the lock, so a slow sink does not hold up the
        // simulator. Callers must not hold the mutex.
        sink = logSink;
    }
    if (sink)
        sink(text);
}

} // namespace hubsim

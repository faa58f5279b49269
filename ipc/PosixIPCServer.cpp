#include "ipc/PosixIPCServer.h"

#include "ipc/IPCText.h"

#include <wx/log.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace {

unsigned long errorNumber(int error)
{
    return static_cast<unsigned long>(error);
}

} // namespace

constexpr std::chrono::seconds PosixIPCServer::requestDeadline;
constexpr std::chrono::milliseconds PosixIPCServer::pipeAnswerWindow;

PosixIPCServer::PosixIPCServer(Application* app, bool isService, IPCEngine* engine)
    : IPCServer(app, isService, engine), paths(ipcPaths()), access(IPCAccessRule::forThisProcess())
{
}

PosixIPCServer::~PosixIPCServer()
{
    if (started && !stopped)
        stop();
    if (stopEvent >= 0)
        close(stopEvent);
}

bool PosixIPCServer::stillOurs(const std::string& path, const struct stat& made)
{
    struct stat st {};
    return made.st_ino != 0 && lstat(path.c_str(), &st) == 0 && st.st_dev == made.st_dev && st.st_ino == made.st_ino;
}

bool PosixIPCServer::waitFor(int fd, short events, int timeoutMs)
{
    struct pollfd polled[2] = {{stopEvent, POLLIN, 0}, {fd, events, 0}};
    const nfds_t count = fd >= 0 ? 2 : 1;
    int ready;
    do {
        ready = poll(polled, count, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0 || polled[0].revents != 0)
        return false;
    return fd >= 0 && polled[1].revents != 0;
}

bool PosixIPCServer::start()
{
    if (started || stopped)
        return false;
    // An answer pipe whose client has just gone must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    stopEvent = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopEvent < 0) {
        wxLogError("IPC Server could not make its stop signal, error %lu (%s)", errorNumber(errno), strerror(errno));
        return false;
    }
    if (!preparePipe(paths.requestPipe, "IPC Server (mknod server pipe %s) failed, error %lu (%s)", requestPipeMade))
        return false;
    if (!preparePipe(paths.responsePipe, "IPC Server (mknod server response pipe %s) failed, error %lu (%s)",
                     responsePipeMade)) {
        const std::string requestPath = paths.requestPipe.utf8_string();
        if (stillOurs(requestPath, requestPipeMade))
            unlink(requestPath.c_str());
        return false;
    }
    started = true;
    fifoThread = std::thread(&PosixIPCServer::connectionThreadRoutine, this);
    answerThread = std::thread(&PosixIPCServer::pipeAnswerThreadRoutine, this);
    socketThread = std::thread(&PosixIPCServer::afLocalConnectionThreadRoutine, this);
    return true;
}

void PosixIPCServer::stop()
{
    if (stopped)
        return;
    stopped = true;
    // Unbinds the handlers, answers every waiting request "FAILED" and wakes
    // every waiter: no thread joined below waits for the main thread.
    IPCServer::stop();
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        queueCondition.notify_all();
    }
    if (stopEvent >= 0) {
        const uint64_t one = 1;
        if (write(stopEvent, &one, sizeof one) != sizeof one)
            wxLogError("IPC Server could not signal its threads to stop, error %lu (%s)", errorNumber(errno),
                       strerror(errno));
    }
    std::signal(SIGPIPE, SIG_IGN);
    if (fifoThread.joinable()) {
        // The reader's own wake-up: a newline, written only when a read end
        // is open, so that this never blocks.
        const int fd = open(paths.requestPipe.utf8_string().c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            if (write(fd, "\n", 1) < 0) {
                // The reader has gone already: nothing to wake.
            }
            close(fd);
        }
    }
    if (socketThread.joinable())
        socketThread.join();
    reapConnectionThreads(true);
    if (fifoThread.joinable())
        fifoThread.join();
    if (answerThread.joinable())
        answerThread.join();
}

size_t PosixIPCServer::writeAll(int fd, const std::string& bytes, Clock::time_point deadline, bool socket, int& error)
{
    size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = socket ? send(fd, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL)
                                 : write(fd, bytes.data() + written, bytes.size() - written);
        if (n > 0) {
            written += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left > 0 && waitFor(fd, POLLOUT, static_cast<int>(left)))
                continue;
            error = stopFlag ? ECANCELED : ETIMEDOUT;
            break;
        }
        error = n < 0 ? errno : EIO;
        break;
    }
    return written;
}

// ---------------------------------------------------------------------------
// Paths

bool PosixIPCServer::preparePipe(const wxString& path, const char* failureText, struct stat& made)
{
    const std::string file = path.utf8_string();
    const auto fail = [&](int error) {
        wxLogError(failureText, path, errorNumber(error), strerror(error));
        return false;
    };
    // Only our own pipe with no wider access may be taken over: anything
    // else at a fixed /tmp path may be another user's, or a link to a file
    // that opening the path would truncate.
    struct stat st {};
    bool reuse = false;
    if (lstat(file.c_str(), &st) == 0) {
        if (access.reusable(st, S_IFIFO))
            reuse = true;
        else if (access.owner != 0)
            return fail(EEXIST);
        else if (!removeIPCPath(file))
            return fail(errno);
    } else if (errno != ENOENT) {
        return fail(errno);
    }
    if (!reuse && mkfifo(file.c_str(), 0600) != 0)
        return fail(errno);
    // Modes are set here, whatever the process's file-creation mask says.
    if ((access.groupAccess && lchown(file.c_str(), 0, access.group) != 0)
        || chmod(file.c_str(), access.fileMode()) != 0 || lstat(file.c_str(), &made) != 0)
        return fail(errno);
    return true;
}

bool PosixIPCServer::prepareSocketDirectory(const std::string& directory, struct stat& made)
{
    struct stat st {};
    bool reuse = false;
    if (lstat(directory.c_str(), &st) == 0) {
        if (access.reusable(st, S_IFDIR)) {
            reuse = true;
        } else if (access.owner != 0) {
            errno = EEXIST;
            return false;
        } else if (!removeIPCPath(directory)) {
            return false;
        }
    } else if (errno != ENOENT) {
        return false;
    }
    if (!reuse && mkdir(directory.c_str(), 0700) != 0)
        return false;
    if (access.groupAccess && lchown(directory.c_str(), 0, access.group) != 0)
        return false;
    return chmod(directory.c_str(), access.directoryMode()) == 0 && lstat(directory.c_str(), &made) == 0;
}

int PosixIPCServer::openRequestPipe()
{
    // Non-blocking: the reader waits in poll, where stop reaches it.
    const int fd = open(paths.requestPipe.utf8_string().c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_dev != requestPipeMade.st_dev || st.st_ino != requestPipeMade.st_ino) {
        close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

// ---------------------------------------------------------------------------
// Named pipes

void PosixIPCServer::connectionThreadRoutine()
{
    int fd = openRequestPipe();
    if (fd < 0)
        wxLogError("IPC Server failed to open server pipe, error %lu (%s)", errorNumber(errno), strerror(errno));
    char buffer[4096];
    while (fd >= 0 && !stopFlag) {
        if (!waitFor(fd, POLLIN, -1))
            break;
        const Clock::time_point arrived = Clock::now();
        const Clock::time_point deadline = arrived + requestDeadline;
        // One line; the rest of what the writer sends is read and dropped.
        std::string line;
        bool lineComplete = false;
        bool ended = false;
        int readError = 0;
        while (!stopFlag) {
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n > 0) {
                if (!lineComplete) {
                    size_t take = static_cast<size_t>(n);
                    if (const void* newline = std::memchr(buffer, '\n', take)) {
                        take = static_cast<size_t>(static_cast<const char*>(newline) - buffer) + 1;
                        lineComplete = true;
                    }
                    if (line.size() + take >= maxRequestBytes) {
                        take = maxRequestBytes - line.size();
                        lineComplete = true;
                    }
                    line.append(buffer, take);
                }
                continue;
            }
            if (n == 0) {
                ended = true;
                break;
            }
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN) {
                readError = errno;
                break;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0)
                break;
            // In slices: the close of a writer that opened before this read
            // end is not reported by poll, only by the next read.
            waitFor(fd, POLLIN, static_cast<int>(std::min<long long>(left, 100)));
        }
        if (stopFlag)
            break;
        // A fresh read end: the old one reports the writer's close for ever.
        const int next = openRequestPipe();
        const int openError = errno;
        close(fd);
        fd = next;
        if (fd < 0)
            wxLogError("IPC Server failed to open server pipe, error %lu (%s)", errorNumber(openError),
                       strerror(openError));

        if (readError != 0 || (ended && line.empty())) {
            wxLogMessage("IPC Server fgets failed, error %lu (%s)", errorNumber(readError), strerror(readError));
            continue;
        }
        if (!ended) {
            wxLogMessage("IPC Server dropped a named-pipe request that did not end within %d seconds",
                         static_cast<int>(requestDeadline.count()));
            continue;
        }
        std::lock_guard<std::mutex> lock(queueMutex);
        if (queue.size() >= static_cast<size_t>(maxConnections)) {
            wxLogMessage("IPC Server dropped a named-pipe request: %d are waiting already", maxConnections);
            continue;
        }
        queue.push_back(PipeRequest{decodeIPCText(line), arrived});
        queueCondition.notify_all();
    }
    if (fd >= 0)
        close(fd);
    for (const auto& pipe : {std::make_pair(paths.requestPipe.utf8_string(), &requestPipeMade),
                             std::make_pair(paths.responsePipe.utf8_string(), &responsePipeMade)}) {
        if (stillOurs(pipe.first, *pipe.second))
            unlink(pipe.first.c_str());
    }
}

void PosixIPCServer::pipeAnswerThreadRoutine()
{
    for (;;) {
        PipeRequest next;
        {
            std::unique_lock<std::mutex> lock(queueMutex);
            queueCondition.wait(lock, [&] { return stopFlag || !queue.empty(); });
            if (stopFlag)
                return;
            next = queue.front();
            queue.pop_front();
        }
        const wxString answer = processRequest(next.text);
        if (stopFlag)
            return;
        deliverPipeAnswer(answer, next.arrived);
    }
}

void PosixIPCServer::deliverPipeAnswer(const wxString& answer, Clock::time_point arrived)
{
    const std::string path = paths.responsePipe.utf8_string();
    const Clock::time_point cutoff = arrived + pipeAnswerWindow;
    const auto dropped = [&] {
        const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - arrived).count();
        wxLogMessage("IPC Server dropped the answer to a named-pipe request that arrived %ld ms ago",
                     static_cast<long>(age));
    };
    // Opened only while its client reads: a client that gave up has closed
    // its end, and the next one opens its end only after its own request.
    int fd = -1;
    for (;;) {
        if (Clock::now() >= cutoff) {
            dropped();
            return;
        }
        fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0)
            break;
        if (errno != ENXIO) {
            wxLogMessage("IPC Server failed to open client pipe, error %lu (%s)", errorNumber(errno), strerror(errno));
            return;
        }
        waitFor(-1, 0, 5);
        if (stopFlag)
            return;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_dev != responsePipeMade.st_dev || st.st_ino != responsePipeMade.st_ino) {
        close(fd);
        wxLogMessage("IPC Server failed to open client pipe, error %lu (%s)", errorNumber(EPERM), strerror(EPERM));
        return;
    }

    std::string bytes = encodeIPCText(answer);
    bytes += '\x01';
    int error = 0;
    const size_t written = writeAll(fd, bytes, cutoff, false, error);
    if (written < bytes.size())
        wxLogMessage("IPC Server fwrite failed (%d bytes written, %d expected), error %lu (%s)",
                     static_cast<int>(written), static_cast<int>(bytes.size()), errorNumber(error), strerror(error));
    close(fd);
}

// ---------------------------------------------------------------------------
// Socket

void PosixIPCServer::afLocalConnectionThreadRoutine()
{
    const std::string directory = paths.socketDirectory.utf8_string();
    const std::string socketPath = paths.socketPath().utf8_string();
    const int listenSocket = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listenSocket < 0) {
        wxLogError("IPC Server AF_UNIX socket create failed, error %lu (%s)", errorNumber(errno), strerror(errno));
        return;
    }
    struct stat directoryMade {};
    bool haveDirectory = prepareSocketDirectory(directory, directoryMade);
    bool bound = false;
    if (!haveDirectory) {
        wxLogError("IPC Server bind AF_LOCAL socket failed, error %lu (%s)", errorNumber(errno), strerror(errno));
    } else {
        struct sockaddr_un address {};
        address.sun_family = AF_UNIX;
        int error = 0;
        if (socketPath.size() >= sizeof address.sun_path) {
            error = ENAMETOOLONG;
        } else {
            std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
            // A socket left by a server that was killed.
            unlink(socketPath.c_str());
            if (bind(listenSocket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
                error = errno;
            } else {
                bound = true;
                // No wider than the rule, whatever the file-creation mask made it.
                if ((access.groupAccess && lchown(socketPath.c_str(), 0, access.group) != 0)
                    || chmod(socketPath.c_str(), access.fileMode()) != 0)
                    error = errno;
            }
        }
        if (error != 0) {
            wxLogError("IPC Server bind AF_LOCAL socket failed, error %lu (%s)", errorNumber(error), strerror(error));
        } else if (listen(listenSocket, 5) != 0) {
            wxLogError("IPC Server listen AF_LOCAL socket failed, error %lu (%s)", errorNumber(errno), strerror(errno));
        } else {
            while (waitFor(listenSocket, POLLIN, -1)) {
                const int connection = accept4(listenSocket, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (connection >= 0) {
                    acceptConnection(connection);
                    continue;
                }
                if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED)
                    continue;
                wxLogMessage("IPC Server accept AF_LOCAL socket failed, error %lu (%s)", errorNumber(errno),
                             strerror(errno));
                // Out of descriptors and the like: no busy loop.
                waitFor(-1, 0, 100);
            }
        }
    }
    // Shut down before the close, which alone would not end a blocked accept.
    shutdown(listenSocket, SHUT_RDWR);
    close(listenSocket);
    if (bound)
        unlink(socketPath.c_str());
    if (haveDirectory && stillOurs(directory, directoryMade))
        rmdir(directory.c_str());
}

void PosixIPCServer::acceptConnection(int connection)
{
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    if (!peerCredentials(connection, uid, gid, groups) || !access.allowsPeer(uid, gid, groups)) {
        wxLogWarning("IPC Server refused a local connection of user %lu", static_cast<unsigned long>(uid));
        close(connection);
        return;
    }
    reapConnectionThreads(false);
    std::lock_guard<std::mutex> lock(connectionsMutex);
    if (connections.size() >= static_cast<size_t>(maxConnections)) {
        wxLogMessage("IPC Server closed a local connection: %d connections are served already", maxConnections);
        close(connection);
        return;
    }
    connections.emplace_back();
    ConnectionThread* slot = &connections.back();
    slot->thread = std::thread([this, connection, slot] {
        afSocketHandlerThreadRoutine(connection);
        std::lock_guard<std::mutex> done(connectionsMutex);
        slot->finished = true;
    });
}

void PosixIPCServer::reapConnectionThreads(bool all)
{
    std::list<ConnectionThread> ended;
    {
        std::lock_guard<std::mutex> lock(connectionsMutex);
        for (auto it = connections.begin(); it != connections.end();) {
            if (all || it->finished)
                ended.splice(ended.end(), connections, it++);
            else
                ++it;
        }
    }
    for (ConnectionThread& slot : ended)
        slot.thread.join();
}

void PosixIPCServer::afSocketHandlerThreadRoutine(int connection)
{
    // No per-socket SIGPIPE option here: every send says MSG_NOSIGNAL.
    const Clock::time_point deadline = Clock::now() + requestDeadline;
    std::string request;
    char buffer[4096];
    for (bool complete = false; !complete;) {
        const ssize_t n = recv(connection, buffer, sizeof buffer, 0);
        if (n > 0) {
            const void* end = std::memchr(buffer, '\x04', static_cast<size_t>(n));
            const size_t take = end != nullptr ? static_cast<size_t>(static_cast<const char*>(end) - buffer)
                                               : static_cast<size_t>(n);
            request.append(buffer, take);
            if (request.size() > maxRequestBytes) {
                wxLogMessage("IPC Server closed a local connection: its request is longer than %d bytes",
                             static_cast<int>(maxRequestBytes));
                close(connection);
                return;
            }
            complete = end != nullptr;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 || errno != EAGAIN) {
            // Closed before its 0x04: nothing to answer.
            close(connection);
            return;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || !waitFor(connection, POLLIN, static_cast<int>(left))) {
            if (!stopFlag)
                wxLogMessage("IPC Server closed a local connection: no complete request within %d seconds",
                             static_cast<int>(requestDeadline.count()));
            close(connection);
            return;
        }
    }

    // Non-ASCII texts arrive as the client sent them, in UTF-8.
    const std::string answer = encodeIPCText(processRequest(decodeIPCText(request)));
    int error = 0;
    const size_t sent = writeAll(connection, answer, Clock::now() + requestDeadline, true, error);
    if (sent < answer.size())
        wxLogMessage("Failed to write ipc local response, %lu (%s)", errorNumber(error), strerror(error));
    close(connection);
}

#include "ipc/IPCClient.h"

#include "ipc/IPCAccess.h"
#include "ipc/IPCPaths.h"
#include "ipc/IPCText.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::atomic<bool> useSocketTransport{false};

// How long a pipe client waits, for its turn and for its answer each.
constexpr milliseconds pipeWait(4000);
// A request that no server has taken from the pipe after this long found
// no server: pipes left behind by one that was killed. Generous, since a
// live server on a loaded machine may take a while to reach its read.
constexpr milliseconds unreadRequestLimit(3000);

const char* const noResponse = "No response from IPC server";
const char* const timeoutText = "IPC client timeout waiting for server...";

wxString errnoText(const char* format, int error)
{
    return wxString::Format(format, static_cast<unsigned long>(error), strerror(error));
}

int remainingMs(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

class ScopedFd {
public:
    explicit ScopedFd(int fd = -1) : fd(fd) {}
    ~ScopedFd() { reset(); }
    ScopedFd(const ScopedFd&) = delete;
    ScopedFd& operator=(const ScopedFd&) = delete;
    int get() const { return fd; }
    void reset(int other = -1)
    {
        if (fd >= 0)
            close(fd);
        fd = other;
    }

private:
    int fd;
};

// The object at path, opened without following links, is the trusted one
// that lstat showed.
bool openTrusted(const std::string& path, int flags, const struct stat& seen, ScopedFd& out)
{
    out.reset(open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
    if (out.get() < 0)
        return false;
    struct stat st {};
    if (fstat(out.get(), &st) != 0 || st.st_dev != seen.st_dev || st.st_ino != seen.st_ino) {
        out.reset();
        errno = EPERM;
        return false;
    }
    return true;
}

bool sendOverPipes(const wxString& request, wxString& answer, wxString& error)
{
    const IPCPaths paths = ipcPaths();
    const std::string requestPath = paths.requestPipe.utf8_string();
    const std::string responsePath = paths.responsePipe.utf8_string();
    const auto start = Clock::now();

    struct stat requestStat {};
    if (lstat(requestPath.c_str(), &requestStat) != 0) {
        if (errno == ENOENT)
            error = "An existing client is not running. Start the client first so it can be connected to";
        else
            error = errnoText("IPC stat failed, error %lu (%s)", errno);
        return false;
    }
    // Whoever made the pipes while no server ran would read this request
    // (device passwords among them) and could answer anything.
    struct stat responseStat {};
    if (!trustedByClient(requestStat, S_IFIFO) || lstat(responsePath.c_str(), &responseStat) != 0
        || !trustedByClient(responseStat, S_IFIFO)) {
        error = noResponse;
        return false;
    }

    // Clients take turns: the lock is held for the whole exchange, so an
    // answer only ever reaches the client whose request it answers. The
    // lock is taken on a read end, which never blocks to open.
    ScopedFd lock;
    if (!openTrusted(requestPath, O_RDONLY | O_NONBLOCK, requestStat, lock)) {
        error = noResponse;
        return false;
    }
    const auto lockDeadline = start + pipeWait;
    while (flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            error = errnoText("IPC stat failed, error %lu (%s)", errno);
            return false;
        }
        if (Clock::now() >= lockDeadline) {
            error = timeoutText;
            return false;
        }
        std::this_thread::sleep_for(milliseconds(5));
    }

    // Opening never blocks: the lock's own read end is a reader.
    ScopedFd writer;
    if (!openTrusted(requestPath, O_WRONLY | O_NONBLOCK, requestStat, writer)) {
        error = noResponse;
        return false;
    }
    const std::string bytes = encodeIPCText(request);
    size_t written = 0;
    const auto writeDeadline = Clock::now() + pipeWait;
    while (written < bytes.size()) {
        const ssize_t n = write(writer.get(), bytes.data() + written, bytes.size() - written);
        if (n > 0) {
            written += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN && remainingMs(writeDeadline) > 0) {
            struct pollfd p {writer.get(), POLLOUT, 0};
            poll(&p, 1, std::min(remainingMs(writeDeadline), 100));
            continue;
        }
        const int saved = n < 0 ? errno : EAGAIN;
        error = wxString::Format("IPC client write request failed (%d bytes written, %d expected), error %lu (%s)",
                                 static_cast<int>(written), static_cast<int>(bytes.size()),
                                 static_cast<unsigned long>(saved), strerror(saved));
        return false;
    }
    writer.reset(); // the end of the request
    const auto writtenAt = Clock::now();

    ScopedFd reader;
    if (!openTrusted(responsePath, O_RDONLY | O_NONBLOCK, responseStat, reader)) {
        error = errnoText("IPC client, server response open failed, error %lu (%s)", errno);
        return false;
    }

    // Waits for readability for the whole time, however the answer comes
    // in: a large one arrives in many pieces.
    const auto deadline = writtenAt + pipeWait;
    std::string data;
    char buffer[65536];
    for (;;) {
        struct pollfd p {reader.get(), POLLIN, 0};
        const int timeout = std::min(remainingMs(deadline), 100);
        const int ready = poll(&p, 1, timeout);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0) {
            int unread = 0;
            if (data.empty() && Clock::now() - writtenAt >= unreadRequestLimit
                && ioctl(lock.get(), FIONREAD, &unread) == 0 && unread > 0) {
                error = noResponse;
                return false;
            }
            if (remainingMs(deadline) == 0) {
                error = timeoutText;
                return false;
            }
            continue;
        }
        if (ready < 0 || (p.revents & (POLLIN | POLLHUP)) == 0) {
            error = "IPC client unknown error";
            return false;
        }
        const ssize_t n = read(reader.get(), buffer, sizeof buffer);
        if (n > 0) {
            data.append(buffer, static_cast<size_t>(n));
            if (data.back() == '\x01') {
                data.pop_back();
                answer = decodeIPCText(data);
                return true;
            }
            continue;
        }
        if (n == 0) {
            // The server's writer of the previous answer may close after this
            // read end joined the pipe: that end of nothing is not the end of
            // this answer, which has not begun.
            if (data.empty()) {
                std::this_thread::sleep_for(milliseconds(2));
                continue;
            }
            error = "Error, IPC pipe was broken before finishing read";
            return false;
        }
        if (errno == EAGAIN || errno == EINTR)
            continue;
        error = errnoText("IPC read failed, error %lu (%s)", errno);
        return false;
    }
}

bool sendOverSocket(const wxString& request, wxString& answer, wxString& error)
{
    const IPCPaths paths = ipcPaths();
    const std::string directory = paths.socketDirectory.utf8_string();
    const std::string socketPath = paths.socketPath().utf8_string();
    const char* const connectError = "IPC client AF_UNIX connect error %lu (%s)";

    ScopedFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
        error = errnoText("IPC client AF_UNIX socket error %lu (%s)", errno);
        return false;
    }
    // Only a directory of root or of this user can hold a server that may
    // be trusted; another user's socket would receive the request.
    struct stat st {};
    if (lstat(directory.c_str(), &st) != 0) {
        error = errnoText(connectError, errno);
        return false;
    }
    if (!trustedByClient(st, S_IFDIR)) {
        error = errnoText(connectError, EPERM);
        return false;
    }
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof address.sun_path) {
        error = errnoText(connectError, ENAMETOOLONG);
        return false;
    }
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        error = errnoText(connectError, errno);
        return false;
    }
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    if (!peerCredentials(fd.get(), uid, gid, groups) || (uid != 0 && uid != geteuid())) {
        error = errnoText(connectError, EPERM);
        return false;
    }

    std::string bytes = encodeIPCText(request);
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = send(fd.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = errnoText("IPC AF_UNIX client write error %lu (%s)", n < 0 ? errno : EPIPE);
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    const char delimiter = '\x04';
    ssize_t n;
    do {
        n = send(fd.get(), &delimiter, 1, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n != 1) {
        error = errnoText("IPC AF_UNIX client writing delim error %lu (%s)", n < 0 ? errno : EPIPE);
        return false;
    }

    // The answer runs to the end of the connection; a failing receive ends
    // it the same way.
    std::string data;
    char buffer[65536];
    for (;;) {
        const ssize_t got = recv(fd.get(), buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        data.append(buffer, static_cast<size_t>(got));
    }
    answer = decodeIPCText(data);
    return true;
}

} // namespace

void setIPCUseSocket(bool useSocket)
{
    useSocketTransport = useSocket;
}

bool sendIPCRequest(const wxString& request, wxString& answer, wxString& error)
{
    return useSocketTransport ? sendOverSocket(request, answer, error) : sendOverPipes(request, answer, error);
}

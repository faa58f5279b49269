#include "ipc/IPCClient.h"

#include "engine/ProductInfo.h"
#include "ipc/IPCAccess.h"
#include "ipc/IPCLock.h"
#include "ipc/IPCPaths.h"
#include "ipc/IPCText.h"
#include "ipc/PosixIPCServer.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::atomic<bool> useSocketTransport{false};

// How long a pipe client waits for its turn and for its request to go in,
// and then for its answer.
constexpr milliseconds requestWait(4000);
constexpr milliseconds answerWait(4000);
static_assert(requestWait + answerWait <= IPCTurn::longestLease, "a turn's lease covers the whole exchange");
// The server writes a pipe answer only within its window after it read the
// request, at most one poll of a reader short of descriptors after the
// client wrote it: by then the client's turn has not been passed over, so
// the answer cannot reach the next client.
static_assert(PosixIPCServer::pipeAnswerWindow + PosixIPCServer::staleReaderPoll < answerWait + IPCTurn::leaseGrace,
              "a pipe answer is written while its client's turn still holds");

const char* const noResponse = "No response from IPC server";
const char* const timeoutText = "IPC client timeout waiting for server...";
// Far above any report a service makes; a peer that streams without end
// must not take the memory or hold the caller past its deadline.
constexpr size_t maxAnswerBytes = size_t(64) << 20;
const char* const tooLongText = "IPC client answer longer than 67108864 bytes";

constexpr milliseconds defaultSocketTimeout(30000);
std::atomic<long long> socketTimeoutForTests{0};

// The instance at the paths is that user's: its socket folder and its
// request pipe are. (What another user put at one path while root's server
// made it again is not.)
bool instanceOf(const IPCPaths& paths, uid_t user)
{
    struct stat folder {};
    struct stat pipe {};
    return lstat(paths.socketDirectory.utf8_string().c_str(), &folder) == 0 && S_ISDIR(folder.st_mode)
           && folder.st_uid == user && lstat(paths.requestPipe.utf8_string().c_str(), &pipe) == 0
           && S_ISFIFO(pipe.st_mode) && pipe.st_uid == user;
}

// Why the object of type at a path of the link could not be used (error:
// what the system said, 0 when the client itself did not trust seen, which
// is null when nothing was seen). Refused only when a running instance's
// link is closed to this user: the system refused access to what root or
// this user made there, or what is there belongs to another user whose
// instance it is. Else Absent when nothing listens at the socket path, and
// Failed while something does: the path is gone or replaced amid its making
// again, or another user put something there.
IPCFailure causeOf(const IPCPaths& paths, int error, const struct stat* seen, mode_t type)
{
    if (!socketListening(paths.socketPath().utf8_string()))
        return IPCFailure::Absent;
    const bool ours = seen == nullptr || seen->st_uid == 0 || seen->st_uid == geteuid();
    if (error == EACCES && ours)
        return IPCFailure::Refused;
    if (error == 0 && seen != nullptr && !ours && (seen->st_mode & S_IFMT) == type && instanceOf(paths, seen->st_uid))
        return IPCFailure::Refused;
    return IPCFailure::Failed;
}

// For a user that a running instance's link refused: who may use it, by
// the owner and mode of its object at a path (the server made it).
wxString linkOpenTo(uid_t owner, mode_t mode)
{
    const char* const readme = "see \"Who may use it\" in the README";
    if (owner != 0)
        return wxString::Format("Only the user it runs as may use it; %s.", readme);
    // The server opens its paths to a group only to that one.
    if ((mode & 0060) != 0)
        return wxString::Format("Root and the members of the group %s may use it (a member added since logging in "
                                "must log in again); %s.",
                                ipcGroupName, readme);
    return wxString::Format("Only root may use it, and the members of a group %s if that group exists when the "
                            "service starts; %s.",
                            ipcGroupName, readme);
}

// What the pipe client tells a user whom the link refused.
wxString refusalText(uid_t owner, const wxString& who)
{
    if (owner != 0)
        return wxString::Format("The running %s instance belongs to another user, and its IPC link is not open to "
                                "this user. %s",
                                kProductTitle, who);
    return wxString::Format("The running %s service's IPC link is not open to this user. %s", kProductTitle, who);
}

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
    out.reset(openExpected(path, flags, seen));
    return out.get() >= 0;
}

// Writes to a pipe whose reader may go away: such a write fails with EPIPE
// instead of raising SIGPIPE, which would end a command-line run.
class SigPipeBlocked {
public:
    SigPipeBlocked()
    {
        sigset_t pipeOnly;
        sigemptyset(&pipeOnly);
        sigaddset(&pipeOnly, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
        sigset_t pending;
        sigpending(&pending);
        pendingBefore = sigismember(&pending, SIGPIPE) == 1;
    }
    ~SigPipeBlocked()
    {
        sigset_t pending;
        sigpending(&pending);
        if (!pendingBefore && sigismember(&pending, SIGPIPE) == 1) {
            sigset_t pipeOnly;
            sigemptyset(&pipeOnly);
            sigaddset(&pipeOnly, SIGPIPE);
            const struct timespec now {0, 0};
            while (sigtimedwait(&pipeOnly, nullptr, &now) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
    SigPipeBlocked(const SigPipeBlocked&) = delete;
    SigPipeBlocked& operator=(const SigPipeBlocked&) = delete;

private:
    sigset_t previous;
    bool pendingBefore = false;
};

// A socket of root's or this user's, in a folder of theirs (nobody else
// could have put it there), takes connections. Asked by connecting, which
// finds the path as this process sees it: the kernel's table of listening
// sockets also lists those of other mount namespaces (a private /tmp).
bool ourSocketAccepts(const IPCPaths& paths)
{
    const std::string socketPath = paths.socketPath().utf8_string();
    struct stat directory {};
    struct stat socketFile {};
    struct sockaddr_un address {};
    if (lstat(paths.socketDirectory.utf8_string().c_str(), &directory) != 0 || !trustedByClient(directory, S_IFDIR)
        || lstat(socketPath.c_str(), &socketFile) != 0 || !trustedByClient(socketFile, S_IFSOCK)
        || socketPath.size() >= sizeof address.sun_path)
        return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    const ScopedFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    // A full backlog is a server that is busy, not one that is gone.
    return fd.get() >= 0
           && (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0
               || errno == EAGAIN || errno == EINPROGRESS);
}

// The instance lock of the lock file open as fd is held: a server lives.
bool serverHoldsLock(int fd)
{
    bool held = false;
    return ipcLockHeld(fd, IPCLockByte::Instance, held) && held;
}

// One exchange over the named pipes. Its one deadline bounds it whole and is
// its turn's lease: the request must be in answerWait before it, and once it
// is, the deadline comes answerWait after the request at the latest.
class PipeExchange {
public:
    PipeExchange(wxString& answer, wxString& error, IPCFailure& failure, wxString& whoMayUse)
        : answer(answer), error(error), failure(failure), whoMayUse(whoMayUse), paths(ipcPaths()),
          requestPath(paths.requestPipe.utf8_string()), responsePath(paths.responsePipe.utf8_string()),
          lockPath(paths.lockFile().utf8_string()), deadline(Clock::now() + requestWait + answerWait)
    {
    }

    bool run(const wxString& request)
    {
        return takeTurnInLockFileAtPath() && writeRequest(encodeIPCText(request)) && readAnswer();
    }

private:
    bool fail(IPCFailure cause, const wxString& text)
    {
        failure = cause;
        error = text;
        return false;
    }
    // refusedBy: what the server made that this user may not use, told
    // when the cause is that a running instance refused this user.
    bool noServer(IPCFailure cause, const struct stat* refusedBy = nullptr)
    {
        if (cause != IPCFailure::Refused || refusedBy == nullptr)
            return fail(cause, noResponse);
        whoMayUse = linkOpenTo(refusedBy->st_uid, refusedBy->st_mode);
        return fail(cause, refusalText(refusedBy->st_uid, whoMayUse));
    }
    // The object of type at a path could not be used (causeOf).
    bool notUsable(int error, const struct stat* seen, mode_t type)
    {
        return noServer(causeOf(paths, error, seen, type), seen);
    }
    bool timedOut() { return fail(IPCFailure::TimedOut, timeoutText); }
    bool serverReading() const
    {
        bool reading = false;
        return ipcLockHeld(lock.get(), IPCLockByte::Reading, reading) && reading;
    }

    bool findServer();
    bool takeTurn();
    // findServer and takeTurn, again while the lock file in which the turn
    // was taken is no longer the one at its path.
    bool takeTurnInLockFileAtPath();
    void dropStaleAnswer();
    bool writeRequest(const std::string& bytes);
    bool readAnswer();

    wxString& answer;
    wxString& error;
    IPCFailure& failure;
    wxString& whoMayUse;
    const IPCPaths paths;
    const std::string requestPath;
    const std::string responsePath;
    const std::string lockPath;
    Clock::time_point deadline;
    struct stat requestStat {};
    struct stat responseStat {};
    ScopedFd lock;
    std::unique_ptr<IPCTurn> turn; // given up before the lock file closes
    bool passedOver = false;
};

bool PipeExchange::findServer()
{
    if (lstat(requestPath.c_str(), &requestStat) != 0) {
        if (errno == ENOENT)
            return fail(IPCFailure::Absent,
                        "An existing client is not running. Start the client first so it can be connected to");
        const int saved = errno;
        return fail(saved == EACCES ? causeOf(paths, saved, nullptr, S_IFIFO) : IPCFailure::Failed,
                    errnoText("IPC stat failed, error %lu (%s)", saved));
    }
    // Whoever made the pipes while no server ran would read this request
    // (device passwords among them) and could answer anything. They are
    // used only beside a lock file of root's or this user's that a live
    // server holds (it made them), and a lock file with a second name is
    // none: what a client writes there would reach another file.
    struct stat lockStat {};
    if (!ownedByRootOrClient(requestStat, S_IFIFO))
        return notUsable(0, &requestStat, S_IFIFO);
    if (lstat(responsePath.c_str(), &responseStat) != 0)
        return notUsable(errno, nullptr, S_IFIFO);
    if (!ownedByRootOrClient(responseStat, S_IFIFO))
        return notUsable(0, &responseStat, S_IFIFO);
    if (lstat(lockPath.c_str(), &lockStat) != 0)
        return notUsable(errno, nullptr, S_IFREG);
    if (!trustedByClient(lockStat, S_IFREG))
        return notUsable(0, &lockStat, S_IFREG);
    if (!openTrusted(lockPath, O_RDWR | O_NONBLOCK, lockStat, lock))
        return notUsable(errno, &lockStat, S_IFREG);
    // Pipes left behind by a server that was killed: nothing is written, so
    // that no later server runs this request.
    if (!serverHoldsLock(lock.get()))
        return noServer(IPCFailure::Absent);
    turn = std::make_unique<IPCTurn>(lock.get());
    return true;
}

bool PipeExchange::takeTurn()
{
    // Clients take turns for the whole exchange: while one waits for its
    // answer no other request enters the pipe, so the server can tell that
    // an answer whose request has a successor has lost its client.
    while (!turn->tryTake(deadline, passedOver)) {
        if (errno != EAGAIN) {
            const int saved = errno;
            return fail(IPCFailure::Failed, wxString::Format("IPC client could not take its turn on %s, error %lu (%s)",
                                                             wxString::FromUTF8(lockPath),
                                                             static_cast<unsigned long>(saved), strerror(saved)));
        }
        if (Clock::now() >= deadline - answerWait)
            return timedOut();
        std::this_thread::sleep_for(milliseconds(5));
    }
    return true;
}

bool PipeExchange::takeTurnInLockFileAtPath()
{
    // A turn counts only in the lock file that its path names. The server
    // gives the turns of one that it replaced free again once no holder
    // there may act: a client that opened that one before would then take
    // a turn beside a holder in the new one, and both would write requests
    // and read answers at once. Such a client starts over.
    for (;;) {
        if (!findServer() || !takeTurn())
            return false;
        struct stat opened {};
        struct stat atPath {};
        if (fstat(lock.get(), &opened) == 0 && lstat(lockPath.c_str(), &atPath) == 0 && sameObject(opened, atPath))
            return true;
        turn.reset(); // given up before findServer closes its lock file
        if (Clock::now() >= deadline - answerWait)
            return timedOut();
    }
}

void PipeExchange::dropStaleAnswer()
{
    // The answer of a client that was passed over may wait in the pipe,
    // which that client still holds open: it is nobody's now.
    ScopedFd stale;
    if (!openTrusted(responsePath, O_RDONLY | O_NONBLOCK, responseStat, stale))
        return;
    char buffer[65536];
    while (read(stale.get(), buffer, sizeof buffer) > 0) {
    }
}

bool PipeExchange::writeRequest(const std::string& bytes)
{
    if (passedOver)
        dropStaleAnswer();
    // What a program outside our turns writes would reach the server with
    // this request and be taken for one with it: the request goes in once
    // the pipe is empty and the server is amid no other request. Meanwhile
    // no writer is held open, which would keep the server from seeing the
    // end of a request that ends when its writer closes.
    const Clock::time_point requestBy = deadline - answerWait;
    ScopedFd writer;
    for (;;) {
        if (!serverReading()) {
            if (!openTrusted(requestPath, O_WRONLY | O_NONBLOCK, requestStat, writer)) {
                // ENXIO: nobody reads the pipe. The server is ending, or its
                // reader has gone.
                if (errno != ENXIO)
                    return notUsable(errno, &requestStat, S_IFIFO);
                return noServer(serverHoldsLock(lock.get()) ? IPCFailure::Failed : IPCFailure::Absent);
            }
            int unread = 0;
            if (ioctl(writer.get(), FIONREAD, &unread) == 0 && unread == 0 && !serverReading())
                break;
            writer.reset();
        }
        if (Clock::now() >= requestBy)
            return timedOut();
        std::this_thread::sleep_for(milliseconds(5));
    }
    // Looked at again just before: a client stopped and resumed past its
    // time writes nothing into the exchange of the client that came after.
    if (Clock::now() >= requestBy)
        return timedOut();
    const SigPipeBlocked quiet;
    size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = write(writer.get(), bytes.data() + written, bytes.size() - written);
        if (n > 0) {
            written += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN && remainingMs(requestBy) > 0) {
            struct pollfd p {writer.get(), POLLOUT, 0};
            poll(&p, 1, std::min(remainingMs(requestBy), 100));
            continue;
        }
        const int saved = n < 0 ? errno : EAGAIN;
        return fail(IPCFailure::Failed,
                    wxString::Format("IPC client write request failed (%d bytes written, %d expected), error %lu (%s)",
                                     static_cast<int>(written), static_cast<int>(bytes.size()),
                                     static_cast<unsigned long>(saved), strerror(saved)));
    }
    writer.reset(); // the end of the request
    deadline = std::min(deadline, Clock::now() + answerWait);
    turn->shorten(deadline);
    return true;
}

bool PipeExchange::readAnswer()
{
    ScopedFd reader;
    if (!openTrusted(responsePath, O_RDONLY | O_NONBLOCK, responseStat, reader))
        return fail(IPCFailure::Failed, errnoText("IPC client, server response open failed, error %lu (%s)", errno));
    // Waits for readability for the whole time, however the answer comes
    // in: a large one arrives in many pieces.
    std::string data;
    char buffer[65536];
    for (;;) {
        struct pollfd p {reader.get(), POLLIN, 0};
        const int ready = poll(&p, 1, std::min(remainingMs(deadline), 100));
        // Looked at before every read: a client stopped and resumed past its
        // time reads nothing of the answer of the client that came after.
        if (Clock::now() >= deadline)
            return timedOut();
        if (ready == 0 || (ready < 0 && errno == EINTR))
            continue;
        if (ready < 0 || (p.revents & (POLLIN | POLLHUP)) == 0)
            return fail(IPCFailure::Failed, "IPC client unknown error");
        const ssize_t n = read(reader.get(), buffer, sizeof buffer);
        if (n > 0) {
            data.append(buffer, static_cast<size_t>(n));
            // The first 0x01 ends the answer: what follows is not part of it.
            const size_t end = data.find('\x01', data.size() - static_cast<size_t>(n));
            if (end != std::string::npos) {
                data.resize(end);
                answer = decodeIPCText(data);
                return true;
            }
            if (data.size() > maxAnswerBytes)
                return fail(IPCFailure::Failed, tooLongText);
            continue;
        }
        if (n == 0) {
            // A server writer that closed without writing (an answer it
            // dropped) or one of a previous answer that closed after this
            // read end joined: the end of nothing is not the end of this
            // answer, which has not begun.
            if (data.empty()) {
                std::this_thread::sleep_for(milliseconds(2));
                continue;
            }
            return fail(IPCFailure::Failed, "Error, IPC pipe was broken before finishing read");
        }
        if (errno == EAGAIN || errno == EINTR)
            continue;
        return fail(IPCFailure::Failed, errnoText("IPC read failed, error %lu (%s)", errno));
    }
}

// How a wait for a descriptor ended.
enum class Wait { Ready, TimedOut, Cancelled, Failed };

// Waits until fd is ready for events, the deadline passes or cancelFd (when
// not -1) becomes readable. An fd of -1 only waits.
Wait waitFor(int fd, short events, Clock::time_point deadline, int cancelFd)
{
    for (;;) {
        struct pollfd polled[2] = {{fd, events, 0}, {cancelFd, POLLIN, 0}};
        const int ready = poll(polled, cancelFd >= 0 ? 2 : 1, remainingMs(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return Wait::Failed;
        if (cancelFd >= 0 && polled[1].revents != 0)
            return Wait::Cancelled;
        if (ready == 0)
            return Wait::TimedOut;
        return Wait::Ready;
    }
}

bool sendOverSocket(const wxString& request, wxString& answer, wxString& error, IPCExchange& exchange)
{
    milliseconds bound = ipcSocketTimeout();
    if (exchange.timeout.count() > 0 && exchange.timeout < bound)
        bound = exchange.timeout;
    const auto deadline = Clock::now() + bound;
    const IPCPaths paths = ipcPaths();
    const std::string directory = paths.socketDirectory.utf8_string();
    const std::string socketPath = paths.socketPath().utf8_string();
    const char* const connectError = "IPC client AF_UNIX connect error %lu (%s)";
    const auto fail = [&](IPCFailure failure, const wxString& text) {
        exchange.failure = failure;
        error = text;
        return false;
    };
    // A running instance refused this user: the owner and mode of what it
    // made say who may use it.
    const auto failRefused = [&](IPCFailure failure, const wxString& text, uid_t owner, mode_t mode) {
        if (failure == IPCFailure::Refused)
            exchange.whoMayUse = linkOpenTo(owner, mode);
        return fail(failure, text);
    };
    const auto waitFailed = [&](Wait wait, const char* format) {
        if (wait == Wait::TimedOut)
            return fail(IPCFailure::TimedOut, timeoutText);
        if (wait == Wait::Cancelled)
            return fail(IPCFailure::Cancelled, "IPC exchange cancelled");
        return fail(IPCFailure::Failed, errnoText(format, errno));
    };

    ScopedFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0)
        return fail(IPCFailure::Failed, errnoText("IPC client AF_UNIX socket error %lu (%s)", errno));
    // Only a directory of root or of this user can hold a server that may
    // be trusted; another user's socket would receive the request.
    struct stat st {};
    if (lstat(directory.c_str(), &st) != 0) {
        const int saved = errno;
        return fail(saved == ENOENT ? IPCFailure::Absent : causeOf(paths, saved, nullptr, S_IFDIR),
                    errnoText(connectError, saved));
    }
    if (!trustedByClient(st, S_IFDIR))
        return failRefused(causeOf(paths, 0, &st, S_IFDIR), errnoText(connectError, EPERM), st.st_uid, st.st_mode);
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof address.sun_path)
        return fail(IPCFailure::Failed, errnoText(connectError, ENAMETOOLONG));
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    for (;;) {
        if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
            break;
        const int saved = errno;
        if (saved == EINTR)
            continue;
        if (saved == EINPROGRESS) {
            const Wait wait = waitFor(fd.get(), POLLOUT, deadline, exchange.cancelFd);
            if (wait != Wait::Ready)
                return waitFailed(wait, connectError);
            int result = 0;
            socklen_t length = sizeof result;
            if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &result, &length) != 0)
                result = errno;
            if (result == 0)
                break;
            errno = result;
            continue;
        }
        if (saved == EAGAIN) {
            // A server that takes no connections fills its backlog; it may
            // still catch up before the deadline.
            const Wait wait = waitFor(-1, 0, std::min(deadline, Clock::now() + milliseconds(20)), exchange.cancelFd);
            if (wait == Wait::Cancelled || Clock::now() >= deadline)
                return waitFailed(wait == Wait::Cancelled ? wait : Wait::TimedOut, connectError);
            continue;
        }
        IPCFailure failure = IPCFailure::Failed;
        if (saved == ENOENT || saved == ECONNREFUSED)
            failure = IPCFailure::Absent;
        else if (saved == EACCES)
            failure = causeOf(paths, saved, &st, S_IFDIR);
        return failRefused(failure, errnoText(connectError, saved), st.st_uid, st.st_mode);
    }
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    pid_t pid = 0;
    if (!peerCredentials(fd.get(), uid, gid, groups, &pid) || (uid != 0 && uid != geteuid()))
        return failRefused(IPCFailure::Refused, errnoText(connectError, EPERM), uid, 0);
    exchange.serverPid = pid;

    std::string bytes = encodeIPCText(request);
    bytes.push_back('\x04');
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = send(fd.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            const Wait wait = waitFor(fd.get(), POLLOUT, deadline, exchange.cancelFd);
            if (wait != Wait::Ready)
                return waitFailed(wait, "IPC AF_UNIX client write error %lu (%s)");
            continue;
        }
        const int saved = n < 0 ? errno : EPIPE;
        // The last byte is the delimiter.
        const char* format = sent + 1 < bytes.size() ? "IPC AF_UNIX client write error %lu (%s)"
                                                     : "IPC AF_UNIX client writing delim error %lu (%s)";
        return fail(IPCFailure::Failed, errnoText(format, saved));
    }

    // The answer runs to the end of the connection; a failing receive ends
    // it the same way.
    std::string data;
    char buffer[65536];
    for (;;) {
        const ssize_t got = recv(fd.get(), buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && errno == EAGAIN) {
            const Wait wait = waitFor(fd.get(), POLLIN, deadline, exchange.cancelFd);
            if (wait == Wait::Ready)
                continue;
            if (wait == Wait::Failed)
                break;
            return waitFailed(wait, "");
        }
        if (got <= 0)
            break;
        data.append(buffer, static_cast<size_t>(got));
        if (data.size() > maxAnswerBytes)
            return fail(IPCFailure::Failed, tooLongText);
        // A peer that never pauses is held to the deadline and the cancel too.
        const Wait now = waitFor(-1, 0, Clock::now(), exchange.cancelFd);
        if (now == Wait::Cancelled || Clock::now() >= deadline)
            return waitFailed(now == Wait::Cancelled ? now : Wait::TimedOut, "");
    }
    answer = decodeIPCText(data);
    return true;
}

} // namespace

void setIPCUseSocket(bool useSocket)
{
    useSocketTransport = useSocket;
}

std::chrono::milliseconds ipcSocketTimeout()
{
    static const milliseconds configured = [] {
        const char* text = std::getenv("QX_IPC_SOCKET_TIMEOUT_MS");
        const long value = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
        // Held to a day: a bound that overflows the clock is no bound.
        const long day = 24L * 60 * 60 * 1000;
        return value > 0 ? milliseconds(std::min(value, day)) : defaultSocketTimeout;
    }();
    const long long set = socketTimeoutForTests.load();
    return set > 0 ? milliseconds(set) : configured;
}

void setIPCSocketTimeout(std::chrono::milliseconds timeout)
{
    socketTimeoutForTests = timeout.count();
}

bool ipcInstanceRunning()
{
    const IPCPaths paths = ipcPaths();
    const std::string lockPath = paths.lockFile().utf8_string();
    // A cleaning of /tmp may remove or replace a live server's lock file,
    // which the server then makes again: meanwhile its socket tells.
    struct stat st {};
    if (lstat(lockPath.c_str(), &st) != 0)
        return ourSocketAccepts(paths);
    // What another user put there while no server ran says nothing.
    if (!trustedByClient(st, S_IFREG))
        return ourSocketAccepts(paths);
    ScopedFd lock;
    if (!openTrusted(lockPath, O_RDONLY | O_NONBLOCK, st, lock))
        // A server of another user that this one may not examine.
        return errno == EACCES && socketListening(paths.socketPath().utf8_string());
    return serverHoldsLock(lock.get()) || ourSocketAccepts(paths);
}

bool sendIPCRequest(const wxString& request, wxString& answer, wxString& error)
{
    IPCExchange exchange;
    return sendIPCRequest(request, answer, error, exchange);
}

bool sendIPCRequest(const wxString& request, wxString& answer, wxString& error, IPCExchange& exchange)
{
    exchange.failure = IPCFailure::None;
    exchange.serverPid = 0;
    exchange.whoMayUse.clear();
    if (useSocketTransport)
        return sendOverSocket(request, answer, error, exchange);
    return PipeExchange(answer, error, exchange.failure, exchange.whoMayUse).run(request);
}

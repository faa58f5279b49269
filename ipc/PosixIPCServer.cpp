#include "ipc/PosixIPCServer.h"

#include "foundation/Helpers.h"
#include "ipc/IPCLock.h"
#include "ipc/IPCText.h"

#include <wx/log.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

namespace {

unsigned long errorNumber(int error)
{
    return static_cast<unsigned long>(error);
}

// Taking over a path is tried this many times before the server gives up:
// another user may put something there again as soon as it is removed.
constexpr int pathAttempts = 100;

// A name beside path that is very likely unused: path, a point and six
// random letters or digits.
std::string nameBeside(const std::string& path)
{
    static const char characters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char random[6] = {};
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
        const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
        for (size_t i = 0; i < sizeof random; ++i)
            random[i] = static_cast<unsigned char>(ticks >> (8 * i));
    }
    std::string name = path + ".";
    for (const unsigned char byte : random)
        name += characters[byte % (sizeof characters - 1)];
    return name;
}

// The regular file lstat showed as st is locked by a live server.
bool lockedByOther(const std::string& path, const struct stat& st)
{
    const int fd = openExpected(path, O_RDONLY | O_NONBLOCK, st);
    if (fd < 0)
        return false;
    bool held = false;
    const bool known = ipcLockHeld(fd, IPCLockByte::Instance, held);
    close(fd);
    return known && held;
}

// The object at path has a second name. The server's own objects keep theirs
// (nobody else can open them), all but the lock file: a client refuses one
// with a second name, for what it writes there would reach the other file.
bool secondNameAt(const std::string& path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && hasSecondName(st);
}

// A socket bound at address takes connections (or has as many waiting as it
// keeps): a live server's.
bool accepts(const struct sockaddr_un& address)
{
    const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (probe < 0)
        return false;
    const bool accepting = connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0
                           || errno == EAGAIN || errno == EINPROGRESS;
    close(probe);
    return accepting;
}

// How many of wanted descriptors could still be opened now (at most wanted).
int spareDescriptors(int wanted)
{
    std::vector<int> opened;
    for (int fd; static_cast<int>(opened.size()) < wanted && (fd = eventfd(0, EFD_CLOEXEC)) >= 0;)
        opened.push_back(fd);
    for (int fd : opened)
        close(fd);
    return static_cast<int>(opened.size());
}

// Starts routine on thread; 0, or the error number with which the system
// refused a thread (std::thread says so only by throwing). The server then
// refuses that one piece of work, and the process goes on.
template <class Routine>
int startThread(std::thread& thread, Routine&& routine)
{
    try {
        thread = std::thread(std::forward<Routine>(routine));
        return 0;
    } catch (const std::system_error& refused) {
        return refused.code().value();
    }
}

// Log texts of more than one place: each names one kind of repeated line.
const char* const clientPipeFailure = "IPC Server failed to open client pipe, error %lu (%s)";
const char* const serverPipeFailure = "IPC Server failed to open server pipe, error %lu (%s)";
const char* const contestedPath = "IPC Server could not take over %s in %d attempts: something else was there again each time";
const char* const socketCreateFailure = "IPC Server AF_UNIX socket create failed, error %lu (%s)";
const char* const bindFailure = "IPC Server bind AF_LOCAL socket failed, error %lu (%s)";
const char* const listenFailure = "IPC Server listen AF_LOCAL socket failed, error %lu (%s)";
const char* const requestPipeFailure = "IPC Server (mknod server pipe %s) failed, error %lu (%s)";
const char* const responsePipeFailure = "IPC Server (mknod server response pipe %s) failed, error %lu (%s)";
const char* const lockFileFailure = "IPC Server (lock file %s) failed, error %lu (%s)";

// What the path watch is told of: the object's removal (a cleaning of /tmp),
// its move or replacement, and a second name (the link count, IN_ATTRIB).
constexpr uint32_t watchedChanges = IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW;

} // namespace

constexpr std::chrono::seconds PosixIPCServer::idleBeforeGivingWay;
const char* const PosixIPCServer::givenWayAnswer =
    "ERROR: Connection closed without a whole request: other clients wait";
const char* const PosixIPCServer::noThreadAnswer =
    "ERROR: Connection closed unanswered: the server could not start a thread for it";
constexpr std::chrono::seconds PosixIPCServer::requestDeadline;
constexpr std::chrono::milliseconds PosixIPCServer::pipeAnswerWindow;
constexpr std::chrono::milliseconds PosixIPCServer::staleReaderPoll;
constexpr std::chrono::milliseconds PosixIPCServer::pathsLook;

PosixIPCServer::PosixIPCServer(Application* app, bool isService, IPCEngine* engine)
    : IPCServer(app, isService, engine), paths(ipcPaths()), access(IPCAccessRule::forThisProcess())
{
}

PosixIPCServer::~PosixIPCServer()
{
    if (started && !stopped)
        stop();
    for (int fd : {stopEvent, slotEvent, retireEvent, requestReader, pathsWatch})
        if (fd >= 0)
            close(fd);
}

PosixIPCServer::SharedFd::~SharedFd()
{
    close(fd);
}

PosixIPCServer::Handoff::~Handoff()
{
    for (int fd : {eventFd, pending})
        if (fd >= 0)
            close(fd);
}

bool PosixIPCServer::Handoff::open()
{
    eventFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return eventFd >= 0;
}

void PosixIPCServer::Handoff::give(int fd)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (pending >= 0)
            close(pending);
        pending = over ? -1 : fd;
        if (over)
            close(fd);
    }
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(eventFd, &one, sizeof one);
}

void PosixIPCServer::Handoff::end()
{
    std::lock_guard<std::mutex> lock(mutex);
    over = true;
    if (pending >= 0)
        close(pending);
    pending = -1;
}

bool PosixIPCServer::Handoff::ended()
{
    std::lock_guard<std::mutex> lock(mutex);
    return over;
}

bool PosixIPCServer::Handoff::pendingHasData()
{
    std::lock_guard<std::mutex> lock(mutex);
    int unread = 0;
    return pending >= 0 && ioctl(pending, FIONREAD, &unread) == 0 && unread > 0;
}

int PosixIPCServer::Handoff::take()
{
    uint64_t given = 0;
    [[maybe_unused]] const ssize_t drained = read(eventFd, &given, sizeof given);
    std::lock_guard<std::mutex> lock(mutex);
    const int fd = pending;
    pending = -1;
    return fd;
}

bool PosixIPCServer::stillOurs(const std::string& path, const struct stat& made)
{
    struct stat st {};
    return made.st_ino != 0 && lstat(path.c_str(), &st) == 0 && sameObject(st, made);
}

void PosixIPCServer::removeIfOurs(const std::string& path, const struct stat& made)
{
    // What is plainly another's is not moved at all.
    if (!stillOurs(path, made))
        return;
    const std::string aside = nameBeside(path);
    if (renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) != 0) {
        // A file system without that rename.
        if (errno == EINVAL)
            unlink(path.c_str());
        return;
    }
    if (stillOurs(aside, made)) {
        unlink(aside.c_str());
        return;
    }
    // Another's: back to its path, unless something came there meanwhile
    // (its owner made it again), and then it is nobody's any more.
    if (renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0)
        removeIPCPath(aside);
}

bool PosixIPCServer::waitForAny(std::vector<struct pollfd>& fds, int timeoutMs, bool whileServing)
{
    // poll passes over a descriptor of -1.
    fds.insert(fds.begin(), {{stopEvent, POLLIN, 0}, {whileServing ? retireEvent : -1, POLLIN, 0}});
    int ready;
    do {
        ready = poll(fds.data(), fds.size(), timeoutMs);
    } while (ready < 0 && errno == EINTR);
    const bool ended = fds[0].revents != 0 || fds[1].revents != 0;
    fds.erase(fds.begin(), fds.begin() + 2);
    return ready > 0 && !ended;
}

bool PosixIPCServer::waitFor(int fd, short events, int timeoutMs, bool whileServing)
{
    std::vector<struct pollfd> one{{fd, events, 0}};
    return waitForAny(one, timeoutMs, whileServing) && fd >= 0 && one[0].revents != 0;
}

bool PosixIPCServer::serving() const
{
    return !stopFlag && !retired;
}

bool PosixIPCServer::start()
{
    if (started || stopped)
        return false;
    // An answer pipe whose client has just gone must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    const bool made = makeDescriptors();
    // Counted with everything made still open: a server that cannot serve
    // one request would hold the paths and answer nobody.
    const int spare = spareDescriptors(servingDescriptors);
    shortOfDescriptors = spare < servingDescriptors;
    if (made && shortOfDescriptors)
        wxLogError("IPC Server not started: %d file descriptors would be left to serve with, %d needed (the limit of "
                   "open files is %lu)",
                   spare, servingDescriptors, openFilesLimit());
    if (!made || shortOfDescriptors) {
        removePipes();
        removeSocket();
        return false;
    }
    started = true;
    // Called without virtual dispatch: the destructor of a derived server
    // runs before stop joins this thread.
    int error = startThread(fifoThread, [this] { PosixIPCServer::connectionThreadRoutine(); });
    if (error != 0) {
        wxLogError("IPC Server could not start its named-pipe thread, error %lu (%s)", errorNumber(error),
                   strerror(error));
        removePipes();
        removeSocket();
        return false;
    }
    // Without it the socket would not serve: stop ends the pipe reader,
    // which removes the pipes.
    error = startThread(socketThread, [this] { afLocalConnectionThreadRoutine(); });
    if (error != 0) {
        wxLogError("IPC Server could not start its socket thread, error %lu (%s)", errorNumber(error),
                   strerror(error));
        removeSocket();
        return false;
    }
    error = startThread(watchThread, [this] { pathsWatchThreadRoutine(); });
    if (error != 0)
        wxLogError("IPC Server could not start the watch of its paths, error %lu (%s): a path removed meanwhile is not "
                   "made again",
                   errorNumber(error), strerror(error));
    return true;
}

bool PosixIPCServer::makeDescriptors()
{
    stopEvent = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    slotEvent = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    retireEvent = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopEvent < 0 || slotEvent < 0 || retireEvent < 0 || !freshReader.open() || !freshListener.open()) {
        wxLogError("IPC Server could not make its stop signal, error %lu (%s)", errorNumber(errno), strerror(errno));
        return false;
    }
    int lockFd = -1;
    int error = 0;
    const Taken lock = takeInstanceLock(lockFd, lockFileMade, error);
    if (lock == Taken::InUse)
        wxLogError("IPC Server not started: another instance holds %s", paths.lockFile());
    else if (lock != Taken::Made)
        logLockFailure(lock, error);
    if (lock != Taken::Made)
        return false;
    heldLock = std::make_shared<const SharedFd>(lockFd);
    if (!preparePipe(paths.requestPipe, requestPipeFailure, requestPipeMade))
        return false;
    if (!preparePipe(paths.responsePipe, responsePipeFailure, responsePipeMade, nullptr, &responsePipeHold)) {
        removePipes();
        return false;
    }
    // Read from here on: a client that finds the lock held finds a reader.
    requestReader = openRequestPipe();
    if (requestReader < 0) {
        // Pipes that nobody reads would only make clients wait.
        wxLogError("IPC Server failed to open server pipe, error %lu (%s)", errorNumber(errno), strerror(errno));
        return false;
    }
    // Made here as well, and handed to the accept thread: a socket that
    // cannot be made at its path leaves the pipes serving (logged).
    const int listener = makeSocket(false);
    if (listener >= 0)
        freshListener.give(listener);
    // Without a watch (the system's limits), the paths are looked at once a
    // second.
    pathsWatch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    return true;
}

void PosixIPCServer::removePipes()
{
    // Those of another instance now, when this one retired: the same pipes.
    if (!retired) {
        for (const Kept pipe : {Kept::RequestPipe, Kept::ResponsePipe})
            removeIfOurs(pathOf(pipe), madeAt(pipe));
    }
    std::lock_guard<std::mutex> lock(pathsMutex);
    responsePipeHold.reset();
}

void PosixIPCServer::removeSocket()
{
    const std::string directory = paths.socketDirectory.utf8_string();
    const std::string socketPath = pathOf(Kept::Socket);
    struct stat folder {};
    {
        std::lock_guard<std::mutex> lock(pathsMutex);
        folder = socketDirectoryMade;
    }
    // Retired, the folder is another instance's now, and so is the socket
    // that it bound in place of this one.
    removeIfOurs(socketPath, madeAt(Kept::Socket));
    if (!retired && stillOurs(directory, folder))
        rmdir(directory.c_str());
}

std::shared_ptr<const PosixIPCServer::SharedFd> PosixIPCServer::currentLock()
{
    std::lock_guard<std::mutex> lock(pathsMutex);
    return heldLock;
}

void PosixIPCServer::stop()
{
    if (stopped)
        return;
    stopped = true;
    // Unbinds the handlers, answers every waiting request "FAILED" and wakes
    // every waiter: no thread joined below waits for the main thread.
    IPCServer::stop();
    if (stopEvent >= 0) {
        const uint64_t one = 1;
        if (write(stopEvent, &one, sizeof one) != sizeof one)
            wxLogError("IPC Server could not signal its threads to stop, error %lu (%s)", errorNumber(errno),
                       strerror(errno));
    }
    std::signal(SIGPIPE, SIG_IGN);
    // First: it would make the paths again once they are removed below.
    if (watchThread.joinable())
        watchThread.join();
    if (socketThread.joinable())
        socketThread.join();
    reapConnectionThreads(true);
    if (fifoThread.joinable())
        fifoThread.join();
    repeatedLog.flush(true);
    // Last, once every other path is gone: a server that starts now makes
    // all of them anew.
    std::lock_guard<std::mutex> lock(pathsMutex);
    if (heldLock) {
        removeIfOurs(paths.lockFile().utf8_string(), lockFileMade);
        heldLock.reset();
    }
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

PosixIPCServer::Taken PosixIPCServer::takeInstanceLock(int& fd, struct stat& made, int& error,
                                                       std::unique_ptr<IPCTurnHold>* firstTurn,
                                                       Clock::time_point turnsUntil)
{
    fd = -1;
    std::unique_ptr<IPCTurnHold> turns;
    // The hold is given back before its file closes.
    const auto closeFd = [&] {
        turns.reset();
        if (fd >= 0)
            close(fd);
        fd = -1;
    };
    // Before the instance lock: a client that finds the lock held finds the
    // first turn held too. (A file that was there already may have it held
    // by a client of its own: then every other one.)
    const auto holdTurns = [&] {
        if (firstTurn == nullptr)
            return;
        turns = std::make_unique<IPCTurnHold>(fd);
        if (!turns->holdFirst(turnsUntil))
            turns->closeAll(turnsUntil);
    };
    const std::string path = paths.lockFile().utf8_string();
    const auto liveLock = [&](const std::string& at, const struct stat& st) {
        return S_ISREG(st.st_mode) && (st.st_uid == 0 || st.st_uid == access.owner) && !hasSecondName(st)
               && lockedByOther(at, st);
    };
    // Locked before it is put at the path: no other server can take it first.
    const auto make = [&](const std::string& at) {
        fd = open(at.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        if (fd < 0)
            return errno;
        holdTurns();
        if ((access.groupAccess && fchown(fd, 0, access.group) != 0) || fchmod(fd, access.fileMode()) != 0
            || !tryIPCLock(fd, IPCLockByte::Instance)) {
            const int refused = errno;
            closeFd();
            unlink(at.c_str());
            return refused;
        }
        return 0;
    };
    const auto attempt = [&](int& failure) {
        closeFd();
        const Taken taken = takePathOnce(path, S_IFREG, make, liveLock, failure);
        if (taken == Taken::Reused) {
            struct stat seen {};
            fd = lstat(path.c_str(), &seen) == 0 ? openExpected(path, O_RDWR | O_NONBLOCK, seen) : -1;
            if (fd < 0) {
                failure = errno;
                return failure == ENOENT || failure == EPERM ? Taken::Again : Taken::Failed;
            }
            holdTurns();
            if (!tryIPCLock(fd, IPCLockByte::Instance)) {
                failure = errno;
                return failure == EAGAIN ? Taken::InUse : Taken::Failed;
            }
        } else if (taken != Taken::Made) {
            return taken;
        }
        // A stopping server removes its lock file: the lock counts only on
        // the file that the path still names, and only while it has no
        // second name, which a client would refuse.
        struct stat opened {};
        if (fstat(fd, &opened) == 0 && stillOurs(path, opened) && !hasSecondName(opened)) {
            made = opened;
            return Taken::Made;
        }
        return Taken::Again;
    };
    const Taken taken = whileContested(attempt, error);
    if (taken != Taken::Made)
        closeFd();
    else if (firstTurn != nullptr)
        *firstTurn = std::move(turns);
    return taken;
}

void PosixIPCServer::logLockFailure(Taken taken, int error)
{
    if (taken == Taken::Again)
        logContested(paths.lockFile());
    repeatedLog.write(wxLOG_Error, lockFileFailure,
                      wxString::Format(lockFileFailure, paths.lockFile(), errorNumber(error), strerror(error)),
                      RepeatedLog::Until::Changed);
}

void PosixIPCServer::logContested(const wxString& path)
{
    // Told for each path on its own: two that are contested at once do not
    // take turns at being told.
    repeatedLog.write(wxLOG_Error, contestedPath, wxString::Format(contestedPath, path, pathAttempts),
                      RepeatedLog::Until::Changed, path);
}

PosixIPCServer::Taken PosixIPCServer::whileContested(const std::function<Taken(int& error)>& attempt, int& error)
{
    // Another user may put something at a path again as soon as it is gone.
    for (int round = 0; round < pathAttempts; ++round) {
        const Taken taken = attempt(error);
        if (taken != Taken::Again)
            return taken;
    }
    error = EEXIST;
    return Taken::Again;
}

PosixIPCServer::Taken PosixIPCServer::takePathOnce(const std::string& path, mode_t type,
                                                   const std::function<int(const std::string&)>& make,
                                                   const std::function<bool(const std::string&, const struct stat&)>& inUse,
                                                   int& error)
{
    error = 0;
    struct stat st {};
    const bool present = lstat(path.c_str(), &st) == 0;
    if (!present && errno != ENOENT) {
        error = errno;
        return Taken::Failed;
    }
    if (present && access.reusable(st, type))
        return Taken::Reused;
    if (present && inUse && inUse(path, st))
        return Taken::InUse;
    const auto madeAt = [&](const std::string& at) {
        error = make(at);
        return error == 0 ? Taken::Made : error == EEXIST ? Taken::Again : Taken::Failed;
    };
    if (access.owner != 0) {
        // Anything else at a fixed /tmp path may be another user's, or a
        // link to a file that opening the path would truncate. Only root
        // may take it.
        if (present) {
            error = EEXIST;
            return Taken::Failed;
        }
        return madeAt(path);
    }
    // Nothing is raced, another user's folder tree included: the object is
    // made beside the path and put in its place in one step, whatever is
    // there meanwhile going out in the same step, to be removed where it
    // went (never taken over where it stands, with the file systems mounted
    // in it and the rights its owner gave it).
    const std::string aside = nameBeside(path);
    const Taken made = madeAt(aside);
    if (made != Taken::Made)
        return made;
    if (renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0)
        return Taken::Made;
    if (errno == EEXIST && renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
        struct stat out {};
        if (inUse && lstat(aside.c_str(), &out) == 0 && inUse(aside, out)) {
            // A server that started meanwhile: its file goes back.
            renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE);
            removeIPCPath(aside);
            return Taken::InUse;
        }
        if (!removeIPCPath(aside))
            wxLogMessage("IPC Server could not remove %s, taken from %s, error %lu (%s)",
                         wxString::FromUTF8(aside), wxString::FromUTF8(path), errorNumber(errno), strerror(errno));
        return Taken::Made;
    }
    error = errno;
    // A file system without those renames: what is there goes first.
    if (error == EINVAL && rename(aside.c_str(), path.c_str()) == 0)
        return Taken::Made;
    removeIPCPath(aside);
    if (error == EINVAL && !removeIPCPath(path)) {
        error = errno;
        return Taken::Failed;
    }
    // Gone between the two renames, or made room for by the removal.
    return error == EINVAL || error == ENOENT ? Taken::Again : Taken::Failed;
}

PosixIPCServer::Taken PosixIPCServer::takePath(const std::string& path, mode_t type,
                                               const std::function<int(const std::string&)>& make, int& error)
{
    const Taken taken = whileContested(
        [&](int& failure) { return takePathOnce(path, type, make, nullptr, failure); }, error);
    if (taken == Taken::Again)
        logContested(wxString::FromUTF8(path));
    else
        repeatedLog.ended(contestedPath, wxString::FromUTF8(path));
    return taken;
}

bool PosixIPCServer::preparePipe(const wxString& path, const char* failureText, struct stat& made, int* reader,
                                 std::shared_ptr<const SharedFd>* hold)
{
    const std::string file = path.utf8_string();
    int readEnd = -1;
    const auto fail = [&](int error) {
        if (readEnd >= 0)
            close(readEnd);
        repeatedLog.write(wxLOG_Error, failureText, wxString::Format(failureText, path, errorNumber(error), strerror(error)),
                          RepeatedLog::Until::Changed);
        return false;
    };
    // Modes are set here, whatever the process's file-creation mask says.
    const auto setModes = [&](const std::string& at) {
        return (!access.groupAccess || lchown(at.c_str(), 0, access.group) == 0)
               && chmod(at.c_str(), access.fileMode()) == 0;
    };
    // Whole before it is put in place: a client that finds the pipe finds
    // it open to it, and read.
    const auto make = [&](const std::string& at) {
        if (mkfifo(at.c_str(), 0600) != 0)
            return errno;
        if (readEnd >= 0)
            close(readEnd);
        readEnd = reader != nullptr ? open(at.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC) : -1;
        if (setModes(at) && (reader == nullptr || readEnd >= 0))
            return 0;
        const int error = errno;
        unlink(at.c_str());
        return error;
    };
    // Only our own pipe with no wider access is taken as it is.
    int error = 0;
    const Taken taken = takePath(file, S_IFIFO, make, error);
    if (taken != Taken::Made && taken != Taken::Reused)
        return fail(error);
    if (!setModes(file) || lstat(file.c_str(), &made) != 0)
        return fail(errno);
    if (reader != nullptr) {
        if (taken == Taken::Reused) {
            if (readEnd >= 0)
                close(readEnd);
            readEnd = openExpected(file, O_RDONLY | O_NONBLOCK, made);
        }
        struct stat opened {};
        if (readEnd < 0 || fstat(readEnd, &opened) != 0 || !sameObject(opened, made))
            return fail(readEnd < 0 ? errno : EPERM);
        *reader = readEnd;
    }
    if (hold != nullptr) {
        const int held = openExpected(file, O_PATH, made);
        if (held < 0)
            return fail(errno);
        *hold = std::make_shared<const SharedFd>(held);
    }
    repeatedLog.ended(failureText);
    return true;
}

bool PosixIPCServer::prepareSocketDirectory(const std::string& directory, struct stat& made)
{
    int error = 0;
    const Taken taken = takePath(
        directory, S_IFDIR, [](const std::string& at) { return mkdir(at.c_str(), 0700) == 0 ? 0 : errno; }, error);
    if (taken != Taken::Made && taken != Taken::Reused) {
        errno = error;
        return false;
    }
    if (access.groupAccess && lchown(directory.c_str(), 0, access.group) != 0)
        return false;
    return chmod(directory.c_str(), access.directoryMode()) == 0 && lstat(directory.c_str(), &made) == 0;
}

int PosixIPCServer::makeSocket(bool keepListening)
{
    const std::string directory = paths.socketDirectory.utf8_string();
    const std::string socketPath = paths.socketPath().utf8_string();
    const auto fail = [&](const char* format, int error) {
        repeatedLog.write(wxLOG_Error, format, wxString::Format(format, errorNumber(error), strerror(error)),
                          RepeatedLog::Until::Changed);
        return -1;
    };
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener < 0)
        return fail(socketCreateFailure, errno);
    const auto failClosing = [&](const char* format, int error) {
        close(listener);
        return fail(format, error);
    };
    // The folder that was made stays; one that is gone or replaced is made
    // again.
    struct stat folder {};
    {
        std::lock_guard<std::mutex> lock(pathsMutex);
        folder = socketDirectoryMade;
    }
    if (!stillOurs(directory, folder)) {
        if (!prepareSocketDirectory(directory, folder))
            return failClosing(bindFailure, errno);
        std::lock_guard<std::mutex> lock(pathsMutex);
        socketDirectoryMade = folder;
    }
    // Bound at its path, not beside it: the kernel's table of listening
    // sockets names the address bound, and a client that this server
    // refuses tells a running server by it. Only this user can add to the
    // folder; what is at the path is a socket left by a server that was
    // killed, or one that another instance serves.
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof address.sun_path)
        return failClosing(bindFailure, ENAMETOOLONG);
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    if (keepListening && accepts(address))
        return failClosing(bindFailure, EADDRINUSE);
    unlink(socketPath.c_str());
    if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return failClosing(bindFailure, errno);
    // No wider than the rule, whatever the file-creation mask made it.
    struct stat made {};
    const char* failure = nullptr;
    if ((access.groupAccess && lchown(socketPath.c_str(), 0, access.group) != 0)
        || chmod(socketPath.c_str(), access.fileMode()) != 0 || lstat(socketPath.c_str(), &made) != 0)
        failure = bindFailure;
    else if (listen(listener, 5) != 0)
        failure = listenFailure;
    if (failure != nullptr) {
        const int error = errno;
        unlink(socketPath.c_str());
        return failClosing(failure, error);
    }
    {
        std::lock_guard<std::mutex> lock(pathsMutex);
        socketMade = made;
    }
    for (const char* kind : {socketCreateFailure, bindFailure, listenFailure})
        repeatedLog.ended(kind);
    return listener;
}

std::string PosixIPCServer::pathOf(Kept kept) const
{
    switch (kept) {
    case Kept::LockFile:
        return paths.lockFile().utf8_string();
    case Kept::ResponsePipe:
        return paths.responsePipe.utf8_string();
    case Kept::RequestPipe:
        return paths.requestPipe.utf8_string();
    case Kept::Socket:
        break;
    }
    return paths.socketPath().utf8_string();
}

struct stat PosixIPCServer::madeAt(Kept kept)
{
    std::lock_guard<std::mutex> lock(pathsMutex);
    switch (kept) {
    case Kept::LockFile:
        return lockFileMade;
    case Kept::ResponsePipe:
        return responsePipeMade;
    case Kept::RequestPipe:
        return requestPipeMade;
    case Kept::Socket:
        break;
    }
    return socketMade;
}

void PosixIPCServer::pathsWatchThreadRoutine()
{
    const int watch = pathsWatch;
    const Kept everyPath[] = {Kept::LockFile, Kept::ResponsePipe, Kept::RequestPipe, Kept::Socket};
    // The watch of each path's object, the socket's folder last. A watch
    // stays while its object is at the path (adding it again changes
    // nothing); the one of an object that went is removed, which the watch
    // reports once.
    int watched[std::size(everyPath) + 1];
    std::fill(std::begin(watched), std::end(watched), -1);
    const auto watchPath = [&](size_t slot, const std::string& path) {
        const int added = watch < 0 ? -1 : inotify_add_watch(watch, path.c_str(), watchedChanges);
        if (watched[slot] >= 0 && watched[slot] != added)
            inotify_rm_watch(watch, watched[slot]);
        watched[slot] = added;
    };
    while (serving()) {
        repeatedLog.flush();
        // Watched as the objects they are; looked at once the watch is in
        // place, so that no change between the two goes unseen.
        std::vector<Kept> gone;
        for (size_t slot = 0; slot < std::size(everyPath); ++slot) {
            const Kept kept = everyPath[slot];
            const struct stat made = madeAt(kept);
            // A socket that could not be made at start: nothing to keep.
            if (made.st_ino == 0)
                continue;
            if (kept == Kept::Socket)
                watchPath(std::size(everyPath), paths.socketDirectory.utf8_string());
            watchPath(slot, pathOf(kept));
            if (!stillOurs(pathOf(kept), made) || (kept == Kept::LockFile && secondNameAt(pathOf(kept))))
                gone.push_back(kept);
        }
        // While turns are held, looked at as often as a client looks for
        // its turn.
        const int look = holdingTurns() ? 10 : static_cast<int>(pathsLook.count());
        if (gone.empty() && waitFor(watch, POLLIN, look)) {
            char events[4096];
            while (read(watch, events, sizeof events) > 0) {
            }
        }
        bool failed = false;
        for (const Kept kept : gone) {
            // Retired as the lock file was made again: the rest is another
            // instance's.
            if (!serving())
                break;
            if (!makeAgain(kept))
                failed = true;
        }
        // What could not be made is tried again a second later; turns held
        // meanwhile are given back as soon as no client may wait for them in
        // vain.
        const Clock::time_point again = Clock::now() + pathsLook;
        for (Clock::time_point now = Clock::now(); failed && serving() && now < again; now = Clock::now()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(again - now).count();
            waitFor(-1, 0, static_cast<int>(holdingTurns() ? std::min<long long>(left, 10) : left));
        }
    }
    // Given back before the files close.
    heldTurns.reset();
    closingTurns.clear();
    heldTurnsFile.reset();
}

bool PosixIPCServer::makeAgain(Kept kept)
{
    // A path is made only while this server's lock file is at its path:
    // once another instance has taken it, what is at the paths is that
    // one's.
    if (kept == Kept::LockFile || !stillOurs(pathOf(Kept::LockFile), madeAt(Kept::LockFile))) {
        if (!makeLockFileAgain())
            return false;
        if (kept == Kept::LockFile || !serving())
            return true;
    }
    // Only root or the server's user can remove these paths: no client
    // makes the lines that tell of it come again and again.
    const std::string path = pathOf(kept);
    std::lock_guard<std::mutex> making(makingMutex);
    if (kept == Kept::Socket) {
        // Its thread has ended, and what it kept with it.
        if (freshListener.ended())
            return true;
        const int listener = makeSocket(true);
        if (listener < 0)
            return false;
        freshListener.give(listener);
        wxLogMessage("IPC Server made its socket %s again", wxString::FromUTF8(path));
        return true;
    }
    if (freshReader.ended())
        return true;
    struct stat made {};
    if (kept == Kept::ResponsePipe) {
        std::shared_ptr<const SharedFd> hold;
        if (!preparePipe(paths.responsePipe, responsePipeFailure, made, nullptr, &hold))
            return false;
        std::lock_guard<std::mutex> lock(pathsMutex);
        responsePipeMade = made;
        responsePipeHold = std::move(hold);
    } else {
        int reader = -1;
        if (!preparePipe(paths.requestPipe, requestPipeFailure, made, &reader))
            return false;
        {
            std::lock_guard<std::mutex> lock(pathsMutex);
            requestPipeMade = made;
        }
        freshReader.give(reader);
    }
    if (kept == Kept::RequestPipe)
        wxLogMessage("IPC Server made its server pipe %s again", wxString::FromUTF8(path));
    else
        wxLogMessage("IPC Server made its client pipe %s again", wxString::FromUTF8(path));
    return true;
}

bool PosixIPCServer::makeLockFileAgain()
{
    // Without it a second server would start beside this one, and our pipe
    // clients would find no server. A client may still hold a turn in the
    // one it replaces, for as long as its lease (and grace) lets it act:
    // until then no client takes a turn in the new one.
    const Clock::time_point until = Clock::now() + IPCTurn::longestLease;
    std::unique_ptr<IPCTurnHold> firstTurn;
    int fd = -1;
    int error = 0;
    struct stat made {};
    const Taken taken = takeInstanceLock(fd, made, error, &firstTurn, until);
    if (taken == Taken::Made) {
        std::shared_ptr<const SharedFd> replaced;
        {
            std::lock_guard<std::mutex> lock(pathsMutex);
            // The one it replaces closes once no thread uses it.
            replaced = heldLock;
            heldLock = std::make_shared<const SharedFd>(fd);
            lockFileMade = made;
        }
        // The replaced one's first turn may be held here already (it was
        // made again itself a moment ago): that hold closes it now.
        std::unique_ptr<IPCTurnHold> closing = std::move(heldTurns);
        if (!closing)
            closing = std::make_unique<IPCTurnHold>(replaced->fd);
        closing->closeAll(until);
        closingTurns.push_back({replaced, std::move(closing), until});
        heldTurnsFile = currentLock();
        heldTurns = std::move(firstTurn);
        holdingTurns();
        repeatedLog.ended(lockFileFailure);
        repeatedLog.ended(contestedPath, paths.lockFile());
        // Only root or the server's user can remove it: no client makes
        // these lines come again and again.
        wxLogMessage("IPC Server made its lock file %s again", paths.lockFile());
        return true;
    }
    if (taken == Taken::InUse) {
        wxLogError("IPC Server lost its lock file %s to another instance", paths.lockFile());
        // That instance serves the link now, on paths it took as its own:
        // answers alternated between the two, and this one's end would
        // remove them. It serves no more and leaves them.
        retired = true;
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = write(retireEvent, &one, sizeof one);
        return true;
    }
    logLockFailure(taken, error);
    return false;
}

bool PosixIPCServer::holdingTurns()
{
    const Clock::time_point now = Clock::now();
    for (auto it = closingTurns.begin(); it != closingTurns.end();) {
        // Past the lease of its own turns and their grace, every holder
        // there is past its own.
        if (it->hold->closeAll(it->until) || now > it->until + IPCTurn::leaseGrace) {
            it->hold.reset();
            it = closingTurns.erase(it);
        } else {
            ++it;
        }
    }
    if (closingTurns.empty() && heldTurns) {
        heldTurns.reset();
        heldTurnsFile.reset();
    }
    return heldTurns != nullptr;
}

int PosixIPCServer::openRequestPipe()
{
    // Non-blocking: the reader waits in poll, where stop reaches it.
    return openExpected(paths.requestPipe.utf8_string(), O_RDONLY | O_NONBLOCK, madeAt(Kept::RequestPipe));
}

void PosixIPCServer::pipeReopenFailed(int error)
{
    // Gone from its path or replaced there: the watch makes it again and
    // hands over a read end of the new one.
    if (error == ENOENT || error == EPERM || error == ELOOP)
        return;
    repeatedLog.write(wxLOG_Error, serverPipeFailure, wxString::Format(serverPipeFailure, errorNumber(error), strerror(error)),
                      RepeatedLog::Until::Changed);
}

// ---------------------------------------------------------------------------
// Named pipes

void PosixIPCServer::connectionThreadRoutine()
{
    int fd = requestReader;
    requestReader = -1;
    // The read end has seen a writer close, and could not be replaced:
    // poll reports that close for ever.
    bool stale = false;
    // Whole writes of a client at once: text after a request's line feed
    // that came with it is dropped with the rest of the buffer.
    std::vector<char> buffer(65536);
    while (serving()) {
        if (!waitForPipeRequest(fd, stale))
            break;
        // Taken before the first byte is read: a client that finds the pipe
        // empty and this free writes no request into another one's. On the
        // lock file of the moment; one made again is used from the next
        // request on.
        const std::shared_ptr<const SharedFd> lock = currentLock();
        tryIPCLock(lock->fd, IPCLockByte::Reading);
        const PipeRequest request = readPipeRequest(fd, buffer.data(), buffer.size());
        releaseIPCLock(lock->fd, IPCLockByte::Reading);
        // A fresh read end: the old one reports the writer's close for ever.
        // Short of descriptors, the old one stays, and serves.
        const int next = openRequestPipe();
        if (next >= 0) {
            close(fd);
            fd = next;
            if (repeatedLog.ended(serverPipeFailure))
                wxLogMessage("IPC Server opened its server pipe again");
            stale = false;
        } else {
            pipeReopenFailed(errno);
            stale = true;
        }

        if (stopFlag) {
            if (request.answerFd >= 0)
                close(request.answerFd);
            break;
        }
        if (request.error != 0) {
            repeatedLog.message("IPC Server fgets failed, error %lu (%s)", errorNumber(request.error),
                                strerror(request.error));
        } else if (request.ended && request.line.empty()) {
            // A writer that closed without a request, such as one that
            // closed after the line it wrote was read: nothing to answer.
        } else if (!request.ended && !request.complete) {
            repeatedLog.message("IPC Server dropped a named-pipe request that did not end within %d seconds",
                                static_cast<int>(requestDeadline.count()));
        } else {
            const wxString answer = processRequest(decodeIPCText(request.line));
            // Also while stopping: the answer to "EXIT" comes as the program
            // ends, and its client is reading by now.
            deliverPipeAnswer(answer, request, fd);
        }
    }
    close(fd);
    std::lock_guard<std::mutex> making(makingMutex);
    freshReader.end();
    removePipes();
}

bool PosixIPCServer::waitForPipeRequest(int& fd, bool& stale)
{
    const auto unread = [&] {
        int count = 0;
        return ioctl(fd, FIONREAD, &count) == 0 && count > 0;
    };
    const auto replaceBy = [&](int next) {
        close(fd);
        fd = next;
        stale = false;
        if (repeatedLog.ended(serverPipeFailure))
            wxLogMessage("IPC Server opened its server pipe again");
    };
    // A stale read end is still a reader of the pipe: what clients write
    // waits in it, and is served from it while its client still waits, not
    // once descriptors are free again. Its writer's close wakes poll at
    // once, so it is looked at every tenth of a second, and a fresh one is
    // tried for each time.
    for (;;) {
        if (stale && unread())
            return true;
        std::vector<struct pollfd> polled{{freshReader.event(), POLLIN, 0}, {stale ? -1 : fd, POLLIN, 0}};
        const bool ready = waitForAny(polled, stale ? static_cast<int>(staleReaderPoll.count()) : -1, true);
        if (!serving())
            return false;
        if (polled[0].revents != 0) {
            // The pipe was made again: a request that came in the old one
            // before is served from it first, and the next from the new one.
            if (unread())
                return true;
            const int fresh = freshReader.take();
            if (fresh >= 0)
                replaceBy(fresh);
            continue;
        }
        if (ready && polled[1].revents != 0)
            return true;
        if (stale) {
            const int next = openRequestPipe();
            if (next >= 0)
                replaceBy(next);
        }
    }
}

PosixIPCServer::PipeRequest PosixIPCServer::readPipeRequest(int fd, char* buffer, size_t size)
{
    PipeRequest request;
    request.arrived = Clock::now();
    {
        std::lock_guard<std::mutex> lock(pathsMutex);
        request.answerPipe = responsePipeMade;
        request.answerPipeHold = responsePipeHold;
    }
    const Clock::time_point deadline = request.arrived + requestDeadline;
    // A line cut at the limit is served once the rest of it, however long,
    // has been read and dropped, so that no part of it becomes a request.
    bool skipToLineEnd = false;
    // Checked on every pass: a writer that never ends its line (cat
    // /dev/zero) holds the reader no longer than one that pauses. A line
    // whose rest is still coming then has not ended: it is dropped.
    const auto pastDeadline = [&] {
        if (Clock::now() < deadline)
            return false;
        if (skipToLineEnd)
            request.complete = false;
        return true;
    };
    while (!stopFlag) {
        const ssize_t n = read(fd, buffer, size);
        if (n > 0) {
            const char* newline = static_cast<const char*>(std::memchr(buffer, '\n', static_cast<size_t>(n)));
            if (!skipToLineEnd) {
                size_t take = newline != nullptr ? static_cast<size_t>(newline - buffer) + 1 : static_cast<size_t>(n);
                if (request.line.size() + take >= maxRequestBytes) {
                    take = maxRequestBytes - request.line.size();
                    skipToLineEnd = newline == nullptr || static_cast<size_t>(newline - buffer) >= take;
                    request.complete = true;
                }
                request.line.append(buffer, take);
                // The line is whole at its line feed, whether or not its
                // writer closes.
                if (newline != nullptr)
                    request.complete = true;
            }
            if ((request.complete && (!skipToLineEnd || newline != nullptr)) || pastDeadline())
                return request;
            continue;
        }
        if (n == 0) {
            request.ended = true;
            return request;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN) {
            request.error = errno;
            return request;
        }
        // Other writers that hold the pipe open keep its end from coming:
        // our client's request, which ends when it closes, is whole once
        // the client reads.
        if (!request.line.empty() && !skipToLineEnd) {
            request.answerFd = openAnswerPipeForWaitingClient(request.answerPipe);
            if (request.answerFd >= 0) {
                request.complete = true;
                return request;
            }
        }
        if (pastDeadline())
            return request;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // In slices: the close of a writer that opened before this read end
        // is not reported by poll, only by the next read.
        waitFor(fd, POLLIN, static_cast<int>(std::min<long long>(left, request.line.empty() ? 100 : 10)));
    }
    return request;
}

int PosixIPCServer::openAnswerPipeForWaitingClient(const struct stat& answerPipe)
{
    bool turnTaken = false;
    const std::shared_ptr<const SharedFd> lock = currentLock();
    if (!ipcTurnHeld(lock->fd, turnTaken) || !turnTaken)
        return -1;
    return openExpected(paths.responsePipe.utf8_string(), O_WRONLY | O_NONBLOCK, answerPipe);
}

void PosixIPCServer::deliverPipeAnswer(const wxString& answer, const PipeRequest& request, int requestFd)
{
    const std::string path = paths.responsePipe.utf8_string();
    const Clock::time_point arrived = request.arrived;
    const Clock::time_point cutoff = arrived + pipeAnswerWindow;
    int shortOf = 0; // the last open failed for want of a descriptor
    const auto dropped = [&] {
        if (shortOf != 0) {
            repeatedLog.message(clientPipeFailure, errorNumber(shortOf), strerror(shortOf));
            return;
        }
        const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - arrived).count();
        repeatedLog.message("IPC Server dropped the answer to a named-pipe request that arrived %ld ms ago",
                            static_cast<long>(age));
    };
    // Our clients take turns, and each reads only after its request is in
    // the pipe: a request that came after this one means that its client
    // has gone, and a reader now may be the later client.
    const auto successorCame = [&] {
        // Also in a request pipe made again since, whose read end waits to
        // be taken.
        int unread = 0;
        if ((ioctl(requestFd, FIONREAD, &unread) != 0 || unread == 0) && !freshReader.pendingHasData())
            return false;
        repeatedLog.message("IPC Server dropped the answer to a named-pipe request: another request came before its "
                            "client read it");
        return true;
    };
    // Opened only while a client reads: a client that gave up has closed
    // its end. -1 once the answer is dropped (logged).
    Clock::time_point stopSeen;
    const auto openWhenItsClientReads = [&]() -> int {
        for (;;) {
            if (successorCame())
                return -1;
            if (Clock::now() >= cutoff) {
                dropped();
                return -1;
            }
            // Only the pipe its client reads, opened without following
            // links: once another object is at the path (the answer pipe
            // made again since), whoever reads there is another client.
            if (!stillOurs(path, request.answerPipe)) {
                repeatedLog.message("IPC Server dropped the answer to a named-pipe request: its client pipe was "
                                    "made again before its client read it");
                return -1;
            }
            const int fd = openExpected(path, O_WRONLY | O_NONBLOCK, request.answerPipe);
            if (fd >= 0)
                return fd;
            // ENXIO: no client reads yet. Short of descriptors, one may be
            // free again while the client still waits.
            shortOf = errno == EMFILE || errno == ENFILE ? errno : 0;
            if (errno != ENXIO && shortOf == 0) {
                repeatedLog.message(clientPipeFailure, errorNumber(errno), strerror(errno));
                return -1;
            }
            if (!stopFlag) {
                waitFor(-1, 0, 5);
                continue;
            }
            // Stopping: the stop signal no longer waits, and the end of the
            // program is held back no longer than a client needs to open.
            if (stopSeen == Clock::time_point())
                stopSeen = Clock::now();
            if (Clock::now() >= std::min(cutoff, stopSeen + std::chrono::milliseconds(500))) {
                dropped();
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    };
    std::string bytes = encodeIPCText(answer);
    bytes += '\x01';
    for (int fd = request.answerFd;; fd = -1) {
        if (fd < 0 && (fd = openWhenItsClientReads()) < 0)
            return;
        // The reader may have come with a request of its own.
        if (successorCame()) {
            close(fd);
            return;
        }
        if (Clock::now() >= cutoff) {
            dropped();
            close(fd);
            return;
        }
        int error = 0;
        const size_t written = writeAll(fd, bytes, cutoff, false, error);
        close(fd);
        // Every reader had gone before the answer began: one that was not
        // its client, such as the copy that a child forked by another
        // program holds until its exec. Its client opens the pipe once its
        // request is written, and is waited for as before.
        if (written == 0 && error == EPIPE)
            continue;
        if (written < bytes.size())
            repeatedLog.message("IPC Server fwrite failed (%d bytes written, %d expected), error %lu (%s)",
                                static_cast<int>(written), static_cast<int>(bytes.size()), errorNumber(error),
                                strerror(error));
        return;
    }
}

// ---------------------------------------------------------------------------
// Socket

void PosixIPCServer::afLocalConnectionThreadRoutine()
{
    // The socket that start made (none when it could not: logged there),
    // and the one at the path last. A socket the watch has made again
    // replaces it; the replaced one takes no new connection (its path is
    // gone), and is closed once it holds none that waits to be accepted.
    std::vector<int> listeners;
    const int first = freshListener.take();
    if (first >= 0)
        listeners.push_back(first);
    const char* const acceptFailure = "IPC Server accept AF_LOCAL socket failed, error %lu (%s)";
    // A client waits to be accepted: at the cap it is accepted only when a
    // slot is freed for it, or one has been idle long enough to give way.
    int lost = 0; // why the thread ended while the server serves
    while (!listeners.empty()) {
        std::vector<struct pollfd> polled{{freshListener.event(), POLLIN, 0}};
        for (const int listener : listeners)
            polled.push_back({listener, POLLIN, 0});
        if (!waitForAny(polled, -1, true)) {
            // Without a time-out, only a failed poll (no memory) ends the
            // wait while the server serves.
            lost = serving() ? errno : 0;
            break;
        }
        for (size_t i = listeners.size() - 1; i-- > 0;) {
            if (polled[i + 1].revents == 0) {
                close(listeners[i]);
                listeners.erase(listeners.begin() + static_cast<long>(i));
                polled.erase(polled.begin() + static_cast<long>(i) + 1);
            }
        }
        if (polled[0].revents != 0) {
            const int fresh = freshListener.take();
            if (fresh >= 0)
                listeners.push_back(fresh);
            continue;
        }
        int listener = -1;
        for (size_t i = 0; i < listeners.size() && listener < 0; ++i)
            if (polled[i + 1].revents != 0)
                listener = listeners[i];
        if (listener < 0)
            continue;
        int retryInMs = -1;
        if (!makeRoomForConnection(retryInMs)) {
            if (waitFor(slotEvent, POLLIN, retryInMs, true)) {
                uint64_t ended = 0;
                [[maybe_unused]] const ssize_t drained = read(slotEvent, &ended, sizeof ended);
                reapConnectionThreads(false);
            } else if (!serving()) {
                break;
            }
            continue;
        }
        const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (connection >= 0) {
            repeatedLog.ended(acceptFailure);
            acceptConnection(connection);
            continue;
        }
        if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED)
            continue;
        repeatedLog.write(wxLOG_Message, acceptFailure, wxString::Format(acceptFailure, errorNumber(errno), strerror(errno)),
                          RepeatedLog::Until::Changed);
        // Out of descriptors and the like: no busy loop.
        waitFor(-1, 0, 100);
    }
    for (const int listener : listeners) {
        // Shut down before the close, which alone would not end a blocked
        // accept.
        shutdown(listener, SHUT_RDWR);
        close(listener);
    }
    std::lock_guard<std::mutex> making(makingMutex);
    freshListener.end();
    removeSocket();
    if (lost != 0) {
        // The watch keeps the socket no longer: it could not serve one.
        {
            std::lock_guard<std::mutex> lock(pathsMutex);
            socketMade = {};
        }
        wxLogError("IPC Server stopped serving its socket %s, error %lu (%s): the named pipes serve on",
                   paths.socketPath(), errorNumber(lost), strerror(lost));
    }
}

void PosixIPCServer::acceptConnection(int connection)
{
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    if (!peerCredentials(connection, uid, gid, groups) || !access.allowsPeer(uid, gid, groups)) {
        const char* const refused = "IPC Server refused a local connection of user %lu";
        repeatedLog.write(wxLOG_Warning, refused, wxString::Format(refused, static_cast<unsigned long>(uid)));
        close(connection);
        return;
    }
    reapConnectionThreads(false);
    int error = 0;
    {
        std::lock_guard<std::mutex> lock(connectionsMutex);
        connections.emplace_back();
        ConnectionThread* slot = &connections.back();
        slot->fd = connection;
        slot->lastHeard = Clock::now();
        error = startThread(slot->thread, [this, slot] {
            afSocketHandlerThreadRoutine(*slot);
            {
                std::lock_guard<std::mutex> done(connectionsMutex);
                slot->finished = true;
            }
            const uint64_t one = 1;
            [[maybe_unused]] const ssize_t written = write(slotEvent, &one, sizeof one);
        });
        if (error != 0)
            connections.pop_back();
    }
    if (error == 0)
        return;
    // Told, like a connection that gives way: an empty answer would read
    // as an empty result.
    send(connection, noThreadAnswer, std::strlen(noThreadAnswer), MSG_NOSIGNAL | MSG_DONTWAIT);
    close(connection);
    repeatedLog.message("IPC Server refused a local connection: no thread could be started for it, error %lu (%s)",
                        errorNumber(error), strerror(error));
}

bool PosixIPCServer::makeRoomForConnection(int& retryInMs)
{
    std::lock_guard<std::mutex> lock(connectionsMutex);
    const Clock::time_point now = Clock::now();
    int served = 0;
    ConnectionThread* idlest = nullptr;
    Clock::time_point nextIdle = Clock::time_point::max();
    for (ConnectionThread& slot : connections) {
        if (slot.finished || slot.evicted)
            continue;
        ++served;
        // Judged by what its client sent, not by what its thread has read
        // yet: bytes that wait unread are a request coming in. A whole
        // request is answered in any case.
        if (slot.fd < 0)
            continue;
        int unread = 0;
        if (ioctl(slot.fd, FIONREAD, &unread) == 0 && unread > 0) {
            nextIdle = std::min(nextIdle, now + idleBeforeGivingWay);
            continue;
        }
        if (now - slot.lastHeard < idleBeforeGivingWay)
            nextIdle = std::min(nextIdle, slot.lastHeard + idleBeforeGivingWay);
        else if (idlest == nullptr || slot.lastHeard < idlest->lastHeard)
            idlest = &slot;
    }
    if (served < maxConnections)
        return true;
    if (idlest == nullptr) {
        if (nextIdle != Clock::time_point::max())
            retryInMs = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(nextIdle - now).count());
        return false;
    }
    // An idle connection must not keep a waiting client out for the rest of
    // its 10 seconds. Shut for reading only: what its client sent up to now
    // is still read, and it is answered.
    beforeGivingWay();
    idlest->evicted = true;
    shutdown(idlest->fd, SHUT_RD);
    repeatedLog.message("IPC Server closed a local connection without a whole request: %d connections are served already",
                        maxConnections);
    return true;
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

void PosixIPCServer::afSocketHandlerThreadRoutine(ConnectionThread& slot)
{
    int connection = -1;
    {
        std::lock_guard<std::mutex> lock(connectionsMutex);
        connection = slot.fd;
    }
    // The accept thread shuts a connection down only while fd is set; the
    // descriptor is closed only once it no longer is.
    const auto closeConnection = [&] {
        {
            std::lock_guard<std::mutex> lock(connectionsMutex);
            slot.fd = -1;
        }
        close(connection);
    };
    // No per-socket SIGPIPE option here: every send says MSG_NOSIGNAL.
    const Clock::time_point deadline = Clock::now() + requestDeadline;
    std::string request;
    char buffer[4096];
    for (bool complete = false; !complete;) {
        const ssize_t n = recv(connection, buffer, sizeof buffer, 0);
        if (n > 0) {
            {
                std::lock_guard<std::mutex> lock(connectionsMutex);
                slot.lastHeard = Clock::now();
            }
            const void* end = std::memchr(buffer, '\x04', static_cast<size_t>(n));
            const size_t take = end != nullptr ? static_cast<size_t>(static_cast<const char*>(end) - buffer)
                                               : static_cast<size_t>(n);
            request.append(buffer, take);
            if (request.size() > maxRequestBytes) {
                repeatedLog.message("IPC Server closed a local connection: its request is longer than %d bytes",
                                    static_cast<int>(maxRequestBytes));
                closeConnection();
                return;
            }
            complete = end != nullptr;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 || errno != EAGAIN) {
            // Closed before its 0x04: nothing to answer. Shut by the accept
            // thread for another client: its client is told why.
            bool evicted = false;
            {
                std::lock_guard<std::mutex> lock(connectionsMutex);
                evicted = slot.evicted;
            }
            if (n == 0 && evicted)
                send(connection, givenWayAnswer, std::strlen(givenWayAnswer), MSG_NOSIGNAL);
            closeConnection();
            return;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || !waitFor(connection, POLLIN, static_cast<int>(left))) {
            if (!stopFlag)
                repeatedLog.message("IPC Server closed a local connection: no complete request within %d seconds",
                                    static_cast<int>(requestDeadline.count()));
            closeConnection();
            return;
        }
    }
    {
        // Whole now: the accept thread leaves it alone. Shut for reading just
        // before, it still came whole, and is answered like any other.
        std::lock_guard<std::mutex> lock(connectionsMutex);
        slot.fd = -1;
    }

    // Non-ASCII texts arrive as the client sent them, in UTF-8.
    const std::string answer = encodeIPCText(processRequest(decodeIPCText(request)));
    int error = 0;
    const size_t sent = writeAll(connection, answer, Clock::now() + requestDeadline, true, error);
    if (sent < answer.size())
        repeatedLog.message("Failed to write ipc local response, %lu (%s)", errorNumber(error), strerror(error));
    close(connection);
}

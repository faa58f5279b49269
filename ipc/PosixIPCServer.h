#pragma once
// The IPC server's transports: a pair of named pipes (one line in, the
// answer and 0x01 out, one exchange at a time) and a Unix-domain stream
// socket (the request and 0x04 in, the answer out until the server closes,
// one thread per connection). Both follow one access rule (IPCAccess.h).
// The server holds the instance lock beside the pipes (IPCLock.h) from
// start to stop, and takes over no path while another live server holds it.
// While it serves, a thread watches the four paths: whatever of them is
// removed, moved or replaced (a cleaning of /tmp, say), and a lock file
// given a second name, it makes again as at start, and a lock file that
// another instance took first ends its serving (it retires).
// start and stop run on the main thread; stop answers whatever is still
// waiting and joins every thread of the server before it returns.
#include "ipc/IPCAccess.h"
#include "ipc/IPCLock.h"
#include "ipc/IPCPaths.h"
#include "ipc/IPCServer.h"
#include "ipc/RepeatedLog.h"

#include <poll.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class PosixIPCServer : public IPCServer {
public:
    // The paths are those of ipcPaths() at construction.
    PosixIPCServer(Application* app, bool isService, IPCEngine* engine);
    // Stops the server first if it still runs.
    ~PosixIPCServer() override;

    // Takes the instance lock, makes the pipes and the socket and starts the
    // serving threads; false when another instance holds the lock, a pipe
    // cannot be made or read, fewer than servingDescriptors would be left
    // to serve with, or a serving thread cannot be started (then call stop,
    // which leaves no path behind). Trouble with the socket's path is logged
    // and leaves the pipes serving.
    bool start() override;
    // The last start failed for want of file descriptors.
    bool lackedDescriptors() const { return shortOfDescriptors; }
    void stop() override;
    // The pipe reader.
    void connectionThreadRoutine() override;

    // At most this many socket connections are served at once. At the cap
    // a new client takes the place of the one that has been idle longest,
    // at least idleBeforeGivingWay without a byte of its request; while none
    // has, it waits to be accepted. A connection that gives way is told so
    // (givenWayAnswer), unless its request came whole meanwhile: that one is
    // answered. The bound is long beside a script's pause between connect
    // and send, and beside a thread that a loaded machine holds back.
    static constexpr int maxConnections = 32;
    static constexpr std::chrono::seconds idleBeforeGivingWay{3};
    static const char* const givenWayAnswer;
    // A client has this long to deliver its request (a pipe request its
    // line, when it does not end it by closing).
    static constexpr std::chrono::seconds requestDeadline{10};
    // Longest request on either transport, in bytes.
    static constexpr size_t maxRequestBytes = 65534;
    // A pipe answer is delivered only this long after its request arrived:
    // inside the client's 4-second wait.
    static constexpr std::chrono::milliseconds pipeAnswerWindow{3500};
    // Short of descriptors, the pipe reader looks for requests this often.
    static constexpr std::chrono::milliseconds staleReaderPoll{100};
    // The paths are looked at this often besides their watch: for what no
    // watch tells (one the system's limits refuse), and for a failure to
    // make one again.
    static constexpr std::chrono::milliseconds pathsLook{1000};
    // Left free once the server has made what it holds, or it does not
    // start: one exchange on each transport at once (a fresh read end of the
    // request pipe, the answer pipe, a socket connection), what its command
    // may open meanwhile (the configuration file written beside its folder,
    // a client hook's pipe), and what the watch makes in place of removed
    // paths while the ones they replace are still open (the lock file, a
    // read end of the request pipe, a hold on the answer pipe, a listening
    // socket).
    static constexpr int servingDescriptors = 12;
    // Told to a socket client whose connection no thread could be started
    // for.
    static const char* const noThreadAnswer;

protected:
    // On the accept thread, as a connection is chosen to give way and just
    // before it is shut for reading: its request may still come in between.
    virtual void beforeGivingWay() {}

private:
    using Clock = std::chrono::steady_clock;

    // A descriptor that threads share, closed when the last one lets it
    // go: an open lock file, or a hold on the answer pipe.
    struct SharedFd {
        explicit SharedFd(int fd) : fd(fd) {}
        ~SharedFd();
        SharedFd(const SharedFd&) = delete;
        SharedFd& operator=(const SharedFd&) = delete;
        const int fd;
    };
    struct PipeRequest {
        std::string line;
        Clock::time_point arrived;
        bool ended = false;    // the writers closed
        bool complete = false; // a line feed, cut at maxRequestBytes, or its client reads
        int error = 0;         // of a failed read
        int answerFd = -1;     // the answer pipe, open while its client reads; the caller closes it
        // The answer pipe at its path as the request came: its client reads
        // that one, and only that one is given the answer. Held meanwhile,
        // so that no object made later can have its number.
        struct stat answerPipe {};
        std::shared_ptr<const SharedFd> answerPipeHold;
    };
    struct ConnectionThread {
        std::thread thread;
        // Under connectionsMutex. fd is -1 once the thread closes it or
        // has its whole request; until then the accept thread may end it.
        int fd = -1;
        Clock::time_point lastHeard; // accepted, or the last bytes read
        bool evicted = false;
        bool finished = false;
    };

    // How taking a path ended: made anew or reused as it was; in use by a
    // live server; to be tried again, for something else came meanwhile (or
    // after the last attempt: each time); failed (error).
    enum class Taken { Made, Reused, InUse, Again, Failed };

    // A descriptor that the watch makes for a serving thread (a read end of
    // the request pipe made again, a socket listening at its path made
    // again), handed over while that thread waits in poll for event().
    class Handoff {
    public:
        ~Handoff();
        bool open();
        int event() const { return eventFd; }
        // Takes fd; one given before and not taken is closed, and so is fd
        // once the receiving thread has ended.
        void give(int fd);
        // -1 when none.
        int take();
        // The receiving thread ends: it takes nothing any more.
        void end();
        bool ended();
        // What was given and not taken yet has bytes to read.
        bool pendingHasData();

    private:
        int eventFd = -1;
        std::mutex mutex;
        int pending = -1;
        bool over = false;
    };

    // Opens, and makes when it must, the lock file and takes its instance
    // lock into fd: Made, or InUse when another instance holds it. Logs
    // nothing. firstTurn, when given, receives a hold on the first turn
    // until turnsUntil, taken before any client can take one.
    Taken takeInstanceLock(int& fd, struct stat& made, int& error,
                           std::unique_ptr<IPCTurnHold>* firstTurn = nullptr,
                           Clock::time_point turnsUntil = Clock::time_point());
    // Both told once until they change.
    void logLockFailure(Taken taken, int error);
    void logContested(const wxString& path);
    // The lock file of the moment; never null while the threads run.
    std::shared_ptr<const SharedFd> currentLock();
    // Runs attempt until it ends otherwise than Again, a bounded number of
    // times: the one place that decides how often a path is fought for.
    static Taken whileContested(const std::function<Taken(int& error)>& attempt, int& error);
    // One attempt at leaving at path an object of type that is the server's
    // own: what is there when reusable (Reused), or else what make(at)
    // creates beside the path (0 or its errno), put in its place in one step
    // (Made). inUse (may be empty) tells what must not be replaced. A root
    // server removes what it replaced; a server of another user takes only
    // an empty path.
    Taken takePathOnce(const std::string& path, mode_t type, const std::function<int(const std::string& at)>& make,
                       const std::function<bool(const std::string& at, const struct stat&)>& inUse, int& error);
    // takePathOnce while contested, nothing in use; logs a path it lost.
    Taken takePath(const std::string& path, mode_t type, const std::function<int(const std::string& at)>& make,
                   int& error);
    // Makes the pipe at path, or takes ours as it is; reader, when given,
    // receives a read end of it, opened before it is put in place, and hold
    // an O_PATH descriptor of it. Logs a failure once until it changes.
    bool preparePipe(const wxString& path, const char* failureText, struct stat& made, int* reader = nullptr,
                     std::shared_ptr<const SharedFd>* hold = nullptr);
    // What start makes that holds a descriptor, before any thread runs;
    // false when the pipes cannot serve (logged).
    bool makeDescriptors();
    // Remove the pipes, and the socket and its folder, while they are still
    // the ones the server made; once it retired, what another instance uses
    // now stays.
    void removePipes();
    void removeSocket();
    bool prepareSocketDirectory(const std::string& directory, struct stat& made);
    // The socket directory, made when it is not the one made before, and a
    // socket listening at its path in it: -1 when it cannot be made (logged
    // once until it changes). By start, and by the watch under makingMutex.
    // keepListening: a socket at the path that still takes connections is
    // another instance's (by the watch: the lock file may have gone to it
    // since it looked), and stays; at start it is one that lost its lock
    // file to this server, and is replaced.
    int makeSocket(bool keepListening);
    int openRequestPipe();
    // Waits until a request comes on fd; false once the server stops or
    // retires. A stale fd, which could not be replaced by a fresh one, is
    // replaced here once it can; one of a pipe that the watch has made again
    // once no request waits in it.
    bool waitForPipeRequest(int& fd, bool& stale);
    // The request pipe could not be opened again (errno).
    void pipeReopenFailed(int error);
    PipeRequest readPipeRequest(int fd, char* buffer, size_t size);
    // The answer pipe opened for writing while one of our clients holds its
    // turn and reads: its request is whole. -1 otherwise.
    int openAnswerPipeForWaitingClient(const struct stat& answerPipe);
    // Takes request.answerFd (-1: opened here when its client reads).
    void deliverPipeAnswer(const wxString& answer, const PipeRequest& request, int requestFd);
    void afLocalConnectionThreadRoutine();
    void afSocketHandlerThreadRoutine(ConnectionThread& slot);
    void acceptConnection(int connection);
    // True when a connection may be accepted: below the cap, or the
    // longest idle one gave way. Else the caller waits for a slot, at most
    // retryInMs (-1: no connection can become idle).
    bool makeRoomForConnection(int& retryInMs);
    // Makes each path of the link again whenever it is removed, moved or
    // replaced, and the lock file when it is given a second name; retires
    // the server when another instance has taken the lock file.
    void pathsWatchThreadRoutine();
    // The paths, in the order they are made again: a client that finds the
    // request pipe finds the rest.
    enum class Kept { LockFile, ResponsePipe, RequestPipe, Socket };
    std::string pathOf(Kept kept) const;
    // What the server made at that path; st_ino 0 while it made none (the
    // socket before its thread made it, or when it could not).
    struct stat madeAt(Kept kept);
    // Makes kept again, as at start (the lock file first, when it is no
    // longer ours); false when it could not (logged once until that
    // changes). True also when there is nothing to make any more: the
    // server retired (another instance holds the lock file), or the
    // transport's thread has ended.
    bool makeAgain(Kept kept);
    bool makeLockFileAgain();
    // Gives the turns of the lock file made again free once no client that
    // holds one in a file it replaced may act any more; true while it still
    // holds them.
    bool holdingTurns();
    void reapConnectionThreads(bool all);
    // Waits for fd to become ready for events, or for stop (whileServing:
    // or for the server to retire); false then or when timeoutMs passed
    // (-1: no limit).
    bool waitFor(int fd, short events, int timeoutMs, bool whileServing = false);
    // The same for several: false on stop (or retiring) or time-out, else
    // their revents tell which.
    bool waitForAny(std::vector<struct pollfd>& fds, int timeoutMs, bool whileServing = false);
    // Neither stopped nor retired: new requests are still taken.
    bool serving() const;
    // Writes bytes to a non-blocking fd (a socket without SIGPIPE) until
    // done, the deadline or stop; the count written, error set when short.
    size_t writeAll(int fd, const std::string& bytes, Clock::time_point deadline, bool socket, int& error);
    // The server made it, and it is still the object at path. A second name
    // that another user gave it changes nothing: nobody else can open it.
    static bool stillOurs(const std::string& path, const struct stat& made);
    // Removes what is at path while it is the object made: moved aside
    // first and looked at there, so that nothing that came in its place
    // meanwhile (another instance's) is removed.
    static void removeIfOurs(const std::string& path, const struct stat& made);

    const IPCPaths paths;
    const IPCAccessRule access;
    bool started = false;
    bool stopped = false;
    int stopEvent = -1; // readable once stop has begun; every thread polls it
    int slotEvent = -1; // readable when a socket connection has ended
    // Another instance took the lock file: this server takes no more
    // requests and leaves the paths, which that one serves now. Readable,
    // and set, once it has.
    int retireEvent = -1;
    std::atomic<bool> retired{false};
    int requestReader = -1; // the pipe reader's first read end, made by start
    // Made by start, so that a start short of descriptors fails whole (the
    // listening socket too, handed over by freshListener).
    int pathsWatch = -1; // inotify; -1: the paths are looked at once a second
    bool shortOfDescriptors = false;

    // Lines that clients can provoke again and again.
    RepeatedLog repeatedLog;

    // Under pathsMutex once the threads run: the lock file, its instance
    // lock held, and what the server made at each path. One made again
    // replaces it; a thread may still use the lock file it took before.
    std::mutex pathsMutex;
    std::shared_ptr<const SharedFd> heldLock;
    struct stat lockFileMade {};
    struct stat requestPipeMade {};
    struct stat responsePipeMade {};
    // The answer pipe made is held open (O_PATH): nobody opens it for
    // writing or reading through this, but while it is open, the pipe's
    // number stays its own, also once a cleaner has removed it. (The lock
    // file, the request pipe and the socket are held by what serves them.)
    std::shared_ptr<const SharedFd> responsePipeHold;
    struct stat socketDirectoryMade {};
    struct stat socketMade {};

    // Held by the watch while it makes a transport's paths again, and by
    // that transport's thread as it ends (its handoff) and removes them:
    // nothing is made again once it has.
    std::mutex makingMutex;
    Handoff freshReader;   // the pipe reader's
    Handoff freshListener; // the accept thread's

    // The watch thread's alone. While a lock file made again replaces one
    // in which a client may still hold a turn: the replaced ones, each with
    // every free turn taken (until their lease), and the hold on the first
    // turn of the one at the path, given back once no holder in a replaced
    // one may act any more. Each hold is given back before its file closes.
    struct ClosingTurns {
        std::shared_ptr<const SharedFd> file;
        std::unique_ptr<IPCTurnHold> hold;
        Clock::time_point until;
    };
    std::vector<ClosingTurns> closingTurns;
    std::shared_ptr<const SharedFd> heldTurnsFile;
    std::unique_ptr<IPCTurnHold> heldTurns;

    std::thread fifoThread;   // pipe requests and their answers, one at a time
    std::thread socketThread; // socket accept loop
    std::thread watchThread;  // the watch of the paths

    std::mutex connectionsMutex;
    std::list<ConnectionThread> connections;
};

#pragma once
// The IPC server's transports: a pair of named pipes (one line in, the
// answer and 0x01 out, one exchange at a time) and a Unix-domain stream
// socket (the request and 0x04 in, the answer out until the server closes,
// one thread per connection). Both follow one access rule (IPCAccess.h).
// start and stop run on the main thread; stop answers whatever is still
// waiting and joins every thread of the server before it returns.
#include "ipc/IPCAccess.h"
#include "ipc/IPCPaths.h"
#include "ipc/IPCServer.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

class PosixIPCServer : public IPCServer {
public:
    // The paths are those of ipcPaths() at construction.
    PosixIPCServer(Application* app, bool isService, IPCEngine* engine);
    // Stops the server first if it still runs.
    ~PosixIPCServer() override;

    // Makes the pipes and starts the serving threads; false when a pipe
    // cannot be made (then call stop). Trouble with the socket is logged
    // later by its thread and leaves the pipes serving.
    bool start() override;
    void stop() override;
    // The pipe reader.
    void connectionThreadRoutine() override;

    // At most this many socket connections are served at once.
    static constexpr int maxConnections = 32;
    // A socket client has this long to deliver its request.
    static constexpr std::chrono::seconds requestDeadline{10};
    // Longest request on either transport, in bytes.
    static constexpr size_t maxRequestBytes = 65534;
    // A pipe answer is delivered only this long after its request arrived:
    // well inside the client's 4-second wait, so that it never reaches a
    // client that came later.
    static constexpr std::chrono::milliseconds pipeAnswerWindow{3500};

private:
    using Clock = std::chrono::steady_clock;

    struct PipeRequest {
        wxString text;
        Clock::time_point arrived;
    };
    struct ConnectionThread {
        std::thread thread;
        bool finished = false; // under connectionsMutex
    };

    bool preparePipe(const wxString& path, const char* failureText, struct stat& made);
    bool prepareSocketDirectory(const std::string& directory, struct stat& made);
    int openRequestPipe();
    void pipeAnswerThreadRoutine();
    void deliverPipeAnswer(const wxString& answer, Clock::time_point arrived);
    void afLocalConnectionThreadRoutine();
    void afSocketHandlerThreadRoutine(int connection);
    void acceptConnection(int listenSocket);
    void reapConnectionThreads(bool all);
    // Waits for fd to become ready for events, or for stop; false on stop
    // or when timeoutMs passed (-1: no limit).
    bool waitFor(int fd, short events, int timeoutMs);
    // Writes bytes to a non-blocking fd (a socket without SIGPIPE) until
    // done, the deadline or stop; the count written, error set when short.
    size_t writeAll(int fd, const std::string& bytes, Clock::time_point deadline, bool socket, int& error);
    // The server made it, and it is still the same object.
    static bool stillOurs(const std::string& path, const struct stat& made);

    const IPCPaths paths;
    const IPCAccessRule access;
    bool started = false;
    bool stopped = false;
    int stopEvent = -1; // readable once stop has begun; every thread polls it

    struct stat requestPipeMade {};
    struct stat responsePipeMade {};

    std::thread fifoThread;   // pipe reader
    std::thread answerThread; // pipe answers, one at a time in arrival order
    std::thread socketThread; // socket accept loop

    std::mutex queueMutex;
    std::condition_variable queueCondition;
    std::deque<PipeRequest> queue;

    std::mutex connectionsMutex;
    std::list<ConnectionThread> connections;
};

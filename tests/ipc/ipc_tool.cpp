// A second process for the access tests, run as another user:
//   ipc_tool serve <dir> [service] [threads=N]
//                                       a server on <dir>/qxclient, … until stdin ends;
//                                       "started 1" or "started 0", then "request:<text>"
//                                       for every request it runs; log records on stderr.
//                                       threads=N: the system lets the server start N
//                                       threads and no more (run it as a user of its own)
//   ipc_tool send <pipe|socket> <dir> <request>
//                                       "answer:<text>" (exit 0) or "error:<text>" (exit 1)
//   ipc_tool probe <pipe|socket> <dir> <request>
//                                       the same, with the cause instead of "error":
//                                       "absent:", "refused:", "timedout:", "failed:"
//   ipc_tool fake-socket <path>         a socket server of its own that answers "TRUE"
//                                       and prints "received" for every connection
#include "foundation/ThreadEvents.h"
#include "ipc/IPCClient.h"
#include "ipc/IPCPaths.h"
#include "ipc/PosixIPCServer.h"
#include "tests/support/EventPump.h"
#include "tests/support/MemoryApplication.h"

#include <wx/app.h>
#include <wx/init.h>
#include <wx/log.h>

#include <dirent.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

class ToolApplication : public wxAppConsole {
public:
    bool OnInit() override { return true; }
    int OnRun() override { return 0; }
};

IPCPaths pathsIn(const std::string& dir)
{
    return IPCPaths{dir + "/qxclient", dir + "/qxclient_response", dir + "/qxclient_ipc"};
}

bool stdinEnded(int timeoutMs)
{
    struct pollfd p {0, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0)
        return false;
    char byte;
    return read(0, &byte, 1) <= 0;
}

void printRequest(wxThreadEvent& event)
{
    IPCRequestPayload payload;
    if (readPayload(event, payload)) {
        std::printf("request:%s\n", payload.request.utf8_string().c_str());
        std::fflush(stdout);
    }
    event.Skip();
}

// The system refuses a thread to this user once it has this many more:
// the limit counts every thread of the user's, and this process's are all.
bool limitThreads(int more)
{
    // A sanitizer's runtime starts a thread of its own with the first one.
    // That first one is counted until the system has let it go, which it
    // does only after the join: it is awaited.
    pid_t first = 0;
    std::thread([&first] { first = static_cast<pid_t>(syscall(SYS_gettid)); }).join();
    const std::string firstTask = "/proc/self/task/" + std::to_string(first);
    for (int waited = 0; access(firstTask.c_str(), F_OK) == 0; ++waited) {
        if (waited == 10000)
            return false;
        usleep(1000);
    }
    int threads = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(tasks))
            threads += entry->d_name[0] != '.' ? 1 : 0;
        closedir(tasks);
    }
    struct rlimit limit {};
    if (threads == 0 || getrlimit(RLIMIT_NPROC, &limit) != 0)
        return false;
    limit.rlim_cur = static_cast<rlim_t>(threads + more);
    return setrlimit(RLIMIT_NPROC, &limit) == 0;
}

int serve(const std::string& dir, bool isService, int threadsLeft)
{
    setIPCPaths(pathsIn(dir));
    MemoryApplication app;
    PosixIPCServer server(&app, isService, nullptr);
    wxTheApp->Bind(wxEVT_THREAD, &printRequest, EVT_IPC_REQUEST);
    if (threadsLeft >= 0 && !limitThreads(threadsLeft)) {
        std::fprintf(stderr, "cannot limit threads\n");
        return 1;
    }
    const bool started = server.start();
    std::printf("started %d\n", started ? 1 : 0);
    std::fflush(stdout);
    while (!stdinEnded(10))
        pumpEvents();
    server.stop();
    pumpEvents();
    return 0;
}

const char* causeOf(IPCFailure failure)
{
    switch (failure) {
    case IPCFailure::Absent:
        return "absent";
    case IPCFailure::Refused:
        return "refused";
    case IPCFailure::TimedOut:
        return "timedout";
    case IPCFailure::Cancelled:
        return "cancelled";
    default:
        return "failed";
    }
}

int sendRequest(const std::string& transport, const std::string& dir, const std::string& request, bool withCause)
{
    setIPCPaths(pathsIn(dir));
    setIPCUseSocket(transport == "socket");
    wxString answer, error;
    IPCExchange exchange;
    if (!sendIPCRequest(wxString::FromUTF8(request), answer, error, exchange)) {
        std::printf("%s:%s\n", withCause ? causeOf(exchange.failure) : "error", error.utf8_string().c_str());
        return 1;
    }
    std::printf("answer:%s\n", answer.utf8_string().c_str());
    return 0;
}

int fakeSocket(const std::string& path)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || listen(fd, 5) != 0) {
        std::printf("started 0\n");
        return 1;
    }
    std::printf("started 1\n");
    std::fflush(stdout);
    for (;;) {
        struct pollfd polled[2] = {{0, POLLIN, 0}, {fd, POLLIN, 0}};
        poll(polled, 2, -1);
        if (polled[0].revents != 0)
            break;
        const int connection = accept(fd, nullptr, nullptr);
        if (connection < 0)
            continue;
        char buffer[4096];
        if (recv(connection, buffer, sizeof buffer, 0) > 0) {
            std::printf("received\n");
            std::fflush(stdout);
        }
        send(connection, "TRUE", 4, MSG_NOSIGNAL);
        close(connection);
    }
    unlink(path.c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if ((mode == "send" || mode == "probe") && argc == 5)
        return sendRequest(argv[2], argv[3], argv[4], mode == "probe");
    if (mode == "fake-socket" && argc == 3)
        return fakeSocket(argv[2]);
    if (mode != "serve" || argc < 3) {
        std::fprintf(stderr, "usage: ipc_tool serve <dir> [service] [threads=N] | send|probe <pipe|socket> <dir> "
                             "<request> | fake-socket <path>\n");
        return 2;
    }
    wxApp::SetInstance(new ToolApplication);
    int wxArgc = 1;
    if (!wxEntryStart(wxArgc, argv))
        return 1;
    wxTheApp->CallOnInit();
    wxLog::SetActiveTarget(new wxLogStderr);
    wxLog::DisableTimestamp();
    bool isService = false;
    int threadsLeft = -1;
    for (int i = 3; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "service")
            isService = true;
        else if (option.rfind("threads=", 0) == 0)
            threadsLeft = std::atoi(option.c_str() + 8);
    }
    const int result = serve(argv[2], isService, threadsLeft);
    wxTheApp->OnExit();
    wxEntryCleanup();
    return result;
}

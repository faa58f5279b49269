#pragma once
// Shared pieces of the IPC tests: an engine that knows a few host names, and
// running a blocking exchange on a thread of its own while the test's main
// thread delivers events.
#include "ipc/IPCClient.h"
#include "ipc/IPCServer.h"
#include "tests/support/EventPump.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>

class FakeIPCEngine : public IPCEngine {
public:
    std::map<wxString, int> hosts; // lower-case host name -> connection id
    std::set<uint16_t> connections; // known besides those of the host names
    std::set<wxString> serials;
    std::set<std::pair<wxString, int>> hubsAt; // host and port as a rename names them
    int findConnectionIdByHostname(const wxString& hostname) override
    {
        const auto found = hosts.find(hostname.Lower());
        return found != hosts.end() ? found->second : -1;
    }
    bool knowsConnection(uint16_t connectionId) override
    {
        for (const auto& host : hosts)
            if (host.second == connectionId)
                return true;
        return connections.count(connectionId) != 0;
    }
    bool knowsHubAt(const wxString& host, int port) override { return hubsAt.count({host, port}) != 0; }
    bool knowsHubSerial(const wxString& serial) override { return serials.count(serial) != 0; }
};

// How many descriptors of process pid are open on the object at path (a
// client holding its answer pipe or lock file, a server its own).
inline size_t descriptorsOn(const std::string& path, pid_t pid = getpid())
{
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR* fds = opendir(folder.c_str());
    if (fds == nullptr)
        return 0;
    size_t count = 0;
    while (const dirent* entry = readdir(fds)) {
        char target[PATH_MAX] = {};
        if (readlink((folder + "/" + entry->d_name).c_str(), target, sizeof target - 1) > 0 && path == target)
            ++count;
    }
    closedir(fds);
    return count;
}

// Runs work on another thread and pumps events until it returns.
template <class Work>
auto whilePumping(Work work) -> decltype(work())
{
    auto result = std::async(std::launch::async, work);
    pumpEventsUntil([&] { return result.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; },
                    std::chrono::seconds(60));
    return result.get();
}

// One request with the client of this process.
struct Exchange {
    bool delivered = false;
    wxString answer;
    wxString error;
};

inline Exchange send(const wxString& request)
{
    Exchange result;
    result.delivered = sendIPCRequest(request, result.answer, result.error);
    return result;
}

// What a socket connection receives until the server closes it, within
// timeout.
inline std::string readToEnd(int fd, std::chrono::milliseconds timeout)
{
    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        struct pollfd readable {fd, POLLIN, 0};
        if (poll(&readable, 1, 20) <= 0)
            continue;
        char buffer[4096];
        const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0)
            break;
        received.append(buffer, static_cast<size_t>(n));
    }
    return received;
}

// What the answer pipe at path gives up to its 0x01 within timeout, read as
// a program that takes no turn would.
inline std::string readPipeAnswer(const std::string& path, std::chrono::milliseconds timeout)
{
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while ((received.empty() || received.back() != '\x01') && std::chrono::steady_clock::now() < deadline) {
        struct pollfd readable {fd, POLLIN, 0};
        if (poll(&readable, 1, 20) <= 0)
            continue;
        char buffer[4096];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0)
            received.append(buffer, static_cast<size_t>(n));
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(2)); // a writer that closed before this answer began
    }
    close(fd);
    return received;
}

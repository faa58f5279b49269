#pragma once
// Shared pieces of the IPC tests: an engine that knows a few host names, and
// running a blocking exchange on a thread of its own while the test's main
// thread delivers events.
#include "ipc/IPCClient.h"
#include "ipc/IPCServer.h"
#include "tests/support/EventPump.h"

#include <chrono>
#include <future>
#include <map>
#include <set>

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

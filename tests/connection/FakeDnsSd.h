#pragma once
// A DnsSd whose replies a test scripts. Each operation's socket is the read
// end of a pipe: every scripted wake-up writes one byte, and processResult
// takes one byte and delivers what that wake-up carries (a reply, nothing,
// or a failure). So the lookup's own wait loop runs for real, time-outs and
// spurious wake-ups included.
//
// It also checks the contract: every operation is deallocated exactly once
// and nothing is called on an operation that is gone.
#include "platform/dnssd/DnsSd.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class FakeDnsSd : public DnsSd {
public:
    struct BrowseEvent {
        uint32_t flags = kFlagsAdd;
        uint32_t interfaceIndex = 1;
        int32_t errorCode = 0;
        std::string name;
        std::string type = "_qxusb._tcp.";
        std::string domain = "local.";
    };

    struct ResolveAnswer {
        int32_t errorCode = 0;
        std::string fullName;
        std::string hostTarget;
        uint16_t port = 0; // host byte order; delivered in network order
        std::string txt;   // the TXT record's bytes
    };

    // How the resolve of one service name goes.
    struct ResolveScript {
        int32_t startError = 0;   // resolve() fails with it
        int socket = 0;           // 0: the pipe; else this descriptor (-1, or one that is not open)
        int spuriousWakeups = 0;  // wake-ups that carry nothing, before the answer
        bool answers = true;      // false: no answer ever comes
        int32_t processError = 0; // processing the answer's wake-up fails with it
        ResolveAnswer answer;
    };

    // One call of browse() or resolve() as the lookup made it.
    struct Call {
        uint32_t flags;
        uint32_t interfaceIndex;
        std::string name; // resolve only
        std::string type;
        std::string domain;
        bool nullDomain;
    };

    FakeDnsSd();
    ~FakeDnsSd() override;

    // Scripting; set before the lookup needs them.
    void setBrowse(int32_t startError, int socket = 0);
    void setResolve(const std::string& name, const ResolveScript& script);
    // Wake-ups queued on every browse as it starts (before the test can).
    void setBrowseStartWakeups(int spurious);

    // Wake the running browse; false when none runs.
    bool sendBrowseReply(const BrowseEvent& event);
    bool wakeBrowseSpuriously();
    bool failBrowse(int32_t code);

    // Observations.
    std::vector<Call> browseCalls() const;
    std::vector<Call> resolveCalls() const;
    size_t live() const;           // operations created and not yet deallocated
    size_t created() const;
    size_t misuses() const;        // calls on unknown or deallocated operations
    size_t deliveries() const;     // wake-ups processed so far
    bool runningBrowse() const;

    int32_t browse(Ref& ref, uint32_t flags, uint32_t interfaceIndex, const char* serviceType, const char* domain,
                   BrowseReply reply, void* context) override;
    int32_t resolve(Ref& ref, uint32_t flags, uint32_t interfaceIndex, const char* name, const char* serviceType,
                    const char* domain, ResolveReply reply, void* context) override;
    int sockFd(Ref ref) override;
    int32_t processResult(Ref ref) override;
    void deallocate(Ref ref) override;

private:
    struct Delivery {
        enum Kind { Nothing, Browse, Resolve, Failure } kind = Nothing;
        BrowseEvent browse;
        ResolveAnswer resolve;
        int32_t error = 0;
    };
    struct Operation;

    Operation* find(Ref ref) const; // under mutex; null for unknown or freed
    Operation* newOperation(bool isBrowse, int socket, void* context);
    bool wakeBrowse(const Delivery& delivery);
    static void wake(Operation& operation, const Delivery& delivery);

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<std::unique_ptr<Operation>> operations;
    int32_t browseStartError = 0;
    int browseSocket = 0;
    int browseStartWakeups = 0;
    std::vector<std::pair<std::string, ResolveScript>> resolveScripts;
    std::vector<Call> browses;
    std::vector<Call> resolves;
    size_t misuseCount = 0;
    size_t deliveryCount = 0;
};

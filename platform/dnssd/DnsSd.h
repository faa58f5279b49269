#pragma once
// DNS Service Discovery as the hub lookup uses it: browse for a service
// type, resolve what the browse finds, and hand each reply to a callback.
// The calls and replies are those of the platform's DNS-SD client API
// (dns_sd.h); on Linux that is Avahi's compatibility library.
//
// Threads: every call on one operation, and the callbacks it causes, happen
// on one thread, the caller's. Replies are never delivered on their own:
// the caller waits until the operation's socket is readable and then calls
// processResult, which runs the callback (or nothing, when the wake-up
// carried no reply) on the calling thread before it returns.
//
// Ownership: browse and resolve create an operation only when they return
// 0; the caller owns it and ends it with deallocate exactly once, after
// which it and its socket are gone. An operation that failed to start
// gives nothing to deallocate. Errors are DNS-SD error codes (negative,
// 0 for none).
#include <cstdint>
#include <memory>

// One browse or resolve in progress; opaque to the caller.
class DnsSdOperation {
public:
    virtual ~DnsSdOperation() = default;
};

class DnsSd {
public:
    using Ref = DnsSdOperation*;

    // In a browse reply's flags: the service appeared (else it went away).
    static constexpr uint32_t kFlagsAdd = 0x2;

    // A service of the browsed type appeared or went away. The texts live
    // only for the call; name, type and domain are those to resolve it with.
    using BrowseReply = void (*)(Ref ref, uint32_t flags, uint32_t interfaceIndex, int32_t errorCode,
                                 const char* serviceName, const char* serviceType, const char* replyDomain,
                                 void* context);
    // Where a service is: its host name, its port in network byte order and
    // its TXT record (txtLength bytes; may be null when txtLength is 0).
    // The texts and bytes live only for the call.
    using ResolveReply = void (*)(Ref ref, uint32_t flags, uint32_t interfaceIndex, int32_t errorCode,
                                  const char* fullName, const char* hostTarget, uint16_t portNetworkOrder,
                                  uint16_t txtLength, const unsigned char* txtRecord, void* context);

    virtual ~DnsSd() = default;

    // Starts browsing serviceType ("_qxusb._tcp") in domain (null: the
    // default browse domains); interfaceIndex 0 means all interfaces. On 0
    // the new operation is in ref.
    virtual int32_t browse(Ref& ref, uint32_t flags, uint32_t interfaceIndex, const char* serviceType,
                           const char* domain, BrowseReply reply, void* context) = 0;

    // Starts resolving one service, named as a browse reply named it.
    virtual int32_t resolve(Ref& ref, uint32_t flags, uint32_t interfaceIndex, const char* name,
                            const char* serviceType, const char* domain, ResolveReply reply, void* context) = 0;

    // The descriptor that becomes readable when the operation has something
    // to process; -1 on failure. Owned by the operation: wait on it, never
    // read or close it.
    virtual int sockFd(Ref ref) = 0;

    // Handles what woke the socket, calling the operation's callback for
    // each reply it carried. A reply is not promised: the socket may wake
    // before the reply is there, and then this returns 0 without calling
    // back. Non-zero when the operation has failed.
    virtual int32_t processResult(Ref ref) = 0;

    // Ends the operation and frees it.
    virtual void deallocate(Ref ref) = 0;
};

// The system's DNS-SD client library. The process's environment is prepared
// for it before main.
std::shared_ptr<DnsSd> createSystemDnsSd();

// DnsSd over dns_sd.h. On Linux this is Avahi's compatibility library, which
// talks to avahi-daemon over the system D-Bus.
#include "platform/dnssd/DnsSd.h"

#include <dns_sd.h>

#include <cstdlib>
#include <memory>

namespace {

// State of one browse or resolve, kept on the heap because the library holds its address as the
// callback context. Just one of the two replies is set, by the method that started the operation;
// context is the caller's own and is handed back untouched.
struct DnsServiceOperation : DnsSdOperation {
    DNSServiceRef service = nullptr;
    DnsSd::BrowseReply browseReply = nullptr;
    DnsSd::ResolveReply resolveReply = nullptr;
    void* context = nullptr;
};

// The library's callbacks carry our operation as their context.
void DNSSD_API forwardBrowseReply(DNSServiceRef, DNSServiceFlags flags, uint32_t interfaceIndex,
                                  DNSServiceErrorType errorCode, const char* serviceName, const char* serviceType,
                                  const char* replyDomain, void* context)
{
    // No null check: browse sets the reply before it registers this callback, so callers must pass
    // one.
    auto* operation = static_cast<DnsServiceOperation*>(context);
    operation->browseReply(operation, flags, interfaceIndex, errorCode, serviceName, serviceType, replyDomain,
                           operation->context);
}

// Hands the port on as the library gives it, in network byte order; the receiver has to convert
// it.
void DNSSD_API forwardResolveReply(DNSServiceRef, DNSServiceFlags flags, uint32_t interfaceIndex,
                                   DNSServiceErrorType errorCode, const char* fullName, const char* hostTarget,
                                   uint16_t port, uint16_t txtLength, const unsigned char* txtRecord, void* context)
{
    auto* operation = static_cast<DnsServiceOperation*>(context);
    operation->resolveReply(operation, flags, interfaceIndex, errorCode, fullName, hostTarget, port, txtLength,
                            txtRecord, operation->context);
}

// The cast holds only for a reference that browse or resolve below has given out and that is not
// yet deallocated; null would be dereferenced.
DNSServiceRef serviceOf(DnsSd::Ref ref)
{
    return static_cast<DnsServiceOperation*>(ref)->service;
}

// Starting an operation delivers no results by itself: the caller waits until sockFd is readable
// and calls processResult, which runs the forwarding callback, and so the caller's reply, on the
// calling thread.
class SystemDnsSd : public DnsSd {
public:
    int32_t browse(Ref& ref, uint32_t flags, uint32_t interfaceIndex, const char* serviceType, const char* domain,
                   BrowseReply reply, void* context) override
    {
        // Held by the unique_ptr until the library accepts the request. On an error it is freed
        // and ref stays as it was; on success ref owns it until deallocate.
        auto operation = std::make_unique<DnsServiceOperation>();
        operation->browseReply = reply;
        operation->context = context;
        const DNSServiceErrorType result = DNSServiceBrowse(&operation->service, flags, interfaceIndex, serviceType,
                                                            domain, forwardBrowseReply, operation.get());
        if (result == kDNSServiceErr_NoError)
            ref = operation.release();
        return result;
    }

    int32_t resolve(Ref& ref, uint32_t flags, uint32_t interfaceIndex, const char* name, const char* serviceType,
                    const char* domain, ResolveReply reply, void* context) override
    {
        // Ownership goes as in browse: ref is written on success alone, so callers must look at
        // the result before using it.
        auto operation = std::make_unique<DnsServiceOperation>();
        operation->resolveReply = reply;
        operation->context = context;
        const DNSServiceErrorType result = DNSServiceResolve(&operation->service, flags, interfaceIndex, name,
                                                             serviceType, domain, forwardResolveReply,
                                                             operation.get());
        if (result == kDNSServiceErr_NoError)
            ref = operation.release();
        return result;
    }

    int sockFd(Ref ref) override { return DNSServiceRefSockFD(serviceOf(ref)); }

    int32_t processResult(Ref ref) override { return DNSServiceProcessResult(serviceOf(ref)); }

    void deallocate(Ref ref) override
    {
        // The library's side ends first, since its callbacks point into the operation and the
        // handle is read from it. The reference must not be used afterwards.
        DNSServiceRefDeallocate(serviceOf(ref));
        delete static_cast<DnsServiceOperation*>(ref);
    }
};

// Without this Avahi's compatibility layer prints a warning on its first
// call and resets the process's syslog identity. Set before main, while no
// other thread exists: setenv races with any getenv of a running thread.
const bool avahiWarningOff = setenv("AVAHI_COMPAT_NOWARN", "1", 0) == 0;

} // namespace

std::shared_ptr<DnsSd> createSystemDnsSd()
{
    return std::make_shared<SystemDnsSd>();
}

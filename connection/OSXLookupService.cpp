#include "connection/OSXLookupService.h"

#include "connection/TCPTransport.h"
#include "engine/Application.h"
#include "foundation/ThreadEvents.h"
#include "foundation/Translation.h"

#include <wx/log.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <poll.h>

namespace {

// Waits for fd to become readable: 1 readable (or hung up, which processing
// reports), 0 time-out, -1 failure with errno set. An interrupted wait is
// not a failure: it is a wait that ended early.
int waitReadable(int fd, int timeoutMs)
{
    pollfd entry{fd, POLLIN, 0};
    const int ready = poll(&entry, 1, timeoutMs);
    if (ready < 0 && errno == EINTR)
        return 0;
    if (ready > 0 && (entry.revents & POLLNVAL) != 0) {
        errno = EBADF;
        return -1;
    }
    return ready;
}

} // namespace

// The resolve that a browse reply started; the resolve reply marks it.
struct OSXLookupService::PendingResolve {
    OSXLookupService* service;
    bool replied = false;
};

wxString hubSerialFromTxt(const unsigned char* txtRecord, size_t txtLength)
{
    char serial[128] = {};
    if (txtRecord != nullptr && txtLength > 1) {
        const size_t length = std::min<size_t>({txtRecord[0], txtLength - 1, sizeof serial - 1});
        std::memcpy(serial, txtRecord + 1, length);
    }
    return wxString(serial, wxConvLibc);
}

OSXLookupService::OSXLookupService(Application* application, const wxString& name, const wxString& description,
                                   const wxString& serviceType, std::shared_ptr<DnsSd> dnsSd,
                                   std::chrono::milliseconds tick)
    : LookupService(application, name, description),
      resolverTimeout(static_cast<uint8_t>(application->configReadInt("/General/BonjourResolverTimeout", 2))),
      serviceType(serviceType),
      lookupTimeout(static_cast<uint8_t>(application->configReadInt("/General/BonjourLookupTimeout", 4))),
      dnsSd(dnsSd ? std::move(dnsSd) : createSystemDnsSd()), tick(tick)
{
    if (application->configReadBool("/General/AutoFind", application->autoFindDefault))
        start();
}

OSXLookupService::~OSXLookupService()
{
    stop();
}

void OSXLookupService::start()
{
    if (startWorker([this] { lookupThreadRoutine(); }))
        wxLogMessage("Auto-find using %s - on", name);
}

void OSXLookupService::stop()
{
    if (stopWorker())
        wxLogMessage("Auto-find using %s - off", name);
}

void OSXLookupService::refresh()
{
    if (!application->configReadBool("/General/AutoFind", application->autoFindDefault))
        return;
    // A started service browses again; a stopped one stays stopped.
    if (stopWorker())
        startWorker([this] { lookupThreadRoutine(); });
}

void OSXLookupService::lookupThreadRoutine()
{
    postStringEvent(EVT_LOOKUP_STATUS_TEXT, translate("PLEASE_WAIT_SEARCHING_HUBS"));
    DnsSd::Ref browseRef = nullptr;
    const wxCharBuffer type = serviceType.mb_str(wxConvLibc);
    const int32_t result = dnsSd->browse(browseRef, 0, 0, type.data(), nullptr, dnsServiceBrowseReply, this);
    postStringEvent(EVT_LOOKUP_STATUS_TEXT, wxString());
    if (result != 0) {
        wxLogError("Failed to start DNSServiceBrowse, error %d", static_cast<int>(result));
        return;
    }
    browseUntilDone(browseRef);
    dnsSd->deallocate(browseRef);
}

void OSXLookupService::browseUntilDone(DnsSd::Ref browseRef)
{
    const int fd = dnsSd->sockFd(browseRef);
    if (fd == -1) {
        wxLogMessage("lookupThreadRoutine->DNSServiceRefSocketFD error, returned -1");
        return;
    }
    // Counts modulo 256 and is never reset: replies do not lengthen a
    // browse, and a limit of 0 is reached after 256 idle waits.
    uint8_t idle = 0;
    const int tickMs = static_cast<int>(tick.count());
    while (!stopRequested.load()) {
        const int ready = waitReadable(fd, tickMs);
        ++waits;
        if (ready < 0) {
            const int error = errno;
            wxLogMessage("lookupThreadRoutine->select returned %d, error %lu (%s)", ready,
                         static_cast<unsigned long>(error), std::strerror(error));
            return;
        }
        if (ready == 0) {
            ++idle;
            if (idle == lookupTimeout)
                return;
            continue;
        }
        const int32_t processed = dnsSd->processResult(browseRef);
        if (processed != 0) {
            if (!stopRequested.load())
                wxLogMessage("lookupThreadRoutine->DNSServiceProcessResult, there was an dnssd error %d",
                             static_cast<int>(processed));
            return;
        }
    }
}

void OSXLookupService::dnsServiceBrowseReply(DnsSd::Ref, uint32_t flags, uint32_t interfaceIndex, int32_t errorCode,
                                             const char* serviceName, const char* serviceType,
                                             const char* replyDomain, void* context)
{
    auto* service = static_cast<OSXLookupService*>(context);
    if (errorCode != 0) {
        wxLogMessage("dnsServiceBrowseReply error %d", static_cast<int>(errorCode));
        return;
    }
    // A service that went away: its connection notices by itself.
    if ((flags & DnsSd::kFlagsAdd) == 0)
        return;
    service->resolveService(interfaceIndex, serviceName, serviceType, replyDomain);
}

void OSXLookupService::resolveService(uint32_t interfaceIndex, const char* serviceName, const char* serviceType,
                                      const char* replyDomain)
{
    PendingResolve pending{this};
    DnsSd::Ref resolveRef = nullptr;
    const int32_t result = dnsSd->resolve(resolveRef, 0, interfaceIndex, serviceName, serviceType, replyDomain,
                                          dnsServiceResolveReply, &pending);
    if (result != 0) {
        wxLogMessage("dnsServiceBrowseReply->DNSServiceResolve returned an error %d", static_cast<int>(result));
        return;
    }
    waitForResolveReply(resolveRef, pending);
    dnsSd->deallocate(resolveRef);
}

// The resolve socket may wake before the reply is there (processing then
// calls nothing back), so one wait is not enough: wait again until the reply
// came or the resolver time-out has passed. No wait is longer than a tick,
// and a stop ends the resolve: stop() blocks the main thread until this
// thread has ended.
void OSXLookupService::waitForResolveReply(DnsSd::Ref resolveRef, const PendingResolve& pending)
{
    const int fd = dnsSd->sockFd(resolveRef);
    if (fd == -1) {
        wxLogMessage("dnsServiceBrowseReply->DNSServiceRefSockFD returned an invalid socket");
        return;
    }
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + tick * resolverTimeout;
    const long long tickMs = tick.count();
    while (!stopRequested.load()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        const int ready = waitReadable(fd, static_cast<int>(std::clamp<long long>(left.count(), 0, tickMs)));
        if (ready < 0) {
            const int error = errno;
            wxLogMessage("nsServiceBrowseReply->select returned %d, error %lu (%s)", ready,
                         static_cast<unsigned long>(error), std::strerror(error));
            return;
        }
        if (ready > 0) {
            const int32_t processed = dnsSd->processResult(resolveRef);
            if (processed != 0) {
                wxLogMessage("dnsServiceBrowseReply->DNSServiceProcessResult returned an error %d",
                             static_cast<int>(processed));
                return;
            }
            if (pending.replied)
                return;
        }
        // Not reported this time; a later browse finds it again.
        if (Clock::now() >= deadline)
            return;
    }
}

void OSXLookupService::dnsServiceResolveReply(DnsSd::Ref, uint32_t, uint32_t, int32_t errorCode, const char*,
                                              const char* hostTarget, uint16_t portNetworkOrder, uint16_t txtLength,
                                              const unsigned char* txtRecord, void* context)
{
    auto* pending = static_cast<PendingResolve*>(context);
    pending->replied = true;
    if (errorCode != 0) {
        wxLogMessage("Error, dnsServiceResolveReply error %d", static_cast<int>(errorCode));
        return;
    }
    OSXLookupService* service = pending->service;
    const wxString serial = hubSerialFromTxt(txtRecord, txtLength);
    const wxString host = hostTarget != nullptr ? wxString(hostTarget, wxConvLibc) : wxString();
    const int port = ntohs(portNetworkOrder);
    // The instance decides, whatever name the hub announces.
    const bool secure = service->name.Contains("SSL");
    service->postLookupStateChange(new TCPTransport(-1, service->application, host, port, secure), serial);
}

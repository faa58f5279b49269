#pragma once
// Hubs that announce themselves by DNS Service Discovery: "Bonjour" browses
// "_qxusb._tcp" (plain TCP), "Bonjour SSL" browses "_ssl_qxusb._tcp" (TLS).
// A browse runs on a worker thread until "/General/BonjourLookupTimeout"
// one-second waits have passed without a reply (0 counts as 256); each
// service that appears is resolved at once, on the same thread, within
// "/General/BonjourResolverTimeout" seconds, and reported as a new,
// unconnected transport. Every refresh browses again while auto-find is on;
// the connection manager drops the hubs it already has.
#include "connection/LookupService.h"
#include "platform/dnssd/DnsSd.h"

#include <chrono>
#include <cstdint>
#include <memory>

class OSXLookupService : public LookupService {
public:
    // Starts browsing at once when "/General/AutoFind" is on. dnsSd: the
    // system's library when null. tick: the length of one wait, one second
    // (tests shorten it).
    OSXLookupService(Application* application, const wxString& name, const wxString& description,
                     const wxString& serviceType, std::shared_ptr<DnsSd> dnsSd = nullptr,
                     std::chrono::milliseconds tick = std::chrono::seconds(1));
    ~OSXLookupService() override;

    void start() override;
    void stop() override;
    void refresh() override;

    // How many waits on the browse socket all browses have made so far,
    // whether they timed out or woke up.
    unsigned long browseWaits() const { return waits.load(); }

private:
    struct PendingResolve;

    void lookupThreadRoutine();
    void browseUntilDone(DnsSd::Ref browseRef);
    void resolveService(uint32_t interfaceIndex, const char* serviceName, const char* serviceType,
                        const char* replyDomain);
    void waitForResolveReply(DnsSd::Ref resolveRef, const PendingResolve& pending);

    static void dnsServiceBrowseReply(DnsSd::Ref ref, uint32_t flags, uint32_t interfaceIndex, int32_t errorCode,
                                      const char* serviceName, const char* serviceType, const char* replyDomain,
                                      void* context);
    static void dnsServiceResolveReply(DnsSd::Ref ref, uint32_t flags, uint32_t interfaceIndex, int32_t errorCode,
                                       const char* fullName, const char* hostTarget, uint16_t portNetworkOrder,
                                       uint16_t txtLength, const unsigned char* txtRecord, void* context);

    const uint8_t resolverTimeout; // in ticks
    const wxString serviceType;
    const uint8_t lookupTimeout; // idle ticks per browse; 0 counts as 256
    const std::shared_ptr<DnsSd> dnsSd;
    const std::chrono::milliseconds tick;
    std::atomic<unsigned long> waits{0};
};

// The hub's serial from a resolve reply's TXT record: its first string only,
// bounded by that string's length byte, by the record's length and by 127
// bytes, up to a zero byte if there is one, in the C library's multibyte
// conversion. Empty for an empty or missing record.
wxString hubSerialFromTxt(const unsigned char* txtRecord, size_t txtLength);

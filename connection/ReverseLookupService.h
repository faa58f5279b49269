#pragma once
// Listeners for hubs that connect out to this client ("reverse clients"):
// plain TCP on "/General/ReverseLookupPort" (17600) and TLS on
// "/General/SSLReverseLookupPort" (17599). Each accepted connection leaves
// at once as a transport that already holds the socket; in TLS the client
// still runs the client handshake on it.
#include "connection/LookupService.h"

class ReverseLookupService : public LookupService {
public:
    explicit ReverseLookupService(Application* application, bool preferIPv6 = false);
    ~ReverseLookupService() override;

    void start() override;
    void stop() override;
    void refresh() override;

protected:
    // The differences between the plain and the TLS twin.
    struct Variant {
        const char* name;
        const char* description;
        const char* enabledKey;
        const char* portKey;
        long defaultPort;
        bool secure;
        const char* logName;  // "ReverseLookupService" or "SSLReverseLookupService"
        const char* sslWord;  // "" or "SSL " where the texts say so
    };
    ReverseLookupService(Application* application, bool preferIPv6, const Variant& variant);

private:
    void lookupThreadRoutine();
    int setupTCPServer();
    void serveSockets(int listenSocket);

    const Variant variant;
    const bool preferIPv6;
};

class SSLReverseLookupService : public ReverseLookupService {
public:
    explicit SSLReverseLookupService(Application* application, bool preferIPv6 = false);
};

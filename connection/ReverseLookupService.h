#pragma once
// Listeners for hubs that connect out to this client ("reverse clients"):
// plain TCP on "/General/ReverseLookupPort" (17600) and TLS on
// "/General/SSLReverseLookupPort" (17599). Each accepted connection leaves
// at once as a transport that already holds the socket; in TLS the client
// still runs the client handshake on it.
#include "connection/LookupService.h"

#include <list>
#include <memory>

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
    struct Handshake; // a TLS set-up in progress on a thread of its own
    using Handshakes = std::list<std::shared_ptr<Handshake>>;

    void lookupThreadRoutine();
    int setupTCPServer();
    void serveSockets(int listenSocket);
    // Whether one more accepted connection may be taken: false while too
    // many have not logged in yet (logged once per burst of refusals).
    bool roomForAnother(bool& refusing);
    // Hands an accepted socket on: a plain one at once, a TLS one to a
    // handshake thread of its own.
    void takeAccepted(int accepted, const wxString& host, int port, Handshakes& handshakes);
    // Joins the handshake threads that have ended; with all, ends and joins
    // every one.
    void reapHandshakes(Handshakes& handshakes, bool all);
    // Makes room for one more TLS set-up: the oldest one from a peer that
    // has said nothing is ended. False when every one has heard its peer.
    bool roomForHandshake(Handshakes& handshakes);

    // Connections accepted here that have not logged in yet.
    std::shared_ptr<std::atomic<int>> pendingLogins = std::make_shared<std::atomic<int>>(0);

    const Variant variant;
    const bool preferIPv6;
};

// Accepted connections that may wait for their login at once, per listener;
// TLS set-ups that may run at once.
constexpr int kMaxPendingReverseLogins = 64;
constexpr size_t kMaxReverseHandshakes = 16;

class SSLReverseLookupService : public ReverseLookupService {
public:
    explicit SSLReverseLookupService(Application* application, bool preferIPv6 = false);
};

#pragma once
// The transport over a plain TCP socket or over TLS (the client always takes
// the TLS client role, also on a socket that a hub opened to us).
//
// Threads: connect() runs on the connection's connect thread; the receive
// thread reads while the send thread writes; close() may come from a third
// thread while both are blocked. Every Mbed TLS call is made under one lock,
// and waiting for the socket happens outside it, so the three never share
// the TLS context unsafely. close() only shuts sockets down; descriptors are
// closed by cleanup() (after the threads are joined) or the destructor.
#include "connection/Transport.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <atomic>
#include <mutex>

class TCPTransport : public Transport {
public:
    // socket: -1 for a transport still to be connected, or a socket that a
    // reverse lookup accepted; for a secure accepted socket the TLS client
    // handshake runs here, before the constructor returns. cancel (optional)
    // is the caller's stop flag: it ends a password prompt or handshake that
    // would otherwise hold the caller's thread.
    // when: HandshakeLater leaves the TLS set-up of a secure accepted socket
    // to runAcceptedHandshake, so that the listener need not wait for it.
    enum class AcceptedHandshake { InConstructor, Later };
    TCPTransport(int socket, Application* application, const wxString& host, int port, bool secure,
                 const std::atomic<bool>* cancel = nullptr, AcceptedHandshake when = AcceptedHandshake::InConstructor);
    ~TCPTransport() override;

    // Called when the connection manager is created and destroyed. Makes the
    // process ignore SIGPIPE: a vanished peer must be an error, not a signal.
    static void globalInit();
    static void globalCleanup();

    // For tests: the overall limit of the TLS handshake on an accepted
    // socket (15 s unless changed here); returns the previous value.
    static int setAcceptedHandshakeDeadline(int milliseconds);

    bool isClosed() override;
    wxString connect() override;
    void close() override;
    wxString getPeerCertificateInfo() override;
    void releaseSSL() override;
    int getLastSSLError(int lastResult) override;
    int recv(uint8_t* buffer, int length) override;
    int recvSSL(uint8_t* buffer, int length) override;
    int send(const uint8_t* data, int length, bool more) override;
    int sendSSL(const uint8_t* data, int length, bool more) override;
    int sendPair(const uint8_t* first, int firstLength, const uint8_t* second, int secondLength) override;
    int getPeerName(sockaddr* address, socklen_t* length) override;

    // False when the TLS set-up of an accepted socket failed: the transport
    // then carries nothing.
    bool isUsable() const { return usable; }
    // The TLS set-up of an accepted socket made with AcceptedHandshake::Later;
    // once, on any thread. The cancel flag given to the constructor, and
    // close() from another thread, end it early (then not usable).
    void runAcceptedHandshake();
    // The peer has sent something during the TLS set-up: it is not silent.
    bool heardFromPeer() const { return heard.load(); }

protected:
    void releaseSocket() override;
    // The system's recv; a test may stand in for the system here.
    virtual ssize_t receiveSome(int fd, void* buffer, size_t length, int flags);

private:
    wxString connectTCP();
    wxString connectSSL();
    // Sets up the TLS state and loads the certificates: empty, or why not.
    wxString initSSL();
    wxString loadClientCertificate(const wxString& path);
    wxString tlsText(const char* what, int result) const;
    int configureAndHandshake(int fd, const char*& failedStep, int inactivityMs, int overallMs);
    void setupPassedInSecureSocket();
    bool getSSLPassword(char* buffer, size_t size);
    bool waitReady(int fd, short events, int timeoutMs);
    int transferSSL(uint8_t* into, const uint8_t* from, int length);
    bool cancelled() const;
    void freeTlsState();
    void closeDescriptors();

    // Atomic: close() may read them while the connect thread is still
    // setting them.
    std::atomic<int> sock{-1};  // plain socket, or the accepted reverse socket
    std::atomic<int> netFd{-1}; // the socket under the TLS context
    bool tlsInitialised = false; // written under sslMutex
    bool tlsEstablished = false; // read and written under sslMutex only
    bool ownCertificate = false; // a client certificate and key are loaded
    std::atomic<bool> usable{true};
    std::atomic<bool> heard{false};
    mbedtls_ssl_context sslContext;
    mbedtls_ssl_config sslConfig;
    mbedtls_pk_context privateKey;
    mbedtls_x509_crt clientCertificate;
    mbedtls_x509_crt caCertificate;
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context randomGenerator;
    std::mutex sslMutex; // every call into the TLS context
    std::atomic<int> lastSSLError{0};
    std::atomic<bool> aborted{false};
    const std::atomic<bool>* cancel; // the constructing caller's stop flag; cleared when the set-up is over
};

// The client certificate path for host:port from the "/General/SSLClientCert"
// list: an entry "host:port|path" for this hub (case-insensitive, at the
// start or right after a comma), else the first bare path; empty when none.
wxString selectAppropriateSSLClientCert(const wxString& setting, const wxString& host, int port);

#pragma once
// TLS in the server role, with Mbed TLS, for the simulated hub. The hub is
// the TLS server in both directions: on connections it accepts and on those
// it opens to a client's reverse port, where the client still runs the
// client handshake.
#include <memory>
#include <string>

namespace hubsim {

struct TlsFiles {
    std::string certFile;    // the hub's certificate (chain), PEM
    std::string keyFile;     // its private key
    std::string keyPassword; // empty: the key is not encrypted
    // Empty: no client certificate is asked for. Otherwise one is required
    // and must verify against this chain.
    std::string caFile;
};

// The library's text for a result code, as "-0x%04x: text".
std::string tlsErrorText(int code);

// The certificate, key and CA texts shared by every TLS session of one
// simulator, checked once when loaded. Each session parses its own copies:
// the library caches computed points inside a parsed EC key while it signs
// or verifies, so parsed keys must not be shared between threads.
class TlsServerConfig {
public:
    // Null with error set when a file cannot be read or parsed.
    static std::shared_ptr<TlsServerConfig> load(const TlsFiles& files, std::string& error);

    std::string certificatePem;
    std::string keyPem;
    std::string keyPassword;
    std::string caPem; // empty: no client certificate asked for
};

// One server-side TLS connection over a non-blocking socket that the caller
// owns and closes. All calls come from one thread (the session's). Results
// follow Mbed TLS: >= 0 done, MBEDTLS_ERR_SSL_WANT_READ / _WANT_WRITE to be
// repeated with the same arguments once the socket is ready, else an error.
class TlsConnection {
public:
    TlsConnection(std::shared_ptr<TlsServerConfig> config, int fd);
    ~TlsConnection();
    TlsConnection(const TlsConnection&) = delete;
    TlsConnection& operator=(const TlsConnection&) = delete;

    // Empty on success.
    std::string setup();
    int handshake();
    int read(unsigned char* buffer, size_t size);
    int write(const unsigned char* data, size_t size);
    // Sends the close notification once; what does not fit is dropped.
    void closeNotify();
    // Decrypted or received bytes wait inside the library, where poll cannot
    // see them.
    bool hasBufferedInput() const;
    // The client certificate's subject ("CN=..."), empty without one.
    std::string peerSubject() const;

private:
    struct State;
    std::shared_ptr<TlsServerConfig> config;
    std::unique_ptr<State> impl;
};

} // namespace hubsim

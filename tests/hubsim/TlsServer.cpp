/*
 * Runs the server side of TLS connections with Mbed TLS over sockets that the caller owns. The
 * certificate and key files are read once into shared texts and parsed on trial; each connection
 * then parses those texts again into objects of its own. A connection must pass setup before its
 * handshake, and the handshake before reads and writes. The library's result codes go back to the
 * caller unchanged, while the socket callbacks translate errno into such codes.
 */
#include "tests/hubsim/TlsServer.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/socket.h>

namespace hubsim {

// Mbed TLS errors are negative, so the sign is printed by hand before the absolute value:
// MBEDTLS_ERR_SSL_WANT_READ appears as "-0x6900".
std::string tlsErrorText(int code)
{
    char text[256];
    mbedtls_strerror(code, text, sizeof text);
    char line[320];
    std::snprintf(line, sizeof line, "-0x%04x: %s", static_cast<unsigned>(std::abs(code)), text);
    return line;
}

namespace {
bool readFile(const std::string& path, std::string& contents)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return false;
    std::ostringstream text;
    text << file.rdbuf();
    contents = text.str();
    return true;
}

// PEM parsers want the terminating NUL counted; DER goes as it is.
size_t parseLength(const std::string& text)
{
    return text.find("-----BEGIN") != std::string::npos ? text.size() + 1 : text.size();
}

// c_str() guarantees the NUL that parseLength counts for PEM. The pointer holds only while the
// string lives unchanged.
const unsigned char* bytes(const std::string& text)
{
    return reinterpret_cast<const unsigned char*>(text.c_str());
}

// Every parsed object of one TLS connection.
struct Parsed {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context random;
    mbedtls_x509_crt certificate;
    mbedtls_x509_crt ca;
    mbedtls_pk_context key;
    // Keeps pointers to the generator, certificate, key and CA chain above, so they must live as
    // long as it does.
    mbedtls_ssl_config config;

    // Initialises every object before any can fail to parse, so the destructor can free them all
    // even when build stopped half-way.
    Parsed()
    {
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&random);
        mbedtls_x509_crt_init(&certificate);
        mbedtls_x509_crt_init(&ca);
        mbedtls_pk_init(&key);
        mbedtls_ssl_config_init(&config);
    }
    // Frees in reverse order, the configuration first because it refers to the others.
    ~Parsed()
    {
        mbedtls_ssl_config_free(&config);
        mbedtls_pk_free(&key);
        mbedtls_x509_crt_free(&ca);
        mbedtls_x509_crt_free(&certificate);
        mbedtls_ctr_drbg_free(&random);
        mbedtls_entropy_free(&entropy);
    }
    // A copy would free the same memory twice, and its configuration would point into the other
    // object.
    Parsed(const Parsed&) = delete;
    Parsed& operator=(const Parsed&) = delete;

    // Empty on success, else what failed.
    std::string build(const TlsServerConfig& texts)
    {
        // The generator keeps the entropy context for later reseeding, which is why both are
        // members.
        int rc = mbedtls_ctr_drbg_seed(&random, mbedtls_entropy_func, &entropy, nullptr, 0);
        if (rc != 0)
            return "seeding the random generator: " + tlsErrorText(rc);
        // A positive result counts the certificates of a PEM chain that did not parse, so testing
        // for non-zero also refuses a partly read chain.
        if ((rc = mbedtls_x509_crt_parse(&certificate, bytes(texts.certificatePem),
                                         parseLength(texts.certificatePem))) != 0)
            return "parsing the certificate: " + tlsErrorText(rc);
        const std::string& password = texts.keyPassword;
        // A null password tells the parser that none is supplied.
        rc = mbedtls_pk_parse_key(&key, bytes(texts.keyPem), parseLength(texts.keyPem),
                                  password.empty() ? nullptr : bytes(password), password.size());
        if (rc != 0)
            return "parsing the key: " + tlsErrorText(rc);
        rc = mbedtls_ssl_config_defaults(&config, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                         MBEDTLS_SSL_PRESET_DEFAULT);
        if (rc != 0)
            return "setting the configuration defaults: " + tlsErrorText(rc);
        mbedtls_ssl_conf_rng(&config, mbedtls_ctr_drbg_random, &random);
        if ((rc = mbedtls_ssl_conf_own_cert(&config, &certificate, &key)) != 0)
            return "installing the certificate: " + tlsErrorText(rc);
        if (texts.caPem.empty()) {
            mbedtls_ssl_conf_authmode(&config, MBEDTLS_SSL_VERIFY_NONE);
            return {};
        }
        if ((rc = mbedtls_x509_crt_parse(&ca, bytes(texts.caPem), parseLength(texts.caPem))) != 0)
            return "parsing the CA file: " + tlsErrorText(rc);
        mbedtls_ssl_conf_ca_chain(&config, &ca, nullptr);
        // REQUIRED makes the handshake itself fail when the client sends no certificate or one
        // that does not verify, so callers need no check of their own.
        mbedtls_ssl_conf_authmode(&config, MBEDTLS_SSL_VERIFY_REQUIRED);
        return {};
    }
};
} // namespace

std::shared_ptr<TlsServerConfig> TlsServerConfig::load(const TlsFiles& files, std::string& error)
{
    auto texts = std::make_shared<TlsServerConfig>();
    texts->keyPassword = files.keyPassword;
    const std::pair<const std::string*, std::string*> reads[] = {
        {&files.certFile, &texts->certificatePem}, {&files.keyFile, &texts->keyPem}, {&files.caFile, &texts->caPem}};
    for (const auto& [path, contents] : reads) {
        // Only the CA path may be empty. An empty certificate or key path goes on to readFile and
        // is reported as unreadable.
        if (path->empty() && contents == &texts->caPem)
            continue;
        if (!readFile(*path, *contents)) {
            error = "cannot read " + *path;
            return nullptr;
        }
    }
    // Parse once now, so that a bad file fails here and not in every session.
    Parsed check;
    // The parsed objects are thrown away; only the texts are shared. Success also clears error,
    // since build then returns an empty string.
    error = check.build(*texts);
    return error.empty() ? texts : nullptr;
}

namespace {
// Our own socket callbacks: MSG_NOSIGNAL, and a socket that is non-blocking
// whatever the library thinks of it.
int bioSend(void* context, const unsigned char* data, size_t size)
{
    // The context is the address of State::fd, as registered in setup.
    const int fd = *static_cast<int*>(context);
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n >= 0)
        return static_cast<int>(n);
    // Nothing was sent, so the library is told to try again; an interrupted call is treated like a
    // full socket buffer.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return MBEDTLS_ERR_SSL_WANT_WRITE;
    // With MSG_NOSIGNAL a closed peer shows up here as EPIPE instead of raising SIGPIPE, which
    // would by default end the process.
    if (errno == ECONNRESET || errno == EPIPE)
        return MBEDTLS_ERR_NET_CONN_RESET;
    return MBEDTLS_ERR_NET_SEND_FAILED;
}

int bioRecv(void* context, unsigned char* buffer, size_t size)
{
    const int fd = *static_cast<int*>(context);
    const ssize_t n = ::recv(fd, buffer, size, 0);
    // Zero means that the peer closed the stream, which the library treats as the end of the
    // connection.
    if (n >= 0)
        return static_cast<int>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return MBEDTLS_ERR_SSL_WANT_READ;
    if (errno == ECONNRESET || errno == EPIPE)
        return MBEDTLS_ERR_NET_CONN_RESET;
    return MBEDTLS_ERR_NET_RECV_FAILED;
}
} // namespace

// Lives on the heap at a fixed address, because ssl keeps pointers to fd and to parsed.config.
struct TlsConnection::State {
    int fd;
    Parsed parsed;
    mbedtls_ssl_context ssl;
};

TlsConnection::TlsConnection(std::shared_ptr<TlsServerConfig> config, int fd)
    : config(std::move(config)), impl(std::make_unique<State>())
{
    impl->fd = fd;
    // Done here rather than in setup, so the destructor can free ssl even if setup never ran or
    // failed.
    mbedtls_ssl_init(&impl->ssl);
}

TlsConnection::~TlsConnection()
{
    // Must come before impl is destroyed, as ssl still refers to the configuration inside it.
    mbedtls_ssl_free(&impl->ssl);
}

// Call once, before handshake. The configuration has to be complete before mbedtls_ssl_setup takes
// it.
std::string TlsConnection::setup()
{
    std::string error = impl->parsed.build(*config);
    if (!error.empty())
        return "TLS set-up failed, " + error;
    const int rc = mbedtls_ssl_setup(&impl->ssl, &impl->parsed.config);
    if (rc != 0)
        return "TLS set-up failed " + tlsErrorText(rc);
    // The last argument is a receive callback with a timeout, not needed because the socket never
    // blocks.
    mbedtls_ssl_set_bio(&impl->ssl, &impl->fd, bioSend, bioRecv, nullptr);
    return {};
}

int TlsConnection::handshake()
{
    // The library remembers how far it got, so a repeated call resumes the handshake.
    return mbedtls_ssl_handshake(&impl->ssl);
}

int TlsConnection::read(unsigned char* buffer, size_t size)
{
    // A close notification from the peer arrives as the negative
    // MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY, not as 0.
    return mbedtls_ssl_read(&impl->ssl, buffer, size);
}

int TlsConnection::write(const unsigned char* data, size_t size)
{
    // May take fewer bytes than size, since one call fills at most one record; the caller sends
    // the rest with further calls.
    return mbedtls_ssl_write(&impl->ssl, data, size);
}

void TlsConnection::closeNotify()
{
    mbedtls_ssl_close_notify(&impl->ssl);
}

bool TlsConnection::hasBufferedInput() const
{
    // The first test sees decrypted data not yet read, the second also records still to be
    // processed. Polling without this check could wait for bytes that have already arrived.
    return mbedtls_ssl_get_bytes_avail(&impl->ssl) > 0 || mbedtls_ssl_check_pending(&impl->ssl) != 0;
}

std::string TlsConnection::peerSubject() const
{
    const mbedtls_x509_crt* peer = mbedtls_ssl_get_peer_cert(&impl->ssl);
    if (peer == nullptr)
        return {};
    char text[512];
    // A subject too long for the buffer is an error here, so it also gives an empty string. The
    // certificate stays owned by the library; only its text is copied out.
    if (mbedtls_x509_dn_gets(text, sizeof text, &peer->subject) < 0)
        return {};
    return text;
}

} // namespace hubsim

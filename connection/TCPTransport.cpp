#include "connection/TCPTransport.h"

#include "connection/PasswordPrompt.h"
#include "engine/Application.h"
#include "foundation/Translation.h"

#include <wx/log.h>

#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <map>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kConnectTimeoutMs = 7000;
// A TLS peer that sends nothing for this long fails the handshake.
constexpr int kHandshakeInactivityMs = 5000;
// A handshake on an accepted socket also has an overall deadline, so that a
// peer trickling bytes cannot hold the reverse listener.
std::atomic<int> acceptedHandshakeMs{15000};
constexpr int kPollSliceMs = 200;

// Results in the style of the TLS library's network layer.
constexpr int kHostNotFound = -0x52;
constexpr int kSocketFailed = -0x42;
constexpr int kConnectFailed = -0x44;

// Process-wide: the password that last opened each certificate's key.
std::mutex& passwordCacheMutex()
{
    static std::mutex mutex;
    return mutex;
}
std::map<wxString, std::string>& passwordCache()
{
    static std::map<wxString, std::string> cache;
    return cache;
}

bool setBlocking(int fd, bool blocking)
{
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0)
        return false;
    return fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK)) == 0;
}

// The TLS library tells a wrong password only by a guess at the first
// decrypted bytes: about one wrong password in 700 gets past it and fails
// later as a malformed key. A key stored encrypted that does not parse under
// a password is therefore taken for a wrong password, so that the user is
// asked again instead of being told the key is broken.
bool wrongPasswordLikely(int result, const wxString& path)
{
    if (result == MBEDTLS_ERR_PK_PASSWORD_MISMATCH)
        return true;
    if (result == MBEDTLS_ERR_PK_FILE_IO_ERROR || result == MBEDTLS_ERR_PK_ALLOC_FAILED ||
        result == MBEDTLS_ERR_PK_PASSWORD_REQUIRED)
        return false;
    std::ifstream file(path.utf8_string(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    return text.find("Proc-Type: 4,ENCRYPTED") != std::string::npos ||
           text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string::npos;
}

wxString libraryText(int result)
{
    char text[256] = {};
    mbedtls_strerror(result, text, sizeof text);
    return wxString::FromUTF8(text);
}

// "[::1]" names the address ::1.
std::string resolverHost(const wxString& host)
{
    wxString bare = host;
    if (bare.StartsWith("[") && bare.EndsWith("]"))
        bare = bare.Mid(1, bare.length() - 2);
    return bare.utf8_string();
}

int resolve(const wxString& host, int port, addrinfo** result)
{
    const std::string name = resolverHost(host);
    const std::string service = std::to_string(port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
    int rc = getaddrinfo(name.c_str(), service.c_str(), &hints, result);
    if (rc != 0) {
        // With only loopback configured (a test namespace), address-config
        // filtering hides even loopback addresses; ask again without it.
        hints.ai_flags = AI_NUMERICSERV;
        rc = getaddrinfo(name.c_str(), service.c_str(), &hints, result);
    }
    return rc;
}

// Waits until fd is ready for events, up to timeoutMs (-1: no limit), in
// short slices so that stop() ends the wait.
bool pollReady(int fd, short events, int timeoutMs, const std::function<bool()>& stop)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        if (stop())
            return false;
        int slice = kPollSliceMs;
        if (timeoutMs >= 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0)
                return false;
            slice = static_cast<int>(std::min<long long>(left, kPollSliceMs));
        }
        pollfd entry{fd, events, 0};
        const int rc = poll(&entry, 1, slice);
        if (rc > 0)
            return true;
        if (rc < 0 && errno != EINTR)
            return false;
    }
}

// Non-blocking connect that waits up to timeoutMs for the socket to become
// writable; true when connected. The socket is left non-blocking.
bool connectWithTimeout(int fd, const sockaddr* address, socklen_t length, int timeoutMs,
                        const std::function<bool()>& stop)
{
    if (!setBlocking(fd, false))
        return false;
    if (::connect(fd, address, length) == 0)
        return true;
    if (errno != EINPROGRESS)
        return false;
    if (!pollReady(fd, POLLOUT, timeoutMs, stop))
        return false;
    int pending = 0;
    socklen_t size = sizeof pending;
    return getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &size) == 0 && pending == 0;
}

// Connects to host:port within timeoutMs per address: the descriptor, or -1
// with result kHostNotFound (and the resolver's text in resolverError when
// the lookup failed), kSocketFailed or kConnectFailed.
int connectAddresses(const wxString& host, int port, int timeoutMs, const std::function<bool()>& stop,
                     int& result, wxString& resolverError)
{
    addrinfo* list = nullptr;
    const int rc = resolve(host, port, &list);
    if (rc != 0) {
        result = kHostNotFound;
        resolverError = wxString::FromUTF8(gai_strerror(rc));
        return -1;
    }
    result = kHostNotFound;
    int connected = -1;
    for (addrinfo* entry = list; entry != nullptr && connected < 0; entry = entry->ai_next) {
        const int fd = ::socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC, entry->ai_protocol);
        if (fd < 0) {
            result = kSocketFailed;
            continue;
        }
        const int on = 1;
        // Latency matters more than packet count; a refusal costs only speed.
        if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
            wxLogMessage("TCP_NODELAY could not be set (error %d)", errno);
        if (connectWithTimeout(fd, entry->ai_addr, entry->ai_addrlen, timeoutMs, stop)) {
            connected = fd;
            result = 0;
        } else {
            ::close(fd);
            result = kConnectFailed;
        }
    }
    freeaddrinfo(list);
    return connected;
}

int bioSend(void* context, const unsigned char* data, size_t length)
{
    const int fd = static_cast<std::atomic<int>*>(context)->load();
    const ssize_t sent = ::send(fd, data, length, MSG_NOSIGNAL);
    if (sent >= 0)
        return static_cast<int>(sent);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return MBEDTLS_ERR_SSL_WANT_WRITE;
    if (errno == EPIPE || errno == ECONNRESET)
        return MBEDTLS_ERR_NET_CONN_RESET;
    return MBEDTLS_ERR_NET_SEND_FAILED;
}

int bioRecv(void* context, unsigned char* data, size_t length)
{
    const int fd = static_cast<std::atomic<int>*>(context)->load();
    const ssize_t received = ::recv(fd, data, length, 0);
    if (received >= 0)
        return static_cast<int>(received);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return MBEDTLS_ERR_SSL_WANT_READ;
    if (errno == ECONNRESET)
        return MBEDTLS_ERR_NET_CONN_RESET;
    return MBEDTLS_ERR_NET_RECV_FAILED;
}

bool isWant(int result)
{
    return result == MBEDTLS_ERR_SSL_WANT_READ || result == MBEDTLS_ERR_SSL_WANT_WRITE;
}

short pollEventsFor(int result)
{
    return result == MBEDTLS_ERR_SSL_WANT_WRITE ? POLLOUT : POLLIN;
}

// The form of a MAC address (17 characters, ':' at 2, 5, 8, 11 and 14),
// which cannot be looked up here.
bool looksLikeMacAddress(const wxString& host)
{
    if (host.length() != 17)
        return false;
    for (size_t i : {2u, 5u, 8u, 11u, 14u}) {
        if (host[i] != ':')
            return false;
    }
    return true;
}

} // namespace

wxString selectAppropriateSSLClientCert(const wxString& setting, const wxString& host, int port)
{
    const wxString key = wxString::Format("%s:%u|", host, static_cast<unsigned>(port)).Upper();
    const wxString upper = setting.Upper();
    size_t from = 0;
    for (;;) {
        const size_t at = upper.find(key, from);
        if (at == wxString::npos)
            break;
        if (at == 0 || upper[at - 1] == ',') {
            const size_t start = at + key.length();
            const size_t end = setting.find(',', start);
            return setting.substr(start, end == wxString::npos ? wxString::npos : end - start);
        }
        from = at + 1;
    }
    // The first entry without "|"; an empty part counts, nothing after a
    // final comma does.
    size_t start = 0;
    while (start < setting.length()) {
        size_t end = setting.find(',', start);
        if (end == wxString::npos)
            end = setting.length();
        const wxString part = setting.substr(start, end - start);
        if (part.Find('|') == wxNOT_FOUND)
            return part;
        start = end + 1;
    }
    return wxString();
}

void TCPTransport::globalInit()
{
    std::signal(SIGPIPE, SIG_IGN);
}

void TCPTransport::globalCleanup() {}

int TCPTransport::setAcceptedHandshakeDeadline(int milliseconds)
{
    return acceptedHandshakeMs.exchange(milliseconds);
}

ssize_t TCPTransport::receiveSome(int fd, void* buffer, size_t length, int flags)
{
    return ::recv(fd, buffer, length, flags);
}

TCPTransport::TCPTransport(int socket, Application* application, const wxString& host, int port, bool secure,
                           const std::atomic<bool>* cancelFlag, AcceptedHandshake when)
    : Transport(application, host, port, secure), sock(socket), cancel(cancelFlag)
{
    if (secure && socket != -1 && when == AcceptedHandshake::Later)
        return; // runAcceptedHandshake does it, and then drops cancel
    if (secure && socket != -1)
        setupPassedInSecureSocket();
    // Only the set-up belongs to the caller's thread; afterwards the stream
    // is stopped by close() alone.
    cancel = nullptr;
}

void TCPTransport::runAcceptedHandshake()
{
    if (isSecure() && sock != -1)
        setupPassedInSecureSocket();
    cancel = nullptr;
}

TCPTransport::~TCPTransport()
{
    aborted = true;
    releaseSSL();
    closeDescriptors();
}

bool TCPTransport::cancelled() const
{
    return aborted.load() || (cancel != nullptr && cancel->load());
}

bool TCPTransport::waitReady(int fd, short events, int timeoutMs)
{
    return pollReady(fd, events, timeoutMs, [this] { return cancelled(); });
}

bool TCPTransport::isClosed()
{
    return sock == -1;
}

wxString TCPTransport::connect()
{
    return isSecure() ? connectSSL() : connectTCP();
}

wxString TCPTransport::connectTCP()
{
    const wxString host = getHost();
    const wxString portText = wxString::Format("%d", getPort());
    if (looksLikeMacAddress(host)) {
        wxLogMessage("Looking up server by MAC not yet supported on this platform");
        return wxString::Format("Error '%s' getaddrinfo failed for %s:%s", "MAC error", host, portText);
    }
    int result = 0;
    wxString resolverError;
    const int fd = connectAddresses(host, getPort(), kConnectTimeoutMs, [this] { return cancelled(); }, result,
                                    resolverError);
    if (fd < 0) {
        if (result == kHostNotFound && !resolverError.empty())
            return wxString::Format("Error '%s' getaddrinfo failed for %s:%s", resolverError, host, portText);
        return wxString::Format("Could not connect to %s:%d", host, getPort());
    }
    if (!setBlocking(fd, true)) {
        ::close(fd);
        return wxString::Format("Could not connect to %s:%d", host, getPort());
    }
    sock = fd;
    return wxString();
}

wxString TCPTransport::tlsText(const char* what, int result) const
{
    return wxString::Format("Error -0x%04x %s %s:%d, %s", static_cast<unsigned>(-result), what, getHost(),
                            getPort(), libraryText(result));
}

bool TCPTransport::getSSLPassword(char* buffer, size_t size)
{
    std::memset(buffer, 0, size);
    wxString typed;
    if (!askCertificatePassword(translate("GET_SSL_PASSWORD"), [this] { return cancelled(); }, typed))
        return false;
    const std::string utf8 = typed.utf8_string();
    if (utf8.size() <= size - 1)
        std::memcpy(buffer, utf8.data(), utf8.size());
    return true;
}

wxString TCPTransport::loadClientCertificate(const wxString& path)
{
    int rc = mbedtls_x509_crt_parse_file(&clientCertificate, path.utf8_str());
    if (rc != 0)
        return tlsText("loading client certificate when connecting to", rc);

    char password[64] = {};
    {
        std::lock_guard<std::mutex> lock(passwordCacheMutex());
        auto cached = passwordCache().find(path);
        if (cached != passwordCache().end() && cached->second.size() < sizeof password)
            std::memcpy(password, cached->second.data(), cached->second.size());
    }
    for (int attempt = 1; attempt <= 4; ++attempt) {
        mbedtls_pk_free(&privateKey);
        mbedtls_pk_init(&privateKey);
        rc = mbedtls_pk_parse_keyfile(&privateKey, path.utf8_str(), password[0] != '\0' ? password : nullptr);
        if (rc == 0) {
            if (password[0] != '\0') {
                std::lock_guard<std::mutex> lock(passwordCacheMutex());
                passwordCache()[path] = password;
            }
            return wxString();
        }
        if (rc == MBEDTLS_ERR_PK_PASSWORD_REQUIRED) {
            wxLogMessage("Password is required for Client Certificate %s", path);
            if (attempt == 4)
                return wxString::Format("Error, password required for certificate %s, but none provided", path);
        } else if (password[0] != '\0' && wrongPasswordLikely(rc, path)) {
            wxLogMessage("Invalid password for Client Certificate %s", path);
            if (attempt == 4)
                return wxString::Format("Error: Password incorrect for client certificate %s", path);
        } else {
            return wxString::Format("Error -0x%04x loading client certificate privatekey (%s) connecting to %s:%d, %s",
                                    static_cast<unsigned>(-rc), path, getHost(), getPort(), libraryText(rc));
        }
        if (!getSSLPassword(password, sizeof password))
            return wxString::Format("Error, password required for certificate %s, but none provided", path);
    }
    return wxString();
}

wxString TCPTransport::initSSL()
{
    {
        // close() may look at the TLS state from another thread meanwhile.
        std::lock_guard<std::mutex> lock(sslMutex);
        freeTlsState();
        mbedtls_ssl_init(&sslContext);
        mbedtls_ssl_config_init(&sslConfig);
        mbedtls_x509_crt_init(&clientCertificate);
        mbedtls_x509_crt_init(&caCertificate);
        mbedtls_pk_init(&privateKey);
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&randomGenerator);
        tlsInitialised = true;
    }

    const wxString setting = application->configReadString("/General/SSLClientCert", wxString());
    if (!setting.empty()) {
        const wxString path = selectAppropriateSSLClientCert(setting, getHost(), getPort());
        if (path.empty())
            return wxString::Format("Invalid SSLClientCert path %s", setting);
        wxLogMessage("Using ClientSSLCert at %s", path);
        const wxString failure = loadClientCertificate(path);
        if (!failure.empty())
            return failure;
        ownCertificate = true;
    }

    const wxString caFile = application->configReadString("/General/SSLCAFile", wxString());
    if (caFile.empty())
        return wxString::Format("You must specify the SSLCAFile in the settings when connecting to %s:%d. In the "
                                "client right click USB Hubs->Advanced Settings->Certificate Authority File",
                                getHost(), getPort());
    const int rc = mbedtls_x509_crt_parse_file(&caCertificate, caFile.utf8_str());
    if (rc != 0)
        return wxString::Format("Error -0x%04x loading CA certificate when connecting to %s:%d, %s. Double-check "
                                "the setting USB Hubs->Advanced Settings->Certificate Authority File",
                                static_cast<unsigned>(-rc), getHost(), getPort(), libraryText(rc));
    return wxString();
}

// Configures the TLS context on fd (non-blocking) and runs the client
// handshake. Returns 0 or the failing result, with failedStep naming it.
int TCPTransport::configureAndHandshake(int fd, const char*& failedStep, int inactivityMs, int overallMs)
{
    netFd = fd;
    std::unique_lock<std::mutex> lock(sslMutex);
    int rc = mbedtls_ssl_config_defaults(&sslConfig, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                         MBEDTLS_SSL_PRESET_DEFAULT);
    if (rc != 0) {
        failedStep = "setting ssl config defaults when connecting to";
        return rc;
    }
    // The hub's certificate must verify against the CA chain; its names are
    // not compared with the host.
    mbedtls_ssl_conf_authmode(&sslConfig, MBEDTLS_SSL_VERIFY_REQUIRED);
    mbedtls_ssl_conf_rng(&sslConfig, mbedtls_ctr_drbg_random, &randomGenerator);
    mbedtls_ssl_conf_ca_chain(&sslConfig, &caCertificate, nullptr);
    if (ownCertificate) {
        rc = mbedtls_ssl_conf_own_cert(&sslConfig, &clientCertificate, &privateKey);
        if (rc != 0) {
            failedStep = "setting ssl config defaults when connecting to";
            return rc;
        }
    }
    rc = mbedtls_ssl_setup(&sslContext, &sslConfig);
    if (rc != 0) {
        failedStep = "calling ssl setup when connecting to";
        return rc;
    }
    mbedtls_ssl_set_bio(&sslContext, &netFd, bioSend, bioRecv, nullptr);

    failedStep = "during SSL handshake when connecting to";
    const auto deadline = Clock::now() + std::chrono::milliseconds(overallMs);
    for (;;) {
        rc = mbedtls_ssl_handshake(&sslContext);
        if (!isWant(rc))
            break;
        lock.unlock();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        const bool ready = left > 0 && waitReady(fd, pollEventsFor(rc), static_cast<int>(std::min<long long>(left, inactivityMs)));
        if (ready && rc == MBEDTLS_ERR_SSL_WANT_READ)
            heard = true;
        lock.lock();
        if (!ready) {
            rc = MBEDTLS_ERR_SSL_TIMEOUT;
            break;
        }
    }
    if (rc == 0)
        tlsEstablished = true;
    return rc;
}

wxString TCPTransport::connectSSL()
{
    const wxString setupText = initSSL();
    if (!setupText.empty())
        return setupText;

    int rc = mbedtls_ctr_drbg_seed(&randomGenerator, mbedtls_entropy_func, &entropy, nullptr, 0);
    if (rc != 0)
        return tlsText("calling ssl entropy seed when connect to", rc);

    int result = 0;
    wxString resolverError;
    const int fd = connectAddresses(getHost(), getPort(), kConnectTimeoutMs, [this] { return cancelled(); }, result,
                                    resolverError);
    if (fd < 0)
        return tlsText("calling ssl net connect to", result);

    const char* failedStep = "";
    rc = configureAndHandshake(fd, failedStep, kHandshakeInactivityMs, kHandshakeInactivityMs * 3);
    if (rc != 0)
        return tlsText(failedStep, rc);
    return wxString();
}

void TCPTransport::setupPassedInSecureSocket()
{
    const wxString setupText = initSSL();
    if (!setupText.empty()) {
        wxLogMessage("%s", setupText);
        usable = false;
        return;
    }
    int rc = mbedtls_ctr_drbg_seed(&randomGenerator, mbedtls_entropy_func, &entropy, nullptr, 0);
    if (rc != 0) {
        wxLogMessage("Reverse SSL %s", tlsText("calling ssl entropy seed when connect to", rc));
        usable = false;
        return;
    }
    if (!setBlocking(sock, false)) {
        wxLogMessage("Reverse SSL %s", tlsText("setting ssl blocking when connect to", kSocketFailed));
        usable = false;
        return;
    }
    const char* failedStep = "";
    rc = configureAndHandshake(sock, failedStep, kHandshakeInactivityMs, acceptedHandshakeMs.load());
    if (rc != 0) {
        wxLogMessage("Reverse SSL %s", tlsText(failedStep, rc));
        usable = false;
    }
}

void TCPTransport::close()
{
    aborted = true;
    if (isSecure()) {
        // Best effort: a peer that stopped reading must not hold the close.
        const auto deadline = Clock::now() + std::chrono::milliseconds(250);
        std::unique_lock<std::mutex> lock(sslMutex);
        while (tlsEstablished) {
            const int rc = mbedtls_ssl_close_notify(&sslContext);
            if (!isWant(rc) || Clock::now() >= deadline)
                break;
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            lock.lock();
        }
    }
    if (sock != -1)
        ::shutdown(sock, SHUT_RDWR);
    if (netFd != -1 && netFd != sock)
        ::shutdown(netFd, SHUT_RDWR);
}

wxString TCPTransport::getPeerCertificateInfo()
{
    if (!isSecure())
        return wxString();
    std::lock_guard<std::mutex> lock(sslMutex);
    if (!tlsEstablished)
        return wxString();
    const mbedtls_x509_crt* peer = mbedtls_ssl_get_peer_cert(&sslContext);
    if (peer == nullptr)
        return wxString();
    char text[1024] = {};
    const int rc = mbedtls_x509_crt_info(text, sizeof text, "", peer);
    if (rc < 0)
        return wxString::Format("Error %d getting peer certificate details", rc);
    for (char& c : text) {
        if (c == '\t' || c == '\n' || c == '\r')
            c = ' ';
    }
    return wxString::FromUTF8(text);
}

void TCPTransport::freeTlsState()
{
    if (!tlsInitialised)
        return;
    mbedtls_ssl_free(&sslContext);
    mbedtls_ssl_config_free(&sslConfig);
    mbedtls_pk_free(&privateKey);
    mbedtls_x509_crt_free(&clientCertificate);
    mbedtls_x509_crt_free(&caCertificate);
    mbedtls_ctr_drbg_free(&randomGenerator);
    mbedtls_entropy_free(&entropy);
    tlsInitialised = false;
    tlsEstablished = false;
    ownCertificate = false;
}

void TCPTransport::releaseSSL()
{
    if (!isSecure())
        return;
    std::lock_guard<std::mutex> lock(sslMutex);
    freeTlsState();
    // The socket under a self-connected TLS stream is ours to close here; an
    // accepted one is also sock and closed by releaseSocket().
    if (netFd != -1 && netFd != sock) {
        ::shutdown(netFd, SHUT_RDWR);
        ::close(netFd);
    }
    netFd = -1;
}

void TCPTransport::releaseSocket()
{
    closeDescriptors();
}

void TCPTransport::closeDescriptors()
{
    if (netFd != -1 && netFd != sock)
        ::close(netFd);
    if (sock != -1)
        ::close(sock);
    netFd = -1;
    sock = -1;
}

int TCPTransport::getLastSSLError(int)
{
    return lastSSLError.load();
}

int TCPTransport::recv(uint8_t* buffer, int length)
{
    ssize_t result = -1;
    for (int retries = 0;; ++retries) {
        result = receiveSome(sock, buffer, static_cast<size_t>(length), MSG_WAITALL);
        if (result >= 0)
            return static_cast<int>(result);
        if (errno == EINTR && !aborted.load())
            continue;
        if (errno != ENOBUFS || retries == 15 || aborted.load())
            return -1;
        // The pause is cut short by a close: a closing connection must not
        // wait here for seconds.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(333);
        while (!aborted.load() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (aborted.load()) {
            errno = EINTR; // as a read that our close interrupted
            return -1;
        }
        wxLogError("tcp recv unable to allocate buffer, you are running out of resources!");
    }
}

int TCPTransport::send(const uint8_t* data, int length, bool more)
{
    for (;;) {
        const ssize_t sent = ::send(sock, data, static_cast<size_t>(length), MSG_NOSIGNAL | (more ? MSG_MORE : 0));
        if (sent >= 0)
            return static_cast<int>(sent);
        if (errno != EINTR || aborted.load())
            return -1;
    }
}

int TCPTransport::sendPair(const uint8_t* first, int firstLength, const uint8_t* second, int secondLength)
{
    iovec pieces[2] = {{const_cast<uint8_t*>(first), static_cast<size_t>(firstLength)},
                       {const_cast<uint8_t*>(second), static_cast<size_t>(secondLength)}};
    msghdr message{};
    message.msg_iov = pieces;
    message.msg_iovlen = 2;
    for (;;) {
        const ssize_t sent = ::sendmsg(sock, &message, MSG_NOSIGNAL);
        if (sent >= 0)
            return static_cast<int>(sent);
        if (errno != EINTR || aborted.load())
            return -1;
    }
}

// Reads into `into`, or writes `from` when `into` is null, waiting while the
// library wants the socket.
int TCPTransport::transferSSL(uint8_t* into, const uint8_t* from, int length)
{
    const bool reading = into != nullptr;
    for (;;) {
        if (aborted.load())
            return 0;
        int rc;
        {
            std::lock_guard<std::mutex> lock(sslMutex);
            if (!tlsEstablished) {
                lastSSLError = MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
                return MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
            }
            rc = reading ? mbedtls_ssl_read(&sslContext, into, static_cast<size_t>(length))
                         : mbedtls_ssl_write(&sslContext, from, static_cast<size_t>(length));
        }
        if (rc > 0)
            return rc;
        if (isWant(rc)) {
            if (waitReady(netFd, pollEventsFor(rc), -1) || aborted.load())
                continue;
            lastSSLError = reading ? MBEDTLS_ERR_NET_RECV_FAILED : MBEDTLS_ERR_NET_SEND_FAILED;
            return lastSSLError;
        }
        if (reading && (rc == 0 || rc == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY || rc == MBEDTLS_ERR_SSL_CONN_EOF))
            return 0;
        lastSSLError = rc;
        return rc;
    }
}

int TCPTransport::recvSSL(uint8_t* buffer, int length)
{
    return transferSSL(buffer, nullptr, length);
}

int TCPTransport::sendSSL(const uint8_t* data, int length, bool)
{
    return transferSSL(nullptr, data, length);
}

int TCPTransport::getPeerName(sockaddr* address, socklen_t* length)
{
    const int fd = isSecure() && netFd != -1 ? netFd : sock;
    if (fd == -1)
        return -1;
    return getpeername(fd, address, length);
}

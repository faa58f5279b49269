// The TLS client against the simulated hub, with certificates made for the
// test: handshake outcomes, client certificates and their passwords, and
// closing while a reader or writer is blocked.
#include "connection/PasswordPrompt.h"
#include "connection/TCPTransport.h"
#include "connection/WireMessages.h"
#include "foundation/ThreadEvents.h"
#include "tests/hubsim/HubSimulator.h"
#include "tests/support/EventPump.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MemoryApplication.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestData.h"

#include <gtest/gtest.h>
#include <mbedtls/pk.h>

#include <wx/app.h>

#include <arpa/inet.h>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <future>
#include <netinet/in.h>
#include <optional>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// Answers certificate-password questions on the main thread from a script.
struct PasswordAnswers {
    // The handler is bound with this object's address, so a PasswordAnswers must stay where it was
    // built and be alive for as long as a connect may ask. The destructor unbinds with the same
    // function, object and id, since wx finds the binding by those.
    PasswordAnswers() { wxTheApp->Bind(wxEVT_THREAD, &PasswordAnswers::onAsk, this, EVT_GET_CERTIFICATE_PASSWORD); }
    ~PasswordAnswers()
    {
        wxTheApp->Unbind(wxEVT_THREAD, &PasswordAnswers::onAsk, this, EVT_GET_CERTIFICATE_PASSWORD);
    }
    // Runs only while the main thread handles events, so a test that expects a question has to
    // pump. The count and the prompt are stored before an answer is chosen, which lets a test see
    // a question that is being held.
    void onAsk(wxThreadEvent& event)
    {
        GetPasswordPayload request;
        // A failed ASSERT returns from this function only: the question is then neither counted
        // nor answered.
        ASSERT_TRUE(readPayload(event, request));
        ++asked;
        prompt = request.prompt;
        // Only answer.reset() leads here. The default is an engaged optional, so without any
        // set-up the asker gets a reply at once. As this branch returns first, cancel has no
        // effect on a held question.
        if (!answer) {
            held.push_back(request); // answered later, or never
            return;
        }
        const wxString typed = *answer;
        answerCertificatePassword(request, cancel ? nullptr : &typed);
    }
    int asked = 0;
    wxString prompt;
    std::optional<wxString> answer = wxString();
    bool cancel = false;
    std::vector<GetPasswordPayload> held;
};

// A listening socket on 127.0.0.1 that hands out the connections made to it,
// as a reverse lookup does.
struct ReversePort {
    int listener = -1;
    // Stays 0 unless the constructor got through all its steps, so tests check it before use.
    uint16_t port = 0;
    ReversePort()
    {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // sin_port is left at 0, which lets the kernel choose a free port; getsockname() then
        // writes the chosen one into the same structure.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The steps run in this order and stop at the first that fails, so port is taken over only
        // from a socket that is bound and listening.
        if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(listener, 4) == 0 &&
            getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port = ntohs(address.sin_port);
    }
    // Closes the listening socket alone. Descriptors returned by accept() are left to whoever took
    // them.
    ~ReversePort() { ::close(listener); }
    // The next connection and the peer's port; -1 when none came.
    int accept(int& peerPort)
    {
        // Zeroed so that a failed accept4() gives peerPort 0 together with the -1.
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        // Blocks until a connection is there, so callers let the other side connect first. The
        // backlog completes that connect without accept() running, which is why one thread can do
        // both in turn.
        const int fd = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        peerPort = ntohs(peer.sin_port);
        return fd;
    }
};

// Changes the handshake deadline on accepted sockets for one test.
struct AcceptedHandshakeDeadline {
    // The setter is static and returns the value it replaces, so the change holds for the whole
    // process until the destructor puts the old value back. Create this before the transport whose
    // handshake it should limit.
    explicit AcceptedHandshakeDeadline(int milliseconds)
        : previous(TCPTransport::setAcceptedHandshakeDeadline(milliseconds))
    {
    }
    ~AcceptedHandshakeDeadline() { TCPTransport::setAcceptedHandshakeDeadline(previous); }
    const int previous;
};

// Puts the client key of certs under a new password, in the same combined
// file (as a user who changed the key's password would).
bool changeKeyPassword(const TestCertificates& certs, const std::string& password)
{
    const std::string rekeyed = certs.dir + "/rekeyed.key";
    // The password goes into the shell command without quotes, so pass only plain characters, such
    // as "a-new-secret". The input is the client key file without a -passin, so it must be one
    // that openssl can read with no password.
    const std::string command = "openssl pkey -in '" + certs.clientKeyFile + "' -traditional -des3 -passout pass:" +
                                password + " -out '" + rekeyed + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0)
        return false;
    // Truncates and rewrites the file in place: the path must stay the same, because a remembered
    // password is tied to it. The certificate goes first, then the key under its new password.
    std::ofstream combined(certs.clientCombinedEncryptedFile, std::ios::binary | std::ios::trunc);
    combined << readFile(certs.clientCertFile) << readFile(rekeyed);
    return static_cast<bool>(combined);
}

// A wrong password that the TLS library's own check lets through, so that
// the key then fails to parse as if it were malformed (about one in 700
// does); empty when none was found.
std::string passwordTheLibraryMistakes(const std::string& keyFile)
{
    // At about one hit in 700, a hit usually comes within the first few thousand tries; the bound
    // only keeps the loop finite.
    for (int i = 0; i < 100000; ++i) {
        const std::string password = "not-it-" + std::to_string(i);
        mbedtls_pk_context key;
        // Each try gets a new context, freed again even when the parse failed, because parsing
        // needs an empty one.
        mbedtls_pk_init(&key);
        const int result = mbedtls_pk_parse_keyfile(&key, keyFile.c_str(), password.c_str());
        mbedtls_pk_free(&key);
        // 0 means the password opened the key, and the mismatch code means it was recognised as
        // wrong; any other error is the case wanted. A file that cannot be read would count as
        // well and return "not-it-0", so the caller checks that the certificates were made first.
        if (result != 0 && result != MBEDTLS_ERR_PK_PASSWORD_MISMATCH)
            return password;
    }
    return "";
}

// Googletest builds a new fixture for each test, so certificates, settings and hub start afresh
// every time. What the product remembers outside these objects, such as key passwords, does not.
class TlsTransportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp() keeps the test body from running, so the tests can rely on
        // certificates, a listening hub and a CA setting.
        ASSERT_TRUE(certs.ok()) << certs.error;
        ASSERT_TRUE(hub.setTls({certs.serverCertFile, certs.serverKeyFile, "", ""}));
        port = hub.listen("127.0.0.1", 0, true);
        ASSERT_NE(port, 0);
        app.configWriteString("/General/SSLCAFile", certs.caCertFile);
    }

    // Connects on a worker thread while this (the main) thread answers
    // events, as the program does.
    wxString connect(TCPTransport& transport)
    {
        // The transport is captured by reference. That holds because result.get() waits for the
        // worker even when the 30 seconds of pumping ran out, so this function cannot return while
        // connect() is still running.
        auto result = std::async(std::launch::async, [&] { return transport.connect(); });
        pumpEventsUntil([&] { return result.wait_for(0ms) == std::future_status::ready; }, 30s);
        return result.get();
    }

    // Members are destroyed in reverse order: the hub goes before the application and the
    // certificates, and so never outlives the files it was given.
    TestCertificates certs;
    MemoryApplication app;
    hubsim::HubSimulator hub;
    uint16_t port = 0;
    ConnectionLink link;
};

TEST_F(TlsTransportTest, ConnectsVerifiesTheHubAndCarriesFramesBothWays)
{
    // The -1 in place of a descriptor makes the transport open its own connection in connect();
    // the tests for accepted sockets pass a real descriptor instead.
    TCPTransport transport(-1, &app, "127.0.0.1", port, true);
    transport.setConnection(&link);
    ASSERT_EQ(connect(transport), "");
    EXPECT_TRUE(transport.isClosed()) << "a TLS transport that connects itself keeps its socket to itself";
    EXPECT_EQ(transport.getPeerAddress(), "127.0.0.1");
    const wxString info = transport.getPeerCertificateInfo();
    EXPECT_NE(info.Find("127.0.0.1"), wxNOT_FOUND) << info;
    EXPECT_EQ(info.Find('\n'), wxNOT_FOUND);

    GrowBuffer frame;
    MessagePtr login = buildLoginMessage("Test User (test)", "client");
    ASSERT_TRUE(transport.sendMsg(login, frame));
    auto session = hub.waitForSession();
    ASSERT_NE(session, nullptr);
    ASSERT_TRUE(session->waitForMessage(MSG_LOGIN, 5s).has_value());
    MessagePtr ack = transport.readMsg();
    ASSERT_NE(ack, nullptr);
    EXPECT_EQ(msgType(ack.get()), MSG_LOGIN_ACK);

    // A large message travels compressed, in many TLS records.
    MessagePtr big = newMessage(MSG_BULK_INT_TRANSFER, 300000, 3, 9);
    ASSERT_TRUE(transport.sendMsg(big, frame));
    // The length has to come back as the 300000 that was asked for, which shows that the hub got
    // the whole message. The empty() check guards back(), as the condition may be tried before
    // anything has arrived.
    EXPECT_TRUE(session->waitFor([](const auto& all) { return !all.empty() && all.back().length() == 300000; }, 5s));
    transport.close();
    transport.cleanup();
}

TEST_F(TlsTransportTest, HandshakeFailuresGiveTheHandshakeText)
{
    struct Case {
        const char* name;
        hubsim::TlsHandshake handshake;
        bool wrongCa;
    };
    const Case cases[] = {
        {"hub certificate from another CA", hubsim::TlsHandshake::Normal, true},
        {"garbage instead of a TLS record", hubsim::TlsHandshake::Garbage, false},
        {"silent peer", hubsim::TlsHandshake::Stall, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case changes a copy of the defaults and sets the handshake kind again, so the kind
        // from the case before does not carry over. This must happen before the connect that
        // should meet it.
        hubsim::SessionSettings settings = hub.defaults();
        settings.handshake = c.handshake;
        hub.setDefaults(settings);
        app.configWriteString("/General/SSLCAFile", c.wrongCa ? certs.otherCaCertFile : certs.caCertFile);
        TCPTransport transport(-1, &app, "127.0.0.1", port, true);
        const std::string text = connect(transport).utf8_string();
        EXPECT_NE(text.find("during SSL handshake when connecting to 127.0.0.1:" + std::to_string(port)),
                  std::string::npos)
            << text;
        // rfind() with position 0 tests for a prefix: it gives 0 when the text starts that way and
        // npos otherwise.
        EXPECT_EQ(text.rfind("Error -0x", 0), 0u) << text;
    }
}

TEST_F(TlsTransportTest, AClientCertificateIsSentWhenTheHubAsksForOne)
{
    hubsim::HubSimulator strict;
    ASSERT_TRUE(strict.setTls({certs.serverCertFile, certs.serverKeyFile, "", certs.caCertFile}));
    const uint16_t strictPort = strict.listen("127.0.0.1", 0, true);

    TCPTransport without(-1, &app, "127.0.0.1", strictPort, true);
    EXPECT_NE(connect(without).Find("during SSL handshake"), wxNOT_FOUND);

    // This form of the setting is a comma-separated list of host:port|path entries. The first
    // names another hub and a path that does not exist, so the connect succeeds only if the entry
    // is chosen by address and not by position.
    app.configWriteString("/General/SSLClientCert",
                          wxString::Format("otherhub:1|/nowhere.pem,127.0.0.1:%u|%s", strictPort, certs.clientCombinedFile));
    LogCapture log;
    TCPTransport with(-1, &app, "127.0.0.1", strictPort, true);
    ASSERT_EQ(connect(with), "");
    EXPECT_TRUE(log.contains("Using ClientSSLCert at " + certs.clientCombinedFile));
    // The refused connect above made a session too, so the one with the certificate is the second,
    // at index 1.
    auto session = strict.waitForSession(1);
    ASSERT_NE(session, nullptr);
    // connect() returning shows only that the client's side is done. The hub may still be working
    // on the certificate, so wait for its side before reading the subject.
    ASSERT_TRUE(session->waitForHandshake(5s));
    EXPECT_NE(session->peerCertificateSubject().find("qxcl test client"), std::string::npos);
    strict.stop();
}

TEST_F(TlsTransportTest, AnEncryptedKeyAsksThroughTheMainThreadAndRemembersThePassword)
{
    app.configWriteString("/General/SSLClientCert", certs.clientCombinedEncryptedFile);
    PasswordAnswers answers;
    answers.answer = wxString(TestCertificates::kClientKeyPassword);
    LogCapture log;
    TCPTransport first(-1, &app, "127.0.0.1", port, true);
    ASSERT_EQ(connect(first), "");
    EXPECT_EQ(answers.asked, 1);
    EXPECT_EQ(answers.prompt, "Enter the SSL certificate password:");
    EXPECT_TRUE(log.contains("Password is required for Client Certificate"));

    // A new transport with the same certificate path: the password is remembered outside the
    // transport that asked for it, so the count stays at 1.
    TCPTransport second(-1, &app, "127.0.0.1", port, true);
    ASSERT_EQ(connect(second), "");
    EXPECT_EQ(answers.asked, 1) << "the password that opened the key is remembered";
}

TEST_F(TlsTransportTest, ThreeCancelledOrWrongPromptsEndTheConnect)
{
    struct Case {
        bool cancel;
        const char* typed; // null: a wrong password that the library takes for a malformed key
        const char* expected; // around the path
        const char* suffix;
    };
    const std::string tooLong(80, 'x'); // more than a key password can hold: taken as none
    const Case cases[] = {
        {true, "", "Error, password required for certificate ", ", but none provided"},
        {false, "wrong", "Error: Password incorrect for client certificate ", ""},
        {false, nullptr, "Error: Password incorrect for client certificate ", ""},
        {false, tooLong.c_str(), "Error, password required for certificate ", ", but none provided"},
    };
    for (const Case& c : cases) {
        TestCertificates fresh; // a new path: nothing remembered
        ASSERT_TRUE(fresh.ok());
        // The search runs against this case's own key file, because which wrong passwords slip
        // through depends on how that file was encrypted.
        const std::string typed =
            c.typed != nullptr ? c.typed : passwordTheLibraryMistakes(fresh.clientCombinedEncryptedFile);
        SCOPED_TRACE(typed);
        // Without this check a failed search would go on with an empty password and test something
        // else.
        ASSERT_TRUE(c.typed != nullptr || !typed.empty()) << "no such password found";
        app.configWriteString("/General/SSLClientCert", fresh.clientCombinedEncryptedFile);
        PasswordAnswers answers;
        answers.cancel = c.cancel;
        answers.answer = wxString::FromUTF8(typed);
        TCPTransport transport(-1, &app, "127.0.0.1", port, true);
        const std::string text = connect(transport).utf8_string();
        EXPECT_EQ(text, c.expected + fresh.clientCombinedEncryptedFile + c.suffix);
        // Three for every kind of bad answer: a cancel, a wrong password and an overlong one each
        // use up one of the same three tries.
        EXPECT_EQ(answers.asked, 3);
    }
}

TEST_F(TlsTransportTest, CloseEndsAPasswordPromptAndALateAnswerIsIgnored)
{
    TestCertificates fresh;
    ASSERT_TRUE(fresh.ok());
    app.configWriteString("/General/SSLClientCert", fresh.clientCombinedEncryptedFile);
    PasswordAnswers answers;
    answers.answer.reset(); // nobody answers
    TCPTransport transport(-1, &app, "127.0.0.1", port, true);
    // Started by hand and not through the connect() helper, since close() has to come while the
    // worker waits. The future is declared after the transport, so it is destroyed first, and its
    // destructor waits for the worker.
    auto result = std::async(std::launch::async, [&] { return transport.connect(); });
    ASSERT_TRUE(pumpEventsUntil([&] { return answers.asked == 1; }, 10s));
    transport.close();
    // No events are pumped here, so connect() must end through close() alone.
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    EXPECT_NE(result.get().Find("password required"), wxNOT_FOUND);
    const wxString late = TestCertificates::kClientKeyPassword;
    answerCertificatePassword(answers.held.at(0), &late); // the asker is gone: nothing happens
}

TEST_F(TlsTransportTest, TlsOnAnAcceptedSocketReportsEachFailureWithTheReverseText)
{
    struct Case {
        const char* name;
        hubsim::TlsHandshake handshake;
        bool otherCa;
        bool noCaFile;
        const char* expected; // the start of the record; null: set up, nothing logged
        const char* within;   // and a part of it
    };
    const Case cases[] = {
        {"the hub verifies", hubsim::TlsHandshake::Normal, false, false, nullptr, nullptr},
        {"hub certificate from another CA", hubsim::TlsHandshake::Normal, true, false, "Reverse SSL Error -0x",
         " during SSL handshake when connecting to 127.0.0.1:"},
        {"garbage instead of a TLS record", hubsim::TlsHandshake::Garbage, false, false, "Reverse SSL Error -0x",
         " during SSL handshake when connecting to 127.0.0.1:"},
        {"no CA file: the set-up text unchanged", hubsim::TlsHandshake::Normal, false, true,
         "You must specify the SSLCAFile in the settings when connecting to 127.0.0.1:",
         ". In the client right click USB Hubs->Advanced Settings->Certificate Authority File"},
    };
    ReversePort reverse;
    ASSERT_NE(reverse.port, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hubsim::SessionSettings settings = hub.defaults();
        settings.handshake = c.handshake;
        hub.setDefaults(settings);
        // noCaFile is looked at before otherCa. The setting is written anew for each case, so none
        // inherits the file of the one before.
        app.configWriteString("/General/SSLCAFile", c.noCaFile ? std::string() : c.otherCa ? certs.otherCaCertFile : certs.caCertFile);
        std::string error;
        ASSERT_NE(hub.connectOut("127.0.0.1", reverse.port, true, &error), nullptr) << error;
        int peerPort = 0;
        const int accepted = reverse.accept(peerPort);
        ASSERT_NE(accepted, -1);

        // The constructor itself does the TLS handshake on an accepted socket and reports failure
        // only through the log, so the capture has to start before it.
        LogCapture log;
        TCPTransport transport(accepted, &app, "127.0.0.1", peerPort, true);
        EXPECT_FALSE(transport.isClosed()) << "an accepted transport is handed on, whatever its TLS set-up did";
        if (c.expected == nullptr) {
            EXPECT_TRUE(transport.isUsable());
            // The streamed text is evaluated only when the expectation fails, so front() is not
            // called on an empty list.
            EXPECT_TRUE(log.records().empty()) << log.records().front().text;
            EXPECT_NE(transport.getPeerCertificateInfo().Find("127.0.0.1"), wxNOT_FOUND);
            continue;
        }
        EXPECT_FALSE(transport.isUsable());
        // Fatal, because the lines below read the first record.
        ASSERT_EQ(log.records().size(), 1u);
        const std::string text = log.records().front().text;
        EXPECT_EQ(log.records().front().level, wxLOG_Message);
        EXPECT_EQ(text.rfind(c.expected, 0), 0u) << text;
        EXPECT_NE(text.find(c.within), std::string::npos) << text;
        // The port in the text is the one the hub connected from, not the port listened on.
        EXPECT_NE(text.find("127.0.0.1:" + std::to_string(peerPort)), std::string::npos) << text;
    }
}

TEST_F(TlsTransportTest, AnAcceptedSocketThatCannotBeSwitchedToNonBlockingGivesTheReverseBlockingText)
{
    // A descriptor number that cannot be open: every call on it fails.
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    // Open descriptors are numbered below the soft limit: with a limit of 1024 the highest is
    // 1023, so 1024 cannot be open. The cap keeps an unlimited value within int. -1 would not do,
    // as it asks the transport to connect by itself.
    const int invalid = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, INT_MAX - 1));
    LogCapture log;
    TCPTransport transport(invalid, &app, "127.0.0.1", 4711, true);
    EXPECT_FALSE(transport.isUsable());
    EXPECT_TRUE(log.contains("Reverse SSL Error -0x0042 setting ssl blocking when connect to 127.0.0.1:4711, "))
        << (log.records().empty() ? "nothing logged" : log.records().back().text);
}

TEST_F(TlsTransportTest, APeerTricklingBytesCannotHoldTheHandshakeOnAnAcceptedSocketPastItsDeadline)
{
    // The production deadline would make this test slow; what matters is
    // that there is one.
    AcceptedHandshakeDeadline deadline(1500);
    ReversePort reverse;
    ASSERT_NE(reverse.port, 0);
    const int hubSide = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(reverse.port);
    ASSERT_EQ(::connect(hubSide, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    int peerPort = 0;
    const int accepted = reverse.accept(peerPort);
    ASSERT_NE(accepted, -1);

    // A record header that announces a long handshake record, then its body
    // one byte every 100 ms: never silent long enough for the inactivity
    // limit, and never done.
    std::atomic<bool> stop{false};
    std::thread trickler([&] {
        const uint8_t header[] = {0x16, 0x03, 0x03, 0x3f, 0xff};
        // MSG_NOSIGNAL makes a send to a closed connection fail with an error; otherwise SIGPIPE
        // would end the test program. The thread then simply returns.
        if (::send(hubSide, header, sizeof header, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof header))
            return;
        // With one byte every 100 ms, about 15 bytes of the body arrive within the 1500 ms
        // deadline. The flag is looked at once per round, so join() waits about 100 ms at most.
        while (!stop) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const uint8_t byte = 0x42;
            if (::send(hubSide, &byte, 1, MSG_NOSIGNAL) != 1)
                return;
        }
    });
    LogCapture log;
    auto made = std::async(std::launch::async,
                           [&] { return std::make_unique<TCPTransport>(accepted, &app, "127.0.0.1", peerPort, true); });
    // The outcome is kept and asserted only after the clean-up: leaving the test with the thread
    // unjoined would end the program. The thread is joined before hubSide is closed, so it never
    // sends on a closed descriptor.
    const bool ended = pumpEventsUntil([&] { return made.wait_for(0ms) == std::future_status::ready; }, 60s);
    stop = true;
    trickler.join();
    ::close(hubSide);
    ASSERT_TRUE(ended) << "the handshake on an accepted socket must end";
    std::unique_ptr<TCPTransport> transport = made.get();
    // The transport was made on a worker thread, and wx by default holds back log messages from
    // other threads until the main thread gets to them. Pump before looking at the log.
    pumpEvents();
    EXPECT_FALSE(transport->isUsable());
    EXPECT_TRUE(log.contains("Reverse SSL Error -0x6800 during SSL handshake when connecting to 127.0.0.1:" +
                             std::to_string(peerPort) + ", "))
        << (log.records().empty() ? "nothing logged" : log.records().back().text);
}

TEST_F(TlsTransportTest, ACachedPasswordThatNoLongerOpensTheKeyFailsOnceAndTheUserIsAskedAgain)
{
    TestCertificates fresh; // a path of its own: nothing remembered yet
    ASSERT_TRUE(fresh.ok()) << fresh.error;
    app.configWriteString("/General/SSLClientCert", fresh.clientCombinedEncryptedFile);
    PasswordAnswers answers;
    answers.answer = wxString(TestCertificates::kClientKeyPassword);
    TCPTransport first(-1, &app, "127.0.0.1", port, true);
    ASSERT_EQ(connect(first), "");
    ASSERT_EQ(answers.asked, 1);

    // The path is unchanged but the key now needs another password, so what was remembered during
    // the first connect is out of date.
    ASSERT_TRUE(changeKeyPassword(fresh, "a-new-secret"));
    answers.answer = wxString("a-new-secret");
    // Starts after the first connect, whose own "Password is required" message would otherwise
    // spoil the count of 0 below.
    LogCapture log;
    TCPTransport second(-1, &app, "127.0.0.1", port, true);
    ASSERT_EQ(connect(second), "");
    pumpEvents();
    // One question from the first connect and one from this: the failed remembered password does
    // not itself cause a second prompt.
    EXPECT_EQ(answers.asked, 2) << "the remembered password failed, so the user is asked";
    EXPECT_EQ(log.count("Invalid password for Client Certificate " + fresh.clientCombinedEncryptedFile), 1u);
    EXPECT_EQ(log.count("Password is required for Client Certificate"), 0u) << "the remembered password was tried first";

    TCPTransport third(-1, &app, "127.0.0.1", port, true);
    ASSERT_EQ(connect(third), "");
    EXPECT_EQ(answers.asked, 2) << "the new password is remembered";
}

TEST_F(TlsTransportTest, ALateAnswerToAnAbandonedPromptDoesNotAnswerALaterOne)
{
    PasswordAnswers answers;
    answers.answer.reset(); // held, answered by hand below
    // One thread asks twice from the same place, so the second question's
    // rendezvous objects sit where the first one's were.
    std::atomic<bool> firstGivesUp{false};
    std::atomic<bool> secondDone{false};
    // Starts as true so that the later EXPECT_FALSE proves the first call returned and wrote its
    // result.
    std::atomic<bool> firstAnswered{true}; // handed over through wx's event queue
    // This and secondTyped need no atomics, because they are read only after join().
    bool secondAnswered = false;
    wxString secondTyped;
    std::thread asker([&] {
        wxString typed;
        firstAnswered = askCertificatePassword("first", [&] { return firstGivesUp.load(); }, typed);
        secondAnswered = askCertificatePassword("second", [] { return false; }, secondTyped);
        secondDone = true;
    });
    ASSERT_TRUE(pumpEventsUntil([&] { return answers.asked == 1; }, 10s));
    firstGivesUp = true;
    // One thread asks both questions in turn, so a count of 2 also means that the first call has
    // returned and firstAnswered is set.
    ASSERT_TRUE(pumpEventsUntil([&] { return answers.asked == 2; }, 10s));
    EXPECT_FALSE(firstAnswered);

    const wxString stale = "meant for the first prompt";
    answerCertificatePassword(answers.held.at(0), &stale);
    // Gives the asking thread time to wake up if the stale answer did reach it; without the wait
    // the check could pass too early.
    pumpEventsFor(200ms);
    EXPECT_FALSE(secondDone.load()) << "an answer to the abandoned prompt reached the later one";

    const wxString meant = "meant for the second prompt";
    // Must come before join(): the second question's give-up check always says no, so the thread
    // would otherwise wait on.
    answerCertificatePassword(answers.held.at(1), &meant);
    asker.join();
    EXPECT_TRUE(secondAnswered);
    EXPECT_EQ(secondTyped, meant);
}

TEST_F(TlsTransportTest, CloseWhileConnectIsUnderWayEndsTheConnect)
{
    // close() looks at the TLS state that the connect thread sets up, at
    // every stage of it.
    for (int delayMs = 0; delayMs < 40; delayMs += 2) {
        // Twenty rounds, from 0 to 38 ms, each with a new transport. At 0 ms close() may run
        // before the worker has entered connect(); in later rounds the connection may already be
        // up.
        SCOPED_TRACE(testing::Message() << "close after " << delayMs << " ms");
        TCPTransport transport(-1, &app, "127.0.0.1", port, true);
        auto result = std::async(std::launch::async, [&] { return transport.connect(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        transport.close();
        ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
        // Either outcome is accepted, since close() may come too late to stop the connect. What
        // counts is that it ends, and cleanup() follows only once the worker is done.
        result.get();
        transport.cleanup();
    }
}

TEST_F(TlsTransportTest, CloseEndsABlockedReaderAndABlockedWriter)
{
    // Small buffers and a hub that does not read make the writer block soon; a hub that ignores
    // the login leaves the reader with nothing to read. All of this is set before the connection
    // is made.
    hub.setSocketBufferBytes(16384);
    hubsim::SessionSettings settings = hub.defaults();
    settings.reading = false;
    settings.loginReply = hubsim::Reply::Ignore;
    hub.setDefaults(settings);
    app.configWriteString("/Transport/CompressionLimit", "-1");
    TCPTransport transport(-1, &app, "127.0.0.1", port, true);
    transport.setConnection(&link);
    ASSERT_EQ(connect(transport), "");

    auto reading = std::async(std::launch::async, [&] { return transport.readMsg() == nullptr; });
    auto writing = std::async(std::launch::async, [&] {
        GrowBuffer frame;
        for (int i = 0; i < 2000; ++i) {
            // Up to 2000 messages of 1 MiB, nearly 2 GiB, are far more than the buffers between
            // the two ends can take, so the loop reaches its end only if sending never blocked or
            // failed.
            MessagePtr message = newMessage(MSG_BULK_INT_TRANSFER, 1 << 20, 1, 1);
            if (!transport.sendMsg(message, frame))
                return true;
        }
        return false;
    });
    // Time for both threads to get stuck. The two checks that follow matter because a thread that
    // had already finished would let the rest pass without close() ending anything.
    std::this_thread::sleep_for(500ms);
    ASSERT_EQ(writing.wait_for(0ms), std::future_status::timeout) << "the writer should be blocked";
    ASSERT_EQ(reading.wait_for(0ms), std::future_status::timeout) << "the reader should be blocked";
    transport.close();
    ASSERT_EQ(reading.wait_for(5s), std::future_status::ready);
    ASSERT_EQ(writing.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(reading.get());
    EXPECT_TRUE(writing.get());
    // Only after both futures are ready, so no thread is still inside readMsg() or sendMsg().
    transport.cleanup();
}

} // namespace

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

#include <gtest/gtest.h>

#include <wx/app.h>

#include <future>
#include <optional>

using namespace std::chrono_literals;

namespace {

// Answers certificate-password questions on the main thread from a script.
struct PasswordAnswers {
    PasswordAnswers() { wxTheApp->Bind(wxEVT_THREAD, &PasswordAnswers::onAsk, this, EVT_GET_CERTIFICATE_PASSWORD); }
    ~PasswordAnswers()
    {
        wxTheApp->Unbind(wxEVT_THREAD, &PasswordAnswers::onAsk, this, EVT_GET_CERTIFICATE_PASSWORD);
    }
    void onAsk(wxThreadEvent& event)
    {
        GetPasswordPayload request;
        ASSERT_TRUE(readPayload(event, request));
        ++asked;
        prompt = request.prompt;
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

class TlsTransportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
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
        auto result = std::async(std::launch::async, [&] { return transport.connect(); });
        pumpEventsUntil([&] { return result.wait_for(0ms) == std::future_status::ready; }, 30s);
        return result.get();
    }

    TestCertificates certs;
    MemoryApplication app;
    hubsim::HubSimulator hub;
    uint16_t port = 0;
    ConnectionLink link;
};

TEST_F(TlsTransportTest, ConnectsVerifiesTheHubAndCarriesFramesBothWays)
{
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
        hubsim::SessionSettings settings = hub.defaults();
        settings.handshake = c.handshake;
        hub.setDefaults(settings);
        app.configWriteString("/General/SSLCAFile", c.wrongCa ? certs.otherCaCertFile : certs.caCertFile);
        TCPTransport transport(-1, &app, "127.0.0.1", port, true);
        const std::string text = connect(transport).utf8_string();
        EXPECT_NE(text.find("during SSL handshake when connecting to 127.0.0.1:" + std::to_string(port)),
                  std::string::npos)
            << text;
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

    app.configWriteString("/General/SSLClientCert",
                          wxString::Format("otherhub:1|/nowhere.pem,127.0.0.1:%u|%s", strictPort, certs.clientCombinedFile));
    LogCapture log;
    TCPTransport with(-1, &app, "127.0.0.1", strictPort, true);
    ASSERT_EQ(connect(with), "");
    EXPECT_TRUE(log.contains("Using ClientSSLCert at " + certs.clientCombinedFile));
    auto session = strict.waitForSession(1);
    ASSERT_NE(session, nullptr);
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

    TCPTransport second(-1, &app, "127.0.0.1", port, true);
    ASSERT_EQ(connect(second), "");
    EXPECT_EQ(answers.asked, 1) << "the password that opened the key is remembered";
}

TEST_F(TlsTransportTest, ThreeCancelledOrWrongPromptsEndTheConnect)
{
    struct Case {
        bool cancel;
        const char* typed;
        const char* expected; // around the path
        const char* suffix;
    };
    const std::string tooLong(80, 'x'); // more than a key password can hold: taken as none
    const Case cases[] = {
        {true, "", "Error, password required for certificate ", ", but none provided"},
        {false, "wrong", "Error: Password incorrect for client certificate ", ""},
        {false, tooLong.c_str(), "Error, password required for certificate ", ", but none provided"},
    };
    for (const Case& c : cases) {
        TestCertificates fresh; // a new path: nothing remembered
        ASSERT_TRUE(fresh.ok());
        app.configWriteString("/General/SSLClientCert", fresh.clientCombinedEncryptedFile);
        PasswordAnswers answers;
        answers.cancel = c.cancel;
        answers.answer = wxString(c.typed);
        TCPTransport transport(-1, &app, "127.0.0.1", port, true);
        const std::string text = connect(transport).utf8_string();
        EXPECT_EQ(text, c.expected + fresh.clientCombinedEncryptedFile + c.suffix);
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
    auto result = std::async(std::launch::async, [&] { return transport.connect(); });
    ASSERT_TRUE(pumpEventsUntil([&] { return answers.asked == 1; }, 10s));
    transport.close();
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    EXPECT_NE(result.get().Find("password required"), wxNOT_FOUND);
    const wxString late = TestCertificates::kClientKeyPassword;
    answerCertificatePassword(answers.held.at(0), &late); // the asker is gone: nothing happens
}

TEST_F(TlsTransportTest, CloseEndsABlockedReaderAndABlockedWriter)
{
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
            MessagePtr message = newMessage(MSG_BULK_INT_TRANSFER, 1 << 20, 1, 1);
            if (!transport.sendMsg(message, frame))
                return true;
        }
        return false;
    });
    std::this_thread::sleep_for(500ms);
    ASSERT_EQ(writing.wait_for(0ms), std::future_status::timeout) << "the writer should be blocked";
    ASSERT_EQ(reading.wait_for(0ms), std::future_status::timeout) << "the reader should be blocked";
    transport.close();
    ASSERT_EQ(reading.wait_for(5s), std::future_status::ready);
    ASSERT_EQ(writing.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(reading.get());
    EXPECT_TRUE(writing.get());
    transport.cleanup();
}

} // namespace

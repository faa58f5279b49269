// The application interface over IPC against an exchange of the test's: the
// request each operation sends, and how each reads the service's answer or
// a failed exchange.
#include "ipc/IPCApplication.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <vector>

namespace {

// Answers every request with answer (or fails when delivered is false) and
// keeps the requests.
struct FakeService {
    wxString answer;
    bool delivered = true;
    std::vector<wxString> requests;

    IPCApplication::Exchange exchange()
    {
        return [this](const wxString& request, wxString& out, wxString& error) {
            requests.push_back(request);
            if (!delivered) {
                out = "stale";
                error = "IPC client AF_UNIX connect error 111 (Connection refused)";
                return false;
            }
            out = answer;
            return true;
        };
    }
};

TEST(IPCApplication, EveryOperationSendsItsRequest)
{
    FakeService service;
    IPCApplication app(service.exchange());
    wxString text;
    long number = 0;
    const std::vector<std::pair<std::function<void()>, wxString>> rows = {
        {[&] { app.configWriteString("/General/Hooks", "a,b, c "); }, "CONFIG_WRITE_STRING,/General/Hooks,a,b, c "},
        {[&] { app.configWriteString("/General/Name", L"Caf\u00e9"); }, L"CONFIG_WRITE_STRING,/General/Name,Caf\u00e9"},
        {[&] { app.configWriteBool("/General/AutoFind", true); }, "CONFIG_WRITE_BOOL,/General/AutoFind,1"},
        {[&] { app.configWriteBool("/General/AutoFind", false); }, "CONFIG_WRITE_BOOL,/General/AutoFind,0"},
        {[&] { app.configWriteInt("/General/MainFrameX", -20, false); }, "CONFIG_WRITE_INT,/General/MainFrameX,-20,0"},
        {[&] { app.configWriteInt("/Transport/PingInterval", 5, true); }, "CONFIG_WRITE_INT,/Transport/PingInterval,5,1"},
        {[&] { app.configReadString("/Settings/ManualHubs", text); }, "CONFIG_READ_STRING,/Settings/ManualHubs"},
        {[&] { app.configReadString("/General/Language", text, "EN-US"); }, "CONFIG_READ_STRING,/General/Language,EN-US"},
        {[&] { app.configReadString("/General/X", "a,b"); }, "CONFIG_READ_STRING,/General/X,a,b"},
        {[&] { app.configReadLong("/General/MainFrameWidth", number, 400); }, "CONFIG_READ_LONG,/General/MainFrameWidth,400"},
        {[&] { app.configReadLong("/General/MainFrameY", -1); }, "CONFIG_READ_LONG,/General/MainFrameY,-1"},
        {[&] { app.configReadInt("/Transport/PingInterval", 3); }, "CONFIG_READ_INT,/Transport/PingInterval,3"},
        {[&] { app.configReadBool("/General/QualifyByName", true); }, "CONFIG_READ_BOOL,/General/QualifyByName,1"},
        {[&] { app.configReadBool("/General/QualifyByInterface", false); }, "CONFIG_READ_BOOL,/General/QualifyByInterface,0"},
        {[&] { app.getConnectionIpAsString(7); }, "GET_CONNECTION_IP_AS_STRING,7"},
        // A connection id beyond 16 bits arrives modulo 65536.
        {[&] { app.getConnectionIpAsString(static_cast<uint16_t>(65536 + 3)); }, "GET_CONNECTION_IP_AS_STRING,3"},
        {[&] { app.getSslPeerInfoString(65535); }, "GET_SSL_PEER_INFO_STRING,65535"},
    };
    for (const auto& row : rows) {
        service.requests.clear();
        row.first();
        ASSERT_EQ(service.requests.size(), 1u) << row.second;
        EXPECT_EQ(service.requests[0], row.second);
    }
}

TEST(IPCApplication, AnswersAreReadByTheirKind)
{
    FakeService service;
    IPCApplication app(service.exchange());
    const auto answering = [&](const wxString& answer) -> IPCApplication& {
        service.answer = answer;
        return app;
    };

    // Bool: "1", or TRUE in any case.
    for (const char* yes : {"1", "TRUE", "true", "True"})
        EXPECT_TRUE(answering(yes).configReadBool("/k", false)) << yes;
    for (const char* no : {"0", "FALSE", "yes", "", " 1", "TRUE "})
        EXPECT_FALSE(answering(no).configReadBool("/k", true)) << no;

    // Long with an out parameter: the leading number, true only when the
    // whole answer is one.
    struct LongRow {
        const char* answer;
        bool result;
        long out;
    };
    const LongRow longRows[] = {
        {"12", true, 12},
        {"-5", true, -5},
        {"12x", false, 12},
        {"x", false, 77},
        {"", false, 77},
        {" 12", false, 77},
        {"9223372036854775807", true, LONG_MAX},
        {"1234567890123456789012345", false, LONG_MAX},
        {"-1234567890123456789012345", false, LONG_MIN},
    };
    for (const LongRow& row : longRows) {
        long out = 77;
        EXPECT_EQ(answering(row.answer).configReadLong("/k", out, 5), row.result) << row.answer;
        EXPECT_EQ(out, row.out) << row.answer;
    }
    EXPECT_EQ(answering("12x").configReadLong("/k", 5), 12);
    EXPECT_EQ(answering("x").configReadLong("/k", 5), 0);
    EXPECT_EQ(answering("-40").configReadLong("/k", 5), -40);

    // Int: as atoi, held at the bounds of int.
    struct IntRow {
        const char* answer;
        int value;
    };
    const IntRow intRows[] = {{"42", 42},          {" 42abc", 42},      {"x", 0},
                              {"2147483647", INT_MAX}, {"2147483648", INT_MAX}, {"-2147483649", INT_MIN},
                              {"99999999999999999999999", INT_MAX}};
    for (const IntRow& row : intRows)
        EXPECT_EQ(answering(row.answer).configReadInt("/k", 9), row.value) << row.answer;

    // Texts as they came, empty included; a read without default is
    // delivered for an absent key too.
    wxString text = "before";
    EXPECT_TRUE(answering("").configReadString("/k", text));
    EXPECT_EQ(text, "");
    EXPECT_TRUE(answering(L"Caf\u00e9, Bar").configReadString("/k", text, "d"));
    EXPECT_EQ(text, L"Caf\u00e9, Bar");
    EXPECT_EQ(answering("EN-US").configReadString("/k", "DE-DE"), "EN-US");
    EXPECT_EQ(answering("10.0.0.1").getConnectionIpAsString(1), "10.0.0.1");
    EXPECT_EQ(answering("CN=hub").getSslPeerInfoString(1), "CN=hub");
    // Writes: delivered, whatever the answer says.
    EXPECT_TRUE(answering("ERROR: x").configWriteString("/k", "v"));
    EXPECT_TRUE(answering("").configWriteBool("/k", true));
    EXPECT_TRUE(answering("").configWriteInt("/k", 1, true));
}

TEST(IPCApplication, AnUnreachableServiceGivesNothingNotTheDefault)
{
    LogCapture log;
    FakeService service;
    service.delivered = false;
    IPCApplication app(service.exchange());
    EXPECT_EQ(app.configReadString("/General/Language", "EN-US"), "");
    EXPECT_EQ(app.configReadLong("/General/MainFrameWidth", 400), 0);
    EXPECT_EQ(app.configReadInt("/Transport/PingInterval", 3), 0);
    EXPECT_FALSE(app.configReadBool("/General/QualifyByName", true));
    wxString text = "kept";
    EXPECT_FALSE(app.configReadString("/k", text));
    EXPECT_FALSE(app.configReadString("/k", text, "d"));
    EXPECT_EQ(text, "kept");
    long number = 77;
    EXPECT_FALSE(app.configReadLong("/k", number, 5));
    EXPECT_EQ(number, 77);
    EXPECT_FALSE(app.configWriteString("/k", "v"));
    EXPECT_FALSE(app.configWriteBool("/k", true));
    EXPECT_FALSE(app.configWriteInt("/k", 1, true));
    EXPECT_EQ(app.getConnectionIpAsString(1), "");
    EXPECT_EQ(app.getSslPeerInfoString(1), "");
    EXPECT_EQ(service.requests.size(), 12u) << "one exchange per call";
    EXPECT_TRUE(log.records().empty());
}

} // namespace

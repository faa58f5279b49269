// Requests to the hub, its answers and the administrator password, with the
// hub's side played by the test: requests are read back with the simulated
// hub's cipher, answers are queued as a hub connection queues them.
#include "serveradmin/AdminRecords.h"
#include "tests/hubsim/HubAdministration.h"
#include "tests/serveradmin/AdminFixture.h"

#include <wx/msgdlg.h>

using hubsim::HubAdministration;

class RemoteExec : public AdminFixture {};

TEST_F(RemoteExec, RequestsAreRecordsUnderTheCurrentPassword)
{
    runTopLevel(R"(
        RemoteExec("", "", "");
        RemoteExec("status");
        RemoteExec("get name", "onName");
        RemoteExec("set mode", "onSet", "ctx\x00binary");
        SetAdminPassword("");
        RemoteExec("under the empty password", "cb");
        Log("password [" + GetAdminPassword() + "]");
        SetAdminPassword("n\xc3\xa9w");
        RemoteExec("under the new one");
        Log("password [" + GetAdminPassword() + "]");
    )");
    pumpGui();
    const auto sent = events.payloads<EncryptedRequest>(EVT_REMOTE_EXEC_REQUEST);
    ASSERT_EQ(sent.size(), 6u);
    const std::string passwords[] = {kPassword, kPassword, kPassword, kPassword, "", "n\xc3\xa9w"};
    const std::vector<uint8_t> records[] = {
        std::vector<uint8_t>(12, 0),
        HubAdministration::record("status", "", ""),
        HubAdministration::record("get name", "onName", ""),
        HubAdministration::record("set mode", "onSet", std::string("ctx\0binary", 10)),
        HubAdministration::record("under the empty password", "cb", ""),
        HubAdministration::record("under the new one", "", ""),
    };
    for (size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sent[i].connectionId, kConnection);
        EXPECT_EQ(HubAdministration::decipher(passwords[i], std::vector<uint8_t>(sent[i].data, sent[i].data + sent[i].size)),
                  records[i]);
    }
    // Each change goes under the password current before it.
    const auto changes = events.payloads<EncryptedRequest>(EVT_SET_ADMIN_PASSWORD);
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(HubAdministration::decipher(kPassword, std::vector<uint8_t>(changes[0].data, changes[0].data + changes[0].size)),
              std::vector<uint8_t>{0});
    EXPECT_EQ(HubAdministration::decipher("", std::vector<uint8_t>(changes[1].data, changes[1].data + changes[1].size)),
              (std::vector<uint8_t>{'n', 0xc3, 0xa9, 'w', 0}));
    EXPECT_EQ(changes[1].connectionId, kConnection);
    EXPECT_EQ(log.scriptLog(), (std::vector<std::string>{"password []", "password [n\xc3\xa9w]"}));
}

TEST_F(RemoteExec, PasswordsThatWouldBreakTheExchangeAreRefused)
{
    runTopLevel(R"(
        try { SetAdminPassword("ab\x00cd"); Log("no error"); } catch (e) { Log(e.what()); }
        try { SetAdminPassword("ab\xff"); Log("no error"); } catch (e) { Log(e.what()); }
        try { SetAdminPassword("012345678901234567890123456789012345678901234567890123456"); Log("no error"); }
        catch (e) { Log(e.what()); }
        Log("still " + GetAdminPassword());
    )");
    pumpGui();
    const std::string refused = "SetAdminPassword: the new password cannot be used, ";
    EXPECT_EQ(log.scriptLog(), (std::vector<std::string>{
                                   refused + "it holds a zero byte; nothing was sent",
                                   refused + "it is not UTF-8; nothing was sent",
                                   refused + "it has more than 56 characters; nothing was sent",
                                   "still s3cret admin",
                               }));
    EXPECT_EQ(events.count(EVT_SET_ADMIN_PASSWORD), 0u);
}

TEST_F(RemoteExec, ARequestLargerThanAMessageIsAScriptErrorAndSendsNothing)
{
    runScript(R"(
        global big = "x";
        while (big.size() < 52428800) { big += big; }
        try { RemoteExec(big); Log("no error"); } catch (e) { Log(e.what()); }
        def buttonClicked(name) { RemoteExec("x", big); }
    )",
              [](wxDialog* dialog) {
                  // Uncaught in a callback, it is that callback's failure.
                  click(dialog, "applyButton");
                  closeDialog(dialog);
              });
    pumpGui();
    EXPECT_EQ(log.scriptLog(), (std::vector<std::string>{"RemoteExec: a request of 67108876 bytes is larger than a hub "
                                                         "connection carries (52428767 bytes); nothing was sent"}));
    EXPECT_EQ(log.count("buttonClicked (applyButton) script failed, "), 1u);
    EXPECT_EQ(events.count(EVT_REMOTE_EXEC_REQUEST), 0u);
}

TEST_F(RemoteExec, RequestsQueuedWithoutEndMeetTheMemoryLimit)
{
    // Each request waits in the event queue until the main loop runs again.
    script::Limits limits;
    limits.memoryBytes = size_t(4) << 20;
    const ScopedEngineLimits scoped(limits);
    runScript(R"(
        def buttonClicked(name) {
            var chunk = "x";
            while (chunk.size() < 65536) { chunk += chunk; }
            while (true) { try { RemoteExec(chunk); } catch (e) { Log("caught " + e.what()); } }
        }
    )",
              [](wxDialog* dialog) {
                  click(dialog, "applyButton");
                  EXPECT_TRUE(stillRunning(dialog));
                  closeDialog(dialog);
              });
    const auto failed = log.containing("buttonClicked (applyButton) script failed, ");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].text.find("Memory limit"), std::string::npos) << failed[0].text;
    // The limit cannot be caught by the script that meets it.
    EXPECT_TRUE(log.scriptLog().empty());
    const size_t queued = events.count(EVT_REMOTE_EXEC_REQUEST);
    EXPECT_GT(queued, 0u);
    EXPECT_LT(queued, 64u);
}

TEST_F(RemoteExec, AnswersReachTheCallbackTheyName)
{
    const std::string script = R"(
        def onResult(result) { Log("one " + result); }
        def onContext(result, context) { Log("two " + result + " " + context); }
        RemoteExec("later", "definedAfterTheRequest");
        def definedAfterTheRequest(result) { Log("late " + result); }
    )";
    struct Case {
        const char* name;
        std::function<void()> post;
        std::vector<std::string> scriptLog; // new lines of the script's Log
        const char* record;                 // a record of ours, or null for none
        wxLogLevel level;
    };
    const Case cases[] = {
        {"no context: one parameter", [] { postAnswer(kPassword, "r1", "onResult", "", kConnection); }, {"one r1"},
         nullptr, 0},
        {"a context: two parameters", [] { postAnswer(kPassword, "r2", "onContext", "ctx", kConnection); },
         {"two r2 ctx"}, nullptr, 0},
        {"an empty callback is dropped silently", [] { postAnswer(kPassword, "r3", "", "ctx", kConnection); }, {},
         nullptr, 0},
        {"a context to a one-parameter callback",
         [] { postAnswer(kPassword, "r4", "onResult", "ctx", kConnection); }, {},
         "handleRemoteExecResponse script failed, ", wxLOG_Error},
        {"no such callback", [] { postAnswer(kPassword, "r5", "nowhere", "", kConnection); }, {},
         "handleRemoteExecResponse script failed, ", wxLOG_Error},
        {"defined after the request", [] { postAnswer(kPassword, "r6", "definedAfterTheRequest", "", kConnection); },
         {"late r6"}, nullptr, 0},
        {"any expression that gives a function",
         [] { postAnswer(kPassword, "r7", "fun(r) { Log(\"lambda \" + r); }", "", kConnection); }, {"lambda r7"},
         nullptr, 0},
        {"another connection's answer",
         [] { postAnswer(kPassword, "r8", "onResult", "", kConnection + 1); }, {},
         "An administration answer from connection 8 is not for the dialog of Lab hub (connection 7); dropped",
         wxLOG_Warning},
        {"shorter than its head", [] { postRawAnswer(std::vector<uint8_t>(11, 1), kConnection); }, {},
         "(shorter than its 12-byte head); dropped", wxLOG_Warning},
        {"lengths beyond its end",
         [] {
             std::vector<uint8_t> record = HubAdministration::record("r9", "onResult", "");
             record[0] = 0xff; // R far beyond the end
             postRawAnswer(HubAdministration::encipher(kPassword, record), kConnection);
         },
         {}, "reach beyond its", wxLOG_Warning},
        {"lengths that wrap 32 bits",
         [] {
             std::vector<uint8_t> record = HubAdministration::record("", "onResult", "");
             record[0] = record[1] = record[2] = record[3] = 0xff;
             record[4] = 1; // 12 + (2^32 - 1) + 1 + 0 is 12 in 32 bits
             record.resize(12);
             postRawAnswer(HubAdministration::encipher(kPassword, record), kConnection);
         },
         {}, "reach beyond its", wxLOG_Warning},
        {"enciphered under another password",
         [] {
             postRawAnswer(HubAdministration::encipher("other", HubAdministration::record("r", "onResult", "")), kConnection);
         },
         {}, "enciphered under another password", wxLOG_Warning},
    };
    runScript(script, [&](wxDialog* dialog) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            log.clear();
            c.post();
            pumpGuiFor(std::chrono::milliseconds(50));
            EXPECT_EQ(log.scriptLog(), c.scriptLog);
            const size_t ours = log.lines().size() - log.scriptLog().size();
            if (c.record == nullptr) {
                EXPECT_EQ(ours, 0u) << "no record but the script's";
            } else {
                const auto found = log.containing(c.record);
                ASSERT_EQ(found.size(), 1u) << c.record;
                EXPECT_EQ(found[0].level, c.level);
                EXPECT_EQ(found[0].function, "handleRemoteExecResponse");
            }
        }
        EXPECT_TRUE(stillRunning(dialog));
        closeDialog(dialog);
    });
}

TEST_F(RemoteExec, AnAnswerThatComesWhileTheTopLevelAsksIsHandled)
{
    expectPasswordPrompt(kPassword);
    driver.expect("", [this](wxDialog* question) {
        // The top level waits in its question; the hub answers meanwhile.
        postAnswer(kPassword, "ready", "onEarly", "", kConnection);
        EXPECT_TRUE(pumpGuiUntil([&] { return log.count("early ready") == 1; }));
        closeModalDialog(question, wxID_NO);
    });
    driver.expect("mainDialog", closeDialog);
    construct(enciphered(kPassword, adminDescription(R"(
        def onEarly(result) { Log("early " + result); }
        RemoteExec("first", "onEarly");
        Log("asking");
        Log("answered " + to_string(YesNoMsgBox("Go on?")));
    )")));
    EXPECT_EQ(log.scriptLog(), (std::vector<std::string>{"asking", "early ready", "answered false"}));
}

TEST_F(RemoteExec, AfterTheDialogAnswersHaveNoReceiver)
{
    runTopLevel("def cb(r) { Log(\"answer \" + r); } RemoteExec(\"x\", \"cb\");");
    log.clear();
    postAnswer(kPassword, "late", "cb", "", kConnection);
    pumpGuiFor(std::chrono::milliseconds(100));
    EXPECT_TRUE(log.lines().empty());
}

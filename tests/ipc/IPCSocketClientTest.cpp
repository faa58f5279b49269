// The socket client against servers of the test's own that misbehave: one
// that never answers or never takes the connection (the deadline), one that
// closes in the middle of its answer, an exchange that its caller ends, and
// the process that answered.
#include "ipc/IPCAccess.h"
#include "ipc/IPCClient.h"
#include "ipc/IPCPaths.h"
#include "tests/ipc/FakeSocketServer.h"
#include "tests/support/Patience.h"

#include <gtest/gtest.h>

#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// A server that does one thing with every request.
class FakeServer : public FakeSocketServer {
public:
    // The last three pick a kind of reply; NeverAccepts instead reaches the base class as a false
    // last argument.
    enum Behaviour { NeverAccepts, NeverAnswers, AnswersHalfAndCloses, Answers };
    FakeServer(const std::string& path, Behaviour behaviour, const std::string& answer = "")
        : FakeSocketServer(
              path,
              [behaviour, answer](const std::string&) {
                  Reply reply;
                  reply.text = answer;
                  // NeverAccepts falls through to Whole here, which does not matter: that case is
                  // set apart by the constructor's last argument.
                  reply.kind = behaviour == NeverAnswers ? Reply::Never
                      : behaviour == AnswersHalfAndCloses ? Reply::Half
                                                          : Reply::Whole;
                  return reply;
              },
              behaviour != NeverAccepts)
    {
    }
};

// Gives each test its own temporary folder and points the process-wide IPC settings at it. No real
// server runs here; a test puts a fake one at socketPath().
class IPCSocketClient : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/qxsock-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        paths = IPCPaths{dir + "/qxclient", dir + "/qxclient_response", dir + "/qxclient_ipc"};
        // Binding a socket does not create the folder it lies in, so that folder has to exist
        // before a test makes its server.
        ASSERT_EQ(mkdir(paths.socketDirectory.utf8_str(), 0700), 0);
        setIPCPaths(paths);
        setIPCUseSocket(true);
    }
    void TearDown() override
    {
        // These settings outlive the fixture. Zero has to bring back the default deadline:
        // TheDefaultDeadlineIsHalfAMinute expects 30 s even when an earlier test in the same
        // process set 300 ms.
        setIPCSocketTimeout(0ms);
        setIPCUseSocket(false);
        setIPCPaths(IPCPaths{});
        removeIPCPath(dir);
    }

    struct Outcome {
        bool delivered = false;
        wxString answer;
        wxString error;
        // Goes both ways: cancelFd is set before the call, failure and serverPid are read after
        // it.
        IPCExchange details;
        std::chrono::milliseconds took{0};
    };
    // Static, so that client threads can call it without the fixture. A cancelFd of -1 means that
    // the caller cannot end the exchange.
    static Outcome exchange(const wxString& request, int cancelFd = -1)
    {
        Outcome outcome;
        outcome.details.cancelFd = cancelFd;
        const auto start = Clock::now();
        outcome.delivered = sendIPCRequest(request, outcome.answer, outcome.error, outcome.details);
        outcome.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        return outcome;
    }

    std::string socketPath() const { return paths.socketPath().utf8_string(); }

    std::string dir;
    IPCPaths paths;
};

TEST_F(IPCSocketClient, AServerThatStallsEndsTheExchangeAtTheDeadline)
{
    setIPCSocketTimeout(300ms);
    for (FakeServer::Behaviour behaviour : {FakeServer::NeverAnswers, FakeServer::NeverAccepts}) {
        SCOPED_TRACE(behaviour == FakeServer::NeverAnswers ? "never answers" : "never accepts");
        FakeServer server(socketPath(), behaviour);
        // A server that failed to set itself up would make the client fail for another reason than
        // the stall under test.
        ASSERT_TRUE(server.ready);
        const Outcome outcome = exchange("GET CLIENT STATE");
        EXPECT_FALSE(outcome.delivered);
        EXPECT_EQ(outcome.error, "IPC client timeout waiting for server...");
        EXPECT_EQ(outcome.details.failure, IPCFailure::TimedOut);
        // The lower bound shows that the client did wait. It lies 10 ms under the deadline because
        // the cast cuts off fractions: 299.9 ms counts as 299. The upper bound leaves room for a
        // loaded machine.
        EXPECT_GE(outcome.took, 290ms);
        EXPECT_LT(outcome.took, 3s);
        // A fake server leaves its socket file behind, and bind fails on a path that exists, so
        // the name has to go before the next server is made.
        unlink(socketPath().c_str());
    }
    // More connections than the server's backlog: the later ones cannot
    // even connect, and still end at the deadline.
    FakeServer server(socketPath(), FakeServer::NeverAccepts);
    std::vector<std::thread> clients;
    // Sized before the first thread starts and never resized, so the references stay valid. Each
    // thread writes its own element, read only after the joins.
    std::vector<Outcome> outcomes(12);
    for (Outcome& outcome : outcomes)
        clients.emplace_back([&outcome] { outcome = exchange("VERSION"); });
    for (std::thread& client : clients)
        client.join();
    for (const Outcome& outcome : outcomes) {
        EXPECT_EQ(outcome.details.failure, IPCFailure::TimedOut) << outcome.error;
        EXPECT_LT(outcome.took, 3s);
    }
}

TEST_F(IPCSocketClient, TheDefaultDeadlineIsHalfAMinute)
{
    // The variable would replace the default that the next check expects.
    if (std::getenv("QX_IPC_SOCKET_TIMEOUT_MS") != nullptr)
        GTEST_SKIP() << "the environment sets another";
    EXPECT_EQ(ipcSocketTimeout(), 30s);
    setIPCSocketTimeout(250ms);
    EXPECT_EQ(ipcSocketTimeout(), 250ms);
}

TEST_F(IPCSocketClient, AnAnswerCutShortIsWhatCameAndTheServerProcessIsKnown)
{
    const std::string report = "<state>\n    <server>\n        <connection connectionId=\"1\"/>\n    </server>\n</state>\n";
    {
        FakeServer whole(socketPath(), FakeServer::Answers, report);
        const Outcome outcome = exchange("GET CLIENT STATE");
        ASSERT_TRUE(outcome.delivered) << outcome.error;
        EXPECT_EQ(outcome.answer.utf8_string(), report);
        EXPECT_EQ(outcome.details.failure, IPCFailure::None);
        // The fake server runs inside the test's process, so the process that answered is this
        // one.
        EXPECT_EQ(outcome.details.serverPid, getpid());
        unlink(socketPath().c_str());
    }
    // The answer runs to the end of the connection: half a report is an
    // answer, which its reader then refuses.
    FakeServer half(socketPath(), FakeServer::AnswersHalfAndCloses, report);
    const Outcome outcome = exchange("GET CLIENT STATE");
    ASSERT_TRUE(outcome.delivered) << outcome.error;
    // The division rounds down: of the report's 83 bytes the first 41 are expected, which ends
    // inside the connection element.
    EXPECT_EQ(outcome.answer.utf8_string(), report.substr(0, report.size() / 2));
}

TEST_F(IPCSocketClient, TheCallerEndsAnExchangeInProgressAtOnce)
{
    FakeServer server(socketPath(), FakeServer::NeverAnswers);
    // The counter starts at 0, and the descriptor becomes readable once something is added to it.
    const int cancel = eventfd(0, EFD_CLOEXEC);
    std::thread waker([cancel] {
        std::this_thread::sleep_for(200ms);
        const uint64_t one = 1;
        // An eventfd takes a whole 8-byte integer, hence the uint64_t.
        [[maybe_unused]] const ssize_t n = write(cancel, &one, sizeof one);
    });
    const Outcome outcome = exchange("GET CLIENT STATE", cancel);
    waker.join();
    EXPECT_FALSE(outcome.delivered);
    EXPECT_EQ(outcome.details.failure, IPCFailure::Cancelled);
    // Less than the waker's 200 ms, because its sleep may begin before exchange starts its clock.
    // The upper bound is far below the default deadline of 30 s, so that deadline cannot pass for
    // the cancellation.
    EXPECT_GE(outcome.took, 150ms);
    EXPECT_LT(outcome.took, 2s);
    // Once cancelled, a later exchange with the same descriptor ends at once.
    EXPECT_EQ(exchange("VERSION", cancel).details.failure, IPCFailure::Cancelled);
    close(cancel);
}

TEST_F(IPCSocketClient, AnAnswerWithoutEndIsCutOffBySizeDeadlineOrCaller)
{
    // Shared by the rows, but its counter stays raised once written. The row that cancels
    // therefore comes last; another such row after it would end at once.
    const int cancel = eventfd(0, EFD_CLOEXEC);
    struct Row {
        const char* name;
        // The fast row sends 1 MiB at a time: 64 chunks are exactly the 67108864 bytes allowed,
        // and the 65th goes over.
        std::string chunk;
        int pauseMs;
        // Covers the exchange as a whole. In the slow row a byte comes about every 5 ms, so a 300
        // ms limit that began anew with each read would never run out.
        std::chrono::milliseconds deadline;
        bool cancels;
        IPCFailure failure;
        const char* error;
    } rows[] = {
        // Its deadline is the machine's patience: the size ends it first,
        // however long the reading takes.
        {"fast", std::string(1 << 20, 'x'), 0, machinePatience, false, IPCFailure::Failed,
         "IPC client answer longer than 67108864 bytes"},
        {"slow", "x", 5, 300ms, false, IPCFailure::TimedOut, "IPC client timeout waiting for server..."},
        {"slow, cancelled", "x", 5, 30s, true, IPCFailure::Cancelled, "IPC exchange cancelled"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        setIPCSocketTimeout(row.deadline);
        // The reference to row is good for as long as the server lives, since the server ends with
        // each pass of the loop.
        FakeSocketServer server(socketPath(), [&row](const std::string&) {
            FakeSocketServer::Reply reply;
            reply.kind = FakeSocketServer::Reply::Endless;
            reply.text = row.chunk;
            reply.pauseMs = row.pauseMs;
            return reply;
        });
        ASSERT_TRUE(server.ready);
        // Stays without a thread in rows that do not cancel; joining it then would throw, hence
        // the joinable check below.
        std::thread waker;
        if (row.cancels)
            waker = std::thread([cancel] {
                std::this_thread::sleep_for(200ms);
                const uint64_t one = 1;
                [[maybe_unused]] const ssize_t n = write(cancel, &one, sizeof one);
            });
        const Outcome outcome = exchange("GET CLIENT STATE", row.cancels ? cancel : -1);
        if (waker.joinable())
            waker.join();
        EXPECT_FALSE(outcome.delivered);
        EXPECT_EQ(outcome.details.failure, row.failure);
        EXPECT_EQ(outcome.error, row.error);
        // The deadline and the caller end it at once (with a margin for a
        // loaded machine); how soon the size does is the machine's speed.
        if (row.failure != IPCFailure::Failed) {
            // Below the 30 s deadline of the cancelled row, so a cancellation that went unnoticed
            // fails here too.
            EXPECT_LT(outcome.took, 20s);
        }
        unlink(socketPath().c_str());
    }
    close(cancel);
}

TEST_F(IPCSocketClient, NoInstanceIsAbsent)
{
    // The socket's folder exists but nothing was ever bound in it, so connect finds no file.
    Outcome outcome = exchange("IS SERVICE");
    EXPECT_EQ(outcome.details.failure, IPCFailure::Absent);
    EXPECT_EQ(outcome.error, "IPC client AF_UNIX connect error 2 (No such file or directory)");
    // A socket file that nobody listens on any more.
    {
        // Destroyed at the end of this block: its listener closes but the file stays, which turns
        // the error from 2 into 111. Both count as Absent.
        FakeServer gone(socketPath(), FakeServer::Answers, "TRUE");
    }
    outcome = exchange("IS SERVICE");
    EXPECT_EQ(outcome.details.failure, IPCFailure::Absent);
    EXPECT_EQ(outcome.error, "IPC client AF_UNIX connect error 111 (Connection refused)");
}

} // namespace

// The two transports with real clients against a server in this process, on
// temporary paths: framing, the client's error texts, clients that take
// turns, a stalled main thread, stop, limits, and what the server makes.
#include "foundation/ThreadEvents.h"
#include "ipc/IPCAccess.h"
#include "ipc/IPCClient.h"
#include "ipc/IPCLock.h"
#include "ipc/IPCPaths.h"
#include "ipc/PosixIPCServer.h"
#include "tests/ipc/IPCTestSupport.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MemoryApplication.h"
#include "tests/support/Patience.h"

#include <gtest/gtest.h>

#include <wx/app.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// A server that also answers "WAIT DEVICE,<address>", a request that waits
// for an outcome like the commands that use devices.
class WaitingServer : public PosixIPCServer {
public:
    using PosixIPCServer::PosixIPCServer;
    // Stopped here, while its threads may still call beforeGivingWay.
    ~WaitingServer() override { stop(); }
    std::atomic<int> waitersMade{0};
    // Runs as a socket connection is chosen to give way; set before start.
    std::function<void()> whenGivingWay;

protected:
    void beforeGivingWay() override
    {
        if (whenGivingWay)
            whenGivingWay();
    }
    wxString runCommand(const IPCRequest& request, SyncClass& sync) override
    {
        if (request.command() != "WAIT DEVICE")
            return PosixIPCServer::runCommand(request, sync);
        sync.listenFor = addListenFor(static_cast<uint32_t>(wxAtoi(request.argument(1))), 0, 0);
        ++waitersMade;
        return "OK";
    }
};

class IPCTransportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/qxipc-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        paths = IPCPaths{dir + "/qxclient", dir + "/qxclient_response", dir + "/qxclient_ipc"};
        setIPCPaths(paths);
        setIPCUseSocket(false);
    }
    void TearDown() override
    {
        server.reset();
        pumpEvents();
        setIPCUseSocket(false);
        setIPCPaths(IPCPaths{});
        removeIPCPath(dir);
    }

    void startServer(bool isService = false, const std::function<void()>& whenGivingWay = {})
    {
        server = std::make_unique<WaitingServer>(&app, isService, &engine);
        server->whenGivingWay = whenGivingWay;
        ASSERT_TRUE(server->start());
        // A listener at the socket's path, which start made.
        ASSERT_TRUE(waitUntil([&] {
            const int fd = connectRaw();
            if (fd < 0)
                return false;
            close(fd);
            return true;
        }));
    }

    Exchange exchange(const wxString& request, bool socket)
    {
        setIPCUseSocket(socket);
        return whilePumping([&] { return send(request); });
    }

    std::string requestPipe() const { return paths.requestPipe.utf8_string(); }
    std::string responsePipe() const { return paths.responsePipe.utf8_string(); }
    std::string socketDirectory() const { return paths.socketDirectory.utf8_string(); }
    std::string socketPath() const { return paths.socketPath().utf8_string(); }

    // Connects a raw client to the socket; -1 on failure.
    int connectRaw() const
    {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, socketPath().c_str());
        if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }

    // Sends bytes as they are, closes its side and reads until the server
    // closes.
    std::string rawSocketExchange(const std::string& bytes) const
    {
        const int fd = connectRaw();
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
        shutdown(fd, SHUT_WR); // all there is
        std::string received;
        char buffer[4096];
        ssize_t n;
        while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0)
            received.append(buffer, static_cast<size_t>(n));
        close(fd);
        return received;
    }

    // The shell as a client of the pipes: the request into one, the answer
    // out of the other.
    std::string shellPipeExchange(const std::string& printfFormat) const
    {
        const std::string command = "printf '" + printfFormat + "' > " + requestPipe() + "; cat " + responsePipe();
        FILE* shell = popen(command.c_str(), "r");
        std::string received;
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, shell)) > 0)
            received.append(buffer, n);
        pclose(shell);
        return received;
    }

    // Writes bytes into the request pipe as a program that takes no turn
    // and reads no answer would; the writer stays open when keepOpen.
    int rawPipeWrite(const std::string& bytes, bool keepOpen = false) const
    {
        const int fd = open(requestPipe().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(fd, 0) << strerror(errno);
        EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        if (keepOpen)
            return fd;
        close(fd);
        return -1;
    }

    std::string dir;
    IPCPaths paths;
    MemoryApplication app;
    FakeIPCEngine engine;
    std::unique_ptr<WaitingServer> server;
};

TEST_F(IPCTransportTest, OurClientOnBothTransports)
{
    startServer(true);
    for (bool socket : {false, true}) {
        SCOPED_TRACE(socket ? "socket" : "pipes");
        const wxString value = socket ? "Gr\u00fc\u00dfe, \u65e5\u672c \U0001F4F7" : "pipe \u00e9t\u00e9";
        EXPECT_EQ(exchange("VERSION", socket).answer, "5.5.3");
        EXPECT_EQ(exchange("IS SERVICE", socket).answer, "TRUE");
        EXPECT_EQ(exchange("CONFIG_WRITE_STRING,/S/text," + value, socket).answer, "OK");
        EXPECT_EQ(app.configReadString("/S/text", ""), value);
        const Exchange read = exchange("CONFIG_READ_STRING,/S/text", socket);
        EXPECT_TRUE(read.delivered);
        EXPECT_EQ(read.answer, value);
        // An empty answer is an answer.
        const Exchange empty = exchange("CONFIG_READ_STRING,/S/none", socket);
        EXPECT_TRUE(empty.delivered);
        EXPECT_EQ(empty.answer, "");
    }
    // A large answer comes through whole on both.
    const wxString big(wxUniChar('x'), 300000);
    ASSERT_TRUE(app.configWriteString("/S/big", big));
    EXPECT_EQ(exchange("CONFIG_READ_STRING,/S/big", false).answer, big);
    EXPECT_EQ(exchange("CONFIG_READ_STRING,/S/big", true).answer, big);
}

TEST_F(IPCTransportTest, PipeFraming)
{
    startServer();
    EventRecorder recorder({EVT_APP_EXIT_REQUEST});
    // The shell: no lock, answer read by cat up to the server's close.
    EXPECT_EQ(whilePumping([&] { return shellPipeExchange("VERSION"); }), "5.5.3\x01");
    // Only the first line is a request: EXIT after the line feed is dropped.
    EXPECT_EQ(whilePumping([&] { return shellPipeExchange("VERSION\\nEXIT"); }), "5.5.3\x01");
    EXPECT_EQ(whilePumping([&] { return shellPipeExchange("FOO\\n"); }), "ERROR: Unknown IPC request \"FOO\n\"\x01");
    pumpEvents();
    EXPECT_EQ(recorder.count(EVT_APP_EXIT_REQUEST), 0u);

    // A line of 65,535 bytes is cut at 65,534.
    const wxString prefix = "CONFIG_WRITE_STRING,/S/long,";
    const wxString line = prefix + wxString(wxUniChar('y'), 65535 - prefix.length());
    ASSERT_EQ(line.utf8_string().size(), 65535u);
    EXPECT_EQ(exchange(line, false).answer, "OK");
    EXPECT_EQ(app.configReadString("/S/long", "").length(), 65534 - prefix.length());
}

TEST_F(IPCTransportTest, SocketFraming)
{
    startServer();
    LogCapture log;
    EventRecorder recorder({EVT_IPC_REQUEST});
    EXPECT_EQ(whilePumping([&] { return rawSocketExchange("VERSION\x04"); }), "5.5.3");
    // Bytes after the 0x04 are never part of the request.
    EXPECT_EQ(whilePumping([&] { return rawSocketExchange("VERSION\x04GARBAGE"); }), "5.5.3");
    EXPECT_EQ(whilePumping([&] { return rawSocketExchange(std::string("\x04")); }), "ERROR: Unknown IPC request \"\"");
    // Bytes that are no UTF-8 keep their per-byte reading.
    EXPECT_EQ(whilePumping([&] { return rawSocketExchange("CONFIG_WRITE_STRING,/S/raw,a\xff\xfe\x04"); }), "OK");
    EXPECT_EQ(app.configReadString("/S/raw", ""), wxString(L"a\u00ff\u00fe"));
    const size_t handled = recorder.count(EVT_IPC_REQUEST);

    // Closed before its 0x04: no request, no answer.
    EXPECT_EQ(whilePumping([&] { return rawSocketExchange("VERSION"); }), "");
    // Exactly 65,534 bytes are served; one more is not.
    const std::string longest = "CONFIG_WRITE_STRING,/S/l," + std::string(65534 - 25, 'z');
    ASSERT_EQ(longest.size(), 65534u);
    EXPECT_EQ(whilePumping([&] { return rawSocketExchange(longest + "\x04"); }), "OK");
    EXPECT_EQ(whilePumping([&] { return rawSocketExchange(longest + "z\x04"); }), "");
    pumpEventsFor(100ms);
    EXPECT_EQ(recorder.count(EVT_IPC_REQUEST), handled + 1);
    EXPECT_EQ(log.count(wxLOG_Message, "IPC Server closed a local connection: its request is longer than 65534 bytes"), 1u);
}

TEST_F(IPCTransportTest, NonAsciiTextsThroughEvtArriveEqualOnBothTransports)
{
    startServer();
    SetDeviceNicknamePayload nickname;
    nickname.address = 7;
    nickname.connectionId = 3;
    nickname.idVendor = 0x1234;
    nickname.idProduct = 0x5678;
    nickname.deviceSerial = "S\u00e9rie<&>";
    nickname.nickname = "Dr\u00fccker \u65e5\u672c \U0001F5A8 \"q\"";
    for (bool socket : {false, true}) {
        SCOPED_TRACE(socket ? "socket" : "pipes");
        EventRecorder recorder({EVT_PERFORM_SET_DEVICE_NICKNAME});
        // The pipes carry one line: the service window's form ends with a
        // line feed, which the trim takes off again.
        EXPECT_EQ(exchange("EVT," + nickname.toXml(EVT_PERFORM_SET_DEVICE_NICKNAME), socket).answer, "OK");
        ASSERT_TRUE(recorder.waitFor(EVT_PERFORM_SET_DEVICE_NICKNAME));
        const auto got = recorder.payloads<SetDeviceNicknamePayload>(EVT_PERFORM_SET_DEVICE_NICKNAME);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].nickname, nickname.nickname);
        EXPECT_EQ(got[0].deviceSerial, nickname.deviceSerial);
        EXPECT_EQ(got[0].address, 7u);
        EXPECT_EQ(got[0].connectionId, 3);
    }
}

TEST_F(IPCTransportTest, ClientErrorTexts)
{
    // No instance at all.
    EXPECT_EQ(send("VERSION").error, "An existing client is not running. Start the client first so it can be connected to");
    setIPCUseSocket(true);
    EXPECT_EQ(send("VERSION").error, "IPC client AF_UNIX connect error 2 (No such file or directory)");

    // What a killed server leaves: its pipes, its directory and socket file.
    ASSERT_EQ(mkfifo(requestPipe().c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(responsePipe().c_str(), 0600), 0);
    ASSERT_EQ(mkdir(socketDirectory().c_str(), 0700), 0);
    {
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, socketPath().c_str());
        ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        close(fd);
    }
    EXPECT_EQ(send("VERSION").error, "IPC client AF_UNIX connect error 111 (Connection refused)");
    setIPCUseSocket(false);
    const Exchange left = send("VERSION");
    EXPECT_FALSE(left.delivered);
    EXPECT_EQ(left.error, "No response from IPC server");

    // The next server takes them over and serves.
    startServer();
    EXPECT_EQ(exchange("VERSION", false).answer, "5.5.3");
    EXPECT_EQ(exchange("VERSION", true).answer, "5.5.3");
}

TEST_F(IPCTransportTest, AStalledMainThreadTimesOutOnThePipesOnly)
{
    startServer();
    // Nobody pumps: the pipe client gives up after its 4 seconds.
    setIPCUseSocket(false);
    const Exchange pipe = send("VERSION");
    EXPECT_FALSE(pipe.delivered);
    EXPECT_EQ(pipe.error, "IPC client timeout waiting for server...");
    // The socket client waits as long as it takes.
    setIPCUseSocket(true);
    auto socket = std::async(std::launch::async, [] { return send("VERSION"); });
    EXPECT_EQ(socket.wait_for(4500ms), std::future_status::timeout);
    pumpEventsUntil([&] { return socket.wait_for(0ms) == std::future_status::ready; });
    EXPECT_EQ(socket.get().answer, "5.5.3");
}

TEST(PipeTurns, StoppedHoldersArePassedOverWhileATurnIsLeft)
{
    // Holders past their lease, as clients stopped in their turns leave
    // them; then one more client.
    struct Case {
        const char* name;
        int stopped;
        int resumed; // of them, the first ones, gone again
        bool taken;
    };
    const Case cases[] = {
        {"7 stopped: the 8th turn is left", 7, 0, true},
        {"8 stopped: every turn is held", 8, 0, false},
        {"2 stopped, the first gone: its turn, before the second's", 2, 1, true},
    };
    char pattern[] = "/tmp/qxturns-XXXXXX";
    const int file = mkstemp(pattern);
    ASSERT_GE(file, 0);
    close(file);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto now = std::chrono::steady_clock::now();
        std::vector<int> fds;
        std::vector<std::unique_ptr<IPCTurn>> holders;
        for (int i = 0; i < c.stopped; ++i) {
            fds.push_back(open(pattern, O_RDWR | O_CLOEXEC));
            holders.push_back(std::make_unique<IPCTurn>(fds.back()));
            bool passedOver = false;
            ASSERT_TRUE(holders.back()->tryTake(now - IPCTurn::leaseGrace - 1s, passedOver)) << i;
        }
        for (int i = 0; i < c.resumed; ++i)
            holders[static_cast<size_t>(i)].reset();
        const int fd = open(pattern, O_RDWR | O_CLOEXEC);
        IPCTurn next(fd);
        bool passedOver = false;
        EXPECT_EQ(next.tryTake(now + IPCTurn::longestLease, passedOver), c.taken);
        // Taken: the answer a stopped holder left in the pipe is dropped.
        EXPECT_TRUE(passedOver || !c.taken);
        next.release();
        holders.clear();
        for (int held : fds)
            close(held);
        close(fd);
    }
    unlink(pattern);
}

TEST_F(IPCTransportTest, PipeClientsTakeTurnsAndEachGetsItsOwnAnswer)
{
    startServer();
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(app.configWriteString(wxString::Format("/S/k%d", i), wxString::Format("value %d", i)));
    std::atomic<int> wrong{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 8; ++i) {
        clients.emplace_back([&, i] {
            for (int round = 0; round < 10; ++round) {
                const Exchange got = send(wxString::Format("CONFIG_READ_STRING,/S/k%d", i));
                if (!got.delivered)
                    ++failed;
                else if (got.answer != wxString::Format("value %d", i))
                    ++wrong;
            }
        });
    }
    std::atomic<bool> done{false};
    std::thread joiner([&] {
        for (auto& client : clients)
            client.join();
        done = true;
    });
    pumpEventsUntil([&] { return done.load(); }, 60s);
    joiner.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(failed, 0);
}

TEST_F(IPCTransportTest, AnAnswerNeverReachesALaterPipeClient)
{
    startServer();
    ASSERT_TRUE(app.configWriteString("/S/a", "answer for A"));
    ASSERT_TRUE(app.configWriteString("/S/b", "answer for B"));
    LogCapture log;
    // A's request is read, but the main thread is stalled: A gives up.
    const Exchange a = send("CONFIG_READ_STRING,/S/a");
    EXPECT_EQ(a.error, "IPC client timeout waiting for server...");
    // B asks right away; the main thread comes back while B waits.
    const Exchange b = whilePumping([] { return send("CONFIG_READ_STRING,/S/b"); });
    EXPECT_TRUE(b.delivered);
    EXPECT_EQ(b.answer, "answer for B");
    EXPECT_EQ(log.countContaining(wxLOG_Message, "IPC Server dropped the answer to a named-pipe request"), 1u);
}

TEST_F(IPCTransportTest, TheAnswerToAStrayPipeRequestNeverReachesTheNextClient)
{
    startServer();
    ASSERT_TRUE(app.configWriteString("/S/a", "answer for the stray request"));
    ASSERT_TRUE(app.configWriteString("/S/b", "answer for B"));
    EventRecorder recorder({EVT_IPC_REQUEST});
    struct Case {
        const char* name;
        std::string stray;
        bool servedFirst; // else the client comes while it may still be in the pipe
    };
    const Case cases[] = {
        {"a line, served before the client comes", "CONFIG_READ_STRING,/S/a\n", true},
        {"without a line feed, served before the client comes", "CONFIG_READ_STRING,/S/a", true},
        {"a line, the client right behind it", "CONFIG_READ_STRING,/S/a\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = recorder.count(EVT_IPC_REQUEST);
        // Written by a program that reads no answer: its request is served,
        // its answer waits for a reader.
        rawPipeWrite(c.stray);
        if (c.servedFirst) {
            ASSERT_TRUE(pumpEventsUntil([&] { return recorder.count(EVT_IPC_REQUEST) == before + 1; }));
        }
        const Exchange b = whilePumping([] { return send("CONFIG_READ_STRING,/S/b"); });
        EXPECT_TRUE(b.delivered) << b.error;
        EXPECT_EQ(b.answer, "answer for B");
        EXPECT_EQ(recorder.count(EVT_IPC_REQUEST), before + 2) << "both requests were served, one by one";
    }
}

TEST_F(IPCTransportTest, AnAnswerReachesOnlyTheAnswerPipeItsClientReads)
{
    startServer();
    // The pipes are made again while the server works on a request (its
    // outcome does not come: it answers FAILED after 3 s); a program reads
    // the answer pipe made again, outside our clients' turns.
    int reader = -1;
    const size_t serversOwn = descriptorsOn(responsePipe());
    std::thread cleaner([&] {
        // Once the client reads its answer pipe (it opens it after writing
        // its request).
        if (!waitUntil([&] { return server->waitersMade == 1 && descriptorsOn(responsePipe()) > serversOwn; },
                       machinePatience))
            return;
        struct stat before {};
        lstat(responsePipe().c_str(), &before);
        unlink(requestPipe().c_str());
        unlink(responsePipe().c_str());
        struct stat now {};
        if (waitUntil([&] {
                return lstat(responsePipe().c_str(), &now) == 0 && !sameObject(now, before)
                       && access(requestPipe().c_str(), F_OK) == 0;
            }, machinePatience))
            reader = open(responsePipe().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    });
    const Exchange first = whilePumping([] { return send("WAIT DEVICE,7"); });
    cleaner.join();
    ASSERT_GE(reader, 0);
    // Its answer could reach it only in the pipe it reads, which is gone.
    EXPECT_FALSE(first.delivered);
    EXPECT_EQ(first.error, "IPC client timeout waiting for server...");
    char buffer[64];
    EXPECT_LE(read(reader, buffer, sizeof buffer), 0) << "the answer reached the answer pipe made again";
    close(reader);
    EXPECT_EQ(exchange("VERSION", false).answer, "5.5.3");
}

// Another reader of the answer pipe (a copy that a child forked by the
// client's program holds until its exec) lets the server take a request as
// whole while its client still writes, and goes before the answer begins.
// The answer waits for its client, which opens its end a moment later.
TEST_F(IPCTransportTest, AnAnswerWhoseOnlyReaderWentBeforeItBeganWaitsForItsClient)
{
    startServer();
    pumpEvents();
    const int lockFd = open(paths.lockFile().utf8_string().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(lockFd, 0);
    IPCTurn turn(lockFd);
    bool passedOver = false;
    ASSERT_TRUE(turn.tryTake(std::chrono::steady_clock::now() + 8s, passedOver));
    const int copy = open(responsePipe().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(copy, 0);
    const int writer = rawPipeWrite("VERSION", true);
    EXPECT_TRUE(waitUntil([] { return wxTheApp->HasPendingEvents(); }, machinePatience)) << "never taken as whole";
    close(copy);
    close(writer);
    pumpEvents(); // the answer is ready, and nobody reads
    std::this_thread::sleep_for(200ms); // the client is held back a moment
    EXPECT_EQ(readPipeAnswer(responsePipe(), 3s), "5.5.3\x01");
    turn.release();
    close(lockFd);
}

TEST_F(IPCTransportTest, APipeRequestIsAnsweredAtItsLineFeedWhileItsWriterStaysOpen)
{
    startServer();
    // The writer keeps its end open after the line: the answer comes all
    // the same, and our client is served while that writer holds the pipe.
    const int held = rawPipeWrite("VERSION\n", true);
    EXPECT_EQ(whilePumping([&] { return readPipeAnswer(responsePipe(), 3s); }), "5.5.3\x01");
    const Exchange ours = whilePumping([] { return send("IS SERVICE"); });
    EXPECT_TRUE(ours.delivered) << ours.error;
    EXPECT_EQ(ours.answer, "FALSE");
    // A second line from the same writer is a request of its own.
    ASSERT_EQ(write(held, "IS SERVICE\n", 11), 11);
    EXPECT_EQ(whilePumping([&] { return readPipeAnswer(responsePipe(), 3s); }), "FALSE\x01");

    // Amid a line that does not end, our client's request is not glued to
    // it: the client fails, and is served once that line has ended.
    ASSERT_EQ(write(held, "VERS", 4), 4);
    const Exchange amid = whilePumping([] { return send("IS SERVICE"); });
    EXPECT_FALSE(amid.delivered);
    EXPECT_EQ(amid.error, "IPC client timeout waiting for server...");
    close(held);
    const Exchange after = whilePumping([] { return send("IS SERVICE"); });
    EXPECT_TRUE(after.delivered) << after.error;
    EXPECT_EQ(after.answer, "FALSE");
}

TEST_F(IPCTransportTest, OurPipeClientTakesAnAnswerUpToItsFirstEnd)
{
    // A server of the test's own: the pipes, the lock file under its
    // instance lock, and two answers in one write.
    ASSERT_EQ(mkfifo(requestPipe().c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(responsePipe().c_str(), 0600), 0);
    const int lock = open(paths.lockFile().utf8_string().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_TRUE(tryIPCLock(lock, IPCLockByte::Instance));
    const int in = open(requestPipe().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(in, 0);
    std::thread server([&] {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        std::string request;
        for (;;) {
            char buffer[256];
            const ssize_t n = read(in, buffer, sizeof buffer);
            if (n > 0)
                request.append(buffer, static_cast<size_t>(n));
            else if ((n == 0 && !request.empty()) || std::chrono::steady_clock::now() >= deadline)
                break;
            else
                std::this_thread::sleep_for(2ms);
        }
        int out = -1;
        while (out < 0 && std::chrono::steady_clock::now() < deadline) {
            out = open(responsePipe().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (out < 0)
                std::this_thread::sleep_for(2ms);
        }
        if (out >= 0) {
            const std::string answers = "first\x01second\x01";
            EXPECT_EQ(write(out, answers.data(), answers.size()), static_cast<ssize_t>(answers.size()));
            close(out);
        }
    });
    const Exchange got = send("VERSION");
    server.join();
    close(in);
    close(lock);
    EXPECT_TRUE(got.delivered) << got.error;
    EXPECT_EQ(got.answer, "first");
}

// How many descriptors this process has open.
int openDescriptors()
{
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.')
            ++count;
    }
    closedir(dir);
    return count;
}

TEST_F(IPCTransportTest, AStartThatCannotReadItsRequestPipeFailsAndLeavesNothingBehind)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "out of descriptors, the sanitizer's own type checks fail (they probe memory through a pipe) "
                    "and end the program with a false report";
#endif
    // Short of descriptors, with one more free at each attempt: each step of
    // the start that needs one is the first to fail in turn, the open of the
    // request pipe among them.
    LogCapture log;
    const std::string cannotRead = "IPC Server failed to open server pipe, error 24 (Too many open files)";
    struct rlimit usual {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &usual), 0);
    bool sawIt = false;
    for (int spare = 0; spare < 16; ++spare) {
        SCOPED_TRACE(spare);
        struct rlimit tight = usual;
        tight.rlim_cur = static_cast<rlim_t>(openDescriptors() + 16);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
        std::vector<int> fillers;
        for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            fillers.push_back(fd);
        for (int i = 0; i < spare && !fillers.empty(); ++i) {
            close(fillers.back());
            fillers.pop_back();
        }
        server = std::make_unique<WaitingServer>(&app, true, &engine);
        const bool started = server->start();
        for (int fd : fillers)
            close(fd);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &usual), 0);
        const bool couldNotRead = log.count(wxLOG_Error, cannotRead) > 0;
        server->stop();
        server.reset();
        if (couldNotRead) {
            sawIt = true;
            EXPECT_FALSE(started) << "a server that reads no requests reported its start";
            for (const std::string& path : {requestPipe(), responsePipe(), paths.lockFile().utf8_string()})
                EXPECT_NE(access(path.c_str(), F_OK), 0) << path;
        }
        log.clear();
        if (started)
            break;
    }
    EXPECT_TRUE(sawIt);
}

// The server holds the instance lock of the file at path.
bool lockHeldAt(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    bool held = false;
    const bool known = fd >= 0 && ipcLockHeld(fd, IPCLockByte::Instance, held);
    if (fd >= 0)
        close(fd);
    return known && held;
}

TEST_F(IPCTransportTest, APathThatIsRemovedOrReplacedIsMadeAgainAndTheServerStaysTheOnlyOne)
{
    startServer();
    const std::string lockFile = paths.lockFile().utf8_string();
    const std::string other = dir + "/other";
    struct Case {
        const char* name;
        std::function<void()> change;
        bool socketStays; // and tells that the server runs meanwhile
    };
    const Case cases[] = {
        {"lock file removed", [&] { ASSERT_EQ(unlink(lockFile.c_str()), 0); }, true},
        {"lock file replaced",
         [&] {
             close(open(other.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
             ASSERT_EQ(rename(other.c_str(), lockFile.c_str()), 0);
         },
         true},
        {"pipes removed",
         [&] {
             ASSERT_EQ(unlink(requestPipe().c_str()), 0);
             ASSERT_EQ(unlink(responsePipe().c_str()), 0);
         },
         true},
        {"request pipe replaced",
         [&] {
             ASSERT_EQ(mkfifo(other.c_str(), 0600), 0);
             ASSERT_EQ(rename(other.c_str(), requestPipe().c_str()), 0);
         },
         true},
        // On a /tmp kept on disk, the number of a removed pipe is soon given
        // to the next one made there: another user's pipe put there at once
        // may well have it (it does when the server no longer holds it).
        {"answer pipe removed and another user's pipe put there",
         [&] {
             ASSERT_EQ(unlink(responsePipe().c_str()), 0);
             ASSERT_EQ(mkfifo(other.c_str(), 0600), 0);
             ASSERT_EQ(chown(other.c_str(), 65534, 65534), 0);
             ASSERT_EQ(rename(other.c_str(), responsePipe().c_str()), 0);
         },
         true},
        // The folder itself may stay: the socket is made again in it before
        // the removal comes to the folder.
        {"socket folder removed", [&] { removeIPCPath(socketDirectory()); }, false},
        {"all removed",
         [&] {
             for (const std::string& path : {lockFile, requestPipe(), responsePipe(), socketDirectory()})
                 removeIPCPath(path);
         },
         false},
    };
    // Every path back, and the server serving on both transports (a pipe
    // put in its request pipe's place is one it makes its own).
    const auto whole = [&] {
        return lockHeldAt(lockFile) && exchange("VERSION", false).answer == "5.5.3"
               && exchange("VERSION", true).answer == "5.5.3";
    };
    // What is at each path (st_ino 0: nothing): each change takes away or
    // replaces something, even where the server is quick to make it again.
    const auto objects = [&] {
        std::vector<struct stat> seen;
        for (const std::string& path : {lockFile, requestPipe(), responsePipe(), socketPath()}) {
            struct stat st {};
            if (lstat(path.c_str(), &st) != 0)
                st = {};
            seen.push_back(st);
        }
        return seen;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<struct stat> before = objects();
        c.change();
        const std::vector<struct stat> after = objects();
        bool changed = false;
        for (size_t i = 0; i < before.size(); ++i)
            changed = changed || after[i].st_ino == 0 || !sameObject(before[i], after[i]);
        EXPECT_TRUE(changed) << "the change took nothing away";
        if (c.socketStays) {
            EXPECT_TRUE(ipcInstanceRunning());
        }
        ASSERT_TRUE(waitUntil(whole));
        EXPECT_TRUE(ipcInstanceRunning());
        {
            LogCapture log;
            PosixIPCServer second(&app, true, &engine);
            EXPECT_FALSE(second.start());
            second.stop();
            EXPECT_EQ(log.count(wxLOG_Error, "IPC Server not started: another instance holds " + lockFile), 1u);
        }
        EXPECT_EQ(exchange("VERSION", false).answer, "5.5.3");
        EXPECT_EQ(exchange("VERSION", true).answer, "5.5.3");
    }
    server->stop();
    EXPECT_FALSE(ipcInstanceRunning());
    for (const std::string& path : {lockFile, requestPipe(), responsePipe(), socketDirectory()})
        EXPECT_NE(access(path.c_str(), F_OK), 0) << path;
}

// A cleaner removes the lock file while a client holds its turn there and
// our client, which opened that file too, waits for one. The server makes
// the file again and gives the turns of both out once the holder can no
// longer act (here: past its lease and grace). Our client then takes no turn
// in the removed file, where it would act beside a client of the new one,
// but opens the new one and takes its turn there.
TEST_F(IPCTransportTest, AClientThatOpenedAReplacedLockFileTakesItsTurnInTheNewOne)
{
    startServer();
    const std::string lockFile = paths.lockFile().utf8_string();
    const int removedFile = open(lockFile.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(removedFile, 0);
    IPCTurn stopped(removedFile); // a client stopped amid its exchange
    bool passedOver = false;
    ASSERT_TRUE(stopped.tryTake(std::chrono::steady_clock::now() + 100ms, passedOver));
    const size_t opened = descriptorsOn(lockFile);
    auto waiting = std::async(std::launch::async, [] { return send("VERSION"); });
    ASSERT_TRUE(waitUntil([&] { return descriptorsOn(lockFile) > opened; }, machinePatience));

    struct stat removed {};
    ASSERT_EQ(lstat(lockFile.c_str(), &removed), 0);
    ASSERT_EQ(unlink(lockFile.c_str()), 0);
    struct stat made {};
    ASSERT_TRUE(waitUntil([&] {
        return lstat(lockFile.c_str(), &made) == 0 && !sameObject(made, removed) && lockHeldAt(lockFile);
    }, machinePatience));
    // No event is delivered meanwhile: a client that took its turn in the
    // removed file keeps it until its request would be answered.
    const size_t server = descriptorsOn(lockFile);
    EXPECT_TRUE(waitUntil([&] {
        return descriptorsOn(lockFile) > server || waiting.wait_for(0s) == std::future_status::ready;
    }, machinePatience));
    EXPECT_GT(descriptorsOn(lockFile), server) << "it took its turn in the removed file";
    const Exchange result = whilePumping([&] { return waiting.get(); });
    EXPECT_TRUE(result.delivered) << result.error;
    EXPECT_EQ(result.answer, "5.5.3");
    stopped.release();
    close(removedFile);
}

TEST_F(IPCTransportTest, AServerWhoseLockFileAnotherInstanceTookServesNoMoreAndLeavesThatOnesPaths)
{
    startServer(false); // answers IS SERVICE with FALSE, the other TRUE
    LogCapture log;
    const std::string lockFile = paths.lockFile().utf8_string();
    // Another instance's lock file, locked, in place of this one's (it was
    // removed, and the other started at once).
    const std::string other = dir + "/other";
    const int theirs = open(other.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_TRUE(tryIPCLock(theirs, IPCLockByte::Instance));
    ASSERT_EQ(rename(other.c_str(), lockFile.c_str()), 0);
    const std::string lost = "IPC Server lost its lock file " + lockFile + " to another instance";
    ASSERT_TRUE(pumpEventsUntil([&] { return log.count(wxLOG_Error, lost) == 1; }));
    // That instance starts on the same paths.
    close(theirs);
    auto second = std::make_unique<WaitingServer>(&app, true, &engine);
    ASSERT_TRUE(second->start());
    ASSERT_TRUE(waitUntil([&] {
        const int fd = connectRaw();
        if (fd >= 0)
            close(fd);
        return fd >= 0;
    }));
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(exchange("IS SERVICE", false).answer, "TRUE");
        EXPECT_EQ(exchange("IS SERVICE", true).answer, "TRUE");
    }
    // Its end leaves the paths of the other, which serves on.
    server.reset();
    for (const std::string& path : {requestPipe(), responsePipe(), socketPath(), lockFile})
        EXPECT_EQ(access(path.c_str(), F_OK), 0) << path;
    EXPECT_EQ(exchange("IS SERVICE", false).answer, "TRUE");
    EXPECT_EQ(exchange("IS SERVICE", true).answer, "TRUE");
    second.reset();
    EXPECT_FALSE(ipcInstanceRunning());
}

TEST_F(IPCTransportTest, ASocketThatAnotherServerServesAtThePathIsLeftToIt)
{
    startServer();
    LogCapture log;
    // Another instance's listening socket in place of this one's (it
    // started while this one's lock file was gone, and bound first).
    const std::string other = socketDirectory() + "/other";
    const int theirs = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, other.c_str());
    ASSERT_EQ(bind(theirs, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(theirs, 5), 0);
    struct stat bound {};
    ASSERT_EQ(lstat(other.c_str(), &bound), 0);
    ASSERT_EQ(rename(other.c_str(), socketPath().c_str()), 0);
    const std::string inUse = "IPC Server bind AF_LOCAL socket failed, error 98 (Address already in use)";
    const std::string made = "IPC Server made its socket " + socketPath() + " again";
    ASSERT_TRUE(pumpEventsUntil([&] { return log.count(wxLOG_Error, inUse) + log.count(wxLOG_Message, made) > 0; }));
    struct stat now {};
    EXPECT_EQ(lstat(socketPath().c_str(), &now), 0);
    EXPECT_TRUE(sameObject(now, bound)) << "the other server's socket was taken away";
    // That one ends, killed: its socket, left behind, is replaced.
    close(theirs);
    EXPECT_TRUE(waitUntil([&] { return exchange("VERSION", true).answer == "5.5.3"; }));
    EXPECT_EQ(log.count(wxLOG_Message, made), 1u);
}

TEST_F(IPCTransportTest, ALockFileMadeAgainAndAgainKeepsNoEarlierOneOpen)
{
    startServer();
    const std::string lockFile = paths.lockFile().utf8_string();
    const std::string other = dir + "/other";
    const int before = openDescriptors();
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        close(open(other.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_EQ(rename(other.c_str(), lockFile.c_str()), 0);
        ASSERT_TRUE(waitUntil([&] { return lockHeldAt(lockFile); }));
    }
    EXPECT_TRUE(waitUntil([&] { return openDescriptors() <= before + 2; })) << openDescriptors() - before;
    EXPECT_EQ(exchange("VERSION", false).answer, "5.5.3");
}

TEST_F(IPCTransportTest, ALockFileThatCannotBeMadeAgainIsLoggedOnceUntilItIs)
{
    startServer();
    LogCapture log;
    const std::string lockFile = paths.lockFile().utf8_string();
    // The server's folder moved away, its lock file removed there: the lock
    // file cannot be made again at its path until the folder comes back.
    const std::string away = dir + ".away";
    ASSERT_EQ(rename(dir.c_str(), away.c_str()), 0);
    ASSERT_EQ(unlink((away + "/qxclient.lock").c_str()), 0);
    const std::string failed = "IPC Server (lock file " + lockFile + ") failed, error 2 (No such file or directory)";
    ASSERT_TRUE(pumpEventsUntil([&] { return log.count(wxLOG_Error, failed) > 0; }));
    // Tried again every second meanwhile.
    pumpEventsFor(2500ms);
    EXPECT_EQ(log.count(wxLOG_Error, failed), 1u);
    ASSERT_EQ(rename(away.c_str(), dir.c_str()), 0);
    ASSERT_TRUE(waitUntil([&] { return lockHeldAt(lockFile); }));
    // Logged by the watching thread just after it locked the file.
    const std::string made = "IPC Server made its lock file " + lockFile + " again";
    ASSERT_TRUE(pumpEventsUntil([&] { return log.count(wxLOG_Message, made) > 0; }));
    EXPECT_EQ(log.count(wxLOG_Message, made), 1u);
    EXPECT_EQ(log.count(wxLOG_Error, failed), 1u);
    EXPECT_EQ(exchange("VERSION", false).answer, "5.5.3");
}

TEST_F(IPCTransportTest, WithPipesLeftBehindAClientFailsAtOnceAndLeavesNothingForALaterServer)
{
    // What a killed server leaves: the pipes and the lock file, no lock held.
    ASSERT_EQ(mkfifo(requestPipe().c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(responsePipe().c_str(), 0600), 0);
    const std::string lockFile = paths.lockFile().utf8_string();
    close(open(lockFile.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    // Another reader of the request pipe, as a second client or a server
    // starting now would be: it sees what the client writes.
    const int watcher = open(requestPipe().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(watcher, 0);
    IPCExchange details;
    wxString answer;
    wxString error;
    EXPECT_FALSE(sendIPCRequest("CONFIG_WRITE_STRING,/S/x,1", answer, error, details));
    EXPECT_EQ(error, "No response from IPC server");
    EXPECT_EQ(details.failure, IPCFailure::Absent);
    EXPECT_FALSE(ipcInstanceRunning());
    char buffer[256];
    EXPECT_LE(read(watcher, buffer, sizeof buffer), 0) << "the request was left in the pipe";
    close(watcher);

    // The next server takes them over and runs nothing of it.
    startServer();
    EXPECT_TRUE(ipcInstanceRunning());
    EXPECT_EQ(exchange("VERSION", false).answer, "5.5.3");
    EXPECT_EQ(app.configReadString("/S/x", "never written"), "never written");
}

TEST_F(IPCTransportTest, ASecondServerNeverTakesTheLinkOfALiveOneHoweverBusy)
{
    startServer();
    EXPECT_TRUE(ipcInstanceRunning());
    struct stat before {};
    ASSERT_EQ(lstat(requestPipe().c_str(), &before), 0);
    // Nobody pumps: the first server cannot answer, and is still there.
    const Exchange unanswered = send("IS SERVICE");
    EXPECT_EQ(unanswered.error, "IPC client timeout waiting for server...");
    EXPECT_TRUE(ipcInstanceRunning());
    LogCapture log;
    {
        PosixIPCServer second(&app, true, &engine);
        EXPECT_FALSE(second.start());
        second.stop();
    }
    EXPECT_EQ(log.count(wxLOG_Error, "IPC Server not started: another instance holds " +
                                         paths.lockFile().utf8_string()),
              1u);
    // Its paths are the first one's still, and it serves on both transports.
    for (const std::string& path : {requestPipe(), responsePipe(), socketPath(), paths.lockFile().utf8_string()})
        EXPECT_EQ(access(path.c_str(), F_OK), 0) << path;
    struct stat after {};
    ASSERT_EQ(lstat(requestPipe().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(exchange("VERSION", false).answer, "5.5.3");
    EXPECT_EQ(exchange("VERSION", true).answer, "5.5.3");

    server->stop();
    EXPECT_FALSE(ipcInstanceRunning());
    EXPECT_NE(access(paths.lockFile().utf8_str(), F_OK), 0) << "the lock file goes last";
}

TEST_F(IPCTransportTest, IdleSocketConnectionsGiveWayAndAClientOverTheCapWaitsItsTurn)
{
    startServer();
    LogCapture log;
    // Connections that send nothing: each over the cap takes the place of
    // the oldest, and a client among them is served.
    std::vector<int> idle;
    for (int i = 0; i < 50; ++i) {
        const int fd = connectRaw();
        ASSERT_GE(fd, 0);
        idle.push_back(fd);
    }
    setIPCUseSocket(true);
    const Exchange served = whilePumping([] { return send("VERSION"); });
    EXPECT_TRUE(served.delivered) << served.error;
    EXPECT_EQ(served.answer, "5.5.3");
    // All but the cap gave way, each told why before its connection closed
    // (the others are closed without a word once their 10 s have passed).
    const auto closed = [&] {
        std::vector<int> found;
        for (int fd : idle) {
            struct pollfd p {fd, POLLIN, 0};
            if (poll(&p, 1, 0) == 1)
                found.push_back(fd);
        }
        return found;
    };
    const size_t overTheCap = idle.size() + 1 - PosixIPCServer::maxConnections;
    EXPECT_TRUE(waitUntil([&] { return closed().size() >= overTheCap; })) << closed().size();
    size_t told = 0;
    for (int fd : closed()) {
        const std::string received = readToEnd(fd, 20s);
        if (!received.empty()) {
            EXPECT_EQ(received, PosixIPCServer::givenWayAnswer);
            ++told;
        }
    }
    EXPECT_EQ(told, overTheCap);
    for (int fd : idle)
        close(fd);

    // Every slot holds a whole request that waits for a device: the next
    // client is accepted once one of them has its answer.
    std::vector<std::future<Exchange>> waiting;
    for (int i = 0; i < PosixIPCServer::maxConnections; ++i)
        waiting.push_back(std::async(std::launch::async, [i] { return send(wxString::Format("WAIT DEVICE,%d", i)); }));
    ASSERT_TRUE(pumpEventsUntil([&] { return server->waitersMade == PosixIPCServer::maxConnections; }));
    auto over = std::async(std::launch::async, [] { return send("VERSION"); });
    ASSERT_TRUE(pumpEventsUntil([&] { return over.wait_for(0ms) == std::future_status::ready; }, 20s));
    const Exchange late = over.get();
    EXPECT_TRUE(late.delivered) << late.error;
    EXPECT_EQ(late.answer, "5.5.3");
    for (auto& request : waiting)
        EXPECT_EQ(request.get().answer, "FAILED");
}

TEST_F(IPCTransportTest, AtTheCapAClientThatSendsItsRequestKeepsItsPlace)
{
    // Connections fill every slot and send their requests late; another
    // client waits over the cap meanwhile.
    struct Case {
        const char* name;
        bool pause; // each sends after a pause; else as one is chosen to give way
    };
    const Case cases[] = {
        {"a pause of more than a second before the request", true},
        {"a request that comes as its connection gives way", false},
    };
    const std::string request = "VERSION\x04";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Filled by this thread while the server's may already run the hook
        // (nothing but the kernel's sockets orders the two otherwise).
        std::mutex slotsMutex;
        std::vector<int> slots;
        std::atomic<bool> sent{false};
        const auto sendAll = [&] {
            if (sent.exchange(true))
                return;
            std::lock_guard<std::mutex> lock(slotsMutex);
            for (int fd : slots)
                EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL | MSG_DONTWAIT),
                          static_cast<ssize_t>(request.size()));
        };
        // No slot gives way before it has been idle that long; whatever held
        // the test back, the requests come at the latest as one does.
        const auto connected = std::chrono::steady_clock::now();
        std::atomic<bool> gaveWayTooSoon{false};
        startServer(false, [&] {
            gaveWayTooSoon = gaveWayTooSoon || std::chrono::steady_clock::now() - connected <
                                                   PosixIPCServer::idleBeforeGivingWay;
            sendAll();
        });
        for (int i = 0; i < PosixIPCServer::maxConnections; ++i) {
            const int fd = connectRaw();
            ASSERT_GE(fd, 0);
            std::lock_guard<std::mutex> lock(slotsMutex);
            slots.push_back(fd);
        }
        auto waiting = std::async(std::launch::async, [] {
            setIPCUseSocket(true);
            return send("VERSION");
        });
        if (c.pause) {
            // The clients' pause, well short of the idle time.
            pumpEventsFor(1500ms);
            sendAll();
        }
        ASSERT_TRUE(pumpEventsUntil([&] { return waiting.wait_for(0ms) == std::future_status::ready; }, 20s));
        const Exchange late = waiting.get();
        EXPECT_TRUE(late.delivered) << late.error;
        EXPECT_EQ(late.answer, "5.5.3");
        EXPECT_TRUE(sent);
        EXPECT_FALSE(gaveWayTooSoon);
        for (int fd : slots) {
            EXPECT_EQ(whilePumping([fd] { return readToEnd(fd, 20s); }), "5.5.3");
            close(fd);
        }
        server.reset();
        pumpEvents();
    }
}

TEST_F(IPCTransportTest, StopEndsEveryClientAndThreadWithinABound)
{
    startServer();
    LogCapture log;
    // 40 connections that send nothing: each over the cap takes the place
    // of one that has been idle long enough, 8 are closed.
    const auto connected = std::chrono::steady_clock::now();
    std::vector<int> idle;
    for (int i = 0; i < 40; ++i) {
        const int fd = connectRaw();
        ASSERT_GE(fd, 0);
        idle.push_back(fd);
    }
    const std::string gaveWay =
        "IPC Server closed a local connection without a whole request: 32 connections are served already";
    // Told so by their threads; the log says it once and counts the rest.
    const auto toldToGiveWay = [&] {
        size_t told = 0;
        for (int fd : idle) {
            char buffer[256];
            const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_PEEK | MSG_DONTWAIT);
            told += n > 0 && std::string(buffer, static_cast<size_t>(n)) == PosixIPCServer::givenWayAnswer ? 1 : 0;
        }
        return told;
    };
    ASSERT_TRUE(waitUntil([&] { return toldToGiveWay() == 8; }));
    // A socket request that waits for a device, and one that the main
    // thread never answers because nobody pumps any more: each takes the
    // place of another idle one.
    auto waiting = std::async(std::launch::async, [] {
        setIPCUseSocket(true);
        return send("WAIT DEVICE,9");
    });
    ASSERT_TRUE(pumpEventsUntil([&] { return server->waitersMade == 1; }));
    // Nothing else queued, so that a queued event below is this request.
    ASSERT_TRUE(pumpEventsUntil([] { return !wxTheApp->HasPendingEvents(); }));
    auto unanswered = std::async(std::launch::async, [] { return send("VERSION"); });
    ASSERT_TRUE(waitUntil([] { return wxTheApp->HasPendingEvents(); })); // its request is queued
    // A stop before they are told closes them untold.
    ASSERT_TRUE(waitUntil([&] { return toldToGiveWay() == 10; }));

    server->stop();
    // Ended by stop, not by what each would have ended on by itself: the
    // idle connections' own deadline (their 10 seconds from being accepted).
    EXPECT_LT(std::chrono::steady_clock::now() - connected, PosixIPCServer::requestDeadline);
    EXPECT_EQ(unanswered.get().answer, "FAILED");
    EXPECT_EQ(waiting.get().answer, "FAILED");
    // Every idle connection was closed, those that gave way at once and
    // told why.
    size_t told = 0;
    for (int fd : idle) {
        // Closed already: stop returned after every connection's thread.
        struct pollfd p {fd, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 0), 1);
        const std::string received = readToEnd(fd, 20s);
        if (!received.empty()) {
            EXPECT_EQ(received, PosixIPCServer::givenWayAnswer);
            ++told;
        }
        close(fd);
    }
    EXPECT_EQ(told, 10u);
    EXPECT_EQ(log.count(wxLOG_Message, gaveWay), 1u);
    EXPECT_EQ(log.countContaining(wxLOG_Message, "IPC Server: 9 more like \"" + gaveWay + "\""), 1u);
    // What the server made is gone.
    EXPECT_NE(access(requestPipe().c_str(), F_OK), 0);
    EXPECT_NE(access(responsePipe().c_str(), F_OK), 0);
    EXPECT_NE(access(socketDirectory().c_str(), F_OK), 0);
}

TEST_F(IPCTransportTest, ASocketClientThatNeverEndsIsCutOff)
{
    startServer();
    LogCapture log;
    EventRecorder recorder({EVT_IPC_REQUEST});
    // Without end: closed once it passes the limit, unprocessed.
    const int flood = connectRaw();
    ASSERT_GE(flood, 0);
    const std::string chunk(8192, 'f');
    bool cut = false;
    for (int i = 0; i < 64 && !cut; ++i)
        cut = ::send(flood, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0;
    EXPECT_TRUE(cut);
    close(flood);
    // Without its 0x04: closed after 10 seconds.
    const int slow = connectRaw();
    ASSERT_GE(slow, 0);
    ASSERT_EQ(::send(slow, "VER", 3, MSG_NOSIGNAL), 3);
    struct pollfd p {slow, POLLIN, 0};
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(poll(&p, 1, 15000), 1);
    EXPECT_GE(std::chrono::steady_clock::now() - before, 9s);
    close(slow);
    pumpEvents();
    EXPECT_EQ(recorder.count(EVT_IPC_REQUEST), 0u);
    EXPECT_EQ(log.count(wxLOG_Message, "IPC Server closed a local connection: its request is longer than 65534 bytes"), 1u);
    EXPECT_EQ(log.count(wxLOG_Message, "IPC Server closed a local connection: no complete request within 10 seconds"), 1u);
}

TEST_F(IPCTransportTest, WhatTheServerMakesBelongsToItsUserAlone)
{
    // Whatever the file-creation mask: the server neither uses nor changes it.
    const mode_t previous = umask(0);
    startServer();
    EXPECT_EQ(umask(previous), 0u);
    struct Case {
        std::string path;
        mode_t type;
        mode_t mode;
    };
    const Case cases[] = {
        {requestPipe(), S_IFIFO, 0600},
        {responsePipe(), S_IFIFO, 0600},
        {socketDirectory(), S_IFDIR, 0700},
        {socketPath(), S_IFSOCK, 0600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        struct stat st {};
        ASSERT_EQ(lstat(c.path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & S_IFMT, c.type);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        EXPECT_EQ(st.st_uid, geteuid());
    }
}

TEST_F(IPCTransportTest, ARootServerReplacesWhatItDoesNotOwn)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    const uid_t nobody = 65534;
    // A link to a file that opening the pipe would truncate.
    const std::string victim = dir + "/victim";
    {
        FILE* file = fopen(victim.c_str(), "w");
        fputs("keep me", file);
        fclose(file);
    }
    ASSERT_EQ(symlink(victim.c_str(), requestPipe().c_str()), 0);
    // Another user's pipe, and another user's directory with things in it.
    ASSERT_EQ(mkfifo(responsePipe().c_str(), 0666), 0);
    ASSERT_EQ(lchown(responsePipe().c_str(), nobody, nobody), 0);
    ASSERT_EQ(mkdir(socketDirectory().c_str(), 0777), 0);
    ASSERT_EQ(symlink(victim.c_str(), (socketDirectory() + "/socket").c_str()), 0);
    ASSERT_EQ(mkdir((socketDirectory() + "/sub").c_str(), 0777), 0);
    ASSERT_EQ(symlink(dir.c_str(), (socketDirectory() + "/sub/up").c_str()), 0);
    ASSERT_EQ(lchown(socketDirectory().c_str(), nobody, nobody), 0);

    startServer();
    for (const std::string& path : {requestPipe(), responsePipe()}) {
        struct stat st {};
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
    struct stat st {};
    ASSERT_EQ(lstat(socketDirectory().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(exchange("VERSION", false).answer, "5.5.3");
    EXPECT_EQ(exchange("VERSION", true).answer, "5.5.3");
    // Nothing was followed.
    EXPECT_EQ(access(victim.c_str(), F_OK), 0);
    FILE* file = fopen(victim.c_str(), "r");
    char text[16] = {};
    ASSERT_NE(fgets(text, sizeof text, file), nullptr);
    fclose(file);
    EXPECT_STREQ(text, "keep me");
}

TEST_F(IPCTransportTest, OurOwnPipesLeftBehindAreReused)
{
    ASSERT_EQ(mkfifo(requestPipe().c_str(), 0600), 0);
    struct stat before {};
    ASSERT_EQ(lstat(requestPipe().c_str(), &before), 0);
    startServer();
    struct stat after {};
    ASSERT_EQ(lstat(requestPipe().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(exchange("VERSION", false).answer, "5.5.3");
}

} // namespace

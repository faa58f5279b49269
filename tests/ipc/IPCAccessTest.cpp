// The access rule with real users: clients and servers run as nobody
// (through setpriv) against a root server in this process, and the other
// way round; the group "qxcl" inside a mount namespace of its own, so that
// the machine's group file stays as it is. Root only.
#include "ipc/IPCAccess.h"
#include "ipc/IPCClient.h"
#include "ipc/IPCPaths.h"
#include "ipc/PosixIPCServer.h"
#include "tests/ipc/IPCTestSupport.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MemoryApplication.h"
#include "tests/support/TestData.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

const uid_t nobody = 65534;
const gid_t nogroup = 65534;
const gid_t testGroup = 4242;

// What our pipe client tells a user whom a running instance refuses.
const std::string refusedByRoot =
    "The running Halvorn service's IPC link is not open to this user. Only root may use it, and the members of a "
    "group qxcl if that group exists when the service starts; see \"Who may use it\" in the README.";
const std::string refusedByRootAndGroup =
    "The running Halvorn service's IPC link is not open to this user. Root and the members of the group qxcl may "
    "use it (a member added since logging in must log in again); see \"Who may use it\" in the README.";
const std::string refusedByAnotherUser =
    "The running Halvorn instance belongs to another user, and its IPC link is not open to this user. Only the "
    "user it runs as may use it; see \"Who may use it\" in the README.";

// A process with its standard input held open by the test, its output in files.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::string& outputBase)
        : out(outputBase + ".out"), err(outputBase + ".err")
    {
        int input[2];
        if (pipe2(input, O_CLOEXEC) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            dup2(input[0], 0);
            const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(o, 1);
            dup2(e, 2);
            std::vector<char*> args;
            for (const std::string& arg : argv)
                args.push_back(const_cast<char*>(arg.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        close(input[0]);
        stdinFd = input[1];
    }
    ~Child() { finish(); }

    // Ends its input and waits; the exit status.
    int finish()
    {
        if (stdinFd >= 0)
            close(stdinFd);
        stdinFd = -1;
        if (pid > 0) {
            int status = 0;
            waitpid(pid, &status, 0);
            exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            pid = -1;
        }
        return exitStatus;
    }
    void signal(int number)
    {
        if (pid > 0)
            kill(pid, number);
    }
    std::string output() const { return readFile(out); }
    std::string errors() const { return readFile(err); }
    bool waitForOutput(const std::string& part) const
    {
        return pumpEventsUntil([&] { return output().find(part) != std::string::npos; }, 20s);
    }

private:
    std::string out, err;
    pid_t pid = -1;
    int stdinFd = -1;
    int exitStatus = -1;
};

// A connection to the socket at path; -1 while none can be made.
int connectTo(const std::string& path)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

class IPCAccessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to run processes as another user";
        if (access("/usr/bin/setpriv", X_OK) != 0)
            GTEST_SKIP() << "needs setpriv";
        char pattern[] = "/tmp/qxipc-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        // Like /tmp: everybody may make things here, nobody may remove
        // another's.
        ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
        outputs = dir + "-outputs";
        ASSERT_EQ(mkdir(outputs.c_str(), 0755), 0);
        setIPCPaths(IPCPaths{dir + "/qxclient", dir + "/qxclient_response", dir + "/qxclient_ipc"});
    }
    void TearDown() override
    {
        server.reset();
        setIPCUseSocket(false);
        setIPCPaths(IPCPaths{});
        if (!dir.empty()) {
            removeIPCPath(dir);
            removeIPCPath(outputs);
        }
    }

    static std::string tool() { return QX_IPC_TOOL; }
    static std::vector<std::string> asNobody(std::vector<std::string> argv, const std::string& groups = "")
    {
        std::vector<std::string> command = {"setpriv", "--reuid=65534", "--regid=65534"};
        command.push_back(groups.empty() ? "--clear-groups" : "--groups=" + groups);
        command.insert(command.end(), argv.begin(), argv.end());
        return command;
    }

    // Runs the client tool and pumps while it runs; its one output line.
    std::string runClient(const std::vector<std::string>& argv)
    {
        Child child(argv, outputs + "/client" + std::to_string(++children));
        whilePumping([&] { return child.finish(); });
        std::string line = child.output();
        while (!line.empty() && line.back() == '\n')
            line.pop_back();
        return line;
    }

    void startServer()
    {
        server = std::make_unique<PosixIPCServer>(&app, true, nullptr);
        ASSERT_TRUE(server->start());
        ASSERT_TRUE(waitUntil([&] { return access((dir + "/qxclient_ipc/socket").c_str(), F_OK) == 0; }));
    }

    static Exchange exchange(const wxString& request, bool socket)
    {
        setIPCUseSocket(socket);
        return send(request);
    }

    std::string dir;
    std::string outputs;
    int children = 0;
    MemoryApplication app;
    std::unique_ptr<PosixIPCServer> server;
};

TEST_F(IPCAccessTest, AnotherUsersClientIsRefusedOnBothTransports)
{
    startServer();
    EXPECT_EQ(runClient(asNobody({tool(), "send", "pipe", dir, "IS SERVICE"})), "error:" + refusedByRoot);
    EXPECT_EQ(runClient(asNobody({tool(), "send", "socket", dir, "IS SERVICE"})),
              "error:IPC client AF_UNIX connect error 13 (Permission denied)");
    // Root itself is served.
    EXPECT_EQ(runClient({tool(), "send", "socket", dir, "IS SERVICE"}), "answer:TRUE");
}

TEST_F(IPCAccessTest, ARefusalIsToldFromNoInstanceAndFromWhatAKilledOneLeftBehind)
{
    // A running instance refuses: the client says so on both transports,
    // the pipes with who may use the link.
    startServer();
    EXPECT_EQ(runClient(asNobody({tool(), "probe", "pipe", dir, "IS SERVICE"})), "refused:" + refusedByRoot);
    EXPECT_EQ(runClient(asNobody({tool(), "probe", "socket", dir, "IS SERVICE"})),
              "refused:IPC client AF_UNIX connect error 13 (Permission denied)");
    server->stop();
    server.reset();
    EXPECT_EQ(runClient(asNobody({tool(), "probe", "pipe", dir, "IS SERVICE"})),
              "absent:An existing client is not running. Start the client first so it can be connected to");
    EXPECT_EQ(runClient(asNobody({tool(), "probe", "socket", dir, "IS SERVICE"})),
              "absent:IPC client AF_UNIX connect error 2 (No such file or directory)");

    // A server killed on the spot leaves its pipes, directory and socket,
    // all closed to nobody: nothing listens, so no instance runs.
    Child killed({tool(), "serve", dir, "service"}, outputs + "/killed");
    ASSERT_TRUE(killed.waitForOutput("started 1"));
    EXPECT_EQ(runClient(asNobody({tool(), "probe", "socket", dir, "IS SERVICE"})),
              "refused:IPC client AF_UNIX connect error 13 (Permission denied)");
    killed.signal(SIGKILL);
    killed.finish();
    ASSERT_EQ(access((dir + "/qxclient_ipc/socket").c_str(), F_OK), 0) << "left behind";
    EXPECT_EQ(runClient(asNobody({tool(), "probe", "pipe", dir, "IS SERVICE"})), "absent:No response from IPC server");
    EXPECT_EQ(runClient(asNobody({tool(), "probe", "socket", dir, "IS SERVICE"})),
              "absent:IPC client AF_UNIX connect error 13 (Permission denied)");
}

TEST_F(IPCAccessTest, APeerThatGetsThroughTheModesIsStillCheckedByItsUser)
{
    startServer();
    LogCapture log;
    EventRecorder recorder({EVT_IPC_REQUEST});
    // nobody with the power to ignore file modes reaches the socket, but
    // the server looks at who connected.
    const std::string answer = runClient({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                          "--inh-caps=+dac_override", "--ambient-caps=+dac_override", tool(),
                                          "send", "socket", dir, "CONFIG_WRITE_STRING,/Events/x,y"});
    if (answer.rfind("error:IPC client AF_UNIX connect error 13", 0) == 0)
        GTEST_SKIP() << "setpriv cannot hand capabilities to another user here";
    // Closed unanswered: the client sees an empty answer, or the close
    // already while it sends.
    EXPECT_TRUE(answer == "answer:" || answer.rfind("error:IPC AF_UNIX client write", 0) == 0) << answer;
    pumpEvents();
    EXPECT_EQ(recorder.count(EVT_IPC_REQUEST), 0u);
    EXPECT_EQ(app.configReadString("/Events/x", "(absent)"), "(absent)");
    EXPECT_EQ(log.count(wxLOG_Warning, "IPC Server refused a local connection of user 65534"), 1u);
}

TEST_F(IPCAccessTest, ANonRootServerRefusesWhatIsNotItsOwn)
{
    // Root's pipe at the request path: the pipes cannot start.
    ASSERT_EQ(mkfifo((dir + "/qxclient").c_str(), 0600), 0);
    {
        Child server(asNobody({tool(), "serve", dir}), outputs + "/server1");
        ASSERT_TRUE(server.waitForOutput("started"));
        EXPECT_NE(server.output().find("started 0"), std::string::npos);
        server.finish();
        EXPECT_NE(server.errors().find("IPC Server (mknod server pipe " + dir +
                                       "/qxclient) failed, error 17 (File exists)"),
                  std::string::npos)
            << server.errors();
    }
    ASSERT_EQ(unlink((dir + "/qxclient").c_str()), 0);

    // A link planted by root at the answer path is neither followed nor
    // taken: the pipes cannot start, and the file it names stays as it is.
    const std::string victim = outputs + "/victim";
    {
        FILE* file = fopen(victim.c_str(), "w");
        fputs("keep me", file);
        fclose(file);
    }
    ASSERT_EQ(symlink(victim.c_str(), (dir + "/qxclient_response").c_str()), 0);
    {
        Child server(asNobody({tool(), "serve", dir}), outputs + "/server2");
        ASSERT_TRUE(server.waitForOutput("started"));
        EXPECT_NE(server.output().find("started 0"), std::string::npos);
        server.finish();
        EXPECT_NE(server.errors().find("(mknod server response pipe " + dir + "/qxclient_response) failed, error 17"),
                  std::string::npos)
            << server.errors();
    }
    EXPECT_EQ(readFile(victim), "keep me");
    ASSERT_EQ(unlink((dir + "/qxclient_response").c_str()), 0);

    // Root's socket directory: the socket cannot start, the pipes serve.
    ASSERT_EQ(mkdir((dir + "/qxclient_ipc").c_str(), 0700), 0);
    Child server(asNobody({tool(), "serve", dir}), outputs + "/server3");
    ASSERT_TRUE(server.waitForOutput("started"));
    EXPECT_NE(server.output().find("started 1"), std::string::npos);
    EXPECT_EQ(runClient(asNobody({tool(), "send", "pipe", dir, "VERSION"})), "answer:5.5.3");
    server.finish();
    EXPECT_NE(server.errors().find("IPC Server bind AF_LOCAL socket failed, error 17 (File exists)"),
              std::string::npos)
        << server.errors();
    // Root's directory was not removed by the server that refused it.
    EXPECT_EQ(access((dir + "/qxclient_ipc").c_str(), F_OK), 0);
}

TEST_F(IPCAccessTest, OurClientRefusesAServerOfAnotherUser)
{
    // nobody's server, made while no root server runs: whatever it would
    // answer, our client sends it nothing.
    Child fake(asNobody({tool(), "serve", dir, "service"}), outputs + "/fake");
    ASSERT_TRUE(fake.waitForOutput("started 1"));
    const Exchange pipe = whilePumping([&] { return exchange("USE,hub.1,secret", false); });
    EXPECT_FALSE(pipe.delivered);
    EXPECT_EQ(pipe.error, refusedByAnotherUser);
    const Exchange socket = whilePumping([&] { return exchange("IS SERVICE", true); });
    EXPECT_FALSE(socket.delivered);
    EXPECT_EQ(socket.error, "IPC client AF_UNIX connect error 1 (Operation not permitted)");
    // Another user's instance runs: a refusal, on both transports.
    for (bool overSocket : {false, true}) {
        setIPCUseSocket(overSocket);
        wxString answer, error;
        IPCExchange details;
        EXPECT_FALSE(sendIPCRequest("IS SERVICE", answer, error, details));
        EXPECT_EQ(details.failure, IPCFailure::Refused) << error;
    }
    fake.finish();
    EXPECT_EQ(fake.output().find("request:"), std::string::npos) << fake.output();

    // A directory of root's that anybody may write to, and nobody's socket
    // in it: the server's user is checked too.
    ASSERT_EQ(mkdir((dir + "/qxclient_ipc").c_str(), 0777), 0);
    ASSERT_EQ(chmod((dir + "/qxclient_ipc").c_str(), 01777), 0);
    Child impostor(asNobody({tool(), "fake-socket", dir + "/qxclient_ipc/socket"}), outputs + "/impostor");
    ASSERT_TRUE(impostor.waitForOutput("started 1"));
    const Exchange planted = exchange("IS SERVICE", true);
    EXPECT_FALSE(planted.delivered);
    EXPECT_EQ(planted.error, "IPC client AF_UNIX connect error 1 (Operation not permitted)");
    impostor.finish();
    EXPECT_EQ(impostor.output().find("received"), std::string::npos);
}

TEST_F(IPCAccessTest, AThreadTheSystemRefusesCostsOnlyItsOwnWork)
{
    // A server of a user of its own, whose threads the system counts: it
    // refuses the one piece of work that a refused thread was for, and the
    // process goes on.
    const std::string loner = std::to_string(100000 + getpid() % 100000);
    const auto asLoner = [&](std::vector<std::string> argv) {
        argv.insert(argv.begin(), {"setpriv", "--reuid=" + loner, "--regid=" + loner, "--clear-groups"});
        return argv;
    };
    struct Case {
        int threadsLeft;
        const char* logged;
        bool started;
    };
    const Case cases[] = {
        {0, "Error: IPC Server could not start its named-pipe thread, error 11", false},
        {1, "Error: IPC Server could not start its socket thread, error 11", false},
        {2, "Error: IPC Server could not start the watch of its paths, error 11", true},
        {3, "IPC Server refused a local connection: no thread could be started for it, error 11", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.threadsLeft);
        Child server(asLoner({tool(), "serve", dir, "service", "threads=" + std::to_string(c.threadsLeft)}),
                     outputs + "/server" + std::to_string(c.threadsLeft));
        ASSERT_TRUE(server.waitForOutput("started")) << server.errors();
        EXPECT_NE(server.output().find(c.started ? "started 1" : "started 0"), std::string::npos);
        if (c.started) {
            // No thread is left for a connection: it is told why.
            int connection = -1;
            ASSERT_TRUE(waitUntil([&] { return (connection = connectTo(dir + "/qxclient_ipc/socket")) >= 0; }));
            EXPECT_EQ(readToEnd(connection, 20s), PosixIPCServer::noThreadAnswer);
            close(connection);
            EXPECT_EQ(runClient(asLoner({tool(), "send", "pipe", dir, "VERSION"})), "answer:5.5.3");
        }
        server.finish();
        EXPECT_NE(server.errors().find(c.logged), std::string::npos) << server.errors();
        // Whatever it could not start, its end leaves nothing behind.
        for (const char* name : {"/qxclient", "/qxclient_response", "/qxclient.lock", "/qxclient_ipc"})
            EXPECT_NE(access((dir + name).c_str(), F_OK), 0) << name;
    }
}

TEST_F(IPCAccessTest, TheQxclGroupSharesTheServiceWithItsMembersOnly)
{
    // The group exists only in a mount namespace of the server's own.
    const std::string groupFile = outputs + "/group";
    {
        const std::string groups = readFile("/etc/group") + "qxcl:x:" + std::to_string(testGroup) + ":\n";
        FILE* file = fopen(groupFile.c_str(), "w");
        fputs(groups.c_str(), file);
        fclose(file);
    }
    Child server({"unshare", "-m", "--propagation", "private", "sh", "-c",
                  "mount --bind \"$0\" /etc/group && exec \"$@\"", groupFile, tool(), "serve", dir, "service"},
                 outputs + "/server");
    if (!server.waitForOutput("started")) {
        server.finish();
        GTEST_SKIP() << "no mount namespace here: " << server.errors();
    }
    ASSERT_NE(server.output().find("started 1"), std::string::npos) << server.errors();

    struct Made {
        std::string path;
        mode_t type;
        mode_t mode;
    };
    for (const Made& made : {Made{dir + "/qxclient", S_IFIFO, 0660}, Made{dir + "/qxclient_response", S_IFIFO, 0660},
                             Made{dir + "/qxclient_ipc", S_IFDIR, 0750},
                             Made{dir + "/qxclient_ipc/socket", S_IFSOCK, 0660}}) {
        SCOPED_TRACE(made.path);
        struct stat st {};
        ASSERT_EQ(lstat(made.path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & S_IFMT, made.type);
        EXPECT_EQ(st.st_mode & 07777, made.mode);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, testGroup);
    }
    const std::string member = std::to_string(testGroup);
    EXPECT_EQ(runClient(asNobody({tool(), "send", "pipe", dir, "IS SERVICE"}, member)), "answer:TRUE");
    EXPECT_EQ(runClient(asNobody({tool(), "send", "socket", dir, "IS SERVICE"}, member)), "answer:TRUE");
    EXPECT_EQ(runClient(asNobody({tool(), "send", "pipe", dir, "IS SERVICE"})), "error:" + refusedByRootAndGroup);
    EXPECT_EQ(runClient(asNobody({tool(), "send", "socket", dir, "IS SERVICE"})),
              "error:IPC client AF_UNIX connect error 13 (Permission denied)");
    server.finish();
}

} // namespace

// What the server made is known by its number, type and owner together: on
// a /tmp kept on disk, the number of a pipe that a cleaner removed is soon
// given to the next object made there, another user's pipe among them.
TEST(IPCObjects, AnObjectIsKnownByItsNumberTypeAndOwner)
{
    struct stat made {};
    made.st_dev = 2049;
    made.st_ino = 1234;
    made.st_mode = S_IFIFO | 0600;
    made.st_uid = 0;
    made.st_nlink = 1;
    struct Case {
        const char* name;
        void (*change)(struct stat& st);
        bool same;
    };
    const Case cases[] = {
        {"as made", [](struct stat&) {}, true},
        {"modes and times changed", [](struct stat& st) { st.st_mode = S_IFIFO | 0660; st.st_mtime = 42; }, true},
        {"another number", [](struct stat& st) { st.st_ino = 1235; }, false},
        {"another file system", [](struct stat& st) { st.st_dev = 2050; }, false},
        {"the number given to another user's pipe", [](struct stat& st) { st.st_uid = nobody; }, false},
        {"the number given to a file", [](struct stat& st) { st.st_mode = S_IFREG | 0600; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        struct stat seen = made;
        c.change(seen);
        EXPECT_EQ(sameObject(seen, made), c.same);
        EXPECT_EQ(sameObject(made, seen), c.same);
    }
}

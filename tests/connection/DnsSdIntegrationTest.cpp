// The DNS-SD lookup against the real library and a real avahi-daemon.
//
// The daemon runs in a network namespace of its own (only lo, IPv4), in a
// mount namespace with a private /run, so it neither sends to a real network
// nor meets a daemon of the machine. It needs a system D-Bus: one that
// answers is used when nobody owns the Avahi name on it yet; otherwise the
// test starts a bus of its own on a socket in its temporary folder. Hubs are
// published with avahi-publish; the test process browses through the
// lookup, reaching the daemon over D-Bus. Everything the test started it
// stops again: its processes (by their ids), the namespace and the folder.
//
// Needs root and the programs ip, avahi-daemon, avahi-publish, dbus-daemon
// and dbus-send; without them the test is skipped, saying why.
#include "connection/OSXLookupService.h"
#include "connection/Transport.h"
#include "foundation/ThreadEvents.h"
#include "tests/support/EventPump.h"
#include "tests/support/MemoryApplication.h"
#include "tests/support/TestData.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

// Runs two OSXLookupService objects in the test process against a throwaway Avahi setup and checks
// what each reports. The fixture's SetUp works in a fixed order: temporary folder, network
// namespace, bus, daemon; each stage uses what the one before left in the fixture's fields. Each
// external program runs as a Child, either briefly through run() or for the length of the test as
// bus, daemon or publisher. The address in busAddress ties them together, and the test body hands
// it to the lookup through the environment when the bus is its own. TearDown stops things in the
// opposite order and copes with a setup that ended halfway.
extern char** environ;

using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// The system folders are appended, so an entry of PATH wins over them. An empty entry stands for
// the current folder, as in a shell; an empty result means the program was not found.
std::string findProgram(const std::string& name)
{
    std::string path = getenv("PATH") ? getenv("PATH") : "";
    path += ":/usr/sbin:/sbin:/usr/bin:/bin";
    std::istringstream dirs(path);
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return "";
}

// The stream closes on return, so a program started afterwards reads the text from disk.
bool writeFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path);
    out << text;
    return static_cast<bool>(out);
}

// A child process with its output in a file. Stopped by its own id only.
class Child {
public:
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { stop(); }

    // Inherited variables are passed on except those that environment sets anew, so the child
    // never sees two entries for one key. False means no process was created, and the object then
    // behaves as if start() had not been called.
    bool start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment,
               const std::string& outputPath)
    {
        output = outputPath;
        std::vector<std::string> envText;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text = *entry;
            if (environment.count(text.substr(0, text.find('='))) == 0)
                envText.push_back(text);
        }
        for (const auto& [key, value] : environment)
            envText.push_back(key + "=" + value);
        // These arrays hold pointers into argv and envText. envText must be complete before its
        // pointers are collected, because a later push_back could move the strings.
        std::vector<char*> args, envs;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        for (const auto& e : envText)
            envs.push_back(const_cast<char*>(e.c_str()));
        envs.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // With /dev/null as input, a child that tries to read gets end of file instead of waiting
        // on the terminal.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
        // This must follow the opening of descriptor 1. Both streams then share one open file, so
        // text() also returns what a program writes to its error stream.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        // Its own process group, so that a terminal's signals stay with us.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        // Group 0 makes the child's own process id its group id.
        posix_spawnattr_setpgroup(&attributes, 0);
        // There is no PATH search here, so argv[0] has to be a path such as findProgram() returns.
        // Errors come back as the result, not in errno.
        const int rc = posix_spawn(&pid, args[0], &actions, &attributes, args.data(), envs.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        if (rc != 0)
            pid = -1;
        return rc == 0;
    }

    // Also collects the child once it has ended: waitpid stores the exit status and pid becomes
    // -1. After that no signal can reach an unrelated process that was given the same id.
    bool running()
    {
        if (pid <= 0)
            return false;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            return false;
        }
        return true;
    }

    // The exit status after waiting at most timeout; -1 when it had to be killed.
    int wait(std::chrono::milliseconds timeout)
    {
        const auto deadline = Clock::now() + timeout;
        while (running()) {
            if (Clock::now() >= deadline) {
                stop();
                return -1;
            }
            std::this_thread::sleep_for(10ms);
        }
        // running() stored the status when it collected the child. Death by a signal gives -1,
        // just like a timeout.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Asks with SIGTERM, allows five seconds, then kills. The blocking waitpid after SIGKILL
    // leaves no zombie. Repeated calls do nothing once the child is collected, so TearDown and the
    // destructor can both call it.
    void stop()
    {
        if (!running())
            return;
        kill(pid, SIGTERM);
        const auto deadline = Clock::now() + 5s;
        while (running() && Clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        if (running()) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            pid = -1;
        }
    }

    // May be called while the child is still writing; established() polls a growing log this way.
    std::string text() const { return readFile(output); }

private:
    // -1 whenever there is no child left to signal or wait for.
    pid_t pid = -1;
    int status = 0;
    std::string output;
};

constexpr const char* kHostName = "qxtesthub";
// Used when DBUS_SYSTEM_BUS_ADDRESS is unset or empty.
constexpr const char* kDefaultSystemBus = "unix:path=/run/dbus/system_bus_socket";

// GoogleTest calls TearDown after a skipped or failed SetUp too, so the fields must at every
// moment tell what already exists: folder is empty and namespaceCreated is false until those steps
// succeed.
class DnsSdIntegration : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string reason;
        const Outcome outcome = prepare(reason);
        if (outcome == Outcome::Skip)
            GTEST_SKIP() << reason;
        ASSERT_EQ(outcome, Outcome::Ready) << reason << "\n" << logs();
    }

    // Clients stop before the daemon, and the daemon before its bus. The namespace goes before the
    // folder because run() writes its log into the folder.
    void TearDown() override
    {
        for (auto& publisher : publishers)
            publisher->stop();
        avahi.stop();
        bus.stop();
        if (namespaceCreated)
            run({ip, "netns", "del", netns});
        if (!folder.empty()) {
            // The overload with an error code does not throw for file system errors, so leftovers
            // cannot turn a finished test into a failure.
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        }
    }

    // Skip covers what the machine or its rights do not offer; Fail covers a bus or daemon that
    // did not come up although everything needed was there.
    enum class Outcome { Ready, Skip, Fail };

    // Sets up in dependency order and returns at the first obstacle, with reason filled in. It
    // undoes nothing itself; that is left to TearDown.
    Outcome prepare(std::string& reason)
    {
        if (geteuid() != 0) {
            reason = "needs root to create a network namespace";
            return Outcome::Skip;
        }
        for (auto [name, path] : {std::pair{"ip", &ip}, std::pair{"avahi-daemon", &avahiDaemon},
                                  std::pair{"avahi-publish", &avahiPublish}, std::pair{"dbus-daemon", &dbusDaemon},
                                  std::pair{"dbus-send", &dbusSend}, std::pair{"sh", &shell}}) {
            *path = findProgram(name);
            if (path->empty()) {
                reason = std::string("the program ") + name + " is missing";
                return Outcome::Skip;
            }
        }
        // mkdtemp replaces the X characters in place, so this must be a writable array. The folder
        // it makes is open to its owner only.
        char pattern[] = "/tmp/qxdnssd-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            reason = "no temporary folder";
            return Outcome::Skip;
        }
        folder = pattern;

        // The process id keeps test processes running at the same time from choosing the same
        // name.
        netns = "qxtest-" + std::to_string(getpid());
        std::string output;
        if (run({ip, "netns", "add", netns}, &output) != 0) {
            reason = "cannot create a network namespace: " + output;
            return Outcome::Skip;
        }
        // Set at once, so that TearDown removes the namespace even if the next step fails.
        namespaceCreated = true;
        // In a new network namespace lo starts out down, and it is the one interface the daemon
        // may use.
        if (run(inNamespace({ip, "link", "set", "lo", "up"}), &output) != 0) {
            reason = "cannot bring up lo in the namespace: " + output;
            return Outcome::Skip;
        }

        // The bus comes first because startAvahi() passes busAddress on to the daemon.
        if (!chooseBus(reason))
            return Outcome::Fail;
        if (!startAvahi(reason))
            return Outcome::Fail;
        return Outcome::Ready;
    }

    // Puts "ip netns exec <netns>" in front of the command. A D-Bus socket with a path in the file
    // system stays reachable from inside, since network namespaces do not separate such sockets.
    std::vector<std::string> inNamespace(std::vector<std::string> argv) const
    {
        argv.insert(argv.begin(), {ip, "netns", "exec", netns});
        return argv;
    }

    // Runs a command to its end (at most 15 s); its exit status, -1 on failure.
    int run(const std::vector<std::string>& argv, std::string* output = nullptr,
            const std::map<std::string, std::string>& environment = {})
    {
        Child child;
        // The counter gives each command its own log, so polling loops do not overwrite earlier
        // output.
        const std::string path = folder + "/run-" + std::to_string(++runs) + ".log";
        if (!child.start(argv, environment, path))
            return -1;
        const int status = child.wait(15s);
        if (output != nullptr)
            *output = child.text();
        return status;
    }

    // Asks the bus at address whether the name has an owner: "true",
    // "false", or "" when the bus does not answer.
    std::string nameOwned(const std::string& address, const std::string& name)
    {
        std::string output;
        // The question goes to the bus itself, so it can be answered whether or not an Avahi
        // daemon exists. The reply timeout of two seconds keeps a silent bus from using up the 15
        // seconds of run().
        const int status = run(inNamespace({dbusSend, "--bus=" + address, "--print-reply", "--reply-timeout=2000",
                                            "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus.NameHasOwner", "string:" + name}),
                               &output);
        if (status != 0)
            return "";
        if (output.find("boolean true") != std::string::npos)
            return "true";
        return output.find("boolean false") != std::string::npos ? "false" : "";
    }

    // Only the answer "false" lets the configured bus be used. Both "true" and "" lead to a
    // private bus, and busAddress holds the address in either case.
    bool chooseBus(std::string& reason)
    {
        const char* configured = getenv("DBUS_SYSTEM_BUS_ADDRESS");
        const std::string system = configured != nullptr && *configured != '\0' ? configured : kDefaultSystemBus;
        if (nameOwned(system, "org.freedesktop.Avahi") == "false") {
            busAddress = system;
            return true;
        }
        // No system bus, or one where an Avahi daemon already lives: a bus
        // of our own, which only our processes know.
        const std::string socket = folder + "/system_bus_socket";
        // The raw string is interrupted once to insert the socket path into the listen element.
        // The policy admits root and lets a client own a name, which the daemon needs to claim
        // org.freedesktop.Avahi.
        writeFile(folder + "/bus.conf", R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=)" + socket + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="root"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
  </policy>
</busconfig>
)");
        busAddress = "unix:path=" + socket;
        // With --nofork the bus stays the very process that Child started, so running() and stop()
        // apply to it.
        if (!bus.start(inNamespace({dbusDaemon, "--config-file=" + folder + "/bus.conf", "--nofork", "--nopidfile"}),
                       {}, folder + "/dbus.log")) {
            reason = "dbus-daemon could not be started";
            return false;
        }
        const auto deadline = Clock::now() + 10s;
        // "false" proves that the bus answers; until its socket is ready the result is "". If the
        // bus process dies, the loop ends without waiting for the deadline.
        while (nameOwned(busAddress, "org.freedesktop.Avahi") != "false") {
            if (!bus.running() || Clock::now() >= deadline) {
                reason = "the bus of our own did not come up";
                return false;
            }
            std::this_thread::sleep_for(50ms);
        }
        // Tells the test body that it must point the lookup at this bus.
        ownBus = true;
        return true;
    }

    // Writes the configuration, starts the daemon and returns true only once it reports over D-Bus
    // that it is running, so publishing can begin right away.
    bool startAvahi(std::string& reason)
    {
        writeFile(folder + "/avahi-daemon.conf", std::string("[server]\nhost-name=") + kHostName +
                                                      "\ndomain-name=local\nuse-ipv4=yes\nuse-ipv6=no\n"
                                                      "allow-interfaces=lo\nenable-dbus=yes\n"
                                                      "ratelimit-interval-usec=1000000\nratelimit-burst=1000\n"
                                                      "[wide-area]\nenable-wide-area=no\n"
                                                      "[publish]\npublish-hinfo=no\npublish-workstation=no\n");
        // The daemon's /run (pid file, socket) is a private one. A bus
        // socket under /run stays reachable through a view of the real /run.
        std::string daemonBus = busAddress;
        std::string keepRun;
        const std::string runPrefix = "unix:path=/run/";
        // For example, unix:path=/run/dbus/system_bus_socket becomes
        // unix:path=<folder>/hostrun/dbus/system_bus_socket for the daemon. The private bus lies
        // in the temporary folder, does not match the prefix and keeps its address.
        if (daemonBus.rfind(runPrefix, 0) == 0) {
            std::filesystem::create_directory(folder + "/hostrun");
            // The bind mount has to come before the tmpfs, which hides the real /run. "ip netns
            // exec" gives the command its own mount namespace, so outside it hostrun stays an
            // empty folder and removing the temporary folder does not touch the real /run.
            keepRun = "mount --bind /run " + folder + "/hostrun && ";
            daemonBus = "unix:path=" + folder + "/hostrun/" + daemonBus.substr(runPrefix.size());
        }
        // The && chain keeps the daemon from starting on the machine's /run if a mount fails.
        // Through exec the daemon takes over the shell's process id, so stop() signals the daemon
        // itself. It keeps root because the private bus names only root in its policy.
        const std::string script = keepRun + "mount -t tmpfs -o mode=0755,size=1m qxtest /run && " +
                                   "mkdir -p /run/avahi-daemon && exec " + avahiDaemon + " -f " + folder +
                                   "/avahi-daemon.conf --no-drop-root --no-chroot --no-rlimits --no-proc-title";
        if (!avahi.start(inNamespace({shell, "-c", script}), {{"DBUS_SYSTEM_BUS_ADDRESS", daemonBus}},
                         folder + "/avahi.log")) {
            reason = "avahi-daemon could not be started";
            return false;
        }
        // Running when its server state over D-Bus is 2 (AVAHI_SERVER_RUNNING).
        const auto deadline = Clock::now() + 20s;
        for (;;) {
            std::string output;
            // Uses busAddress, not daemonBus: this command gets a mount namespace of its own, in
            // which /run is the real one.
            const int status =
                run(inNamespace({dbusSend, "--bus=" + busAddress, "--print-reply", "--reply-timeout=2000",
                                 "--dest=org.freedesktop.Avahi", "/", "org.freedesktop.Avahi.Server.GetState"}),
                    &output);
            if (status == 0 && output.find("int32 2") != std::string::npos)
                return true;
            if (!avahi.running() || Clock::now() >= deadline) {
                reason = "avahi-daemon did not come up";
                return false;
            }
            std::this_thread::sleep_for(100ms);
        }
    }

    // Publishes a service; established() waits until the daemon has it.
    bool publish(const std::string& name, const std::string& type, int port, const std::vector<std::string>& txt)
    {
        // avahi-publish keeps a service registered only while it runs, so the child is kept in
        // publishers until TearDown.
        auto publisher = std::make_unique<Child>();
        std::vector<std::string> argv = inNamespace({avahiPublish, "-s", name, type, std::to_string(port)});
        argv.insert(argv.end(), txt.begin(), txt.end());
        // The number is the index the publisher gets below, so publish-0.log belongs to the entry
        // that logs() prints as 0.
        const std::string log = folder + "/publish-" + std::to_string(publishers.size()) + ".log";
        if (!publisher->start(argv, {{"DBUS_SYSTEM_BUS_ADDRESS", busAddress}}, log))
            return false;
        publishers.push_back(std::move(publisher));
        return true;
    }

    bool established()
    {
        // One deadline for all publishers together, not 15 seconds for each.
        const auto deadline = Clock::now() + 15s;
        for (auto& publisher : publishers) {
            // The log is read before running() is asked, so a publisher that has already reported
            // success counts even if it has ended since.
            while (publisher->text().find("Established under name") == std::string::npos) {
                if (!publisher->running() || Clock::now() >= deadline)
                    return false;
                std::this_thread::sleep_for(20ms);
            }
        }
        return true;
    }

    // Text for failure messages. Without a folder nothing was started, so there is nothing to
    // read.
    std::string logs() const
    {
        if (folder.empty())
            return "";
        std::string text = "--- avahi-daemon:\n" + avahi.text() + "--- dbus-daemon:\n" + bus.text();
        for (size_t i = 0; i < publishers.size(); ++i)
            text += "--- avahi-publish " + std::to_string(i) + ":\n" + publishers[i]->text();
        return text;
    }

    std::string ip, avahiDaemon, avahiPublish, dbusDaemon, dbusSend, shell;
    std::string folder;
    std::string netns;
    bool namespaceCreated = false;
    // The address as seen outside the daemon's mounts; startAvahi() derives the daemon's own
    // version from it.
    std::string busAddress;
    bool ownBus = false;
    int runs = 0;
    Child bus;
    Child avahi;
    // Held by pointer because a Child can be neither copied nor moved, which a growing vector
    // would require.
    std::vector<std::unique_ptr<Child>> publishers;
};

// Values copied out of one event, still valid after the event is cleared and its transport
// destroyed.
struct Found {
    wxString service;
    wxString host;
    int port;
    bool secure;
    wxString serial;
};

TEST_F(DnsSdIntegration, HubsPublishedOnTheNetworkAreFoundByBothLookups)
{
    // Longer than the 127 bytes expected at the end, so the cut is really exercised.
    const std::string longSerial(200, 'L');
    ASSERT_TRUE(publish("QX Plain Hub", "_qxusb._tcp", 17602, {"HUBSERIAL1"}));
    // avahi-publish puts its TXT strings on the wire last one first.
    ASSERT_TRUE(publish("QX TLS Hub", "_ssl_qxusb._tcp", 17601, {"x=y", longSerial}));
    ASSERT_TRUE(established()) << logs();

    // Our bus is known to nobody else; the lookup finds the daemon through
    // it (set before the first DNS-SD call of this process).
    if (ownBus)
        setenv("DBUS_SYSTEM_BUS_ADDRESS", busAddress.c_str(), 1);

    MemoryApplication app;
    app.configWriteBool("/General/AutoFind", true);
    app.configWriteInt("/General/BonjourLookupTimeout", 30, true);
    // Created before the lookups, so that it is already recording when they begin to report.
    EventRecorder events({EVT_HUB_FOUND});
    std::vector<Found> found;
    {
        // The inner scope ends the lookups before the results are checked, while app and events
        // still exist.
        OSXLookupService plain(&app, "Bonjour", "Bonjour", "_qxusb._tcp");
        OSXLookupService tls(&app, "Bonjour SSL", "Bonjour SSL", "_ssl_qxusb._tcp");
        // Moves the recorded events into found. Each transport is taken over and destroyed at the
        // end of its round, so its values are copied first; clearing the events keeps a payload
        // from being taken twice.
        auto collect = [&] {
            for (LookupStateChangePayload& payload : events.payloads<LookupStateChangePayload>(EVT_HUB_FOUND)) {
                std::unique_ptr<Transport> transport = payload.transport.take();
                found.push_back({payload.service->getName(), transport->getHost(), transport->getPort(), transport->isSecure(),
                                 payload.serverSerial});
            }
            events.clear();
        };
        auto foundBy = [&](const wxString& service) {
            for (const Found& f : found)
                if (f.service == service)
                    return true;
            return false;
        };
        // Ends as soon as each lookup has reported at least one hub, or after 30 seconds.
        // Collecting inside the condition lets found grow while events are pumped.
        const bool both = pumpEventsUntil(
            [&] {
                collect();
                return foundBy("Bonjour") && foundBy("Bonjour SSL");
            },
            30s);
        plain.stop();
        tls.stop();
        // Delivers events still queued when the lookups stopped, so the collect() below takes over
        // their transports too. The assertion comes last because it leaves the test on failure.
        pumpEvents();
        collect();
        ASSERT_TRUE(both) << "found " << found.size() << " hub(s)\n" << logs();
    }

    // Checks each report, including repeated ones for the same hub. The port tells the two apart:
    // 17602 is the plain hub, and anything else is held to the values of the TLS hub.
    for (const Found& f : found) {
        const bool isPlain = f.port == 17602;
        SCOPED_TRACE(isPlain ? "plain hub" : "TLS hub");
        EXPECT_EQ(f.service, isPlain ? "Bonjour" : "Bonjour SSL") << "each lookup finds its own type";
        // Compares only the beginning, so a trailing dot after the domain is accepted.
        EXPECT_TRUE(f.host.StartsWith(std::string(kHostName) + ".local")) << f.host;
        EXPECT_EQ(f.secure, !isPlain);
        // The long serial was given after "x=y" and is therefore first on the wire. Of its 200
        // letters 127 must arrive, while the ten characters of HUBSERIAL1 arrive whole.
        EXPECT_EQ(f.serial, isPlain ? wxString("HUBSERIAL1") : wxString(longSerial.substr(0, 127)))
            << "the first TXT string, at most 127 bytes";
    }
}

} // namespace

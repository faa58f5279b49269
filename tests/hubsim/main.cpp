// hubsim: the simulated hub as a program, for trying the client by hand.
//
//   hubsim --listen 127.0.0.1:17602
//   hubsim --listen [::1]:17601 --tls --cert hub.crt --key hub.key --ca ca.crt
//   hubsim --connect 127.0.0.1:17600          (a client's reverse port)
//   hubsim --listen 127.0.0.1:17602 --devices loopback,hid,storage
//
// Prints one line per listening port on standard output, logs what it
// receives and sends on standard error, answers logins and pings, and runs
// until SIGINT or SIGTERM. With --devices it also prints one line per
// shared device and serves its transfers to the client it is bound to.
// SIGUSR1 sends every client a corrupt frame, at the moment a check chooses.
#include "tests/hubsim/DriverPath.h"
#include "tests/hubsim/HubManagement.h"
#include "tests/hubsim/HubSimulator.h"
#include "tests/hubsim/SimDevices.h"
#include "tests/hubsim/Sockets.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <pthread.h>
#include <string>
#include <vector>

namespace {

// What the command line asked for. parse() fills it through the option table, and main applies it
// step by step in an order of its own, so the order of options on the command line matters only
// between repeats of the same one.
struct Options {
    std::vector<std::string> listens;
    std::vector<std::string> connects;
    bool tls = false;
    hubsim::TlsFiles files;
    hubsim::SessionSettings settings;
    std::string devices;
    // Kept in MiB; main turns it into bytes when it adds the devices.
    int storageMib = 8;
    std::vector<std::pair<uint32_t, int32_t>> unbindStatuses; // scripted answers to stop requests
    std::vector<std::pair<uint32_t, std::string>> devicePasswords; // "user\password" or "password"
    std::vector<std::string> reverseClients; // held from the start, as given
    bool passwordEachUse = false;
    bool cutDriverPath = false;
    bool quiet = false;
    bool help = false;
};

// Accepts whole decimal numbers from 0 to 1000000000 and leaves value untouched on failure. "12x"
// fails because parsing stops at the x, and a number too big for long fails because strtol returns
// its largest value, which is over the limit.
bool toInt(const std::string& text, int& value)
{
    char* end = nullptr;
    const long parsed = std::strtol(text.c_str(), &end, 10);
    // The empty text needs its own test: strtol returns 0 for it with end on the terminator, which
    // would otherwise pass as a valid 0.
    if (text.empty() || *end != '\0' || parsed < 0 || parsed > 1000000000)
        return false;
    value = static_cast<int>(parsed);
    return true;
}

// One line per option; a new option (for example --devices) is one more line.
struct OptionEntry {
    const char* name;
    // Also the placeholder shown in the usage text and in the message for a missing value. When it
    // is set, parse() takes the next argument as the value.
    const char* value; // null: a switch
    const char* help;
    // Stores the value and returns false to refuse it, upon which parse() prints the complaint.
    // Many entries use the comma operator to assign and return true in one expression.
    std::function<bool(Options&, const std::string&)> apply;
};

// The one list behind both parse() and printUsage(), so an option added here is parsed and
// documented together. It is static, which keeps the entry pointer that parse() holds valid.
const std::vector<OptionEntry>& optionTable()
{
    static const std::vector<OptionEntry> table = {
        {"--listen", "HOST:PORT", "listen there ([::1]:PORT for IPv6, port 0 for any); repeatable",
         [](Options& o, const std::string& v) { return o.listens.push_back(v), true; }},
        {"--connect", "HOST:PORT", "connect out to a client's reverse port; repeatable",
         [](Options& o, const std::string& v) { return o.connects.push_back(v), true; }},
        {"--tls", nullptr, "run TLS (the hub is the TLS server) on every port and connection",
         [](Options& o, const std::string&) { return o.tls = true; }},
        {"--cert", "FILE", "server certificate (PEM)",
         [](Options& o, const std::string& v) { return o.files.certFile = v, true; }},
        {"--key", "FILE", "server private key", [](Options& o, const std::string& v) { return o.files.keyFile = v, true; }},
        {"--key-password", "TEXT", "password of an encrypted key",
         [](Options& o, const std::string& v) { return o.files.keyPassword = v, true; }},
        {"--ca", "FILE", "require client certificates signed by this CA",
         [](Options& o, const std::string& v) { return o.files.caFile = v, true; }},
        {"--name", "TEXT", "server name in the login acknowledgement",
         [](Options& o, const std::string& v) { return o.settings.loginAck.serverName = v, true; }},
        {"--serial", "TEXT", "server serial in the login acknowledgement",
         [](Options& o, const std::string& v) { return o.settings.loginAck.serverSerial = v, true; }},
        {"--no-ping-reply", nullptr, "never answer pings",
         [](Options& o, const std::string&) { return o.settings.pingReply = hubsim::Reply::Ignore, true; }},
        {"--clock-interval", "MS", "ask for the client's time this often",
         [](Options& o, const std::string& v) { return toInt(v, o.settings.clockRequestIntervalMs); }},
        {"--devices", "LIST",
         "share simulated USB devices, comma-separated: loopback (always address 1), hid (2), storage (3)",
         [](Options& o, const std::string& v) { return o.devices = v, !v.empty(); }},
        {"--storage-mib", "N", "RAM disk of the storage device in MiB, 1 to 4096 (default 8)",
         [](Options& o, const std::string& v) {
             return toInt(v, o.storageMib) && o.storageMib >= 1 && o.storageMib <= 4096;
         }},
        {"--compression-limit", "N", "frame messages longer than N bytes with LZ4 (default 384; -1: never)",
         [](Options& o, const std::string& v) {
             // -1 is handled apart because toInt() refuses negative numbers.
             if (v == "-1")
                 return o.settings.compressionLimit = -1, true;
             // Parsed into a local first, so that a bad number leaves the default limit in place.
             int limit = 0;
             return toInt(v, limit) && (o.settings.compressionLimit = limit, true);
         }},
        {"--unbind-status", "ADDRESS:STATUS",
         "answer the next stop request for the device at ADDRESS with STATUS (a negative one keeps it bound); "
         "repeatable, with --devices",
         [](Options& o, const std::string& v) {
             // Splits ADDRESS:STATUS, so "2:-5" gives address 2 and status -5. The status is read
             // with strtol directly because toInt() takes no negative numbers.
             const size_t colon = v.find(':');
             int address = 0;
             char* end = nullptr;
             const long status = colon != std::string::npos ? std::strtol(v.c_str() + colon + 1, &end, 10) : 0;
             // The order of these tests matters: without a colon end stays null, and the first
             // test then prevents it from being read. The test on end's position catches "2:",
             // where there are no digits after the colon.
             if (colon == std::string::npos || !toInt(v.substr(0, colon), address) || end == v.c_str() + colon + 1 ||
                 *end != '\0' || status < -1000 || status > 1000)
                 return false;
             o.unbindStatuses.emplace_back(static_cast<uint32_t>(address), static_cast<int32_t>(status));
             return true;
         }},
        {"--device-password", "ADDRESS:[USER\\]PASSWORD",
         "the device at ADDRESS asks for this password (and user name); repeatable, with --devices",
         [](Options& o, const std::string& v) {
             // Only the first colon separates, so the password may contain more of them: "2:a:b"
             // gives address 2 and the text "a:b". The split into user and password happens later
             // in main.
             const size_t colon = v.find(':');
             int address = 0;
             if (colon == std::string::npos || !toInt(v.substr(0, colon), address))
                 return false;
             o.devicePasswords.emplace_back(static_cast<uint32_t>(address), v.substr(colon + 1));
             return true;
         }},
        {"--reverse-client", "TEXT",
         "the hub holds this reverse client from the start, listed as given (\"host:port\"); repeatable, with "
         "--devices",
         [](Options& o, const std::string& v) { return o.reverseClients.push_back(v), !v.empty(); }},
        {"--password-each-use", nullptr, "a device password counts for one use only; the next use asks again",
         [](Options& o, const std::string&) { return o.passwordEachUse = true; }},
        {"--cut-driver-path", nullptr,
         "answer a client's first driver-path request (its device's port reset) with half a frame, then reset the "
         "connection",
         [](Options& o, const std::string&) { return o.cutDriverPath = true; }},
        {"--quiet", nullptr, "log nothing", [](Options& o, const std::string&) { return o.quiet = true; }},
        {"--help", nullptr, "this text", [](Options& o, const std::string&) { return o.help = true; }},
    };
    return table;
}

void printUsage(FILE* out)
{
    std::fprintf(out, "usage: hubsim --listen HOST:PORT [--tls --cert FILE --key FILE [--ca FILE]] [options]\n");
    for (const OptionEntry& script : optionTable()) {
        const std::string left = std::string(script.name) + (script.value != nullptr ? std::string(" ") + script.value : "");
        // Pads the option and its placeholder to 26 columns; a longer one is not cut but pushes
        // its help text to the right.
        std::fprintf(out, "  %-26s %s\n", left.c_str(), script.help);
    }
    std::fprintf(out, "Runs until SIGINT or SIGTERM; SIGUSR1 sends every client a corrupt frame.\n");
}

// Reads the arguments from left to right and stops at the first bad one with a message on standard
// error. A repeated option adds to its list where it has one; otherwise the last value wins. On
// false the options may be partly filled, and main exits without using them.
bool parse(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const OptionEntry* found = nullptr;
        // Names must match in full: there are no abbreviations and no "--name=value" form.
        for (const OptionEntry& script : optionTable()) {
            if (arg == script.name)
                found = &script;
        }
        if (found == nullptr) {
            std::fprintf(stderr, "hubsim: unknown option %s\n", arg.c_str());
            return false;
        }
        std::string value;
        if (found->value != nullptr) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "hubsim: %s needs %s\n", found->name, found->value);
                return false;
            }
            // Whatever comes next is taken as the value, even if it starts with a dash. That is
            // what lets "--compression-limit -1" work, but it also means "--name --tls" sets the
            // name to "--tls" and leaves TLS off.
            value = argv[++i];
        }
        if (!found->apply(options, value)) {
            std::fprintf(stderr, "hubsim: bad value for %s: %s\n", found->name, value.c_str());
            return false;
        }
    }
    return true;
}

// Fills host and port or prints why not. An empty host is refused too, so a listener has to name
// its address and ":17602" is not enough.
bool splitOrComplain(const std::string& text, std::string& host, uint16_t& port)
{
    if (hubsim::splitHostPort(text, host, port) && !host.empty())
        return true;
    std::fprintf(stderr, "hubsim: not HOST:PORT: %s\n", text.c_str());
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    // Exit code 2 stands for a command line that cannot be used, 1 for a set-up step that failed
    // (TLS, a port, a connection) and 0 for help or a normal end.
    if (!parse(argc, argv, options)) {
        printUsage(stderr);
        return 2;
    }
    // Help comes before the check for ports, so --help works without any other option.
    if (options.help) {
        printUsage(stdout);
        return 0;
    }
    // With neither a port to listen on nor one to connect to, no client could ever be reached.
    if (options.listens.empty() && options.connects.empty()) {
        printUsage(stderr);
        return 2;
    }

    // Every thread inherits the mask, so only sigwait below sees the signals.
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);
    // Has to come before the hub is created, since a thread started earlier would not have the
    // mask. A blocked signal stays pending, so a SIGINT during set-up takes effect only when the
    // loop at the end calls sigwait.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    hubsim::HubSimulator hub;
    // --quiet hands over an empty log sink instead of the one for standard error.
    hub.setLogSink(options.quiet ? hubsim::LogSink() : hubsim::stderrLogSink());
    // The program runs for as long as a person or a benchmark wants: it
    // handles what it receives and keeps nothing (its log shows the traffic).
    options.settings.recording = false;
    hub.setDefaults(options.settings);
    if (options.cutDriverPath)
        hubsim::cutDriverPath(hub);
    std::string error;
    // The cast comes before the shift because the largest size needs more than 32 bits: 4096 MiB
    // is 4294967296 bytes. The default of 8 gives 8388608.
    if (!options.devices.empty() &&
        !hubsim::addDevices(hub.devices(), options.devices, static_cast<uint64_t>(options.storageMib) << 20, error)) {
        std::fprintf(stderr, "hubsim: bad value for --devices: %s\n", error.c_str());
        printUsage(stderr);
        return 2;
    }
    // Shared devices are listed to clients and bound on their request.
    std::unique_ptr<hubsim::HubManagement> management;
    // Stays null without --devices, and the options below that need it test for that. Being
    // declared after hub, it is destroyed first, while the hub it was built on still exists.
    if (!options.devices.empty())
        management = std::make_unique<hubsim::HubManagement>(hub);
    for (const auto& [address, status] : options.unbindStatuses) {
        // Tested inside the loop, so the complaint appears only if a status was really given.
        if (!management) {
            std::fprintf(stderr, "hubsim: --unbind-status needs --devices\n");
            return 2;
        }
        management->scriptUnbindStatus(address, status);
    }
    // --password-each-use alone also enters here: it switches on binding by password even if no
    // device password is set on the command line.
    if (!options.devicePasswords.empty() || options.passwordEachUse) {
        if (!management) {
            std::fprintf(stderr, "hubsim: --device-password and --password-each-use need --devices\n");
            return 2;
        }
        // A client sends the password instead of a use request: the hub
        // answers it with the bind.
        management->setBindOnPassword(true);
        management->setPasswordForOneUse(options.passwordEachUse);
        for (const auto& [address, text] : options.devicePasswords) {
            // The first backslash ends the user name: "joe\pw" is user joe with password pw, and
            // "pw" alone has an empty user name. A password that itself holds a backslash needs a
            // leading one, so "\a\b" is an empty user with password "a\b".
            const size_t slash = text.find('\\');
            if (slash == std::string::npos)
                management->setDevicePassword(address, "", text);
            else
                management->setDevicePassword(address, text.substr(0, slash), text.substr(slash + 1));
        }
    }
    if (!options.reverseClients.empty() && !management) {
        std::fprintf(stderr, "hubsim: --reverse-client needs --devices\n");
        return 2;
    }
    // management cannot be null when this loop has entries, as the check above has returned in
    // that case.
    for (const std::string& entry : options.reverseClients)
        management->addReverseClient(entry);
    // TLS is set up before the first port opens or connection starts, so a bad certificate or key
    // ends the program before it prints that it is listening.
    if (options.tls && !hub.setTls(options.files, &error)) {
        std::fprintf(stderr, "hubsim: TLS set-up failed: %s\n", error.c_str());
        return 1;
    }
    const char* kind = options.tls ? "TLS" : "plain";
    for (const std::string& text : options.listens) {
        std::string host;
        uint16_t port = 0;
        if (!splitOrComplain(text, host, port))
            return 2;
        const uint16_t bound = hub.listen(host, port, options.tls, &error);
        // The returned port is the one really in use, which matters when port 0 asked for any free
        // one; 0 as the result means failure.
        if (bound == 0) {
            std::fprintf(stderr, "hubsim: cannot listen on %s: %s\n", text.c_str(), error.c_str());
            return 1;
        }
        // An IPv6 host contains colons and gets brackets, so that "::1" with port 17601 is shown
        // as [::1]:17601 and the port stays recognisable.
        const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
        std::printf("hubsim listening on %s:%u (%s)\n", shown.c_str(), bound, kind);
        // Standard output is fully buffered when it goes to a pipe or file. Without the flush, a
        // script waiting for this line to learn the port would not see it.
        std::fflush(stdout);
    }
    for (const std::string& text : options.connects) {
        std::string host;
        uint16_t port = 0;
        if (!splitOrComplain(text, host, port))
            return 2;
        // A connection that cannot be made ends the program; main does not try again.
        if (!hub.connectOut(host, port, options.tls, &error)) {
            std::fprintf(stderr, "hubsim: cannot connect to %s: %s\n", text.c_str(), error.c_str());
            return 1;
        }
        std::printf("hubsim connected to %s (%s)\n", text.c_str(), kind);
        std::fflush(stdout);
    }

    for (const hubsim::DeviceTable::Entry& entry : hub.devices().list())
        std::printf("hubsim shares \"%s\" at address %u\n", entry.device->product().c_str(), entry.address);
    std::fflush(stdout);

    int received = 0;
    // SIGUSR1 sends the corrupt frames and waits again. SIGINT, SIGTERM or a failing sigwait
    // leaves the loop and lets the program shut down.
    while (sigwait(&signals, &received) == 0 && received == SIGUSR1) {
        for (const std::shared_ptr<hubsim::HubSession>& session : hub.sessions())
            session->sendCorruptLz4Frame();
    }
    // Stops the hub explicitly while management still exists; both are destroyed only when main
    // returns.
    hub.stop();
    return 0;
}

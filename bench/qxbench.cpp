// Drives the client's whole path against a hub: connection, protocol
// handler, client driver, virtual host controller and the operating
// system's stack, as in use. It logs in, uses a device, lets the stack
// enumerate it, then times rounds of one OUT transfer followed by one IN
// transfer of the same size, and checks that each IN returned exactly what
// the OUT before it sent (a loopback device, as hubsim's).
//
//   qxbench --hub HOST:PORT [--tls --ca FILE --cert FILE --key FILE]
//           [--device ADDRESS] [--transfers N] [--size BYTES]
//           [--ep-out 0x01] [--ep-in 0x81] [--compression-limit N] [--idle SECONDS] [--verbose]
//
// --idle first leaves the client connected for that long, the device in use
// and a read waiting at it, and prints the process's CPU time meanwhile.
//
// bench/transfer-ratio.sh sets its figures beside the same exchanges over a
// bare loopback connection (qxecho). Exits 0 when every round checked out,
// non-zero with the cause on standard error otherwise (a hub that closed
// the connection or sent a corrupt stream ends the run at once).
#include "foundation/Helpers.h"
#include "tests/clientrig/ClientRig.h"
#include "tests/support/EventPump.h"
#include "tests/support/TestData.h"

#include <wx/app.h>
#include <wx/init.h>
#include <wx/log.h>

#include <algorithm>
#include <atomic>
#include <arpa/inet.h>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kMaxSize = 48u << 20; // below the largest message, with room for its header

struct Options {
    std::string host;
    int port = 0;
    bool tls = false;
    std::string caFile, certFile, keyFile;
    long device = -1; // -1: the first free one
    long transfers = 1000;
    long size = 65536;
    long epOut = 0x01;
    long epIn = 0x81;
    long compressionLimit = 384;
    long idleSeconds = 0;
    bool verbose = false;
};

void usage(FILE* out)
{
    std::fprintf(out,
                 "usage: qxbench --hub HOST:PORT [--tls --ca FILE --cert FILE --key FILE] [--device ADDRESS]\n"
                 "               [--transfers N] [--size BYTES] [--ep-out 0x01] [--ep-in 0x81] [--compression-limit N]\n"
                 "               [--idle SECONDS]\n"
                 "               [--verbose]\n");
}

bool number(const char* text, long low, long high, long& out)
{
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || value < low || value > high)
        return false;
    out = value;
    return true;
}

bool parse(int argc, char** argv, Options& o, std::string& error)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        const char* value = hasValue ? argv[i + 1] : "";
        auto needValue = [&] {
            if (!hasValue)
                error = arg + " needs a value";
            return hasValue;
        };
        if (arg == "--tls") {
            o.tls = true;
        } else if (arg == "--verbose") {
            o.verbose = true;
        } else if (arg == "--help" || arg == "-h") {
            usage(stdout);
            std::exit(0);
        } else if (arg == "--hub" || arg == "--ca" || arg == "--cert" || arg == "--key" || arg == "--device" ||
                   arg == "--transfers" || arg == "--size" || arg == "--ep-out" || arg == "--ep-in" ||
                   arg == "--compression-limit" || arg == "--idle") {
            if (!needValue())
                return false;
            ++i;
            bool ok = true;
            if (arg == "--hub") {
                wxString host;
                int port = 0;
                parseHostPort(wxString::FromUTF8(value), host, port, 17602);
                o.host = host.utf8_string();
                o.port = port;
                ok = !o.host.empty() && port > 0 && port < 65536;
            } else if (arg == "--ca") {
                o.caFile = value;
            } else if (arg == "--cert") {
                o.certFile = value;
            } else if (arg == "--key") {
                o.keyFile = value;
            } else if (arg == "--device") {
                ok = number(value, 0, 0xFFFFFFFFL, o.device);
            } else if (arg == "--transfers") {
                ok = number(value, 1, 100000000L, o.transfers);
            } else if (arg == "--size") {
                ok = number(value, 1, kMaxSize, o.size);
            } else if (arg == "--ep-out") {
                ok = number(value, 0x01, 0x0F, o.epOut);
            } else if (arg == "--ep-in") {
                ok = number(value, 0x81, 0x8F, o.epIn);
            } else if (arg == "--idle") {
                ok = number(value, 0, 3600, o.idleSeconds);
            } else if (arg == "--compression-limit") {
                ok = number(value, -1, 0x7FFFFFFFL, o.compressionLimit);
            }
            if (!ok) {
                error = "bad value for " + arg + ": " + value;
                return false;
            }
        } else {
            error = "unknown option " + arg;
            return false;
        }
    }
    if (o.host.empty()) {
        error = "--hub is required";
        return false;
    }
    if (o.tls && (o.caFile.empty() || o.certFile.empty() || o.keyFile.empty())) {
        error = "--tls needs --ca, --cert and --key";
        return false;
    }
    return true;
}

// The client reads its certificate and key from one file.
bool combine(const std::string& cert, const std::string& key, std::string& path, std::string& error)
{
    char name[] = "/tmp/qxbench-client-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) {
        error = "cannot make a temporary file for the client certificate";
        return false;
    }
    close(fd);
    path = name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (const std::string& part : {cert, key}) {
        std::ifstream in(part, std::ios::binary);
        if (!in) {
            error = "cannot read " + part;
            return false;
        }
        out << in.rdbuf() << '\n';
    }
    if (!out) {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

struct Figures {
    long transfers = 0;
    uint64_t bytes = 0;
    double seconds = 0;
    double p50 = 0;
    double p99 = 0;
    double roundsPerSecond() const { return seconds > 0 ? transfers / seconds : 0; }
};

Figures figuresOf(std::vector<double> roundMicros, uint64_t bytes, double seconds)
{
    Figures f;
    f.transfers = static_cast<long>(roundMicros.size());
    f.bytes = bytes;
    f.seconds = seconds;
    std::sort(roundMicros.begin(), roundMicros.end());
    if (!roundMicros.empty()) {
        f.p50 = roundMicros[roundMicros.size() / 2];
        f.p99 = roundMicros[std::min(roundMicros.size() - 1, roundMicros.size() * 99 / 100)];
    }
    return f;
}

void print(const char* prefix, const Figures& f)
{
    std::printf("%stransfers=%ld bytes=%llu seconds=%.3f MBps=%.1f p50_us=%.0f p99_us=%.0f\n", prefix, f.transfers,
                static_cast<unsigned long long>(f.bytes), f.seconds, f.seconds > 0 ? f.bytes / f.seconds / 1e6 : 0.0,
                f.p50, f.p99);
    std::fflush(stdout);
}

std::string hex(unsigned value, int width)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*x", width, value);
    return text;
}

std::string describe(const usbhost::EnumeratedDevice& d, uint32_t address)
{
    std::ostringstream text;
    text << "device " << address << ": vendor " << hex(d.vendorId, 4) << " product " << hex(d.productId, 4)
         << ", manufacturer \"" << d.manufacturer << "\" product \"" << d.product << "\" serial \"" << d.serialNumber
         << "\", configuration " << unsigned(d.configurationValue) << " of " << d.configuration.size() << " bytes";
    static const char* const kinds[] = {"control", "isochronous", "bulk", "interrupt"};
    for (const auto& e : d.endpoints)
        text << ", " << hex(e[2], 2) << " " << kinds[e[3] & 3] << ((e[2] & 0x80) != 0 ? " in " : " out ")
             << (e[4] | (e[5] << 8));
    return text.str();
}

// --- the client's path --------------------------------------------------------------------------------

// Passes records to standard error and notes the ones that tell that the
// hub's stream was corrupt, so that a closed connection is explained.
class BenchLog : public wxLogStderr {
public:
    std::atomic<bool> corrupt{false};

protected:
    void DoLogRecord(wxLogLevel level, const wxString& message, const wxLogRecordInfo& info) override
    {
        if (message.Contains("Data stream corruption") || message.Contains("Message decompression error"))
            corrupt = true;
        if (level <= wxLog::GetLogLevel())
            wxLogStderr::DoLogRecord(level, message, info);
    }
};
BenchLog* benchLog = nullptr;

// The rig's word for a closed connection, with the cause when one is known.
std::string explained(const std::string& error)
{
    if (error == e2e::ClientRig::kConnectionClosedError && benchLog != nullptr && benchLog->corrupt.load())
        return "data stream corruption";
    return error;
}

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The client connected and the device in use with a read waiting at it, as
// an input device is polled, and nothing else: what does that cost?
bool idle(e2e::ClientRig& rig, uint16_t hub, uint8_t address, uint8_t out, uint8_t in, long seconds,
          std::string& error)
{
    usbhost::HostStack& stack = rig.stack();
    std::vector<uint8_t> waiting(64), wake(64, 0x11);
    if (!stack.submit(address, in, waiting.data(), 64)) {
        error = "the idle read could not be queued";
        return false;
    }
    const double before = cpuSeconds();
    const auto start = Clock::now();
    // Events are taken ten times a second: an event loop sleeps until one
    // comes, and a finer poll here would be the harness's cost, not ours.
    while (Clock::now() - start < std::chrono::seconds(seconds) && !rig.connectionClosed(hub)) {
        pumpEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double used = cpuSeconds() - before;
    if (rig.connectionClosed(hub)) {
        error = e2e::ClientRig::kConnectionClosedError;
        return false;
    }
    std::printf("idle_seconds=%.1f idle_cpu_ms=%.1f idle_cpu_percent=%.3f\n", wall, used * 1000, used / wall * 100);
    std::fflush(stdout);
    // The waiting read gets what the next write brings.
    if (!stack.transfer(address, out, wake.data(), 64).ok() || !stack.waitTransfer(address, in, std::chrono::seconds(10)).ok()) {
        error = "the idle read did not end";
        return false;
    }
    return true;
}

bool runClient(const Options& o, Figures& figures, std::string& error)
{
    e2e::RigOptions rigOptions;
    struct Cleanup {
        std::string path;
        ~Cleanup()
        {
            if (!path.empty())
                unlink(path.c_str());
        }
    } combined;
    if (o.tls) {
        if (!combine(o.certFile, o.keyFile, combined.path, error))
            return false;
        rigOptions.caFile = o.caFile;
        rigOptions.clientCertFile = combined.path;
    }

    rigOptions.compressionLimit = o.compressionLimit;
    e2e::ClientRig rig(rigOptions);
    if (!rig.start(error))
        return false;
    const uint16_t hub = rig.connectHub(o.host, o.port, o.tls, error);
    if (hub == 0)
        return false;
    uint32_t address = 0;
    if (o.device >= 0) {
        // The device asked for, however many others the hub lists first.
        DeviceEvent listed;
        if (!rig.waitDevice(hub, static_cast<uint32_t>(o.device), listed, error))
            return false;
        address = listed.address;
    } else {
        std::vector<DeviceEvent> devices;
        if (!rig.waitDevices(hub, 1, devices, error))
            return false;
        const auto free = std::find_if(devices.begin(), devices.end(),
                                       [](const DeviceEvent& d) { return (d.state & 2) == 0; });
        if (free == devices.end()) {
            error = "the hub has no free device";
            return false;
        }
        address = free->address;
    }
    usbhost::EnumeratedDevice device;
    if (!rig.useDevice(hub, address, device, error))
        return false;
    std::printf("%s\n", describe(device, address).c_str());
    std::fflush(stdout);

    const uint8_t out = static_cast<uint8_t>(o.epOut);
    const uint8_t in = static_cast<uint8_t>(o.epIn);
    auto has = [&](uint8_t endpoint) {
        return std::any_of(device.endpoints.begin(), device.endpoints.end(),
                           [&](const auto& e) { return e[2] == endpoint && (e[3] & 2) != 0; });
    };
    if (!has(out) || !has(in)) {
        error = "device " + std::to_string(address) + " has no bulk or interrupt endpoints " + hex(out, 2) + " and " +
                hex(in, 2);
        rig.stopUsingDevice(hub, address, error);
        return false;
    }

    const uint32_t size = static_cast<uint32_t>(o.size);
    std::vector<uint8_t> sent = randomBytes(size, 20240611), back(size);
    usbhost::HostStack& stack = rig.stack();
    if (o.idleSeconds > 0 && !idle(rig, hub, device.address, out, in, o.idleSeconds, error))
        return false;
    std::vector<double> rounds;
    rounds.reserve(static_cast<size_t>(o.transfers));
    bool ok = true;
    std::atomic<bool> finished{false};
    const auto start = Clock::now();
    // The rounds run on a thread of their own: the main thread goes on
    // delivering the client's events (a closed connection, its teardown).
    std::thread traffic([&] {
        for (long round = 0; round < o.transfers && ok; ++round) {
            // Each round's data differs from the last, so a stale answer shows.
            std::memcpy(sent.data(), &round, std::min<size_t>(sizeof round, size));
            const auto t0 = Clock::now();
            usbhost::TransferResult result = stack.transfer(device.address, out, sent.data(), size);
            if (!result.ok() || result.length != size) {
                error = "round " + std::to_string(round) + ": OUT ended with status " + std::to_string(result.status) +
                        " after " + std::to_string(result.length) + " of " + std::to_string(size) + " bytes";
                ok = false;
                break;
            }
            uint32_t got = 0;
            while (got < size) {
                result = stack.transfer(device.address, in, back.data() + got, size - got);
                if (!result.ok() || result.length == 0) {
                    error = "round " + std::to_string(round) + ": IN ended with status " + std::to_string(result.status) +
                            " after " + std::to_string(got) + " of " + std::to_string(size) + " bytes";
                    ok = false;
                    break;
                }
                got += result.length;
            }
            if (ok && back != sent) {
                error = "round " + std::to_string(round) + ": IN did not return what OUT sent";
                ok = false;
            }
            rounds.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
        finished = true;
    });
    pumpEventsUntil([&] { return finished.load(); }, std::chrono::hours(24 * 365));
    traffic.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    figures = figuresOf(rounds, 2ull * size * rounds.size(), seconds);
    // A transfer to a hub that went ends (its device gone) a moment before
    // the closed connection is delivered here: wait that moment, so that the
    // cause is named. Any other failure costs up to 2 s more.
    if (!ok)
        pumpEventsUntil([&] { return rig.connectionClosed(hub); }, std::chrono::seconds(2));
    if (!ok && rig.connectionClosed(hub))
        error = explained(e2e::ClientRig::kConnectionClosedError) + " (" + error + ")";

    std::string stopError;
    if (ok && !rig.stopUsingDevice(hub, address, stopError)) {
        error = stopError;
        ok = false;
    }
    rig.stop();
    return ok;
}

class BenchApplication : public wxAppConsole {
public:
    bool OnInit() override { return true; }
    int OnRun() override { return 0; }
};

} // namespace

int main(int argc, char** argv)
{
    Options options;
    std::string error;
    if (!parse(argc, argv, options, error)) {
        std::fprintf(stderr, "qxbench: %s\n", error.c_str());
        usage(stderr);
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);

    // Thread events go to an application object; wx sees none of our options.
    int wxArgc = 1;
    wxApp::SetInstance(new BenchApplication);
    if (!wxEntryStart(wxArgc, argv)) {
        std::fprintf(stderr, "qxbench: the application object could not be initialised\n");
        return 1;
    }
    wxTheApp->CallOnInit();
    benchLog = new BenchLog;
    delete wxLog::SetActiveTarget(benchLog);
    wxLog::DisableTimestamp();
    if (!options.verbose)
        wxLog::SetLogLevel(wxLOG_Warning);

    Figures client;
    const bool ok = runClient(options, client, error);
    int result = 0;
    if (ok) {
        print("", client);
    } else {
        std::fprintf(stderr, "qxbench: %s\n", explained(error).c_str());
        result = 1;
    }
    std::fflush(stdout);
    wxTheApp->OnExit();
    wxEntryCleanup();
    return result;
}

// Drives the client's whole path against a hub: connection, protocol
// handler, client driver, virtual host controller and the operating
// system's stack, as in use. It logs in, uses a device, lets the stack
// enumerate it, then times rounds of one OUT transfer followed by one IN
// transfer of the same size, and checks that each IN returned exactly what
// the OUT before it sent (a loopback device, as hubsim's).
//
//   qxbench --hub HOST:PORT [--tls --ca FILE --cert FILE --key FILE]
//           [--device ADDRESS] [--transfers N] [--size BYTES]
//           [--ep-out 0x01] [--ep-in 0x81] [--reference] [--verbose]
//
// --reference also times the same exchanges over a plain loopback TCP
// connection with nothing in between (SIZE bytes out and a 16-byte answer,
// a 16-byte request and SIZE bytes back, against a peer in this program)
// and prints the ratio of rounds per second. Exits 0 when every round
// checked out, non-zero with a message on standard error otherwise.
#include "foundation/Helpers.h"
#include "tests/e2e/ClientRig.h"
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
    bool reference = false;
    bool verbose = false;
};

void usage(FILE* out)
{
    std::fprintf(out,
                 "usage: qxbench --hub HOST:PORT [--tls --ca FILE --cert FILE --key FILE] [--device ADDRESS]\n"
                 "               [--transfers N] [--size BYTES] [--ep-out 0x01] [--ep-in 0x81] [--compression-limit N]\n"
                 "               [--reference] [--verbose]\n");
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
        } else if (arg == "--reference") {
            o.reference = true;
        } else if (arg == "--verbose") {
            o.verbose = true;
        } else if (arg == "--help" || arg == "-h") {
            usage(stdout);
            std::exit(0);
        } else if (arg == "--hub" || arg == "--ca" || arg == "--cert" || arg == "--key" || arg == "--device" ||
                   arg == "--transfers" || arg == "--size" || arg == "--ep-out" || arg == "--ep-in" ||
                   arg == "--compression-limit") {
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

std::string describe(const usbhosttest::EnumeratedDevice& d, uint32_t address)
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
    usbhosttest::EnumeratedDevice device;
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
    usbhosttest::HostStack& stack = rig.stack();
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
            usbhosttest::TransferResult result = stack.transfer(device.address, out, sent.data(), size);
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

// --- the reference: the same exchanges over plain loopback TCP --------------------------------------

bool fullSend(int fd, const uint8_t* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool fullRecv(int fd, uint8_t* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::recv(fd, data, size, 0);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool runReference(const Options& o, Figures& figures, std::string& error)
{
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        error = std::string("reference: cannot listen: ") + std::strerror(errno);
        if (listener >= 0)
            close(listener);
        return false;
    }
    const size_t size = static_cast<size_t>(o.size);
    const long transfers = o.transfers;
    std::thread peer([listener, size, transfers] {
        const int fd = accept(listener, nullptr, nullptr);
        if (fd < 0)
            return;
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        std::vector<uint8_t> buffer(size);
        uint8_t small[16] = {};
        for (long round = 0; round < transfers; ++round) {
            if (!fullRecv(fd, buffer.data(), size) || !fullSend(fd, small, sizeof small) ||
                !fullRecv(fd, small, sizeof small) || !fullSend(fd, buffer.data(), size))
                break;
        }
        close(fd);
    });
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (ok) {
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    std::vector<uint8_t> sent(size, 0x5A), back(size);
    uint8_t small[16] = {};
    std::vector<double> rounds;
    const auto start = Clock::now();
    for (long round = 0; ok && round < transfers; ++round) {
        const auto t0 = Clock::now();
        ok = fullSend(fd, sent.data(), size) && fullRecv(fd, small, sizeof small) &&
             fullSend(fd, small, sizeof small) && fullRecv(fd, back.data(), size);
        rounds.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (fd >= 0)
        shutdown(fd, SHUT_RDWR);
    peer.join();
    if (fd >= 0)
        close(fd);
    close(listener);
    if (!ok) {
        error = "reference: the loopback exchange failed";
        return false;
    }
    figures = figuresOf(rounds, 2ull * size * rounds.size(), seconds);
    return true;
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
        if (options.reference) {
            Figures reference;
            if (runReference(options, reference, error)) {
                print("reference ", reference);
                std::printf("ratio=%.2f\n", reference.roundsPerSecond() > 0
                                                ? client.roundsPerSecond() / reference.roundsPerSecond()
                                                : 0.0);
            } else {
                std::fprintf(stderr, "qxbench: %s\n", error.c_str());
                result = 1;
            }
        }
    } else {
        std::fprintf(stderr, "qxbench: %s\n", explained(error).c_str());
        result = 1;
    }
    std::fflush(stdout);
    wxTheApp->OnExit();
    wxEntryCleanup();
    return result;
}

// The frame reader over arbitrary bytes from a hub: every frame is read
// until the stream ends or is refused; nothing may crash, hang or over-read.
#include "connection/Transport.h"
#include "tests/support/MemoryApplication.h"

#include <wx/log.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// A transport whose raw reads come from the fuzzer's input, a few bytes at
// a time as a socket might deliver them.
class InputTransport : public Transport {
public:
    InputTransport(Application* app, const uint8_t* data, size_t size, bool secure)
        : Transport(app, "fuzz", 1, secure), data(data), size(size)
    {
    }
    bool isClosed() override { return false; }
    wxString connect() override { return wxString(); }
    void close() override {}
    wxString getPeerCertificateInfo() override { return wxString(); }
    void releaseSSL() override {}
    int getLastSSLError(int) override { return -0x7280; }
    int recv(uint8_t* buffer, int length) override { return take(buffer, length); }
    int recvSSL(uint8_t* buffer, int length) override { return take(buffer, length); }
    int send(const uint8_t*, int length, bool) override { return length; }
    int sendSSL(const uint8_t*, int length, bool) override { return length; }
    int getPeerName(sockaddr*, socklen_t*) override { return -1; }

private:
    int take(uint8_t* buffer, int length)
    {
        const size_t left = size - offset;
        if (left == 0) {
            errno = 0;
            return 0;
        }
        // The chunk size comes from the data itself, so splits vary.
        const size_t chunk = std::min<size_t>({left, static_cast<size_t>(length), 1 + data[offset] % 64u});
        std::memcpy(buffer, data + offset, chunk);
        offset += chunk;
        return static_cast<int>(chunk);
    }

    const uint8_t* data;
    size_t size;
    size_t offset = 0;
};

// Keeps the reads of every message byte from being optimised away.
volatile uint8_t sink;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool quiet = [] {
        wxLog::EnableLogging(false);
        return true;
    }();
    (void)quiet;
    static MemoryApplication app;
    ConnectionLink link;
    InputTransport transport(&app, data, size, size % 2 == 1);
    transport.setConnection(&link);
    while (MessagePtr message = transport.readMsg()) {
        // Touch every byte the header promises.
        uint8_t sum = 0;
        for (uint64_t i = 0; i < msgSize(message.get()); ++i)
            sum ^= message.get()[i];
        sink = sum;
    }
    return 0;
}

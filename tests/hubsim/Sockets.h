#pragma once
// Small POSIX socket helpers of the simulated hub. Every descriptor they make
// is non-blocking and close-on-exec; failures return -1 with error set.
#include <chrono>
#include <cstdint>
#include <string>

namespace hubsim {

// Listens on host ("127.0.0.1", "::1", "localhost", ...) and port (0 for an
// ephemeral one). bufferBytes > 0 sets the receive and send buffers, which
// accepted sockets inherit. boundPort receives the port in use.
int listenOn(const std::string& host, uint16_t port, int bufferBytes, uint16_t& boundPort, std::string& error);

// Connects to host and port, trying each resolved address in turn, each for
// at most timeout.
int connectTo(const std::string& host, uint16_t port, int bufferBytes, std::chrono::milliseconds timeout,
              std::string& error);

// Whether ::1 can be listened on here (a host may have no IPv6).
bool ipv6Loopback();

// Prepares a freshly accepted or connected socket: non-blocking, no delay.
void prepareSessionSocket(int fd);

// "127.0.0.1:5000" or "[::1]:5000" for the socket's peer; "?" when unknown.
std::string peerText(int fd);

// Splits "host:port", "[v6]:port" or "host" (port 0). False when the port
// is not a number from 0 to 65535.
bool splitHostPort(const std::string& text, std::string& host, uint16_t& port);

} // namespace hubsim

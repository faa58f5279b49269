/*
 * Tries random ports beside the kernel's ephemeral range until one can be bound on loopback, and
 * returns it. The probe socket is closed again before that, so the port is free for the caller's
 * listener but not reserved.
 */
#include "tests/support/FreePort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <fstream>
#include <random>

namespace {

bool bindable(int family, uint16_t port)
{
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    int result = -1;
    if (family == AF_INET6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        a.sin6_port = htons(port);
        result = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        result = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ::close(fd);
    return result == 0;
}

} // namespace

uint16_t freeListenPort(int family)
{
    unsigned low = 32768;
    unsigned high = 60999;
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    // If the file cannot be opened the defaults stay: the gaps are then 10000 to 32767 and 61000
    // to 65535, and the lower one is taken as the wider.
    range >> low >> high;
    // The wider gap of the two outside the ephemeral range.
    unsigned first = 10000;
    unsigned last = low > 10001 ? low - 1 : 10000;
    if (high < 65535 && 65535 - high > last - first) {
        first = high + 1;
        last = 65535;
    }
    static std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<unsigned> pick(first, last);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const auto port = static_cast<uint16_t>(pick(random));
        if (bindable(family, port))
            return port;
    }
    // Reached after 200 picks that could not be bound; 0 means no port.
    return 0;
}

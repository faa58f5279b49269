#pragma once
// A loopback port for a listener that the code under test opens itself.
// It is taken outside the kernel's range of ephemeral ports, so that the
// outgoing connections of tests running at the same time never land on it
// between this choice and the listener's bind.
#include <sys/socket.h>

#include <cstdint>

uint16_t freeListenPort(int family = AF_INET);

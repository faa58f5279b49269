#include "script/Stack.h"

#include "script/Errors.h"

#include <pthread.h>

#include <algorithm>
#include <cstdint>

namespace script {

namespace {

struct Bounds {
    uintptr_t low = 0;   // lowest usable address; 0 when unknown
    size_t size = 0;
};

Bounds readBounds()
{
    Bounds b;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0)
        return b;
    void* addr = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
        size_t guard = 0;
        pthread_attr_getguardsize(&attr, &guard);
        b.low = reinterpret_cast<uintptr_t>(addr) + guard;
        b.size = size;
    }
    pthread_attr_destroy(&attr);
    return b;
}

thread_local const Bounds tBounds = readBounds();

} // namespace

size_t stackLeft()
{
    if (tBounds.low == 0)
        return SIZE_MAX;
    char here;
    const uintptr_t sp = reinterpret_cast<uintptr_t>(&here);
    return sp > tBounds.low ? sp - tBounds.low : 0;
}

void checkStack()
{
    // A quarter of the stack, at least 64 KiB and at most 1 MiB, stays free for
    // the natives and the C++ library below the deepest script frame.
    static thread_local const size_t reserve =
        std::clamp<size_t>(tBounds.size / 4, size_t(64) << 10, size_t(1) << 20);
    if (stackLeft() < reserve)
        throw LimitError("Stack limit reached: the script nests too deeply");
}

} // namespace script

#include "ipc/IPCLock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

constexpr std::chrono::seconds IPCTurn::longestLease;
constexpr std::chrono::seconds IPCTurn::leaseGrace;

namespace {

using Clock = IPCTurn::Clock;

struct flock lockOn(off_t byte, short type)
{
    struct flock description {};
    description.l_type = type;
    description.l_whence = SEEK_SET;
    description.l_start = byte;
    description.l_len = 1;
    return description;
}

bool tryLock(int fd, off_t byte)
{
    struct flock description = lockOn(byte, F_WRLCK);
    for (;;) {
        if (fcntl(fd, F_OFD_SETLK, &description) == 0)
            return true;
        if (errno == EACCES)
            errno = EAGAIN; // what some kernels say for a lock held by another
        if (errno != EINTR)
            return false;
    }
}

void unlock(int fd, off_t byte)
{
    struct flock description = lockOn(byte, F_UNLCK);
    while (fcntl(fd, F_OFD_SETLK, &description) != 0 && errno == EINTR) {
    }
}

bool lockHeld(int fd, off_t byte, bool& held)
{
    // A read lock is what any holder's write lock excludes.
    struct flock description = lockOn(byte, F_RDLCK);
    if (fcntl(fd, F_OFD_GETLK, &description) != 0)
        return false;
    held = description.l_type != F_UNLCK;
    return true;
}

constexpr int turnSlots = 8;

// Slot 0 is the byte that clients and servers took and watched before turns
// had leases.
off_t turnByte(int slot)
{
    return slot == 0 ? static_cast<off_t>(IPCLockByte::Turn) : 16 + slot;
}

// The lease of a slot in the file: the time in nanoseconds and the same
// inverted, so that a record read while it is being written is told apart.
// 0 is no lease: none written yet, or given up.
off_t leaseRecord(int slot)
{
    return static_cast<off_t>(slot) * 16;
}

int64_t ticks(Clock::time_point time)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

int64_t readLease(int fd, int slot)
{
    uint64_t words[2] = {};
    if (pread(fd, words, sizeof words, leaseRecord(slot)) != static_cast<ssize_t>(sizeof words) ||
        words[1] != ~words[0])
        return 0;
    return static_cast<int64_t>(words[0]);
}

// Unwritten, others take the holder for one that may still act.
void writeLease(int fd, int slot, int64_t until)
{
    const uint64_t words[2] = {static_cast<uint64_t>(until), ~static_cast<uint64_t>(until)};
    [[maybe_unused]] const ssize_t written = pwrite(fd, words, sizeof words, leaseRecord(slot));
}

// The holder of a held slot may no longer act. A holder that has written no
// lease yet is given one here, in its record: the longest from now.
bool pastLeaseOrWriteLongest(int fd, int slot, Clock::time_point now)
{
    const int64_t until = readLease(fd, slot);
    if (until == 0) {
        // Taken just now, or by a client stopped before it could say until
        // when. Either took it before now, so its lease ends no later than
        // the longest one from now: that is written for it.
        writeLease(fd, slot, ticks(now + IPCTurn::longestLease));
        return false;
    }
    return ticks(now) > until + std::chrono::nanoseconds(IPCTurn::leaseGrace).count();
}

} // namespace

bool tryIPCLock(int fd, IPCLockByte byte)
{
    return tryLock(fd, static_cast<off_t>(byte));
}

void releaseIPCLock(int fd, IPCLockByte byte)
{
    unlock(fd, static_cast<off_t>(byte));
}

bool ipcLockHeld(int fd, IPCLockByte byte, bool& held)
{
    return lockHeld(fd, static_cast<off_t>(byte), held);
}

bool IPCTurn::tryTake(Clock::time_point lease, bool& passedOver)
{
    passedOver = false;
    release();
    const Clock::time_point now = Clock::now();
    for (int candidate = 0; candidate < turnSlots; ++candidate) {
        if (!tryLock(fd, turnByte(candidate))) {
            if (errno != EAGAIN || !pastLeaseOrWriteLongest(fd, candidate, now))
                return false;
            passedOver = true;
            continue;
        }
        slot = candidate;
        writeLease(fd, slot, ticks(lease));
        // Two clients that judged a lease apart may each have taken a slot;
        // each has written its lease before it looks at the other's, so at
        // least one of them sees the other, and gives way.
        for (int other = 0; other < turnSlots; ++other) {
            bool held = false;
            if (other == slot || !lockHeld(fd, turnByte(other), held) || !held)
                continue;
            if (!pastLeaseOrWriteLongest(fd, other, Clock::now())) {
                release();
                errno = EAGAIN;
                return false;
            }
            // Past its lease in a later slot than one freed since: its answer
            // may wait in the pipe all the same.
            passedOver = true;
        }
        return true;
    }
    errno = EAGAIN;
    return false;
}

void IPCTurn::shorten(Clock::time_point lease)
{
    if (slot >= 0)
        writeLease(fd, slot, ticks(lease));
}

void IPCTurn::release()
{
    if (slot < 0)
        return;
    writeLease(fd, slot, 0);
    unlock(fd, turnByte(slot));
    slot = -1;
}

bool IPCTurnHold::take(int slot, Clock::time_point lease)
{
    if (!tryLock(fd, turnByte(slot)))
        return false;
    held |= 1u << slot;
    writeLease(fd, slot, ticks(lease));
    return true;
}

bool IPCTurnHold::holdFirst(Clock::time_point lease)
{
    return (held & 1u) != 0 || take(0, lease);
}

bool IPCTurnHold::closeAll(Clock::time_point lease)
{
    const Clock::time_point now = Clock::now();
    bool othersMayAct = false;
    for (int slot = 0; slot < turnSlots; ++slot) {
        if ((held & (1u << slot)) != 0 || take(slot, lease))
            continue;
        // A holder the kernel does not tell of may act.
        if (errno != EAGAIN || !pastLeaseOrWriteLongest(fd, slot, now))
            othersMayAct = true;
    }
    return !othersMayAct;
}

void IPCTurnHold::release()
{
    for (int slot = 0; slot < turnSlots; ++slot) {
        if ((held & (1u << slot)) == 0)
            continue;
        // As a client gives its turn up: no lease stays behind for the next
        // holder to be judged by.
        writeLease(fd, slot, 0);
        unlock(fd, turnByte(slot));
    }
    held = 0;
}

bool ipcTurnHeld(int fd, bool& held)
{
    held = false;
    for (int slot = 0; slot < turnSlots && !held; ++slot) {
        if (!lockHeld(fd, turnByte(slot), held))
            return false;
    }
    return true;
}

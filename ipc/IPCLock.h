#pragma once
// The lock file beside the named pipes (IPCPaths::lockFile) holds locks, each
// on one byte of its own. A running server holds the instance byte for its
// whole life: whether an instance runs is told by that lock, never by how
// soon it answers, and only a server that is really gone has its paths taken
// over. Our pipe clients take turns for a whole exchange (IPCTurn), so that
// answers reach the client that asked. The server holds the reading byte
// while it reads a pipe request: a client writes only when the server is not
// amid another writer's request, so that its own is never glued to it.
//
// The locks belong to an open file description: the kernel releases them
// when the holder's last descriptor of it closes, however its process ends,
// and two descriptors opened apart (two threads, two clients) exclude each
// other. Taking one needs a descriptor open for writing; asking whether one
// is held needs only reading.
#include <sys/types.h>

#include <chrono>

enum class IPCLockByte : off_t {
    Instance = 0,
    Turn = 1, // the first slot of the turns
    Reading = 2,
};

// Takes the lock on fd without waiting. False with errno: EAGAIN when
// another holds it, anything else when the kernel refused.
bool tryIPCLock(int fd, IPCLockByte byte);

// Gives the lock on fd up.
void releaseIPCLock(int fd, IPCLockByte byte);

// Whether another open file description holds the lock; false (errno set)
// when the kernel does not say.
bool ipcLockHeld(int fd, IPCLockByte byte, bool& held);

// A pipe client's turn: a lock on one of a few slot bytes, and beside it in
// the file the holder's lease, the time on the steady clock until which it
// may still act (no client's exchange lasts longer than longestLease).
// A holder past its lease, a client stopped with Ctrl-Z or hung, keeps
// nobody out any more: the next client passes over its slot and takes the
// next one. Holders look at their lease before each step of their own.
class IPCTurn {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds longestLease{8};
    // A holder is passed over only this long after its lease: it looked at
    // the clock just before, and may be a moment late to act on what it saw.
    static constexpr std::chrono::seconds leaseGrace{1};

    // lockFd: the lock file, open for reading and writing; not owned.
    explicit IPCTurn(int lockFd) : fd(lockFd) {}
    // Gives the turn up.
    ~IPCTurn() { release(); }
    IPCTurn(const IPCTurn&) = delete;
    IPCTurn& operator=(const IPCTurn&) = delete;

    // One attempt to take a turn until lease. False (errno EAGAIN) while a
    // holder that may still act has one; passedOver tells that a holder past
    // its lease was passed over, whose answer may still wait in the answer
    // pipe.
    bool tryTake(Clock::time_point lease, bool& passedOver);
    // Moves the lease of the turn held to an earlier time.
    void shorten(Clock::time_point lease);
    void release();

private:
    const int fd;
    int slot = -1; // held; -1 when none
};

// Some client holds a turn, within its lease or past it (the server asks);
// false (errno set) when the kernel does not say.
bool ipcTurnHeld(int fd, bool& held);

// The server's hold on the turns of a lock file while it puts a new one in
// place of it: a client that opened the replaced file may still hold a turn
// there, and one that opens the new file must take none until that holder
// can no longer act, or both would write requests and read answers at once.
// The server holds the first turn of the new file (every client that comes
// waits for it, as for any holder within its lease) and closes the replaced
// file's turns (takes every free one), until no other holder there may act.
// Gives back what it holds as it ends: end it before fd closes.
class IPCTurnHold {
public:
    using Clock = IPCTurn::Clock;

    // lockFd: the lock file, open for reading and writing; not owned.
    explicit IPCTurnHold(int lockFd) : fd(lockFd) {}
    ~IPCTurnHold() { release(); }
    IPCTurnHold(const IPCTurnHold&) = delete;
    IPCTurnHold& operator=(const IPCTurnHold&) = delete;

    // Holds the first turn until lease; false (errno) when another holds it.
    bool holdFirst(Clock::time_point lease);
    // Takes every turn that is free, until lease, so that no client takes
    // one any more. True once no other holder may still act: every turn is
    // held here, or by a holder past its lease and grace.
    bool closeAll(Clock::time_point lease);
    // Gives every turn held here back.
    void release();

private:
    bool take(int slot, Clock::time_point lease);

    const int fd;
    unsigned held = 0; // a bit for each slot
};

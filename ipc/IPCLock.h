#pragma once
// The lock file beside the named pipes (IPCPaths::lockFile) holds three
// locks, each on one byte of its own. A running server holds the instance
// byte for its whole life: whether an instance runs is told by that lock,
// never by how soon it answers, and only a server that is really gone has
// its paths taken over. Our pipe clients take turns on the turn byte for a
// whole exchange, so that answers reach the client that asked. The server
// holds the reading byte while it reads a pipe request: a client writes
// only when the server is not amid another writer's request, so that its
// own is never glued to it.
//
// The locks belong to an open file description: the kernel releases them
// when the holder's last descriptor of it closes, however its process ends,
// and two descriptors opened apart (two threads, two clients) exclude each
// other. Taking one needs a descriptor open for writing; asking whether one
// is held needs only reading.
#include <sys/types.h>

enum class IPCLockByte : off_t {
    Instance = 0,
    Turn = 1,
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

#include "ipc/IPCLock.h"

#include <fcntl.h>

#include <cerrno>

namespace {

struct flock lockOn(IPCLockByte byte, short type)
{
    struct flock description {};
    description.l_type = type;
    description.l_whence = SEEK_SET;
    description.l_start = static_cast<off_t>(byte);
    description.l_len = 1;
    return description;
}

} // namespace

bool tryIPCLock(int fd, IPCLockByte byte)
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

void releaseIPCLock(int fd, IPCLockByte byte)
{
    struct flock description = lockOn(byte, F_UNLCK);
    while (fcntl(fd, F_OFD_SETLK, &description) != 0 && errno == EINTR) {
    }
}

bool ipcLockHeld(int fd, IPCLockByte byte, bool& held)
{
    // A read lock is what any holder's write lock excludes.
    struct flock description = lockOn(byte, F_RDLCK);
    if (fcntl(fd, F_OFD_GETLK, &description) != 0)
        return false;
    held = description.l_type != F_UNLCK;
    return true;
}

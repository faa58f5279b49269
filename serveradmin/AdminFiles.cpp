/*
 * Does the file work behind four functions that return false and fill in a reason on failure.
 * Reading and appending both start in openRegular, which opens first and then inspects the
 * descriptor, so the type check and the transfer concern the same file even if the path is
 * replaced in between. A FileDescriptor then owns the descriptor and closes it on early returns.
 * fileSize and removeFile work on the path alone.
 */
#include "serveradmin/AdminFiles.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace serveradmin {

namespace {

std::string errorText(int number)
{
    return "error " + std::to_string(number) + " (" + std::strerror(number) + ")";
}

// Returns false so that callers can report and leave in one statement. The error number is passed
// by value, read before building the text can change errno.
bool fail(std::string& reason, int number)
{
    reason = errorText(number);
    return false;
}

// Closes fd once; the close's own failure is reported when asked for.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd(fd) {}
    ~FileDescriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd; }
    // 0, or the error number of a failed close.
    int close()
    {
        const int result = ::close(fd);
        // Forgotten even when the close failed: Linux has released the number by then, and a
        // second close could hit a file opened since by another thread.
        fd = -1;
        return result == 0 ? 0 : errno;
    }

private:
    int fd;
};

// Opens path without blocking; the descriptor of a regular file, or -1 with
// reason set.
int openRegular(const std::string& path, int flags, std::string& reason)
{
    int fd;
    do {
        // O_NOCTTY keeps a terminal at this path from becoming the controlling one, and O_CLOEXEC
        // keeps the descriptor out of programs started later. The mode counts only when O_CREAT
        // makes a file, and the umask narrows it.
        fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        fail(reason, errno);
        return -1;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        // The reason is built before the close, which could overwrite errno.
        fail(reason, errno);
        ::close(fd);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        reason = "not a regular file";
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

bool fileSize(const std::string& path, uint64_t& size, std::string& reason)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return fail(reason, errno);
    size = static_cast<uint64_t>(st.st_size);
    return true;
}

// contents is emptied first and filled by the swap at the end, so after a failure it is empty, not
// partial.
bool readRegularFile(const std::string& path, uint64_t maxBytes, std::string& contents, std::string& reason)
{
    contents.clear();
    FileDescriptor fd(openRegular(path, O_RDONLY, reason));
    if (fd.get() < 0)
        return false;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0)
        return fail(reason, errno);
    const auto size = static_cast<uint64_t>(st.st_size);
    if (size > maxBytes) {
        reason = "its " + std::to_string(size) + " bytes are more than the " + std::to_string(maxBytes) +
                 " a script may hold";
        return false;
    }
    std::string data;
    try {
        data.resize(static_cast<size_t>(size));
    } catch (const std::exception&) {
        reason = "no memory for its " + std::to_string(size) + " bytes";
        return false;
    }
    size_t got = 0;
    while (got < data.size()) {
        const ssize_t n = ::read(fd.get(), &data[got], data.size() - got);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(reason, errno);
        }
        // The file ended before the size seen by fstat. If 60 of 100 bytes came, the resize below
        // cuts the rest off.
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    data.resize(got);
    contents.swap(data);
    return true;
}

bool appendToRegularFile(const std::string& path, const std::vector<unsigned char>& bytes, std::string& reason)
{
    FileDescriptor fd(openRegular(path, O_WRONLY | O_APPEND | O_CREAT, reason));
    if (fd.get() < 0)
        return false;
    // A regular file never blocks; writing waits for the disk as usual.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0)
        ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    size_t written = 0;
    // A write may take fewer bytes than offered: if 4 of 10 go out, the next round offers the
    // other 6. Bytes written before a failure stay in the file.
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(reason, errno);
        }
        // Without this exit a write that takes nothing would repeat forever.
        if (n == 0) {
            reason = "the file takes no more bytes";
            return false;
        }
        written += static_cast<size_t>(n);
    }
    // Closed by hand because some file systems report a failed write only here, and the destructor
    // drops that result.
    if (const int error = fd.close())
        return fail(reason, error);
    return true;
}

bool removeFile(const std::string& path, std::string& reason)
{
    if (::unlink(path.c_str()) == 0 || errno == ENOENT)
        return true;
    return fail(reason, errno);
}

} // namespace serveradmin

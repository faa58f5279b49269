#include "ipc/IPCAccess.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/openat2.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

const char* const ipcGroupName = "qxcl";

namespace {

bool lookUpGroup(const char* name, gid_t& gid)
{
    std::vector<char> buffer(1024);
    for (;;) {
        struct group entry;
        struct group* found = nullptr;
        const int rc = getgrnam_r(name, &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr)
            return false;
        gid = found->gr_gid;
        return true;
    }
}

// Another user's folder is taken out of their hands before anything in it is
// read: nobody else may add to it or move things in or out of it any more.
// (A server that is not root can do this only to its own.) What fails here
// fails again in the removal, which reports it.
bool takeOver(int folder)
{
    return (geteuid() != 0 || fchown(folder, 0, 0) == 0) && fchmod(folder, 0700) == 0;
}

// Opens the folder name in the folder at, without following a link and
// never into another mount: a file system that another user mounted there
// (FUSE) may never answer, and what it holds is not ours to remove. -1 with
// errno EXDEV for a mount point.
int openFolderBelow(int at, const char* name)
{
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    struct open_how how {};
    how.flags = flags;
    how.resolve = RESOLVE_NO_XDEV | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = syscall(SYS_openat2, at, name, &how, sizeof how);
    // EPERM: a container's system-call filter written before openat2
    // refuses what it does not know that way.
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM))
        return static_cast<int>(fd);
    // Without openat2: told apart by the attributes the kernel holds, which
    // asks the mounted file system nothing.
    struct statx here {};
    struct statx there {};
    if (statx(at, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_TYPE, &here) != 0
        || statx(at, name, AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC, STATX_TYPE, &there) != 0)
        return -1;
    if (here.stx_dev_major != there.stx_dev_major || here.stx_dev_minor != there.stx_dev_minor
        || (there.stx_attributes & there.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
        errno = EXDEV;
        return -1;
    }
    return openat(at, name, flags);
}

// Folders held open at once while a tree is taken apart; deeper ones are
// moved up to the top folder and taken apart from there.
constexpr size_t openFolders = 16;
// Entries handled before the removal gives up: a user who keeps adding
// below a folder not yet reached must not hold the server for ever.
constexpr unsigned long maxEntries = 1ul << 20;

// Removes everything in the folder open as top, at any depth, without
// following links or entering another mount (that is left, errno EXDEV).
// Takes top.
bool emptyFolder(int top)
{
    struct Level {
        DIR* dir;
        std::string name; // in the level above
    };
    DIR* first = fdopendir(top);
    if (first == nullptr) {
        close(top);
        return false;
    }
    std::vector<Level> levels{{first, ""}};
    bool removed = true;
    int firstError = 0;
    const auto failed = [&] {
        if (removed)
            firstError = errno;
        removed = false;
    };
    bool movedUp = false; // since the top was last read from its start
    unsigned long handled = 0;
    unsigned long movedCount = 0;
    while (!levels.empty()) {
        if (++handled > maxEntries) {
            errno = ENOTEMPTY;
            failed();
            break;
        }
        DIR* dir = levels.back().dir;
        errno = 0;
        const struct dirent* entry = readdir(dir);
        if (entry == nullptr) {
            if (errno != 0)
                failed();
            if (levels.size() == 1 && movedUp && removed) {
                // What came up from below is read on a pass of its own.
                movedUp = false;
                rewinddir(dir);
                continue;
            }
            const std::string name = levels.back().name;
            closedir(dir);
            levels.pop_back();
            if (!levels.empty() && unlinkat(dirfd(levels.back().dir), name.c_str(), AT_REMOVEDIR) != 0)
                failed();
            continue;
        }
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        if (unlinkat(dirfd(dir), name.c_str(), 0) == 0)
            continue;
        if (errno != EISDIR) {
            failed();
            continue;
        }
        const int child = openFolderBelow(dirfd(dir), name.c_str());
        if (child < 0) {
            failed();
            continue;
        }
        takeOver(child);
        if (levels.size() < openFolders) {
            DIR* opened = fdopendir(child);
            if (opened == nullptr) {
                failed();
                close(child);
                continue;
            }
            levels.push_back({opened, name});
            continue;
        }
        close(child);
        // Nobody else can add to the top any more: a name that is taken
        // there was planted before.
        const int topFd = dirfd(levels.front().dir);
        int moved;
        do {
            const std::string up = ".removing-" + std::to_string(++movedCount);
            moved = renameat2(dirfd(dir), name.c_str(), topFd, up.c_str(), RENAME_NOREPLACE);
        } while (moved != 0 && errno == EEXIST);
        if (moved == 0)
            movedUp = true;
        else
            failed();
    }
    for (const Level& level : levels)
        closedir(level.dir);
    errno = firstError;
    return removed;
}

} // namespace

IPCAccessRule IPCAccessRule::forThisProcess()
{
    IPCAccessRule rule;
    rule.owner = geteuid();
    rule.groupAccess = rule.owner == 0 && lookUpGroup(ipcGroupName, rule.group);
    return rule;
}

bool IPCAccessRule::reusable(const struct stat& st, mode_t type) const
{
    if ((st.st_mode & S_IFMT) != type || st.st_uid != owner || hasSecondName(st))
        return false;
    const mode_t allowed = type == S_IFDIR ? directoryMode() : fileMode();
    const mode_t mode = st.st_mode & 07777;
    if ((mode & ~allowed) != 0)
        return false;
    // Group bits are allowed for the group of the rule only.
    return (mode & 0070) == 0 || (groupAccess && st.st_gid == group);
}

bool IPCAccessRule::allowsPeer(uid_t uid, gid_t gid, const std::vector<gid_t>& groups) const
{
    if (uid == 0 || uid == owner)
        return true;
    if (!groupAccess)
        return false;
    if (gid == group)
        return true;
    for (gid_t member : groups) {
        if (member == group)
            return true;
    }
    return false;
}

bool peerCredentials(int socket, uid_t& uid, gid_t& gid, std::vector<gid_t>& groups, pid_t* pid)
{
    struct ucred credentials {};
    socklen_t length = sizeof credentials;
    if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials)
        return false;
    uid = credentials.uid;
    gid = credentials.gid;
    if (pid != nullptr)
        *pid = credentials.pid;
    groups.assign(64, 0);
    for (;;) {
        socklen_t size = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (getsockopt(socket, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size) == 0) {
            groups.resize(size / sizeof(gid_t));
            return true;
        }
        if (errno != ERANGE || size <= groups.size() * sizeof(gid_t)) {
            // Without the supplementary groups only the primary one counts.
            groups.clear();
            return true;
        }
        groups.assign(size / sizeof(gid_t) + 1, 0);
    }
}

bool socketListening(const std::string& path)
{
    std::FILE* table = std::fopen("/proc/net/unix", "re");
    if (table == nullptr)
        return false;
    // "Num RefCount Protocol Flags Type St Inode Path"; a listening socket
    // has __SO_ACCEPTCON (0x10000) among its flags.
    const unsigned long acceptingConnections = 0x10000;
    bool listening = false;
    char* line = nullptr;
    size_t capacity = 0;
    ssize_t length;
    while (!listening && (length = getline(&line, &capacity, table)) > 0) {
        std::string text(line, static_cast<size_t>(length));
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        unsigned long flags = 0;
        int pathAt = -1;
        if (std::sscanf(text.c_str(), "%*s %*s %*s %lx %*s %*s %*s %n", &flags, &pathAt) < 1 || pathAt < 0)
            continue;
        listening = (flags & acceptingConnections) != 0 && text.compare(static_cast<size_t>(pathAt), std::string::npos, path) == 0;
    }
    std::free(line);
    std::fclose(table);
    return listening;
}

bool trustedByClient(const struct stat& st, mode_t type)
{
    return ownedByRootOrClient(st, type) && !hasSecondName(st);
}

bool ownedByRootOrClient(const struct stat& st, mode_t type)
{
    return (st.st_mode & S_IFMT) == type && (st.st_uid == 0 || st.st_uid == geteuid());
}

bool hasSecondName(const struct stat& st)
{
    return !S_ISDIR(st.st_mode) && st.st_nlink > 1;
}

bool sameObject(const struct stat& st, const struct stat& other)
{
    // A number alone is not enough: on a file system on disk, the number of
    // an object that was removed is soon given to the next one made there,
    // another user's among them.
    return st.st_dev == other.st_dev && st.st_ino == other.st_ino && (st.st_mode & S_IFMT) == (other.st_mode & S_IFMT)
           && st.st_uid == other.st_uid;
}

int openExpected(const std::string& path, int flags, const struct stat& expected)
{
    const int fd = open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat opened {};
    if (fstat(fd, &opened) != 0 || !sameObject(opened, expected)) {
        close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

bool removeIPCPath(const std::string& path)
{
    if (unlink(path.c_str()) == 0 || errno == ENOENT)
        return true;
    if (errno != EISDIR)
        return false;
    // The folder is opened from its parent, so that it is entered only
    // when it is no mount point itself.
    const size_t slash = path.find_last_of('/');
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const int at = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (at < 0)
        return false;
    const int fd = openFolderBelow(at, name.c_str());
    bool removed = fd < 0 && errno == ENOENT;
    if (fd >= 0) {
        takeOver(fd);
        removed = emptyFolder(fd) && (unlinkat(at, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT);
    }
    const int saved = errno;
    close(at);
    errno = saved;
    return removed;
}

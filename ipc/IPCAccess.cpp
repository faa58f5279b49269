#include "ipc/IPCAccess.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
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

// Folders held open at once while a tree is taken apart; deeper ones are
// moved up to the top folder and taken apart from there.
constexpr size_t openFolders = 16;
// Entries handled before the removal gives up: a user who keeps adding
// below a folder not yet reached must not hold the server for ever.
constexpr unsigned long maxEntries = 1ul << 20;

// Removes everything in the folder open as top, at any depth, without
// following links. Takes top.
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
    bool movedUp = false; // since the top was last read from its start
    unsigned long handled = 0;
    unsigned long movedCount = 0;
    while (!levels.empty()) {
        if (++handled > maxEntries) {
            errno = ENOTEMPTY;
            removed = false;
            break;
        }
        DIR* dir = levels.back().dir;
        errno = 0;
        const struct dirent* entry = readdir(dir);
        if (entry == nullptr) {
            if (errno != 0)
                removed = false;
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
                removed = false;
            continue;
        }
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        if (unlinkat(dirfd(dir), name.c_str(), 0) == 0)
            continue;
        if (errno != EISDIR) {
            removed = false;
            continue;
        }
        const int child = openat(dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) {
            removed = false;
            continue;
        }
        takeOver(child);
        if (levels.size() < openFolders) {
            DIR* opened = fdopendir(child);
            if (opened == nullptr) {
                close(child);
                removed = false;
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
            removed = false;
    }
    const int saved = errno;
    for (const Level& level : levels)
        closedir(level.dir);
    errno = saved;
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
    if ((st.st_mode & S_IFMT) != type || st.st_uid != owner)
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
    return (st.st_mode & S_IFMT) == type && (st.st_uid == 0 || st.st_uid == geteuid());
}

bool takeOverIPCFolder(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat taken {};
    if (!takeOver(fd) || fstat(fd, &taken) != 0) {
        const int saved = errno;
        close(fd);
        errno = saved;
        return false;
    }
    if (!emptyFolder(fd))
        return false;
    // Moved away before it was taken over, something else may be there now.
    struct stat now {};
    if (lstat(path.c_str(), &now) != 0 || now.st_dev != taken.st_dev || now.st_ino != taken.st_ino) {
        errno = EEXIST;
        return false;
    }
    return true;
}

bool removeIPCPath(const std::string& path)
{
    if (unlink(path.c_str()) == 0 || errno == ENOENT)
        return true;
    if (errno != EISDIR)
        return false;
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT;
    takeOver(fd);
    if (!emptyFolder(fd))
        return false;
    return rmdir(path.c_str()) == 0 || errno == ENOENT;
}

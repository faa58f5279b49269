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

// Removes the entries of the directory open as fd, depth levels deep at most.
bool removeEntries(int fd, int depth)
{
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
        close(fd);
        return false;
    }
    bool removed = true;
    while (struct dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        if (unlinkat(dirfd(dir), name.c_str(), 0) == 0)
            continue;
        if (errno != EISDIR || depth == 0) {
            removed = false;
            continue;
        }
        const int child = openat(dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0 || !removeEntries(child, depth - 1) || unlinkat(dirfd(dir), name.c_str(), AT_REMOVEDIR) != 0)
            removed = false;
    }
    const int saved = errno;
    closedir(dir);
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

bool removeIPCPath(const std::string& path)
{
    if (unlink(path.c_str()) == 0 || errno == ENOENT)
        return true;
    if (errno != EISDIR)
        return false;
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    // A planted tree need not be deep; eight levels is plenty.
    if (!removeEntries(fd, 8))
        return false;
    return rmdir(path.c_str()) == 0;
}

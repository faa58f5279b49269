#pragma once
// Who may use the IPC link. The named pipes carry no credentials, so the
// rule is one of ownership and mode, the same for both transports: the
// pipes, the socket directory and the socket belong to the server's user
// and nobody else may open them; a root server whose machine has a group
// named "qxcl" also lets that group in. Membership of that group is as good
// as root: a member can define client hooks that the service runs.
#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

extern const char* const ipcGroupName; // "qxcl"

struct IPCAccessRule {
    uid_t owner = 0;          // the server's effective user
    bool groupAccess = false; // owner is root and the group exists
    gid_t group = 0;          // that group when groupAccess

    // 0600 or 0660 for the pipes and the socket; 0700 or 0750 for the
    // directory.
    mode_t fileMode() const { return groupAccess ? 0660 : 0600; }
    mode_t directoryMode() const { return groupAccess ? 0750 : 0700; }

    // The rule of a server running in this process.
    static IPCAccessRule forThisProcess();

    // What st describes may be used as it is: of the given type (S_IFIFO,
    // S_IFSOCK, S_IFDIR), owned by owner, no more access than the rule, and
    // no second name (hasSecondName).
    bool reusable(const struct stat& st, mode_t type) const;
    // A peer with these credentials may send commands.
    bool allowsPeer(uid_t uid, gid_t gid, const std::vector<gid_t>& groups) const;
};

// The credentials of the process at the other end of a Unix-domain socket,
// and its process id when pid is given. False when the kernel does not say.
bool peerCredentials(int socket, uid_t& uid, gid_t& gid, std::vector<gid_t>& groups, pid_t* pid = nullptr);

// Some process listens on a Unix-domain socket bound to path (the kernel's
// table of this network namespace lists it even where the path's directory
// is closed to the caller).
bool socketListening(const std::string& path);

// A client trusts an object at an IPC path only when it is of the given
// type, is no symbolic link, belongs to root or to the client itself and
// has no second name: anything else may have been put there by another
// user while no server ran.
bool trustedByClient(const struct stat& st, mode_t type);
// The same but for the second name: the pipes of a server that holds its
// lock file may have one (another user's hard link changes nothing about
// who can open them).
bool ownedByRootOrClient(const struct stat& st, mode_t type);

// A file that is also reachable under another name (a hard link another
// user made to one of root's files) is never taken for ours, however its
// owner and mode look. A folder's link count says nothing of the kind.
bool hasSecondName(const struct stat& st);

// st and other describe the same object: one file system, one inode, and
// the same type and owner.
bool sameObject(const struct stat& st, const struct stat& other);

// Opens path without following a link (O_NOFOLLOW, O_CLOEXEC added to
// flags) and keeps the descriptor only when it is the object that expected
// describes (from an lstat or fstat of it): else -1, errno EPERM when
// another object is there now, or what open said.
int openExpected(const std::string& path, int flags, const struct stat& expected);

// Removes whatever is at path, a directory with everything in it at any
// depth, without following symbolic links and never inside another mount
// (another user's FUSE file system may never answer): a mount point and the
// folders above it stay, errno EXDEV. Each folder of another user is made
// this user's alone before anything in it is read, so that nothing can be
// added behind the removal. False (errno set) when something stays.
bool removeIPCPath(const std::string& path);

#include "engine/ConfigFile.h"

#include <wx/log.h>
#include <wx/mstream.h>
#include <wx/sstream.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string errnoText(int error)
{
    return "error " + std::to_string(static_cast<unsigned long>(error)) + " (" + std::strerror(error) + ")";
}

bool failWith(std::string& error, const char* step, int errorNumber)
{
    error = std::string(step) + ", " + errnoText(errorNumber);
    return false;
}

// Whether something is at path that cannot be read as a configuration file:
// a file we may not read, or no regular file at all (a folder; a named pipe,
// whose read would wait for ever).
bool existsUnreadable(const wxString& path)
{
    struct stat status {};
    if (stat(path.fn_str(), &status) != 0)
        return errno != ENOENT;
    if (!S_ISREG(status.st_mode))
        return true;
    const int fd = open(path.fn_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return true;
    close(fd);
    return false;
}

bool writeAll(int fd, const std::string& contents)
{
    size_t done = 0;
    while (done < contents.size()) {
        const ssize_t n = write(fd, contents.data() + done, contents.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// A name beside the file that nobody else uses: opened O_EXCL, never a link.
int createSibling(int dirFd, const std::string& base, std::string& name)
{
    static unsigned counter = 0;
    for (int attempt = 0; attempt < 16; ++attempt) {
        const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
        name = base + ".tmp" + std::to_string(getpid()) + "." + std::to_string(++counter) + "." +
               std::to_string(static_cast<unsigned long>(ticks) % 100000);
        const int fd = openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

} // namespace

bool replaceFileKeepingOwner(const std::string& path, const std::string& contents, std::string& error)
{
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (base.empty())
        return failWith(error, "no file name", EINVAL);

    const int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0)
        return failWith(error, "cannot open its folder", errno);

    // Whose the file is: that of the file replaced, else the folder's owner
    // when that is a user (a root service writing into a user's folder).
    uid_t owner = static_cast<uid_t>(-1);
    gid_t group = static_cast<gid_t>(-1);
    mode_t mode = 0600;
    struct stat existing {};
    struct stat folder {};
    if (fstatat(dirFd, base.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        owner = existing.st_uid;
        group = existing.st_gid;
        if (S_ISREG(existing.st_mode))
            mode = existing.st_mode & 07777;
    } else if (fstat(dirFd, &folder) == 0 && folder.st_uid != 0) {
        owner = folder.st_uid;
        group = folder.st_gid;
    }

    std::string tempName;
    const int fd = createSibling(dirFd, base, tempName);
    if (fd < 0) {
        const int e = errno;
        close(dirFd);
        return failWith(error, "cannot create a new file beside it", e);
    }
    auto abandon = [&](const char* step, int e) {
        close(fd);
        unlinkat(dirFd, tempName.c_str(), 0);
        close(dirFd);
        return failWith(error, step, e);
    };

    if (!writeAll(fd, contents))
        return abandon("cannot write", errno);
    struct stat created {};
    if (fstat(fd, &created) != 0)
        return abandon("cannot examine the new file", errno);
    const bool ownerDiffers = owner != static_cast<uid_t>(-1) && owner != created.st_uid;
    const bool groupDiffers = group != static_cast<gid_t>(-1) && group != created.st_gid;
    // Before the mode: a change of owner may clear set-id bits.
    if ((ownerDiffers || groupDiffers) &&
        fchown(fd, ownerDiffers ? owner : static_cast<uid_t>(-1), groupDiffers ? group : static_cast<gid_t>(-1)) != 0)
        return abandon("cannot keep its owner", errno);
    if (fchmod(fd, mode) != 0)
        return abandon("cannot keep its mode", errno);
    if (fsync(fd) != 0)
        return abandon("cannot sync", errno);
    if (close(fd) != 0) {
        const int e = errno;
        unlinkat(dirFd, tempName.c_str(), 0);
        close(dirFd);
        return failWith(error, "cannot write", e);
    }
    if (renameat(dirFd, tempName.c_str(), dirFd, base.c_str()) != 0) {
        const int e = errno;
        unlinkat(dirFd, tempName.c_str(), 0);
        close(dirFd);
        return failWith(error, "cannot replace it", e);
    }
    close(dirFd);
    return true;
}

std::unique_ptr<ConfigFile> ConfigFile::openFile(const wxString& path)
{
    if (existsUnreadable(path))
        return std::unique_ptr<ConfigFile>(new ConfigFile(path));
    return std::unique_ptr<ConfigFile>(
        new ConfigFile(wxEmptyString, path, wxEmptyString, wxCONFIG_USE_LOCAL_FILE));
}

std::unique_ptr<ConfigFile> ConfigFile::openUserFile(const wxString& appName)
{
    const wxString path = wxFileConfig::GetLocalFileName(appName);
    if (existsUnreadable(path))
        return std::unique_ptr<ConfigFile>(new ConfigFile(path));
    return std::unique_ptr<ConfigFile>(
        new ConfigFile(appName, path, wxEmptyString, wxCONFIG_USE_LOCAL_FILE | wxCONFIG_USE_GLOBAL_FILE));
}

ConfigFile::ConfigFile(const wxString& appName, const wxString& localPath, const wxString& globalPath, long style)
    : wxFileConfig(appName, wxEmptyString, (style & wxCONFIG_USE_GLOBAL_FILE) ? wxString() : localPath, globalPath,
                   style, wxConvAuto()),
      localPath(localPath), unreadable(false)
{
    // Values are kept as written: a saved password or a hook command with
    // a '$' in it must not come back with an environment variable put in.
    SetExpandEnvVars(false);
}

ConfigFile::ConfigFile(const wxString& unreadablePath)
    : wxFileConfig(*std::unique_ptr<wxInputStream>(new wxStringInputStream(wxString())), wxConvUTF8),
      localPath(unreadablePath), unreadable(true)
{
    SetExpandEnvVars(false);
    wxLogError("The configuration %s cannot be read: every setting has its default, and nothing is saved to it",
               unreadablePath);
}

ConfigFile::~ConfigFile()
{
    if (pending)
        Flush();
    // The framework's destructor would write a changed configuration itself,
    // with its own rename: leave it nothing to write.
    wxMemoryOutputStream sink;
    Save(sink, wxConvUTF8);
}

bool ConfigFile::Flush(bool)
{
    if (unreadable) {
        wxLogError("The configuration %s could not be read, so it is not overwritten", localPath);
        return false;
    }
    wxMemoryOutputStream out;
    Save(out, wxConvUTF8);
    std::string contents(out.GetLength(), '\0');
    if (!contents.empty())
        out.CopyTo(&contents[0], contents.size());
    std::string error;
    if (!replaceFileKeepingOwner(std::string(localPath.fn_str()), contents, error)) {
        wxLogError("Failed to save the configuration to %s: %s", localPath, error);
        return false;
    }
    pending = false;
    return true;
}

bool ConfigFile::DoWriteString(const wxString& key, const wxString& value)
{
    const bool written = wxFileConfig::DoWriteString(key, value);
    pending = pending || written;
    return written;
}

bool ConfigFile::DoWriteLong(const wxString& key, long value)
{
    const bool written = wxFileConfig::DoWriteLong(key, value);
    pending = pending || written;
    return written;
}

bool ConfigFile::DeleteAll()
{
    const wxString oldPath = GetPath();
    SetPath("/");
    wxArrayString groups;
    wxArrayString entries;
    wxString name;
    long index = 0;
    for (bool more = GetFirstGroup(name, index); more; more = GetNextGroup(name, index))
        groups.Add(name);
    for (bool more = GetFirstEntry(name, index); more; more = GetNextEntry(name, index))
        entries.Add(name);
    for (const wxString& group : groups)
        DeleteGroup(group);
    for (const wxString& entry : entries)
        DeleteEntry(entry, false);
    SetPath(oldPath);
    pending = false;

    if (unreadable) {
        wxLogError("The configuration %s could not be read, so it is not overwritten", localPath);
        return false;
    }
    struct stat status {};
    if (lstat(localPath.fn_str(), &status) != 0 && errno == ENOENT)
        return true; // nothing to empty
    // Written directly: comment lines above the first group would survive
    // a save.
    std::string error;
    if (!replaceFileKeepingOwner(std::string(localPath.fn_str()), std::string(), error)) {
        wxLogError("Failed to save the configuration to %s: %s", localPath, error);
        return false;
    }
    return true;
}

#include "engine/ConfigFile.h"

#include <wx/log.h>
#include <wx/mstream.h>
#include <wx/sstream.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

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

// A folder descriptor with its status, closed with it.
class Folder {
public:
    Folder() = default;
    ~Folder() { reset(-1); }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    // Takes fd over; false (errno set) when fd is -1 or cannot be examined.
    bool reset(int fd)
    {
        const int opening = errno;
        if (descriptor >= 0)
            close(descriptor);
        descriptor = fd;
        errno = opening;
        return fd >= 0 && fstat(fd, &status) == 0;
    }
    int fd() const { return descriptor; }
    const struct stat& stat() const { return status; }

private:
    int descriptor = -1;
    struct stat status {};
};

// Where a configuration path leads once every link on it is followed: the
// folder that holds the file, the file's name in it and, when it exists,
// its status.
struct Location {
    Folder folder;
    std::string name;
    bool exists = false;
    struct stat file {};
    std::string shown; // the path the links lead to
};

// Who can change a link on the way: its owner, its folder's owner, and
// anyone when that folder may be written by others without the sticky bit.
struct LinkControl {
    std::string link;
    uid_t owner;
    uid_t folderOwner;
    bool anyone;
};

enum class Located { Found, Refused, Failed };

std::vector<std::string> pathParts(const std::string& path)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        if (end > start)
            parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

std::string joined(const std::vector<std::string>& parts)
{
    std::string path;
    for (const std::string& part : parts)
        path += "/" + part;
    return path.empty() ? "/" : path;
}

// The reason a link may not be followed by root, or empty. A link counts
// as the file owner's only when nobody but root and that owner can change
// it; the file owner of a file still to be made is its folder's owner.
std::string refusalOf(const std::vector<LinkControl>& links, const Location& where)
{
    if (geteuid() != 0)
        return std::string();
    const uid_t fileOwner = where.exists ? where.file.st_uid : where.folder.stat().st_uid;
    for (const LinkControl& link : links) {
        if (link.anyone)
            return "the link " + link.link + " lies in a folder that others may write";
        for (const uid_t controller : {link.owner, link.folderOwner}) {
            if (controller != 0 && controller != fileOwner)
                return "the link " + link.link + " can be changed by user " + std::to_string(controller) +
                       ", who does not own " + where.shown;
        }
    }
    return std::string();
}

// Follows path part by part on folder descriptors, every link as met, so
// that what is checked is what is used. Failed: errorNumber says why.
Located locate(const std::string& path, Location& where, std::string& reason, int& errorNumber)
{
    std::string absolute = path;
    if (absolute.empty() || absolute[0] != '/') {
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd) == nullptr) {
            errorNumber = errno;
            return Located::Failed;
        }
        absolute = std::string(cwd) + "/" + absolute;
    }
    std::vector<std::string> pending = pathParts(absolute);
    std::reverse(pending.begin(), pending.end());
    std::vector<std::string> shown;
    std::vector<LinkControl> links;
    int followed = 0;
    const auto fail = [&](int number) {
        errorNumber = number;
        return Located::Failed;
    };
    if (!where.folder.reset(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC)))
        return fail(errno);
    while (!pending.empty()) {
        const std::string name = pending.back();
        pending.pop_back();
        if (name == ".")
            continue;
        if (name == "..") {
            if (!where.folder.reset(openat(where.folder.fd(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC)))
                return fail(errno);
            if (!shown.empty())
                shown.pop_back();
            continue;
        }
        struct stat status {};
        if (fstatat(where.folder.fd(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT || !pending.empty())
                return fail(errno);
            where.name = name; // a file still to be made
            break;
        }
        if (S_ISLNK(status.st_mode)) {
            if (++followed > 40)
                return fail(ELOOP);
            char target[PATH_MAX];
            const ssize_t length = readlinkat(where.folder.fd(), name.c_str(), target, sizeof target);
            if (length < 0)
                return fail(errno);
            if (static_cast<size_t>(length) == sizeof target)
                return fail(ENAMETOOLONG);
            const std::string text(target, static_cast<size_t>(length));
            const mode_t folderMode = where.folder.stat().st_mode;
            links.push_back({joined(shown) + (shown.empty() ? "" : "/") + name, status.st_uid,
                             where.folder.stat().st_uid,
                             (folderMode & (S_IWGRP | S_IWOTH)) != 0 && (folderMode & S_ISVTX) == 0});
            std::vector<std::string> parts = pathParts(text);
            pending.insert(pending.end(), parts.rbegin(), parts.rend());
            if (!text.empty() && text[0] == '/') {
                if (!where.folder.reset(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC)))
                    return fail(errno);
                shown.clear();
            }
            continue;
        }
        if (pending.empty()) {
            where.name = name;
            where.exists = true;
            where.file = status;
            break;
        }
        if (!where.folder.reset(openat(where.folder.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)))
            return fail(errno);
        shown.push_back(name);
    }
    if (where.name.empty())
        return fail(EISDIR); // the path ends at a folder
    shown.push_back(where.name);
    where.shown = joined(shown);
    reason = refusalOf(links, where);
    return reason.empty() ? Located::Found : Located::Refused;
}

// While the framework parses the file through a descriptor's path, its
// records name the configuration file instead.
class RecordsNameTheFile : public wxLog {
public:
    RecordsNameTheFile(const wxString& used, const wxString& shown) : used(used), shown(shown)
    {
        wxLog::GetActiveTarget(); // the default target, if none was set yet
        previous = wxLog::SetActiveTarget(this);
    }
    ~RecordsNameTheFile() override { wxLog::SetActiveTarget(previous); }

protected:
    void DoLogRecord(wxLogLevel level, const wxString& message, const wxLogRecordInfo& info) override
    {
        wxString text = message;
        text.Replace(used, shown);
        if (previous != nullptr)
            previous->LogRecord(level, text, info);
    }

private:
    const wxString used;
    const wxString shown;
    wxLog* previous = nullptr;
};

} // namespace

bool replaceFileKeepingOwner(const std::string& path, const std::string& contents, std::string& error)
{
    Location where;
    std::string reason;
    int errorNumber = 0;
    switch (locate(path, where, reason, errorNumber)) {
    case Located::Refused:
        error = reason;
        return false;
    case Located::Failed:
        return failWith(error, "cannot follow its path", errorNumber);
    case Located::Found:
        break;
    }
    const int dirFd = where.folder.fd();
    const std::string& base = where.name;

    // Whose the file is: that of the file replaced, else the folder's owner
    // when that is a user (a root service writing into a user's folder).
    uid_t owner = static_cast<uid_t>(-1);
    gid_t group = static_cast<gid_t>(-1);
    mode_t mode = 0600;
    if (where.exists) {
        owner = where.file.st_uid;
        group = where.file.st_gid;
        if (S_ISREG(where.file.st_mode))
            mode = where.file.st_mode & 07777;
    } else if (where.folder.stat().st_uid != 0) {
        owner = where.folder.stat().st_uid;
        group = where.folder.stat().st_gid;
    }

    std::string tempName;
    const int fd = createSibling(dirFd, base, tempName);
    if (fd < 0)
        return failWith(error, "cannot create a new file beside it", errno);
    auto abandon = [&](const char* step, int e) {
        close(fd);
        unlinkat(dirFd, tempName.c_str(), 0);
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
        return failWith(error, "cannot write", e);
    }
    if (renameat(dirFd, tempName.c_str(), dirFd, base.c_str()) != 0) {
        const int e = errno;
        unlinkat(dirFd, tempName.c_str(), 0);
        return failWith(error, "cannot replace it", e);
    }
    return true;
}

std::unique_ptr<ConfigFile> ConfigFile::openFile(const wxString& path)
{
    return open(path, wxEmptyString, false);
}

std::unique_ptr<ConfigFile> ConfigFile::openUserFile(const wxString& appName)
{
    return open(wxFileConfig::GetLocalFileName(appName), appName, true);
}

std::unique_ptr<ConfigFile> ConfigFile::open(const wxString& path, const wxString& appName, bool withGlobalFile)
{
    const long global = withGlobalFile ? wxCONFIG_USE_GLOBAL_FILE : 0;
    Location where;
    std::string reason;
    int errorNumber = 0;
    switch (locate(std::string(path.fn_str()), where, reason, errorNumber)) {
    case Located::Refused:
        return std::unique_ptr<ConfigFile>(new ConfigFile(path, Use::Refused, wxString::FromUTF8(reason)));
    case Located::Failed:
        // A folder that is not there yet is a file still to be made; the
        // first flush says what is missing.
        if (errorNumber == ENOENT)
            return std::unique_ptr<ConfigFile>(new ConfigFile(appName, wxEmptyString, path, global));
        return std::unique_ptr<ConfigFile>(new ConfigFile(path, Use::Unreadable, wxString()));
    case Located::Found:
        break;
    }
    if (!where.exists)
        return std::unique_ptr<ConfigFile>(new ConfigFile(appName, wxEmptyString, path, global));
    // No regular file (a folder; a named pipe, whose read would wait for
    // ever), or one we may not read.
    const int fd = S_ISREG(where.file.st_mode)
                       ? openat(where.folder.fd(), where.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)
                       : -1;
    struct stat opened {};
    if (fd < 0 || fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        if (fd >= 0)
            close(fd);
        return std::unique_ptr<ConfigFile>(new ConfigFile(path, Use::Unreadable, wxString()));
    }
    // The framework reads the file that was checked, not whatever the path
    // names by then (without /proc: the path that the links lead to).
    wxString readPath = wxString::Format("/proc/self/fd/%d", fd);
    if (access(readPath.fn_str(), R_OK) != 0)
        readPath = wxString::FromUTF8(where.shown);
    std::unique_ptr<ConfigFile> config;
    {
        RecordsNameTheFile records(readPath, path);
        config.reset(new ConfigFile(appName, readPath, path, wxCONFIG_USE_LOCAL_FILE | global));
    }
    close(fd);
    return config;
}

ConfigFile::ConfigFile(const wxString& appName, const wxString& readPath, const wxString& localPath, long style)
    : wxFileConfig(appName, wxEmptyString, readPath, wxEmptyString, style, wxConvAuto()), localPath(localPath),
      use(Use::Normal)
{
    // Values are kept as written: a saved password or a hook command with
    // a '$' in it must not come back with an environment variable put in.
    SetExpandEnvVars(false);
}

ConfigFile::ConfigFile(const wxString& path, Use use, const wxString& reason)
    : wxFileConfig(*std::unique_ptr<wxInputStream>(new wxStringInputStream(wxString())), wxConvUTF8),
      localPath(path), use(use)
{
    SetExpandEnvVars(false);
    if (use == Use::Refused) {
        failure = wxString::Format("the configuration %s is not used: %s", path, reason);
        wxLogError("The configuration %s is not used: %s. Every setting has its default, and nothing is saved to it",
                   path, reason);
    } else {
        failure = wxString::Format("the configuration %s could not be read, so it is not overwritten", path);
        wxLogError("The configuration %s cannot be read: every setting has its default, and nothing is saved to it",
                   path);
    }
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
    if (use == Use::Refused)
        return false; // said once, when it was opened
    if (use == Use::Unreadable) {
        wxLogError("The configuration %s could not be read, so it is not overwritten", localPath);
        return false;
    }
    wxMemoryOutputStream out;
    Save(out, wxConvUTF8);
    std::string contents(out.GetLength(), '\0');
    if (!contents.empty())
        out.CopyTo(&contents[0], contents.size());
    return replaceFile(contents);
}

bool ConfigFile::replaceFile(const std::string& contents)
{
    std::string error;
    if (!replaceFileKeepingOwner(std::string(localPath.fn_str()), contents, error)) {
        failure = wxString::Format("%s: %s", localPath, wxString::FromUTF8(error));
        wxLogError("Failed to save the configuration to %s: %s", localPath, error);
        return false;
    }
    pending = false;
    failure.clear();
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

    if (use == Use::Refused)
        return false; // said once, when it was opened
    if (use == Use::Unreadable) {
        wxLogError("The configuration %s could not be read, so it is not overwritten", localPath);
        return false;
    }
    struct stat status {};
    if (stat(localPath.fn_str(), &status) != 0 && errno == ENOENT) {
        failure.clear(); // nothing to empty
        return true;
    }
    // Written directly: comment lines above the first group would survive
    // a save.
    return replaceFile(std::string());
}

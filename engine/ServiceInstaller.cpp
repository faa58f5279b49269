#include "engine/ServiceInstaller.h"

#include "engine/LocalApplication.h"
#include "foundation/Translation.h"
#include "platform/service/ServiceManager.h"

#include <wx/string.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const char* const kServiceTitle = "Halvorn USB Sharing";
const char* const kTitle = "Halvorn";

// cp of a large program on a slow disk still ends well within this.
constexpr std::chrono::seconds kCopyTimeout{120};

// "error %lu (%s)" of a command: why it could not start, or how it ended.
struct CommandError {
    unsigned long number = 0;
    wxString text;
};

CommandError commandError(const ProgramResult& result)
{
    CommandError error;
    if (!result.started()) {
        error.number = static_cast<unsigned long>(result.startError);
        error.text = std::strerror(result.startError);
    } else if (result.timedOut) {
        error.number = ETIMEDOUT;
        error.text = "no end within the time limit";
    } else if (result.exitStatus < 0) {
        error.text = "ended by a signal";
    } else {
        error.number = static_cast<unsigned long>(result.exitStatus);
        error.text = wxString::Format("exit status %d", result.exitStatus);
    }
    return error;
}

// What a command wrote, for a person: its lines that are not blank, control
// characters as blanks.
wxString readableLines(const std::string& output)
{
    std::string lines;
    for (size_t start = 0; start < output.size();) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos)
            end = output.size();
        std::string line = output.substr(start, end - start);
        start = end + 1;
        for (char& c : line)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                c = ' ';
        const size_t first = line.find_first_not_of(' ');
        if (first == std::string::npos)
            continue;
        line = line.substr(first, line.find_last_not_of(' ') - first + 1);
        lines += (lines.empty() ? "" : "\n") + line;
    }
    const wxString text = wxString::FromUTF8(lines);
    return text.empty() ? wxString(lines.c_str(), wxConvISO8859_1) : text;
}

std::string folderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string fileNameOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool sameFile(const std::string& a, const std::string& b)
{
    struct stat first {};
    struct stat second {};
    return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

bool writeAll(int fd, const std::string& text)
{
    const char* data = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t n = write(fd, data, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

long lookupBufferSize(int name)
{
    const long size = sysconf(name);
    return size > 0 ? size : 1024;
}

// The user "root"'s id; false with error set when there is none.
bool lookUpRootUser(uid_t& uid, int& error)
{
    std::vector<char> buffer(static_cast<size_t>(lookupBufferSize(_SC_GETPW_R_SIZE_MAX)));
    passwd entry {};
    passwd* found = nullptr;
    error = getpwnam_r("root", &entry, buffer.data(), buffer.size(), &found);
    if (found == nullptr) {
        if (error == 0)
            error = ENOENT;
        return false;
    }
    uid = entry.pw_uid;
    return true;
}

bool lookUpRootGroup(gid_t& gid, int& error)
{
    std::vector<char> buffer(static_cast<size_t>(lookupBufferSize(_SC_GETGR_R_SIZE_MAX)));
    group entry {};
    group* found = nullptr;
    error = getgrnam_r("root", &entry, buffer.data(), buffer.size(), &found);
    if (found == nullptr) {
        if (error == 0)
            error = ENOENT;
        return false;
    }
    gid = entry.gr_gid;
    return true;
}

} // namespace

ServiceInstaller::ServiceInstaller(LocalApplication& engine, ServiceManager& manager, std::string executablePath)
    : engine(engine), manager(manager), executablePath(std::move(executablePath))
{
}

void ServiceInstaller::report(const wxString& what, int error)
{
    engine.responseOutputter(
        wxString::Format("%s, error %lu (%s)", what, static_cast<unsigned long>(error), std::strerror(error)));
}

void ServiceInstaller::report(const wxString& what, const ProgramResult& result)
{
    const CommandError error = commandError(result);
    engine.responseOutputter(wxString::Format("%s, error %lu (%s)", what, error.number, error.text));
}

void ServiceInstaller::reportManagerCommand(const wxString& notRun, const wxString& what, const ProgramResult& result)
{
    if (!result.started()) {
        report(notRun, result);
        return;
    }
    const CommandError error = commandError(result);
    wxString text = wxString::Format("%s, error %lu (%s)", what, error.number, error.text);
    // One operation runs several commands, and the manager's own reason
    // (no systemd here, a unit it refuses) says what to do about it.
    text << "\n" << wxString::FromUTF8(result.command);
    const wxString said = readableLines(result.output);
    if (!said.empty())
        text << ": " << said;
    engine.responseOutputter(text);
}

bool ServiceInstaller::runningAsRoot()
{
    if (geteuid() == 0)
        return true;
    engine.responseOutputter("Please run with sudo");
    return false;
}

bool ServiceInstaller::serviceFileExists() const
{
    struct stat status {};
    return lstat(manager.definitionPath().c_str(), &status) == 0;
}

bool ServiceInstaller::stopService()
{
    if (!runningAsRoot())
        return false;
    const ProgramResult result = manager.stop();
    if (result.succeeded())
        return true;
    reportManagerCommand("Failed to execute systemctl disable",
                         wxString::Format("Failed to stop the %s service", kServiceTitle), result);
    return false;
}

bool ServiceInstaller::removeServiceFile()
{
    // The definition goes first: a manager that cannot be told about it
    // still finds nothing at its next start.
    if (unlink(manager.definitionPath().c_str()) != 0 && errno != ENOENT) {
        report(wxString::Format("Failed to remove the %s service", kServiceTitle), errno);
        return false;
    }
    const ProgramResult reloaded = manager.reload();
    if (!reloaded.succeeded()) {
        reportManagerCommand("Failed to execute systemctl",
                             wxString::Format("Failed to remove the %s service", kServiceTitle), reloaded);
        return false;
    }
    engine.responseOutputter(wxString::Format(translate("SUCCESS_REMOVE_SERVICE"), kServiceTitle));
    return true;
}

bool ServiceInstaller::installService()
{
    if (!runningAsRoot())
        return false;
    if (fileNameOf(executablePath) != "qxcl") {
        engine.responseOutputter(
            wxString::Format("Error determining console path from \"%s\"", wxString(executablePath.c_str(), wxConvFile)));
        return false;
    }
    return copyProgram() && writeServiceFile();
}

bool ServiceInstaller::copyProgram()
{
    const std::string target = manager.installedProgramPath();
    if (sameFile(executablePath, target))
        return true;
    const std::string folder = folderOf(target);
    // Copied beside the target and renamed over it: the program a running
    // service executes cannot be written in place, and a failed copy leaves
    // the installed one whole.
    const std::string copy = target + ".new";
    unlink(copy.c_str());
    const ProgramResult copied = runProgramFor({"cp", "-p", executablePath, copy}, kCopyTimeout);
    if (!copied.started()) {
        report(wxString::Format("Failed calling cp, copying %s to %s", kTitle, folder), copied);
        return false;
    }
    const wxString copyFailed = wxString::Format("Failed copying %s to %s", kTitle, folder);
    if (!copied.succeeded()) {
        unlink(copy.c_str());
        report(copyFailed, copied);
        return false;
    }
    // root runs this program at every boot: it must be root's alone, or its
    // owner could replace what root runs (cp -p kept the builder's owner).
    const int fd = open(copy.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat status {};
    if (fd < 0 || fstat(fd, &status) != 0 || fchown(fd, 0, 0) != 0 ||
        fchmod(fd, status.st_mode & 0755) != 0) {
        const int error = errno;
        if (fd >= 0)
            close(fd);
        unlink(copy.c_str());
        report(copyFailed, error);
        return false;
    }
    close(fd);
    int error = 0;
    if (!putInPlace(copy, target, error)) {
        unlink(copy.c_str());
        report(copyFailed, error);
        return false;
    }
    return true;
}

bool ServiceInstaller::writeServiceFile()
{
    const std::string path = manager.definitionPath();
    // A new file beside the definition, renamed over it when complete: a
    // failed write never costs the service that is installed.
    std::string temporary = path + ".XXXXXX";
    const int fd = mkostemp(&temporary[0], O_CLOEXEC);
    if (fd < 0) {
        report("Failed creating systemd unit", errno);
        return false;
    }
    auto fail = [&](const wxString& what, int error) {
        close(fd);
        unlink(temporary.c_str());
        report(what, error);
        return false;
    };
    const std::string text = manager.definitionText(std::string(engine.configFile.utf8_str()));
    if (!writeAll(fd, text) || fsync(fd) != 0)
        return fail("Failed writing systemd unit", errno);
    uid_t uid = 0;
    gid_t gid = 0;
    int error = 0;
    if (!lookUpRootUser(uid, error))
        return fail(wxString::Format("Failed to get pwnam when installing %s service", kServiceTitle), error);
    if (!lookUpRootGroup(gid, error))
        return fail(wxString::Format("Failed to get grp when installing %s service", kServiceTitle), error);
    if (fchown(fd, uid, gid) != 0)
        return fail(wxString::Format("chown root:root failed when installing %s service", kServiceTitle), errno);
    if (fchmod(fd, 0644) != 0)
        return fail(wxString::Format("chmod 644 failed when installing %s service", kServiceTitle), errno);
    if (close(fd) != 0) {
        error = errno;
        unlink(temporary.c_str());
        report("Failed writing systemd unit", error);
        return false;
    }
    if (!putInPlace(temporary, path, error)) {
        unlink(temporary.c_str());
        report("Failed writing systemd unit", error);
        return false;
    }
    const int folder = open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        fsync(folder); // the rename itself survives a crash
        close(folder);
    }
    return true;
}

bool ServiceInstaller::startService()
{
    if (!runningAsRoot())
        return false;
    startTried = true;
    const ProgramResult result = manager.start();
    if (!result.succeeded()) {
        reportManagerCommand("Failed to execute systemctl",
                             wxString::Format("Failed to start the %s service", kServiceTitle), result);
        return false;
    }
    engine.responseOutputter(wxString::Format(translate("SERVICE_INSTALL_SUCCESS"), kServiceTitle));
    return true;
}

bool ServiceInstaller::putInPlace(const std::string& file, const std::string& target, int& error)
{
    const std::string previous = target + ".old";
    unlink(previous.c_str()); // of an install that was ended midway
    const bool replaced = link(target.c_str(), previous.c_str()) == 0;
    if (!replaced && errno != ENOENT) {
        error = errno;
        return false;
    }
    if (rename(file.c_str(), target.c_str()) != 0) {
        error = errno;
        if (replaced)
            unlink(previous.c_str());
        return false;
    }
    written.push_back({target, replaced});
    return true;
}

void ServiceInstaller::keepInstall()
{
    for (const Written& file : written)
        if (file.replaced)
            unlink((file.path + ".old").c_str());
    written.clear();
}

void ServiceInstaller::undoInstall()
{
    const std::string definition = manager.definitionPath();
    const auto entry = std::find_if(written.begin(), written.end(),
                                    [&](const Written& file) { return file.path == definition; });
    const bool definitionWritten = entry != written.end();
    const bool definitionNew = definitionWritten && !entry->replaced;
    // The manager's answers here go unreported: the failure that led here
    // was, and these only undo what a start may have done. A new service
    // that a start got as far as enabling is disabled while its definition
    // is still there to say how.
    if (startTried && definitionNew)
        manager.stop();
    for (auto file = written.rbegin(); file != written.rend(); ++file) {
        const int result = file->replaced ? rename((file->path + ".old").c_str(), file->path.c_str())
                                          : unlink(file->path.c_str());
        if (result != 0 && errno != ENOENT)
            report(wxString::Format("Failed to remove the %s service", kServiceTitle), errno);
    }
    // The manager reads the definition that is back, or forgets the new one.
    if (startTried && definitionWritten)
        manager.reload();
    written.clear();
}

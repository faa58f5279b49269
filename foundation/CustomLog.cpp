#include "foundation/CustomLog.h"

#include "foundation/ThreadEvents.h"
#include "foundation/Translation.h"

#include <wx/app.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

CustomLog::CustomLog()
{
    bindClearEvent();
}

CustomLog::~CustomLog()
{
    unbindClearEvent();
}

void CustomLog::bindClearEvent()
{
    if (wxTheApp != nullptr)
        wxTheApp->Bind(wxEVT_THREAD, &CustomLog::clear, this, EVT_CLEAR_LOG);
}

void CustomLog::unbindClearEvent()
{
    if (wxTheApp != nullptr)
        wxTheApp->Unbind(wxEVT_THREAD, &CustomLog::clear, this, EVT_CLEAR_LOG);
}

wxString logTimeStamp()
{
    const time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return wxString::FromAscii(text);
}

const char* logLevelPrefix(wxLogLevel level)
{
    switch (level) {
    case 0: return "FATAL :";
    case 1: return "ERROR :";
    case 2: return "WARN  :";
    default: return "INFO  :";
    }
}

namespace {

// Writes all of text to fd, retrying short writes. Failures are ignored on
// purpose: reporting them would log into the very log that failed.
void writeAll(int fd, const wxScopedCharBuffer& text)
{
    const char* data = text.data();
    size_t left = text.length();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        data += written;
        left -= static_cast<size_t>(written);
    }
}

void writeToStandardError(const wxString& line)
{
    const wxScopedCharBuffer utf8 = line.utf8_str();
    std::fprintf(stderr, "%s\n", utf8.data());
    std::fflush(stderr);
}

} // namespace

FileCustomLog::FileCustomLog(const wxString& path)
    : path(path)
{
    openLogFile();
}

FileCustomLog::~FileCustomLog()
{
    closeLogFile();
}

void FileCustomLog::openLogFile()
{
    closeLogFile();
    fd = ::open(path.fn_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0) {
        writeLine(logTimeStamp() + " " + logLevelPrefix(wxLOG_Info) + "Log Started");
        return;
    }
    const int error = errno;
    const wxString message =
        wxString::Format(translate("LOGFILE_OPEN_ERROR_MSG"), path, wxString::Format("%i", error));
    postPayloadEvent(EVT_DISPLAY_SINGLE_MESSAGE_BOX, MessageBoxEvent(message, MESSAGE_STYLE_ERROR));
}

void FileCustomLog::closeLogFile()
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

void FileCustomLog::writeLine(const wxString& line)
{
    writeAll(fd, (line + eol).utf8_str());
    struct stat info;
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode))
        fsync(fd);
}

void FileCustomLog::DoLogRecord(wxLogLevel level, const wxString& message, const wxLogRecordInfo&)
{
    const wxString line = logTimeStamp() + " " + logLevelPrefix(level) + message;
    if (fd >= 0)
        writeLine(line);
    else
        writeToStandardError(line);
}

void FileCustomLog::clear(wxThreadEvent&)
{
    closeLogFile();
    // With no file open, the report goes to standard error.
    if (::unlink(path.fn_str()) != 0) {
        const int error = errno;
        writeToStandardError(wxString::Format("Failed to delete the log file '%s' (error %d: %s)", path, error,
                                              std::strerror(error)));
    }
    openLogFile();
}

void MemoryCustomLog::DoLogRecord(wxLogLevel level, const wxString& message, const wxLogRecordInfo& info)
{
    {
        wxMutexLocker lock(mutex);
        items.emplace_back(level, message, info);
    }
    // Without an application object (at shutdown the framework deletes it
    // before the log target) no viewer exists to tell. A record logged while
    // this thread is queueing one (a framework assertion turned into a log
    // record) is kept but not queued, so queueing can never recurse.
    static thread_local bool queueing = false;
    if (wxTheApp == nullptr || queueing)
        return;
    queueing = true;
    // Queued outside the lock: queueing may itself log.
    postPayloadEvent(EVT_LOG_ITEM, LogItemEvent(level, message, info));
    queueing = false;
}

void MemoryCustomLog::clear(wxThreadEvent&)
{
    {
        wxMutexLocker lock(mutex);
        std::vector<LogItem>().swap(items);
    }
    postEvent(EVT_LOG_CLEARED);
}

std::vector<LogItem> MemoryCustomLog::snapshot()
{
    wxMutexLocker lock(mutex);
    return items;
}

PosixEventLog::PosixEventLog()
{
    // Facility 0 means "the default" to some C libraries; glibc takes it as
    // the kernel's facility, so the user facility is named explicitly.
    openlog("Halvorn", LOG_CONS, LOG_USER);
}

void PosixEventLog::DoLogRecord(wxLogLevel, const wxString& message, const wxLogRecordInfo&)
{
    const wxScopedCharBuffer utf8 = message.utf8_str();
    syslog(LOG_ALERT, "%s", utf8.data());
}

void PosixEventLog::clear(wxThreadEvent&)
{
    // The system log is not ours to clear.
}

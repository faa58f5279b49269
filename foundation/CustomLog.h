#pragma once
// The log back-ends. Exactly one is installed as the framework's active log
// target at start-up; each also clears itself on EVT_CLEAR_LOG.
#include "foundation/Payloads.h"

#include <wx/event.h>
#include <wx/log.h>
#include <wx/thread.h>

#include <vector>

class CustomLog : public wxLog, public wxObject {
public:
    // Binds EVT_CLEAR_LOG on the application object to clear().
    CustomLog();
    // Unbinds it again.
    ~CustomLog() override;

    virtual void clear(wxThreadEvent& event) = 0;

protected:
    void DoLogRecord(wxLogLevel level, const wxString& message, const wxLogRecordInfo& info) override = 0;

    wxMutex mutex;

private:
    void bindClearEvent();
    void unbindClearEvent();
};

// "2024-03-05 14:07:09" in local time.
wxString logTimeStamp();
// "FATAL :", "ERROR :", "WARN  :" or "INFO  :" (seven characters).
const char* logLevelPrefix(wxLogLevel level);

// One line per record, appended to a file and forced to disk. When the file
// cannot be opened the user is told once and records go to standard error.
class FileCustomLog : public CustomLog {
public:
    explicit FileCustomLog(const wxString& path);
    ~FileCustomLog() override;

    void clear(wxThreadEvent& event) override;
    bool isOpen() const { return fd >= 0; }

protected:
    void DoLogRecord(wxLogLevel level, const wxString& message, const wxLogRecordInfo& info) override;

private:
    void openLogFile();
    void closeLogFile();
    void writeLine(const wxString& line);

    wxString path;
    int fd = -1; // the open file; -1 when it is not open
    const char* eol = "\n";
};

// A record kept in memory.
class LogItem : public wxObject {
public:
    LogItem(wxLogLevel level, const wxString& message, const wxLogRecordInfo& info)
        : level(level), message(message), info(info) {}
    wxLogLevel level;
    wxString message;
    wxLogRecordInfo info;
};

// Keeps every record (until cleared) and hands each to the log viewer as
// EVT_LOG_ITEM while an application object exists to queue it to.
class MemoryCustomLog : public CustomLog {
public:
    void clear(wxThreadEvent& event) override;
    std::vector<LogItem> snapshot();

protected:
    void DoLogRecord(wxLogLevel level, const wxString& message, const wxLogRecordInfo& info) override;

private:
    std::vector<LogItem> items;
};

// Hands every record's text to the system log at alert priority.
class PosixEventLog : public CustomLog {
public:
    PosixEventLog();
    void clear(wxThreadEvent& event) override;

protected:
    void DoLogRecord(wxLogLevel level, const wxString& message, const wxLogRecordInfo& info) override;
};

/*
 * Puts itself in place as the active wx log target, stores each record it receives and hands it on
 * to the target it replaced. Queries read the stored list under a mutex; only the two that take a
 * level flush other threads' records first.
 */
#include "tests/support/LogCapture.h"

LogCapture::LogCapture()
{
    previous = wxLog::SetActiveTarget(this);
}

LogCapture::~LogCapture()
{
    // Flushed while this is still the active target, so that waiting records of other threads are
    // captured too.
    wxLog::FlushActive();
    wxLog::SetActiveTarget(previous);
}

void LogCapture::DoLogRecord(wxLogLevel level, const wxString& message, const wxLogRecordInfo& info)
{
    {
        // The lock ends before the record is passed on, so the previous target does not run under
        // it.
        std::lock_guard<std::mutex> lock(mutex);
        captured.push_back({level, message.utf8_string()});
    }
    if (previous != nullptr)
        previous->LogRecord(level, message, info);
}

std::vector<LogCapture::Record> LogCapture::records() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return captured;
}

bool LogCapture::contains(const std::string& part) const
{
    return count(part) > 0;
}

size_t LogCapture::count(const std::string& part) const
{
    std::lock_guard<std::mutex> lock(mutex);
    size_t n = 0;
    // A record counts once, however often part occurs in it.
    for (const Record& record : captured)
        n += record.text.find(part) != std::string::npos;
    return n;
}

size_t LogCapture::count(wxLogLevel level, const std::string& text) const
{
    // Must come before the lock: flushing can call DoLogRecord, which takes the same non-recursive
    // mutex.
    wxLog::FlushActive();
    std::lock_guard<std::mutex> lock(mutex);
    size_t n = 0;
    for (const Record& record : captured)
        n += record.level == level && record.text == text;
    return n;
}

size_t LogCapture::countContaining(wxLogLevel level, const std::string& part) const
{
    wxLog::FlushActive();
    std::lock_guard<std::mutex> lock(mutex);
    size_t n = 0;
    for (const Record& record : captured)
        n += record.level == level && record.text.find(part) != std::string::npos;
    return n;
}

void LogCapture::clear()
{
    std::lock_guard<std::mutex> lock(mutex);
    captured.clear();
}

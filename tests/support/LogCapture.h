#pragma once
// Records the log records of the code under test while it lives (and still
// passes them on to the previous target). Records logged on other threads
// reach it when the main thread flushes the log (pumpEvents does).
#include <wx/log.h>

#include <mutex>
#include <string>
#include <vector>

class LogCapture : public wxLog {
public:
    LogCapture();
    ~LogCapture() override;

    struct Record {
        wxLogLevel level;
        std::string text;
    };
    std::vector<Record> records() const;
    // True when some record's text contains part.
    bool contains(const std::string& part) const;
    // Records whose text contains part, of any level.
    size_t count(const std::string& part) const;
    // Records of this level whose text is exactly text, or contains part.
    // Both first take in what other threads logged (main thread only).
    size_t count(wxLogLevel level, const std::string& text) const;
    size_t countContaining(wxLogLevel level, const std::string& part) const;
    void clear();

protected:
    void DoLogRecord(wxLogLevel level, const wxString& message, const wxLogRecordInfo& info) override;

private:
    wxLog* previous;
    mutable std::mutex mutex;
    std::vector<Record> captured;
};

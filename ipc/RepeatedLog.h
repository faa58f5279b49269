#pragma once
// Log lines that a local client can provoke again and again (a line per
// request it writes, per connection it makes or per failure it keeps up),
// held to a few, so that no client fills the disk through the log. The first
// line of a kind is written; the ones after it are counted, and their count
// is written in one line with the last of them:
//   IPC Server: 17411 more like "IPC Server dropped the answer …" in 60 s
// Any thread; the lines go to the log like any other.
#include <wx/log.h>
#include <wx/string.h>

#include <chrono>
#include <map>
#include <mutex>
#include <vector>

class RepeatedLog {
public:
    using Clock = std::chrono::steady_clock;
    // After the first line of a kind, the ones that follow this long are
    // counted, and the count is written once it is over.
    static constexpr std::chrono::seconds window{60};

    enum class Until {
        // Counted until the window is over.
        WindowEnds,
        // A failure that lasts, told once: the same text again is counted
        // until another text of its kind comes, or it has ended.
        Changed,
    };

    // kind names the line: its format, a string literal of one place (or
    // one constant).
    void write(wxLogLevel level, const char* kind, const wxString& text, Until until = Until::WindowEnds);

    template <class... Args>
    void message(const char* format, Args... args)
    {
        write(wxLOG_Message, format, wxString::Format(format, args...));
    }

    // What the lines of kind told of has ended: their count is written, and
    // the next one is written again. True when one was written since the
    // last end.
    bool ended(const char* kind);

    // Writes the counts whose window is over; all: every count, as the
    // server stops.
    void flush(bool all = false);

private:
    struct Kind {
        wxLogLevel level = wxLOG_Message;
        Until until = Until::WindowEnds;
        Clock::time_point since; // the line written
        wxString written;
        wxString last;
        unsigned long held = 0;
    };
    struct Line {
        wxLogLevel level;
        wxString text;
    };
    // Under mutex: the count of what kind held back, when there is one.
    static void addCount(const Kind& kind, Clock::time_point now, std::vector<Line>& out);
    static void writeOut(const std::vector<Line>& lines);

    std::mutex mutex;
    std::map<const char*, Kind> kinds;
};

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
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

class RepeatedLog {
public:
    using Clock = std::chrono::steady_clock;
    // After the first line of a kind, the ones that follow this long are
    // counted, and the count is written once it is over.
    static constexpr std::chrono::seconds usualWindow{60};
    // clock: the time of the moment (a test's own, moved on by hand).
    explicit RepeatedLog(Clock::duration window = usualWindow,
                         std::function<Clock::time_point()> clock = [] { return Clock::now(); })
        : window(window), clock(std::move(clock))
    {
    }

    enum class Until {
        // Counted until the window is over.
        WindowEnds,
        // A failure that lasts, told once: the same text again is counted
        // until another text of its kind comes, or it has ended. One that
        // comes back within the window after it ended is counted too, so
        // that a failure that comes and goes is not told each time.
        Changed,
    };

    // kind names the line: its format, a string literal of one place (or
    // one constant); subject, when the same kind tells of several things at
    // once (a path), tells them apart. Also writes the counts whose window
    // is over.
    void write(wxLogLevel level, const char* kind, const wxString& text, Until until = Until::WindowEnds,
               const wxString& subject = wxString());

    template <class... Args>
    void message(const char* format, Args... args)
    {
        write(wxLOG_Message, format, wxString::Format(format, args...));
    }

    // What the lines of kind told of has ended: their count is written, and
    // the next one is written again (a failure that lasts: once its window
    // is over). True when one was written since the last end.
    bool ended(const char* kind, const wxString& subject = wxString());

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
        bool told = true;  // this time of the failure was written, not only counted
        bool over = false; // Changed: the failure has ended
    };
    struct Line {
        wxLogLevel level;
        wxString text;
    };
    // Under mutex: the count of what kind held back, when there is one.
    static void addCount(const Kind& kind, Clock::time_point now, std::vector<Line>& out);
    static void writeOut(const std::vector<Line>& lines);
    // Under mutex: the counts whose window is over (all: every one), their
    // kinds forgotten.
    void collect(bool all, Clock::time_point now, std::vector<Line>& out);

    const Clock::duration window;
    const std::function<Clock::time_point()> clock;
    std::mutex mutex;
    std::map<std::pair<const char*, wxString>, Kind> kinds;
};

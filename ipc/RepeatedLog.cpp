#include "ipc/RepeatedLog.h"

constexpr std::chrono::seconds RepeatedLog::window;

void RepeatedLog::addCount(const Kind& kind, Clock::time_point now, std::vector<Line>& out)
{
    if (kind.held == 0)
        return;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - kind.since).count();
    out.push_back({kind.level, wxString::Format("IPC Server: %lu more like \"%s\" in %ld s", kind.held, kind.last,
                                                static_cast<long>(seconds))});
}

void RepeatedLog::writeOut(const std::vector<Line>& lines)
{
    for (const Line& line : lines)
        wxLogGeneric(line.level, "%s", line.text);
}

void RepeatedLog::write(wxLogLevel level, const char* kind, const wxString& text, Until until)
{
    std::vector<Line> lines;
    {
        std::lock_guard<std::mutex> lock(mutex);
        const Clock::time_point now = Clock::now();
        const auto found = kinds.find(kind);
        if (found != kinds.end()) {
            Kind& seen = found->second;
            const bool same = until == Until::Changed ? text == seen.written : now - seen.since < window;
            if (same) {
                ++seen.held;
                seen.last = text;
                return;
            }
            addCount(seen, now, lines);
        }
        Kind& fresh = kinds[kind];
        fresh = Kind{level, until, now, text, text, 0};
        lines.push_back({level, text});
    }
    writeOut(lines);
}

bool RepeatedLog::ended(const char* kind)
{
    std::vector<Line> lines;
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto found = kinds.find(kind);
        if (found == kinds.end())
            return false;
        addCount(found->second, Clock::now(), lines);
        kinds.erase(found);
    }
    writeOut(lines);
    return true;
}

void RepeatedLog::flush(bool all)
{
    std::vector<Line> lines;
    {
        std::lock_guard<std::mutex> lock(mutex);
        const Clock::time_point now = Clock::now();
        for (auto it = kinds.begin(); it != kinds.end();) {
            Kind& kind = it->second;
            // A lasting failure is told again only when it changes.
            if (kind.until == Until::Changed && !all) {
                ++it;
                continue;
            }
            if (kind.until == Until::WindowEnds && now - kind.since < window && !all) {
                ++it;
                continue;
            }
            addCount(kind, now, lines);
            if (kind.until == Until::Changed) {
                // Still the failure of the moment: its next line is counted.
                kind.held = 0;
                ++it;
            } else {
                it = kinds.erase(it);
            }
        }
    }
    writeOut(lines);
}

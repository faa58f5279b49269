/*
 * Thins out repeated log lines: the first of a kind and subject is written, later ones are only
 * counted, and the count follows as one line. An entry lasts for its window or, with
 * Until::Changed, until its text changes or until it has ended and its window has passed. write,
 * ended and flush change the entries under the mutex but gather the lines due in a local list and
 * log them after unlocking, so a slow log target does not keep the mutex held.
 */
#include "ipc/RepeatedLog.h"

constexpr std::chrono::seconds RepeatedLog::usualWindow;

void RepeatedLog::addCount(const Kind& kind, Clock::time_point now, std::vector<Line>& out)
{
    if (kind.held == 0)
        return;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - kind.since).count();
    // Quotes the latest text, which can differ from the one first written; the seconds run from
    // that first line.
    out.push_back({kind.level, wxString::Format("IPC Server: %lu more like \"%s\" in %ld s", kind.held, kind.last,
                                                static_cast<long>(seconds))});
}

void RepeatedLog::writeOut(const std::vector<Line>& lines)
{
    for (const Line& line : lines)
        wxLogGeneric(line.level, "%s", line.text);
}

void RepeatedLog::collect(bool all, Clock::time_point now, std::vector<Line>& out)
{
    for (auto it = kinds.begin(); it != kinds.end();) {
        Kind& kind = it->second;
        // A lasting failure is told again only when it changes.
        const bool lasting = kind.until == Until::Changed && !kind.over;
        if (!all && (lasting || now - kind.since < window)) {
            ++it;
            continue;
        }
        addCount(kind, now, out);
        if (lasting) {
            // Still the failure of the moment: its next line is counted.
            kind.held = 0;
            ++it;
        } else {
            it = kinds.erase(it);
        }
    }
}

void RepeatedLog::write(wxLogLevel level, const char* kind, const wxString& text, Until until, const wxString& subject)
{
    std::vector<Line> lines;
    {
        std::lock_guard<std::mutex> lock(mutex);
        const Clock::time_point now = clock();
        // Sweeps before the lookup, so an expired entry gives its count ahead of the new line and
        // that line starts a fresh window.
        collect(false, now, lines);
        const auto found = kinds.find({kind, subject});
        if (found != kinds.end()) {
            Kind& seen = found->second;
            const bool withinWindow = now - seen.since < window;
            // A lasting failure is judged by its text, however long it goes on; for other kinds
            // the window alone decides. With a 60 s window, such lines at 0, 10 and 50 s give one
            // line; one at 70 s brings the count of 2 and is written itself.
            const bool same = until == Until::Changed ? text == seen.written && (!seen.over || withinWindow)
                                                      : withinWindow;
            if (same) {
                ++seen.held;
                seen.last = text;
                if (seen.over) {
                    // Back again soon after it ended: counted, not told.
                    seen.over = false;
                    // Makes the next ended return false, since this recurrence was not logged.
                    seen.told = false;
                }
            } else {
                addCount(seen, now, lines);
                kinds.erase(found);
            }
        }
        // No entry is left when the kind is new, expired or dropped just above for a changed text;
        // a counted repeat still has its own and adds no line.
        if (kinds.count({kind, subject}) == 0) {
            kinds[{kind, subject}] = Kind{level, until, now, text, text, 0, true, false};
            lines.push_back({level, text});
        }
    }
    writeOut(lines);
}

bool RepeatedLog::ended(const char* kind, const wxString& subject)
{
    std::vector<Line> lines;
    bool told = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto found = kinds.find({kind, subject});
        if (found == kinds.end() || found->second.over)
            return false;
        Kind& seen = found->second;
        told = seen.told;
        if (seen.until == Until::Changed) {
            // Kept for the rest of its window: a failure that comes and goes
            // is told once. The count of a time that was not told waits for
            // the window's end.
            seen.over = true;
            if (told) {
                addCount(seen, clock(), lines);
                seen.held = 0;
            }
        } else {
            addCount(seen, clock(), lines);
            kinds.erase(found);
        }
    }
    writeOut(lines);
    return told;
}

void RepeatedLog::flush(bool all)
{
    std::vector<Line> lines;
    {
        std::lock_guard<std::mutex> lock(mutex);
        collect(all, clock(), lines);
    }
    writeOut(lines);
}

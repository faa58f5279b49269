#pragma once
// The system log as Debug Mode collects it: what the client (and the client
// driver) logged while Debug Mode was on is read back from the system's log
// once it ends. The production backend reads the journal through
// `journalctl` and falls back to the text file /var/log/syslog; tests give
// a fake, or put a fake `journalctl` first on PATH.
//
// Threads: called on worker threads, never the main thread: every call may
// block (flush on a stalled disk, a slow journal). Two collections may run
// at once: an implementation keeps no state between calls, or guards it.
//
// Failure: flush reports only whether it finished in time; read reports
// whether any source could be read, with the errno of the last failure.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

class SystemLog {
public:
    // Receives the lines of one read.
    class LineSink {
    public:
        virtual ~LineSink() = default;
        // A source begins: lines handed over before (by a source that then
        // failed) are to be forgotten.
        virtual void restart() = 0;
        // One line, without its line end, in the log's order.
        virtual void line(const std::string& text) = 0;
    };

    virtual ~SystemLog() = default;

    // Writes every file system's pending data to disk, so that the log holds
    // what was logged. Waits at most timeout; false when it did not finish
    // in time (it then goes on in the background and is not waited for).
    virtual bool flush(std::chrono::milliseconds timeout) = 0;

    // Hands sink the log's lines from sinceSeconds (seconds since 1970 UTC)
    // on; a source that cannot select by time hands over all it holds.
    // True when one source was read to its end; false with error set when
    // none could be.
    virtual bool read(int64_t sinceSeconds, LineSink& sink, int& error) = 0;
};

// journalctl --no-pager --quiet --output=short --since=@<seconds>, found
// through PATH and killed after commandTimeout; when it cannot be started,
// fails or runs out of time, the text file at fallbackPath.
std::unique_ptr<SystemLog> makeJournalSystemLog(std::chrono::milliseconds commandTimeout = std::chrono::seconds(60),
                                                const std::string& fallbackPath = "/var/log/syslog");

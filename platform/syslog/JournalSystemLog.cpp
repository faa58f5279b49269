/*
 * Reads the system log for a line sink and flushes file data to disk within a time limit. read
 * streams journalctl's output through a LineSplitter, which joins the pieces into lines; when the
 * command cannot be started or does not succeed, readFallback sends the file at fallbackPath
 * through a splitter of its own. The two sources are never joined, since the sink is restarted
 * before each.
 */
#include "platform/process/Spawn.h"
#include "platform/syslog/SystemLog.h"

#include <cerrno>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace {

// A line longer than this is handed over in pieces, so that a log without
// line ends cannot take all memory.
constexpr size_t kMaxLine = 1 << 20;

// Splits a byte stream into lines for a sink.
class LineSplitter {
public:
    explicit LineSplitter(SystemLog::LineSink& sink) : sink(sink) {}
    // A line may be spread over several calls: "ab" and then "c\n" give the one line "abc". The
    // unfinished part waits in pending, so one splitter must serve one stream only.
    void add(const char* data, size_t size)
    {
        for (size_t i = 0; i < size; ++i) {
            if (data[i] == '\n') {
                sink.line(pending);
                pending.clear();
                continue;
            }
            pending.push_back(data[i]);
            if (pending.size() >= kMaxLine) {
                sink.line(pending);
                pending.clear();
            }
        }
    }
    // Hands over a last line that has no line end; a stream that ended with one adds nothing.
    void finish()
    {
        if (!pending.empty())
            sink.line(pending);
        pending.clear();
    }

private:
    SystemLog::LineSink& sink;
    std::string pending;
};

class JournalSystemLog : public SystemLog {
public:
    JournalSystemLog(std::chrono::milliseconds commandTimeout, std::string fallbackPath)
        : commandTimeout(commandTimeout), fallbackPath(std::move(fallbackPath))
    {
    }

    bool flush(std::chrono::milliseconds timeout) override
    {
        // sync can block without end on a stalled device: it runs on a thread
        // of its own that is left behind when it takes too long.
        struct Shared {
            std::mutex mutex;
            std::condition_variable done;
            bool finished = false;
        };
        // The thread holds its own reference, so the mutex and the flag outlive this call when it
        // gives up first.
        auto shared = std::make_shared<Shared>();
        std::thread([shared] {
            sync();
            std::lock_guard<std::mutex> lock(shared->mutex);
            shared->finished = true;
            shared->done.notify_all();
        }).detach();
        std::unique_lock<std::mutex> lock(shared->mutex);
        // Testing the flag covers a sync that finished before the wait began as well as spurious
        // wake-ups. False means only that the time ran out; the sync may still complete later.
        return shared->done.wait_for(lock, timeout, [&] { return shared->finished; });
    }

    bool read(int64_t sinceSeconds, LineSink& sink, int& error) override
    {
        error = 0;
        sink.restart();
        LineSplitter journal(sink);
        const ProgramResult result =
            runProgramFor({"journalctl", "--no-pager", "--quiet", "--output=short",
                           "--since=@" + std::to_string(sinceSeconds)},
                          commandTimeout, [&](const char* data, size_t size) { journal.add(data, size); });
        // On failure the splitter's unfinished line is dropped, and error then describes the
        // fallback file, not journalctl.
        if (result.succeeded()) {
            journal.finish();
            return true;
        }
        return readFallback(sink, error);
    }

private:
    bool readFallback(LineSink& sink, int& error)
    {
        // O_NONBLOCK keeps the open from hanging if the path is a FIFO without a writer, and
        // O_NOCTTY keeps a terminal there from becoming the controlling one.
        const int fd = open(fallbackPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) {
            error = errno;
            return false;
        }
        sink.restart();
        LineSplitter file(sink);
        char buffer[8192];
        for (;;) {
            // The leading colons are needed because the class's own read hides the system call.
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                error = errno;
                close(fd);
                return false;
            }
            if (n == 0)
                break;
            file.add(buffer, static_cast<size_t>(n));
        }
        file.finish();
        close(fd);
        return true;
    }

    const std::chrono::milliseconds commandTimeout;
    const std::string fallbackPath;
};

} // namespace

std::unique_ptr<SystemLog> makeJournalSystemLog(std::chrono::milliseconds commandTimeout,
                                                const std::string& fallbackPath)
{
    return std::make_unique<JournalSystemLog>(commandTimeout, fallbackPath);
}

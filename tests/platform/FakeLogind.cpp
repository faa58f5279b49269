/*
 * Runs a private dbus-daemon and, on a thread of its own, a service that owns
 * org.freedesktop.login1 on that bus. start connects and takes the name before the thread exists;
 * from then until stop joins it, only run and answer use the connection. Test threads work through
 * state under the mutex: signals are queued for run to send, and the read ends of the pipes that
 * answer handed out are kept for polling. A read end hangs up once the last copy of its write end
 * is closed, which is how a released lock shows.
 */
#include "tests/platform/FakeLogind.h"

#include "platform/process/Spawn.h"

#include <dbus/dbus.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Lines the daemon prints, read until count of them came or the time is up.
std::vector<std::string> readLines(int fd, size_t count, int timeoutMs)
{
    std::vector<std::string> lines;
    // A line may be split over two reads; partial lives outside the loop so that the halves join.
    std::string partial;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (lines.size() < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd ready{fd, POLLIN, 0};
        // After a time-out or an interrupted poll the loop head measures the time left anew, so
        // the total wait stays within timeoutMs.
        if (poll(&ready, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char buffer[256];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n; ++i) {
            if (buffer[i] == '\n') {
                lines.push_back(partial);
                partial.clear();
            } else {
                partial += buffer[i];
            }
        }
    }
    return lines;
}

} // namespace

PrivateBus::PrivateBus(const std::string& folder)
{
    int output[2];
    if (pipe2(output, O_CLOEXEC) != 0)
        return;
    SpawnOptions options;
    options.outputFd = output[1];
    int error = 0;
    const pid_t starter = spawnProgram({"dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1",
                                        "--nosyslog", "--address=unix:path=" + folder + "/bus"},
                                       options, error);
    // Our copy of the write end must go, or readLines would see no end of file when the daemon
    // fails to start.
    close(output[1]);
    if (starter > 0) {
        const std::vector<std::string> lines = readLines(output[0], 2, 5000);
        int status = 0;
        // With --fork the started process ends once the daemon is in the background, so this reaps
        // the starter. The daemon's own pid is the second printed line.
        waitpid(starter, &status, 0);
        if (lines.size() == 2) {
            busAddress = lines[0];
            pid = static_cast<pid_t>(std::stol(lines[1]));
        }
    }
    close(output[0]);
}

PrivateBus::~PrivateBus()
{
    if (pid > 0)
        kill(pid, SIGTERM);
}

FakeLogind::~FakeLogind()
{
    stop();
}

bool FakeLogind::start(const std::string& busAddress, std::string& error)
{
    DBusError dbusError;
    dbus_error_init(&dbusError);
    connection = dbus_connection_open_private(busAddress.c_str(), &dbusError);
    if (connection == nullptr || !dbus_bus_register(connection, &dbusError)) {
        error = dbusError.message != nullptr ? dbusError.message : "cannot connect";
        dbus_error_free(&dbusError);
        return false;
    }
    // With this on, libdbus would end the whole test process when the bus goes away.
    dbus_connection_set_exit_on_disconnect(connection, FALSE);
    // DO_NOT_QUEUE turns a name that is already owned into an immediate refusal instead of a place
    // in the queue for it.
    const int owned = dbus_bus_request_name(connection, "org.freedesktop.login1", DBUS_NAME_FLAG_DO_NOT_QUEUE,
                                            &dbusError);
    if (owned != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
        error = dbusError.message != nullptr ? dbusError.message : "name not taken";
        dbus_error_free(&dbusError);
        return false;
    }
    thread = std::thread([this] { run(); });
    return true;
}

void FakeLogind::stop()
{
    stopping = true;
    // run uses the connection without a lock, so it is closed only after the thread has ended. A
    // second call, from the destructor, finds nothing left to do.
    if (thread.joinable())
        thread.join();
    if (connection != nullptr) {
        dbus_connection_close(connection);
        dbus_connection_unref(connection);
        connection = nullptr;
    }
    std::lock_guard<std::mutex> lock(mutex);
    for (int fd : lockReadEnds)
        close(fd);
    lockReadEnds.clear();
}

void FakeLogind::emitPrepareForSleep(bool sleeping)
{
    std::lock_guard<std::mutex> lock(mutex);
    toEmit.push_back(sleeping);
}

size_t FakeLogind::inhibitCount() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return lockReadEnds.size();
}

bool FakeLogind::released(size_t index) const
{
    return waitReleased(index, 0);
}

bool FakeLogind::waitReleased(size_t index, int timeoutMs) const
{
    int fd = -1;
    {
        // Only the lookup holds the mutex; polling under it would block answer and
        // emitPrepareForSleep for up to timeoutMs.
        std::lock_guard<std::mutex> lock(mutex);
        if (index >= lockReadEnds.size())
            return false;
        fd = lockReadEnds[index];
    }
    // Nothing is ever written: the read end only wakes when every write end
    // is closed.
    pollfd ready{fd, POLLIN, 0};
    return poll(&ready, 1, timeoutMs) > 0 && (ready.revents & (POLLHUP | POLLIN)) != 0;
}

void FakeLogind::run()
{
    while (!stopping) {
        // Waits at most 20 ms for traffic, which bounds how late stopping and queued signals are
        // noticed.
        dbus_connection_read_write(connection, 20);
        while (DBusMessage* message = dbus_connection_pop_message(connection)) {
            if (dbus_message_is_method_call(message, "org.freedesktop.login1.Manager", "Inhibit"))
                answer(message);
            dbus_message_unref(message);
        }
        std::deque<bool> pending;
        {
            std::lock_guard<std::mutex> lock(mutex);
            pending.swap(toEmit);
        }
        for (bool sleeping : pending) {
            DBusMessage* signal =
                dbus_message_new_signal("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep");
            dbus_bool_t value = sleeping ? TRUE : FALSE;
            dbus_message_append_args(signal, DBUS_TYPE_BOOLEAN, &value, DBUS_TYPE_INVALID);
            dbus_connection_send(connection, signal, nullptr);
            dbus_message_unref(signal);
        }
        dbus_connection_flush(connection);
    }
}

void FakeLogind::answer(DBusMessage* call)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return;
    DBusMessage* reply = dbus_message_new_method_return(call);
    dbus_message_append_args(reply, DBUS_TYPE_UNIX_FD, &ends[1], DBUS_TYPE_INVALID); // libdbus sends a copy
    // Recorded before the reply leaves: the caller may count the locks as
    // soon as it has its answer.
    {
        std::lock_guard<std::mutex> lock(mutex);
        lockReadEnds.push_back(ends[0]);
    }
    dbus_connection_send(connection, reply, nullptr);
    dbus_connection_flush(connection);
    dbus_message_unref(reply);
    // While this copy of the write end is open, the read end cannot hang up, even after the client
    // has closed its own.
    close(ends[1]);
}

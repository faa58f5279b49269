// Sleep and wake through logind: a "delay" inhibitor lock holds an announced
// sleep until its descriptor is closed, and PrepareForSleep(true/false) says
// that the system goes to sleep or has woken.
#include "platform/power/PowerNotifier.h"

#include <dbus/dbus.h>

#include <thread>
#include <unistd.h>

namespace {

const char* const kLogindName = "org.freedesktop.login1";
const char* const kLogindPath = "/org/freedesktop/login1";
const char* const kManagerInterface = "org.freedesktop.login1.Manager";
// The rule names sender, path and interface as well as the member, so that the bus does not
// forward a signal of the same name from another client.
const char* const kSleepMatch = "type='signal',sender='org.freedesktop.login1',"
                                "interface='org.freedesktop.login1.Manager',member='PrepareForSleep',"
                                "path='/org/freedesktop/login1'";
// A bus where logind might still be activated could keep a call waiting for
// the default 25 s; the sleep thread must stay stoppable.
constexpr int kCallTimeoutMs = 2000;

// Two resources are tracked apart: connection is null before open and after close, and inhibitorFd
// is -1 while no lock is held. Each release puts its field back to that value, so close can follow
// a half-finished open, an allowSleep or an earlier close without releasing anything twice.
class LogindPowerNotifier : public PowerNotifier {
public:
    explicit LogindPowerNotifier(std::string busAddress) : busAddress(std::move(busAddress)) {}
    ~LogindPowerNotifier() override { close(); }

    bool open(std::string& error) override
    {
        DBusError dbusError;
        dbus_error_init(&dbusError);
        // Both ways give a private connection, so closing it later cannot disturb other users of
        // libdbus in this process. dbus_bus_get_private also registers with the bus; a connection
        // opened by address has to do that itself, below, before it can call logind.
        connection = busAddress.empty() ? dbus_bus_get_private(DBUS_BUS_SYSTEM, &dbusError)
                                        : dbus_connection_open_private(busAddress.c_str(), &dbusError);
        if (connection == nullptr) {
            error = describe(dbusError, "no system bus");
            return false;
        }
        if (!busAddress.empty() && !dbus_bus_register(connection, &dbusError)) {
            error = describe(dbusError, "cannot register on the bus");
            close();
            return false;
        }
        // libdbus would otherwise end the whole process when the bus goes.
        dbus_connection_set_exit_on_disconnect(connection, FALSE);
        // Passing an error makes libdbus wait for the bus's answer, so a refused rule shows up
        // here. The subscription comes before the lock: the other way round, a sleep announced in
        // between would be held off with no signal telling the caller to allow it.
        dbus_bus_add_match(connection, kSleepMatch, &dbusError);
        if (dbus_error_is_set(&dbusError)) {
            error = describe(dbusError, "cannot subscribe to PrepareForSleep");
            close();
            return false;
        }
        if (!takeInhibitor(error)) {
            close();
            return false;
        }
        return true;
    }

    Event waitEvent(std::chrono::milliseconds timeout) override
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // The queue is looked at before the clock, so a signal already received is returned
            // even when timeout is 0. Reading the socket below only fills the queue, and other
            // traffic merely uses up part of the slice: with 500 ms asked and an unrelated message
            // after 200 ms, the next read waits at most 300 ms.
            const Event queued = takeQueuedEvent();
            if (queued != Event::None)
                return queued;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return Event::None;
            if (connection == nullptr || !dbus_connection_read_write(connection, static_cast<int>(left.count()))) {
                // The bus is gone: no more notifications, but the caller's
                // slices keep their length.
                std::this_thread::sleep_for(left);
                return Event::None;
            }
        }
    }

    void allowSleep() override
    {
        // The open descriptor is the lock, so closing it is all that logind needs. Setting -1 also
        // tells takeQueuedEvent that a new lock must be taken after the wake.
        if (inhibitorFd >= 0) {
            ::close(inhibitorFd);
            inhibitorFd = -1;
        }
    }

    void close() override
    {
        allowSleep();
        if (connection != nullptr) {
            // libdbus requires a private connection to be closed before its last reference is
            // dropped.
            dbus_connection_close(connection);
            dbus_connection_unref(connection);
            connection = nullptr;
        }
    }

private:
    static std::string describe(DBusError& dbusError, const char* fallback)
    {
        // The message is copied before dbus_error_free releases it. The fallback serves failures
        // that leave the error unset, such as a negative descriptor in a readable reply.
        std::string text = dbus_error_is_set(&dbusError) && dbusError.message != nullptr ? dbusError.message : fallback;
        dbus_error_free(&dbusError);
        return text;
    }

    bool takeInhibitor(std::string& error)
    {
        DBusMessage* call = dbus_message_new_method_call(kLogindName, kLogindPath, kManagerInterface, "Inhibit");
        if (call == nullptr) {
            error = "out of memory";
            return false;
        }
        const char* what = "sleep";
        const char* who = "Halvorn";
        const char* why = "Closing hub connections before sleep";
        const char* mode = "delay";
        dbus_message_append_args(call, DBUS_TYPE_STRING, &what, DBUS_TYPE_STRING, &who, DBUS_TYPE_STRING, &why,
                                 DBUS_TYPE_STRING, &mode, DBUS_TYPE_INVALID);
        DBusError dbusError;
        dbus_error_init(&dbusError);
        DBusMessage* reply = dbus_connection_send_with_reply_and_block(connection, call, kCallTimeoutMs, &dbusError);
        dbus_message_unref(call);
        if (reply == nullptr) {
            error = describe(dbusError, "Inhibit failed");
            return false;
        }
        int fd = -1;
        const bool read = dbus_message_get_args(reply, &dbusError, DBUS_TYPE_UNIX_FD, &fd, DBUS_TYPE_INVALID);
        dbus_message_unref(reply);
        if (!read || fd < 0) {
            error = describe(dbusError, "Inhibit gave no descriptor");
            return false;
        }
        inhibitorFd = fd; // dbus_message_get_args hands us a duplicate to close
        return true;
    }

    // The first sleep or wake signal already received; other messages are
    // dropped.
    Event takeQueuedEvent()
    {
        if (connection == nullptr)
            return Event::None;
        // Stops at the first sleep or wake signal; later ones stay in libdbus's queue for the next
        // waitEvent, so they are reported in the order they came.
        while (DBusMessage* message = dbus_connection_pop_message(connection)) {
            Event event = Event::None;
            if (dbus_message_is_signal(message, kManagerInterface, "PrepareForSleep")) {
                dbus_bool_t sleeping = FALSE;
                DBusError dbusError;
                dbus_error_init(&dbusError);
                if (dbus_message_get_args(message, &dbusError, DBUS_TYPE_BOOLEAN, &sleeping, DBUS_TYPE_INVALID))
                    event = sleeping ? Event::WillSleep : Event::HasPoweredOn;
                dbus_error_free(&dbusError);
            }
            dbus_message_unref(message);
            if (event == Event::HasPoweredOn) {
                // Hold off the next sleep again; without a lock it simply
                // is not delayed.
                std::string ignored;
                // If the caller never allowed the last sleep, the old lock is still held; taking
                // another would overwrite its descriptor and leave that one open for good.
                if (inhibitorFd < 0)
                    takeInhibitor(ignored);
            }
            if (event != Event::None)
                return event;
        }
        return Event::None;
    }

    const std::string busAddress;
    DBusConnection* connection = nullptr;
    int inhibitorFd = -1;
};

} // namespace

std::unique_ptr<PowerNotifier> makeLogindPowerNotifier(const std::string& busAddress)
{
    return std::make_unique<LogindPowerNotifier>(busAddress);
}

// The lookup switches, Debug Mode with its log collection, and the commands
// passed to the client driver.
#include "engine/LocalApplication.h"

#include "connection/ConnectionManager.h"
#include "foundation/Payloads.h"
#include "foundation/ThreadEvents.h"

#include <wx/log.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace {

// One lookup service of a switch, stopped when the switch was on.
void controlLookup(const char* name, bool wasOn)
{
    postPayloadEvent(EVT_LOOKUP_CONTROL, LookupStateControlEvent(name, wasOn ? LOOKUP_STOP : LOOKUP_START));
}

void showError(const char* text)
{
    postPayloadEvent(EVT_DISPLAY_SINGLE_MESSAGE_BOX, MessageBoxEvent(text, MESSAGE_STYLE_ERROR));
}

// Keeps what the driver logged during one Debug Mode period: from a line
// holding "<marker>, 1" through the next holding "<marker>, 0", as often
// as such a range begins. Without a marker nothing is a period (", 1"
// alone would match any line).
class DebugPeriodLines : public SystemLog::LineSink {
public:
    explicit DebugPeriodLines(const std::string& marker)
        : begins(marker + ", 1"), ends(marker + ", 0"), marked(!marker.empty())
    {
    }
    void restart() override
    {
        inside = false;
        kept.clear();
    }
    void line(const std::string& text) override
    {
        if (!marked)
            return;
        if (!inside) {
            if (text.find(begins) == std::string::npos)
                return;
            inside = true;
        } else if (text.find(ends) != std::string::npos) {
            inside = false;
        }
        kept += text;
        kept += '\n';
    }
    const std::string& text() const { return kept; }

private:
    const std::string begins;
    const std::string ends;
    const bool marked;
    bool inside = false;
    std::string kept;
};

// Replaces whatever is at path (a link planted there is removed, never
// followed) with a new file of this process, readable by its owner only.
bool writeDebugCopy(const std::string& path, const std::string& text, int& error)
{
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        error = errno;
        return false;
    }
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = errno;
        return false;
    }
    const char* data = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t n = write(fd, data, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            close(fd);
            return false;
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
    if (close(fd) != 0) {
        error = errno;
        return false;
    }
    return true;
}

// A stalled disk may hold sync for ever; the collection goes on without it.
constexpr std::chrono::seconds kFlushLimit{10};

// The collection worker: touches nothing of the engine, so that it may
// outlive it. Failures go to standard error; the user is told where the
// copy is in every case.
void collectDebugLog(std::shared_ptr<SystemLog> log, std::string marker, std::string path)
{
    // The driver's last records reach the log.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    log->flush(kFlushLimit);
    const long long microseconds = std::strtoll(marker.c_str(), nullptr, 10);
    DebugPeriodLines period(marker);
    int error = 0;
    if (!log->read(microseconds / 1000000, period, error)) {
        std::fprintf(stderr, "Error %d at debug finished, %s\n", error, std::strerror(error));
        period.restart(); // what a failed source handed over is not the log
    }
    if (!writeDebugCopy(path, period.text(), error))
        std::fprintf(stderr, "Error %d at debug finished, %s\n", error, std::strerror(error));
    postPayloadEvent(EVT_DISPLAY_SINGLE_MESSAGE_BOX,
                     MessageBoxEvent(wxString::Format("Debugging information can be found on this machine in %s",
                                                      wxString(path.c_str(), wxConvFile)),
                                     MESSAGE_STYLE_INFORMATION));
}

} // namespace

// --- lookup switches --------------------------------------------------------------

void LocalApplication::handleToggleAutoFind(wxThreadEvent&)
{
    const bool wasOn = configReadBool("/General/AutoFind", autoFindDefault);
    configWriteBool("/General/AutoFind", !wasOn);
    controlLookup("Bonjour", wasOn);
    controlLookup("Bonjour SSL", wasOn);
}

void LocalApplication::handleToggleReverseLookup(wxThreadEvent&)
{
    const bool wasOn = configReadBool("/General/ReverseLookup", false);
    configWriteBool("/General/ReverseLookup", !wasOn);
    controlLookup("Reverse", wasOn);
}

void LocalApplication::handleToggleSSLReverseLookup(wxThreadEvent&)
{
    const bool wasOn = configReadBool("/General/SSLReverseLookup", false);
    configWriteBool("/General/SSLReverseLookup", !wasOn);
    controlLookup("SSLReverse", wasOn);
}

void LocalApplication::handleAutoFindOff(wxThreadEvent&)
{
    configWriteBool("/General/AutoFind", false);
    controlLookup("Bonjour", true);
    controlLookup("Bonjour SSL", true);
}

// --- Debug Mode ---------------------------------------------------------------------

void LocalApplication::handleToggleDebugMode(wxThreadEvent&)
{
    // Also when switching off: the period belongs to one hub's connection.
    const size_t connectionCount = connectionManager ? connectionManager->getConnectionCount() : 0;
    if (connectionCount == 0) {
        showError("Please connect to a server before using Debug Mode");
        return;
    }
    if (connectionCount > 1) {
        showError("Please connect to only *one* server before using Debug Mode");
        return;
    }
    if (!debugMode && askQuestion("Debug mode will log USB messages to disk for later analysis.\n\nWould you like "
                                  "to use Debug Mode?",
                                  wxICON_QUESTION) != wxYES)
        return;
    loadClientDriver();
    debugMode = !debugMode;
    if (debugMode) {
        const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
        debugMarker = wxString::Format(
            "%lld", static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(sinceEpoch).count()));
    }
    postPayloadEvent(EVT_SET_DRIVER_DEBUG_LEVEL, SetDebugLevelPayload(debugMode ? 1 : 0, debugMarker));
    if (!debugMode)
        postEvent(EVT_DEBUG_FINISHED);
}

void LocalApplication::handleDebugFinished(wxThreadEvent&)
{
    if (!systemLog)
        systemLog = makeJournalSystemLog();
    std::thread(collectDebugLog, systemLog, std::string(debugMarker.utf8_str()), debugLogPath).detach();
}

// --- driver commands ----------------------------------------------------------------

void LocalApplication::handleCustomCommand(wxThreadEvent& event)
{
    StringPayload command;
    if (!readPayload(event, command))
        return;
    // The prefix in any case; what follows the first comma as it came.
    const wxString upper = command.string.Upper();
    const wxString rest = command.string.AfterFirst(',');
    if (upper.StartsWith("DRIVER,")) {
        if (rest.empty())
            return;
        loadClientDriver();
        postStringEvent(EVT_DRIVER_COMMAND, rest);
    } else if (upper.StartsWith("USER,")) {
        if (!rest.empty())
            postStringEvent(EVT_SET_TRACE_MESSAGES, rest);
    }
}

void LocalApplication::handleSetTraceMessages(wxThreadEvent& event)
{
    const wxString setting = event.GetString();
    if (setting.CmpNoCase("traceMsgs=on") == 0)
        traceMessages = true;
    else if (setting.CmpNoCase("traceMsgs=off") == 0)
        traceMessages = false;
}

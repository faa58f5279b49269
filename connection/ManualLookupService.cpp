/*
 * Keeps the hubs listed by hand in the configuration and turns each readable entry into a TCP
 * transport posted as a lookup result. Thread events sent to wxTheApp drive it: one adds a hub,
 * two remove entries and one starts the first pass over the list. Each pass or change reads the
 * list from the configuration again, so no copy in memory can go stale. The helper thread touches
 * no entry: it waits, then posts the start event.
 */
#include "connection/ManualLookupService.h"

#include "connection/TCPTransport.h"
#include "engine/Application.h"
#include "foundation/Helpers.h"
#include "foundation/ManualHubList.h"
#include "foundation/TextNumbers.h"
#include "foundation/ThreadEvents.h"

#include <wx/app.h>
#include <wx/arrstr.h>
#include <wx/log.h>

#include <algorithm>
#include <climits>
#include <vector>

ManualLookupService::ManualLookupService(Application* application)
    : LookupService(application, "Manual", "Manually specify servers")
{
    // The application's handler table holds this pointer from here on, so the bindings must be
    // gone before the object is.
    wxTheApp->Bind(wxEVT_THREAD, &ManualLookupService::onAddManualHub, this, EVT_ADD_MANUAL_HUB);
    wxTheApp->Bind(wxEVT_THREAD, &ManualLookupService::onStartManualLookup, this, EVT_START_MANUAL_LOOKUP);
    wxTheApp->Bind(wxEVT_THREAD, &ManualLookupService::onRemoveManualHub, this, EVT_REMOVE_MANUAL_HUB);
    wxTheApp->Bind(wxEVT_THREAD, &ManualLookupService::onRemoveManualHubEntries, this, EVT_REMOVE_MANUAL_HUB_ENTRY);
    manualBound = true;
    // Started last, when the mutex, condition and flag that the thread uses exist.
    delayThread = std::thread(&ManualLookupService::delayedStartThreadRoutine, this);
}

ManualLookupService::~ManualLookupService()
{
    {
        // Setting the flag under the mutex closes the gap between the thread's check of it and its
        // sleep, where a notification would be lost.
        std::lock_guard<std::mutex> lock(delayMutex);
        delayCancelled = true;
        delayCondition.notify_all();
    }
    // The lock is released by now: the waiting thread must take delayMutex again to return, so a
    // join under the lock would never end.
    if (delayThread.joinable())
        delayThread.join();
    ManualLookupService::unbindEvents();
}

// Joinable rather than detached, so that a service deleted within the first
// second never leaves a thread behind that queues into a dead application.
void ManualLookupService::delayedStartThreadRoutine()
{
    std::unique_lock<std::mutex> lock(delayMutex);
    // Gives the flag's value: true when cancelled, even if that came before the wait began, and
    // false after the full second. A spurious wake-up does not end the wait.
    if (delayCondition.wait_for(lock, std::chrono::seconds(1), [this] { return delayCancelled; }))
        return;
    postEvent(EVT_START_MANUAL_LOOKUP);
}

// May run before the destructor, which calls it again; manualBound turns the second round of this
// class's part into nothing.
void ManualLookupService::unbindEvents()
{
    LookupService::unbindEvents();
    unbindManualEvents();
}

void ManualLookupService::unbindManualEvents()
{
    if (!manualBound)
        return;
    // wxWidgets finds a binding by event type, method, object and id, so these lines must mirror
    // the constructor's, and a new Bind there needs its partner here.
    wxTheApp->Unbind(wxEVT_THREAD, &ManualLookupService::onAddManualHub, this, EVT_ADD_MANUAL_HUB);
    wxTheApp->Unbind(wxEVT_THREAD, &ManualLookupService::onStartManualLookup, this, EVT_START_MANUAL_LOOKUP);
    wxTheApp->Unbind(wxEVT_THREAD, &ManualLookupService::onRemoveManualHub, this, EVT_REMOVE_MANUAL_HUB);
    wxTheApp->Unbind(wxEVT_THREAD, &ManualLookupService::onRemoveManualHubEntries, this, EVT_REMOVE_MANUAL_HUB_ENTRY);
    manualBound = false;
}

void ManualLookupService::start()
{
    connectAll();
}

// No work goes on between calls, so there is nothing to halt. The delayed start is cancelled by
// the destructor alone.
void ManualLookupService::stop() {}

void ManualLookupService::refresh()
{
    connectAll();
}

bool ManualLookupService::isSslPort(int port, const wxString& portList)
{
    // The '\0' switches off wxSplit's escape character, so a backslash is ordinary text.
    for (const wxString& item : wxSplit(portList, ',', '\0')) {
        int64_t value = 0;
        // Compared in 64 bits, so 4294984897, which is 2^32 + 17601, does not pass for port 17601.
        if (readWholeNumber(item.utf8_string(), value) && value == port)
            return true;
    }
    return false;
}

// On false, port is untouched, but host may already have been written and must not be used.
bool ManualLookupService::readEntry(const wxString& entry, wxString& host, int& port)
{
    // Blanks around an entry written by hand are no part of it.
    const wxString trimmed = wxString(entry).Trim(true).Trim(false);
    int64_t number = 0;
    // The limits only keep the cast to int exact; they do not check for a valid port.
    if (isFindwellAddress(trimmed) || !readListedHostPort(trimmed, host, number) || number < INT_MIN ||
        number > INT_MAX)
        return false;
    port = static_cast<int>(number);
    return true;
}

void ManualLookupService::connectAll()
{
    const wxString list = application->configReadString(kManualHubListKey, wxString());
    for (const wxString& item : splitManualHubList(list)) {
        wxString host;
        int port = 0;
        // An entry that names no hub is passed over here but stays in the list. The entry's own
        // text goes along as the serial.
        if (readEntry(item, host, port))
            reportHub(host, port, item);
    }
}

void ManualLookupService::reportHub(const wxString& host, int port, const wxString& serial)
{
    // Decided anew at each report, so a changed port list counts from the next refresh on.
    const bool secure = isSslPort(port, application->configReadString("/General/SSLPort", "17601"));
    postLookupStateChange(new TCPTransport(-1, application, host, port, secure), serial);
}

void ManualLookupService::onStartManualLookup(wxThreadEvent&)
{
    start();
}

void ManualLookupService::onAddManualHub(wxThreadEvent& event)
{
    // Skipped first, so that other handlers of the event run even when this one returns early.
    event.Skip();
    HostPortPayload hub;
    if (!readPayload(event, hub))
        return;
    // The list is tried at every refresh, for ever, and is a list of
    // comma-separated entries: only a hub that a connection can reach goes in.
    if (!isUsableHostPort(hub.host, hub.port)) {
        // The text is an argument and not the format, so a percent sign in the host is harmless to
        // the formatting.
        wxLogError("%s", "Manual hub \"" + reportText(hub.host) +
                             wxString::Format(":%d\" not added: a hub needs a host name or IP address and a port "
                                              "from 1 to 65535",
                                              hub.port));
        return;
    }
    // Stored in lower case: "Hub.Local" with port 17601 becomes "hub.local:17601".
    const wxString entry = wxString::Format("%s:%d", hub.host, hub.port).Lower();
    const wxString list = application->configReadString(kManualHubListKey, wxString());
    // Whole entries, without regard to case: "10.0.0.1:1" is not inside
    // "110.0.0.1:1".
    for (const wxString& listed : splitManualHubList(list)) {
        if (listed.IsSameAs(entry, false))
            return;
    }
    application->configWriteString(kManualHubListKey, list.empty() ? entry : list + "," + entry);
    reportHub(hub.host, hub.port, entry);
}

void ManualLookupService::onRemoveManualHub(wxThreadEvent& event)
{
    event.Skip();
    HostPortPayload hub;
    if (readPayload(event, hub))
        removeManualHub(hub.host, hub.port);
}

void ManualLookupService::onRemoveManualHubEntries(wxThreadEvent& event)
{
    event.Skip();
    StringPayload named;
    if (!readPayload(event, named))
        return;
    const wxString list = application->configReadString(kManualHubListKey, wxString());
    if (list.empty())
        return;
    // Split by the same function as the list, so that both sides compare alike. The comparison is
    // exact: "hub:1" does not remove "Hub:1".
    const std::vector<wxString> entries = splitManualHubList(named.string);
    wxString kept;
    bool removed = false;
    // Rebuilds the list from what stays: "a:1,,b:2,c:3" without "b:2" becomes "a:1,c:3". Every
    // duplicate of a removed text goes too.
    for (const wxString& listed : splitManualHubList(list)) {
        if (std::find(entries.begin(), entries.end(), listed) != entries.end()) {
            removed = true;
            continue;
        }
        if (listed.empty())
            continue; // tidied away with the removal
        if (!kept.empty())
            kept += ",";
        kept += listed;
    }
    // Without a match nothing is written, so empty entries alone cause no change.
    if (removed)
        application->configWriteString(kManualHubListKey, kept);
}

void ManualLookupService::removeManualHub(const wxString& host, int port)
{
    // The entries that are this hub in any case, removed by their texts as
    // any removal is, so that the hub stays connected while another entry
    // still dials it.
    const wxString hub = wxString::Format("%s:%d", host, port);
    // Can hold several spellings of one hub: with "Hub:1,hub:1" listed, a call for "HUB" and 1
    // collects both.
    std::vector<wxString> named;
    for (const wxString& listed : splitManualHubList(application->configReadString(kManualHubListKey, wxString()))) {
        if (listed.IsSameAs(hub, false))
            named.push_back(listed);
    }
    removeManualHubEntries(named);
}

// First collects the hubs that the remaining entries still name, then keeps the removed ones not
// among them. With "a:1" and "b:2" removed from "A:1,b:2,c:3", only b:2 is returned, as "A:1"
// still names the first.
std::vector<ManualLookupService::Hub> ManualLookupService::hubsNamedOnlyBy(const std::vector<wxString>& removed,
                                                                           const wxString& list)
{
    // The list may still hold the removed entries: whichever handler of the
    // removal runs first, the answer is the same.
    std::vector<Hub> left;
    for (const wxString& listed : splitManualHubList(list)) {
        Hub hub;
        if (std::find(removed.begin(), removed.end(), listed) == removed.end() && readEntry(listed, hub.host, hub.port))
            left.push_back(hub);
    }
    std::vector<Hub> alone;
    for (const wxString& entry : removed) {
        Hub hub;
        // An entry that names no hub has none to disconnect.
        if (!readEntry(entry, hub.host, hub.port))
            continue;
        // A host in other letters is the same hub, as the connection manager
        // compares them.
        const auto sameHub = [&](const Hub& other) {
            return other.port == hub.port && other.host.IsSameAs(hub.host, false);
        };
        // The second test drops repeats, such as "B:2" after "b:2".
        if (std::none_of(left.begin(), left.end(), sameHub) && std::none_of(alone.begin(), alone.end(), sameHub))
            alone.push_back(hub);
    }
    return alone;
}

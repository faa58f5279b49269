/*
 * Answers IPC requests by running their commands in wxTheApp's event handlers while the asking
 * thread waits. processRequest lists a request in pending, posts it as an event and blocks;
 * handleIPCRequest claims it, runs the command and sets the answer. If the request then carries a
 * ListenFor, the thread waits a second time, until a device or acknowledgement event signals it,
 * the time runs out or the server stops. pendingMutex is taken before a request's own mutex, and
 * listMutex before a waiter's. stop unbinds the handlers first, then wakes the blocked threads.
 */
#include "ipc/IPCServer.h"

#include "foundation/TextNumbers.h"
#include "foundation/ThreadEvents.h"

#include <wx/app.h>

#include <chrono>
#include <memory>

IPCEngine::~IPCEngine() = default;

// With this answer parseDeviceAddress refuses every address given as a bare number.
bool IPCEngine::knowsConnection(uint16_t)
{
    return false;
}

bool IPCEngine::knowsHubAt(const wxString&, int)
{
    return false;
}

bool IPCEngine::knowsHubSerial(const wxString&)
{
    return false;
}

wxString IPCEngine::getServerInfo(const wxString&)
{
    return wxString();
}

wxString IPCEngine::getDeviceInfo(uint32_t, uint16_t)
{
    return wxString();
}

wxString IPCEngine::listDevices()
{
    return wxString();
}

wxString IPCEngine::getClientStateXml()
{
    return "<state/>\n";
}

namespace {

bool isTrimmed(wxUniChar c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Whole text a decimal number without a sign, nothing else around it.
bool readUnsigned64(const wxString& text, uint64_t& value)
{
    int64_t number = 0;
    // The first character is tested here because the number passes through a signed type: -1 would
    // come out of the cast as 18446744073709551615.
    if (text.empty() || text[0] < '0' || text[0] > '9' || !readWholeNumber(text.utf8_string(), number))
        return false;
    value = static_cast<uint64_t>(number);
    return true;
}

// Every request gets its own number, across servers too.
std::atomic<uint64_t> nextRequestId{1};

constexpr auto waiterTimeout = std::chrono::milliseconds(3000);

} // namespace

// ---------------------------------------------------------------------------

wxString IPCRequest::trim(const wxString& text)
{
    size_t begin = 0;
    size_t end = text.length();
    while (begin < end && isTrimmed(text[begin]))
        ++begin;
    while (end > begin && isTrimmed(text[end - 1]))
        --end;
    return text.Mid(begin, end - begin);
}

std::vector<wxString> IPCRequest::splitFields(const wxString& text)
{
    std::vector<wxString> fields;
    wxString field;
    for (wxUniChar c : text) {
        if (c == ',') {
            fields.push_back(field);
            field.clear();
        } else {
            field += c;
        }
    }
    // Pushed even when empty, so there is always a first field for the constructor to read.
    // "A,,B,," splits into five fields and keeps three: "A", "" and "B".
    fields.push_back(field);
    // Empty fields after the last non-empty one do not count; commas alone
    // still leave one empty field.
    while (fields.size() > 1 && fields.back().empty())
        fields.pop_back();
    return fields;
}

IPCRequest::IPCRequest(const wxString& received)
    : receivedText(received), trimmed(trim(received)), fields(splitFields(trimmed))
{
    // Trimmed once more, since blanks may stand before the first comma: "use ,5" gives "USE".
    // Other fields keep their blanks and case.
    commandName = trim(fields.front()).Upper();
}

wxString IPCRequest::argument(size_t n) const
{
    // A missing field and an empty one look the same to the caller.
    return n < fields.size() ? fields[n] : wxString();
}

// Keeps later commas, which the split fields lose: for "SET,1,a,b" and n = 2 the position goes
// from 0 to 4 to 6, and "a,b" is returned. With fewer than n commas the result is empty.
wxString IPCRequest::restAfterComma(size_t n) const
{
    size_t position = 0;
    for (size_t seen = 0; seen < n; ++seen) {
        const size_t comma = trimmed.find(',', position);
        if (comma == wxString::npos)
            return wxString();
        position = comma + 1;
    }
    return trimmed.Mid(position);
}

// ---------------------------------------------------------------------------

IPCServer::IPCServer(Application* app, bool isService, IPCEngine* engine)
    : isService(isService), app(app), engine(engine)
{
    bindEvents();
}

IPCServer::~IPCServer()
{
    unbindEvents();
}

void IPCServer::bindEvents()
{
    // Without an application object bound stays false, so a later call can still bind.
    if (bound || wxTheApp == nullptr)
        return;
    wxTheApp->Bind(wxEVT_THREAD, &IPCServer::handleDeviceEvent, this, EVT_DEVICE_STATE);
    wxTheApp->Bind(wxEVT_THREAD, &IPCServer::handleIPCRequest, this, EVT_IPC_REQUEST);
    wxTheApp->Bind(wxEVT_THREAD, &IPCServer::handleListReverseClientsAck, this, EVT_LIST_REVERSE_CLIENTS_ACK);
    bound = true;
}

void IPCServer::unbindEvents()
{
    if (!bound || wxTheApp == nullptr)
        return;
    // Unbind finds a handler only by the same event type, method, object and id, so these calls
    // must mirror bindEvents.
    wxTheApp->Unbind(wxEVT_THREAD, &IPCServer::handleDeviceEvent, this, EVT_DEVICE_STATE);
    wxTheApp->Unbind(wxEVT_THREAD, &IPCServer::handleIPCRequest, this, EVT_IPC_REQUEST);
    wxTheApp->Unbind(wxEVT_THREAD, &IPCServer::handleListReverseClientsAck, this, EVT_LIST_REVERSE_CLIENTS_ACK);
    bound = false;
}

void IPCServer::stop()
{
    unbindEvents();
    releaseWaitingRequests();
}

void IPCServer::releaseWaitingRequests()
{
    {
        // Under pendingMutex, so that no request registers after the flag.
        std::lock_guard<std::mutex> lock(pendingMutex);
        stopFlag = true;
        // The handler is unbound and this is the main thread: nothing else
        // can set done any more, so each request ends here or has ended.
        for (const auto& entry : pending) {
            SyncClass* sync = entry.first;
            std::lock_guard<std::mutex> syncLock(sync->mutex);
            if (!sync->done) {
                sync->answer = "FAILED";
                sync->done = true;
                sync->condition.notify_all();
            }
        }
    }
    std::lock_guard<std::mutex> lock(listMutex);
    for (ListenFor* waiter : listeners) {
        // Going through the waiter's mutex after stopFlag is set leaves no gap: its thread is
        // either waiting already and gets woken, or has yet to test the flag and sees it.
        std::lock_guard<std::mutex> waiterLock(waiter->mutex);
        waiter->condition.notify_all();
    }
}

// Must not be called on the thread that handles wxTheApp's events: it blocks until a handler
// there, or stop, sets done.
wxString IPCServer::processRequest(const wxString& request)
{
    auto sync = std::make_unique<SyncClass>();
    sync->requestId = nextRequestId++;
    {
        std::lock_guard<std::mutex> lock(pendingMutex);
        if (stopFlag)
            return "FAILED";
        pending.emplace(sync.get(), sync->requestId);
    }

    wxString answer;
    ListenFor* waiter = nullptr;
    {
        // Held from before the event is queued until the wait begins, so
        // the main thread's answer cannot come before the wait.
        std::unique_lock<std::mutex> lock(sync->mutex);
        postPayloadEvent(EVT_IPC_REQUEST, IPCRequestPayload(sync.get(), request, sync->requestId));
        sync->condition.wait(lock, [&] { return sync->done; });
        answer = sync->answer;
        waiter = sync->listenFor;
    }

    if (waiter != nullptr) {
        bool signalled = false;
        {
            std::unique_lock<std::mutex> lock(waiter->mutex);
            while (!waiter->signalled && !stopFlag) {
                // A wake-up that is not the time-out waits a fresh 3000 ms.
                if (waiter->condition.wait_for(lock, waiterTimeout) == std::cv_status::timeout)
                    break;
            }
            // Read again after a time-out, as a signal may have come while the thread was
            // regaining the mutex. Unsignalled, the waiter's result replaces the answer;
            // signalled, a key waiter gives its ackText and a device waiter leaves the command's
            // answer as it is.
            signalled = waiter->signalled;
            if (!signalled)
                answer = waiter->result;
            else if (waiter->useAckText)
                answer = waiter->ackText;
        }
        // The waiter's mutex is free by now: removeListenFor takes listMutex, which the handlers
        // take before a waiter's mutex, and then destroys the waiter.
        removeListenFor(waiter);
    }

    // sync is destroyed after this lock, so the entry is gone before the memory it points to.
    std::lock_guard<std::mutex> lock(pendingMutex);
    pending.erase(sync.get());
    return answer;
}

SyncClass* IPCServer::claimRequest(const IPCRequestPayload& payload)
{
    std::lock_guard<std::mutex> lock(pendingMutex);
    const auto found = pending.find(payload.sync);
    // An event can outlive its request, and a new request may get the same address. If request 7
    // is gone and request 8 sits in its place, the late event finds 8 and is dropped. The
    // payload's pointer is only compared, not followed.
    if (found == pending.end() || found->second != payload.requestId)
        return nullptr;
    return found->first;
}

void IPCServer::handleIPCRequest(wxThreadEvent& event)
{
    IPCRequestPayload payload;
    if (!readPayload(event, payload))
        return;
    SyncClass* sync = claimRequest(payload);
    if (sync == nullptr)
        return;
    {
        std::lock_guard<std::mutex> lock(sync->mutex);
        if (sync->done)
            return;
    }
    // Runs without the request's mutex; sync stays alive because its thread does not go on before
    // done is set.
    const wxString answer = runCommand(IPCRequest(payload.request), *sync);
    std::lock_guard<std::mutex> lock(sync->mutex);
    sync->answer = answer;
    sync->done = true;
    // Notified with the mutex still held, so the woken thread cannot go on to destroy sync during
    // this call.
    sync->condition.notify_all();
}

wxString IPCServer::runCommand(const IPCRequest& request, SyncClass& sync)
{
    const Command command = findCommand(request.command());
    if (command == nullptr)
        return unknownRequestAnswer(request);
    return (this->*command)(request, sync);
}

wxString IPCServer::unknownRequestAnswer(const IPCRequest& request)
{
    // Quotes the text as it came, before trimming and upper-casing.
    return "ERROR: Unknown IPC request \"" + request.received() + "\"";
}

void IPCServer::handleDeviceEvent(wxThreadEvent& event)
{
    // Skipped so that other handlers of the same event get it too.
    event.Skip();
    DeviceEvent device;
    if (!readPayload(event, device))
        return;
    const bool inUse = (device.state & 0x2) != 0;
    const bool inUseHere = inUse && device.connectionUUID == device.boundConnectionUUID;
    std::lock_guard<std::mutex> lock(listMutex);
    for (ListenFor* waiter : listeners) {
        // Key waiters have address and connection 0 too: never theirs.
        if (waiter->useAckText || waiter->address != device.address || waiter->connectionId != device.connectionId)
            continue;
        // Kind 0 waits until the device is in use under the bound UUID, kind 1 until it is not in
        // use. A device in use under another UUID signals neither, and such waiters run into their
        // time-out.
        const bool matches = inUse ? (waiter->kind == 0 && inUseHere) : waiter->kind == 1;
        if (!matches)
            continue;
        std::lock_guard<std::mutex> waiterLock(waiter->mutex);
        waiter->signalled = true;
        waiter->condition.notify_all();
    }
}

void IPCServer::handleListReverseClientsAck(wxThreadEvent& event)
{
    event.Skip();
    ListReverseClientsAckPayload ack;
    if (!readPayload(event, ack))
        return;
    std::lock_guard<std::mutex> lock(listMutex);
    for (ListenFor* waiter : listeners) {
        // Device waiters have an empty key: an empty serial is not theirs.
        if (!waiter->useAckText || waiter->key != ack.serverSerial)
            continue;
        waiter->ackText = ack.clients;
        std::lock_guard<std::mutex> waiterLock(waiter->mutex);
        waiter->signalled = true;
        waiter->condition.notify_all();
    }
}

ListenFor* IPCServer::addListenFor(uint32_t address, uint16_t connectionId, int kind)
{
    auto* waiter = new ListenFor;
    waiter->address = address;
    waiter->connectionId = connectionId;
    waiter->kind = kind;
    // Listed only when filled in, since handlers compare these fields as soon as they find the
    // waiter. It belongs to the list's user until removeListenFor deletes it.
    std::lock_guard<std::mutex> lock(listMutex);
    listeners.push_back(waiter);
    return waiter;
}

ListenFor* IPCServer::addListenFor(const wxString& key)
{
    auto* waiter = new ListenFor;
    waiter->key = key;
    waiter->useAckText = true;
    std::lock_guard<std::mutex> lock(listMutex);
    listeners.push_back(waiter);
    return waiter;
}

void IPCServer::removeListenFor(ListenFor* waiter)
{
    {
        std::lock_guard<std::mutex> lock(listMutex);
        for (auto it = listeners.begin(); it != listeners.end(); ++it) {
            if (*it == waiter) {
                listeners.erase(it);
                break;
            }
        }
    }
    // Handlers hold listMutex for their whole scan, so once the entry is erased none of them still
    // uses the waiter.
    delete waiter;
}

// Numbers are never cut to their fields: cut, a number too large would name
// another, real device.
bool IPCServer::parseDeviceAddress(const wxString& text, uint32_t& address, uint16_t& connectionId)
{
    if (engine == nullptr)
        return false;
    // The last point divides host and address, as a host name may have points itself:
    // "hub.local.17" is address 17 at "hub.local".
    const size_t point = text.rfind('.');
    uint64_t number = 0;
    if (point == wxString::npos) {
        // A bare number holds the connection above bit 31 and the address below: 12884901905 is
        // connection 3, address 17. Anything beyond 48 bits is refused.
        if (!readUnsigned64(text, number) || (number >> 48) != 0)
            return false;
        const auto id = static_cast<uint16_t>(number >> 32);
        if (!engine->knowsConnection(id))
            return false;
        address = static_cast<uint32_t>(number);
        connectionId = id;
        return true;
    }
    const wxString host = text.Left(point);
    if (!readUnsigned64(text.Mid(point + 1), number) || number > 0xffffffffu || host.empty())
        return false;
    const int id = engine->findConnectionIdByHostname(host);
    // Checked before the cast, which would turn 65539 into connection 3.
    if (id < 0 || id > 0xffff)
        return false;
    // The results are written only after the last check, so a refused text leaves the caller's
    // values untouched.
    address = static_cast<uint32_t>(number);
    connectionId = static_cast<uint16_t>(id);
    return true;
}

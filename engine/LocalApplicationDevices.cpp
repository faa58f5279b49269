// The engine's picture of hubs and devices and what it does with devices:
// the connection and device records, using and stopping devices with the
// client hooks, the bind and unbind acknowledgements, the auto-use rules and
// the device passwords. Everything here runs on the main thread.
#include "engine/LocalApplication.h"

#include "connection/PasswordPrompt.h"
#include "engine/ClientHook.h"
#include "engine/ConfigFile.h"
#include "foundation/ThreadEvents.h"
#include "foundation/Translation.h"

#include <wx/log.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>

namespace {

// Per device, the fingerprint of a saved password that the hub refused.
const char* const kRefusedPasswordsKey = "/General/RefusedPresavedPasswords";

// The state is a bit mask, so a connection that is still connecting counts as live too, and what
// is queued for its devices is kept.
bool isLive(int32_t state)
{
    return (state & (CONN_STATE_CONNECTED | CONN_STATE_CONNECTING)) != 0;
}

// The template with its "%s" filled in order; other "%" stay as they are
// and the values are never read as formats.
wxString fillPlaceholders(const wxString& text, std::initializer_list<wxString> values)
{
    // Values and placeholders need not match in number: "A %s B %s" with the single value "x"
    // gives "A x B %s", and surplus values are dropped.
    wxString out;
    auto value = values.begin();
    size_t at = 0;
    for (;;) {
        const size_t found = text.find("%s", at);
        if (found == wxString::npos || value == values.end()) {
            out << text.Mid(at);
            return out;
        }
        out << text.Mid(at, found - at) << *value++;
        // The search goes on behind the placeholder in the template, never in the output, so a
        // value that itself holds "%s" is not filled again.
        at = found + 2;
    }
}

void postMessageBox(const wxString& text, int64_t style)
{
    postPayloadEvent(EVT_DISPLAY_COALESCABLE_MESSAGE_BOX, MessageBoxEvent(text, style));
}

// The message has a place for a detail; filling it with an empty string keeps a bare "%s" from
// showing in the box.
wxString errorUsingDeviceText()
{
    return fillPlaceholders(translate("ERROR_USING_DEVICE"), {wxString()});
}

// The command in the C library's multibyte encoding; UTF-8 when it cannot
// be written there, rather than losing it.
std::string commandBytes(const wxString& command)
{
    // A failed conversion yields an empty buffer. Length 0 for a command that is not empty is
    // therefore the sign to fall back to UTF-8, while an empty command is returned as it is.
    const wxScopedCharBuffer local = command.mb_str(wxConvLibc);
    if (local.length() > 0 || command.empty())
        return std::string(local.data(), local.length());
    return command.utf8_string();
}

// Works for any list whose entries carry a connectionId, so the address lists and the pending
// passwords share it.
template <class Entry>
void purgeConnection(std::list<Entry>& list, uint16_t connectionId)
{
    list.remove_if([&](const Entry& entry) { return entry.connectionId == connectionId; });
}

} // namespace

// --- records ------------------------------------------------------------------

wxString LocalApplication::qualifiedServerKey(const wxString& serverName, const wxString& serverSerial,
                                              const wxString& interfaceName) const
{
    // Rules, hooks and saved passwords are filed under this key. Building it in one place, with
    // the same two qualify settings, lets a key written by one handler be found by another.
    return makeQualifiedServerKey(serverName, serverSerial, interfaceName, qualifyByName, qualifyByInterface);
}

wxString LocalApplication::qualifiedServerKey(const ConnectionEvent& connection) const
{
    return qualifiedServerKey(connection.serverName, connection.serverSerial, connection.interfaceName);
}

// A record that has no info yet is treated as missing, so callers may dereference record->info
// without a check of their own. The pointer leads into the shared map and is used under
// connectionsMutex.
ConnectionState* LocalApplication::findRecord(uint16_t connectionId)
{
    const auto found = connections.find(connectionId);
    return found != connections.end() && found->second->info ? found->second.get() : nullptr;
}

// The record is handed out even when the device is not found, and handleBindAckFailed relies on
// that. The other way round, a device that is found implies a record with info.
const DeviceEvent* LocalApplication::findDevice(uint32_t address, uint16_t connectionId, ConnectionState** record)
{
    ConnectionState* found = findRecord(connectionId);
    if (record != nullptr)
        *record = found;
    return found != nullptr ? found->findDevice(address, connectionId) : nullptr;
}

bool LocalApplication::belongsToThisClient(const DeviceEvent& device)
{
    // A device is this client's when the connection it is bound through is the very one that
    // reported it.
    return device.boundConnectionUUID == device.connectionUUID;
}

// Finds and removes in one step, so an entry works as a one-time ticket. Only the first match
// goes: a device queued twice can be taken twice.
bool LocalApplication::takeListEntry(std::list<QualifiedAddressPayload>& list, uint32_t address,
                                     uint16_t connectionId)
{
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->address == address && it->connectionId == connectionId) {
            list.erase(it);
            return true;
        }
    }
    return false;
}

void LocalApplication::handleConnectionEvent(wxThreadEvent& event)
{
    // Skipped before anything can return, so that other handlers see the event even when the
    // payload cannot be read here.
    event.Skip();
    ConnectionEvent connection;
    if (!readPayload(event, connection))
        return;
    std::lock_guard<std::mutex> lock(connectionsMutex);
    applyConnectionEvent(connections, connection);
    // A closed connection takes what was waiting for its devices with it,
    // also when it never had a record.
    if (!isLive(connection.state)) {
        purgeConnection(reuseList, connection.connectionId);
        purgeConnection(kickedOffList, connection.connectionId);
        purgeConnection(pendingPasswords, connection.connectionId);
        // The map is keyed by connection id and then address, so first.first is the connection.
        // Erasing hands back the next iterator, since the erased one may not be advanced.
        for (auto it = sentPasswords.begin(); it != sentPasswords.end();)
            it = it->first.first == connection.connectionId ? sentPasswords.erase(it) : std::next(it);
    }
}

void LocalApplication::handleDeviceEvent(wxThreadEvent& event)
{
    event.Skip();
    DeviceEvent device;
    if (!readPayload(event, device))
        return;
    std::lock_guard<std::mutex> lock(connectionsMutex);
    // Without a record there is no server key to look up rules by, so the event of an unknown
    // connection is left out altogether.
    ConnectionState* record = findRecord(device.connectionId);
    if (record == nullptr)
        return;
    applyDeviceEvent(connections, device);
    // State 1 goes on to the rules, state 3 only drops a waiting reuse request because the device
    // is already taken, and states 0 and 2 end here.
    if ((device.state & 1) == 0)
        return;
    if ((device.state & 2) != 0) {
        takeListEntry(reuseList, device.address, device.connectionId);
        return;
    }
    const wxString key = qualifiedServerKey(*record->info);
    bool covered = false;
    // The rule is read on the left of ||, so all five are looked up even after one was on; a
    // single one is enough to cover the device.
    for (AutoUseRule rule :
         {AutoUseRule::DevicePort, AutoUseRule::Device, AutoUseRule::Port, AutoUseRule::Hub, AutoUseRule::All})
        covered = autoUseRuleOn(autoUseRuleKey(rule, key, device.idProduct, device.idVendor, device.address)) || covered;
    if (covered) {
        // A configured delay comes first and applies to every covered device. Only with a delay of
        // 0 is kickedOffList asked, and a device this client was just kicked off then waits 3
        // seconds instead of being grabbed back at once.
        const int delay = readDelaySeconds(configReadString("/General/AutoUseDelaySec", "0"));
        if (delay != 0)
            scheduleDelayedUse(device.address, device.connectionId, delay);
        else if (takeListEntry(kickedOffList, device.address, device.connectionId))
            scheduleDelayedUse(device.address, device.connectionId, 3);
        else
            postPayloadEvent(EVT_USE_DEVICE, QualifiedAddressPayload(device.address, device.connectionId));
        return;
    }
    // No rule covers the device, but its reuse was asked for earlier. Taking the entry makes this
    // happen once: the next event for the same device finds nothing.
    if (takeListEntry(reuseList, device.address, device.connectionId))
        postPayloadEvent(EVT_USE_DEVICE, QualifiedAddressPayload(device.address, device.connectionId));
}

void LocalApplication::handleDeviceComPort(wxThreadEvent& event)
{
    event.Skip();
    AddressConnIdStringPayload port;
    if (!readPayload(event, port))
        return;
    std::lock_guard<std::mutex> lock(connectionsMutex);
    applyComPort(connections, port);
}

void LocalApplication::scheduleAfter(std::chrono::milliseconds delay, std::function<void()> action)
{
    delayTimer.schedule(delay, std::move(action));
}

// The action keeps plain numbers and no pointer to the device, whose record may be gone when the
// timer fires. handleUseDevice looks the device up again and drops the request if it has vanished.
void LocalApplication::scheduleDelayedUse(uint32_t address, uint16_t connectionId, int seconds)
{
    scheduleAfter(std::chrono::seconds(seconds), [address, connectionId] {
        postPayloadEvent(EVT_USE_DEVICE, QualifiedAddressPayload(address, connectionId));
    });
}

// --- using and stopping -------------------------------------------------------

void LocalApplication::executeClientHook(const wxString& key, const wxString& command)
{
    // Comes back only when the command has ended, failed to start or was stopped at the time
    // limit, so whatever the caller does next waits for the hook.
    const HookOutcome outcome = runHookCommand(commandBytes(command), hookTimeLimit);
    // The limit is counted in milliseconds and shown in seconds: a count of 1500 is logged as 1.5
    // s.
    if (outcome.timedOut)
        wxLogMessage("%s", wxString::Format("Client hook %s did not end within %g s and was stopped", key,
                                            static_cast<double>(hookTimeLimit.count()) / 1000.0));
    else if (outcome.rawStatus < 0 && outcome.startError != 0)
        wxLogMessage("%s", wxString::Format("Client hook %s could not be started, error %d (%s)", key,
                                            outcome.startError, wxString::FromUTF8(strerror(outcome.startError))));
    // Logged in every case, also after one of the messages above. The text is passed through "%s",
    // so a percent sign in the command is not read as a format.
    wxLogMessage("%s", "Executed " + key + " \"" + command + "\" returned " +
                           wxString::Format("%d", outcome.rawStatus));
}

// The keys are tried in the order clientHookKeys gives them, and those without a configured
// command are passed over. With everyShape all configured hooks run, as before a bind; otherwise
// the first one found ends the search, as at the three other moments.
void LocalApplication::runClientHooks(HookMoment moment, const DeviceEvent& device, const wxString& serverKey,
                                      bool everyShape)
{
    for (const wxString& key : clientHookKeys(moment, device.idVendor, device.idProduct, device.address, serverKey)) {
        wxString command;
        if (!configReadString(key, command))
            continue;
        executeClientHook(key, command);
        if (!everyShape)
            return;
    }
}

// Covers the wide rules as well: stopping one device under a hub rule or the rule for all switches
// that rule off for the other devices too. Rules that are not on are left unwritten.
void LocalApplication::switchOffAutoUseRules(const wxString& serverName, const wxString& serverSerial,
                                             const wxString& interfaceName, uint16_t idProduct, uint16_t idVendor,
                                             uint32_t address)
{
    const wxString key = qualifiedServerKey(serverName, serverSerial, interfaceName);
    for (AutoUseRule rule :
         {AutoUseRule::DevicePort, AutoUseRule::Device, AutoUseRule::Port, AutoUseRule::Hub, AutoUseRule::All}) {
        const wxString ruleKey = autoUseRuleKey(rule, key, idProduct, idVendor, address);
        if (autoUseRuleOn(ruleKey))
            writeAutoUseRule(ruleKey, "0");
    }
}

void LocalApplication::handleUseDevice(wxThreadEvent& event)
{
    QualifiedAddressPayload request;
    if (!readPayload(event, request))
        return;
    // The driver is loaded on demand and asked for again afterwards, because only the second check
    // tells whether loading worked. This comes before connectionsMutex is taken, so loading does
    // not hold up the records.
    if (getClientDriver() == nullptr)
        loadClientDriver(); // tells the user itself when it fails
    if (getClientDriver() == nullptr)
        return;
    std::lock_guard<std::mutex> lock(connectionsMutex);
    ConnectionState* record = nullptr;
    const DeviceEvent* device = findDevice(request.address, request.connectionId, &record);
    if (device == nullptr)
        return;
    // The hooks must have finished before the bind is requested, hence the order of these two
    // lines. The device pointer is valid here because the lock is still held.
    runClientHooks(HookMoment::BeforeBind, *device, qualifiedServerKey(*record->info), true);
    postPayloadEvent(EVT_PERFORM_USE_DEVICE, request);
}

// This client's own device is released for anyone who asks. For a foreign device, or one no longer
// listed, the request goes on only in admin or service mode.
void LocalApplication::handleStopUsingDevice(wxThreadEvent& event)
{
    QualifiedAddressPayload request;
    if (!readPayload(event, request))
        return;
    std::lock_guard<std::mutex> lock(connectionsMutex);
    ConnectionState* record = nullptr;
    const DeviceEvent* device = findDevice(request.address, request.connectionId, &record);
    if (device != nullptr && belongsToThisClient(*device)) {
        // A rule that is still on would take the released device straight back.
        switchOffAutoUseRules(record->info->serverName, device->serverSerial, record->info->interfaceName,
                              device->idProduct, device->idVendor, device->address);
    } else if (!adminMode && !serviceMode) {
        return;
    }
    // In admin or service mode the device may be unknown. There is then nothing to build hook keys
    // from, so the hooks are left out and only the request is posted.
    if (device != nullptr)
        runClientHooks(HookMoment::BeforeUnbind, *device, qualifiedServerKey(*record->info), false);
    postPayloadEvent(EVT_PERFORM_STOP_USING_DEVICE, request);
}

void LocalApplication::handleReuseDeviceLater(wxThreadEvent& event)
{
    QualifiedAddressPayload device;
    if (!readPayload(event, device))
        return;
    std::lock_guard<std::mutex> lock(connectionsMutex);
    // The entry waits until handleDeviceEvent sees the device free again, or until its connection
    // closes and purges it.
    reuseList.push_back(device);
}

// Goes by the server alone: devices are not checked for belonging to this client, unlike in
// handleStopUsingAll.
void LocalApplication::handleStopUsingAllOnServer(wxThreadEvent& event)
{
    StringPayload spec;
    if (!readPayload(event, spec))
        return;
    std::lock_guard<std::mutex> lock(connectionsMutex);
    for (const auto& entry : connections) {
        const ConnectionState& record = *entry.second;
        if (!record.info || !matchesServerSpec(spec.string, *record.info))
            continue;
        for (const DeviceEvent& device : record.devices) {
            // The mask 5 accepts a device with bit 1 or bit 4 set, so state 4 is included here
            // although handleStopUsingAll, which tests bit 1 alone, would pass it over.
            if ((device.state & 5) != 0)
                postPayloadEvent(EVT_PERFORM_STOP_USING_DEVICE, QualifiedAddressPayload(device.address, entry.first));
        }
    }
}

// Posts the final request directly instead of going through handleStopUsingDevice, so this path
// neither switches auto-use rules off nor runs the hooks that precede an unbind.
void LocalApplication::handleStopUsingAll(wxThreadEvent&)
{
    std::lock_guard<std::mutex> lock(connectionsMutex);
    for (const auto& entry : connections) {
        for (const DeviceEvent& device : entry.second->devices) {
            if ((device.state & 1) != 0 && belongsToThisClient(device))
                postPayloadEvent(EVT_PERFORM_STOP_USING_DEVICE, QualifiedAddressPayload(device.address, entry.first));
        }
    }
}

// --- bind and unbind acknowledgements ------------------------------------------

void LocalApplication::handleBindAck(wxThreadEvent& event)
{
    BindAckEvent ack;
    if (!readPayload(event, ack))
        return;
    if (ack.result == 0)
        handleBindAckSucceeded(ack);
    else
        handleBindAckFailed(ack);
}

// Works in two stages. Under the lock it settles what to do: retry, switch rules off or pick a
// saved password. With the lock released it schedules the retry or tells the user, using only the
// copies made before.
void LocalApplication::handleBindAckFailed(const BindAckEvent& ack)
{
    // Address 0 names no device, so there is no rule or password to look at and only the general
    // error is left.
    if (ack.address == 0) {
        postMessageBox(errorUsingDeviceText(), MESSAGE_STYLE_ERROR);
        return;
    }
    const bool passwordAsked = ack.result == 6 || ack.result == 7;
    // These locals carry the decision out of the locked block; the device and record pointers must
    // not be used after it ends.
    bool retried = false;
    bool hubOrAllOn = false;
    wxString savedPassword;
    wxString host;
    wxString product;
    {
        std::lock_guard<std::mutex> lock(connectionsMutex);
        ConnectionState* record = nullptr;
        const DeviceEvent* device = findDevice(ack.address, ack.connectionId, &record);
        // Read from the record in hand: the look-up by connection id would
        // take connectionsMutex a second time. A password the hub has just
        // refused (7) is never sent again: the user is asked for another,
        // and a saved one stays unsent at later uses and retries too.
        if (record != nullptr && ack.result == 7)
            noteRefusedPassword(qualifiedServerKey(*record->info), ack.address, ack.connectionId);
        else if (record != nullptr && ack.result == 6)
            savedPassword = sendableSavedPassword(qualifiedServerKey(*record->info), ack.address, ack.connectionId);
        if (device != nullptr) {
            const ConnectionEvent& info = *record->info;
            const wxString key = qualifiedServerKey(info);
            host = info.host;
            product = device->product;
            // Builds the key of one rule for this device. The five rules are read before any is
            // rewritten, so the flags show what was on when the bind failed.
            const auto ruleKey = [&](AutoUseRule rule) {
                return autoUseRuleKey(rule, key, device->idProduct, device->idVendor, ack.address);
            };
            const bool allOn = autoUseRuleOn(ruleKey(AutoUseRule::All));
            const bool hubOn = autoUseRuleOn(ruleKey(AutoUseRule::Hub));
            const bool devicePortOn = autoUseRuleOn(ruleKey(AutoUseRule::DevicePort));
            const bool deviceOn = autoUseRuleOn(ruleKey(AutoUseRule::Device));
            const bool portOn = autoUseRuleOn(ruleKey(AutoUseRule::Port));
            hubOrAllOn = hubOn || allOn;
            const bool covered = allOn || hubOn || devicePortOn || deviceOn || portOn;
            // The rules stay untouched when a saved password can still answer the hub. With result
            // 7 savedPassword is never filled, so a refused password comes in here if a rule
            // covers the device.
            if (covered && !(passwordAsked && !savedPassword.empty())) {
                const wxString line = wxString::Format(
                    "Retrying to use device at address %u on server %s (%s:%u), the previous bind failed with an "
                    "error (see server log)",
                    static_cast<unsigned>(ack.address), info.serverName, info.host, static_cast<unsigned>(info.port));
                // Result 1 is retried whatever the settings say. Other failures are retried only
                // with KeepAutoUse; without it the rules are switched off, or the next device
                // event would start the same failing bind again.
                if (ack.result == 1) {
                    retried = true;
                    wxLogMessage("%s", line);
                } else if (configReadBool("/General/KeepAutoUse", false)) {
                    retried = true;
                    wxLogMessage("%s", "(User/Pass failed) " + line);
                } else {
                    // With result 4 the rules for the hub and for all stay on, since they cover
                    // other devices as well; only the three rules tied to this device or port are
                    // cleared.
                    if (ack.result != 4) {
                        writeAutoUseRule(ruleKey(AutoUseRule::All), "0");
                        writeAutoUseRule(ruleKey(AutoUseRule::Hub), "0");
                    }
                    writeAutoUseRule(ruleKey(AutoUseRule::DevicePort), "0");
                    writeAutoUseRule(ruleKey(AutoUseRule::Device), "0");
                    writeAutoUseRule(ruleKey(AutoUseRule::Port), "0");
                }
            }
        }
    }
    if (retried) {
        int delay = readDelaySeconds(configReadString("/General/RetryAutoUseDelaySec", "2"));
        // A retry is never immediate: a configured 0 becomes 2, since a bind that keeps failing
        // would otherwise be repeated without a pause.
        if (delay == 0)
            delay = 2;
        scheduleDelayedUse(ack.address, ack.connectionId, delay);
        // A scheduled retry ends the handling, so neither a message box nor a password request
        // appears for this failure.
        return;
    }
    switch (ack.result) {
    case 1:
        postMessageBox(errorUsingDeviceText(), MESSAGE_STYLE_ERROR);
        break;
    case 4:
        // Under a hub or all rule the refusal is only logged, so a hub full of devices this user
        // may not use does not raise a box for each one.
        if (hubOrAllOn)
            wxLogMessage("%s", fillPlaceholders(translate("UNAUTHORIZED_AUTO_USE_HUB_DEVICE"), {host, product}));
        else
            postMessageBox(translate("NOT_AUTHORIZED"), MESSAGE_STYLE_ERROR);
        break;
    case 6:
    case 7:
        // Only result 6 can arrive with a saved password. For 7 the request carries true, which
        // tells the prompt that the previous password was refused.
        if (!savedPassword.empty()) {
            postPayloadEvent(EVT_SEND_DEVICE_PASSWORD,
                             AddressConnIdStringPayload(ack.address, ack.connectionId, savedPassword));
            wxLogMessage("Sending presaved password for device %u on connection %u",
                         static_cast<unsigned>(ack.address), static_cast<unsigned>(ack.connectionId));
        } else {
            postPayloadEvent(EVT_REQUEST_DEVICE_PASSWORD,
                             RequestDevicePasswordPayload(ack.address, ack.connectionId, ack.result == 7));
        }
        break;
    // Other results show nothing to the user; any change to the rules has been made above.
    default:
        break;
    }
}

// A successful bind is the proof that a password was right, so only here does a pending password
// move into the saved list and a noted refusal get withdrawn.
void LocalApplication::handleBindAckSucceeded(const BindAckEvent& ack)
{
    if (ack.address == 0)
        return;
    std::lock_guard<std::mutex> lock(connectionsMutex);
    ConnectionState* record = nullptr;
    const DeviceEvent* device = findDevice(ack.address, ack.connectionId, &record);
    if (device != nullptr)
        runClientHooks(HookMoment::AfterBind, *device, qualifiedServerKey(*record->info), false);
    const auto sent = sentPasswords.find({ack.connectionId, ack.address});
    if (sent != sentPasswords.end()) {
        // The hub took the password: one it refused before is right again.
        if (record != nullptr && !sent->second.empty())
            forgetRefusedPassword(SavedPasswordList::nameOf(qualifiedServerKey(*record->info), ack.address),
                                  sent->second);
        sentPasswords.erase(sent);
    }
    // A pending password was entered with the wish to save it. It is matched by address and
    // connection, of which addPendingPassword keeps one entry at most.
    auto pending = std::find_if(pendingPasswords.begin(), pendingPasswords.end(), [&](const auto& entry) {
        return entry.address == ack.address && entry.connectionId == ack.connectionId;
    });
    if (pending == pendingPasswords.end() || record == nullptr)
        return;
    const wxString key = qualifiedServerKey(*record->info);
    // Without a server key there is no name to save under. The pending entry is still dropped at
    // the end, as it is when a comma rules out saving.
    if (!key.empty()) {
        if (!SavedPasswordList::storable(key) || !SavedPasswordList::storable(pending->string)) {
            wxLogMessage("The password of device %u on %s cannot be saved: a comma in the hub's name or in the "
                         "password has no place in the saved list",
                         static_cast<unsigned>(ack.address), record->info->serverName);
        } else {
            const wxString stored = configReadString("/General/PresavedPasswords", wxString());
            SavedPasswordList list(stored);
            const wxString name = SavedPasswordList::nameOf(key, ack.address);
            list.store(name, pending->string);
            // The configuration is written only if the list really changed. A new password also
            // clears the refusal noted under this name, whatever fingerprint it had.
            if (list.text() != stored) {
                configWriteString("/General/PresavedPasswords", list.text());
                forgetRefusedPassword(name);
            }
        }
    }
    pendingPasswords.erase(pending);
}

void LocalApplication::handleUnbindAck(wxThreadEvent& event)
{
    UnbindAckEvent ack;
    if (!readPayload(event, ack))
        return;
    std::lock_guard<std::mutex> lock(connectionsMutex);
    ConnectionState* record = nullptr;
    const DeviceEvent* device = findDevice(ack.address, ack.connectionId, &record);
    if (device == nullptr)
        return;
    // Status 2 on a device of this client means someone else ended its use. The entry made here is
    // what later gives handleDeviceEvent its 3 second wait.
    if (ack.status == 2 && belongsToThisClient(*device)) {
        wxLogMessage("%s", "You were just kicked off '" + device->product + "'");
        kickedOffList.push_back(QualifiedAddressPayload(ack.address, ack.connectionId));
    }
    // Runs for every unbind of a known device, not only after being kicked off.
    runClientHooks(HookMoment::AfterUnbind, *device, qualifiedServerKey(*record->info), false);
}

// --- auto-use rules -------------------------------------------------------------

bool LocalApplication::autoUseRuleOn(const wxString& key)
{
    wxString value;
    return !key.empty() && configReadString(key, value) && value == "1";
}

// An empty key stands for a rule that has no place in the configuration, so nothing is written for
// it.
void LocalApplication::writeAutoUseRule(const wxString& key, const wxString& value)
{
    if (!key.empty())
        configWriteString(key, value);
}

// Returns the new state, not the old one. An empty key gives false as well, so callers that act on
// true do nothing for it.
bool LocalApplication::flipAutoUseRule(const wxString& key)
{
    if (key.empty())
        return false;
    const bool on = !autoUseRuleOn(key);
    configWriteString(key, on ? "1" : "0");
    return on;
}

// Here a delay of 0 means at once, unlike the retry after a failed bind, which turns 0 into 2.
void LocalApplication::useAfterAutoUseDelay(uint32_t address, uint16_t connectionId)
{
    const int delay = readDelaySeconds(configReadString("/General/AutoUseDelaySec", "0"));
    if (delay != 0)
        scheduleDelayedUse(address, connectionId, delay);
    else
        postPayloadEvent(EVT_USE_DEVICE, QualifiedAddressPayload(address, connectionId));
}

// Switching the rule off ends here: devices in use stay in use. Switching it on reaches the
// devices already listed, which may send no new event that would trigger the rule.
void LocalApplication::handleToggleAutoUseAll(wxThreadEvent&)
{
    if (!flipAutoUseRule("/AutoShare/All"))
        return;
    std::lock_guard<std::mutex> lock(connectionsMutex);
    for (const auto& entry : connections) {
        for (const DeviceEvent& device : entry.second->devices) {
            if ((device.state & 2) == 0)
                useAfterAutoUseDelay(device.address, entry.first);
        }
    }
}

void LocalApplication::handleToggleAutoUseHub(wxThreadEvent& event)
{
    ToggleAutoUsePayload toggle;
    if (!readPayload(event, toggle))
        return;
    // The hub rule depends on the server key alone, so product, vendor and address are passed as
    // 0. The same key then picks the connections, and several to one hub are all served.
    const wxString key = qualifiedServerKey(toggle.serverName, toggle.serverSerial, toggle.serverInterfaceName);
    if (!flipAutoUseRule(autoUseRuleKey(AutoUseRule::Hub, key, 0, 0, 0)))
        return;
    std::lock_guard<std::mutex> lock(connectionsMutex);
    for (const auto& entry : connections) {
        const ConnectionState& record = *entry.second;
        if (!record.info || qualifiedServerKey(*record.info) != key)
            continue;
        for (const DeviceEvent& device : record.devices) {
            if ((device.state & 2) == 0)
                useAfterAutoUseDelay(device.address, entry.first);
        }
    }
}

// The event carries all it needs, so no record is looked up and connectionsMutex is not taken. The
// state tested is the one from when the event was posted.
void LocalApplication::toggleDeviceLevelRule(wxThreadEvent& event, AutoUseRule rule)
{
    ToggleAutoUsePayload toggle;
    if (!readPayload(event, toggle))
        return;
    const wxString key = qualifiedServerKey(toggle.serverName, toggle.serverSerial, toggle.serverInterfaceName);
    if (flipAutoUseRule(autoUseRuleKey(rule, key, toggle.idProduct, toggle.idVendor, toggle.address)) &&
        (toggle.state & 2) == 0)
        useAfterAutoUseDelay(toggle.address, toggle.connectionId);
    // The three device-level rules exclude one another.
    for (AutoUseRule sibling : {AutoUseRule::DevicePort, AutoUseRule::Device, AutoUseRule::Port}) {
        // The siblings are cleared on every toggle, also when the rule itself was just switched
        // off: toggling Device from on to off leaves all three at "0".
        if (sibling != rule)
            writeAutoUseRule(autoUseRuleKey(sibling, key, toggle.idProduct, toggle.idVendor, toggle.address), "0");
    }
}

void LocalApplication::handleToggleAutoUseDevicePort(wxThreadEvent& event)
{
    toggleDeviceLevelRule(event, AutoUseRule::DevicePort);
}

void LocalApplication::handleToggleAutoUseDevice(wxThreadEvent& event)
{
    toggleDeviceLevelRule(event, AutoUseRule::Device);
}

void LocalApplication::handleToggleAutoUsePort(wxThreadEvent& event)
{
    toggleDeviceLevelRule(event, AutoUseRule::Port);
}

// Turns a bare address into the full payload the toggle handlers expect, for callers that know
// only address and connection. An unlisted device is dropped silently.
void LocalApplication::postToggleAutoUse(uint32_t address, uint16_t connectionId, int toggleEventId)
{
    std::lock_guard<std::mutex> lock(connectionsMutex);
    ConnectionState* record = nullptr;
    const DeviceEvent* device = findDevice(address, connectionId, &record);
    if (device == nullptr)
        return;
    ToggleAutoUsePayload toggle;
    // The serial comes from the device's own entry, the name and interface from its connection.
    toggle.serverSerial = device->serverSerial;
    toggle.serverName = record->info->serverName;
    toggle.serverInterfaceName = record->info->interfaceName;
    toggle.idProduct = device->idProduct;
    toggle.idVendor = device->idVendor;
    toggle.address = device->address;
    toggle.connectionId = connectionId;
    toggle.state = device->state;
    postPayloadEvent(toggleEventId, toggle);
}

void LocalApplication::handleAutoUseDevicePortAtAddress(wxThreadEvent& event)
{
    QualifiedAddressPayload device;
    if (readPayload(event, device))
        postToggleAutoUse(device.address, device.connectionId, EVT_TOGGLE_AUTO_USE_DEVICE_PORT);
}

void LocalApplication::handleAutoUseDeviceAtAddress(wxThreadEvent& event)
{
    QualifiedAddressPayload device;
    if (readPayload(event, device))
        postToggleAutoUse(device.address, device.connectionId, EVT_TOGGLE_AUTO_USE_DEVICE);
}

void LocalApplication::handleAutoUsePortAtAddress(wxThreadEvent& event)
{
    QualifiedAddressPayload device;
    if (readPayload(event, device))
        postToggleAutoUse(device.address, device.connectionId, EVT_TOGGLE_AUTO_USE_PORT);
}

// The name arrives as the event's plain string, not as a payload. Case is ignored, and only the
// first matching hub is toggled: a second connection to the same hub would flip the rule straight
// back.
void LocalApplication::handleAutoUseHubByName(wxThreadEvent& event)
{
    const wxString name = event.GetString();
    std::lock_guard<std::mutex> lock(connectionsMutex);
    for (const auto& entry : connections) {
        const ConnectionState& record = *entry.second;
        if (!record.info || record.info->serverName.length() != name.length() ||
            record.info->serverName.CmpNoCase(name) != 0)
            continue;
        ToggleAutoUsePayload toggle;
        toggle.serverSerial = record.info->serverSerial;
        toggle.serverName = record.info->serverName;
        toggle.serverInterfaceName = record.info->interfaceName;
        // Only the server fields are filled, because handleToggleAutoUseHub reads no others.
        postPayloadEvent(EVT_TOGGLE_AUTO_USE_HUB, toggle);
        return;
    }
}

// Clearing takes the explicit "*"; any other text leaves the rules alone. Removing the group takes
// all rules below it at once.
void LocalApplication::handleClearAutoUse(wxThreadEvent& event)
{
    ClearAutoUsePayload clear;
    if (readPayload(event, clear) && clear.what == "*")
        configDeleteGroup("/AutoShare");
}

// The result tells whether the configuration was written out, not whether the group existed. False
// also stands for having no configuration at all.
bool LocalApplication::configDeleteGroup(const wxString& group)
{
    std::lock_guard<std::mutex> lock(configMutex);
    if (!config)
        return false;
    config->DeleteGroup(group);
    return flushConfigLocked();
}

// --- device passwords -------------------------------------------------------------

void LocalApplication::handleUpdateSavedDevicePassword(wxThreadEvent& event)
{
    AddressConnIdStringPayload update;
    if (!readPayload(event, update))
        return;
    if (!update.string.empty())
        addPendingPassword(update);
    else if (update.address != 0 || update.connectionId != 0)
        removePresavedPassword(update);
    else
        clearPresavedPasswords();
}

// The password is not saved yet: handleBindAckSucceeded does that once the hub has accepted it. A
// newer one replaces the older, so a mistyped password is not kept beside its correction.
void LocalApplication::addPendingPassword(const AddressConnIdStringPayload& payload)
{
    std::lock_guard<std::mutex> lock(connectionsMutex);
    for (AddressConnIdStringPayload& entry : pendingPasswords) {
        if (entry.address == payload.address && entry.connectionId == payload.connectionId) {
            entry.string = payload.string;
            return;
        }
    }
    pendingPasswords.push_back(payload);
}

// The pending entry goes first, or the next successful bind would save the password again. That
// works without a record too, while the saved list needs the server key from one.
void LocalApplication::removePresavedPassword(const AddressConnIdStringPayload& payload)
{
    std::lock_guard<std::mutex> lock(connectionsMutex);
    for (auto it = pendingPasswords.begin(); it != pendingPasswords.end(); ++it) {
        if (it->address == payload.address && it->connectionId == payload.connectionId) {
            pendingPasswords.erase(it);
            break;
        }
    }
    ConnectionState* record = findRecord(payload.connectionId);
    if (record == nullptr)
        return;
    const wxString key = qualifiedServerKey(*record->info);
    if (key.empty())
        return;
    const wxString name = SavedPasswordList::nameOf(key, payload.address);
    // The noted refusal goes with the password it belongs to, whatever its fingerprint.
    forgetRefusedPassword(name);
    SavedPasswordList list(configReadString("/General/PresavedPasswords", wxString()));
    if (list.remove(name))
        configWriteString("/General/PresavedPasswords", list.text());
}

void LocalApplication::clearPresavedPasswords()
{
    configWriteString("/General/PresavedPasswords", "");
    configDeleteEntry(kRefusedPasswordsKey); // false when there was none
    // Taken only after the configuration work, which does not need it. The pending passwords have
    // to go as well, or a later bind would fill the emptied list again.
    std::lock_guard<std::mutex> lock(connectionsMutex);
    pendingPasswords.clear();
}

// Does not take connectionsMutex, so handlers that already hold it can call this with a key they
// built themselves. An empty result means nothing is saved or the server has no key.
wxString LocalApplication::savedPasswordOf(const wxString& serverKey, uint32_t address)
{
    if (serverKey.empty())
        return wxString();
    wxString stored;
    configReadString("/General/PresavedPasswords", stored);
    return SavedPasswordList(stored).find(SavedPasswordList::nameOf(serverKey, address));
}

// An empty result covers two cases: nothing is saved, or the hub has refused exactly this
// password. In both the caller goes on to ask the user or to treat the bind as failed.
wxString LocalApplication::sendableSavedPassword(const wxString& serverKey, uint32_t address, uint16_t connectionId)
{
    const wxString saved = savedPasswordOf(serverKey, address);
    if (saved.empty())
        return saved;
    const wxString refused = SavedPasswordList(configReadString(kRefusedPasswordsKey, wxString()))
                                 .find(SavedPasswordList::nameOf(serverKey, address));
    // The refusal is tied to the password's fingerprint, not just to the device: once a different
    // password is saved the two no longer match, and it is sent.
    if (refused.empty() || refused != SavedPasswordList::fingerprint(saved))
        return saved;
    // Sending it again would only count one more failed attempt at the hub,
    // which may lock the account.
    wxLogMessage("Not sending the saved password for device %u on connection %u: the hub refused it before",
                 static_cast<unsigned>(address), static_cast<unsigned>(connectionId));
    return wxString();
}

// Marks the saved password as refused only if it is the one that was sent. When the user typed
// another and the hub refused that, the fingerprints differ and the saved one remains usable.
void LocalApplication::noteRefusedPassword(const wxString& serverKey, uint32_t address, uint16_t connectionId)
{
    // With nothing noted as sent on this connection, there is no telling which password the hub
    // refused.
    const auto sent = sentPasswords.find({connectionId, address});
    if (sent == sentPasswords.end() || sent->second.empty())
        return;
    const wxString saved = savedPasswordOf(serverKey, address);
    if (saved.empty() || SavedPasswordList::fingerprint(saved) != sent->second)
        return;
    const wxString name = SavedPasswordList::nameOf(serverKey, address);
    const wxString stored = configReadString(kRefusedPasswordsKey, wxString());
    SavedPasswordList refused(stored);
    refused.store(name, sent->second);
    // The same refusal is already on record, so it is neither written nor logged a second time.
    if (refused.text() == stored)
        return;
    configWriteString(kRefusedPasswordsKey, refused.text());
    wxLogMessage("The hub refused the saved password for device %u on connection %u; it is not sent again until "
                 "it is changed",
                 static_cast<unsigned>(address), static_cast<unsigned>(connectionId));
}

// With an empty fingerprint the entry goes unconditionally, as when a password is changed or
// removed. Otherwise it goes only if it matches, so accepting one password does not clear the
// refusal of another.
void LocalApplication::forgetRefusedPassword(const wxString& name, const wxString& fingerprint)
{
    wxString stored;
    if (!configReadString(kRefusedPasswordsKey, stored))
        return;
    SavedPasswordList refused(stored);
    if (!fingerprint.empty() && refused.find(name) != fingerprint)
        return;
    if (!refused.remove(name))
        return;
    // The last refusal takes the key with it. These calls take configMutex while the callers hold
    // connectionsMutex, so code holding configMutex must not go on to lock connectionsMutex.
    if (refused.empty())
        configDeleteEntry(kRefusedPasswordsKey);
    else
        configWriteString(kRefusedPasswordsKey, refused.text());
}

void LocalApplication::handleSendDevicePassword(wxThreadEvent& event)
{
    event.Skip(); // the hub connections send it
    AddressConnIdStringPayload password;
    if (!readPayload(event, password))
        return;
    std::lock_guard<std::mutex> lock(connectionsMutex);
    // Keeps the fingerprint and not the password itself, until the hub's answer is in. A later
    // password for the same device overwrites it, so the answer is matched against the latest one
    // sent.
    sentPasswords[{password.connectionId, password.address}] = SavedPasswordList::fingerprint(password.string);
}

// Takes connectionsMutex itself, so it must not be called by code that holds it; a std::mutex
// cannot be locked twice by one thread. Without a record the key stays empty and so does the
// result.
wxString LocalApplication::findPresavedPassword(uint32_t address, uint16_t connectionId)
{
    wxString key;
    {
        std::lock_guard<std::mutex> lock(connectionsMutex);
        if (ConnectionState* record = findRecord(connectionId))
            key = qualifiedServerKey(*record->info);
    }
    return savedPasswordOf(key, address);
}

void LocalApplication::handleGetCertificatePassword(wxThreadEvent& event)
{
    GetPasswordPayload request;
    if (!readPayload(event, request))
        return;
    wxString typed;
    const bool answered = showPasswordEntry(request.prompt, typed);
    // A null pointer says that no password was given, which differs from an empty one that was
    // typed. The request is answered either way.
    answerCertificatePassword(request, answered ? &typed : nullptr);
}

// Asks nobody and leaves the text untouched. The false makes handleGetCertificatePassword answer
// at once without a password, so nothing waits for input that cannot come.
bool LocalApplication::showPasswordEntry(const wxString&, wxString&)
{
    wxLogMessage("The client certificate needs a password, but the console and service forms cannot ask for "
                 "one: going on without it");
    return false;
}

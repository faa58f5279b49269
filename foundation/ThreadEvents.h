#pragma once
// The program's event bus: every state change and request travels as one
// wxThreadEvent (type wxEVT_THREAD) queued to the application object and is
// handled on the main thread. The id says what happened; the event carries
// nothing, an integer, a text or a copy of one payload object.
#include <wx/any.h>
#include <wx/event.h>
#include <wx/string.h>

#include <typeinfo>

// The numbers travel between processes (the eventId of the XML form): never
// renumber. Numbers not listed are unused.
#define QX_THREAD_EVENT_IDS(X) \
    X(EVT_SET_PORT_POWER, 1) \
    X(EVT_SEND_CUSTOM_EVENT, 2) \
    X(EVT_SET_CLIENT_HOOK, 3) \
    X(EVT_DEBUG_FINISHED, 4) \
    X(EVT_TOGGLE_DEBUG_MODE, 5) \
    X(EVT_SET_DRIVER_DEBUG_LEVEL, 6) \
    X(EVT_SET_SERVER_DEBUG_LEVEL, 7) \
    X(EVT_LOOKUP_STATUS_TEXT, 8) \
    X(EVT_AUTO_FIND_OFF, 10) \
    X(EVT_HUB_FOUND, 12) \
    X(EVT_AUTO_REFRESH_TICK, 13) \
    X(EVT_CONNECTION_STATE, 14) \
    X(EVT_DEVICE_STATE, 15) \
    X(EVT_PERFORM_USE_DEVICE, 16) \
    X(EVT_PERFORM_STOP_USING_DEVICE, 17) \
    X(EVT_RENAME_SERVER, 18) \
    X(EVT_LOOKUP_CONTROL, 20) \
    X(EVT_ADD_MANUAL_HUB, 21) \
    X(EVT_REMOVE_MANUAL_HUB, 22) \
    X(EVT_ADD_MANUAL_FINDWELL_HUB, 23) \
    X(EVT_REMOVE_MANUAL_FINDWELL_HUB, 24) \
    X(EVT_PERFORM_SET_DEVICE_NICKNAME, 25) \
    X(EVT_SET_DEVICE_NICKNAME, 26) \
    X(EVT_DISPLAY_COALESCABLE_MESSAGE_BOX, 27) \
    X(EVT_DISPLAY_SINGLE_MESSAGE_BOX, 28) \
    X(EVT_APP_EXIT_REQUEST, 29) \
    X(EVT_CLOSE_CONNECTION, 31) \
    X(EVT_DRIVER_STOPPED, 32) \
    X(EVT_CONNECTIONS_CLOSED, 33) \
    X(EVT_SHUTDOWN, 34) \
    X(EVT_STOP_DRIVER, 35) \
    X(EVT_SHOW_ABOUT, 36) \
    X(EVT_SHOW_MAIN_FRAME, 37) \
    X(EVT_HIDE_MAIN_FRAME, 38) \
    X(EVT_SERVER_CONFIG_CHANGED, 39) \
    X(EVT_LOG_ITEM, 40) \
    X(EVT_SHOW_LOG_VIEWER, 41) \
    X(EVT_SHOW_STATISTICS, 42) \
    X(EVT_CLEAR_LOG, 43) \
    X(EVT_LOG_CLEARED, 44) \
    X(EVT_LOG_VIEWER_SCROLL_TO_END, 45) \
    X(EVT_BIND_ACK, 46) \
    X(EVT_UNBIND_ACK, 47) \
    X(EVT_TOGGLE_AUTO_FIND, 48) \
    X(EVT_TOGGLE_AUTO_USE_ALL, 49) \
    X(EVT_TOGGLE_AUTO_USE_HUB, 50) \
    X(EVT_TOGGLE_AUTO_USE_DEVICE_PORT, 51) \
    X(EVT_TOGGLE_AUTO_USE_DEVICE, 52) \
    X(EVT_TOGGLE_AUTO_USE_PORT, 53) \
    X(EVT_AUTO_USE_DEVICE_PORT_AT_ADDRESS, 54) \
    X(EVT_AUTO_USE_DEVICE_AT_ADDRESS, 55) \
    X(EVT_AUTO_USE_HUB_BY_NAME, 56) \
    X(EVT_AUTO_USE_PORT_AT_ADDRESS, 57) \
    X(EVT_USE_DEVICE, 58) \
    X(EVT_STOP_USING_DEVICE, 59) \
    X(EVT_TOGGLE_REVERSE_LOOKUP, 60) \
    X(EVT_TOGGLE_SSL_REVERSE_LOOKUP, 61) \
    X(EVT_CLOSE_ALL_CONNECTIONS, 62) \
    X(EVT_CUSTOM_COMMAND, 63) \
    X(EVT_DRIVER_COMMAND, 64) \
    X(EVT_REQUEST_SERVER_ADMIN, 65) \
    X(EVT_START_SERVER_ADMIN, 66) \
    X(EVT_REMOTE_EXEC_REQUEST, 67) \
    X(EVT_REMOTE_EXEC_RESPONSE, 68) \
    X(EVT_SET_ADMIN_PASSWORD, 71) \
    X(EVT_REUSE_DEVICE_LATER, 72) \
    X(EVT_IGNORE_DEVICE, 73) \
    X(EVT_PERFORM_IGNORE_DEVICE, 74) \
    X(EVT_ADD_REVERSE_CLIENT, 75) \
    X(EVT_REMOVE_REVERSE_CLIENT, 76) \
    X(EVT_LIST_REVERSE_CLIENTS, 77) \
    X(EVT_LIST_REVERSE_CLIENTS_ACK, 78) \
    X(EVT_SET_TRACE_MESSAGES, 79) \
    X(EVT_REQUEST_DEVICE_PASSWORD, 80) \
    X(EVT_SEND_DEVICE_PASSWORD, 81) \
    X(EVT_UPDATE_SAVED_DEVICE_PASSWORD, 82) \
    X(EVT_GET_CERTIFICATE_PASSWORD, 83) \
    X(EVT_DEVICE_CUSTOM_EVENT, 84) \
    X(EVT_RENAME_SERVER_AT_HOST_PORT, 85) \
    X(EVT_CLEAR_AUTO_USE, 86) \
    X(EVT_STOP_USING_ALL_ON_SERVER, 87) \
    X(EVT_STOP_USING_ALL, 88) \
    X(EVT_POWER_CYCLE_PORT, 89) \
    X(EVT_INSTALL_UNINSTALL_SERVICE, 90) \
    X(EVT_IPC_REQUEST, 91) \
    X(EVT_BIND_PROTOCOL_HANDLER, 92) \
    X(EVT_LATENCY_STATISTIC, 93) \
    X(EVT_TOGGLE_FINDWELL, 95) \
    X(EVT_START_MANUAL_LOOKUP, 96) \
    X(EVT_DISABLE_FINDWELL, 99) \
    X(EVT_HOTKEYS_CHANGED, 100) \
    X(EVT_SHOW_MANAGE_IGNORES, 101) \
    X(EVT_LIST_IGNORED_DEVICES, 102) \
    X(EVT_LIST_IGNORED_DEVICES_ACK, 103) \
    X(EVT_REMOVE_IGNORED_DEVICE, 104) \
    X(EVT_COM_PORT_ADDED, 105) \
    X(EVT_DEVICE_COM_PORT, 106) \
    X(EVT_GET_TIME_IN_USE, 107) \
    X(EVT_GET_TIME_IN_USE_ACK, 108) \
    X(EVT_PAUSE_CONNECTIONS, 109) \
    X(EVT_RESUME_CONNECTIONS, 110) \
    X(EVT_CLAIM_PORT, 111) \
    X(EVT_RELEASE_PORT, 112) \
    X(EVT_REMOVE_MANUAL_HUB_ENTRY, 113)

enum ThreadEventId {
#define QX_ENUM_ENTRY(name, number) name = number,
    QX_THREAD_EVENT_IDS(QX_ENUM_ENTRY)
#undef QX_ENUM_ENTRY
};

// True for the numbers of the table above.
bool isKnownThreadEventId(int id);

// "EVT_USE_DEVICE" for 58; "" for an unknown number.
const char* threadEventName(int id);

// Posting, from any thread. The event goes to wxTheApp; without an
// application object it is dropped with a notice on standard error (never
// through wxLog, which may itself post).
void postEvent(int id);
void postIntEvent(int id, int value);
void postStringEvent(int id, const wxString& text);

// Hands an event to the application's queue, which takes ownership.
void queueThreadEvent(wxThreadEvent* event);

// Queues a copy of payload; the caller keeps its own object.
template <class Payload>
void postPayloadEvent(int id, const Payload& payload)
{
    wxThreadEvent* event = new wxThreadEvent(wxEVT_THREAD, id);
    event->SetPayload(payload);
    queueThreadEvent(event);
}

// Main thread only: runs the handlers of the event before returning, for a
// caller whose answer depends on what they did (an IPC answer, a dialog
// that shows what was stored). Without an application object nothing runs.
void handleEventNow(int id);
void handleEventNow(wxThreadEvent& event);

template <class Payload>
void handlePayloadEventNow(int id, const Payload& payload)
{
    wxThreadEvent event(wxEVT_THREAD, id);
    event.SetPayload(payload);
    handleEventNow(event);
}

namespace threadevents_detail {
const wxAny& payloadOf(const wxThreadEvent& event);
void reportWrongPayload(const wxThreadEvent& event, const char* wanted);
} // namespace threadevents_detail

// Reads the event's payload as Payload. A payload of any other class (or
// none) is refused: the result is false, out is untouched and the refusal
// is logged. Never reinterprets the stored bytes.
template <class Payload>
bool readPayload(const wxThreadEvent& event, Payload& out)
{
    const wxAny& any = threadevents_detail::payloadOf(event);
    if (any.IsNull() || !any.CheckType<Payload>()) {
        threadevents_detail::reportWrongPayload(event, typeid(Payload).name());
        return false;
    }
    out = any.As<Payload>();
    return true;
}

// True when the event holds a payload of class Payload.
template <class Payload>
bool holdsPayload(const wxThreadEvent& event)
{
    const wxAny& any = threadevents_detail::payloadOf(event);
    return !any.IsNull() && any.CheckType<Payload>();
}

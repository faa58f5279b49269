/*
 * Checks how events with numbers, texts or payloads get from a posting thread to handlers on the
 * main thread, and that payloads are copied on the way. Receiver objects bind to the application
 * object and note in a shared log who was called; a test posts, pumps the event loop and then
 * looks at the log or reads the payload back. Other tests skip the queue and put a payload into a
 * wxThreadEvent directly to examine class checks and buffer ownership. The last two tests fix the
 * table of event ids and names.
 */
#include "foundation/Payloads.h"
#include "foundation/ThreadEvents.h"
#include "tests/support/EventPump.h"

#include <gtest/gtest.h>

#include <wx/app.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <thread>

namespace {

// A receiver that records what it saw and skips or consumes as told.
struct Receiver {
    // Binding happens here, so the order in which receivers are declared in a test is the order of
    // binding. The log is held by reference and must outlive the receiver; the tests declare it
    // first.
    Receiver(int id, bool skip, std::vector<std::string>& log, std::string name)
        : id(id), skip(skip), log(log), name(std::move(name))
    {
        wxTheApp->Bind(wxEVT_THREAD, &Receiver::onEvent, this, id);
    }
    // The binding holds the address of this object, so it has to go before the object does. Unbind
    // finds it only by the same event type, method, object and id.
    ~Receiver() { wxTheApp->Unbind(wxEVT_THREAD, &Receiver::onEvent, this, id); }

    void onEvent(wxThreadEvent& event)
    {
        log.push_back(name);
        thread = std::this_thread::get_id();
        // Without Skip wxWidgets treats the event as handled and calls no further handler for it.
        if (skip)
            event.Skip();
    }

    int id;
    bool skip;
    std::vector<std::string>& log;
    std::string name;
    // The thread that ran the latest onEvent; before the first event it equals no running thread.
    std::thread::id thread;
};

TEST(ThreadEvents, EventsFromAWorkerThreadAreHandledOnTheMainThreadInOrder)
{
    EventRecorder recorder({EVT_CLOSE_CONNECTION, EVT_DRIVER_COMMAND, EVT_BIND_ACK});
    std::vector<std::string> log;
    // It skips, so that it does not consume the event the recorder waits for.
    Receiver receiver(EVT_BIND_ACK, true, log, "engine");

    std::thread worker([] {
        postIntEvent(EVT_CLOSE_CONNECTION, -1);
        postStringEvent(EVT_DRIVER_COMMAND, wxString::FromUTF8("reset \xc3\xa9"));
        // A local of the worker thread: it is changed after posting and gone once the thread ends.
        // The 6 expected below therefore shows that the event carries a copy made when it was
        // posted.
        BindAckEvent ack(7, 3, 6);
        postPayloadEvent(EVT_BIND_ACK, ack);
        ack.result = 99; // the poster's object is its own
    });
    // After the join all three events have been posted, and none of the checks below can race with
    // the worker.
    worker.join();

    // The last event posted is the one waited for, so with delivery in order the other two have
    // arrived as well. It must hold before the first recorded acknowledgement is indexed below.
    ASSERT_TRUE(recorder.waitFor(EVT_BIND_ACK));
    EXPECT_EQ(recorder.order(), (std::vector<int>{EVT_CLOSE_CONNECTION, EVT_DRIVER_COMMAND, EVT_BIND_ACK}));
    EXPECT_EQ(recorder.events(EVT_CLOSE_CONNECTION)[0]->GetInt(), -1);
    EXPECT_EQ(recorder.events(EVT_DRIVER_COMMAND)[0]->GetString(), wxString::FromUTF8("reset \xc3\xa9"));
    BindAckEvent received;
    ASSERT_TRUE(readPayload(*recorder.events(EVT_BIND_ACK)[0], received));
    EXPECT_EQ(received.address, 7u);
    EXPECT_EQ(received.connectionId, 3);
    EXPECT_EQ(received.result, 6);
    EXPECT_EQ(receiver.thread, std::this_thread::get_id());
}

TEST(ThreadEvents, LaterReceiversSeeAnEventFirstAndSkipPassesItOn)
{
    std::vector<std::string> log;
    // wxWidgets searches dynamically bound handlers from the newest to the oldest, so the calls
    // come in the reverse order of these declarations.
    Receiver first(EVT_CONNECTION_STATE, true, log, "first");
    Receiver consumer(EVT_CONNECTION_STATE, false, log, "consumer");
    Receiver last(EVT_CONNECTION_STATE, true, log, "last");

    postPayloadEvent(EVT_CONNECTION_STATE, ConnectionEvent());
    pumpEvents();
    // The consumer does not skip, so the earliest receiver never sees it.
    EXPECT_EQ(log, (std::vector<std::string>{"last", "consumer"}));
}

TEST(ThreadEvents, AllSkippingReceiversEachSeeTheEvent)
{
    std::vector<std::string> log;
    // Both skip, so the event passes from b, bound last, on to a.
    Receiver a(EVT_DEVICE_STATE, true, log, "a");
    Receiver b(EVT_DEVICE_STATE, true, log, "b");
    postPayloadEvent(EVT_DEVICE_STATE, DeviceEvent());
    pumpEvents();
    EXPECT_EQ(log, (std::vector<std::string>{"b", "a"}));
}

TEST(ThreadEvents, APayloadOfAnotherClassIsRefusedNotReinterpreted)
{
    // The id is one thing and the class of the payload another: the event says EVT_USE_DEVICE but
    // carries a text. Reading goes by the class, so the later read as StringPayload succeeds under
    // the same id.
    wxThreadEvent event(wxEVT_THREAD, EVT_USE_DEVICE);
    event.SetPayload(StringPayload("not an address"));

    // Distinct starting values, to show that a refused read leaves the target as it was.
    QualifiedAddressPayload out(11, 22);
    EXPECT_FALSE(readPayload(event, out));
    EXPECT_EQ(out.address, 11u);
    EXPECT_EQ(out.connectionId, 22);
    EXPECT_FALSE(holdsPayload<QualifiedAddressPayload>(event));

    StringPayload right;
    EXPECT_TRUE(readPayload(event, right));
    EXPECT_EQ(right.string, "not an address");

    // An event that was never given a payload is refused in the same way.
    wxThreadEvent empty(wxEVT_THREAD, EVT_USE_DEVICE);
    EXPECT_FALSE(readPayload(empty, out));
}

TEST(ThreadEvents, OwnedBuffersAreCopiedNeverShared)
{
    const char bytes[] = "enciphered";
    EncryptedRequest request;
    // The size includes the terminating zero: ten letters plus one make 11 bytes.
    ASSERT_TRUE(request.assign(bytes, sizeof bytes));
    request.connectionId = 4;

    wxThreadEvent event(wxEVT_THREAD, EVT_REMOTE_EXEC_REQUEST);
    event.SetPayload(request);
    EncryptedRequest copy;
    ASSERT_TRUE(readPayload(event, copy));
    // Must hold before the memcmp below, which reads that many bytes from the copy.
    ASSERT_EQ(copy.size, static_cast<int32_t>(sizeof bytes));
    // Equal contents at a different address mean a deep copy. With a shared pointer both objects
    // would free the same buffer.
    EXPECT_NE(copy.data, request.data);
    EXPECT_EQ(std::memcmp(copy.data, bytes, sizeof bytes), 0);
    EXPECT_EQ(copy.connectionId, 4);

    // An assignment that freed its own buffer before copying would read freed memory here. Going
    // through a reference avoids writing the same name on both sides, which some compilers warn
    // about.
    const EncryptedRequest& alias = copy;
    copy = alias; // self-assignment keeps the buffer
    EXPECT_EQ(std::memcmp(copy.data, bytes, sizeof bytes), 0);
}

// An empty buffer, as null or as a zero-length allocation the payload owns,
// copies (directly, by assignment and through an event) and destroys
// cleanly; a copy never shares the source's buffer.
template <class Payload>
void checkEmptyBufferCopies(int id)
{
    // The first kind of empty: a default object has a null pointer and size 0, and its copy must
    // be the same.
    Payload none;
    Payload noneCopy(none);
    EXPECT_EQ(noneCopy.data, nullptr);
    EXPECT_EQ(noneCopy.size, 0);

    Payload zeroLength;
    // One byte is requested because malloc(0) is allowed to return null, which would just repeat
    // the case above. The size of 0 is what marks the buffer as empty.
    zeroLength.data = static_cast<unsigned char*>(std::malloc(1));
    ASSERT_NE(zeroLength.data, nullptr);
    zeroLength.size = 0;
    // The copy may hold null or an allocation of its own; what matters is that the pointer
    // differs. Were it the same, both destructors would release one buffer.
    Payload zeroCopy(zeroLength);
    EXPECT_NE(zeroCopy.data, zeroLength.data);
    EXPECT_EQ(zeroCopy.size, 0);

    Payload filled;
    ASSERT_TRUE(filled.assign("bytes", 5));
    filled = zeroLength; // the old buffer is freed, the source's not taken
    EXPECT_NE(filled.data, zeroLength.data);
    EXPECT_EQ(filled.size, 0);

    wxThreadEvent event(wxEVT_THREAD, id);
    event.SetPayload(zeroLength);
    Payload received;
    // The target starts with three bytes of its own, so reading an empty payload has to replace
    // the old contents and size, not leave them.
    ASSERT_TRUE(received.assign("old", 3));
    ASSERT_TRUE(readPayload(event, received));
    EXPECT_NE(received.data, zeroLength.data);
    EXPECT_EQ(received.size, 0);
}

TEST(ThreadEvents, EmptyOwnedBuffersCopyAndDestroyCleanly)
{
    struct Case {
        const char* payload;
        int id;
        // Each instance of the template has this plain signature, which lets one table hold checks
        // for different classes.
        void (*check)(int id);
    };
    // EncryptedRequest appears twice because two event ids carry it, and the id goes into the
    // event that the check builds.
    const Case cases[] = {
        {"StartServerAdminPayload", EVT_START_SERVER_ADMIN, &checkEmptyBufferCopies<StartServerAdminPayload>},
        {"EncryptedRequest", EVT_REMOTE_EXEC_REQUEST, &checkEmptyBufferCopies<EncryptedRequest>},
        {"EncryptedRequest", EVT_SET_ADMIN_PASSWORD, &checkEmptyBufferCopies<EncryptedRequest>},
        {"RemoteExecResponse", EVT_REMOTE_EXEC_RESPONSE, &checkEmptyBufferCopies<RemoteExecResponse>},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        // A failed ASSERT inside the check returns only to this loop, so the remaining classes are
        // still tested.
        c.check(c.id);
    }
}

TEST(ThreadEvents, KnownIdsAreExactlyTheTable)
{
    struct Case {
        int id;
        bool known;
        const char* name;
    };
    // Samples at the edges: below the first id, inside the gaps at 9 and 69, and on both sides of
    // the highest id, 113.
    const Case cases[] = {
        {0, false, ""},          {1, true, "EVT_SET_PORT_POWER"},
        {9, false, ""},          {58, true, "EVT_USE_DEVICE"},
        {69, false, ""},         {92, true, "EVT_BIND_PROTOCOL_HANDLER"},
        {112, true, "EVT_RELEASE_PORT"}, {113, true, "EVT_REMOVE_MANUAL_HUB_ENTRY"},
        {114, false, ""},
        {-1, false, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isKnownThreadEventId(c.id), c.known) << c.id;
        // An unknown number gives an empty string and not null, so callers can print the result
        // without a test.
        EXPECT_STREQ(threadEventName(c.id), c.name) << c.id;
    }
}

// The numbers travel between processes: each name keeps its number, and no
// other number is known.
TEST(ThreadEvents, EveryIdKeepsItsNumberAndName)
{
    // The id comes from the enumeration while the number is written out by hand. Inserting or
    // moving an enumerator therefore changes the first but not the second, and the row fails.
    struct Case {
        ThreadEventId id;
        int number;
        const char* name;
    };
    // The numbers have gaps, for example 9, 11, 19 and 30, so an entry cannot be derived from its
    // position in the list.
    const Case cases[] = {
        {EVT_SET_PORT_POWER, 1, "EVT_SET_PORT_POWER"},
        {EVT_SEND_CUSTOM_EVENT, 2, "EVT_SEND_CUSTOM_EVENT"},
        {EVT_SET_CLIENT_HOOK, 3, "EVT_SET_CLIENT_HOOK"},
        {EVT_DEBUG_FINISHED, 4, "EVT_DEBUG_FINISHED"},
        {EVT_TOGGLE_DEBUG_MODE, 5, "EVT_TOGGLE_DEBUG_MODE"},
        {EVT_SET_DRIVER_DEBUG_LEVEL, 6, "EVT_SET_DRIVER_DEBUG_LEVEL"},
        {EVT_SET_SERVER_DEBUG_LEVEL, 7, "EVT_SET_SERVER_DEBUG_LEVEL"},
        {EVT_LOOKUP_STATUS_TEXT, 8, "EVT_LOOKUP_STATUS_TEXT"},
        {EVT_AUTO_FIND_OFF, 10, "EVT_AUTO_FIND_OFF"},
        {EVT_HUB_FOUND, 12, "EVT_HUB_FOUND"},
        {EVT_AUTO_REFRESH_TICK, 13, "EVT_AUTO_REFRESH_TICK"},
        {EVT_CONNECTION_STATE, 14, "EVT_CONNECTION_STATE"},
        {EVT_DEVICE_STATE, 15, "EVT_DEVICE_STATE"},
        {EVT_PERFORM_USE_DEVICE, 16, "EVT_PERFORM_USE_DEVICE"},
        {EVT_PERFORM_STOP_USING_DEVICE, 17, "EVT_PERFORM_STOP_USING_DEVICE"},
        {EVT_RENAME_SERVER, 18, "EVT_RENAME_SERVER"},
        {EVT_LOOKUP_CONTROL, 20, "EVT_LOOKUP_CONTROL"},
        {EVT_ADD_MANUAL_HUB, 21, "EVT_ADD_MANUAL_HUB"},
        {EVT_REMOVE_MANUAL_HUB, 22, "EVT_REMOVE_MANUAL_HUB"},
        {EVT_ADD_MANUAL_FINDWELL_HUB, 23, "EVT_ADD_MANUAL_FINDWELL_HUB"},
        {EVT_REMOVE_MANUAL_FINDWELL_HUB, 24, "EVT_REMOVE_MANUAL_FINDWELL_HUB"},
        {EVT_PERFORM_SET_DEVICE_NICKNAME, 25, "EVT_PERFORM_SET_DEVICE_NICKNAME"},
        {EVT_SET_DEVICE_NICKNAME, 26, "EVT_SET_DEVICE_NICKNAME"},
        {EVT_DISPLAY_COALESCABLE_MESSAGE_BOX, 27, "EVT_DISPLAY_COALESCABLE_MESSAGE_BOX"},
        {EVT_DISPLAY_SINGLE_MESSAGE_BOX, 28, "EVT_DISPLAY_SINGLE_MESSAGE_BOX"},
        {EVT_APP_EXIT_REQUEST, 29, "EVT_APP_EXIT_REQUEST"},
        {EVT_CLOSE_CONNECTION, 31, "EVT_CLOSE_CONNECTION"},
        {EVT_DRIVER_STOPPED, 32, "EVT_DRIVER_STOPPED"},
        {EVT_CONNECTIONS_CLOSED, 33, "EVT_CONNECTIONS_CLOSED"},
        {EVT_SHUTDOWN, 34, "EVT_SHUTDOWN"},
        {EVT_STOP_DRIVER, 35, "EVT_STOP_DRIVER"},
        {EVT_SHOW_ABOUT, 36, "EVT_SHOW_ABOUT"},
        {EVT_SHOW_MAIN_FRAME, 37, "EVT_SHOW_MAIN_FRAME"},
        {EVT_HIDE_MAIN_FRAME, 38, "EVT_HIDE_MAIN_FRAME"},
        {EVT_SERVER_CONFIG_CHANGED, 39, "EVT_SERVER_CONFIG_CHANGED"},
        {EVT_LOG_ITEM, 40, "EVT_LOG_ITEM"},
        {EVT_SHOW_LOG_VIEWER, 41, "EVT_SHOW_LOG_VIEWER"},
        {EVT_SHOW_STATISTICS, 42, "EVT_SHOW_STATISTICS"},
        {EVT_CLEAR_LOG, 43, "EVT_CLEAR_LOG"},
        {EVT_LOG_CLEARED, 44, "EVT_LOG_CLEARED"},
        {EVT_LOG_VIEWER_SCROLL_TO_END, 45, "EVT_LOG_VIEWER_SCROLL_TO_END"},
        {EVT_BIND_ACK, 46, "EVT_BIND_ACK"},
        {EVT_UNBIND_ACK, 47, "EVT_UNBIND_ACK"},
        {EVT_TOGGLE_AUTO_FIND, 48, "EVT_TOGGLE_AUTO_FIND"},
        {EVT_TOGGLE_AUTO_USE_ALL, 49, "EVT_TOGGLE_AUTO_USE_ALL"},
        {EVT_TOGGLE_AUTO_USE_HUB, 50, "EVT_TOGGLE_AUTO_USE_HUB"},
        {EVT_TOGGLE_AUTO_USE_DEVICE_PORT, 51, "EVT_TOGGLE_AUTO_USE_DEVICE_PORT"},
        {EVT_TOGGLE_AUTO_USE_DEVICE, 52, "EVT_TOGGLE_AUTO_USE_DEVICE"},
        {EVT_TOGGLE_AUTO_USE_PORT, 53, "EVT_TOGGLE_AUTO_USE_PORT"},
        {EVT_AUTO_USE_DEVICE_PORT_AT_ADDRESS, 54, "EVT_AUTO_USE_DEVICE_PORT_AT_ADDRESS"},
        {EVT_AUTO_USE_DEVICE_AT_ADDRESS, 55, "EVT_AUTO_USE_DEVICE_AT_ADDRESS"},
        {EVT_AUTO_USE_HUB_BY_NAME, 56, "EVT_AUTO_USE_HUB_BY_NAME"},
        {EVT_AUTO_USE_PORT_AT_ADDRESS, 57, "EVT_AUTO_USE_PORT_AT_ADDRESS"},
        {EVT_USE_DEVICE, 58, "EVT_USE_DEVICE"},
        {EVT_STOP_USING_DEVICE, 59, "EVT_STOP_USING_DEVICE"},
        {EVT_TOGGLE_REVERSE_LOOKUP, 60, "EVT_TOGGLE_REVERSE_LOOKUP"},
        {EVT_TOGGLE_SSL_REVERSE_LOOKUP, 61, "EVT_TOGGLE_SSL_REVERSE_LOOKUP"},
        {EVT_CLOSE_ALL_CONNECTIONS, 62, "EVT_CLOSE_ALL_CONNECTIONS"},
        {EVT_CUSTOM_COMMAND, 63, "EVT_CUSTOM_COMMAND"},
        {EVT_DRIVER_COMMAND, 64, "EVT_DRIVER_COMMAND"},
        {EVT_REQUEST_SERVER_ADMIN, 65, "EVT_REQUEST_SERVER_ADMIN"},
        {EVT_START_SERVER_ADMIN, 66, "EVT_START_SERVER_ADMIN"},
        {EVT_REMOTE_EXEC_REQUEST, 67, "EVT_REMOTE_EXEC_REQUEST"},
        {EVT_REMOTE_EXEC_RESPONSE, 68, "EVT_REMOTE_EXEC_RESPONSE"},
        {EVT_SET_ADMIN_PASSWORD, 71, "EVT_SET_ADMIN_PASSWORD"},
        {EVT_REUSE_DEVICE_LATER, 72, "EVT_REUSE_DEVICE_LATER"},
        {EVT_IGNORE_DEVICE, 73, "EVT_IGNORE_DEVICE"},
        {EVT_PERFORM_IGNORE_DEVICE, 74, "EVT_PERFORM_IGNORE_DEVICE"},
        {EVT_ADD_REVERSE_CLIENT, 75, "EVT_ADD_REVERSE_CLIENT"},
        {EVT_REMOVE_REVERSE_CLIENT, 76, "EVT_REMOVE_REVERSE_CLIENT"},
        {EVT_LIST_REVERSE_CLIENTS, 77, "EVT_LIST_REVERSE_CLIENTS"},
        {EVT_LIST_REVERSE_CLIENTS_ACK, 78, "EVT_LIST_REVERSE_CLIENTS_ACK"},
        {EVT_SET_TRACE_MESSAGES, 79, "EVT_SET_TRACE_MESSAGES"},
        {EVT_REQUEST_DEVICE_PASSWORD, 80, "EVT_REQUEST_DEVICE_PASSWORD"},
        {EVT_SEND_DEVICE_PASSWORD, 81, "EVT_SEND_DEVICE_PASSWORD"},
        {EVT_UPDATE_SAVED_DEVICE_PASSWORD, 82, "EVT_UPDATE_SAVED_DEVICE_PASSWORD"},
        {EVT_GET_CERTIFICATE_PASSWORD, 83, "EVT_GET_CERTIFICATE_PASSWORD"},
        {EVT_DEVICE_CUSTOM_EVENT, 84, "EVT_DEVICE_CUSTOM_EVENT"},
        {EVT_RENAME_SERVER_AT_HOST_PORT, 85, "EVT_RENAME_SERVER_AT_HOST_PORT"},
        {EVT_CLEAR_AUTO_USE, 86, "EVT_CLEAR_AUTO_USE"},
        {EVT_STOP_USING_ALL_ON_SERVER, 87, "EVT_STOP_USING_ALL_ON_SERVER"},
        {EVT_STOP_USING_ALL, 88, "EVT_STOP_USING_ALL"},
        {EVT_POWER_CYCLE_PORT, 89, "EVT_POWER_CYCLE_PORT"},
        {EVT_INSTALL_UNINSTALL_SERVICE, 90, "EVT_INSTALL_UNINSTALL_SERVICE"},
        {EVT_IPC_REQUEST, 91, "EVT_IPC_REQUEST"},
        {EVT_BIND_PROTOCOL_HANDLER, 92, "EVT_BIND_PROTOCOL_HANDLER"},
        {EVT_LATENCY_STATISTIC, 93, "EVT_LATENCY_STATISTIC"},
        {EVT_TOGGLE_FINDWELL, 95, "EVT_TOGGLE_FINDWELL"},
        {EVT_START_MANUAL_LOOKUP, 96, "EVT_START_MANUAL_LOOKUP"},
        {EVT_DISABLE_FINDWELL, 99, "EVT_DISABLE_FINDWELL"},
        {EVT_HOTKEYS_CHANGED, 100, "EVT_HOTKEYS_CHANGED"},
        {EVT_SHOW_MANAGE_IGNORES, 101, "EVT_SHOW_MANAGE_IGNORES"},
        {EVT_LIST_IGNORED_DEVICES, 102, "EVT_LIST_IGNORED_DEVICES"},
        {EVT_LIST_IGNORED_DEVICES_ACK, 103, "EVT_LIST_IGNORED_DEVICES_ACK"},
        {EVT_REMOVE_IGNORED_DEVICE, 104, "EVT_REMOVE_IGNORED_DEVICE"},
        {EVT_COM_PORT_ADDED, 105, "EVT_COM_PORT_ADDED"},
        {EVT_DEVICE_COM_PORT, 106, "EVT_DEVICE_COM_PORT"},
        {EVT_GET_TIME_IN_USE, 107, "EVT_GET_TIME_IN_USE"},
        {EVT_GET_TIME_IN_USE_ACK, 108, "EVT_GET_TIME_IN_USE_ACK"},
        {EVT_PAUSE_CONNECTIONS, 109, "EVT_PAUSE_CONNECTIONS"},
        {EVT_RESUME_CONNECTIONS, 110, "EVT_RESUME_CONNECTIONS"},
        {EVT_CLAIM_PORT, 111, "EVT_CLAIM_PORT"},
        {EVT_RELEASE_PORT, 112, "EVT_RELEASE_PORT"},
        {EVT_REMOVE_MANUAL_HUB_ENTRY, 113, "EVT_REMOVE_MANUAL_HUB_ENTRY"},
    };
    for (const Case& c : cases) {
        // This ties the enumerator to the number; the next two checks start from the bare number,
        // as a receiver would that has nothing else.
        EXPECT_EQ(static_cast<int>(c.id), c.number) << c.name;
        EXPECT_STREQ(threadEventName(c.number), c.name) << c.number;
        EXPECT_TRUE(isKnownThreadEventId(c.number)) << c.number;
    }
    // The loop above proves that each row is known, and this count proves that nothing else is, at
    // least from -1000 to 1000. Each known number adds 1, and the sum must equal the 104 rows. A
    // new id needs a row of its own, otherwise the count becomes 105 and the test fails; a number
    // listed twice would upset it too.
    int known = 0;
    for (int number = -1000; number <= 1000; ++number)
        known += isKnownThreadEventId(number);
    EXPECT_EQ(known, static_cast<int>(std::size(cases)));
}

} // namespace

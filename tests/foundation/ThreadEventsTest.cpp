#include "foundation/Payloads.h"
#include "foundation/ThreadEvents.h"
#include "tests/support/EventPump.h"

#include <gtest/gtest.h>

#include <wx/app.h>

#include <cstring>
#include <thread>

namespace {

// A receiver that records what it saw and skips or consumes as told.
struct Receiver {
    Receiver(int id, bool skip, std::vector<std::string>& log, std::string name)
        : id(id), skip(skip), log(log), name(std::move(name))
    {
        wxTheApp->Bind(wxEVT_THREAD, &Receiver::onEvent, this, id);
    }
    ~Receiver() { wxTheApp->Unbind(wxEVT_THREAD, &Receiver::onEvent, this, id); }

    void onEvent(wxThreadEvent& event)
    {
        log.push_back(name);
        thread = std::this_thread::get_id();
        if (skip)
            event.Skip();
    }

    int id;
    bool skip;
    std::vector<std::string>& log;
    std::string name;
    std::thread::id thread;
};

TEST(ThreadEvents, EventsFromAWorkerThreadAreHandledOnTheMainThreadInOrder)
{
    EventRecorder recorder({EVT_CLOSE_CONNECTION, EVT_DRIVER_COMMAND, EVT_BIND_ACK});
    std::vector<std::string> log;
    Receiver receiver(EVT_BIND_ACK, true, log, "engine");

    std::thread worker([] {
        postIntEvent(EVT_CLOSE_CONNECTION, -1);
        postStringEvent(EVT_DRIVER_COMMAND, wxString::FromUTF8("reset \xc3\xa9"));
        BindAckEvent ack(7, 3, 6);
        postPayloadEvent(EVT_BIND_ACK, ack);
        ack.result = 99; // the poster's object is its own
    });
    worker.join();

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
    Receiver a(EVT_DEVICE_STATE, true, log, "a");
    Receiver b(EVT_DEVICE_STATE, true, log, "b");
    postPayloadEvent(EVT_DEVICE_STATE, DeviceEvent());
    pumpEvents();
    EXPECT_EQ(log, (std::vector<std::string>{"b", "a"}));
}

TEST(ThreadEvents, APayloadOfAnotherClassIsRefusedNotReinterpreted)
{
    wxThreadEvent event(wxEVT_THREAD, EVT_USE_DEVICE);
    event.SetPayload(StringPayload("not an address"));

    QualifiedAddressPayload out(11, 22);
    EXPECT_FALSE(readPayload(event, out));
    EXPECT_EQ(out.address, 11u);
    EXPECT_EQ(out.connectionId, 22);
    EXPECT_FALSE(holdsPayload<QualifiedAddressPayload>(event));

    StringPayload right;
    EXPECT_TRUE(readPayload(event, right));
    EXPECT_EQ(right.string, "not an address");

    wxThreadEvent empty(wxEVT_THREAD, EVT_USE_DEVICE);
    EXPECT_FALSE(readPayload(empty, out));
}

TEST(ThreadEvents, OwnedBuffersAreCopiedNeverShared)
{
    const char bytes[] = "enciphered";
    EncryptedRequest request;
    ASSERT_TRUE(request.assign(bytes, sizeof bytes));
    request.connectionId = 4;

    wxThreadEvent event(wxEVT_THREAD, EVT_REMOTE_EXEC_REQUEST);
    event.SetPayload(request);
    EncryptedRequest copy;
    ASSERT_TRUE(readPayload(event, copy));
    ASSERT_EQ(copy.size, static_cast<int32_t>(sizeof bytes));
    EXPECT_NE(copy.data, request.data);
    EXPECT_EQ(std::memcmp(copy.data, bytes, sizeof bytes), 0);
    EXPECT_EQ(copy.connectionId, 4);

    const EncryptedRequest& alias = copy;
    copy = alias; // self-assignment keeps the buffer
    EXPECT_EQ(std::memcmp(copy.data, bytes, sizeof bytes), 0);

    RemoteExecResponse none;
    RemoteExecResponse noneCopy(none);
    EXPECT_EQ(noneCopy.data, nullptr);
    EXPECT_EQ(noneCopy.size, 0);
}

TEST(ThreadEvents, KnownIdsAreExactlyTheTable)
{
    struct Case {
        int id;
        bool known;
        const char* name;
    };
    const Case cases[] = {
        {0, false, ""},          {1, true, "EVT_SET_PORT_POWER"},
        {9, false, ""},          {58, true, "EVT_USE_DEVICE"},
        {69, false, ""},         {92, true, "EVT_BIND_PROTOCOL_HANDLER"},
        {112, true, "EVT_RELEASE_PORT"}, {113, false, ""},
        {-1, false, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isKnownThreadEventId(c.id), c.known) << c.id;
        EXPECT_STREQ(threadEventName(c.id), c.name) << c.id;
    }
}

} // namespace

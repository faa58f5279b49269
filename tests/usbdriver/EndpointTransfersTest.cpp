// Endpoints and transfers of the client driver: endpoint commands, doorbells,
// control, bulk, interrupt and stream transfers and their completions, and
// the quiescing of an endpoint, against scripted hubs.
#include "tests/usbdriver/HostDriverFixture.h"

#include <atomic>
#include <future>
#include <thread>

using namespace hostdriver;

namespace {

// Log lines print this address in decimal, which is why the expected texts below speak of device
// 64.
constexpr uint32_t kDevice = 0x40; // the device's address on its hub
constexpr uint8_t kPort = 1;

// Copies raw memory into a Bytes value, so that a failed comparison shows the contents instead of
// two pointers.
Bytes bytesOf(const uint8_t* data, size_t size) { return Bytes(data, data + size); }

// Gives test data whose neighbouring bytes differ: seed 0x30 yields 0x30, 0x37, 0x3E and so on,
// wrapping at 256. Since 7 is odd, no value comes back within 256 bytes, so data shifted by a few
// places does not compare equal.
Bytes pattern(size_t size, uint8_t seed)
{
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(seed + i * 7);
    return bytes;
}

// The hub's answer to a control request: the echoed setup, a status, the
// length it reports and the data it carries (which may disagree).
MessagePtr ctrlReply(const uint8_t* request, int32_t status, uint32_t reported, const Bytes& data)
{
    // The 16 fixed bytes after the 33-byte header are the setup (33-40), the status (41-44) and
    // the reported length (45-48); the data begins at 49. The tag is copied from the request,
    // since it ties the reply to the waiting transfer.
    MessagePtr reply = newMessage(MSG_CTRL_TRANSFER_ACK, static_cast<uint32_t>(16 + data.size()), msgAddress(request),
                                  msgTag(request));
    // The setup stands at 41 in a request, behind eight bytes that are zero there, but directly
    // behind the header in the reply.
    std::copy(request + 41, request + 49, reply.get() + 33);
    putU32(reply.get() + 41, static_cast<uint32_t>(status));
    // Kept apart from data.size() on purpose: a case may report 32 bytes and carry 5.
    putU32(reply.get() + 45, reported);
    std::copy(data.begin(), data.end(), reply.get() + 49);
    return reply;
}

// The hub's answer to a bulk request: a status and the data it carries.
MessagePtr bulkReply(const uint8_t* request, int32_t status, const Bytes& data)
{
    // A bulk reply has just the 4-byte status in front of its data, so the data begins at 37. A
    // status above zero is a byte count: 512 means that 512 bytes were moved.
    MessagePtr reply =
        newMessage(MSG_BULK_INT_TRANSFER_ACK, static_cast<uint32_t>(4 + data.size()), msgAddress(request), msgTag(request));
    putU32(reply.get() + 33, static_cast<uint32_t>(status));
    std::copy(data.begin(), data.end(), reply.get() + 37);
    return reply;
}

// Adds to the host and hub fixture one attached device and shortcuts for its endpoints. The
// helpers return void because the ASSERT macros of GoogleTest leave a function with a plain
// return.
class EndpointTest : public HostDriverTest {
protected:
    // A device of the hub on port 1 with endpoint 0, created by the stack.
    void attach(DriverTimeouts timeouts = quickTimeouts())
    {
        // The order matters: the driver is up and port resets have their answer before the stack
        // starts enumerating, and the bind then brings the device that waitDevice() looks for.
        // Endpoint 0 comes last, as it needs the device.
        bringUp({kPort}, timeouts);
        answerResets(0);
        stack.startEnumerating();
        bind(kDevice);
        ASSERT_TRUE(stack.waitDevice(kPort));
        ASSERT_EQ(stack.createEndpoint(kPort, endpointDescriptor(0x00, 0, 64)), kHostStatusSuccess);
    }
    void createEndpoint(uint8_t address, uint8_t attributes)
    {
        // The attributes are the transfer type of the USB endpoint descriptor: 1 isochronous, 2
        // bulk, 3 interrupt. The address carries the direction in its top bit, so 0x81 is IN and
        // 0x02 is OUT.
        ASSERT_EQ(stack.createEndpoint(kPort, endpointDescriptor(address, attributes, 512)), kHostStatusSuccess);
    }
    // The request of that type the hub got last.
    Bytes lastSent(uint8_t type)
    {
        // The result is a copy and is empty when no such request was sent. Callers wait with
        // waitForSent() or check the size before they index into it.
        const auto all = hubs.sentOfType(type);
        return all.empty() ? Bytes() : all.back();
    }
    // The tag of the last request of a type, once it was sent.
    uint64_t waitTag(uint8_t type, size_t count)
    {
        EXPECT_TRUE(hubs.waitForSent(type, count));
        const Bytes request = lastSent(type);
        return request.size() >= 33 ? msgTag(request.data()) : ~0ull;
    }
};

} // namespace

TEST(CompletionStatus, TheHubsStatusMapsOntoOneTable)
{
    // The last pair matters for bulk transfers: a positive number is an error in this table,
    // although a positive status in a bulk reply is a byte count and means success. The two
    // meanings have to be told apart before this mapping is used.
    const std::pair<int32_t, int> cases[] = {
        {0, kHostStatusSuccess}, {-32, kHostStatusStall},  {-19, kHostStatusOffline}, {-108, kHostStatusOffline},
        {-2, kHostStatusStopped}, {-71, kHostStatusError}, {-110, kHostStatusError},  {5, kHostStatusError},
    };
    for (const auto& [hub, local] : cases)
        EXPECT_EQ(completionStatusOf(hub), local) << hub;
}

// --- control transfers ---------------------------------------------------------------------------

TEST_F(EndpointTest, ControlTransfersCarryTheirStagesToTheHubAndBack)
{
    // One row drives one whole control transfer: the first fields go into the request, the middle
    // ones into the hub's reply, and the last three are what the stack and the hub must see.
    struct Case {
        const char* name;
        ControlSetup setup;
        uint32_t stageLength; // the data stage's own length (its buffer)
        int32_t hubStatus;
        uint32_t reported;  // the length the hub says
        size_t carried;     // IN bytes the reply carries
        int status;         // of the data stage, or of the status stage without one
        uint32_t length;    // of the data stage
        // 16 for the eight zero bytes and the setup, plus wLength for a write: 16 + 8 = 24. A read
        // sends no data and stays at 16, whatever its wLength.
        uint32_t requestPayload;
    };
    // A read completes with the smallest of the reported length, the carried bytes and the stage's
    // length: 60, 60 and 32 give 32, while 32, 5 and 32 give 5. A write has no carried bytes, so
    // 100 reported for 8 sent gives 8. A positive status is an error here, yet the 18 bytes that
    // came are still counted.
    const Case cases[] = {
        {"device descriptor", {0x80, 6, 0x0100, 0, 18}, 18, 0, 18, 18, kHostStatusSuccess, 18, 16},
        {"write of eight bytes", {0x21, 9, 0x0200, 0, 8}, 8, 0, 8, 0, kHostStatusSuccess, 8, 24},
        {"no data stage", {0x00, 9, 1, 0, 0}, 0, 0, 0, 0, kHostStatusSuccess, 0, 16},
        {"stall", {0x80, 6, 0x0300, 0, 4}, 4, -32, 0, 0, kHostStatusStall, 0, 16},
        {"stall without data stage", {0x00, 3, 1, 0, 0}, 0, -32, 0, 0, kHostStatusStall, 0, 16},
        {"device gone", {0x80, 6, 0x0100, 0, 18}, 18, -19, 0, 0, kHostStatusOffline, 0, 16},
        {"shut down", {0x80, 6, 0x0100, 0, 18}, 18, -108, 0, 0, kHostStatusOffline, 0, 16},
        {"cancelled", {0x80, 6, 0x0100, 0, 18}, 18, -2, 0, 0, kHostStatusStopped, 0, 16},
        {"other error", {0x80, 6, 0x0100, 0, 18}, 18, -71, 0, 0, kHostStatusError, 0, 16},
        {"positive status", {0x80, 6, 0x0100, 0, 18}, 18, 5, 18, 18, kHostStatusError, 18, 16},
        {"more than the buffer", {0x80, 6, 0x0200, 0, 32}, 32, 0, 60, 60, kHostStatusSuccess, 32, 16},
        {"more said than carried", {0x80, 6, 0x0200, 0, 32}, 32, 0, 32, 5, kHostStatusSuccess, 5, 16},
        {"a data stage shorter than wLength", {0x80, 6, 0x0200, 0, 64}, 10, 0, 64, 64, kHostStatusSuccess, 10, 16},
        {"more taken than sent", {0x21, 9, 0x0200, 0, 8}, 8, 0, 100, 0, kHostStatusSuccess, 8, 24},
        {"a write shorter than wLength", {0x21, 9, 0x0200, 0, 8}, 3, 0, 8, 0, kHostStatusSuccess, 3, 24},
    };
    attach();
    // Counts over all rows, because the device and the hub's record of requests are shared by
    // them; waiting for a fixed count of 1 would be satisfied by an earlier row's request.
    size_t sent = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The two directions use different seeds (0x30 here, 0x90 for the outgoing data), so bytes
        // that went the wrong way cannot pass for the right ones.
        const Bytes in = pattern(c.carried, 0x30);
        // The answer refers to this row's locals, so it is replaced in each pass before the next
        // transfer starts.
        hubs.answer(MSG_CTRL_TRANSFER, [&](uint16_t, const uint8_t* request) {
            return ctrlReply(request, c.hubStatus, c.reported, in);
        });
        const Bytes out = pattern(c.stageLength, 0x90);
        // A read gets eight spare bytes of 0xEE behind its data stage, which show a write past the
        // end. A write uses the pattern itself as its buffer.
        Bytes buffer = (c.setup.bmRequestType & 0x80) != 0 ? Bytes(c.stageLength + 8, 0xEE) : out;
        // The buffer covers wLength even where the data stage is shorter. With a stage of 10 and a
        // wLength of 64 it grows from 18 to 64 bytes, and byte 10, looked at below, is still 0xEE.
        buffer.resize(std::max<size_t>(buffer.size(), c.setup.wLength));

        // The data stage is as long as its own length says, wLength or not.
        const bool withData = c.setup.wLength > 0;
        std::vector<TransferCompletion> stages;
        const TransferResult result = stack.control(kPort, c.setup, buffer.data(), &stages, c.stageLength);
        ASSERT_TRUE(hubs.waitForSent(MSG_CTRL_TRANSFER, ++sent));
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.length, c.length);
        // Setup, data and status complete one by one; without a data stage the list has two
        // entries, and the status stage is then reached through back().
        ASSERT_EQ(stages.size(), withData ? 3u : 2u);
        EXPECT_EQ(stages[0].message.type(), kHostSetupTransfer);
        EXPECT_EQ(stages[0].status, kHostStatusSuccess) << "the setup stage completes at once";
        if (withData) {
            // The data stage carries the transfer's own status and length; the setup stage before
            // it succeeded even when the transfer as a whole failed.
            EXPECT_EQ(stages[1].status, c.status);
            EXPECT_EQ(stages[1].length, c.length);
        }
        EXPECT_EQ(stages.back().message.type(), kHostStatusTransfer);
        EXPECT_EQ(stages.back().status, c.status) << "the status stage has the transfer's status";
        EXPECT_EQ(stages.back().length, 0u);
        // A stall halted endpoint 0 and the stack has reset it.
        EXPECT_NE(host.endpointState(kPort, 0), kHostEndpointHalted);

        const Bytes request = lastSent(MSG_CTRL_TRANSFER);
        ASSERT_EQ(request.size(), 33u + c.requestPayload);
        EXPECT_EQ(msgLength(request.data()), c.requestPayload);
        EXPECT_EQ(msgAddress(request.data()), kDevice);
        // These eight bytes lie between the header and the setup and must be zero, which is why
        // the setup begins at 41 and not at 33.
        EXPECT_EQ(Bytes(request.begin() + 33, request.begin() + 41), Bytes(8, 0));
        EXPECT_EQ(request[41], c.setup.bmRequestType);
        // wLength is the last of the setup's fields, six bytes in: 41 + 6 = 47.
        EXPECT_EQ(getU16(request.data() + 47), c.setup.wLength);
        if ((c.setup.bmRequestType & 0x80) == 0 && withData) {
            // The data stage's bytes, padded with zeros up to wLength.
            Bytes expected(out.begin(), out.begin() + std::min<size_t>(c.stageLength, c.setup.wLength));
            // For the three-byte write with a wLength of 8, five zeros follow the three bytes. The
            // request must be as long as its setup promises, even when the stage has less to give.
            expected.resize(c.setup.wLength, 0);
            EXPECT_EQ(Bytes(request.begin() + 49, request.end()), expected);
        } else if (withData) {
            // The expected length is not above the carried bytes in these rows, so the range taken
            // from the reply's data stays inside it.
            EXPECT_EQ(bytesOf(buffer.data(), c.length), Bytes(in.begin(), in.begin() + c.length));
            EXPECT_EQ(buffer[c.stageLength], 0xEE) << "nothing written past the data stage";
        }
    }
    EXPECT_TRUE(hubs.sentOfType(MSG_CLEAR_HALT).empty()) << "endpoint 0 is reset without the hub";
    EXPECT_TRUE(host.faults().empty());
}

// The hub stays silent, so the wait ends by the driver's control timeout. Afterwards a reply with
// the old tag is handed in, to show that the tag no longer leads to the caller's buffer.
TEST_F(EndpointTest, AControlTransferTheHubLeavesUnansweredTimesOutInEveryStage)
{
    attach();
    hubs.answer(MSG_CTRL_TRANSFER, nullptr);
    Bytes buffer(18);
    const auto start = std::chrono::steady_clock::now();
    const TransferResult result = stack.control(kPort, ControlSetup{0x80, 6, 0x0100, 0, 18}, buffer.data());
    // There is just a lower bound, which proves that the driver waited its full time. An upper
    // bound here would fail on a slow machine.
    EXPECT_GE(std::chrono::steady_clock::now() - start, quickTimeouts().control);
    EXPECT_EQ(result.status, kHostStatusTimeout);
    EXPECT_EQ(result.length, 0u);
    // A late reply finds nobody.
    const Bytes request = lastSent(MSG_CTRL_TRANSFER);
    // The reply is built from the request that timed out, so its tag and address are the right
    // ones and it reports success with 18 bytes. The data starts with 1, so a write into the
    // zeroed buffer would be seen.
    driver->driverTx(ctrlReply(request.data(), 0, 18, pattern(18, 1)), kHub);
    EXPECT_EQ(driver->pendingCount(), 0u);
    EXPECT_EQ(buffer, Bytes(18, 0));
}

// Two setups in a row put the second one where a data or status stage belongs. The transfer is
// given up before anything goes to the hub.
TEST_F(EndpointTest, ARequestOfTheWrongKindAfterTheSetupIsLoggedAndFreed)
{
    attach();
    // The hub would answer if it were asked, so the empty list of requests at the end is the
    // driver's doing and not the hub's silence.
    hubs.answer(MSG_CTRL_TRANSFER, [](uint16_t, const uint8_t* request) { return ctrlReply(request, 0, 0, {}); });
    ASSERT_TRUE(stack.queue(kPort, 0, command(kHostSetupTransfer, 8, ControlSetup{0x00, 9, 1, 0, 0}.packed())));
    ASSERT_TRUE(stack.queue(kPort, 0, command(kHostSetupTransfer, 8, ControlSetup{0x00, 9, 1, 0, 0}.packed())));
    // One doorbell is enough for both queued requests: having taken the first setup, the driver
    // goes on to the next request by itself.
    ASSERT_TRUE(host.ringDoorbells({makeDoorbell(kPort, 0)}));
    TransferCompletion done;
    // The first setup still completes, as a setup stage does so at once, before the driver looks
    // at what follows it.
    ASSERT_TRUE(stack.nextCompletion(kPort, 0, done, 5s));
    EXPECT_EQ(done.message.type(), kHostSetupTransfer);
    EXPECT_TRUE(waitUntil([&] { return log.count(wxLOG_Message, "ERROR, unexpected msg after ctrl setup SetupTransfer") == 1; }));
    EXPECT_TRUE(hubs.sentOfType(MSG_CTRL_TRANSFER).empty());
}

// --- bulk, interrupt and stream transfers --------------------------------------------------------------

TEST_F(EndpointTest, BulkAndInterruptTransfersCompleteWithTheHubsAnswer)
{
    // One row is one transfer: its endpoint and length, the hub's reply, then the expected
    // completion and the fields that tell the kinds of request apart.
    struct Case {
        const char* name;
        uint8_t endpoint;
        uint8_t attributes;
        uint16_t stream;
        uint32_t length;
        // A negative value is an error; any other is the count of bytes the hub says it moved.
        int32_t hubStatus;
        size_t carried;
        int status;
        uint32_t done;
        uint8_t type;          // of the request
        uint32_t kindOrStream; // bytes 38-41
    };
    // An IN transfer completes with the smallest of the count, the carried bytes and the buffer:
    // 300, 300 and 64 give 64, while 64, 10 and 64 give 10. OUT has no carried bytes, so 4096 said
    // for 64 sent gives 64. The stalled and failed rows have endpoints of their own, since both
    // halt their endpoint and nothing here resets it; cancelled and offline transfers leave 0x81
    // usable for the next row.
    const Case cases[] = {
        {"bulk in", 0x81, 2, 0, 512, 512, 512, kHostStatusSuccess, 512, MSG_BULK_INT_TRANSFER, kTransferKindBulk},
        {"short bulk in", 0x81, 2, 0, 512, 13, 13, kHostStatusSuccess, 13, MSG_BULK_INT_TRANSFER, kTransferKindBulk},
        {"bulk in cancelled", 0x81, 2, 0, 512, -2, 0, kHostStatusStopped, 0, MSG_BULK_INT_TRANSFER, kTransferKindBulk},
        {"bulk in of a device gone", 0x81, 2, 0, 512, -19, 0, kHostStatusOffline, 0, MSG_BULK_INT_TRANSFER,
         kTransferKindBulk},
        {"bulk in of a device shut down", 0x81, 2, 0, 512, -108, 0, kHostStatusOffline, 0, MSG_BULK_INT_TRANSFER,
         kTransferKindBulk},
        {"more than the buffer", 0x81, 2, 0, 64, 300, 300, kHostStatusSuccess, 64, MSG_BULK_INT_TRANSFER,
         kTransferKindBulk},
        {"more said than carried", 0x81, 2, 0, 64, 64, 10, kHostStatusSuccess, 10, MSG_BULK_INT_TRANSFER,
         kTransferKindBulk},
        {"bulk out", 0x02, 2, 0, 64, 64, 0, kHostStatusSuccess, 64, MSG_BULK_INT_TRANSFER, kTransferKindBulk},
        {"bulk out, more taken than sent", 0x02, 2, 0, 64, 4096, 0, kHostStatusSuccess, 64, MSG_BULK_INT_TRANSFER,
         kTransferKindBulk},
        {"interrupt in", 0x83, 3, 0, 8, 8, 8, kHostStatusSuccess, 8, MSG_BULK_INT_TRANSFER, kTransferKindInterrupt},
        {"stream 5", 0x84, 2, 5, 16, 16, 16, kHostStatusSuccess, 16, MSG_BULK_STREAM_TRANSFER, 5},
        {"bulk in stalled", 0x85, 2, 0, 8, -32, 0, kHostStatusStall, 0, MSG_BULK_INT_TRANSFER, kTransferKindBulk},
        {"bulk in failed", 0x86, 2, 0, 8, -71, 0, kHostStatusError, 0, MSG_BULK_INT_TRANSFER, kTransferKindBulk},
    };
    attach();
    for (uint8_t endpoint : {0x81, 0x02, 0x83, 0x84, 0x85, 0x86})
        createEndpoint(endpoint, endpoint == 0x83 ? 3 : 2);
    // Stream transfers are a message type of their own, so each type needs its own count of
    // requests sent so far.
    size_t sent18 = 0, sent74 = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes in = pattern(c.carried, 0x11);
        // One answer serves both request types: a stream request is also answered with
        // MSG_BULK_INT_TRANSFER_ACK and is matched by its tag.
        const auto answer = [&](uint16_t, const uint8_t* request) { return bulkReply(request, c.hubStatus, in); };
        hubs.answer(MSG_BULK_INT_TRANSFER, answer);
        hubs.answer(MSG_BULK_STREAM_TRANSFER, answer);
        const bool isIn = (c.endpoint & 0x80) != 0;
        const Bytes out = pattern(c.length, 0x55);
        // Four spare bytes of 0xEE behind an IN buffer show a write beyond the length that was
        // asked for.
        Bytes buffer = isIn ? Bytes(c.length + 4, 0xEE) : out;

        const TransferResult result = stack.transfer(kPort, c.endpoint, buffer.data(), c.length, c.stream);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.length, c.done);

        // The conditional raises just the counter of this row's type; the other one must stay as
        // it is.
        ASSERT_TRUE(hubs.waitForSent(c.type, c.type == MSG_BULK_STREAM_TRANSFER ? ++sent74 : ++sent18));
        const Bytes request = lastSent(c.type);
        const uint32_t outBytes = isIn ? 0 : c.length;
        // The 13 bytes behind the header are the endpoint (4), one zero byte, the kind or stream
        // (4) and the length (4). The data of an OUT transfer follows at 46.
        ASSERT_EQ(request.size(), 33u + 13u + outBytes);
        EXPECT_EQ(msgLength(request.data()), 13u + outBytes);
        EXPECT_EQ(msgAddress(request.data()), kDevice);
        EXPECT_EQ(getU32(request.data() + 33), c.endpoint);
        EXPECT_EQ(request[37], 0);
        EXPECT_EQ(getU32(request.data() + 38), c.kindOrStream);
        // An IN request states the length it wants although it carries no data, so here the field
        // and the message's size do not agree.
        EXPECT_EQ(getU32(request.data() + 42), c.length);
        if (!isIn) {
            EXPECT_EQ(Bytes(request.begin() + 46, request.end()), out);
        } else {
            EXPECT_EQ(bytesOf(buffer.data(), c.done), Bytes(in.begin(), in.begin() + c.done));
            EXPECT_EQ(buffer[c.length], 0xEE) << "nothing written past the buffer";
        }
        // Both sides are compared, so the check also fails if a stopped or offline transfer halts
        // the endpoint. A stall or another error must halt it.
        EXPECT_EQ(host.endpointState(kPort, c.endpoint) == kHostEndpointHalted,
                  c.status == kHostStatusStall || c.status == kHostStatusError);
    }
    EXPECT_TRUE(host.faults().empty());
}

// A reply that cannot be read (another type under the request's tag, or too
// short for its fields) says nothing to complete the transfer with, however
// its bytes would look at the expected places: an error.
TEST_F(EndpointTest, AReplyThatCannotBeReadCompletesAsAnError)
{
    struct Case {
        const char* name;
        uint8_t endpoint; // 0: a control read of 18 bytes
        uint8_t replyType;
        // The size of the reply behind its header, which may be less than the fixed fields of its
        // type.
        uint32_t payload;
    };
    // Each row is wrong in one way. The replies of another type are long enough for the data asked
    // for, so only the type speaks against them; the short ones miss their fixed fields by one
    // byte, 15 of 16 and 3 of 4.
    const Case cases[] = {
        {"control reply of another type", 0x00, MSG_BULK_INT_TRANSFER_ACK, 16 + 18},
        {"control reply shorter than its fields", 0x00, MSG_CTRL_TRANSFER_ACK, 15},
        {"bulk reply of another type", 0x81, MSG_CTRL_TRANSFER_ACK, 4 + 64},
        {"bulk reply shorter than its status", 0x83, MSG_BULK_INT_TRANSFER_ACK, 3},
    };
    attach();
    createEndpoint(0x81, 2);
    // The two bulk rows need an endpoint each, because the error of the first one halts 0x81.
    createEndpoint(0x83, 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = [&](uint16_t, const uint8_t* request) {
            MessagePtr reply = newMessage(c.replyType, c.payload, msgAddress(request), msgTag(request));
            // Read at a control or bulk reply's places: success with data.
            for (uint32_t i = 0; i < c.payload; ++i)
                reply.get()[33 + i] = 0x11;
            // The fields are written just where they fit: in the 15-byte reply the last of them
            // would reach one byte past the end. Byte 33 reads as a bulk count of 64; bytes 41 and
            // 45 read as a control success with 18 bytes. A driver that skipped the type check
            // would report data.
            if (c.payload >= 16) {
                putU32(reply.get() + 33, 64);
                putU32(reply.get() + 41, 0);
                putU32(reply.get() + 45, 18);
            }
            return reply;
        };
        hubs.answer(MSG_CTRL_TRANSFER, answer);
        hubs.answer(MSG_BULK_INT_TRANSFER, answer);
        Bytes buffer(64, 0xEE);
        const TransferResult result = c.endpoint == 0
                                          ? stack.control(kPort, ControlSetup{0x80, 6, 0x0100, 0, 18}, buffer.data())
                                          : stack.transfer(kPort, c.endpoint, buffer.data(), 64);
        EXPECT_EQ(result.status, kHostStatusError);
        EXPECT_EQ(result.length, 0u);
        // Not one byte may be copied from a reply that was not understood, so the whole buffer is
        // compared, beyond the 18 bytes of the control read too.
        EXPECT_EQ(buffer, Bytes(64, 0xEE));
    }
    EXPECT_TRUE(host.faults().empty());
}

// Each transfer has a length of its own, and the hub returns that length as its count. Both the
// order of the requests and the order of the completions can so be read from the numbers 100, 200
// and 300.
TEST_F(EndpointTest, DoorbellsOfOneEndpointRunInArrivalOrder)
{
    attach();
    createEndpoint(0x02, 2);
    std::vector<uint32_t> lengths;
    hubs.answer(MSG_BULK_INT_TRANSFER, [&](uint16_t, const uint8_t* request) {
        // Byte 42 is the transfer's length. The list is compared after the third completion, which
        // follows the last entry made here.
        lengths.push_back(getU32(request + 42));
        return bulkReply(request, static_cast<int32_t>(getU32(request + 42)), {});
    });
    Bytes buffer(300, 1);
    // The three transfers share one buffer, sized for the longest; for OUT transfers the driver
    // just reads from it.
    for (uint32_t length : {100u, 200u, 300u})
        ASSERT_TRUE(stack.queue(kPort, 0x02, command(kHostNormalTransfer, length,
                                                     reinterpret_cast<uintptr_t>(buffer.data()))));
    // The doorbells arrive in one call, so they are waiting together while the first transfer is
    // still running.
    ASSERT_TRUE(host.ringDoorbells({makeDoorbell(kPort, 0x02), makeDoorbell(kPort, 0x02), makeDoorbell(kPort, 0x02)}));
    for (uint32_t length : {100u, 200u, 300u}) {
        TransferCompletion done;
        ASSERT_TRUE(stack.nextCompletion(kPort, 0x02, done, 5s));
        EXPECT_EQ(done.length, length);
    }
    EXPECT_EQ(lengths, (std::vector<uint32_t>{100, 200, 300}));
}

// These transfers are neither sent to the hub nor completed; the log line is the sole sign of
// them. The endpoint must still take commands afterwards, which the pause at the end of each row
// shows.
TEST_F(EndpointTest, TransfersTheDriverDoesNotCarryAreLoggedAndLeftAlone)
{
    attach();
    createEndpoint(0x83, 1); // isochronous
    uint8_t buffer[8] = {};
    struct Case {
        uint8_t endpoint;
        HostMessage message;
        wxLogLevel level;
        const char* line;
    };
    // Two rows use the isochronous endpoint, one with the transfer type that fits it and one
    // without, and the third puts a normal transfer on endpoint 0. Each has its own text, so a
    // count of 1 belongs to its row.
    const Case cases[] = {
        {0x83, command(kHostIsochronousTransfer, 8, reinterpret_cast<uintptr_t>(buffer)), wxLOG_Error, "TODO handle Iso"},
        {0x83, command(kHostNormalTransfer, 8, reinterpret_cast<uintptr_t>(buffer)), wxLOG_Error,
         "Unexpected NormalTransfer doorbell for iso endpoint 0x83"},
        {0x00, command(kHostNormalTransfer, 8, reinterpret_cast<uintptr_t>(buffer)), wxLOG_Error,
         "Unexpected NormalTransfer doorbell for ctrl endpoint 0x00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ASSERT_TRUE(stack.queue(kPort, c.endpoint, c.message));
        ASSERT_TRUE(host.ringDoorbells({makeDoorbell(kPort, c.endpoint)}));
        EXPECT_TRUE(waitUntil([&] { return log.count(c.level, c.line) == 1; }));
        TransferCompletion done;
        // The log line has been seen by now, so the driver is past this transfer and a short wait
        // is enough to find no completion.
        EXPECT_FALSE(stack.nextCompletion(kPort, c.endpoint, done, 50ms)) << "never completed";
        // The stack moves the ring on past what it will never get back.
        ASSERT_EQ(stack.pauseEndpoint(kPort, c.endpoint), kHostStatusSuccess);
        // The pause has to come first, as this command is refused on an active endpoint. Without
        // it the next row's doorbell would meet the transfer left over from this one.
        ASSERT_EQ(stack.send(endpointCommand(kHostEndpointSetNextTransfer, kPort, c.endpoint, 100)), kHostStatusSuccess);
    }
    EXPECT_TRUE(hubs.sentOfType(MSG_BULK_INT_TRANSFER).empty());
    EXPECT_TRUE(hubs.sentOfType(MSG_CTRL_TRANSFER).empty());
}

TEST_F(EndpointTest, DoorbellsNamingNoEndpointAreRefused)
{
    attach();
    struct Case {
        uint32_t doorbell;
        const char* line;
    };
    // The device is in the lowest byte and the endpoint in the next: device 16 with 0x81 gives
    // 0x00008110. The rows take a device number on either side of the valid ones, endpoint number
    // 18, which is above USB's limit of 15, and a valid endpoint that was not created.
    const Case cases[] = {
        {makeDoorbell(0, 0x81), "Doorbell 0x00008100 for ep 0x81 of device 0, which has no such endpoint"},
        {makeDoorbell(16, 0x81), "Doorbell 0x00008110 for ep 0x81 of device 16, which has no such endpoint"},
        {makeDoorbell(kPort, 0x92), "Doorbell 0x00009201 for ep 0x92 of device 1, which has no such endpoint"},
        {makeDoorbell(kPort, 0x05), "Doorbell 0x00000501 for ep 0x05 of device 1, which has no such endpoint"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(host.ringDoorbells({c.doorbell}));
        EXPECT_TRUE(waitUntil([&] { return log.count(wxLOG_Warning, c.line) == 1; })) << c.line;
    }
    // A doorbell the framework refuses is dropped with its error.
    createEndpoint(0x81, 2);
    // The endpoint has to exist by now, or the doorbell would be refused before it got as far as
    // this call.
    host.injectFault(HostCall::ProcessDoorbell, HostError{9, "Injected", "fault"});
    // The third argument sits above the endpoint byte, so the log shows 0x381: the 3 followed by
    // 0x81.
    ASSERT_TRUE(host.ringDoorbells({makeDoorbell(kPort, 0x81, 3)}));
    EXPECT_TRUE(waitUntil([&] {
        return log.count(wxLOG_Warning, "Error 9 calling processDoorbell for ep 0x381, Injected (fault)") == 1;
    }));
}

// --- endpoint commands --------------------------------------------------------------------------------

TEST_F(EndpointTest, EndpointCreateTakesOnlyADescriptorThatNamesTheCommandsEndpoint)
{
    attach();
    const uint8_t config[] = {9, 2, 25, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 1, 8, 6, 0x50, 0, 7, 5, 0x81, 2, 0, 2, 0};
    const uint8_t deviceDescriptorBytes[] = {18, 1, 0, 2, 0, 0, 0, 64, 0, 0, 0, 0, 0, 1, 1, 2, 3, 1};
    const auto ep92 = endpointDescriptor(0x92, 2);
    const auto ep82 = endpointDescriptor(0x82, 2);
    const auto shortOne = std::array<uint8_t, 7>{6, 5, 0x83, 2, 0, 2, 0};
    struct Case {
        const char* name;
        uint8_t device;
        uint8_t commandEndpoint;
        const uint8_t* descriptor;
        int status; // -1: not answered
        const char* line;
    };
    // The first row needs a search, as the pointer leads to a whole configuration and not to an
    // endpoint descriptor. Endpoint 0x92 is refused although descriptor and command agree on it:
    // its number, 18, is out of range. Refused creates get a log line and no answer.
    const Case cases[] = {
        {"the first endpoint of a configuration", kPort, 0x81, config, kHostStatusSuccess, nullptr},
        {"a device descriptor", kPort, 0x81, deviceDescriptorBytes, -1, "CreateEp without ep descriptor!"},
        {"an endpoint descriptor too short", kPort, 0x83, shortOne.data(), -1, "CreateEp without ep descriptor!"},
        {"endpoint number 18", kPort, 0x92, ep92.data(), -1,
         "CreateEp ep 0x92 of the descriptor is not ep 0x92 of the command"},
        {"another endpoint than the command's", kPort, 0x83, ep82.data(), -1,
         "CreateEp ep 0x82 of the descriptor is not ep 0x83 of the command"},
        {"device 0", 0, 0x82, ep82.data(), -1, "CreateEp for device 0, which no port has"},
        {"device 16", 16, 0x82, ep82.data(), -1, "CreateEp for device 16, which no port has"},
    };
    host.expectUnanswered(kHostEndpointCreate);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The command's data packs the device into the low byte and the endpoint above it: port 1
        // with 0x81 is 0x8101.
        const HostMessage create = command(kHostEndpointCreate, c.device | (c.commandEndpoint << 8),
                                           reinterpret_cast<uintptr_t>(c.descriptor));
        if (c.status >= 0) {
            EXPECT_EQ(stack.send(create), c.status);
            EXPECT_EQ(host.endpointState(kPort, c.commandEndpoint), kHostEndpointIdle);
        } else {
            // Two rows expect the same line, so the count is compared with the one before the
            // command and not with 1.
            const size_t before = log.count(wxLOG_Error, c.line);
            const uint64_t ticket = host.postCommand(create);
            // The answer to this later command shows that the create before it has been dealt
            // with. That makes a look with no waiting time enough to find the create unanswered.
            ASSERT_EQ(stack.send(portCommand(kHostPortStatus, kPort)), kHostStatusSuccess);
            HostAnswer answer;
            EXPECT_FALSE(host.waitAnswer(ticket, answer, 0ms));
            EXPECT_EQ(log.count(wxLOG_Error, c.line), before + 1);
        }
    }
    // No row above created 0x82 on this port, so the command is valid and gets as far as the call
    // that is made to fail.
    const HostMessage failing = command(kHostEndpointCreate, kPort | (0x82 << 8), reinterpret_cast<uintptr_t>(ep82.data()));
    host.injectFault(HostCall::CreateEndpointStateMachine, HostError{9, "Injected", "fault"});
    const uint64_t ticket = host.postCommand(failing);
    ASSERT_EQ(stack.send(portCommand(kHostPortStatus, kPort)), kHostStatusSuccess);
    HostAnswer answer;
    EXPECT_FALSE(host.waitAnswer(ticket, answer, 0ms));
    EXPECT_EQ(log.count(wxLOG_Message,
                         "handleEndpointCreate ep 0x82 creating endpointStateMachine failed error 9, Injected (fault)"),
              1u);
    // The fault is tied to create commands; otherwise the port status sent next could use it up
    // and lose its own answer.
    host.injectFault(HostCall::RespondToCommand, HostError{9, "Injected", "fault"}, 1, kHostEndpointCreate);
    host.postCommand(failing);
    ASSERT_EQ(stack.send(portCommand(kHostPortStatus, kPort)), kHostStatusSuccess);
    EXPECT_EQ(log.count(wxLOG_Message,
                         "handleEndpointCreate ep 0x82 CREATE respondToCommand failed, error 9 , Injected (fault)"),
              1u);
}

// Each row sends one command, with faults injected into the calls made while it is handled. Where
// the answer itself fails, the log line is what shows that the command was worked on.
TEST_F(EndpointTest, QueuedEndpointCommandsAreAnsweredByTheWorker)
{
    attach();
    createEndpoint(0x02, 2);
    struct Case {
        const char* name;
        HostMessage command;
        // Two entries make the handling fail twice: the command is refused by the inspection, and
        // then the answer that should report this fails as well.
        std::vector<HostCall> faults;
        int status;
        const char* line;
    };
    const std::string e = "Error 9 , Injected (fault)";
    // The reset rows need no inspection fault: the endpoint is not halted, so the framework
    // refuses the reset by itself. In the first of them the refusal reaches the host as an error
    // status; in the second the answer is lost too.
    const Case cases[] = {
        {"update", endpointCommand(kHostEndpointUpdate, kPort, 0x02), {}, kHostStatusSuccess, nullptr},
        {"update answer fails", endpointCommand(kHostEndpointUpdate, kPort, 0x02), {HostCall::RespondToCommand}, -1,
         "ep 0x02 UPDATE respondToCommand returned Error 9 , Injected (fault)"},
        {"update refused, answer fails", endpointCommand(kHostEndpointUpdate, kPort, 0x02),
         {HostCall::InspectCommand, HostCall::RespondToCommand}, -1,
         "ep 0x02 UPDATE !inspectCommand -> respondToCommand returned error 9 , Injected (fault)"},
        {"set next transfer", endpointCommand(kHostEndpointSetNextTransfer, kPort, 0x02, 0), {}, kHostStatusSuccess, nullptr},
        {"set next transfer answer fails", endpointCommand(kHostEndpointSetNextTransfer, kPort, 0x02, 0),
         {HostCall::RespondToCommand}, -1, "ep 0x02 SET_NEXT_TRANSFER respondToCommand returned Error 9 , Injected (fault)"},
        {"set next transfer refused, answer fails", endpointCommand(kHostEndpointSetNextTransfer, kPort, 0x02, 0),
         {HostCall::InspectCommand, HostCall::RespondToCommand}, -1,
         "ep 0x02 SET_NEXT_TRANSFER !inspectCommand -> respondToCommand returned error 9 , Injected (fault)"},
        {"reset of an endpoint not halted", endpointCommand(kHostEndpointReset, kPort, 0x02), {}, kHostStatusError, nullptr},
        {"reset refused, answer fails", endpointCommand(kHostEndpointReset, kPort, 0x02), {HostCall::RespondToCommand}, -1,
         "ep 0x02 RESET (clear halt) !inspectCommand -> respondToCommand returned Error 9 , Injected (fault)"},
        {"pause of endpoint 0 answer fails", endpointCommand(kHostEndpointPause, kPort, 0), {HostCall::RespondToCommand}, -1,
         "ep 0x00 PAUSE respondToCommand returned error 9 , Injected (fault)"},
        {"pause refused, answer fails", endpointCommand(kHostEndpointPause, kPort, 0x02),
         {HostCall::InspectCommand, HostCall::RespondToCommand}, -1,
         "ep 0x02 (ste=00, ctm=(nil)) PAUSE respondToCommand  with error returned error 9 , Injected (fault)"},
        {"destroy of an endpoint that does not exist", endpointCommand(kHostEndpointDestroy, kPort, 0x04), {}, -1,
         "EndpointDestroy for ep 0x04 of device 1, which has no such endpoint"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (HostCall call : c.faults)
            host.injectFault(call, HostError{9, "Injected", "fault"}, 1, c.command.type());
        if (c.status >= 0) {
            EXPECT_EQ(stack.send(c.command), c.status);
            continue;
        }
        host.expectUnanswered(c.command.type());
        // Posted instead of sent, since there is no answer to wait for. The log line comes first
        // and the look at the answer second; the other way round, a missing answer might just be a
        // late one.
        const uint64_t ticket = host.postCommand(c.command);
        EXPECT_TRUE(waitUntil([&] { return log.count(wxLOG_Message, c.line) == 1; })) << c.line;
        HostAnswer answer;
        EXPECT_FALSE(host.waitAnswer(ticket, answer, 0ms));
    }
}

TEST_F(EndpointTest, AnEndpointResetClearsTheHaltAtTheDeviceWhateverTheHubSays)
{
    struct Case {
        const char* name;
        bool answered;
        int32_t status;
        const char* line;
    };
    // Whatever comes back from the hub, the reset has to succeed, or a hub that refuses or keeps
    // silent would leave the endpoint halted for good. Only the refusal leaves a log line.
    const Case cases[] = {
        {"cleared", true, 0, nullptr},
        {"refused by the hub", true, -32, "Warning, error clearing halt on ep 0x82 for device 64, -32"},
        {"not answered", false, 0, nullptr},
    };
    attach();
    createEndpoint(0x82, 2);
    // Each transfer stalls, so every row starts with a freshly halted endpoint.
    hubs.answer(MSG_BULK_INT_TRANSFER, [](uint16_t, const uint8_t* request) { return bulkReply(request, -32, {}); });
    size_t sent = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hubs.answer(MSG_CLEAR_HALT, [&](uint16_t, const uint8_t* request) -> MessagePtr {
            if (!c.answered)
                return nullptr;
            return buildStatusReply(MSG_CLEAR_HALT_ACK, msgTag(request), msgAddress(request), c.status);
        });
        uint8_t buffer[8];
        // The stall is needed in each row, because a reset of an endpoint that is not halted is
        // refused and would not get to the hub.
        ASSERT_EQ(stack.transfer(kPort, 0x82, buffer, 8).status, kHostStatusStall);
        ASSERT_EQ(host.endpointState(kPort, 0x82), kHostEndpointHalted);
        EXPECT_TRUE(stack.recoverHalt(kPort, 0x82));
        ASSERT_TRUE(hubs.waitForSent(MSG_CLEAR_HALT, ++sent));
        const Bytes clear = lastSent(MSG_CLEAR_HALT);
        // 33 bytes of header and the endpoint address as a 4-byte number, direction bit included.
        ASSERT_EQ(clear.size(), 37u);
        EXPECT_EQ(getU32(clear.data() + 33), 0x82u);
        EXPECT_EQ(msgAddress(clear.data()), kDevice);
        if (c.line != nullptr) {
            EXPECT_EQ(log.count(wxLOG_Message, c.line), 1u);
        }
    }
    // Endpoint 0 resets without a word to the hub.
    hubs.answer(MSG_CTRL_TRANSFER, [](uint16_t, const uint8_t* request) { return ctrlReply(request, -32, 0, {}); });
    // A stall on endpoint 0 is reset as well, but the count of clear requests in the next check
    // must stay where the rows left it.
    EXPECT_EQ(stack.control(kPort, ControlSetup{0x00, 3, 1, 0, 0}, nullptr).status, kHostStatusStall);
    EXPECT_EQ(hubs.sentOfType(MSG_CLEAR_HALT).size(), sent);
    EXPECT_TRUE(host.faults().empty());
}

// --- pausing, quiescing, destroying -----------------------------------------------------------------

TEST_F(EndpointTest, APauseEndsTheWaitingTransferBeforeItIsAnswered)
{
    // The four ways a hub can react to an abort. In the last three the waiting transfer gets no
    // reply, so the driver has to end it itself.
    enum class Hub { Confirms, Refuses, Silent, ConfirmsButNeverAnswers };
    struct Case {
        const char* name;
        Hub hub;
        const char* line;
    };
    const Case cases[] = {
        {"the hub aborts the transfer itself", Hub::Confirms, nullptr},
        {"the hub refuses the abort", Hub::Refuses, "Warning, error aborting ep 0x81 for device 64, -19"},
        {"the hub does not answer the abort", Hub::Silent, nullptr},
        {"the hub confirms but never answers the transfer", Hub::ConfirmsButNeverAnswers, nullptr},
    };
    attach();
    createEndpoint(0x81, 2);
    hubs.answer(MSG_BULK_INT_TRANSFER, nullptr); // nothing to read: the transfer waits
    // The endpoint lives through all rows, so both counts go on rising; the number of transfers
    // also says where the ring stands.
    size_t transfers = 0, aborts = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hubs.answer(MSG_ABORT_ENDPOINT, [&](uint16_t connectionId, const uint8_t* request) -> MessagePtr {
            switch (c.hub) {
            case Hub::Confirms: {
                // The reply needs the tag of the transfer, not that of the abort, so it is built
                // from the transfer's request. It is delivered before the abort is confirmed, so
                // the transfer is already over when the driver reads the confirmation.
                const Bytes transfer = lastSent(MSG_BULK_INT_TRANSFER);
                driver->driverTx(bulkReply(transfer.data(), -2, {}), connectionId);
                return buildStatusReply(MSG_ABORT_ENDPOINT_ACK, msgTag(request), msgAddress(request), 0);
            }
            case Hub::ConfirmsButNeverAnswers:
                return buildStatusReply(MSG_ABORT_ENDPOINT_ACK, msgTag(request), msgAddress(request), 0);
            // The refusal is logged, but the pause must still end the transfer and succeed.
            case Hub::Refuses: return buildStatusReply(MSG_ABORT_ENDPOINT_ACK, msgTag(request), msgAddress(request), -19);
            case Hub::Silent: return nullptr;
            }
            return nullptr;
        });
        Bytes buffer(64, 0xEE);
        ASSERT_TRUE(stack.submit(kPort, 0x81, buffer.data(), 64));
        // The transfer has to be at the hub before the pause: the confirming hub looks it up among
        // the requests sent, and a pause that came earlier would be another case.
        ASSERT_TRUE(hubs.waitForSent(MSG_BULK_INT_TRANSFER, ++transfers));
        EXPECT_EQ(stack.waitTransfer(kPort, 0x81, 50ms).status, TransferResult::kNoCompletion) << "it waits";

        const uint64_t ticket = host.postCommand(endpointCommand(kHostEndpointPause, kPort, 0x81));
        HostAnswer answer;
        // The limit is generous because a silent hub makes the driver wait out its own time for
        // the abort before it can answer.
        ASSERT_TRUE(host.waitAnswer(ticket, answer, 10s));
        EXPECT_EQ(answer.status, kHostStatusSuccess);
        // The pause is answered only after the transfer completed: on a
        // paused endpoint its completion would be refused.
        const TransferResult result = stack.waitTransfer(kPort, 0x81, 5s);
        // The status is the same in all four rows, so the stack cannot tell from it how the hub
        // behaved.
        EXPECT_EQ(result.status, kHostStatusStopped);
        EXPECT_EQ(result.length, 0u);
        EXPECT_EQ(buffer, Bytes(64, 0xEE));
        ASSERT_TRUE(hubs.waitForSent(MSG_ABORT_ENDPOINT, ++aborts));
        const Bytes abort = lastSent(MSG_ABORT_ENDPOINT);
        EXPECT_EQ(getU32(abort.data() + 33), 0x81u);
        if (c.line != nullptr) {
            EXPECT_EQ(log.count(wxLOG_Message, c.line), 1u);
        }
        // Moves the ring past the stopped transfer, so that the next row does not run it again.
        // After the first row this is position 1, after the second 2.
        ASSERT_EQ(stack.send(endpointCommand(kHostEndpointSetNextTransfer, kPort, 0x81, transfers)), kHostStatusSuccess);
        // A wait left behind here would still point into this row's buffer, which goes away at the
        // end of the pass.
        EXPECT_EQ(driver->pendingCount(), 0u);
    }
    EXPECT_TRUE(host.faults().empty());
}

// Once the hub has let the device go (its unbind, or its connection closed),
// nothing waits there any more: the teardown's pauses and destroys end the
// waiting transfers here, without asking the hub to abort endpoints of a
// device it no longer has for us (it would answer -19 to each).
struct ReleaseCase {
    const char* name;
    bool unbind;           // the hub's unbind comes
    bool connectionClosed; // the connection closes
};
// GoogleTest finds this function by its name and argument type and uses it to print the parameter;
// without it the raw bytes of the struct would be shown.
void PrintTo(const ReleaseCase& c, std::ostream* os) { *os << c.name; }

// Takes the fixture from one base and GetParam() from the other, so that the parameterized test
// can use the same helpers as the plain ones.
class ReleasedDeviceTest : public EndpointTest, public ::testing::WithParamInterface<ReleaseCase> {};

TEST_P(ReleasedDeviceTest, IsTornDownWithoutAbortsAtTheHub)
{
    attach();
    createEndpoint(0x81, 2);
    createEndpoint(0x02, 2);
    hubs.answer(MSG_BULK_INT_TRANSFER, nullptr); // the device has nothing to say: the transfer waits
    // Answers as a hub does that no longer has the device. An abort sent by mistake would then
    // show up twice, among the requests and as a logged error.
    hubs.answer(MSG_ABORT_ENDPOINT, [](uint16_t, const uint8_t* request) {
        return buildStatusReply(MSG_ABORT_ENDPOINT_ACK, msgTag(request), msgAddress(request), -19);
    });
    Bytes buffer(64, 0xEE);
    ASSERT_TRUE(stack.submit(kPort, 0x81, buffer.data(), 64));
    // Makes sure that a transfer is really open at the hub when the device is let go; otherwise
    // there would be nothing to end.
    ASSERT_TRUE(hubs.waitForSent(MSG_BULK_INT_TRANSFER, 1));

    if (GetParam().unbind)
        unbind(kDevice);
    // Comes after the unbind when a row has both, so the second event meets a device that is
    // already being torn down.
    if (GetParam().connectionClosed)
        driver->driverTx(buildConnectionClosed(kHub), kHub);
    ASSERT_TRUE(stack.waitDevice(kPort, false));
    // Polled, since the device's disappearance and the end of its waiting transfer need not be
    // seen at the same moment.
    EXPECT_TRUE(waitUntil([&] { return driver->pendingCount() == 0; })) << "the waiting transfer was ended";
    EXPECT_TRUE(hubs.sentOfType(MSG_ABORT_ENDPOINT).empty());
    EXPECT_EQ(log.count("error aborting"), 0u);
    EXPECT_TRUE(host.faults().empty());
}

// Each row has at least one of the two events, for without either the device would stay. The names
// become part of the test names and must be made of letters, digits or underscores, unlike the
// free texts used with SCOPED_TRACE.
INSTANTIATE_TEST_SUITE_P(EndpointsOfAReleasedDevice, ReleasedDeviceTest,
                         ::testing::Values(ReleaseCase{"TheHubsUnbind", true, false},
                                           ReleaseCase{"TheUnbindThenTheConnectionClosed", true, true},
                                           ReleaseCase{"TheConnectionClosedWithoutAnUnbind", false, true}),
                         [](const ::testing::TestParamInfo<ReleaseCase>& info) { return info.param.name; });

// A transfer marks its endpoint busy before its wait is registered: a pause
// arriving in between must neither miss the wait nor wait for ever.
TEST_F(EndpointTest, APauseRacingATransfersStartNeverHangs)
{
    attach();
    createEndpoint(0x81, 2);
    hubs.answer(MSG_BULK_INT_TRANSFER, nullptr);
    // The hub confirms every abort without ever answering a transfer.
    hubs.answer(MSG_ABORT_ENDPOINT, [](uint16_t, const uint8_t* request) {
        return buildStatusReply(MSG_ABORT_ENDPOINT_ACK, msgTag(request), msgAddress(request), 0);
    });
    Bytes buffer(64);
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(stack.submit(kPort, 0x81, buffer.data(), 64));
        // Even rounds abort at once; odd ones wait from 50 microseconds in round 1 up to 550 in
        // round 11. The abort so falls on different points of the transfer's start, before,
        // between and after its steps.
        if (round % 2 == 1)
            std::this_thread::sleep_for(std::chrono::microseconds(50 * round));
        // Wherever the transfer was, it ends as stopped: by the driver, or,
        // not yet started, by the stack; and it never starts afterwards.
        ASSERT_TRUE(stack.abortTransfers(kPort, 0x81));
        const TransferResult result = stack.waitTransfer(kPort, 0x81, 2s);
        EXPECT_EQ(result.status, kHostStatusStopped);
        // A transfer may end once: this second look must find nothing, or both the driver and the
        // stack have completed it.
        EXPECT_EQ(stack.waitTransfer(kPort, 0x81, 0ms).status, TransferResult::kNoCompletion);
    }
    EXPECT_EQ(driver->pendingCount(), 0u);
    EXPECT_TRUE(host.faults().empty());
}

// The pause comes while the worker is between its look at the pause count
// and the hand-over of a doorbell from before the pause: the hand-over
// must not start the endpoint that the pause has stopped.
TEST_F(EndpointTest, ADoorbellFromBeforeAPauseNeverWakesThePausedEndpoint)
{
    // Must be set before attach(), which brings the driver up; the hook then sits in front of the
    // hand-over of doorbells.
    factory = &hooked;
    attach();
    createEndpoint(0x81, 2);
    hubs.answer(MSG_BULK_INT_TRANSFER, nullptr);
    hubs.answer(MSG_ABORT_ENDPOINT, [](uint16_t, const uint8_t* request) {
        return buildStatusReply(MSG_ABORT_ENDPOINT_ACK, msgTag(request), msgAddress(request), 0);
    });
    // The hook runs on the driver's side while the test waits in its own thread, so the ticket,
    // the flag and the answer are shared under this lock.
    std::mutex pauseMutex;
    uint64_t pause = 0;
    bool answeredMeanwhile = false;
    HostAnswer answer;
    hooked.beforeDoorbell([&](uint32_t doorbell) {
        // Doorbells of other endpoints pass without delay.
        if (doorbell != makeDoorbell(kPort, 0x81))
            return;
        // The hook takes itself out, so one pause is posted and later doorbells go straight
        // through.
        hooked.beforeDoorbell(nullptr);
        const uint64_t ticket = host.postCommand(endpointCommand(kHostEndpointPause, kPort, 0x81));
        HostAnswer early;
        // Holds the hand-over for up to 300 ms with the pause already posted. An answer within
        // that time would mean that the pause had overtaken the doorbell.
        const bool answered = host.waitAnswer(ticket, early, 300ms);
        std::lock_guard<std::mutex> lock(pauseMutex);
        // The three values are set under one lock, so a test that sees a ticket other than 0 sees
        // the flag and the answer that belong to it.
        pause = ticket;
        answeredMeanwhile = answered;
        if (answered)
            answer = early;
    });
    Bytes buffer(64, 0xEE);
    ASSERT_TRUE(stack.submit(kPort, 0x81, buffer.data(), 64));
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> lock(pauseMutex);
        return pause != 0;
    }));
    {
        std::lock_guard<std::mutex> lock(pauseMutex);
        EXPECT_FALSE(answeredMeanwhile) << "the pause waits for the hand-over";
        // If the hook has already collected the answer there is none left to wait for, and the
        // status check below uses the one it stored.
        if (!answeredMeanwhile) {
            ASSERT_TRUE(host.waitAnswer(pause, answer, 10s));
        }
    }
    EXPECT_EQ(answer.status, kHostStatusSuccess);
    // Behind the doorbell on the worker, and refused on an active endpoint.
    EXPECT_EQ(stack.send(endpointCommand(kHostEndpointSetNextTransfer, kPort, 0x81, 1)), kHostStatusSuccess);
    // Looked at after the command before it was answered. That command ran behind the doorbell, so
    // a doorbell that woke the endpoint would have done so by now.
    EXPECT_EQ(host.endpointState(kPort, 0x81), kHostEndpointPaused);
    EXPECT_EQ(driver->pendingCount(), 0u);
    EXPECT_TRUE(host.faults().empty());
}

// A pause of endpoint 0 takes its turn behind the doorbells already rung, so a control transfer in
// progress runs to its end instead of being aborted.
TEST_F(EndpointTest, APauseOfEndpointZeroWaitsBehindItsDoorbells)
{
    attach();
    std::vector<std::string> order;
    std::mutex orderMutex;
    hubs.answer(MSG_CTRL_TRANSFER, [&](uint16_t, const uint8_t* request) {
        std::lock_guard<std::mutex> lock(orderMutex);
        order.push_back("control");
        return ctrlReply(request, 0, 0, {});
    });
    // A setup and a status stage make the shortest control transfer. The pause follows the
    // doorbell with no wait between them, so the order found below comes from the driver and not
    // from the test's timing.
    ASSERT_TRUE(stack.queue(kPort, 0, command(kHostSetupTransfer, 8, ControlSetup{0x00, 9, 1, 0, 0}.packed())));
    ASSERT_TRUE(stack.queue(kPort, 0, command(kHostStatusTransfer)));
    ASSERT_TRUE(host.ringDoorbells({makeDoorbell(kPort, 0)}));
    HostAnswer answer;
    ASSERT_TRUE(host.command(endpointCommand(kHostEndpointPause, kPort, 0), answer, 10s));
    EXPECT_EQ(answer.status, kHostStatusSuccess);
    {
        std::lock_guard<std::mutex> lock(orderMutex);
        // The list is read after the pause was answered, so an entry in it proves that the hub had
        // the request by then.
        EXPECT_EQ(order, (std::vector<std::string>{"control"})) << "the transfer ran before the pause";
    }
    TransferCompletion done;
    ASSERT_TRUE(stack.nextCompletion(kPort, 0, done, 1s));
    // The first completion is the setup stage's, the second the status stage's; the status checked
    // next is that of the second.
    ASSERT_TRUE(stack.nextCompletion(kPort, 0, done, 1s));
    EXPECT_EQ(done.status, kHostStatusSuccess);
    EXPECT_TRUE(hubs.sentOfType(MSG_ABORT_ENDPOINT).empty()) << "endpoint 0 is not aborted at the hub";
}

// The same address goes through three lives. If anything of an earlier endpoint stayed behind, the
// next create or its transfer would fail.
TEST_F(EndpointTest, ADestroyedEndpointEndsItsWorkerAndCanBeCreatedAgain)
{
    attach();
    for (int life = 0; life < 3; ++life) {
        SCOPED_TRACE(life);
        createEndpoint(0x02, 2);
        hubs.answer(MSG_BULK_INT_TRANSFER,
                    [](uint16_t, const uint8_t* request) { return bulkReply(request, 16, {}); });
        uint8_t buffer[16] = {};
        EXPECT_TRUE(stack.transfer(kPort, 0x02, buffer, 16).ok());
        EXPECT_EQ(stack.destroyEndpoint(kPort, 0x02), kHostStatusSuccess);
    }
    // Nothing reaches an endpoint that is gone.
    host.expectUnanswered(kHostEndpointUpdate);
    // Posted and not sent, because a command for an endpoint that is gone gets a log line and no
    // answer.
    host.postCommand(endpointCommand(kHostEndpointUpdate, kPort, 0x02));
    EXPECT_TRUE(waitUntil([&] {
        return log.count(wxLOG_Message, "EndpointUpdate for ep 0x02 of device 1, which has no such endpoint") == 1;
    }));
    // One abort for each life, although the transfers had completed by then: a destroy asks the
    // hub to quiesce the endpoint without regard to open transfers.
    EXPECT_EQ(hubs.sentOfType(MSG_ABORT_ENDPOINT).size(), 3u) << "each destroy quiesced at the hub";
    EXPECT_TRUE(host.faults().empty());
}

TEST_F(EndpointTest, ADeviceDestroyedWithItsEndpointsEndsTheirWaitingTransfers)
{
    attach();
    createEndpoint(0x81, 2);
    hubs.answer(MSG_BULK_INT_TRANSFER, nullptr);
    Bytes buffer(64);
    ASSERT_TRUE(stack.submit(kPort, 0x81, buffer.data(), 64));
    ASSERT_TRUE(hubs.waitForSent(MSG_BULK_INT_TRANSFER, 1));
    // The request being at the hub does not show that its wait is registered, so this is checked
    // on its own before the device goes.
    ASSERT_TRUE(waitUntil([&] { return driver->pendingCount() == 1; }));

    // The stack destroys the device without destroying its endpoints first.
    stack.stopEnumerating();
    ASSERT_EQ(stack.destroyDevice(kPort), kHostStatusSuccess);
    EXPECT_TRUE(waitUntil([&] { return driver->pendingCount() == 0; })) << "the wait was ended";

    // A new device on the port gets endpoints of its own.
    hubs.answer(MSG_BULK_INT_TRANSFER, [](uint16_t, const uint8_t* request) { return bulkReply(request, 8, Bytes(8, 3)); });
    // With enumeration stopped, the test takes the steps itself and in this order: reset the port,
    // create the device, create the endpoint. The device number handed out equals the port.
    ASSERT_EQ(stack.send(portCommand(kHostPortReset, kPort)), kHostStatusSuccess);
    ASSERT_EQ(stack.createDevice(kPort), kPort);
    ASSERT_EQ(stack.createEndpoint(kPort, endpointDescriptor(0x81, 2)), kHostStatusSuccess);
    uint8_t small[8] = {};
    // The endpoint has the same address as the one that went with the old device, so a leftover
    // worker or wait under that address would disturb this transfer.
    const TransferResult result = stack.transfer(kPort, 0x81, small, 8);
    EXPECT_TRUE(result.ok());
    EXPECT_EQ(result.length, 8u);
}

namespace {

// Set in the thread it marks, it tells when that thread has ended: its
// thread-local objects go last, after all the thread's code has run.
struct ThreadEndMark {
    // Stays null in a thread that was not marked, and the destructor then returns at once without
    // its delay.
    std::atomic<bool>* ended = nullptr;
    // The delay makes a wrong order visible: a driver that did not wait for the thread's end would
    // be gone well before the flag is set.
    ~ThreadEndMark()
    {
        if (ended == nullptr)
            return;
        // The time a loaded machine may take to let the thread run to here.
        std::this_thread::sleep_for(50ms);
        *ended = true;
    }
};
// One object per thread: the one set inside the hub's answer belongs to the worker that makes the
// call, and it is destroyed when that worker's thread ends.
thread_local ThreadEndMark threadEndMark;

} // namespace

// A worker still running when the driver goes uses the driver to its end:
// the driver waits for it, however far past the deadline, and for its thread
// to end, so that nothing of it runs once the driver is gone (the program
// may be ending).
TEST_F(EndpointTest, ADriverDeletedWhileAWorkerRunsWaitsForIt)
{
    DriverTimeouts timeouts = quickTimeouts();
    // A short deadline, so that the test gets past it quickly. The number appears again in the log
    // line checked at the end.
    timeouts.workerShutdown = 200ms;
    attach(timeouts);
    createEndpoint(0x02, 2);
    std::promise<void> release;
    // A shared future can be copied, so the answer holds its own and does not depend on a local of
    // the test.
    std::shared_future<void> released = release.get_future().share();
    // Declared in the test's own frame and written by the worker's thread as it ends, so it has to
    // outlive that thread; the driver's waiting is what ensures this.
    std::atomic<bool> workerThreadEnded{false};
    // The hub's connection holds the worker up while it hands over a transfer.
    hubs.answer(MSG_BULK_INT_TRANSFER, [released, &workerThreadEnded](uint16_t, const uint8_t*) -> MessagePtr {
        // Runs on the worker's thread, which is calling into the hub's connection at this point,
        // so the mark lands in the right thread.
        threadEndMark.ended = &workerThreadEnded;
        // The time limit lets the worker go even if the test fails before it releases it, since
        // the driver would otherwise wait without end.
        released.wait_for(20s);
        return nullptr;
    });
    Bytes buffer(64, 0x11);
    ASSERT_TRUE(stack.submit(kPort, 0x02, buffer.data(), 64));
    // From here on the worker is known to be inside the hub's answer, held up and unable to
    // finish.
    ASSERT_TRUE(hubs.waitForSent(MSG_BULK_INT_TRANSFER, 1));
    stack.stopEnumerating();
    // Detaches the hubs from the driver before it is deleted, so that no reply is passed on to an
    // object that is going away.
    hubs.setReplySink(nullptr);
    // Looked at the moment the driver is gone, not whenever the test
    // wakes up after it.
    auto gone = std::async(std::launch::async, [this, &workerThreadEnded] {
        // Blocks until the worker has ended, so it runs in a thread of its own; in the test's
        // thread nobody would be left to release the worker.
        driver.reset();
        return workerThreadEnded.load();
    });
    EXPECT_TRUE(waitUntil([&] {
        return log.count(wxLOG_Error, "Waiting for the endpoint workers before the driver goes") == 1;
    }));
    // These 300 ms are longer than the 200 ms deadline, so the driver is seen still waiting after
    // the deadline has passed.
    EXPECT_EQ(gone.wait_for(300ms), std::future_status::timeout) << "the driver waits for its worker";
    release.set_value();
    ASSERT_EQ(gone.wait_for(10s), std::future_status::ready);
    // The flag was read right after the deletion returned. False would mean that the driver had
    // gone while the thread was still winding up.
    EXPECT_TRUE(gone.get()) << "the worker's thread still ran";
    EXPECT_EQ(log.count(wxLOG_Error, "Endpoint workers did not end within 200 ms"), 1u);
}

// Three kinds of transfer, bulk IN, bulk OUT and control, are left open at a silent hub. Unbinding
// has to end their waits itself.
TEST_F(EndpointTest, UnbindingTheDriverEndsTransfersInFlight)
{
    attach();
    createEndpoint(0x81, 2);
    createEndpoint(0x02, 2);
    hubs.answer(MSG_BULK_INT_TRANSFER, nullptr);
    hubs.answer(MSG_CTRL_TRANSFER, nullptr);
    Bytes in(64), out(64), control(18);
    ASSERT_TRUE(stack.submit(kPort, 0x81, in.data(), 64));
    ASSERT_TRUE(stack.submit(kPort, 0x02, out.data(), 64));
    // A control call blocks its caller until the transfer is over, so it needs a thread of its
    // own; submit() returns at once for the two bulk transfers.
    auto controlDone = std::async(std::launch::async, [&] {
        return stack.control(kPort, ControlSetup{0x80, 6, 0x0100, 0, 18}, control.data());
    });
    // Two bulk transfers and the control transfer: unbinding before all three are registered would
    // test less than it seems to.
    ASSERT_TRUE(waitUntil([&] { return driver->pendingCount() == 3; }));
    const auto start = std::chrono::steady_clock::now();
    driver->unbindFromDriver();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    // Checked straight after the call and without polling: the waits must be over by the time
    // unbindFromDriver() returns.
    EXPECT_EQ(driver->pendingCount(), 0u);
    // The other thread still uses the control buffer and the stack, so the test lets it finish
    // before they go. Its result may be of any kind and is not looked at.
    controlDone.wait();
}

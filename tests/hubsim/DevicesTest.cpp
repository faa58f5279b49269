// The simulated USB devices behind the hub's driver path, driven over a real
// loopback socket with frames: requests built with the client's own
// driver-message builders, replies read with its readers.
#include "connection/DriverMessages.h"
#include "tests/hubsim/DriverPath.h"
#include "tests/hubsim/FrameCodec.h"
#include "tests/hubsim/HidDevice.h"
#include "tests/hubsim/HubManagement.h"
#include "tests/hubsim/HubSimulator.h"
#include "tests/hubsim/LoopbackDevice.h"
#include "tests/hubsim/MassStorageDevice.h"
#include "tests/hubsim/SimDevices.h"
#include "tests/hubsim/Sockets.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// Connects a plain socket client to a simulated hub and checks how its loopback, keyboard and disk
// devices answer transfers, faults, resets and changes of owner. WireClient sends requests under
// increasing tags and stashes incoming messages until a test asks for them by tag or type. The
// SimDevicesTest fixture binds the three devices to its client directly in the hub's table, and
// its helpers build on one another from single transfers up to whole SCSI commands. Later tests
// add the hub's bind and login answers, and the last ones run the hubsim program as a child
// process.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using hubsim::HidDevice;
using hubsim::LoopbackDevice;
using hubsim::MassStorageDevice;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kLoopback = hubsim::kLoopbackAddress;
constexpr uint32_t kHid = hubsim::kHidAddress;
constexpr uint32_t kStorage = hubsim::kStorageAddress;

// Repeatable test bytes, different for each small seed. The i >> 8 term is needed because 131 *
// 256 is a multiple of 256, so without it each 256-byte block would equal the one before and
// misplaced blocks would go unnoticed. With seed 1, byte 0 is 7 and byte 256 is 8.
Bytes pattern(size_t size, uint32_t seed)
{
    Bytes out(size);
    for (size_t i = 0; i < size; ++i)
        out[i] = static_cast<uint8_t>((i * 131 + seed * 7 + (i >> 8)) & 0xff);
    return out;
}

// A client that speaks frames on a plain socket and matches replies by tag.
class WireClient {
public:
    // A null message stands for "nothing came", so callers test message before they use the rest.
    struct Received {
        MessagePtr message;
        size_t order = 0; // arrival order from 0
    };

    // Takes over the socket; the destructor closes it, which is also how a test makes a client go
    // away.
    explicit WireClient(int socket) : fd(socket) {}
    ~WireClient() { close(fd); }

    // Null when the hub cannot be reached within 5 seconds.
    static std::unique_ptr<WireClient> connectTo(uint16_t port)
    {
        std::string error;
        const int fd = hubsim::connectTo("127.0.0.1", port, 0, 5s, error);
        if (fd < 0)
            return nullptr;
        // Blocking again: request writes whole frames in one loop.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        return std::make_unique<WireClient>(fd);
    }

    // Sends the request under the next tag; returns the tag.
    uint64_t request(MessagePtr message)
    {
        // A null message or a failed send gives UINT64_MAX instead of a tag.
        if (!message)
            return UINT64_MAX;
        const uint64_t tag = nextTag++;
        // The tag is part of the message, so it has to be set before the frame is encoded.
        setMsgTag(message.get(), tag);
        const Bytes frame = hubsim::encodeFrame(message.get(), hubsim::kDefaultCompressionLimit);
        size_t sent = 0;
        // send may take just a part of a large frame, so the loop goes on from where the last call
        // stopped.
        while (sent < frame.size()) {
            // MSG_NOSIGNAL turns a closed connection into an error result; without it SIGPIPE
            // would end the whole test program.
            const ssize_t n = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return UINT64_MAX;
            sent += static_cast<size_t>(n);
        }
        return tag;
    }

    // The message with that tag, once it has arrived; empty after timeout.
    Received reply(uint64_t tag, std::chrono::milliseconds timeout = 5s)
    {
        // One deadline covers the whole wait, so messages for other tags that arrive meanwhile do
        // not extend it.
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            // The stash is searched before the socket is read, because the answer may have come in
            // while another one was awaited.
            for (auto it = stash.begin(); it != stash.end(); ++it) {
                if (msgTag(it->message.get()) == tag) {
                    // Moved out before the erase, which destroys the element.
                    Received found = std::move(*it);
                    stash.erase(it);
                    return found;
                }
            }
            if (!pump(deadline))
                return {};
        }
    }

    // The first message of that type, once it has arrived; empty after timeout.
    Received ofType(uint8_t type, std::chrono::milliseconds timeout = 5s)
    {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            // The stash is in arrival order, so this finds the oldest message of the type. It is
            // also removed, so repeated calls walk through the messages one by one.
            for (auto it = stash.begin(); it != stash.end(); ++it) {
                if (msgType(it->message.get()) == type) {
                    Received found = std::move(*it);
                    stash.erase(it);
                    return found;
                }
            }
            if (!pump(deadline))
                return {};
        }
    }

    // True when nothing arrives within quiet.
    bool silent(std::chrono::milliseconds quiet)
    {
        pump(Clock::now() + quiet);
        // Looks at the whole stash, so a message that arrived earlier and was not collected makes
        // this false too. Collect the expected replies first.
        return stash.empty();
    }

private:
    // Reads until at least one more message is in the stash; false at the
    // deadline or when the stream ended or broke.
    bool pump(Clock::time_point deadline)
    {
        const size_t before = stash.size();
        while (stash.size() == before) {
            MessagePtr message;
            hubsim::FrameReader::Status status;
            // Takes every complete frame out of the reader before the socket is polled. One recv
            // can bring several frames, and a frame left in the reader would not wake poll.
            while ((status = reader.next(message)) == hubsim::FrameReader::Status::Message)
                stash.push_back(Received{std::move(message), arrivals++});
            if (status == hubsim::FrameReader::Status::Corrupt)
                return false;
            if (stash.size() != before)
                break;
            // The cast drops fractions, so less than a millisecond counts as no time left.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                return false;
            pollfd wait{fd, POLLIN, 0};
            // A timeout and a poll error both end the wait.
            if (poll(&wait, 1, static_cast<int>(left.count())) != 1)
                return false;
            uint8_t buffer[65536];
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return false;
            reader.feed(buffer, static_cast<size_t>(n));
        }
        return true;
    }

    int fd;
    uint64_t nextTag = 0x100000001; // upper bits set: the hub must echo all 64
    // Keeps an incomplete frame between two reads until the rest of its bytes arrive.
    hubsim::FrameReader reader;
    std::vector<Received> stash;
    size_t arrivals = 0;
};

struct ControlResult {
    // Tells a missing reply from a reply with status 0, since both leave status at 0.
    bool answered = false;
    int32_t status = 0;
    uint32_t transferred = 0;
    Bytes data;
    // The setup packet as the reply gives it back, for comparison with the one sent.
    SetupPacket echoed;
    uint32_t address = 0;
};

struct BulkResult {
    bool answered = false;
    int32_t status = 0;
    Bytes data;
    // Arrival order of the reply, so that a test can compare it with that of another reply.
    size_t order = 0;
};

// Arguments follow the order of the fields in a USB setup packet: request type, request, value,
// index, length.
SetupPacket setupOf(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, uint16_t length)
{
    SetupPacket setup;
    setup.bmRequestType = requestType;
    setup.bRequest = request;
    setup.wValue = value;
    setup.wIndex = index;
    setup.wLength = length;
    return setup;
}

// Sends one control request and waits for its reply. Empty out data is passed as a null pointer,
// as needed for IN requests and for requests without a data stage.
ControlResult controlOn(WireClient& on, uint32_t address, const SetupPacket& setup, const Bytes& out = {})
{
    ControlResult result;
    const uint64_t tag = on.request(buildCtrlTransfer(address, setup, out.empty() ? nullptr : out.data()));
    WireClient::Received got = on.reply(tag);
    if (!got.message)
        return result;
    CtrlTransferReply reply;
    const char* error = nullptr;
    EXPECT_TRUE(readCtrlTransferReply(got.message.get(), msgSize(got.message.get()), reply, &error)) << error;
    EXPECT_EQ(reply.header.type, MSG_CTRL_TRANSFER_ACK);
    result.answered = true;
    result.status = reply.status;
    result.transferred = reply.transferred;
    // Copied into the result, which outlives the received message.
    result.data.assign(reply.inData, reply.inData + reply.inLength);
    result.echoed = reply.setup;
    result.address = reply.header.address;
    return result;
}

// The in flag must match the direction of the request, because the reader needs it to know whether
// data follows the status.
BulkResult awaitBulkOn(WireClient& on, uint64_t tag, bool in, std::chrono::milliseconds timeout = 5s)
{
    BulkResult result;
    WireClient::Received got = on.reply(tag, timeout);
    if (!got.message)
        return result;
    BulkTransferReply reply;
    const char* error = nullptr;
    EXPECT_TRUE(readBulkTransferReply(got.message.get(), msgSize(got.message.get()), in, reply, &error)) << error;
    result.answered = true;
    result.status = reply.status;
    result.data.assign(reply.inData, reply.inData + reply.inLength);
    result.order = got.order;
    return result;
}

// --- The fixture: a hub with the three devices bound to one client ---

class SimDevicesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Port 0 lets the system choose a free one, so test programs can run side by side; listen
        // returns the port chosen, or 0 on failure.
        port = hub.listen("127.0.0.1", 0, false);
        ASSERT_NE(port, 0);
        client = WireClient::connectTo(port);
        ASSERT_TRUE(client);
        // The session belongs to the connection just made, and its id is what the table stores as
        // the owner of a device.
        session = hub.waitForSession();
        ASSERT_TRUE(session);
        hub.devices().add(kLoopback, loopback);
        hub.devices().add(kHid, hid);
        hub.devices().add(kStorage, storage);
        // add leaves a device unbound, so the binding has to come after it. No bind message is
        // involved here.
        for (uint32_t address : {kLoopback, kHid, kStorage})
            hub.devices().setBound(address, session->id());
    }

    ControlResult control(uint32_t address, const SetupPacket& setup, const Bytes& out = {})
    {
        return controlOn(*client, address, setup, out);
    }

    // Standard GET_DESCRIPTOR. The high byte of value is the descriptor type and the low byte its
    // index, so 0x0302 asks for string 2; index carries the language for strings.
    Bytes descriptor(uint32_t address, uint16_t value, uint16_t length, uint16_t index = 0)
    {
        ControlResult r = control(address, setupOf(0x80, 6, value, index, length));
        EXPECT_TRUE(r.answered);
        EXPECT_EQ(r.status, 0) << "descriptor " << std::hex << value;
        return r.data;
    }

    // Starts a transfer without waiting, so that a test can act while it is pending. The length
    // counts for IN endpoints alone; an OUT transfer takes its size from out, which is why callers
    // pass 0 there.
    uint64_t sendBulk(uint32_t address, uint32_t endpoint, uint32_t length, const Bytes& out = {},
                      uint32_t stream = 0)
    {
        const uint32_t kind = address == kHid ? kTransferKindInterrupt : kTransferKindBulk;
        // Bit 0x80 of an endpoint address marks the IN direction, in which the request carries no
        // data.
        const uint8_t* data = (endpoint & 0x80) != 0 ? nullptr : out.data();
        const uint32_t size = (endpoint & 0x80) != 0 ? length : static_cast<uint32_t>(out.size());
        // A stream number other than 0 chooses the stream message, which has no transfer kind.
        return client->request(stream != 0 ? buildBulkStreamTransfer(address, endpoint, stream, size, data)
                                           : buildBulkIntTransfer(address, endpoint, kind, size, data));
    }

    BulkResult awaitBulk(uint64_t tag, bool in, std::chrono::milliseconds timeout = 5s)
    {
        return awaitBulkOn(*client, tag, in, timeout);
    }

    // Sends and waits, so it fits transfers that can finish by themselves. For one that must wait
    // for something else, use sendBulk and awaitBulk.
    BulkResult bulk(uint32_t address, uint32_t endpoint, uint32_t length, const Bytes& out = {}, uint32_t stream = 0)
    {
        return awaitBulk(sendBulk(address, endpoint, length, out, stream), (endpoint & 0x80) != 0);
    }

    // A status-only request (port reset, clear halt, abort): its reply type
    // and status; type 0 when unanswered.
    std::pair<uint8_t, int32_t> statusRequest(MessagePtr request, size_t* order = nullptr)
    {
        // Read before the request is moved away, as it is empty afterwards.
        const uint32_t address = msgAddress(request.get());
        WireClient::Received got = client->reply(client->request(std::move(request)));
        if (!got.message)
            return {0, 0};
        StatusReply reply;
        EXPECT_TRUE(readStatusReply(got.message.get(), msgSize(got.message.get()), reply));
        EXPECT_EQ(reply.header.address, address);
        if (order != nullptr)
            *order = got.order;
        return {reply.header.type, reply.status};
    }

    // One SCSI command over the bulk-only transport.
    struct Scsi {
        int32_t commandStatus = 0; // of the command block's OUT transfer
        int32_t dataStatus = 0;    // of the data phase (the last transfer of it)
        Bytes data;                // IN data
        bool cswOk = false;        // signature and tag as sent
        uint32_t residue = 0;
        // 0xff stays when no status block arrived, so a missing one cannot pass for status 0.
        uint8_t status = 0xff;
    };

    // Runs the three phases of the bulk-only transport: a 31-byte command block, the data if
    // length is not 0, then a 13-byte status block. outPiece splits OUT data into transfers of
    // that size; 0 sends it in one. If the command or the status fails, it returns early with
    // cswOk still false.
    Scsi scsi(const Bytes& cb, uint32_t length, bool in, const Bytes& out = {}, uint32_t outPiece = 0)
    {
        Scsi result;
        // A new tag for each command, so that a status block left over from an earlier one is
        // noticed.
        const uint32_t cbwTag = 0xC0DE0000 + ++cbwCount;
        Bytes cbw(31, 0);
        putU32(&cbw[0], 0x43425355);
        putU32(&cbw[4], cbwTag);
        // The number of bytes the host expects to move. The device reports how far it fell short
        // of this as the residue.
        putU32(&cbw[8], length);
        cbw[12] = in ? 0x80 : 0x00;
        cbw[14] = static_cast<uint8_t>(cb.size());
        // The command starts at byte 15, which leaves 16 bytes for it; a longer cb would run past
        // the block.
        std::copy(cb.begin(), cb.end(), cbw.begin() + 15);
        result.commandStatus = bulk(kStorage, MassStorageDevice::kOutEndpoint, 31, cbw).status;
        // A successful transfer returns its byte count as status, so anything but 31 means that
        // the device did not take the command block.
        if (result.commandStatus != 31)
            return result;
        if (length > 0 && in) {
            BulkResult data = bulk(kStorage, MassStorageDevice::kInEndpoint, length);
            result.dataStatus = data.status;
            result.data = data.data;
        } else if (length > 0) {
            const uint32_t piece = outPiece == 0 ? length : outPiece;
            for (uint32_t at = 0; at < out.size(); at += piece) {
                // The last piece may be shorter. 4096 bytes in pieces of 2048 make two transfers,
                // from 0 and from 2048.
                const Bytes part(out.begin() + at, out.begin() + std::min<size_t>(out.size(), at + piece));
                result.dataStatus = bulk(kStorage, MassStorageDevice::kOutEndpoint, 0, part).status;
                // Stops at the first failed piece; its status decides below whether a halt has to
                // be cleared.
                if (result.dataStatus < 0)
                    break;
            }
        }
        // A stalled data phase: clear the halt and read the status.
        if (result.dataStatus == -32) {
            // The halt is on the pipe that carried the data. For IN data that is the same pipe the
            // status block comes through, so it must be cleared before the read below.
            const uint8_t pipe = in ? MassStorageDevice::kInEndpoint : MassStorageDevice::kOutEndpoint;
            EXPECT_EQ(statusRequest(buildClearHalt(kStorage, pipe)).second, 0);
        }
        BulkResult csw = bulk(kStorage, MassStorageDevice::kInEndpoint, 13);
        if (csw.status != 13)
            return result;
        // Signature and tag together show that this status block belongs to the command just sent.
        result.cswOk = getU32(&csw.data[0]) == 0x53425355 && getU32(&csw.data[4]) == cbwTag;
        result.residue = getU32(&csw.data[8]);
        result.status = csw.data[12];
        return result;
    }

    // Declared first and so destroyed last: the client's socket closes while the hub still exists.
    hubsim::HubSimulator hub;
    uint16_t port = 0;
    std::unique_ptr<WireClient> client;
    std::shared_ptr<hubsim::HubSession> session;
    // The tests share the devices with the hub's table, so they can stall them or queue data while
    // requests go over the socket.
    std::shared_ptr<LoopbackDevice> loopback = std::make_shared<LoopbackDevice>();
    std::shared_ptr<HidDevice> hid = std::make_shared<HidDevice>();
    // 1 << 20 bytes are 1 MiB, which makes 2048 blocks of 512 bytes.
    std::shared_ptr<MassStorageDevice> storage = std::make_shared<MassStorageDevice>(1 << 20);
    uint32_t cbwCount = 0;
};

// Skips the two header bytes and keeps the low byte of each UTF-16 unit, which is enough for plain
// ASCII names.
std::string fromUtf16(const Bytes& descriptor)
{
    std::string text;
    for (size_t i = 2; i + 1 < descriptor.size(); i += 2)
        text += static_cast<char>(descriptor[i]);
    return text;
}

// ===== Enumeration =====

TEST_F(SimDevicesTest, EnumerationOfEveryKind)
{
    struct Endpoint {
        uint8_t address;
        uint8_t attributes;
        uint16_t maxPacket;
    };
    struct Case {
        const char* name;
        uint32_t address;
        hubsim::SimUsbDevice* device;
        int8_t speed;
        uint16_t productId;
        uint8_t deviceClass;
        uint8_t interfaceClass, interfaceSubClass, interfaceProtocol;
        std::vector<Endpoint> endpoints;
    };
    const Case cases[] = {
        {"loopback", kLoopback, loopback.get(), 2, 0x0001, 0, 0xff, 0, 0, {{0x01, 2, 512}, {0x81, 2, 512}}},
        {"hid", kHid, hid.get(), 1, 0x0002, 0, 3, 1, 1, {{0x81, 3, 8}}},
        {"storage", kStorage, storage.get(), 2, 0x0003, 0, 8, 6, 0x50, {{0x81, 2, 512}, {0x02, 2, 512}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.device->speed(), c.speed);

        // The device descriptor, as the bind answer carries it too.
        const Bytes device = descriptor(c.address, 0x0100, 18);
        // An assertion and not an expectation, because the lines below index into the bytes.
        ASSERT_EQ(device.size(), 18u);
        EXPECT_EQ(device[0], 18);
        EXPECT_EQ(device[1], 1);
        // A speed of 2 or more goes with USB version 2.0, written 0x0200; the slower keyboard
        // reports 1.1, written 0x0110.
        EXPECT_EQ(getU16(&device[2]), c.speed >= 2 ? 0x0200 : 0x0110);
        EXPECT_EQ(device[4], c.deviceClass);
        EXPECT_EQ(getU16(&device[8]), 0x1209);
        EXPECT_EQ(getU16(&device[10]), c.productId);
        EXPECT_EQ(device[17], 1); // one configuration
        // descriptors() starts with the 18-byte device descriptor and goes on with the
        // configuration, so both parts can be checked against what came over the wire.
        const Bytes all = c.device->descriptors();
        EXPECT_EQ(Bytes(all.begin(), all.begin() + 18), device);

        // A short read of the configuration gives its total length; the whole
        // one is the rest of descriptors(); asking for more gives no more.
        const Bytes head = descriptor(c.address, 0x0200, 9);
        ASSERT_EQ(head.size(), 9u);
        // Bytes 2 and 3 of the configuration header give the length of the whole set, which a host
        // reads first to learn how much to ask for.
        const uint16_t total = getU16(&head[2]);
        EXPECT_EQ(total, all.size() - 18);
        const Bytes whole = descriptor(c.address, 0x0200, total);
        EXPECT_EQ(whole, Bytes(all.begin() + 18, all.end()));
        EXPECT_EQ(descriptor(c.address, 0x0200, 255), whole);
        EXPECT_EQ(whole[4], 1); // one interface

        // Interface and endpoints.
        std::vector<Endpoint> seen;
        // Each descriptor starts with its own length, which leads to the next. The check for at
        // least 2 stops the walk at a length of 0, on which it would stay for ever.
        for (size_t at = 0; at + 2 <= whole.size() && whole[at] >= 2; at += whole[at]) {
            // Type 4 is an interface descriptor and type 5, below, an endpoint descriptor; others,
            // such as the keyboard's HID descriptor, are stepped over.
            if (whole[at + 1] == 4) {
                EXPECT_EQ(whole[at + 5], c.interfaceClass);
                EXPECT_EQ(whole[at + 6], c.interfaceSubClass);
                EXPECT_EQ(whole[at + 7], c.interfaceProtocol);
                EXPECT_EQ(whole[at + 4], c.endpoints.size());
            } else if (whole[at + 1] == 5) {
                seen.push_back({whole[at + 2], whole[at + 3], getU16(&whole[at + 4])});
            }
        }
        ASSERT_EQ(seen.size(), c.endpoints.size());
        for (size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].address, c.endpoints[i].address);
            EXPECT_EQ(seen[i].attributes, c.endpoints[i].attributes);
            EXPECT_EQ(seen[i].maxPacket, c.endpoints[i].maxPacket);
        }

        // Strings: the language list, then the three texts.
        EXPECT_EQ(descriptor(c.address, 0x0300, 255), (Bytes{4, 3, 0x09, 0x04}));
        EXPECT_EQ(fromUtf16(descriptor(c.address, 0x0301, 255, 0x0409)), c.device->manufacturer());
        EXPECT_EQ(fromUtf16(descriptor(c.address, 0x0302, 255, 0x0409)), c.device->product());
        EXPECT_EQ(fromUtf16(descriptor(c.address, 0x0303, 255, 0x0409)), c.device->serialNumber());
        // Asking for 2 bytes gives just the header, cut to the requested length and without an
        // error.
        EXPECT_EQ(descriptor(c.address, 0x0302, 2, 0x0409).size(), 2u);
        EXPECT_EQ(control(c.address, setupOf(0x80, 6, 0x0309, 0x0409, 255)).status, -32);

        // Address, configuration, status.
        ControlResult setAddress = control(c.address, setupOf(0x00, 5, 7, 0, 0));
        EXPECT_EQ(setAddress.status, 0);
        EXPECT_EQ(setAddress.address, c.address);
        // The configuration is 0 until the host sets it. 1 is the one that exists, and setting 2
        // stalls.
        EXPECT_EQ(control(c.address, setupOf(0x80, 8, 0, 0, 1)).data, Bytes{0});
        EXPECT_EQ(control(c.address, setupOf(0x00, 9, 1, 0, 0)).status, 0);
        EXPECT_EQ(control(c.address, setupOf(0x80, 8, 0, 0, 1)).data, Bytes{1});
        EXPECT_EQ(control(c.address, setupOf(0x00, 9, 2, 0, 0)).status, -32);
        EXPECT_EQ(control(c.address, setupOf(0x80, 0, 0, 0, 2)).data.size(), 2u);
        EXPECT_EQ(control(c.address, setupOf(0x01, 11, 0, 0, 0)).status, 0);
        EXPECT_EQ(control(c.address, setupOf(0x81, 10, 0, 0, 1)).data, Bytes{0});
        // Two zero bytes mean that the endpoint is not halted.
        EXPECT_EQ(control(c.address, setupOf(0x82, 0, 0, c.endpoints[0].address, 2)).data, (Bytes{0, 0}));
        // Requests the device does not know stall.
        EXPECT_EQ(control(c.address, setupOf(0x80, 0x33, 0, 0, 4)).status, -32);
        EXPECT_EQ(control(c.address, setupOf(0x40, 0x01, 0, 0, 0)).status, -32);
        // Each interface has just alternate setting 0, so choosing 1 stalls.
        EXPECT_EQ(control(c.address, setupOf(0x01, 11, 1, 0, 0)).status, -32);
    }
}

TEST_F(SimDevicesTest, ControlReplyEchoesTheSetupAndCountsOutData)
{
    // Asks for 64 bytes where the descriptor has 18: the echoed length stays at 64 and transferred
    // gives the real 18.
    const SetupPacket setup = setupOf(0x80, 6, 0x0100, 0, 64);
    ControlResult in = control(kLoopback, setup);
    EXPECT_EQ(in.echoed.bmRequestType, 0x80);
    EXPECT_EQ(in.echoed.bRequest, 6);
    EXPECT_EQ(in.echoed.wValue, 0x0100);
    EXPECT_EQ(in.echoed.wLength, 64);
    EXPECT_EQ(in.transferred, 18u);

    // SET_REPORT with one byte of OUT data: taken.
    ControlResult out = control(kHid, setupOf(0x21, 0x09, 0x0200, 0, 1), Bytes{0x02});
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.transferred, 1u);
    EXPECT_EQ(hid->leds(), 0x02);
    // A stalled IN carries no data.
    ControlResult stalled = control(kHid, setupOf(0xa1, 0x01, 0x0300, 0, 8));
    EXPECT_EQ(stalled.status, -32);
    EXPECT_EQ(stalled.transferred, 0u);
}

// ===== HID =====

TEST_F(SimDevicesTest, HidClassRequests)
{
    struct Case {
        const char* name;
        SetupPacket setup;
        Bytes out;
        int32_t status;
        Bytes in;
    };
    const Bytes report = HidDevice::reportDescriptor();
    // The rows run in order against one device, and some depend on earlier ones: "get idle" reads
    // the 0x7d that "set idle" sent in the high byte of 0x7d00, and "get protocol" reads the 0 set
    // just before it.
    const Case cases[] = {
        {"report descriptor", setupOf(0x81, 6, 0x2200, 0, 255), {}, 0, report},
        {"report descriptor cut", setupOf(0x81, 6, 0x2200, 0, 9), {}, 0, Bytes(report.begin(), report.begin() + 9)},
        {"HID descriptor", setupOf(0x81, 6, 0x2100, 0, 9), {}, 0,
         Bytes{9, 0x21, 0x11, 0x01, 0, 1, 0x22, static_cast<uint8_t>(report.size()), 0}},
        {"report descriptor of another interface", setupOf(0x81, 6, 0x2200, 1, 255), {}, -32, {}},
        {"set idle", setupOf(0x21, 0x0a, 0x7d00, 0, 0), {}, 0, {}},
        {"get idle", setupOf(0xa1, 0x02, 0, 0, 1), {}, 0, Bytes{0x7d}},
        {"set boot protocol", setupOf(0x21, 0x0b, 0, 0, 0), {}, 0, {}},
        {"get protocol", setupOf(0xa1, 0x03, 0, 0, 1), {}, 0, Bytes{0}},
        {"set report (LEDs)", setupOf(0x21, 0x09, 0x0200, 0, 1), Bytes{0x05}, 0, {}},
        {"get input report", setupOf(0xa1, 0x01, 0x0100, 0, 8), {}, 0, Bytes(8, 0)},
        {"unknown class request", setupOf(0xa1, 0x07, 0, 0, 1), {}, -32, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ControlResult r = control(kHid, c.setup, c.out);
        ASSERT_TRUE(r.answered);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.data, c.in);
    }
    EXPECT_EQ(report.size(), 63u);
    // The device's own view must agree with what the requests set, so a reply that merely looks
    // right is not enough.
    EXPECT_EQ(hid->idleRate(), 0x7d);
    EXPECT_EQ(hid->protocol(), 0);
    EXPECT_EQ(hid->leds(), 0x05);
}

TEST_F(SimDevicesTest, HidInterruptInWaitsForAReport)
{
    const uint64_t tag = sendBulk(kHid, HidDevice::kInEndpoint, 8);
    // Makes sure that the transfer has reached the device; otherwise the silence below could just
    // mean that it was still on its way.
    ASSERT_TRUE(hid->waitForPending(HidDevice::kInEndpoint, 1, 5s));
    EXPECT_TRUE(client->silent(150ms)) << "an interrupt IN is answered only when there is a report";

    // keyReport takes the key first and the modifiers second, but the report starts with the
    // modifiers: 0x02 comes out in byte 0 and key 0x04 in byte 2.
    hid->queueReport(HidDevice::keyReport(0x04, 0x02));
    BulkResult first = awaitBulk(tag, true);
    ASSERT_TRUE(first.answered);
    EXPECT_EQ(first.status, 8);
    EXPECT_EQ(first.data, (Bytes{0x02, 0, 0x04, 0, 0, 0, 0, 0}));

    // Reports queued before the transfers go out in order, one per transfer,
    // cut to the transfer's length.
    hid->queueReport(HidDevice::keyReport(0x05));
    hid->queueReport(HidDevice::keyReport(0));
    EXPECT_EQ(bulk(kHid, HidDevice::kInEndpoint, 8).data, HidDevice::keyReport(0x05));
    EXPECT_EQ(bulk(kHid, HidDevice::kInEndpoint, 4).data, Bytes(4, 0));
    // The transfer of 4 bytes used up its whole 8-byte report; the other half is dropped and not
    // kept for the next transfer.
    EXPECT_EQ(hid->queuedReports(), 0u);
    // The last report is what GET_REPORT gives.
    EXPECT_EQ(control(kHid, setupOf(0xa1, 0x01, 0x0100, 0, 8)).data, Bytes(8, 0));
}

// ===== Loopback =====

TEST_F(SimDevicesTest, LoopbackReturnsOutBytesInOrder)
{
    struct Step {
        bool out;
        uint32_t length; // OUT: bytes sent; IN: bytes asked for
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // An IN returns what is buffered, up to the length asked for. In "large transfers" 100000
    // bytes go out, the first IN gets 65536 and the second the remaining 34464. In "interleaved" 3
    // - 2 + 4 leaves 5 bytes, read as 1 and 4. A zero-length IN ends at once, even with an empty
    // buffer.
    const Case cases[] = {
        {"one out, one in of the same size", {{true, 100}, {false, 100}}},
        {"ins smaller than what is buffered", {{true, 1000}, {false, 300}, {false, 300}, {false, 400}}},
        {"an in larger than what is buffered", {{true, 10}, {false, 512}}},
        {"several outs read as one", {{true, 5}, {true, 7}, {true, 512}, {false, 1024}}},
        {"max packet multiples", {{true, 512}, {true, 1536}, {false, 2048}}},
        {"large transfers", {{true, 100000}, {false, 65536}, {false, 65536}}},
        {"interleaved", {{true, 3}, {false, 2}, {true, 4}, {false, 1}, {false, 4}}},
        {"a zero-length in", {{false, 0}}},
    };
    uint32_t seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes model; // written and not yet read
        for (const Step& step : c.steps) {
            if (step.out) {
                // The seed changes with each OUT, so bytes taken from the wrong transfer do not
                // match the model.
                const Bytes data = pattern(step.length, seed++);
                BulkResult r = bulk(kLoopback, LoopbackDevice::kOutEndpoint, 0, data);
                EXPECT_EQ(r.status, static_cast<int32_t>(step.length));
                model.insert(model.end(), data.begin(), data.end());
            } else {
                // The device may return less than was asked for, but not more than the model still
                // holds.
                const size_t expected = std::min<size_t>(step.length, model.size());
                BulkResult r = bulk(kLoopback, LoopbackDevice::kInEndpoint, step.length);
                ASSERT_TRUE(r.answered);
                EXPECT_EQ(r.status, static_cast<int32_t>(expected));
                EXPECT_EQ(r.data, Bytes(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(expected)));
                model.erase(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(expected));
            }
        }
        EXPECT_EQ(loopback->buffered(), model.size());
        // Drain what a case left, so that the next starts empty.
        if (!model.empty()) {
            EXPECT_EQ(bulk(kLoopback, LoopbackDevice::kInEndpoint, static_cast<uint32_t>(model.size())).data, model);
        }
    }
}

TEST_F(SimDevicesTest, LoopbackInWaitsForOutData)
{
    const uint64_t in = sendBulk(kLoopback, LoopbackDevice::kInEndpoint, 64);
    ASSERT_TRUE(loopback->waitForPending(LoopbackDevice::kInEndpoint, 1, 5s));
    EXPECT_TRUE(client->silent(150ms));
    const Bytes data = pattern(10, 9);
    EXPECT_EQ(bulk(kLoopback, LoopbackDevice::kOutEndpoint, 0, data).status, 10);
    // The waiting IN asked for 64 bytes and ends with the 10 that came, without waiting for more.
    BulkResult r = awaitBulk(in, true);
    EXPECT_EQ(r.status, 10);
    EXPECT_EQ(r.data, data);
}

TEST_F(SimDevicesTest, LoopbackOutWaitsWhileTheBufferIsFull)
{
    // A small buffer on its own address, so that one OUT of 1024 bytes fills it exactly and the
    // next has to wait.
    auto small = std::make_shared<LoopbackDevice>(1024);
    hub.devices().add(9, small);
    hub.devices().setBound(9, session->id());
    const Bytes first = pattern(1024, 1), second = pattern(10, 2);
    EXPECT_EQ(bulk(9, LoopbackDevice::kOutEndpoint, 0, first).status, 1024);
    const uint64_t waiting = sendBulk(9, LoopbackDevice::kOutEndpoint, 0, second);
    ASSERT_TRUE(small->waitForPending(LoopbackDevice::kOutEndpoint, 1, 5s));
    EXPECT_TRUE(client->silent(100ms));

    // Reading 512 bytes makes room, and the waiting OUT of 10 bytes can then finish.
    EXPECT_EQ(bulk(9, LoopbackDevice::kInEndpoint, 512).data, Bytes(first.begin(), first.begin() + 512));
    EXPECT_EQ(awaitBulk(waiting, false).status, 10);
    Bytes rest(first.begin() + 512, first.end());
    rest.insert(rest.end(), second.begin(), second.end());
    // The other 512 bytes of the first OUT come before the 10 of the second, 522 in all, so
    // waiting has not changed the order.
    EXPECT_EQ(bulk(9, LoopbackDevice::kInEndpoint, 2000).data, rest);
}

TEST_F(SimDevicesTest, StreamTransfersAreAnsweredLikeBulk)
{
    const Bytes data = pattern(700, 5);
    // The last argument, 5, is the stream number and selects the stream message in sendBulk.
    EXPECT_EQ(bulk(kLoopback, LoopbackDevice::kOutEndpoint, 0, data, 5).status, 700);
    BulkResult r = bulk(kLoopback, LoopbackDevice::kInEndpoint, 1024, {}, 5);
    EXPECT_EQ(r.status, 700);
    EXPECT_EQ(r.data, data);
}

// ===== Mass storage =====

TEST_F(SimDevicesTest, StorageCommands)
{
    const uint32_t blocks = static_cast<uint32_t>(storage->blockCount());
    // The addresses in the table below rest on this size: the last block is 2047, or 0x07ff.
    ASSERT_EQ(blocks, 2048u);
    struct Case {
        const char* name;
        Bytes cb;
        uint32_t length;
        bool in;
        uint8_t status;
        size_t dataSize;
        uint32_t residue;
    };
    // The residue is what the host expected minus what was moved: 64 asked and 36 given leave 28.
    // "read past the end" starts at the last block and wants two. Status 1 is a failed command;
    // status 2 is a phase error, where the command and the host disagree on length or direction,
    // as when 1024 bytes are read into 512.
    const Case cases[] = {
        {"test unit ready", {0x00, 0, 0, 0, 0, 0}, 0, false, 0, 0, 0},
        {"inquiry", {0x12, 0, 0, 0, 36, 0}, 36, true, 0, 36, 0},
        {"inquiry, short allocation", {0x12, 0, 0, 0, 5, 0}, 5, true, 0, 5, 0},
        {"inquiry, host asks more than the allocation", {0x12, 0, 0, 0, 36, 0}, 64, true, 0, 36, 28},
        {"inquiry serial page", {0x12, 1, 0x80, 0, 64, 0}, 64, true, 0, 20, 44},
        {"inquiry of an unknown page", {0x12, 1, 0x83, 0, 64, 0}, 64, true, 1, 0, 64},
        {"read capacity", {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, true, 0, 8, 0},
        {"mode sense, all pages", {0x1a, 0, 0x3f, 0, 192, 0}, 192, true, 0, 24, 168},
        {"mode sense, header only", {0x1a, 0, 0x3f, 0, 4, 0}, 4, true, 0, 4, 0},
        {"mode sense of an unknown page", {0x1a, 0, 0x2a, 0, 192, 0}, 192, true, 1, 0, 192},
        {"prevent medium removal", {0x1e, 0, 0, 0, 1, 0}, 0, false, 0, 0, 0},
        {"request sense", {0x03, 0, 0, 0, 18, 0}, 18, true, 0, 18, 0},
        {"unknown command", {0xc5, 0, 0, 0, 0, 0}, 0, false, 1, 0, 0},
        {"unknown command with data in", {0xc5, 0, 0, 0, 0, 0}, 36, true, 1, 0, 36},
        {"unknown command with data out", {0xc5, 0, 0, 0, 0, 0}, 512, false, 1, 0, 512},
        {"read past the end", {0x28, 0, 0, 0, 0x07, 0xff, 0, 0, 2, 0}, 1024, true, 1, 0, 1024},
        {"write past the end", {0x2a, 0, 0, 0, 0x08, 0x00, 0, 0, 1, 0}, 512, false, 1, 0, 512},
        {"read of zero blocks", {0x28, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, true, 0, 0, 0},
        {"test unit ready with data expected", {0x00, 0, 0, 0, 0, 0}, 16, true, 0, 0, 16},
        {"read with less room than the data", {0x28, 0, 0, 0, 0, 0, 0, 0, 2, 0}, 512, true, 2, 512, 0},
        {"read into a data-out phase", {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 512, false, 2, 0, 512},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // OUT rows send zeros of the full length, so that the device has a data phase to refuse or
        // take.
        Scsi r = scsi(c.cb, c.length, c.in, c.in ? Bytes{} : Bytes(c.length, 0));
        EXPECT_EQ(r.commandStatus, 31);
        EXPECT_TRUE(r.cswOk);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.data.size(), c.dataSize);
        EXPECT_EQ(r.residue, c.residue);
        // Failed commands may stall the data phase; scsi has cleared that halt by now, so the next
        // row starts with both pipes open.
        EXPECT_FALSE(storage->halted(MassStorageDevice::kInEndpoint));
        EXPECT_FALSE(storage->halted(MassStorageDevice::kOutEndpoint));
    }

    Scsi inquiry = scsi({0x12, 0, 0, 0, 36, 0}, 36, true);
    ASSERT_EQ(inquiry.data.size(), 36u);
    EXPECT_EQ(inquiry.data[0], 0x00); // direct access
    // The top bit of byte 1 marks the medium as removable.
    EXPECT_EQ(inquiry.data[1] & 0x80, 0x80);
    EXPECT_EQ(std::string(inquiry.data.begin() + 8, inquiry.data.begin() + 16), "hubsim  ");

    Scsi capacity = scsi({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, true);
    ASSERT_EQ(capacity.data.size(), 8u);
    // Two big-endian numbers: the last block, 0x07ff = 2047, which is one less than the count, and
    // the block size, 0x0200 = 512.
    EXPECT_EQ(capacity.data, (Bytes{0, 0, 0x07, 0xff, 0, 0, 0x02, 0x00}));
}

TEST_F(SimDevicesTest, StorageWriteThenReadGivesTheSameBytes)
{
    struct Case {
        const char* name;
        uint32_t lba;
        uint16_t blocks;
        uint32_t piece; // OUT transfer size of the data phase
    };
    // The rows cover both ends of the disk, and data phases sent whole, in two pieces and in 128
    // pieces of 512 bytes.
    const Case cases[] = {
        {"one block at the start", 0, 1, 0},
        {"eight blocks in two transfers", 100, 8, 2048},
        {"the last block", 2047, 1, 0},
        {"64 KiB in max-packet pieces", 1000, 128, 512},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t bytes = c.blocks * 512u;
        const Bytes data = pattern(bytes, c.lba);
        const auto b = [](uint32_t v, int shift) { return static_cast<uint8_t>(v >> shift); };
        // SCSI numbers are big-endian: bytes 2 to 5 hold the block address and 7 to 8 the block
        // count. Address 1000 is 0x3e8 and gives 0, 0, 3, 0xe8; 128 blocks give 0, 0x80.
        const Bytes write = {0x2a, 0, b(c.lba, 24), b(c.lba, 16), b(c.lba, 8), b(c.lba, 0), 0, b(c.blocks, 8),
                             b(c.blocks, 0), 0};
        Scsi w = scsi(write, bytes, false, data, c.piece);
        EXPECT_EQ(w.status, 0);
        EXPECT_EQ(w.residue, 0u);
        // Compared on the disk itself before reading back, since a read with the same mistake as
        // the write would hide it.
        EXPECT_EQ(storage->readDisk(uint64_t(c.lba) * 512, bytes), data);

        Bytes read = write;
        // Read and write commands share one layout, so changing the first byte is enough.
        read[0] = 0x28;
        Scsi r = scsi(read, bytes, true);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.data, data);
    }
    // What a test writes directly is what the host reads.
    ASSERT_TRUE(storage->writeDisk(512 * 5, pattern(512, 77)));
    EXPECT_EQ(scsi({0x28, 0, 0, 0, 0, 5, 0, 0, 1, 0}, 512, true).data, pattern(512, 77));
    // Two bytes from the last byte of the disk would run one past its end, so the write is
    // refused.
    EXPECT_FALSE(storage->writeDisk(storage->blockCount() * 512 - 1, Bytes(2, 0)));
}

TEST_F(SimDevicesTest, StorageSenseAfterAnError)
{
    struct Case {
        const char* name;
        Bytes cb;
        uint8_t key, asc;
    };
    // Key 5 means an illegal request, and asc says why: 0x20 for the command, 0x21 for the block
    // address, 0x24 for a field in the command block.
    const Case cases[] = {
        {"unknown command", {0xc5, 0, 0, 0, 0, 0}, 0x05, 0x20},
        {"read past the end", {0x28, 0, 0, 0, 0x08, 0x00, 0, 0, 1, 0}, 0x05, 0x21},
        {"unknown mode page", {0x1a, 0, 0x2a, 0, 0, 0}, 0x05, 0x24},
        {"good command", {0x00, 0, 0, 0, 0, 0}, 0x00, 0x00},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Run without a data phase, so the failure shows in the status block alone and no pipe has
        // to be cleared.
        EXPECT_EQ(scsi(c.cb, 0, false).status, c.key == 0 ? 0 : 1);
        Scsi sense = scsi({0x03, 0, 0, 0, 18, 0}, 18, true);
        ASSERT_EQ(sense.data.size(), 18u);
        EXPECT_EQ(sense.data[0], 0x70);
        EXPECT_EQ(sense.data[2] & 0x0f, c.key);
        // The number of bytes after byte 7: 18 - 8 = 10.
        EXPECT_EQ(sense.data[7], 10);
        EXPECT_EQ(sense.data[12], c.asc);
        // Reported once.
        EXPECT_EQ(scsi({0x03, 0, 0, 0, 18, 0}, 18, true).data[2], 0);
    }
}

TEST_F(SimDevicesTest, StorageClassRequestsAndBadCommandBlock)
{
    // The highest unit number is 0, so the disk has one logical unit.
    EXPECT_EQ(control(kStorage, setupOf(0xa1, 0xfe, 0, 0, 1)).data, Bytes{0});
    EXPECT_EQ(control(kStorage, setupOf(0x21, 0xff, 0, 0, 0)).status, 0);
    // The index names interface 1, which the disk does not have.
    EXPECT_EQ(control(kStorage, setupOf(0xa1, 0xfe, 0, 1, 1)).status, -32);

    // A command block without its signature stalls both pipes.
    Bytes bad(31, 0);
    EXPECT_EQ(bulk(kStorage, MassStorageDevice::kOutEndpoint, 0, bad).status, -32);
    EXPECT_TRUE(storage->halted(MassStorageDevice::kInEndpoint));
    EXPECT_TRUE(storage->halted(MassStorageDevice::kOutEndpoint));
    EXPECT_EQ(bulk(kStorage, MassStorageDevice::kInEndpoint, 13).status, -32);
    // Recovery: the reset, then the halts cleared one by the clear-halt
    // message, one by CLEAR_FEATURE.
    EXPECT_EQ(control(kStorage, setupOf(0x21, 0xff, 0, 0, 0)).status, 0);
    EXPECT_EQ(statusRequest(buildClearHalt(kStorage, MassStorageDevice::kInEndpoint)),
              std::make_pair(uint8_t(MSG_CLEAR_HALT_ACK), 0));
    EXPECT_EQ(control(kStorage, setupOf(0x02, 1, 0, MassStorageDevice::kOutEndpoint, 0)).status, 0);
    // A complete command shows that both pipes and the order of phases work again.
    Scsi after = scsi({0x00, 0, 0, 0, 0, 0}, 0, false);
    EXPECT_TRUE(after.cswOk);
    EXPECT_EQ(after.status, 0);
}

// ===== Faults =====

TEST_F(SimDevicesTest, StallUntilClearHalt)
{
    struct Case {
        const char* name;
        int how; // 0 MSG_CLEAR_HALT, 1 MSG_CLEAR_HALT_V2, 2 CLEAR_FEATURE, 3 SET_CONFIGURATION
    };
    const Case cases[] = {{"clear halt", 0}, {"clear halt, second form", 1}, {"CLEAR_FEATURE", 2},
                          {"SET_CONFIGURATION", 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        loopback->stall(LoopbackDevice::kInEndpoint);
        EXPECT_EQ(bulk(kLoopback, LoopbackDevice::kInEndpoint, 10).status, -32);
        // Repeated because a halt lasts: the first failed transfer must not clear it.
        EXPECT_EQ(bulk(kLoopback, LoopbackDevice::kInEndpoint, 10).status, -32);
        // The other direction is not halted.
        EXPECT_EQ(bulk(kLoopback, LoopbackDevice::kOutEndpoint, 0, Bytes{1, 2, 3}).status, 3);
        EXPECT_EQ(control(kLoopback, setupOf(0x82, 0, 0, 0x81, 2)).data, (Bytes{1, 0}));
        if (c.how == 0 || c.how == 1) {
            MessagePtr clear = buildClearHalt(kLoopback, LoopbackDevice::kInEndpoint);
            // Both forms carry the same fields, so changing the type of a built message is enough;
            // both get the same acknowledgement.
            if (c.how == 1)
                setMsgType(clear.get(), MSG_CLEAR_HALT_V2);
            EXPECT_EQ(statusRequest(std::move(clear)), std::make_pair(uint8_t(MSG_CLEAR_HALT_ACK), 0));
        } else if (c.how == 2) {
            EXPECT_EQ(control(kLoopback, setupOf(0x02, 1, 0, 0x81, 0)).status, 0);
        } else {
            // Setting the configuration clears the halts but keeps the buffered bytes, unlike a
            // port reset, which empties the buffer.
            EXPECT_EQ(control(kLoopback, setupOf(0x00, 9, 1, 0, 0)).status, 0);
        }
        EXPECT_FALSE(loopback->halted(LoopbackDevice::kInEndpoint));
        EXPECT_EQ(bulk(kLoopback, LoopbackDevice::kInEndpoint, 10).data, (Bytes{1, 2, 3}));
    }

    // A waiting transfer ends with the stall; SET_FEATURE halts too.
    const uint64_t waiting = sendBulk(kHid, HidDevice::kInEndpoint, 8);
    ASSERT_TRUE(hid->waitForPending(HidDevice::kInEndpoint, 1, 5s));
    hid->stall(HidDevice::kInEndpoint);
    EXPECT_EQ(awaitBulk(waiting, true).status, -32);
    EXPECT_EQ(statusRequest(buildClearHalt(kHid, HidDevice::kInEndpoint)).second, 0);
    // Request 3 is SET_FEATURE, with which the host itself halts the endpoint.
    EXPECT_EQ(control(kHid, setupOf(0x02, 3, 0, 0x81, 0)).status, 0);
    EXPECT_TRUE(hid->halted(HidDevice::kInEndpoint));

    // Endpoint 0 stalls one control request only.
    storage->stall(0);
    EXPECT_EQ(control(kStorage, setupOf(0x80, 8, 0, 0, 1)).status, -32);
    EXPECT_EQ(control(kStorage, setupOf(0x80, 8, 0, 0, 1)).status, 0);
}

TEST_F(SimDevicesTest, AbortEndsTheWaitingTransferFirst)
{
    const uint64_t in = sendBulk(kLoopback, LoopbackDevice::kInEndpoint, 512);
    ASSERT_TRUE(loopback->waitForPending(LoopbackDevice::kInEndpoint, 1, 5s));
    size_t ackOrder = 0;
    // While this waits for the acknowledgement, the reply of the aborted transfer goes to the
    // stash, where awaitBulk finds it with its arrival order intact.
    EXPECT_EQ(statusRequest(buildAbortEndpoint(kLoopback, LoopbackDevice::kInEndpoint), &ackOrder),
              std::make_pair(uint8_t(MSG_ABORT_ENDPOINT_ACK), 0));
    BulkResult aborted = awaitBulk(in, true);
    ASSERT_TRUE(aborted.answered);
    EXPECT_EQ(aborted.status, -2);
    // The transfer must end before the abort is acknowledged, so that a client which sees the
    // acknowledgement has nothing left to wait for.
    EXPECT_LT(aborted.order, ackOrder);
    EXPECT_EQ(loopback->pendingTransfers(LoopbackDevice::kInEndpoint), 0u);
    // An abort with nothing waiting is acknowledged all the same, and the
    // endpoint works on.
    EXPECT_EQ(statusRequest(buildAbortEndpoint(kLoopback, LoopbackDevice::kInEndpoint)).second, 0);
    EXPECT_EQ(bulk(kLoopback, LoopbackDevice::kOutEndpoint, 0, Bytes{7}).status, 1);
    EXPECT_EQ(bulk(kLoopback, LoopbackDevice::kInEndpoint, 8).data, Bytes{7});
}

TEST_F(SimDevicesTest, DeviceGone)
{
    // On Linux these are -ENODEV and -ESHUTDOWN. Whichever is set has to come back from each kind
    // of request.
    for (int32_t gone : {-19, -108}) {
        SCOPED_TRACE(gone);
        const uint64_t waiting = sendBulk(kHid, HidDevice::kInEndpoint, 8);
        ASSERT_TRUE(hid->waitForPending(HidDevice::kInEndpoint, 1, 5s));
        hid->setGone(gone);
        EXPECT_EQ(awaitBulk(waiting, true).status, gone);
        EXPECT_EQ(bulk(kHid, HidDevice::kInEndpoint, 8).status, gone);
        EXPECT_EQ(control(kHid, setupOf(0x80, 6, 0x0100, 0, 18)).status, gone);
        EXPECT_EQ(statusRequest(buildPortReset(kHid)), std::make_pair(uint8_t(MSG_PORT_RESET_ACK), gone));
        EXPECT_EQ(statusRequest(buildClearHalt(kHid, 0x81)), std::make_pair(uint8_t(MSG_CLEAR_HALT_ACK), gone));
        EXPECT_EQ(statusRequest(buildAbortEndpoint(kHid, 0x81)),
                  std::make_pair(uint8_t(MSG_ABORT_ENDPOINT_ACK), gone));
        // 0 brings the device back, so the second round starts with a working one.
        hid->setGone(0);
        EXPECT_EQ(control(kHid, setupOf(0x80, 6, 0x0100, 0, 18)).status, 0);
    }
}

TEST_F(SimDevicesTest, CancelledTransfers)
{
    // The waiting one first, then the next.
    const uint64_t waiting = sendBulk(kLoopback, LoopbackDevice::kInEndpoint, 16);
    ASSERT_TRUE(loopback->waitForPending(LoopbackDevice::kInEndpoint, 1, 5s));
    // The count of 2 is used up by the transfer already waiting and by the one sent next.
    loopback->cancelNext(LoopbackDevice::kInEndpoint, 2);
    EXPECT_EQ(awaitBulk(waiting, true).status, -2);
    EXPECT_EQ(bulk(kLoopback, LoopbackDevice::kInEndpoint, 16).status, -2);
    // An OUT that is cancelled leaves nothing behind.
    loopback->cancelNext(LoopbackDevice::kOutEndpoint);
    EXPECT_EQ(bulk(kLoopback, LoopbackDevice::kOutEndpoint, 0, Bytes{1, 2}).status, -2);
    EXPECT_EQ(loopback->buffered(), 0u);
    EXPECT_EQ(bulk(kLoopback, LoopbackDevice::kOutEndpoint, 0, Bytes{3}).status, 1);
    EXPECT_EQ(bulk(kLoopback, LoopbackDevice::kInEndpoint, 16).data, Bytes{3});
}

TEST_F(SimDevicesTest, PortResetBringsTheDeviceBack)
{
    for (uint8_t type : {uint8_t(MSG_PORT_RESET), uint8_t(MSG_PORT_RESET_V2)}) {
        SCOPED_TRACE(int(type));
        EXPECT_EQ(control(kLoopback, setupOf(0x00, 9, 1, 0, 0)).status, 0);
        EXPECT_EQ(bulk(kLoopback, LoopbackDevice::kOutEndpoint, 0, Bytes{1, 2, 3}).status, 3);
        // Together with the two lines above, this gives the device a configuration, buffered bytes
        // and a halt, so that each check below can see the reset undo something.
        loopback->stall(LoopbackDevice::kOutEndpoint);
        const int before = loopback->portResets();

        MessagePtr reset = buildPortReset(kLoopback);
        setMsgType(reset.get(), type);
        EXPECT_EQ(statusRequest(std::move(reset)), std::make_pair(uint8_t(MSG_PORT_RESET_ACK), 0));
        // Compared with the count before, because the counter goes on from one message type to the
        // next.
        EXPECT_EQ(loopback->portResets(), before + 1);
        EXPECT_EQ(loopback->configuration(), 0);
        EXPECT_FALSE(loopback->halted(LoopbackDevice::kOutEndpoint));
        EXPECT_EQ(loopback->buffered(), 0u);
    }
    // A transfer waiting at the reset ends as cancelled.
    const uint64_t waiting = sendBulk(kLoopback, LoopbackDevice::kInEndpoint, 16);
    ASSERT_TRUE(loopback->waitForPending(LoopbackDevice::kInEndpoint, 1, 5s));
    EXPECT_EQ(statusRequest(buildPortReset(kLoopback)).second, 0);
    EXPECT_EQ(awaitBulk(waiting, true).status, -2);
}

TEST_F(SimDevicesTest, NoDeviceOrNotBoundIsGone)
{
    // An id other than this client's session makes the keyboard look taken by somebody else.
    hub.devices().setBound(kHid, session->id() + 100);
    struct Case {
        const char* name;
        uint32_t address;
    };
    for (const Case& c : {Case{"no device at the address", 42}, Case{"bound to another client", kHid}}) {
        SCOPED_TRACE(c.name);
        ControlResult ctrl = control(c.address, setupOf(0x80, 6, 0x0100, 0, 18));
        EXPECT_TRUE(ctrl.answered);
        EXPECT_EQ(ctrl.status, -19);
        EXPECT_TRUE(ctrl.data.empty());
        EXPECT_EQ(ctrl.address, c.address);
        // Sent as an IN on 0x81, which the keyboard does have, so the -19 must come from the
        // binding and not from a wrong endpoint.
        EXPECT_EQ(bulk(c.address, 0x81, 8).status, -19);
        EXPECT_EQ(bulk(c.address, 0x81, 8, {}, 3).status, -19);
        EXPECT_EQ(statusRequest(buildPortReset(c.address)), std::make_pair(uint8_t(MSG_PORT_RESET_ACK), -19));
        EXPECT_EQ(statusRequest(buildClearHalt(c.address, 0x81)), std::make_pair(uint8_t(MSG_CLEAR_HALT_ACK), -19));
        EXPECT_EQ(statusRequest(buildAbortEndpoint(c.address, 0x81)),
                  std::make_pair(uint8_t(MSG_ABORT_ENDPOINT_ACK), -19));
    }
    // The keyboard is still connected; no refused transfer may have been left waiting on it.
    EXPECT_EQ(hid->pendingTransfers(HidDevice::kInEndpoint), 0u);
}

TEST_F(SimDevicesTest, UnknownEndpointAndMalformedRequests)
{
    // Neither endpoint exists on the device. The result is -22, so it differs from a stall and
    // from a missing device.
    EXPECT_EQ(bulk(kLoopback, 0x82, 8).status, -22);
    EXPECT_EQ(bulk(kLoopback, 0x03, 0, Bytes{1}).status, -22);

    // Requests whose layout is wrong are recorded and left unanswered.
    MessagePtr shortCtrl = newMessage(MSG_CTRL_TRANSFER, 4, kLoopback);
    MessagePtr badKind = buildBulkIntTransfer(kLoopback, 0x81, kTransferKindBulk, 8, nullptr);
    // Starts from a well-formed request and overwrites one field, so that nothing else about the
    // message is wrong.
    putU32(badKind.get() + 38, 2);
    MessagePtr noEndpoint = newMessage(MSG_CLEAR_HALT, 4, kLoopback);
    client->request(std::move(shortCtrl));
    client->request(std::move(badKind));
    client->request(std::move(noEndpoint));
    // The two bulk requests above count too: 2 + 3 = 5. Once all have arrived, the silence below
    // means that they were left unanswered and not that they are late.
    ASSERT_TRUE(session->waitFor([](const auto& all) { return all.size() >= 5; }, 5s));
    EXPECT_TRUE(client->silent(150ms));
    // The stream goes on.
    EXPECT_EQ(control(kLoopback, setupOf(0x80, 8, 0, 0, 1)).status, 0);
}

TEST_F(SimDevicesTest, ATransferOfAnEndedClientIsDropped)
{
    // The first client's interrupt IN waits; then the device goes to a
    // second client, whose IN takes the report.
    const uint64_t stale = sendBulk(kHid, HidDevice::kInEndpoint, 8);
    ASSERT_TRUE(hid->waitForPending(HidDevice::kInEndpoint, 1, 5s));
    auto second = WireClient::connectTo(port);
    ASSERT_TRUE(second);
    // Sessions are counted from 0, so 1 is the second client's.
    auto secondSession = hub.waitForSession(1);
    ASSERT_TRUE(secondSession);
    hub.devices().setBound(kHid, secondSession->id());

    const uint64_t fresh =
        second->request(buildBulkIntTransfer(kHid, HidDevice::kInEndpoint, kTransferKindInterrupt, 8, nullptr));
    // Both transfers wait now, the old client's first in line, so the report has to pass over it
    // to reach the new one.
    ASSERT_TRUE(hid->waitForPending(HidDevice::kInEndpoint, 2, 5s));
    hid->queueReport(HidDevice::keyReport(0x2c));
    BulkResult r = awaitBulkOn(*second, fresh, true);
    EXPECT_EQ(r.status, 8);
    EXPECT_EQ(r.data, HidDevice::keyReport(0x2c));
    // The old transfer gets neither the report nor an error.
    EXPECT_FALSE(awaitBulk(stale, true, 150ms).answered);

    // released(): what waits is dropped unanswered.
    const uint64_t dropped =
        second->request(buildBulkIntTransfer(kHid, HidDevice::kInEndpoint, kTransferKindInterrupt, 8, nullptr));
    ASSERT_TRUE(hid->waitForPending(HidDevice::kInEndpoint, 1, 5s));
    hid->released();
    EXPECT_EQ(hid->pendingTransfers(HidDevice::kInEndpoint), 0u);
    EXPECT_FALSE(awaitBulkOn(*second, dropped, true, 150ms).answered);
}

// ===== With the hub's bind and unbind answers =====

// A transfer that waits at a device holds its answer, which must not hold
// the device's table: a hub destroyed then frees its devices.
TEST(SimDevicesLifetime, AHubDestroyedWithATransferPendingFreesItsDevices)
{
    // A weak pointer observes the device without keeping it alive.
    std::weak_ptr<LoopbackDevice> watched;
    {
        hubsim::HubSimulator hub;
        const uint16_t port = hub.listen("127.0.0.1", 0, false);
        ASSERT_NE(port, 0);
        auto client = WireClient::connectTo(port);
        ASSERT_TRUE(client);
        auto session = hub.waitForSession();
        ASSERT_TRUE(session);
        auto loopback = std::make_shared<LoopbackDevice>();
        watched = loopback;
        hub.devices().add(kLoopback, loopback);
        hub.devices().setBound(kLoopback, session->id());
        client->request(buildBulkIntTransfer(kLoopback, LoopbackDevice::kInEndpoint, kTransferKindBulk, 64, nullptr));
        // The transfer has to be waiting when the block ends, since its stored answer is what
        // could keep the device alive.
        ASSERT_TRUE(loopback->waitForPending(LoopbackDevice::kInEndpoint, 1, 5s));
    }
    EXPECT_TRUE(watched.expired()) << "the device outlived its hub";
}

TEST(SimDevicesInUse, BindServeAndRelease)
{
    hubsim::HubSimulator hub;
    // Needed here because the test binds with MSG_USE_DEVICE, where the fixture writes the binding
    // straight into the table.
    hubsim::HubManagement management(hub);
    auto storage = std::make_shared<MassStorageDevice>(1 << 20);
    hub.devices().add(kStorage, storage);
    const uint16_t port = hub.listen("127.0.0.1", 0, false);
    auto client = WireClient::connectTo(port);
    ASSERT_TRUE(client);

    // Before the bind the device is not this client's.
    EXPECT_EQ(controlOn(*client, kStorage, setupOf(0x80, 6, 0x0100, 0, 18)).status, -19);

    // The bind answer carries what the client's mass-storage test reads:
    // speed, device class 0, one configuration with one interface of class 8.
    client->request(newMessage(MSG_USE_DEVICE, 0, kStorage));
    // Collected by type and not by tag, as the bind answer is a message of its own kind.
    WireClient::Received bind = client->ofType(MSG_DEVICE_BIND);
    ASSERT_TRUE(bind.message);
    const uint8_t* m = bind.message.get();
    // The payload starts at byte 33: 4 bytes of result and 1 of speed, then the device,
    // configuration and interface descriptors of 18, 9 and 9 bytes.
    ASSERT_GE(msgLength(m), 5u + 18 + 9 + 9);
    EXPECT_EQ(static_cast<int32_t>(getU32(m + 33)), 1);
    EXPECT_EQ(m[37], 2);
    EXPECT_EQ(Bytes(m + 38, m + 33 + msgLength(m)), storage->descriptors());
    // The descriptors start at byte 38, so 42 is the device class, 4 bytes in, and 55 the number
    // of configurations, 17 bytes in.
    EXPECT_EQ(m[42], 0);
    EXPECT_EQ(m[55], 1);
    EXPECT_EQ(m[56 + 4], 1);
    // The configuration starts at 38 + 18 = 56, its interface descriptor 9 bytes later, and the
    // interface class is at byte 5 of that.
    EXPECT_EQ(m[56 + 9 + 5], 8);

    EXPECT_EQ(controlOn(*client, kStorage, setupOf(0x80, 6, 0x0100, 0, 18)).data, Bytes(m + 38, m + 56));
    // A status read before any command block waits; the release drops it.
    const uint64_t waiting = client->request(
        buildBulkIntTransfer(kStorage, MassStorageDevice::kInEndpoint, kTransferKindBulk, 13, nullptr));
    ASSERT_TRUE(storage->waitForPending(MassStorageDevice::kInEndpoint, 1, 5s));
    client->request(newMessage(MSG_STOP_USING_DEVICE, 0, kStorage));
    WireClient::Received unbind = client->ofType(MSG_DEVICE_UNBIND);
    ASSERT_TRUE(unbind.message);
    EXPECT_EQ(static_cast<int32_t>(getU32(unbind.message.get() + 33)), 0);
    EXPECT_EQ(storage->pendingTransfers(MassStorageDevice::kInEndpoint), 0u);
    EXPECT_FALSE(client->reply(waiting, 150ms).message);
    // The same request worked while the device was bound, so this shows that the release took the
    // device away from the client.
    EXPECT_EQ(controlOn(*client, kStorage, setupOf(0x80, 6, 0x0100, 0, 18)).status, -19);
}

// A client's MSG_LOGIN: its user description and host name.
MessagePtr loginOf(const std::string& description, const std::string& host)
{
    // The payload is two text fields of 64 bytes each: the description first, then the host name.
    MessagePtr login = newMessage(MSG_LOGIN, 128);
    putFixedText(msgPayload(login.get()), 64, description);
    putFixedText(msgPayload(login.get()) + 64, 64, host);
    return login;
}

// The hub lists a device in use to every client with its user as that
// client logged in; when the user's client goes, the device is free at once
// and the others hear so without asking.
TEST(SimDevicesInUse, ADeviceNamesItsUserUntilTheUsersClientGoes)
{
    hubsim::HubSimulator hub;
    hubsim::HubManagement management(hub);
    auto loopback = std::make_shared<LoopbackDevice>();
    hub.devices().add(kLoopback, loopback);
    const uint16_t port = hub.listen("127.0.0.1", 0, false);
    auto user = WireClient::connectTo(port);
    auto other = WireClient::connectTo(port);
    ASSERT_TRUE(user && other);
    user->request(loginOf("Alice Smith (alice)", "desk-a"));
    other->request(loginOf("Bob (bob)", "desk-b"));
    const WireClient::Received ack = user->ofType(MSG_LOGIN_ACK);
    ASSERT_TRUE(ack.message);
    // Both logins must be complete before the first listing, so that the hub knows the names it
    // has to show.
    ASSERT_TRUE(other->ofType(MSG_LOGIN_ACK).message);
    const Bytes userUuid(ack.message.get() + 201, ack.message.get() + 217);

    struct Listed {
        // 0xff is a value that no check expects, so a missing or short message fails the test
        // instead of passing for a free device.
        uint8_t flags = 0xff;
        Bytes uuid;
        Bytes ip;
        std::string clientId;
        std::string host;
    };
    // Each call takes the next device message that the other client got, so the calls must follow
    // the order of the events: free, in use, freed.
    const auto nextListing = [&] {
        Listed listed;
        const WireClient::Received info = other->ofType(MSG_DEVICE_INFO);
        if (!info.message || msgLength(info.message.get()) < hubsim::kFullDeviceInfoLength)
            return listed;
        const uint8_t* m = info.message.get();
        EXPECT_EQ(getU32(m + 165), kLoopback);
        listed.flags = m[169];
        listed.uuid.assign(m + 170, m + 186);
        listed.ip.assign(m + 186, m + 190);
        listed.clientId = getFixedText(m + 259, 64);
        listed.host = getFixedText(m + 467, 64);
        return listed;
    };
    other->request(newMessage(MSG_CLIENT_READY, 0));
    const Listed free = nextListing();
    EXPECT_EQ(free.flags, 1);
    EXPECT_EQ(free.clientId, "");

    user->request(newMessage(MSG_USE_DEVICE, 0, kLoopback));
    const WireClient::Received bind = user->ofType(MSG_DEVICE_BIND);
    ASSERT_TRUE(bind.message);
    ASSERT_EQ(static_cast<int32_t>(getU32(bind.message.get() + 33)), 1);
    const Listed inUse = nextListing();
    // A free device has flags 1 and one in use has 3, so the bit of value 2 marks the use.
    EXPECT_EQ(inUse.flags, 3);
    EXPECT_EQ(inUse.uuid, userUuid);
    EXPECT_EQ(inUse.ip, (Bytes{127, 0, 0, 1}));
    EXPECT_EQ(inUse.clientId, "Alice Smith (alice)");
    EXPECT_EQ(inUse.host, "desk-a");

    // Destroying the client closes its socket, with no release message sent first.
    user.reset();
    const Listed freed = nextListing();
    EXPECT_EQ(freed.flags, 1);
    // The old user's id, name and host must all be gone, not just the flag.
    EXPECT_EQ(freed.uuid, Bytes(16, 0));
    EXPECT_EQ(freed.clientId, "");
    EXPECT_EQ(freed.host, "");
    EXPECT_EQ(hub.devices().boundSession(kLoopback), 0);

    // Free for the client that stayed.
    other->request(newMessage(MSG_USE_DEVICE, 0, kLoopback));
    const WireClient::Received taken = other->ofType(MSG_DEVICE_BIND);
    ASSERT_TRUE(taken.message);
    EXPECT_EQ(static_cast<int32_t>(getU32(taken.message.get() + 33)), 1);
}

// ===== --devices and the hubsim program =====

TEST(SimDevices, DeviceListsByName)
{
    struct Case {
        const char* list;
        bool ok;
        std::vector<uint32_t> addresses;
    };
    // Names may come in any order, since the table lists by address: "storage,loopback" gives 1
    // and 3. An unknown, repeated or empty name fails the whole list, so "hid,printer" adds no
    // keyboard either.
    const Case cases[] = {
        {"loopback,hid,storage", true, {1, 2, 3}},
        {"hid,storage", true, {2, 3}},
        {"storage,loopback", true, {1, 3}},
        {"hid", true, {2}},
        {"hid,printer", false, {}},
        {"hid,hid", false, {}},
        {"", false, {}},
        {"loopback,,hid", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        hubsim::DeviceTable table;
        std::string error;
        EXPECT_EQ(hubsim::addDevices(table, c.list, 1 << 20, error), c.ok);
        EXPECT_EQ(error.empty(), c.ok);
        std::vector<uint32_t> addresses;
        for (const auto& entry : table.list())
            addresses.push_back(entry.address);
        EXPECT_EQ(addresses, c.addresses);
    }
    hubsim::DeviceTable table;
    std::string error;
    ASSERT_TRUE(hubsim::addDevices(table, "storage", 3 << 20, error));
    auto disk = std::dynamic_pointer_cast<MassStorageDevice>(table.find(kStorage));
    ASSERT_TRUE(disk);
    // 3 MiB are 3145728 bytes, or 6144 blocks of 512.
    EXPECT_EQ(disk->blockCount(), 6144u);
}

// Runs the hubsim program; ends it on every path out of a test.
struct Program {
    // -1 means that there is no child to stop or wait for.
    pid_t pid = -1;
    int out = -1;

    bool start(const std::vector<std::string>& arguments)
    {
        int pipeFds[2];
        // Close-on-exec keeps both pipe ends out of the child; the copy made as its standard
        // output below does not have the flag and stays open.
        if (pipe2(pipeFds, O_CLOEXEC) != 0)
            return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> args = {HUBSIM_PROGRAM};
        args.insert(args.end(), arguments.begin(), arguments.end());
        // Points into the strings of args, which must not change or go away until posix_spawn has
        // returned.
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const int spawned = posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // The parent has to close its own writing end; otherwise reading would not see the end of
        // the output when the child exits.
        close(pipeFds[1]);
        out = pipeFds[0];
        if (spawned != 0)
            pid = -1;
        return spawned == 0;
    }
    // One line of its standard output; empty at its end or after 10 s.
    std::string line()
    {
        std::string text;
        char c;
        pollfd wait{out, POLLIN, 0};
        // Reads one character at a time, so that nothing after the line break is taken from the
        // next call.
        while (poll(&wait, 1, 10000) == 1 && read(out, &c, 1) == 1 && c != '\n')
            text += c;
        return text;
    }
    // Its exit status once it ended by itself (-1 when not within 10 s).
    int exitStatus()
    {
        // 1000 rounds with a pause of 10 ms make the 10 seconds.
        for (int i = 0; i < 1000; ++i) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                // The child has been collected and its number may be used again, so the destructor
                // must not kill it.
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            usleep(10000);
        }
        return -1;
    }
    ~Program()
    {
        if (pid > 0) {
            // The kill is followed by a wait, so that no dead child is left behind.
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (out >= 0)
            close(out);
    }
};

TEST(SimDevicesProgram, ServesTheDevicesItIsGiven)
{
    Program program;
    ASSERT_TRUE(program.start({"--listen", "127.0.0.1:0", "--devices", "storage,hid", "--storage-mib", "2"}));
    const std::string listening = program.line();
    const std::string prefix = "hubsim listening on 127.0.0.1:";
    // A result of 0 means that the line starts with the prefix; the port number follows it.
    ASSERT_EQ(listening.rfind(prefix, 0), 0u) << listening;
    const int port = std::atoi(listening.c_str() + prefix.size());
    // The devices are reported in address order, although the option names the storage first.
    EXPECT_EQ(program.line(), "hubsim shares \"hubsim keyboard\" at address 2");
    EXPECT_EQ(program.line(), "hubsim shares \"hubsim RAM disk\" at address 3");

    // Without a bind every device answers as gone, through the driver path.
    auto client = WireClient::connectTo(static_cast<uint16_t>(port));
    ASSERT_TRUE(client);
    // Address 1 has no device here, while 2 and 3 have one that is not bound; all three look the
    // same to the client.
    for (uint32_t address : {1u, 2u, 3u}) {
        SCOPED_TRACE(address);
        ControlResult r = controlOn(*client, address, setupOf(0x80, 6, 0x0100, 0, 18));
        EXPECT_TRUE(r.answered);
        EXPECT_EQ(r.status, -19);
    }
}

TEST(SimDevicesProgram, RefusesBadDeviceOptions)
{
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
    };
    const Case cases[] = {
        {"unknown device", {"--listen", "127.0.0.1:0", "--devices", "printer"}},
        {"empty list", {"--listen", "127.0.0.1:0", "--devices", ""}},
        {"disk of 0 MiB", {"--listen", "127.0.0.1:0", "--devices", "storage", "--storage-mib", "0"}},
        {"disk size not a number", {"--listen", "127.0.0.1:0", "--devices", "storage", "--storage-mib", "8M"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Program program;
        ASSERT_TRUE(program.start(c.arguments));
        // Standard output must end without a line, so the program has not begun to listen; the
        // exit status of 2 then reports the bad option.
        EXPECT_EQ(program.line(), "");
        EXPECT_EQ(program.exitStatus(), 2);
    }
    Program help;
    ASSERT_TRUE(help.start({"--help"}));
    std::string text, line;
    // An empty result also stands for a blank line, so this reads up to the first blank line of
    // the help, and the texts checked below must come before it.
    while (!(line = help.line()).empty())
        text += line + "\n";
    EXPECT_NE(text.find("--devices LIST"), std::string::npos) << text;
    EXPECT_NE(text.find("loopback (always address 1), hid (2), storage (3)"), std::string::npos) << text;
    EXPECT_EQ(help.exitStatus(), 0);
}

} // namespace

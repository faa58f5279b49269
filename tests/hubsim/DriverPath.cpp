/*
 * Parses driver requests, hands them to the simulated USB device bound to the asking session, and
 * turns the device's result into a reply with the request's tag. Control transfers, port resets,
 * halt clears and aborts are answered before their handler returns. Bulk transfers instead give
 * the device an answer object that it can use later, when the session or the table may already be
 * gone. The device table is shared by the handlers, and every ordinary request passes the same
 * binding check before it reaches a device. A second set of handlers for the same message types
 * sends broken answers instead.
 */
#include "tests/hubsim/DriverPath.h"

#include <algorithm>

#include "connection/DriverMessages.h"
#include "tests/hubsim/HubSimulator.h"

namespace hubsim {

namespace {

// Status for a request whose address has no device bound to the asking session. It has to stay
// negative, because answerControl reports transferred bytes for any status of zero or more.
constexpr int32_t kDeviceGone = -19;

// Answers a transfer to the session that asked, holding it and the device
// table weakly: a device never keeps a session alive, and a pending transfer
// never keeps the table that holds its device (a cycle that would outlive
// the hub).
class SessionAnswer : public TransferAnswer {
public:
    SessionAnswer(std::weak_ptr<HubSession> session, int sessionId, std::shared_ptr<DeviceTable> table,
                  uint64_t tag, uint32_t address, bool in)
        : session(std::move(session)), sessionId(sessionId), table(std::move(table)), tag(tag), address(address),
          in(in)
    {
    }

    // Checks the binding again at the time of the call, since a transfer can outlast it. If the
    // address was bound to session 3 when the transfer began and belongs to session 4 now, the
    // answer is no longer wanted.
    bool wanted() const override
    {
        const std::shared_ptr<HubSession> target = session.lock();
        const std::shared_ptr<DeviceTable> devices = table.lock();
        return target && devices && !target->ended() && devices->boundSession(address) == sessionId;
    }

    // Needs only a session that still exists; it does not repeat the checks of wanted(). Once the
    // session is gone the answer is dropped silently.
    void send(int32_t status, const uint8_t* data, uint32_t length) override
    {
        if (const std::shared_ptr<HubSession> target = session.lock()) {
            // An IN answer carries exactly the bytes it counts, never more
            // than the device handed over.
            if (in && status > 0) {
                // The count in the reply is lowered to match the data: status 512 with 64 bytes in
                // hand goes out as status 64 with 64 bytes, and a null data pointer gives 0. OUT
                // answers and errors keep their status and carry no data.
                const uint32_t carried = std::min(static_cast<uint32_t>(status), data ? length : 0u);
                target->send(buildBulkTransferReply(tag, address, static_cast<int32_t>(carried), data, carried));
            } else {
                target->send(buildBulkTransferReply(tag, address, status, nullptr, 0));
            }
        }
    }

private:
    const std::weak_ptr<HubSession> session;
    const int sessionId;
    const std::weak_ptr<DeviceTable> table;
    const uint64_t tag;
    const uint32_t address;
    const bool in;
};

// The device at address when it is bound to this session; null otherwise.
std::shared_ptr<SimUsbDevice> boundDevice(const DeviceTable& table, const HubSession& session, uint32_t address)
{
    std::shared_ptr<SimUsbDevice> device = table.find(address);
    if (!device || table.boundSession(address) != session.id())
        return nullptr;
    return device;
}

// Handlers receive a plain reference, so the owning pointer is looked up by id to get something
// that can be held weakly. An unknown id gives an empty pointer, and a SessionAnswer built on it
// sends nothing.
std::weak_ptr<HubSession> sessionById(const HubSimulator& hub, int id)
{
    for (const std::shared_ptr<HubSession>& session : hub.sessions()) {
        if (session->id() == id)
            return session;
    }
    return {};
}

void answerControl(const DeviceTable& table, HubSession& session, const uint8_t* message)
{
    CtrlTransferRequest request;
    if (!readCtrlTransfer(message, msgSize(message), request))
        return;
    const SetupPacket& setup = request.setup;
    ControlAnswer answer;
    // Stands as the answer unless a bound device replaces it below.
    answer.status = kDeviceGone;
    if (auto device = boundDevice(table, session, request.header.address))
        answer = device->controlTransfer(setup, request.outData, request.outLength);
    // A failed transfer reports 0 bytes. Otherwise an IN transfer counts the data the device
    // returned, and an OUT transfer counts what the device took, which may be less than was
    // offered.
    uint32_t transferred = 0;
    if (answer.status >= 0)
        transferred = setup.isIn() ? static_cast<uint32_t>(answer.data.size()) : answer.taken;
    session.send(buildCtrlTransferReply(request.header.tag, request.header.address, setup, answer.status,
                                        transferred, answer.data.data()));
}

void answerBulk(const HubSimulator& hub, const std::shared_ptr<DeviceTable>& table, HubSession& session,
                const uint8_t* message)
{
    BulkTransferRequest request;
    if (!readBulkTransfer(message, msgSize(message), request))
        return;
    const uint64_t tag = request.header.tag;
    const uint32_t address = request.header.address;
    std::shared_ptr<SimUsbDevice> device = boundDevice(*table, session, address);
    if (!device)
        return session.send(buildBulkTransferReply(tag, address, kDeviceGone, nullptr, 0));
    // The top bit of a USB endpoint address gives the direction: 0x81 is IN and 0x02 is OUT. For
    // IN the length is what the client asks for, for OUT it is the number of bytes that came with
    // the request.
    const bool in = (request.endpoint & 0x80) != 0;
    device->bulkTransfer(request.endpoint, in ? request.transferLength : request.outLength, request.outData,
                         std::make_unique<SessionAnswer>(sessionById(hub, session.id()), session.id(), table, tag,
                                                         address, in));
}

// The second forms carry the first forms' payload under another type.
MessagePtr retyped(const uint8_t* message, uint8_t type)
{
    // Works on a copy because the incoming message is read-only. The copy is made for first-form
    // messages too, so callers need not tell the forms apart; a failed copy comes back null and
    // leaves the request unanswered.
    MessagePtr copy = copyMessage(message);
    if (copy)
        setMsgType(copy.get(), type);
    return copy;
}

void answerPortReset(const DeviceTable& table, HubSession& session, const uint8_t* message)
{
    MessagePtr request = retyped(message, MSG_PORT_RESET);
    DriverHeader header;
    if (!request || !readPortReset(request.get(), msgSize(request.get()), header))
        return;
    auto device = boundDevice(table, session, header.address);
    // The reply has the same type for both request forms, and a missing device still gets a reply,
    // so the client is not left waiting.
    const int32_t status = device ? device->portReset() : kDeviceGone;
    session.send(buildStatusReply(MSG_PORT_RESET_ACK, header.tag, header.address, status));
}

void answerClearHalt(const DeviceTable& table, HubSession& session, const uint8_t* message)
{
    MessagePtr request = retyped(message, MSG_CLEAR_HALT);
    EndpointRequest clear;
    if (!request || !readClearHalt(request.get(), msgSize(request.get()), clear))
        return;
    auto device = boundDevice(table, session, clear.header.address);
    const int32_t status = device ? device->clearHalt(clear.endpoint) : kDeviceGone;
    session.send(buildStatusReply(MSG_CLEAR_HALT_ACK, clear.header.tag, clear.header.address, status));
}

// Aborts come under a single type, so the message is read in place without the retyped copy that
// resets and halt clears need.
void answerAbort(const DeviceTable& table, HubSession& session, const uint8_t* message)
{
    EndpointRequest abort;
    if (!readAbortEndpoint(message, msgSize(message), abort))
        return;
    // The device answers the aborted transfers first, so the acknowledgement
    // follows them on the stream.
    auto device = boundDevice(table, session, abort.header.address);
    const int32_t status = device ? device->abortEndpoint(abort.endpoint) : kDeviceGone;
    session.send(buildStatusReply(MSG_ABORT_ENDPOINT_ACK, abort.header.tag, abort.header.address, status));
}

} // namespace

void installDriverPath(HubSimulator& hub)
{
    const std::shared_ptr<DeviceTable> table = hub.sharedDevices();
    // A raw pointer, so the bulk handlers must not run after the hub is destroyed. The table is
    // captured as a shared pointer and lives at least as long as the handlers.
    const HubSimulator* simulator = &hub;
    hub.setHandler(MSG_CTRL_TRANSFER,
                   [table](HubSession& session, const uint8_t* message) { answerControl(*table, session, message); });
    // Bulk needs more than the table: the simulator to find the session's owning pointer, and the
    // shared table itself so that the pending answer can watch it weakly.
    const MessageHandler bulk = [simulator, table](HubSession& session, const uint8_t* message) {
        answerBulk(*simulator, table, session, message);
    };
    hub.setHandler(MSG_BULK_INT_TRANSFER, bulk);
    hub.setHandler(MSG_BULK_STREAM_TRANSFER, bulk);
    const MessageHandler reset = [table](HubSession& session, const uint8_t* message) {
        answerPortReset(*table, session, message);
    };
    hub.setHandler(MSG_PORT_RESET, reset);
    hub.setHandler(MSG_PORT_RESET_V2, reset);
    const MessageHandler clear = [table](HubSession& session, const uint8_t* message) {
        answerClearHalt(*table, session, message);
    };
    hub.setHandler(MSG_CLEAR_HALT, clear);
    hub.setHandler(MSG_CLEAR_HALT_V2, clear);
    hub.setHandler(MSG_ABORT_ENDPOINT,
                   [table](HubSession& session, const uint8_t* message) { answerAbort(*table, session, message); });
}

void cutDriverPath(HubSimulator& hub)
{
    // Tag and address are taken straight from the message header without parsing the payload, so a
    // request with a wrong layout is cut off as well.
    const MessageHandler cut = [](HubSession& session, const uint8_t* message) {
        // What it answers does not matter: the client never gets all of it.
        const MessagePtr answer = buildStatusReply(MSG_PORT_RESET_ACK, msgTag(message), msgAddress(message), 0);
        std::vector<uint8_t> frame = encodeFrame(answer.get(), session.settings().compressionLimit);
        // The frame is encoded whole and then halved, so its header still announces the full size:
        // a 45-byte frame is sent as 22 bytes and the receiver waits for 23 that never come.
        frame.resize(frame.size() / 2);
        session.sendRaw(std::move(frame));
        // Later, so that the half frame is on its way before the reset.
        session.after(100, [](HubSession& cutSession) { cutSession.reset(); });
    };
    // These are the same eight types that installDriverPath handles. A type added there but not
    // here would keep its complete answers after the cut.
    for (const uint8_t type : {MSG_CTRL_TRANSFER, MSG_BULK_INT_TRANSFER, MSG_BULK_STREAM_TRANSFER, MSG_PORT_RESET,
                               MSG_PORT_RESET_V2, MSG_CLEAR_HALT, MSG_CLEAR_HALT_V2, MSG_ABORT_ENDPOINT})
        hub.setHandler(type, cut);
}

} // namespace hubsim

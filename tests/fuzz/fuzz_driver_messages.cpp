// libFuzzer entry: every reader of the driver-path messages over the same
// input. Readers may refuse anything; they must never read outside the input
// nor hand out views that leave the message. (The isochronous repacking has
// its own target, fuzz_reply_rewrites.)
//
// Builds from usbdriver/DriverMessages.cpp and connection/Message.cpp alone:
//   clang++ -std=c++17 -fsanitize=fuzzer,address,undefined -I<top> \
//     tests/fuzz/fuzz_driver_messages.cpp usbdriver/DriverMessages.cpp connection/Message.cpp
#include "connection/DriverMessages.h"

#include <cstdlib>

namespace {

// Touches every byte of a view so that the sanitizer checks its bounds.
volatile uint8_t sink;
void touch(const uint8_t* data, size_t length)
{
    for (size_t i = 0; i < length; ++i)
        sink = data[i];
}

void checkWithin(const uint8_t* message, const DriverHeader& header, const uint8_t* view, size_t length)
{
    if (length == 0)
        return;
    const uint8_t* end = message + kMessageHeaderSize + header.length;
    if (view < message + kMessageHeaderSize || view + length > end)
        std::abort();
    touch(view, length);
}

void readIso(const uint8_t* data, size_t size)
{
    IsoTransferReply reply;
    for (int form = 0; form < 2; ++form) {
        const bool ok = form == 0 ? readIsoTransferAck(data, size, reply) : readIsoTransferAckV2(data, size, reply);
        if (!ok)
            continue;
        checkWithin(data, reply.header, reply.packetTable, 12 * static_cast<size_t>(reply.packetCount));
        checkWithin(data, reply.header, reply.data, reply.dataSize);
        for (uint32_t i = 0; i < reply.packetCount; ++i)
            if (isoPacketAt(reply, i).actualLength > isoPacketAt(reply, i).length)
                std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    DriverHeader header;
    readDriverHeader(data, size, header);

    CtrlTransferRequest ctrl;
    if (readCtrlTransfer(data, size, ctrl))
        checkWithin(data, ctrl.header, ctrl.outData, ctrl.outLength);
    CtrlTransferReply ctrlReply;
    if (readCtrlTransferReply(data, size, ctrlReply))
        checkWithin(data, ctrlReply.header, ctrlReply.inData, ctrlReply.inLength);

    BulkTransferRequest bulk;
    if (readBulkTransfer(data, size, bulk))
        checkWithin(data, bulk.header, bulk.outData, bulk.outLength);
    BulkTransferReply bulkReply;
    for (bool in : {true, false})
        if (readBulkTransferReply(data, size, in, bulkReply))
            checkWithin(data, bulkReply.header, bulkReply.inData, bulkReply.inLength);

    DriverHeader portReset;
    readPortReset(data, size, portReset);
    EndpointRequest endpoint;
    readClearHalt(data, size, endpoint);
    readAbortEndpoint(data, size, endpoint);
    StatusReply status;
    readStatusReply(data, size, status);
    DeviceLocalAddress local;
    readDeviceLocalAddress(data, size, local);
    uint16_t connectionId = 0;
    readConnectionClosed(data, size, connectionId);
    DeviceUnbind unbind;
    readDeviceUnbind(data, size, unbind);

    readIso(data, size);

    // Early replies are built from whatever request the local driver sends.
    if (readDriverHeader(data, size, header)) {
        MessagePtr reply = buildEarlyReply(data, 0);
        if (reply)
            touch(reply.get(), static_cast<size_t>(msgSize(reply.get())));
    }
    return 0;
}

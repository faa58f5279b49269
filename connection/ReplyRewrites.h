#pragma once
// Changes that the protocol handler makes to a hub's driver-path replies
// before the client driver sees them. Pure functions over one owned message
// (msgSize bytes), so that tests and the fuzzer drive them without a hub.
#include "connection/Message.h"

#include <cstdint>

// A MSG_CTRL_TRANSFER_ACK that answers a successful standard device-to-host
// GET_DESCRIPTOR for a configuration descriptor (any index). A reply too
// short to hold the echoed setup, status and data length is none.
bool isConfigurationDescriptorReply(const uint8_t* message);

// In such a reply, sets the protocol of every interface descriptor of class
// 8 with protocol 0x62 (UAS) to 0x50 (bulk-only), so that a hub without UAS
// support is asked for bulk-only transport. The walk spans the reply's data
// length but never passes the end of the message, and a descriptor length of
// 0 ends it. Returns the number of interface descriptors changed.
unsigned rewriteUasInterfaces(uint8_t* message);

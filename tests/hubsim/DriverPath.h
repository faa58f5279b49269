#pragma once
// The hub's side of the driver path: control, bulk, interrupt and stream
// transfers, port resets, clear halts and endpoint aborts are handed to the
// simulated device at the request's address, and its answers go back with
// the request's tag and address:
//
//   MSG_CTRL_TRANSFER                              -> MSG_CTRL_TRANSFER_ACK
//   MSG_BULK_INT_TRANSFER, MSG_BULK_STREAM_TRANSFER -> MSG_BULK_INT_TRANSFER_ACK
//   MSG_PORT_RESET, MSG_PORT_RESET_V2              -> MSG_PORT_RESET_ACK
//   MSG_CLEAR_HALT, MSG_CLEAR_HALT_V2              -> MSG_CLEAR_HALT_ACK
//   MSG_ABORT_ENDPOINT                             -> MSG_ABORT_ENDPOINT_ACK
//
// A request for an address without a device, or for a device that is not
// bound to the asking session, is answered -19. A request whose layout is
// wrong is left unanswered (the session has recorded it).
namespace hubsim {

class HubSimulator;

// Installs the answers into the simulator's handler table; the handlers use
// the simulator's device table and sessions for as long as it lives.
void installDriverPath(HubSimulator& hub);

// From now on, a driver-path request is answered with the first half of its
// answer's frame, and then the connection is reset: a hub that goes down
// in the middle of an answer. A session's first such request ends it.
void cutDriverPath(HubSimulator& hub);

} // namespace hubsim

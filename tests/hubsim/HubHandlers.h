#pragma once
// The hub's answers to what the client sends, one small handler per message
// type. The simulator installs these in its HandlerTable; later features add
// their own entries (device lists, bind answers, simulated USB devices)
// beside them without touching the session code.
#include "tests/hubsim/HubSession.h"

namespace hubsim {

// MSG_LOGIN: the scripted MSG_LOGIN_ACK of the session's settings, at once,
// after a delay, or not at all.
void answerLogin(HubSession& session, const uint8_t* message);
// MSG_PING: MSG_PING_ACK at once, after a delay, or not at all.
void answerPing(HubSession& session, const uint8_t* message);

// The handlers a new simulator starts with. Every other type is recorded
// and left unanswered.
void installDefaultHandlers(HandlerTable& table);

} // namespace hubsim

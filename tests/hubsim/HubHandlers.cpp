/*
 * Answers logins and pings by reading the session's settings: Reply::Ignore sends nothing, a delay
 * of zero or less answers at once, and a positive delay goes through session.after().
 */
#include "tests/hubsim/HubHandlers.h"

namespace hubsim {

void answerLogin(HubSession& session, const uint8_t*)
{
    const SessionSettings& settings = session.settings();
    if (settings.loginReply == Reply::Ignore)
        return;
    // A negative delay counts as none. The delayed branch copies the script, so later changes to
    // the settings do not reach it.
    if (settings.loginDelayMs <= 0)
        return session.sendLoginAck(settings.loginAck);
    // The acknowledgement as scripted when the login came in.
    session.after(settings.loginDelayMs, [script = settings.loginAck](HubSession& s) { s.sendLoginAck(script); });
}

void answerPing(HubSession& session, const uint8_t*)
{
    const SessionSettings& settings = session.settings();
    if (settings.pingReply == Reply::Ignore)
        return;
    if (settings.pingDelayMs <= 0)
        return session.send(newMessage(MSG_PING_ACK, 0));
    session.after(settings.pingDelayMs, [](HubSession& s) { s.send(newMessage(MSG_PING_ACK, 0)); });
}

void installDefaultHandlers(HandlerTable& table)
{
    table.set(MSG_LOGIN, answerLogin);
    table.set(MSG_PING, answerPing);
}

} // namespace hubsim

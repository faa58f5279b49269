/*
 * Forwards polling to waitUntil at a fixed pace and turns an IPC exchange into one string, so a
 * failed exchange shows up in a test's comparison.
 */
#include "tests/support/ProgramProbe.h"

#include "ipc/IPCClient.h"
#include "tests/support/EventPump.h"

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    return waitUntil(condition, timeout, std::chrono::milliseconds(20));
}

std::string ask(const std::string& request)
{
    wxString answer;
    wxString error;
    if (!sendIPCRequest(wxString::FromUTF8(request), answer, error))
        return "(no answer: " + error.ToStdString() + ")";
    return answer.ToStdString();
}

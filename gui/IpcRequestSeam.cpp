/*
 * Sends the interface's IPC requests through one replaceable function, held in a static local, and
 * uses the IPC client while that is empty.
 */
#include "gui/IpcRequestSeam.h"

#include "ipc/IPCClient.h"

namespace {

IpcRequestFunction& current()
{
    static IpcRequestFunction function;
    return function;
}

} // namespace

void setIpcRequestFunction(IpcRequestFunction function)
{
    current() = std::move(function);
}

bool sendGuiIpcRequest(const wxString& request, wxString& answer, wxString& error)
{
    if (!current())
        return sendIPCRequest(request, answer, error);
    return current()(request, answer, error);
}

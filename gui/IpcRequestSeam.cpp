#include "gui/IpcRequestSeam.h"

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
    if (!current()) {
        error = "No IPC client in this program";
        return false;
    }
    return current()(request, answer, error);
}

#pragma once
// The IPC client's one-request call as the desktop interface makes it (the
// settings dialog of the service's window asks the service to delete its
// configuration on exit): the IPC client itself unless a test put a fake
// in. Main thread only.
#include <wx/string.h>

#include <functional>

// Sends request and waits for the answer. True: answer holds it. False:
// error says why; answer is undefined. The result says only that the
// exchange worked.
using IpcRequestFunction = std::function<bool(const wxString& request, wxString& answer, wxString& error)>;

// An empty function restores the default, the IPC client.
void setIpcRequestFunction(IpcRequestFunction function);

bool sendGuiIpcRequest(const wxString& request, wxString& answer, wxString& error);

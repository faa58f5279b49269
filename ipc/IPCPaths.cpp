/*
 * Derives the socket and lock file paths and keeps the process-wide settings, copied in and out
 * under one mutex.
 */
#include "ipc/IPCPaths.h"

#include <mutex>

namespace {
std::mutex pathsMutex;
IPCPaths& currentPaths()
{
    static IPCPaths paths;
    return paths;
}
} // namespace

wxString IPCPaths::socketPath() const
{
    return wxString::Format("%s/socket", socketDirectory);
}

wxString IPCPaths::lockFile() const
{
    return requestPipe + ".lock";
}

IPCPaths IPCPaths::standard()
{
    return IPCPaths{"/tmp/qxclient", "/tmp/qxclient_response", "/tmp/qxclient_ipc"};
}

void setIPCPaths(const IPCPaths& paths)
{
    std::lock_guard<std::mutex> lock(pathsMutex);
    currentPaths() = paths;
}

IPCPaths ipcPaths()
{
    std::lock_guard<std::mutex> lock(pathsMutex);
    // The copy is made before the lock is released, so a caller never sees half-replaced paths.
    return currentPaths();
}

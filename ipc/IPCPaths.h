#pragma once
// Where the IPC link lives: the two named pipes and the socket directory.
// One process-wide settings object, filled by the program entry before any
// thread starts and read by the server and the client; empty until then, so
// that nothing reaches the fixed system paths by accident. Tests give
// temporary paths.
#include <wx/string.h>

struct IPCPaths {
    wxString requestPipe;     // "/tmp/qxclient"
    wxString responsePipe;    // "/tmp/qxclient_response"
    wxString socketDirectory; // "/tmp/qxclient_ipc"

    // "%s/socket" filled with the socket directory.
    wxString socketPath() const;
    // The request pipe's path and ".lock" ("/tmp/qxclient.lock"): a live
    // server holds a lock on it for its whole life, and our clients take
    // turns on it.
    wxString lockFile() const;

    // The fixed paths of the product, the same in every process.
    static IPCPaths standard();
};

// Any thread; both copy under a lock.
void setIPCPaths(const IPCPaths& paths);
IPCPaths ipcPaths();

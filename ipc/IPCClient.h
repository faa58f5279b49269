#pragma once
// The client side of the IPC link: one request to the running instance and
// its answer, over the named pipes (the default) or the socket. Any thread;
// each call opens and closes its own pipe ends or socket and blocks for the
// whole exchange (at most about 4 seconds on the pipes, without limit on
// the socket). The paths are those of ipcPaths().
#include <wx/string.h>

// True makes every later request of this process use the socket.
void setIPCUseSocket(bool useSocket);

// True: the exchange worked and answer holds the server's answer, which says
// whether the command succeeded ("OK", "FAILED", "ERROR:..."). False: error
// holds why not, and answer is undefined.
bool sendIPCRequest(const wxString& request, wxString& answer, wxString& error);

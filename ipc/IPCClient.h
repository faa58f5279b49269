#pragma once
// The client side of the IPC link: one request to the running instance and
// its answer, over the named pipes (the default) or the socket. Any thread;
// each call opens and closes its own pipe ends or socket and blocks for the
// whole exchange: on the pipes at most 4 seconds for its turn and its
// request, and then 4 for its answer; on the socket at most
// ipcSocketTimeout(). The paths are those of ipcPaths().
#include <wx/string.h>

#include <sys/types.h>

#include <chrono>

// True makes every later request of this process use the socket.
void setIPCUseSocket(bool useSocket);

// True: the exchange worked and answer holds the server's answer, which says
// whether the command succeeded ("OK", "FAILED", "ERROR:..."). False: error
// holds why not, and answer is undefined.
bool sendIPCRequest(const wxString& request, wxString& answer, wxString& error);

// Why an exchange failed, for callers that act on more than the text.
enum class IPCFailure {
    None,
    // No instance runs: nothing at the paths, or what is there was left
    // behind by one that ended (on the pipes: no server holds the lock).
    Absent,
    // An instance runs (something listens at the socket path), but this
    // user may not use it: the system refused access, or the client's own
    // check of the owner or of the peer refused it.
    Refused,
    // The socket exchange did not end within ipcSocketTimeout(), or the pipe
    // exchange within its 4 seconds.
    TimedOut,
    // The caller's cancel descriptor became readable (socket only).
    Cancelled,
    // Anything else (a connection cut short, a failed write).
    Failed,
};

struct IPCExchange {
    // In: when not -1, the socket exchange ends as Cancelled as soon as this
    // descriptor becomes readable (an eventfd or a pipe of the caller's).
    int cancelFd = -1;
    // In: when above zero and below the usual bound, the socket exchange's
    // bound instead (a caller on its way out waits less).
    std::chrono::milliseconds timeout{0};
    // Out.
    IPCFailure failure = IPCFailure::None;
    // Out: the process id of the socket server that answered (0 when
    // unknown, and always on the pipes).
    pid_t serverPid = 0;
    // Out, when Refused: who may use the running instance's link, and what
    // would open it to this user (one or two sentences).
    wxString whoMayUse;
};

// The same exchange, with the cause of a failure and the server's process.
bool sendIPCRequest(const wxString& request, wxString& answer, wxString& error, IPCExchange& exchange);

// An instance serves the link: a live server holds the lock beside the
// pipes (IPCLock.h), however busy it is, or a socket of root's or this
// user's listens (a server whose lock file was removed or replaced, until it
// has made it again). Also true for a server of another user whose lock
// this user may not examine while its socket listens.
bool ipcInstanceRunning();

// The bound of one socket exchange: connecting, sending and the whole
// answer. 30 seconds, or the milliseconds of the environment variable
// QX_IPC_SOCKET_TIMEOUT_MS (read once), or what a test set.
std::chrono::milliseconds ipcSocketTimeout();
// Tests only: a zero value goes back to the default.
void setIPCSocketTimeout(std::chrono::milliseconds timeout);

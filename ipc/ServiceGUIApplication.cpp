#include "ipc/ServiceGUIApplication.h"

#include "ipc/IPCClient.h"
#include "ipc/ServiceWindow.h"

#include <wx/log.h>

#include <unistd.h>

#include <climits>

namespace {

std::string ownExecutable()
{
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    std::string own = length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
    // Replaced by an update while the window is open: the same path now
    // names the new program, which is the one to restart the service with.
    const std::string deleted = " (deleted)";
    if (own.size() > deleted.size() && own.compare(own.size() - deleted.size(), deleted.size(), deleted) == 0)
        own.erase(own.size() - deleted.size());
    return own;
}

} // namespace

ServiceGUIApplication::ServiceGUIApplication() : executablePath(ownExecutable())
{
    runningAsServiceGUI = true;
    setIPCUseSocket(true);
    Bind(wxEVT_QUERY_END_SESSION, &ServiceGUIApplication::handleEndSession, this);
}

ServiceGUIApplication::~ServiceGUIApplication() = default;

bool ServiceGUIApplication::OnInit()
{
    // The framework's own target would turn every record (an assertion's
    // too) into a modal box.
    delete wxLog::SetActiveTarget(new wxLogStderr);
    window = std::make_unique<ServiceWindow>(this, *this, executablePath);
    if (!window->checkService())
        return false;
    return window->start();
}

void ServiceGUIApplication::handleEndSession(wxCloseEvent&)
{
    if (window)
        window->handleEndSession();
    else
        _exit(0);
}

/*
 * Hands a hub's administration payload to one replaceable function, which by default only logs its
 * arrival. That function lives in a static made on first use, so it is ready however early a
 * runner is installed.
 */
#include "gui/ServerAdministration.h"

#include <wx/log.h>

namespace {

void recordArrival(wxWindow*, const StartServerAdminPayload& payload)
{
    wxLogMessage("Server administration of %s (connection %d, %d bytes) is not available in this version",
                 payload.serverName, static_cast<int>(payload.connectionId), static_cast<int>(payload.size));
}

ServerAdminRunner& currentRunner()
{
    static ServerAdminRunner runner = recordArrival;
    return runner;
}

} // namespace

void runServerAdministration(wxWindow* parent, const StartServerAdminPayload& payload)
{
    // A copy: a runner that replaces itself while it runs stays alive.
    const ServerAdminRunner runner = currentRunner();
    runner(parent, payload);
}

ServerAdminRunner replaceServerAdminRunner(ServerAdminRunner runner)
{
    ServerAdminRunner previous = currentRunner();
    // Calling an empty std::function throws, so the default takes its place and the stored runner
    // stays callable.
    currentRunner() = runner ? std::move(runner) : ServerAdminRunner(recordArrival);
    return previous;
}

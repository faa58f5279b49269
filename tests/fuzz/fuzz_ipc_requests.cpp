// IPC requests as a local client may send them, over arbitrary bytes: the
// decoding, the parse, every command (configuration, EVT with its XML, the
// queries) and the device-address syntax; nothing may crash or over-read.
#include "ipc/IPCServer.h"
#include "ipc/IPCText.h"
#include "tests/support/MemoryApplication.h"

#include <wx/app.h>
#include <wx/init.h>
#include <wx/log.h>

namespace {

volatile size_t sink;

class FuzzApplication : public wxAppConsole {
public:
    bool OnInit() override { return true; }
};

class Engine : public IPCEngine {
public:
    int findConnectionIdByHostname(const wxString& hostname) override { return hostname.length() % 3 == 0 ? 7 : -1; }
    bool knowsConnection(uint16_t connectionId) override { return connectionId % 3 == 1; }
};

// Runs requests the way the main thread does, without a transport.
class FuzzServer : public IPCServer {
public:
    using IPCServer::IPCServer;
    bool start() override { return true; }
    void connectionThreadRoutine() override {}
    wxString run(const wxString& request)
    {
        SyncClass sync;
        const wxString answer = runCommand(IPCRequest(request), sync);
        // A waiting command's waiter is the request's to remove.
        if (sync.listenFor != nullptr)
            removeListenFor(sync.listenFor);
        return answer;
    }
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    wxApp::SetInstance(new FuzzApplication);
    wxEntryStart(*argc, *argv);
    wxTheApp->CallOnInit();
    wxLog::EnableLogging(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Every input meets a configuration and a server of its own: what one
    // input wrote would pile up over a run, and an input reported for a
    // failure would need the inputs before it. Only the framework, costly to
    // start, is made once (LLVMFuzzerInitialize).
    Engine engine;
    MemoryApplication app;
    FuzzServer server(&app, false, &engine);

    const wxString request = decodeIPCText(reinterpret_cast<const char*>(data), size);
    const IPCRequest parsed(request);
    sink = sink + parsed.command().length() + parsed.argument(1).length() + parsed.argument(3).length()
           + parsed.restAfterComma(1).length() + parsed.restAfterComma(2).length() + parsed.fieldCount();
    uint32_t address = 0;
    uint16_t connectionId = 0;
    if (server.parseDeviceAddress(parsed.argument(1), address, connectionId))
        sink = sink + address + connectionId;
    sink = sink + encodeIPCText(server.run(request)).size();
    // Whatever the commands queued is delivered and dropped.
    wxTheApp->ProcessPendingEvents();
    return 0;
}

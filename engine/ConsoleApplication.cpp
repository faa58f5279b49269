#include "engine/ConsoleApplication.h"

#include <wx/apptrait.h>
#include <wx/evtloop.h>

ConsoleApplication::ConsoleApplication() : wxAppConsole(), LocalApplication(this)
{
}

ConsoleApplication::~ConsoleApplication() = default;

bool ConsoleApplication::OnInit()
{
    return OnInitImpl();
}

void ConsoleApplication::OnFatalException()
{
    OnFatalExceptionImpl();
}

void ConsoleApplication::OnInitCmdLine(wxCmdLineParser& parser)
{
    OnInitCmdLineImpl(parser);
}

bool ConsoleApplication::OnCmdLineParsed(wxCmdLineParser& parser)
{
    return OnCmdLineParsedImpl(parser);
}

bool ConsoleApplication::OnCmdLineError(wxCmdLineParser& parser)
{
    return OnCmdLineErrorImpl(parser);
}

bool ConsoleApplication::makeMainLoop()
{
    // The framework makes its loop only once the start is over, and runs
    // one without its wake-up pipe into a crash.
    std::unique_ptr<wxEventLoopBase> loop(GetTraits()->CreateEventLoop());
    if (!loop || !loop->IsOk())
        return false;
    startLoop = std::move(loop);
    return true;
}

int ConsoleApplication::MainLoop()
{
    if (!startLoop)
        return wxAppConsole::MainLoop();
    // As the framework's own: the loop is the main loop while it runs.
    m_mainLoop = startLoop.get();
    OnLaunched();
    const int status = m_mainLoop->Run();
    m_mainLoop = nullptr;
    startLoop.reset();
    return status;
}

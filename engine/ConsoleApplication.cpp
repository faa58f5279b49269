#include "engine/ConsoleApplication.h"

ConsoleApplication::ConsoleApplication() : wxAppConsole(), LocalApplication(this)
{
}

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

#pragma once
// The console and service form: the framework's console application with
// the engine. Creates no windows; texts for the user go to standard error.
#include "engine/LocalApplication.h"

#include <wx/app.h>

class ConsoleApplication : public wxAppConsole, public LocalApplication {
public:
    ConsoleApplication();

    bool OnInit() override;
    void OnFatalException() override;
    void OnInitCmdLine(wxCmdLineParser& parser) override;
    bool OnCmdLineParsed(wxCmdLineParser& parser) override;
    bool OnCmdLineError(wxCmdLineParser& parser) override;
};

#pragma once
// The console and service form: the framework's console application with
// the engine. Creates no windows; texts for the user go to standard error.
#include "engine/LocalApplication.h"

#include <wx/app.h>

#include <memory>

class wxEventLoopBase;

class ConsoleApplication : public wxAppConsole, public LocalApplication {
public:
    ConsoleApplication();
    ~ConsoleApplication() override;

    bool OnInit() override;
    void OnFatalException() override;
    void OnInitCmdLine(wxCmdLineParser& parser) override;
    bool OnCmdLineParsed(wxCmdLineParser& parser) override;
    bool OnCmdLineError(wxCmdLineParser& parser) override;
    // Runs the loop made at start, if one was.
    int MainLoop() override;

protected:
    bool makeMainLoop() override;

private:
    std::unique_ptr<wxEventLoopBase> startLoop;
};

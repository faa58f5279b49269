#pragma once
// What the process entry decides before the framework starts, and the
// process-wide values it leaves for the application objects.
#include <wx/string.h>

// A console-only switch is on the command line.
extern bool consoleMode;
// No arguments were given and a running instance says it is the service,
// or refuses this user.
extern bool serviceGuiMode;
// main's result: set by the command-sending path (1 or 2), by a refused
// command line (2) and by a start that failed (1).
extern int processExitCode;
// Set when the framework reached the application's OnInit; without it the
// framework could not initialise (a desktop form without a display).
extern bool frameworkInitialised;
// The desktop form was chosen but no display can be opened. The console
// application then runs the command line, so that help, one-shot commands
// and a refused command line do not depend on a display; only the start of
// the desktop itself fails.
extern bool desktopWithoutDisplay;

// The line that follows the framework's "Unable to initialize GTK+" when the
// desktop form finds no display: what runs without one (the service form,
// driven with -t), given the program as it was invoked.
wxString noDisplayAdvice(const wxString& program);

// True as soon as one argument after the program name is, as a whole and
// case-sensitively, one of the console-only switches. Attached values
// ("--control=HELP", "-tHELP") do not count.
bool isConsoleMode(int argc, char** argv);

// Only without any argument (argc 1): asks a running instance "IS SERVICE";
// true when it answered exactly "TRUE", and when a running instance refused
// this user (the service's window then says so).
bool isServiceRunning(int argc);

// The framework's assertion handler: one message-level record
// "assert:" file "," line "," function "," condition "," message; never
// stops the program.
void assertHandler(const wxString& file, int line, const wxString& function, const wxString& condition,
                   const wxString& message);

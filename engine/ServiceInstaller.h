#pragma once
// Installs, starts, stops and removes the client as a system service (the
// -i, -u and -w switches). Each operation reports what it could not do
// through the engine's responseOutputter and returns false. Nothing is left
// half-written: the program and the service's definition are each replaced
// whole or not at all, and an install that failed is undone as a whole
// (undoInstall): what it wrote goes, what it replaced comes back.
//
// Main thread of a one-shot run; every operation blocks until its commands
// have ended.
#include <string>
#include <vector>

#include <wx/string.h>

class LocalApplication;
struct ProgramResult;
class ServiceManager;

class ServiceInstaller {
public:
    // executablePath: the running program, which is installed. Neither
    // engine nor manager is owned.
    ServiceInstaller(LocalApplication& engine, ServiceManager& manager, std::string executablePath);

    bool stopService();
    bool removeServiceFile();
    bool installService();
    bool startService();
    // After installService and startService: keepInstall when both
    // succeeded, else undoInstall, which also has the service manager let
    // go of a definition that was new.
    void keepInstall();
    void undoInstall();

    // Whether a definition of the service is in place.
    bool serviceFileExists() const;

private:
    bool runningAsRoot();
    bool copyProgram();
    bool writeServiceFile();
    // Renames the finished file over target; a file it replaces is kept as
    // target.old until the install is kept or undone.
    bool putInPlace(const std::string& file, const std::string& target, int& error);
    // "<what>, error %lu (%s)" of a system error, or of how a command ended.
    void report(const wxString& what, int error);
    void report(const wxString& what, const ProgramResult& result);
    // The same for a command of the service manager, followed by the
    // command and what it said; notRun instead when it could not be run.
    void reportManagerCommand(const wxString& notRun, const wxString& what, const ProgramResult& result);

    struct Written {
        std::string path;
        bool replaced; // a previous file waits at path.old
    };

    LocalApplication& engine;
    ServiceManager& manager;
    const std::string executablePath;
    std::vector<Written> written; // by installService, in order
    bool startTried = false;
};

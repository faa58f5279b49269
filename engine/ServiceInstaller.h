#pragma once
// Installs, starts, stops and removes the client as a system service (the
// -i, -u and -w switches). Each operation reports what it could not do
// through the engine's responseOutputter and returns false; nothing is
// rolled back (a copied program stays), but nothing is left half-written
// either: the service's definition is replaced whole or not at all.
//
// Main thread of a one-shot run; every operation blocks until its commands
// have ended.
#include <string>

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

    // Whether a definition of the service is in place.
    bool serviceFileExists() const;

private:
    bool runningAsRoot();
    bool copyProgram();
    bool writeServiceFile();
    // "<what>, error %lu (%s)" of a system error, or of how a command ended.
    void report(const wxString& what, int error);
    void report(const wxString& what, const ProgramResult& result);

    LocalApplication& engine;
    ServiceManager& manager;
    const std::string executablePath;
};

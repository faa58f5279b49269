#pragma once
// The system's service manager as the service installer sees it: where the
// service's definition and its program live, the definition's text, and the
// commands that stop, start and forget the service. The installer itself
// (engine/ServiceInstaller) writes the definition and copies the program;
// this layer only knows the manager. The production backend is systemd
// (unit qxcl.service, systemctl found through PATH); tests give a fake, or
// put a fake `systemctl` first on PATH.
//
// Threads: the main thread of a one-shot run (-i, -u, -w). Every command
// blocks until it ends or runs out of time (it is then killed).
//
// Failure: each command's ProgramResult says whether it could be started
// (startError), how it ended (exitStatus) and whether it ran out of time.
#include "platform/process/Spawn.h"

#include <memory>
#include <string>
#include <vector>

class ServiceManager {
public:
    virtual ~ServiceManager() = default;

    // The file that defines the service (owned by root, mode 0644).
    virtual std::string definitionPath() const = 0;
    // Where the service's program is installed.
    virtual std::string installedProgramPath() const = 0;
    // The definition's whole text: the service runs the installed program
    // with "--log=OSEventLog", "-n" and, when configFile is not empty,
    // "--config=" followed by configFile, at every boot.
    virtual std::string definitionText(const std::string& configFile) const = 0;

    // Stops the service and keeps it from starting at boot.
    virtual ProgramResult stop() = 0;
    // Reads the definitions again, then starts the service now and at every
    // boot. The first command that fails ends it.
    virtual ProgramResult start() = 0;
    // Reads the definitions again (after the definition was deleted).
    virtual ProgramResult reload() = 0;
};

// systemd: /etc/systemd/system/qxcl.service, /usr/local/bin/qxcl, and
// systemctl with each command's time limit.
std::unique_ptr<ServiceManager> makeSystemdServiceManager(
    std::chrono::milliseconds commandTimeout = std::chrono::seconds(120));

// One program argument as a systemd unit's command line takes it: in double
// quotes, with backslash and double quote escaped, "%" doubled (specifiers)
// and "$" doubled (variables), control characters as \xNN (a line end
// would start a new directive).
std::string systemdQuote(const std::string& argument);

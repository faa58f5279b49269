#pragma once
// Fakes of the service manager and of the system log: they run nothing,
// record what they were asked and answer as the test says. Paths are the
// test's own.
#include "platform/service/ServiceManager.h"
#include "platform/syslog/SystemLog.h"

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class FakeServiceManager : public ServiceManager {
public:
    // The definition and the program live in folder (the program in its
    // subfolder bin, made here).
    explicit FakeServiceManager(const std::string& folder);

    std::string definitionPath() const override { return definitionFile; }
    std::string installedProgramPath() const override { return programFile; }
    std::string definitionText(const std::string& configFile) const override;
    ProgramResult stop() override { return run("stop"); }
    ProgramResult start() override { return run("start"); }
    ProgramResult reload() override { return run("reload"); }

    std::string definitionFile;
    std::string programFile;
    // "stop", "start", "reload" in call order.
    std::vector<std::string> calls;
    // The outcome of each command; success when not given. A result
    // without a command names the call.
    std::map<std::string, ProgramResult> results;

private:
    ProgramResult run(const std::string& command);
};

// A command that could not be started, or that ended with a status after
// writing output.
ProgramResult notStarted(int error);
ProgramResult exitedWith(int status, const std::string& output = "");

class FakeSystemLog : public SystemLog {
public:
    bool flush(std::chrono::milliseconds timeout) override;
    bool read(int64_t sinceSeconds, LineSink& sink, int& error) override;

    std::mutex mutex;
    std::vector<std::string> lines; // what read hands over
    int readError = 0;              // not 0: read fails with it
    std::vector<std::string> calls; // "flush", "read <seconds>"
};

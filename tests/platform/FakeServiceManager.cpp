/*
 * Answers for the service manager and the system log from values the test sets beforehand, and
 * records each request. Stop, start and reload all pass through run, which looks the command up in
 * results and takes a missing entry for exit status 0.
 */
#include "tests/platform/FakeServiceManager.h"

#include <sys/stat.h>

FakeServiceManager::FakeServiceManager(const std::string& folder)
    : definitionFile(folder + "/qxcl.service"), programFile(folder + "/bin/qxcl")
{
    mkdir((folder + "/bin").c_str(), 0755);
}

std::string FakeServiceManager::definitionText(const std::string& configFile) const
{
    return "service of " + installedProgramPath() + (configFile.empty() ? "" : " --config=" + configFile) + "\n";
}

ProgramResult FakeServiceManager::run(const std::string& command)
{
    calls.push_back(command);
    const auto found = results.find(command);
    ProgramResult result = found != results.end() ? found->second : exitedWith(0);
    if (result.command.empty())
        result.command = command;
    return result;
}

ProgramResult notStarted(int error)
{
    ProgramResult result;
    result.startError = error;
    return result;
}

ProgramResult exitedWith(int status, const std::string& output)
{
    ProgramResult result;
    result.exitStatus = status;
    result.output = output;
    return result;
}

bool FakeSystemLog::flush(std::chrono::milliseconds)
{
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back("flush");
    return true;
}

bool FakeSystemLog::read(int64_t sinceSeconds, LineSink& sink, int& error)
{
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back("read " + std::to_string(sinceSeconds));
    if (readError != 0) {
        error = readError;
        return false;
    }
    // Restart goes out only on a read that succeeds; a failing one hands the sink nothing.
    sink.restart();
    // The mutex is held during these calls, so a sink must not call read or flush on this log.
    for (const std::string& line : lines)
        sink.line(line);
    return true;
}

#pragma once
// Starting programs directly from an argument vector: no shell reads it, so
// blanks and shell characters in paths and arguments are only text.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

struct SpawnOptions {
    // Look argv[0] up on PATH (else it is a path, used as it is).
    bool searchPath = true;
    // Standard output and error go to this descriptor; -1 keeps the
    // caller's. Standard input is always /dev/null.
    int outputFd = -1;
    // Standard error goes to /dev/null instead (outputFd then takes only
    // standard output).
    bool discardErrors = false;
    // The child leads a session of its own, so that it outlives the
    // caller's terminal and process group.
    bool newSession = false;
};

// Starts the program; its process id, or -1 with error set to the errno of
// the failure. The caller waits for the child (or leaves it, if it need not).
pid_t spawnProgram(const std::vector<std::string>& argv, const SpawnOptions& options, int& error);

// How one run of a program ended.
struct ProgramResult {
    int startError = 0;  // errno when it could not be started; 0 when it ran
    int exitStatus = -1; // its exit status; -1 when a signal ended it
    bool timedOut = false; // it was killed after the time limit
    std::string command;   // its arguments joined by blanks, for messages
    // The start of what it wrote to standard output and error (the first
    // kKeptOutput bytes, cut back to whole lines when they hold a line
    // break), when no onOutput took it.
    std::string output;
    static constexpr size_t kKeptOutput = 4096;
    bool started() const { return startError == 0; }
    bool succeeded() const { return started() && exitStatus == 0; }
};

// Runs a program found through PATH with these arguments (argv[0] first),
// standard input from /dev/null, and waits for it at most timeout (then it
// is killed). Blocks the calling thread. onOutput, when given, receives its
// standard output in pieces as it comes, and standard error is discarded;
// without it both are read and their start is kept in the result's output.
ProgramResult runProgramFor(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                            const std::function<void(const char* data, size_t size)>& onOutput = {});

// The same with only the exit status: -1 when the program could not be
// started, was ended by a signal or was killed after timeout.
int runProgram(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

#pragma once
// Starting a program directly from an argument vector: no shell reads it, so
// blanks and shell characters in paths and arguments are only text.
#include <string>
#include <vector>

#include <sys/types.h>

struct SpawnOptions {
    // Look argv[0] up on PATH (else it is a path, used as it is).
    bool searchPath = true;
    // Standard output and error go to this descriptor; -1 keeps the
    // caller's. Standard input is always /dev/null.
    int outputFd = -1;
    // The child leads a session of its own, so that it outlives the
    // caller's terminal and process group.
    bool newSession = false;
};

// Starts the program; its process id, or -1 with error set to the errno of
// the failure. The caller waits for the child (or leaves it, if it need not).
pid_t spawnProgram(const std::vector<std::string>& argv, const SpawnOptions& options, int& error);

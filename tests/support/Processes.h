#pragma once
// Processes of the machine as /proc shows them, for tests that start
// programs which start others (a restart): those are no children of the
// test, yet the test must end them.
#include <string>
#include <vector>

#include <sys/types.h>

// The processes whose argv[0] is program and whose command line holds
// argument as one whole argument (a path in the test's own folder makes
// them the test's).
std::vector<pid_t> processesWith(const std::string& program, const std::string& argument);

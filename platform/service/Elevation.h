#pragma once
// Running a program as the administrator from a desktop session: pkexec
// (polkit), which asks the session's authentication agent for the
// administrator's password.
//
// The program starts in the background and is not waited for. pkexec
// refuses to serve a caller whose parent has gone away, and the caller of
// this is usually about to end; so pkexec runs as the child of util-linux's
// setsid, which stays and waits for it (setsid --fork --wait pkexec argv...).
// Every value is an argument, never shell text. setsid's standard streams
// are /dev/null.
#include <string>
#include <vector>

#include <sys/types.h>

// argv[0] is the program's absolute path. setsid's process id, or -1 with
// error set to the errno of the failure.
pid_t startElevated(const std::vector<std::string>& argv, int& error);

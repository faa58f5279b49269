// The runner behind qxchai: evaluates one script file with the standard
// library, output and error reports on one stream.
#pragma once

#include "script/Limits.h"

#include <ostream>
#include <string>

namespace script {

// Runs the file at path under that name. After an error the report goes to
// out. Returns the exit status: 0, or 1 after any error.
int runFile(const std::string& path, std::ostream& out, const Limits& limits = Limits{});

} // namespace script

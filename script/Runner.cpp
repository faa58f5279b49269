/*
 * Reads a whole script file as raw bytes, evaluates it in a fresh Engine, and turns the outcome
 * into an exit status.
 */
#include "script/Runner.h"

#include "script/Engine.h"

#include <fstream>
#include <sstream>

namespace script {

int runFile(const std::string& path, std::ostream& out, const Limits& limits)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        out << "Error: \"Can not open file: " << path << "\"\n";
        out.flush();
        return 1;
    }
    std::ostringstream text;
    text << in.rdbuf();
    // Only script errors become a report; other exceptions pass on to the caller.
    try {
        Engine engine(limits, out);
        engine.eval(text.str(), path);
    } catch (const Error& e) {
        out << e.report();
        out.flush();
        return 1;
    }
    out.flush();
    return 0;
}

} // namespace script

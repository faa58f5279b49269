// qxchai FILE: runs a script with the standard library. print and puts write
// to standard output; an error report goes there too. Exit status 0, or 1
// after any error.
#include "script/Runner.h"

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

namespace {

// The defaults are printed from a default-constructed Limits, so these numbers follow a change
// there without an edit here.
void help(std::ostream& out)
{
    const script::Limits d;
    out << "usage: qxchai [--steps N] [--call-depth N] [--parse-depth N] [--memory BYTES]"
           " [--source BYTES] [--cpu-seconds N] FILE\n"
           "Runs a script. Limits of 0 mean no limit; the defaults are the administration dialog's.\n"
           "  --steps N          evaluation steps per run (default " << d.steps << "): a tight\n"
           "                     endless loop ends in about ten seconds, some forty times what\n"
           "                     the heaviest plausible administration program needs\n"
           "  --call-depth N     nested script calls (default " << d.callDepth << "); a stack headroom\n"
           "                     check also stops deep recursion on small thread stacks\n"
           "  --parse-depth N    nested brackets, blocks and interpolations (default " << d.parseDepth << ")\n"
           "  --memory BYTES     strings, containers, values and definitions the script holds\n"
           "                     (default " << d.memoryBytes << ")\n"
           "  --source BYTES     length of the script text (default " << d.sourceBytes << ")\n"
           "  --cpu-seconds N    processor seconds per run, for steps that each do much work\n"
           "                     (default " << d.cpuSeconds << ")\n";
}

// Status 2 keeps a wrong command line apart from a failed script, which gives 1. A requested
// --help prints the same text to standard output and gives 0.
int usage()
{
    help(std::cerr);
    return 2;
}

// Takes the text only if strtoull consumes it to the end: "12" passes, while "12x" stops at the x
// and fails. For "-1" strtoull would return a huge wrapped value, hence the look at the first
// character.
bool number(const char* text, unsigned long long& out)
{
    if (!text || !*text)
        return false;
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so an old value would be
    // taken for a failure.
    errno = 0;
    out = std::strtoull(text, &end, 10);
    return errno == 0 && *end == '\0' && text[0] != '-';
}

} // namespace

int main(int argc, char** argv)
{
    script::Limits limits;
    const char* file = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        unsigned long long v = 0;
        // Moves i on to the option's value, so it may run only after the option's name has
        // matched; the && in the chain below keeps that order.
        auto value = [&]() {
            return i + 1 < argc && number(argv[++i], v);
        };
        if (arg == "--help" || arg == "-h") {
            help(std::cout);
            return 0;
        }
        // A missing or malformed value makes its branch fail. The argument then matches no other
        // option, is refused as a file name because of its leading dash, and ends in usage(). A
        // second file name ends there too.
        if (arg == "--steps" && value())
            limits.steps = v;
        else if (arg == "--call-depth" && value())
            limits.callDepth = static_cast<uint32_t>(v);
        else if (arg == "--parse-depth" && value())
            limits.parseDepth = static_cast<uint32_t>(v);
        else if (arg == "--memory" && value())
            limits.memoryBytes = v;
        else if (arg == "--source" && value())
            limits.sourceBytes = v;
        else if (arg == "--cpu-seconds" && value())
            limits.cpuSeconds = static_cast<uint32_t>(v);
        else if (!arg.empty() && arg[0] != '-' && !file)
            file = argv[i];
        else
            return usage();
    }
    if (!file)
        return usage();
    return script::runFile(file, std::cout, limits);
}

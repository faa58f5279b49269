/*
 * Writes shell scripts into a fresh temporary folder that stands first on PATH, so a program run
 * by its bare name resolves to the script. Each script appends its arguments to a log beside it,
 * which calls reads back. The destructor puts PATH back before it empties the folder.
 */
#include "tests/platform/FakeCommands.h"

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

FakeCommands::FakeCommands()
{
    char pattern[] = "/tmp/qx-fakecmd-XXXXXX";
    if (mkdtemp(pattern) != nullptr)
        dir = pattern;
    const char* path = std::getenv("PATH");
    oldPath = path != nullptr ? path : "/usr/bin:/bin";
    setenv("PATH", (dir + ":" + oldPath).c_str(), 1);
}

FakeCommands::~FakeCommands()
{
    setenv("PATH", oldPath.c_str(), 1);
    // rmdir takes only an empty folder, so scripts and logs are unlinked first.
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* entry = readdir(d)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..")
                unlink((dir + "/" + name).c_str());
        }
        closedir(d);
    }
    rmdir(dir.c_str());
}

void FakeCommands::add(const std::string& name, const std::string& body)
{
    const std::string path = dir + "/" + name;
    std::ofstream out(path);
    // "$*" joins the arguments with blanks, so "a b" and "a" "b" log the same line.
    out << "#!/bin/sh\n"
        << "printf '%s\\n' \"$*\" >> '" << path << ".log'\n"
        << body << "\n";
    out.close();
    chmod(path.c_str(), 0755);
}

std::vector<std::string> FakeCommands::calls(const std::string& name) const
{
    std::vector<std::string> lines;
    std::ifstream in(dir + "/" + name + ".log");
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

#include "tests/support/TempDir.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

TempDir::TempDir()
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/qxtest.XXXXXX";
    if (mkdtemp(&pattern[0]) != nullptr)
        dir = pattern;
}

TempDir::~TempDir()
{
    // In this process: a child forked for it would hold copies of whatever
    // the test's other threads have open until its exec, an IPC client's
    // answer pipe among them.
    std::error_code ignored;
    if (!dir.empty())
        std::filesystem::remove_all(dir, ignored);
}

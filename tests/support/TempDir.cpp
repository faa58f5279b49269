#include "tests/support/TempDir.h"

#include <cstdlib>

TempDir::TempDir()
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/qxtest.XXXXXX";
    if (mkdtemp(&pattern[0]) != nullptr)
        dir = pattern;
}

TempDir::~TempDir()
{
    if (!dir.empty())
        std::system(("rm -rf '" + dir + "'").c_str());
}

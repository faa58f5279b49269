// The conformance corpus, run in-process through the same entry point as
// qxchai (so the sanitizer build covers the interpreter). Each script runs
// with the corpus folder as working directory and its bare file name as
// argument, as reviewers run them.
#include "script/Runner.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string kCorpus = QX_SCRIPT_CORPUS;

std::vector<std::string> corpusScripts()
{
    std::vector<std::string> names;
    if (DIR* d = opendir(kCorpus.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            if (n.size() > 5 && n.compare(n.size() - 5, 5, ".chai") == 0)
                names.push_back(n.substr(0, n.size() - 5));
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class Conformance : public testing::TestWithParam<std::string> {};

TEST_P(Conformance, ScriptGivesItsExpectedOutput)
{
    const std::string name = GetParam();
    const std::string expected = readFile(kCorpus + "/" + name + ".out");
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(kCorpus.c_str()), 0);
    std::ostringstream out;
    // What a script prints, not how fast: a loaded sanitizer run takes a
    // deep case past the processor limit. The step and memory limits stay.
    script::Limits limits;
    limits.cpuSeconds = 0;
    const int status = script::runFile(name + ".chai", out, limits);
    ASSERT_EQ(chdir(cwd), 0);
    if (name.find("_error_") != std::string::npos) {
        EXPECT_NE(status, 0) << out.str();
        EXPECT_EQ(out.str().substr(0, expected.size()), expected);
    } else {
        EXPECT_EQ(status, 0) << out.str();
        EXPECT_EQ(out.str(), expected);
    }
}

std::string caseName(const testing::TestParamInfo<std::string>& info)
{
    std::string n = info.param;
    for (char& c : n)
        if (!isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return "c" + n;
}

INSTANTIATE_TEST_SUITE_P(Corpus, Conformance, testing::ValuesIn(corpusScripts()), caseName);

TEST(Conformance, CorpusIsComplete)
{
    // Every script has its expected output, and the corpus is not empty.
    const std::vector<std::string> names = corpusScripts();
    EXPECT_FALSE(names.empty());
    for (const std::string& n : names)
        EXPECT_TRUE(std::ifstream(kCorpus + "/" + n + ".out").good()) << n;
}

} // namespace

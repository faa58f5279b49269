#pragma once
// A temporary folder of fake executables put first on PATH for the life of
// the object, so that code which runs system commands by name finds these.
// Each fake appends its arguments, one line per call, to <folder>/<name>.log.
#include <string>
#include <vector>

class FakeCommands {
public:
    FakeCommands();
    ~FakeCommands(); // restores PATH and removes the folder
    FakeCommands(const FakeCommands&) = delete;
    FakeCommands& operator=(const FakeCommands&) = delete;

    // A fake that logs its arguments and then runs body (shell text of the
    // fake itself, e.g. "exit 1"; empty for success).
    void add(const std::string& name, const std::string& body = "");
    // The logged argument lines of a fake, in call order.
    std::vector<std::string> calls(const std::string& name) const;
    const std::string& folder() const { return dir; }

private:
    std::string dir;
    std::string oldPath;
};

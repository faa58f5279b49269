// The choices the process entry makes before the framework starts.
#include "engine/ProgramEntry.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

#include <wx/debug.h>

#include <string>
#include <vector>

namespace {

// Builds the argument vector as main would receive it, with the program name first and a null
// pointer last.
bool consoleFor(std::vector<std::string> arguments)
{
    // Has to come before the pointers are taken: inserting at the front moves the strings, and
    // pointers into them would dangle.
    arguments.insert(arguments.begin(), "qxcl");
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(&argument[0]);
    argv.push_back(nullptr);
    // The count includes the program name but not the closing null pointer, as argc does.
    return isConsoleMode(static_cast<int>(arguments.size()), argv.data());
}

TEST(ProgramEntry, OnlyWholeConsoleSwitchesChooseTheConsoleForm)
{
    struct Case {
        std::vector<std::string> arguments;
        bool console;
    };
    // A switch counts only as a whole argument in its exact case: a value attached to it, as in
    // "-tHELP" or "--control=HELP", does not select the console.
    const Case cases[] = {
        {{}, false},
        {{"-t", "X"}, true},
        {{"--control", "HELP"}, true},
        {{"--control=HELP"}, false},
        {{"-tHELP"}, false},
        {{"-x"}, false},
        {{"-y"}, false},
        {{"-g"}, false},
        {{"-n"}, true},
        {{"-d"}, true},
        {{"--install-drivers"}, true},
        {{"-i"}, true},
        {{"--install-service"}, true},
        {{"-u"}, true},
        {{"--uninstall-service"}, true},
        {{"-w"}, true},
        {{"-N"}, false},
        {{"-T", "X"}, false},
        {{"--CONTROL", "X"}, false},
        {{"-c", "file", "-n"}, true},
        {{"-c", "-n"}, true}, // a value that looks like a switch still counts
        {{"--uninstall-drivers"}, false},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& argument : c.arguments)
            shown += argument + " ";
        EXPECT_EQ(consoleFor(c.arguments), c.console) << shown;
    }
}

TEST(ProgramEntry, TheServiceIsAskedForOnlyWithoutArguments)
{
    // With any argument there is no request at all (none could be answered
    // here either way: the IPC paths are unset in this process).
    EXPECT_FALSE(isServiceRunning(2));
    // The parameter counts like argc, so 1 is the program name alone and 2 is one argument.
    EXPECT_FALSE(isServiceRunning(1));
}

TEST(ProgramEntry, AnAssertionIsOneRecordAndTheProgramGoesOn)
{
    LogCapture capture;
    wxAssertHandler_t previous = wxSetAssertHandler(assertHandler);
    // With wxDEBUG_LEVEL at 0 this macro expands to nothing, and the test would find no record.
    wxFAIL_MSG("broken");
    // Restored before the first ASSERT, which could leave the test early with the handler still in
    // place.
    wxSetAssertHandler(previous);
    const std::vector<LogCapture::Record> records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, wxLOG_Message);
    EXPECT_EQ(records[0].text.rfind("assert:", 0), 0u) << records[0].text;
    // The comma right after the file name lets any directory stand before it and pins the field's
    // end.
    EXPECT_NE(records[0].text.find("ProgramEntryTest.cpp,"), std::string::npos) << records[0].text;
    EXPECT_NE(records[0].text.find(",broken"), std::string::npos) << records[0].text;
}

} // namespace

// GoogleTest main for tests that need an application object: thread events
// are queued to wxTheApp, so a console application is created first.
#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/init.h>
#include <wx/log.h>

#include <csignal>

namespace {
class TestApplication : public wxAppConsole {
public:
    bool OnInit() override { return true; }
    int OnRun() override { return 0; }
};
} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Peers that vanish must give errors, not kill the test process.
    std::signal(SIGPIPE, SIG_IGN);

    wxApp::SetInstance(new TestApplication);
    if (!wxEntryStart(argc, argv)) {
        fprintf(stderr, "the application object could not be initialised\n");
        return 1;
    }
    wxTheApp->CallOnInit();
    // Logs of the code under test go to standard error, timestamps off.
    wxLog::SetActiveTarget(new wxLogStderr);
    wxLog::DisableTimestamp();

    const int result = RUN_ALL_TESTS();

    wxTheApp->OnExit();
    wxEntryCleanup();
    return result;
}

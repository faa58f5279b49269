// GoogleTest main for tests of the desktop interface: a wxApp on the display
// that with-xvfb.sh made for this process. See GuiHarness.h.
#include "tests/support/GuiHarness.h"

#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/timer.h>
#include <wx/uiaction.h>

#include <csignal>
#include <map>
#include <memory>

namespace {

class GuiTestApp : public wxApp {
public:
    bool OnInit() override
    {
        // The tests create and destroy frames; none of that ends anything.
        SetExitOnFrameDelete(false);
        return true;
    }
};

void failOnAssert(const wxString& file, int line, const wxString& function, const wxString& condition,
                  const wxString& message)
{
    ADD_FAILURE_AT(file.utf8_str().data(), line)
        << "wx assertion failed in " << function.utf8_string() << ": " << condition.utf8_string() << " "
        << message.utf8_string();
}

// Fails the test and closes any modal dialog still open after a while: an
// expectation that did not match would otherwise show the real dialog and
// wait for a person. A dialog that a test step is working in (screenshots,
// typing, checks) waits for nobody: it is looked at again a while after.
class ModalWatchdog : public wxModalDialogHook {
public:
    explicit ModalWatchdog(int milliseconds) : milliseconds(milliseconds) { Register(); }
    ~ModalWatchdog() override { Unregister(); }

protected:
    int Enter(wxDialog* dialog) override
    {
        auto timer = std::make_unique<wxTimer>();
        timer->Bind(wxEVT_TIMER, [this, target = wxWeakRef<wxDialog>(dialog)](wxTimerEvent&) {
            if (!target)
                return;
            if (ModalDriver::stepRunsIn(target.get())) {
                timers[target.get()]->StartOnce(this->milliseconds);
                return;
            }
            ADD_FAILURE() << "modal dialog \"" << target->GetName().utf8_string() << "\" (title \""
                          << target->GetTitle().utf8_string() << "\") still open after " << milliseconds
                          << " ms; closed by the watchdog";
            closeModalDialog(target.get(), wxID_CANCEL);
        });
        timer->StartOnce(milliseconds);
        timers[dialog] = std::move(timer);
        return wxID_NONE;
    }

    void Exit(wxDialog* dialog) override { timers.erase(dialog); }

private:
    int milliseconds;
    std::map<wxDialog*, std::unique_ptr<wxTimer>> timers;
};

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Discovery needs no display.
    if (::testing::GTEST_FLAG(list_tests))
        return RUN_ALL_TESTS();
    std::signal(SIGPIPE, SIG_IGN);

    wxApp::SetInstance(new GuiTestApp);
    if (!wxEntryStart(argc, argv)) {
        fprintf(stderr, "no display: run GUI tests through tests/support/with-xvfb.sh\n");
        return 1;
    }
    wxTheApp->CallOnInit();
    // The GUI log target shows errors in modal boxes, which would wait for a
    // person (also at clean-up).
    delete wxLog::SetActiveTarget(new wxLogStderr);
    wxLog::DisableTimestamp();
    wxSetAssertHandler(failOnAssert);

    int result;
    {
        ModalWatchdog watchdog(static_cast<int>(modalWatchdogTime().count()));
        result = RUN_ALL_TESTS();
    }
    wxTheApp->OnExit();
    wxEntryCleanup();
    return result;
}

#pragma once
// Helpers for tests of the desktop interface. Link qx_guitestsupport (its
// main is a wxApp, see GuiTestMain.cpp) and add the executable with
// qx_add_gui_tests (tests/CMakeLists.txt): every case then runs in its own
// process on its own private X server (with-xvfb.sh), so XTest input and
// screenshots never meet another test's windows.
//
// What the test main already does for every case:
//   - logs go to standard error (the GUI log target would pop up boxes);
//   - every wx assertion is a test failure, with its file and line;
//   - a modal watchdog fails the test and closes any modal dialog that is
//     still open after a few seconds (QX_GUI_MODAL_TIMEOUT_MS, default 5000)
//     with none of the test's steps running in it, so a missed expectation
//     never hangs the run.
//
// Typical use:
//
//   pumpGuiUntil([&] { return frame->IsShown(); });
//   wxTEST_DIALOG(controller.askName(), ExpectTextEntry("new name"));
//   ModalDriver driver;
//   driver.expect("ListMsgBox", [](wxDialog* dlg) { clickButton(dlg, "okButton"); });
//   saveScreenshot(frame, "main-window");
//   EXPECT_EQ(dumpTree(tree), (std::vector<std::string>{"[14] \"USB Hubs\"", ...}));
#include "tests/support/Patience.h"

#include <wx/dialog.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/testing.h>
#include <wx/textdlg.h>
#include <wx/treectrl.h>
#include <wx/weakref.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

// --- Pumping ---------------------------------------------------------------
// The GUI counterparts of pumpEvents (EventPump.h), which runs no GTK events.
// These deliver GTK events (paint, size, focus, XTest input), queued thread
// events, timers and idle time (deferred deletes); they work outside any main
// loop and inside nested modal loops.

// Delivers what is pending now.
void pumpGui();
// Delivers until condition holds (true) or timeout passes (false).
bool pumpGuiUntil(const std::function<bool()>& condition,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Delivers for a while; for checks that something does NOT happen.
void pumpGuiFor(std::chrono::milliseconds duration);
// Delivers until window has been laid out and drawn (a paint reached it,
// asked for here); false when none came within timeout.
bool pumpGuiUntilDrawn(wxWindow* window, std::chrono::milliseconds timeout = machinePatience);

// --- Modal dialogs ---------------------------------------------------------

// How long the watchdog lets a modal dialog wait with no step running in it.
std::chrono::milliseconds modalWatchdogTime();

// Ends a dialog that runs modally with the given id: EndModal for dialogs
// drawn by wx, the native response for GTK's message box.
void closeModalDialog(wxDialog* dialog, int id);

// Lets dialogs run their real modal loop and runs a step inside it: the step
// can take screenshots, type, click and check; the dialog's own handlers (or
// closeModalDialog) end it. Steps are matched in the order given, by the
// dialog's object name (its XRC name; "" matches any dialog); each runs once.
// A dialog that matches no step goes to the otherwise step, or without one is
// left to the watchdog, which fails the test. Also counts how deeply modal
// dialogs nest while it lives.
class ModalDriver : public wxModalDialogHook {
public:
    using Step = std::function<void(wxDialog*)>;
    ModalDriver();
    ~ModalDriver() override;

    void expect(const wxString& name, Step step);
    // A step for every dialog that no ordered step matches.
    void otherwise(Step step) { fallback = std::move(step); }
    // Dialogs entered while the driver lived, and the most that were open
    // at once.
    int entered() const { return enteredCount; }
    int maxDepth() const { return deepest; }
    int depth() const { return openCount; }
    // Steps not yet matched by a dialog.
    size_t pendingSteps() const { return steps.size(); }
    // Whether a step of any driver runs in dialog now: the test works in it,
    // however long that takes on a loaded machine, and the watchdog waits.
    static bool stepRunsIn(const wxDialog* dialog);

protected:
    int Enter(wxDialog* dialog) override;
    void Exit(wxDialog* dialog) override;

private:
    std::vector<std::pair<wxString, Step>> steps;
    Step fallback;
    int enteredCount = 0;
    int openCount = 0;
    int deepest = 0;
};

// What a message box showed, for ExpectMessageBox.
struct SeenMessageBox {
    wxString message;
    wxString caption;
    long style = 0;
};

// A wxTEST_DIALOG expectation for a wxMessageDialog that records what it
// showed (when seen is given) and answers id.
class ExpectMessageBox : public wxExpectModalBase<wxMessageDialog, ExpectMessageBox> {
public:
    explicit ExpectMessageBox(int id = wxID_OK, std::vector<SeenMessageBox>* seen = nullptr)
        : id(id), seen(seen) {}

protected:
    int OnInvoked(wxMessageDialog* dialog) const override;

private:
    int id;
    std::vector<SeenMessageBox>* seen;
};

// A wxTEST_DIALOG expectation for a wxTextEntryDialog (wx 3.2 has none):
// types value and answers id; records the caption when caption is given.
class ExpectTextEntry : public wxExpectModalBase<wxTextEntryDialog, ExpectTextEntry> {
public:
    explicit ExpectTextEntry(const wxString& value, int id = wxID_OK, wxString* caption = nullptr)
        : value(value), id(id), caption(caption) {}

protected:
    int OnInvoked(wxTextEntryDialog* dialog) const override;

private:
    wxString value;
    int id;
    wxString* caption;
};

// --- Input (XTest) -----------------------------------------------------------

// Raises window and gives it the focus, then pumps until it has been shown.
void bringToFront(wxTopLevelWindow* window);
// Moves the pointer to a screen point and clicks; modifiers (wxMOD_CONTROL,
// wxMOD_SHIFT) are held during the click.
void clickAt(const wxPoint& screenPoint, int modifiers = 0, int button = wxMOUSE_BTN_LEFT);
void doubleClickAt(const wxPoint& screenPoint);
// Clicks the button of that object name inside window.
void clickButton(wxWindow* window, const wxString& name);
// Runs the handler of the button of that object name as its click would,
// without input: for windows that are not on the screen.
void pressButton(wxWindow* window, const wxString& name);
// The ways a person leaves a dialog without choosing anything in it, as
// steps for ModalDriver, each under its name: a click on the button of that
// object name (named label), the close box, and Escape.
using WayOut = std::pair<const char*, ModalDriver::Step>;
std::vector<WayOut> waysOut(const char* label, const wxString& button);
// The screen point in the middle of an item's label.
wxPoint treeItemCentre(wxTreeCtrl* tree, const wxTreeItemId& item);
// The first item in tree order whose label begins with text.
wxTreeItemId findTreeItem(wxTreeCtrl* tree, const wxString& labelStart);

// --- Screenshots and dumps ---------------------------------------------------

// The folder of test artefacts: $QX_GUI_ARTIFACTS, else gui-artifacts in
// the build folder. Created on first use.
std::string artifactsDir();
// Captures window as drawn (native children included) as
// <artifacts>/<name>.png; the path, or "" on failure.
std::string saveScreenshot(wxWindow* window, const std::string& name);
// The same for a rectangle of the screen. A later capture of the screen in
// the same process may show an earlier one's pixels (the screen's image is
// cached): take one per case.
std::string saveScreenArea(const wxRect& area, const std::string& name);

// One line per item in tree order: two blanks per level below the root,
// "[image] ", the label in quotes (trailing blanks visible), " bold" when bold.
std::vector<std::string> dumpTree(wxTreeCtrl* tree);

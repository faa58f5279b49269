// The GUI test harness itself: what the GUI tests rely on.
#include "tests/support/GuiHarness.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/button.h>
#include <wx/frame.h>
#include <wx/image.h>
#include <wx/msgdlg.h>
#include <wx/textdlg.h>

using namespace std::chrono_literals;

// Runs the harness against small dialogs and a frame built on the spot, so that a fault in it
// shows here and not as a puzzling failure of a GUI test. Steps and expectations are registered
// before a dialog is shown, because ShowModal blocks until something inside its loop ends it.
// Failures that the harness itself should raise are caught with EXPECT_NONFATAL_FAILURE, which
// passes only if exactly one such failure with the given text occurs.
TEST(GuiHarness, WxAssertionsFailTheTest)
{
    EXPECT_NONFATAL_FAILURE(wxFAIL_MSG("deliberate"), "deliberate");
}

TEST(GuiHarness, ModalDriverRunsStepsInsideRealModalLoops)
{
    wxDialog dialog(nullptr, wxID_ANY, "probe", wxDefaultPosition, wxSize(200, 100));
    // The name, not the title "probe", is what the step below is registered under.
    dialog.SetName("probeDialog");
    auto* button = new wxButton(&dialog, wxID_ANY, "End", wxPoint(10, 10), wxSize(80, 30));
    // 7 is no standard button id, so getting it back from ShowModal proves that the real click on
    // this button ended the dialog.
    button->Bind(wxEVT_BUTTON, [&](wxCommandEvent&) { dialog.EndModal(7); });

    ModalDriver driver;
    bool nestedRan = false;
    driver.expect("probeDialog", [&](wxDialog* shown) {
        EXPECT_TRUE(shown->IsShown());
        // A native message box inside it gets its own step.
        wxMessageDialog box(shown, "inner", "Halvorn", wxOK);
        // Blocks inside the outer step until the second step closes the box; only then does the
        // click on the button follow.
        EXPECT_EQ(box.ShowModal(), wxID_OK);
        const wxRect rect = button->GetScreenRect();
        // The centre of the button: for a size of 80 by 30 that is 40 to the right of and 15 below
        // its top left corner.
        clickAt(wxPoint(rect.x + rect.width / 2, rect.y + rect.height / 2));
    });
    driver.expect("", [&](wxDialog* shown) {
        nestedRan = true;
        closeModalDialog(shown, wxID_OK);
    });
    EXPECT_EQ(dialog.ShowModal(), 7);
    EXPECT_TRUE(nestedRan);
    EXPECT_EQ(driver.entered(), 2);
    // The box opened while the dialog was still up, hence two levels.
    EXPECT_EQ(driver.maxDepth(), 2);
    EXPECT_EQ(driver.pendingSteps(), 0u);
}

TEST(GuiHarness, ExpectationsAnswerTextEntryAndMessageBoxes)
{
    wxString caption;
    wxString typed;
    wxTEST_DIALOG(
        {
            wxTextEntryDialog entry(nullptr, "Name?", "Halvorn", "old");
            if (entry.ShowModal() == wxID_OK)
                typed = entry.GetValue();
        },
        ExpectTextEntry("new", wxID_OK, &caption));
    EXPECT_EQ(typed, "new");
    EXPECT_EQ(caption, "Halvorn");

    std::vector<SeenMessageBox> seen;
    wxTEST_DIALOG(wxMessageBox("text", "Halvorn", wxOK | wxICON_ERROR), ExpectMessageBox(wxID_OK, &seen));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].message, "text");
    EXPECT_EQ(seen[0].caption, "Halvorn");
    // Tests the one flag, since the style holds wxOK as well.
    EXPECT_TRUE(seen[0].style & wxICON_ERROR);
}

TEST(GuiHarness, WatchdogFailsAndClosesAnUnexpectedDialog)
{
    wxDialog dialog(nullptr, wxID_ANY, "forgotten", wxDefaultPosition, wxSize(200, 100));
    dialog.SetName("forgottenDialog");
    int result = 0;
    // No step is registered, so only the watchdog can end this call. The result starts at 0, which
    // makes wxID_CANCEL proof of how it was closed.
    EXPECT_NONFATAL_FAILURE(result = dialog.ShowModal(), "forgottenDialog");
    EXPECT_EQ(result, wxID_CANCEL);
}

// A step may work in its dialog longer than the watchdog waits (a loaded
// machine, screenshots): that dialog waits for nobody. One opened from it
// without a step of its own is still closed.
TEST(GuiHarness, WatchdogLeavesADialogThatAStepWorksIn)
{
    wxDialog dialog(nullptr, wxID_ANY, "worked in", wxDefaultPosition, wxSize(200, 100));
    dialog.SetName("workedInDialog");
    ModalDriver driver;
    int nestedResult = 0;
    driver.expect("workedInDialog", [&](wxDialog* shown) {
        // Stays in the step half a second past the watchdog's limit; a watchdog that ignored
        // running steps would have closed the dialog by now.
        pumpGuiFor(modalWatchdogTime() + std::chrono::milliseconds(500));
        wxDialog nested(shown, wxID_ANY, "nested", wxDefaultPosition, wxSize(100, 50));
        nested.SetName("nestedDialog");
        EXPECT_NONFATAL_FAILURE(nestedResult = nested.ShowModal(), "nestedDialog");
        closeModalDialog(shown, wxID_OK);
    });
    EXPECT_EQ(dialog.ShowModal(), wxID_OK);
    EXPECT_EQ(nestedResult, wxID_CANCEL);
}

TEST(GuiHarness, ScreenshotsAndTreeDumps)
{
    wxFrame frame(nullptr, wxID_ANY, "shot", wxPoint(20, 30), wxSize(300, 200));
    auto* tree = new wxTreeCtrl(&frame, wxID_ANY);
    const wxTreeItemId root = tree->AddRoot("Root");
    // The trailing space is deliberate: the dump must keep it within the quotes.
    const wxTreeItemId child = tree->AppendItem(root, "child ");
    tree->SetItemBold(child);
    tree->AppendItem(child, "grandchild", 3);
    bringToFront(&frame);

    const std::string path = saveScreenshot(&frame, "harness-probe");
    ASSERT_FALSE(path.empty());
    wxImage image;
    ASSERT_TRUE(image.LoadFile(path, wxBITMAP_TYPE_PNG));
    // The picture covers the frame's whole screen rectangle, not just its client area.
    EXPECT_EQ(image.GetSize(), frame.GetScreenRect().GetSize());

    EXPECT_EQ(dumpTree(tree), (std::vector<std::string>{
                                  "[-1] \"Root\"",
                                  "  [-1] \"child \" bold",
                                  "    [3] \"grandchild\"",
                              }));
    // Part of a label is enough to find an item.
    EXPECT_EQ(findTreeItem(tree, "grand"), tree->GetLastChild(child));
}

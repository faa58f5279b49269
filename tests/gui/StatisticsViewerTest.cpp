// The statistics viewer and its file: one viewer at a time from
// EVT_SHOW_STATISTICS, the lines of qv_statistics.csv, switching logging on
// and off, and what closing leaves behind.
#include "gui/LatencyGraph.h"
#include "gui/StatisticsViewer.h"
#include "tests/gui/GuiFixture.h"
#include "tests/support/EventPump.h"

#include <wx/checkbox.h>
#include <wx/dir.h>
#include <wx/ffile.h>
#include <wx/filename.h>
#include <wx/stdpaths.h>
#include <wx/tokenzr.h>

#include <cstdlib>
#include <regex>

using namespace std::chrono_literals;

namespace {

// A file that can't be opened gives empty text, the same as an empty file, so callers learn of a
// missing file from the line count.
wxString readFile(const wxString& path)
{
    wxFFile file(path, "rb");
    wxString text;
    if (file.IsOpened())
        file.ReadAll(&text, wxConvUTF8);
    return text;
}

std::vector<std::string> fileLines(const wxString& path)
{
    // The '\0' escape character turns escaping off in wxSplit, so a backslash in a line is kept as
    // it stands.
    std::vector<std::string> lines;
    for (const wxString& line : wxSplit(readFile(path), '\n', '\0'))
        lines.push_back(line.utf8_string());
    // Every written line ends in a newline, which can leave an empty last piece. Dropping it makes
    // "a\nb\n" count as 2 lines.
    if (!lines.empty() && lines.back().empty())
        lines.pop_back();
    return lines;
}

// Clicks the check box the way a person does, so its handler runs.
void clickCheckBox(wxCheckBox* box)
{
    // The click goes to a screen position, so the window must be in front or another one would get
    // it.
    bringToFront(static_cast<wxTopLevelWindow*>(wxGetTopLevelParent(box)));
    const wxRect rect = box->GetScreenRect();
    // Waiting for a change from the earlier state lets the same helper tick and untick.
    const bool before = box->IsChecked();
    // Near the left edge, where the box itself is: the label's width changes with its text, so the
    // middle of the control would move.
    clickAt(wxPoint(rect.x + 8, rect.y + rect.height / 2));
    // A fatal failure here leaves only this helper; the calling test goes on and its own checks
    // must notice.
    ASSERT_TRUE(pumpGuiUntil([&] { return box->IsChecked() != before; }));
}

std::vector<wxWindow*> windowsNamed(const wxString& name)
{
    std::vector<wxWindow*> found;
    for (wxWindow* window : wxTopLevelWindows) {
        // A destroyed top level window stays in wxTopLevelWindows until its deferred delete runs;
        // such windows count as gone.
        if (window->GetName() == name && !wxPendingDelete.Member(window))
            found.push_back(window);
    }
    return found;
}

} // namespace

class Statistics : public GuiFixture {
protected:
    void SetUp() override
    {
        GuiFixture::SetUp();
        // Documents is $HOME here: no user-dirs file names another folder.
        home = wxFileName::CreateTempFileName("home");
        // CreateTempFileName makes a file. Only its unique name is wanted, since a folder takes
        // its place.
        wxRemoveFile(home);
        home += " & co"; // a path a label must show whole
        ASSERT_TRUE(wxFileName::Mkdir(home, 0700, wxPATH_MKDIR_FULL));
        wxSetEnv("HOME", home);
        // Kept inside the new folder too, so the real user's settings can't redirect Documents.
        wxSetEnv("XDG_CONFIG_HOME", home + "/.config");
        csv = home + "/qv_statistics.csv";
    }
    void TearDown() override
    {
        // The base goes first, so the folder still exists while it shuts down.
        GuiFixture::TearDown();
        wxFileName::Rmdir(home, wxPATH_RMDIR_RECURSIVE);
    }

    // Returns null if no viewer came up in time or the window is of another type, so each test
    // asserts the result before using it.
    StatisticsViewer* openViewer()
    {
        postEvent(EVT_SHOW_STATISTICS);
        pumpGuiUntil([&] { return controller->statisticsWindow() != nullptr; });
        return dynamic_cast<StatisticsViewer*>(controller->statisticsWindow());
    }

    wxString home;
    // Where the log is expected, worked out from home without asking the viewer.
    wxString csv;
};

// The line puts the name before the number, unlike the payload's arguments. Line breaks in a name
// each become one space: "two\nlines\r" is written as "two lines ", with the space at its end.
TEST(StatisticsLine, FieldsAndLocalTime)
{
    const wxDateTime when(wxDateTime::Now().GetValue() - (wxDateTime::Now().GetValue() % 1000));
    // Built from the same moment that formatLine gets, so a second passing during the test can't
    // make them differ.
    const wxString stamp = when.Format("%Y-%m-%d") + " " + when.Format("%H:%M:%S");
    EXPECT_EQ(StatisticsViewer::formatLine(ConnectionLatencyStatisticPayload(3, 12.5f, "hub one"), when),
              stamp + ",hub one,3,12.500000\n");
    const wxString name = wxString::FromUTF8("Ünïcode");
    EXPECT_EQ(StatisticsViewer::formatLine(ConnectionLatencyStatisticPayload(65535, 0.25f, name), when),
              stamp + "," + name + ",65535,0.250000\n");
    // A name from a hub stays on its line.
    EXPECT_EQ(StatisticsViewer::formatLine(ConnectionLatencyStatisticPayload(1, 1.0f, "two\nlines\r"), when),
              stamp + ",two lines ,1,1.000000\n");
}

TEST_F(Statistics, OpensOneViewerFromTheEventAsTheWindowIsDescribed)
{
    createAndStart();
    app.configWriteInt("/Transport/PingInterval", 5, true);
    StatisticsViewer* viewer = openViewer();
    ASSERT_NE(viewer, nullptr);
    EXPECT_TRUE(viewer->IsShown());
    EXPECT_FALSE(viewer->IsModal());
    EXPECT_EQ(viewer->GetTitle(), "Statistics");
    // windowsNamed("dialog") finds viewers by this name, so the counts in these tests depend on
    // it.
    EXPECT_EQ(viewer->GetName(), "dialog");
    EXPECT_EQ(viewer->GetParent(), controller->frame());
    EXPECT_TRUE(viewer->GetWindowStyleFlag() & wxRESIZE_BORDER);
    EXPECT_EQ(viewer->GetSize(), wxSize(600, 300));
    wxCheckBox* check = viewer->checkBox();
    ASSERT_NE(check, nullptr);
    EXPECT_EQ(check->GetId(), 1);
    EXPECT_EQ(check->GetName(), "check");
    EXPECT_EQ(check->GetLabelText(), "Log to file");
    EXPECT_FALSE(check->IsChecked());
    EXPECT_EQ(viewer->filePath(), csv);
    // Asking the toolkit as well shows that the changed HOME really took effect.
    EXPECT_EQ(viewer->filePath(), wxStandardPaths::Get().GetDocumentsDir() + "/qv_statistics.csv");
    ASSERT_NE(viewer->graph(), nullptr);

    // The graph labels its axis with the configured interval.
    postLatency(1, 4.0f, "hub");
    pumpGui();
    EXPECT_EQ(viewer->graph()->entries().size(), 1u);

    // A second request while a viewer is open must keep that same window.
    postEvent(EVT_SHOW_STATISTICS);
    pumpGui();
    EXPECT_EQ(controller->statisticsWindow(), viewer);
    EXPECT_EQ(windowsNamed("dialog").size(), 1u);
    EXPECT_FALSE(wxFileExists(csv)); // nothing logged without the box
}

TEST_F(Statistics, LoggingAppendsOneLinePerStatisticAndStopsWithTheBox)
{
    createAndStart();
    StatisticsViewer* viewer = openViewer();
    ASSERT_NE(viewer, nullptr);
    clickCheckBox(viewer->checkBox());
    EXPECT_TRUE(viewer->isLogging());
    // GetLabelText strips mnemonic markers, so the "&" in the folder name survives only if the
    // label escaped it.
    EXPECT_EQ(viewer->checkBox()->GetLabelText(), "Logging data to " + csv);

    postLatency(3, 12.25f, "hub one");
    postLatency(7, 0.5f, "hub two");
    pumpGui();
    std::vector<std::string> lines = fileLines(csv);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,hub one,3,12\.250000$)")))
        << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,hub two,7,0\.500000$)")))
        << lines[1];
    // The graph saw them too.
    EXPECT_EQ(viewer->graph()->entries().size(), 2u);

    clickCheckBox(viewer->checkBox());
    EXPECT_FALSE(viewer->isLogging());
    EXPECT_EQ(viewer->checkBox()->GetLabelText(), "Log to file");
    postLatency(3, 13.0f, "hub one");
    pumpGui();
    EXPECT_EQ(fileLines(csv).size(), 2u);

    clickCheckBox(viewer->checkBox());
    postLatency(3, 14.0f, "hub one");
    pumpGui();
    // The third line is 14.0: ticking again appends to the file, and the 13.0 sent while logging
    // was off isn't written later.
    lines = fileLines(csv);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(wxString(lines[2]).EndsWith(",hub one,3,14.000000"));
}

TEST_F(Statistics, TheFileIsOpenedForEachLine)
{
    createAndStart();
    StatisticsViewer* viewer = openViewer();
    ASSERT_NE(viewer, nullptr);
    clickCheckBox(viewer->checkBox());

    postLatency(1, 1.0f, "hub");
    pumpGui();
    ASSERT_EQ(fileLines(csv).size(), 1u);
    // Deleted while logging: the next line creates it again.
    ASSERT_TRUE(wxRemoveFile(csv));
    postLatency(1, 2.0f, "hub");
    pumpGui();
    ASSERT_EQ(fileLines(csv).size(), 1u);
    EXPECT_TRUE(wxString(fileLines(csv)[0]).EndsWith(",2.000000"));

    // A path that cannot be opened as a file (root ignores permissions,
    // not this): no line, logging stays on, the next line tries again.
    ASSERT_TRUE(wxRemoveFile(csv));
    // A folder in the file's place makes opening fail.
    ASSERT_TRUE(wxFileName::Mkdir(csv));
    postLatency(1, 3.0f, "hub");
    pumpGui();
    EXPECT_TRUE(viewer->isLogging());
    EXPECT_TRUE(wxDirExists(csv));
    // Removes only an empty folder, so this also shows that nothing was put inside.
    ASSERT_TRUE(wxFileName::Rmdir(csv));
    postLatency(1, 4.0f, "hub");
    pumpGui();
    // One line, the 4.0: the 3.0 that failed is lost, not kept for later.
    ASSERT_EQ(fileLines(csv).size(), 1u);
    EXPECT_TRUE(wxString(fileLines(csv)[0]).EndsWith(",4.000000"));
}

TEST_F(Statistics, ClosingEndsLoggingAndTheNextViewerIsNew)
{
    createAndStart();
    StatisticsViewer* first = openViewer();
    ASSERT_NE(first, nullptr);
    clickCheckBox(first->checkBox());
    postLatency(1, 1.0f, "hub");
    pumpGui();
    ASSERT_EQ(fileLines(csv).size(), 1u);

    // The close box.
    first->Close();
    // The closed viewer may be deleted while events run, so first isn't touched after this.
    pumpGui();
    EXPECT_EQ(controller->statisticsWindow(), nullptr);
    EXPECT_TRUE(windowsNamed("dialog").empty());
    postLatency(1, 2.0f, "hub");
    pumpGui();
    EXPECT_EQ(fileLines(csv).size(), 1u);

    StatisticsViewer* second = openViewer();
    ASSERT_NE(second, nullptr);
    EXPECT_FALSE(second->checkBox()->IsChecked());
    EXPECT_FALSE(second->isLogging());
    EXPECT_TRUE(second->graph()->entries().empty()); // a new graph starts empty
    postLatency(1, 3.0f, "hub");
    pumpGui();
    EXPECT_EQ(fileLines(csv).size(), 1u);
    EXPECT_EQ(second->graph()->entries().size(), 1u);
    clickCheckBox(second->checkBox());
    postLatency(1, 4.0f, "hub");
    pumpGui();
    // The 1.0 and the 4.0; the 2.0 had no viewer and the 3.0 reached only the graph.
    EXPECT_EQ(fileLines(csv).size(), 2u);
}

TEST_F(Statistics, TeardownWithAViewerOpenOrClosing)
{
    // Deleted without stop while the viewer logs.
    createAndStart();
    StatisticsViewer* viewer = openViewer();
    ASSERT_NE(viewer, nullptr);
    clickCheckBox(viewer->checkBox());
    // The viewer goes with its controller, so the pointer is dead from here.
    controller.reset();
    pumpGui();
    EXPECT_TRUE(windowsNamed("dialog").empty());
    postLatency(1, 1.0f, "hub");
    postEvent(EVT_SHOW_STATISTICS);
    pumpGui();
    // No statistic arrived while the box was ticked, so any file would come from the events posted
    // after the controller went.
    EXPECT_FALSE(wxFileExists(csv));

    // Closed, and the controller gone before the window's deferred delete.
    createAndStart();
    viewer = openViewer();
    ASSERT_NE(viewer, nullptr);
    viewer->Close();
    // No events may be pumped between Close and this, or the deferred delete would already be
    // done.
    controller.reset();
    pumpGui();
    EXPECT_TRUE(windowsNamed("dialog").empty());

    // Stopped (the frame goes) with a viewer open, then deleted.
    createAndStart();
    ASSERT_NE(openViewer(), nullptr);
    controller->stop();
    pumpGui();
    controller.reset();
    pumpGui();
    EXPECT_TRUE(windowsNamed("dialog").empty());
    postLatency(1, 1.0f, "hub");
    pumpGui();
}

TEST_F(Statistics, Screenshot)
{
    createAndStart();
    app.configWriteInt("/Transport/PingInterval", 3, true);
    StatisticsViewer* viewer = openViewer();
    ASSERT_NE(viewer, nullptr);
    // The two series stay apart: 9.0 to 16.5 for one, 21.0 to 33.0 for the other.
    for (int i = 0; i < 30; ++i) {
        postLatency(2, 9.0f + (i % 6) * 1.5f, "office-hub");
        postLatency(5, 21.0f + (i % 4) * 4.0f, "lab-hub");
    }
    pumpGui();
    clickCheckBox(viewer->checkBox());
    viewer->Raise();
    // Gives the raised window time to paint before it is captured.
    pumpGuiFor(200ms);
    EXPECT_FALSE(saveScreenshot(viewer, "statistics").empty());
}

// The log viewer: record lines, when it comes up, clearing, copying,
// hiding, its place and its bound on the lines it keeps.
#include "foundation/CustomLog.h"
#include "gui/CustomLogViewerController.h"
#include "tests/gui/GuiFixture.h"
#include "tests/support/EventPump.h"

#include <wx/clipbrd.h>
#include <wx/filename.h>
#include <wx/frame.h>
#include <wx/tokenzr.h>
#include <wx/xrc/xmlres.h>

using namespace std::chrono_literals;

namespace {

// Drives the log window with posted records, events and button clicks, then checks its text,
// whether it is shown, and where. postRecord() queues a record, the window turns it into a line,
// and lines() splits the text control back into lines for comparison. Posting does not wait, so
// tests pump the GUI, often until a condition holds, before they look. A test with its own log
// target installs it before createAndStart() and puts the previous one back before deleting its
// own.
wxLogRecordInfo recordAt(time_t seconds)
{
    wxLogRecordInfo info;
    // The extra 678 milliseconds give each record a fraction of a second, which must not show up
    // in the formatted time.
    info.timestampMS = static_cast<wxLongLong_t>(seconds) * 1000 + 678;
    return info;
}

void postRecord(wxLogLevel level, const wxString& message, time_t seconds = 1709647629)
{
    postPayloadEvent(EVT_LOG_ITEM, LogItemEvent(level, message, recordAt(seconds)));
}

std::vector<wxString> lines(wxTextCtrl* text)
{
    std::vector<wxString> out;
    // The null character as escape turns escaping off, so a backslash in a message is kept as it
    // is.
    for (const wxString& line : wxSplit(text->GetValue(), '\n', '\0'))
        out.push_back(line);
    // Each record ends with a newline, which leaves an empty piece at the end. Only that one is
    // dropped, so empty lines further up still count.
    if (!out.empty() && out.back().empty())
        out.pop_back();
    return out;
}

// A clipboard that cannot be opened, as when another program holds it.
class BusyClipboard : public wxClipboard {
public:
    bool Open() override { return false; }
};

} // namespace

// Both accessors go through the controller at each call, so they stay right after a test has
// replaced it. A pointer kept from before would not.
class LogViewer : public GuiFixture {
protected:
    CustomLogViewerController& viewer() { return *controller->logViewerController(); }
    wxTextCtrl* text() { return viewer().textCtrl(); }
};

TEST(LogViewerLine, LevelsAndTime)
{
    const time_t when = 1709647629;
    const wxDateTime local(when);
    // Built from local time in the same way on any machine, so the expected text does not depend
    // on the time zone.
    const wxString stamp = local.Format("%Y-%m-%d") + " " + local.Format("%H:%M:%S") + " ";
    // The prefixes are padded to seven characters to line the messages up. Levels milder than a
    // warning share INFO.
    const std::pair<wxLogLevel, const char*> rows[] = {
        {wxLOG_FatalError, "FATAL :"}, {wxLOG_Error, "ERROR :"}, {wxLOG_Warning, "WARN  :"},
        {wxLOG_Message, "INFO  :"},    {wxLOG_Status, "INFO  :"}, {wxLOG_Info, "INFO  :"},
        {wxLOG_Debug, "INFO  :"},
    };
    for (const auto& [level, prefix] : rows) {
        EXPECT_EQ(CustomLogViewerController::formatLine(level, "text", recordAt(when)),
                  stamp + prefix + "text\n")
            << level;
    }
}

TEST_F(LogViewer, MessagesAppendQuietlyWarningsBringItUpAtTheEnd)
{
    createAndStart();
    wxDialog* dialog = viewer().dialog();
    EXPECT_TRUE(text()->IsEmpty());
    // Enough lines to overflow the window, so that the scroll checks below have something to
    // scroll.
    for (int i = 0; i < 200; ++i)
        postRecord(wxLOG_Message, wxString::Format("line %d", i));
    pumpGui();
    EXPECT_EQ(lines(text()).size(), 200u);
    EXPECT_FALSE(dialog->IsShown());

    postRecord(wxLOG_Warning, "careful");
    ASSERT_TRUE(pumpGuiUntil([&] { return dialog->IsShownOnScreen(); }));
    pumpGuiFor(100ms);
    EXPECT_TRUE(lines(text()).back().EndsWith("WARN  :careful"));
    // At the end, position plus visible part reaches the range, with one unit of slack: a range of
    // 201 and a thumb of 20 need a position of at least 180. Position 0 is refused, since a text
    // that never scrolled proves nothing.
    auto atEnd = [&] {
        const int position = text()->GetScrollPos(wxVERTICAL);
        return position > 0 &&
               position + text()->GetScrollThumb(wxVERTICAL) >= text()->GetScrollRange(wxVERTICAL) - 1;
    };
    EXPECT_TRUE(atEnd());

    // Showing queues the scroll for after the layout; the scroll brings a
    // view that the user moved up back to the last line.
    EventRecorder scrolls({EVT_LOG_VIEWER_SCROLL_TO_END});
    postEvent(EVT_SHOW_LOG_VIEWER);
    EXPECT_TRUE(scrolls.waitFor(EVT_LOG_VIEWER_SCROLL_TO_END));
    text()->SetInsertionPoint(0);
    text()->ShowPosition(0);
    // Waits until the view really is at the top; otherwise the last check could pass without any
    // scrolling.
    ASSERT_TRUE(pumpGuiUntil([&] { return text()->GetScrollPos(wxVERTICAL) == 0; }));
    postEvent(EVT_LOG_VIEWER_SCROLL_TO_END);
    EXPECT_TRUE(pumpGuiUntil(atEnd, 2s));
}

TEST_F(LogViewer, RedirectedLogShowsWhereItWent)
{
    createAndStart("OSEventLog");
    EXPECT_EQ(text()->GetValue(), "This log has been redirected to OSEventLog");
}

TEST_F(LogViewer, ClearLogEmptiesTheMemoryLogButNotARedirectedOne)
{
    MemoryCustomLog* memory = new MemoryCustomLog;
    // The target must be active before the start and before the two log calls, whose lines are to
    // reach the window. The caller owns the target that is handed back.
    wxLog* previous = wxLog::SetActiveTarget(memory);
    createAndStart();
    wxLogError("first problem");
    wxLogMessage("a note");
    ASSERT_TRUE(pumpGuiUntil([&] { return lines(text()).size() == 2; }));
    bringToFront(viewer().dialog());
    clickButton(viewer().dialog(), "clearButton");
    EXPECT_TRUE(pumpGuiUntil([&] { return text()->IsEmpty(); }));
    EXPECT_TRUE(memory->snapshot().empty());
    // The active target must not be a deleted object, so the old one goes back first.
    wxLog::SetActiveTarget(previous);
    delete memory;
    controller.reset();
    pumpGui();

    // A file log answers the clear itself; the window keeps its line.
    const wxString path = wxFileName::CreateTempFileName("qxlog");
    FileCustomLog* file = new FileCustomLog(path);
    previous = wxLog::SetActiveTarget(file);
    createAndStart(path);
    postEvent(EVT_CLEAR_LOG);
    // No change is expected, so there is no condition to wait for; the fixed time gives a wrong
    // clear the chance to show.
    pumpGuiFor(50ms);
    EXPECT_EQ(text()->GetValue(), "This log has been redirected to " + path);
    wxLog::SetActiveTarget(previous);
    delete file;
    wxRemoveFile(path);
}

TEST_F(LogViewer, CopyPutsTheWholeTextOnTheClipboard)
{
    createAndStart();
    postRecord(wxLOG_Message, "copied line");
    // An ordinary message does not bring the window up, and the button can only be clicked on
    // screen.
    postEvent(EVT_SHOW_LOG_VIEWER);
    ASSERT_TRUE(pumpGuiUntil([&] { return viewer().dialog()->IsShownOnScreen(); }));
    bringToFront(viewer().dialog());
    clickButton(viewer().dialog(), "copyButton");
    ASSERT_TRUE(wxTheClipboard->Open());
    wxTextDataObject data;
    EXPECT_TRUE(wxTheClipboard->GetData(data));
    // The clipboard is a shared resource and must be closed again once the data has been fetched.
    wxTheClipboard->Close();
    EXPECT_EQ(data.GetText(), text()->GetValue());
    EXPECT_TRUE(data.GetText().Contains("INFO  :copied line"));
}

TEST_F(LogViewer, CopyToABusyClipboardSaysSo)
{
    createAndStart();
    BusyClipboard busy;
    viewer().setClipboard(&busy);
    std::vector<SeenMessageBox> seen;
    // The click goes straight to the dialog's handler, so the window need not be visible. The hook
    // answers the message box with OK and records it, where a real box would block the test.
    wxTEST_DIALOG(
        {
            wxCommandEvent click(wxEVT_BUTTON, XRCID("copyButton"));
            viewer().dialog()->GetEventHandler()->ProcessEvent(click);
            pumpGui();
        },
        ExpectMessageBox(wxID_OK, &seen));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].message, "Failed to open the clipboard");
    // Masks the style, so other flags may be set, but both of these must be.
    EXPECT_EQ(seen[0].style & (wxOK | wxICON_ERROR), wxOK | wxICON_ERROR);
    // The busy clipboard lives on the stack, so the viewer must let go of it before the test
    // returns.
    viewer().setClipboard(wxTheClipboard);
}

TEST_F(LogViewer, HidingKeepsTheText)
{
    createAndStart();
    postRecord(wxLOG_Error, "kept");
    wxDialog* dialog = viewer().dialog();
    ASSERT_TRUE(pumpGuiUntil([&] { return dialog->IsShownOnScreen(); }));
    bringToFront(dialog);
    clickButton(dialog, "closeButton");
    EXPECT_TRUE(pumpGuiUntil([&] { return !dialog->IsShown(); }));
    postEvent(EVT_SHOW_LOG_VIEWER);
    ASSERT_TRUE(pumpGuiUntil([&] { return dialog->IsShown(); }));
    EXPECT_TRUE(text()->GetValue().Contains("ERROR :kept"));
    // The close box hides it too; the window stays.
    dialog->Close();
    EXPECT_TRUE(pumpGuiUntil([&] { return !dialog->IsShown(); }));
    // The same pointer shows that the dialog was hidden and not destroyed and made anew.
    EXPECT_EQ(viewer().dialog(), dialog);
}

TEST_F(LogViewer, SizeAndPlaceBesideTheMainWindow)
{
    create(); // loads the description
    wxFrame frame(nullptr, wxID_ANY, "main", wxPoint(300, 400), wxSize(401, 250));
    CustomLogViewerController standalone(&frame, wxString());
    EXPECT_EQ(standalone.dialog()->GetSize(), wxSize(550, 250));
    // The odd width of 401 shows the rounding: half of it is 200, so x is 500, and y is 30 above
    // the main window's top, 370.
    EXPECT_EQ(standalone.dialog()->GetPosition(), wxPoint(300 + 200, 400 - 30));
    EXPECT_EQ(standalone.dialog()->GetTitle(), "System Messages");
}

TEST_F(LogViewer, KeepsTheNewestLines)
{
    createAndStart();
    viewer().setMaxLines(10);
    for (int i = 0; i < 30; ++i)
        postRecord(wxLOG_Message, wxString::Format("record %d", i));
    pumpGui();
    const std::vector<wxString> shown = lines(text());
    ASSERT_GE(shown.size(), 10u);
    // Allows two lines over the limit, so trimming need not happen at each single record.
    EXPECT_LE(shown.size(), 12u);
    EXPECT_TRUE(shown.back().EndsWith("INFO  :record 29"));
    // Whatever the number kept, they must be the last ones without a break: 10 lines start at
    // record 20, and 12 at record 18.
    for (size_t i = 0; i < shown.size(); ++i)
        EXPECT_TRUE(shown[i].EndsWith(wxString::Format(":record %d", int(30 - shown.size() + i)))) << shown[i];
}

TEST_F(LogViewer, Screenshot)
{
    createAndStart();
    // The error brings the window up, so no show event is needed before the wait.
    postRecord(wxLOG_Error, "The hub at 10.0.0.9 refused the login");
    postRecord(wxLOG_Warning, "Ping answer late");
    postRecord(wxLOG_Message, "Connected to Lab Hub");
    wxDialog* dialog = viewer().dialog();
    ASSERT_TRUE(pumpGuiUntil([&] { return dialog->IsShownOnScreen(); }));
    bringToFront(dialog);
    EXPECT_FALSE(saveScreenshot(dialog, "log-viewer").empty());
}

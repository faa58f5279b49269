// The about dialog: its texts, the notice, its size and place, the
// statistics button and every way of closing it; opened directly and by the
// main window's event.
#include "gui/AboutController.h"
#include "tests/gui/DialogFixture.h"

#include <wx/display.h>
#include <wx/tokenzr.h>
#include <wx/uiaction.h>

#include <tuple>

using namespace std::chrono_literals;

// Adds nothing to DialogFixture; it gives these tests a suite name of their own.
class AboutDialog : public DialogFixture {};

// The constructor of AboutController runs the dialog and returns once it is closed. The checks are
// therefore handed to the driver beforehand, and the click at their end is what lets the test go
// on.
TEST_F(AboutDialog, ShowsTheProductTheAddressAndTheWholeNoticeFromItsStart)
{
    ModalDriver driver;
    driver.expect("aboutDialog", [](wxDialog* dialog) {
        EXPECT_EQ(dialog->GetTitle(), "About");
        EXPECT_EQ(textOf(dialog, "applicationLabel"), "Halvorn 5.5.3");
        EXPECT_EQ(textOf(dialog, "descriptionLabel"), "Halvorn");
        EXPECT_EQ(textOf(dialog, "copyrightLabel"), "");
        auto* title = control<wxStaticText>(dialog, "applicationLabel");
        EXPECT_EQ(title->GetFont().GetWeight(), wxFONTWEIGHT_BOLD);
        EXPECT_EQ(title->GetFont().GetPointSize(), 11);
        auto* link = control<wxHyperlinkCtrl>(dialog, "websiteLabel");
        EXPECT_EQ(link->GetLabel(), "https://www.example.com/");
        EXPECT_EQ(link->GetURL(), "https://www.example.com/");

        auto* license = control<wxTextCtrl>(dialog, "licenseTextBox");
        EXPECT_EQ(license->GetValue(), getEmbeddedResource("license.txt"));
        EXPECT_GT(license->GetNumberOfLines(), 20);
        EXPECT_EQ(license->GetInsertionPoint(), 0);
        // Scrolled to its start: the first character sits inside the box.
        const wxPoint first = license->PositionToCoords(0);
        EXPECT_GE(first.y, 0);
        EXPECT_LT(first.y, license->GetClientSize().GetHeight());

        EXPECT_EQ(dialog->GetSize(), wxSize(450, 450));
        const wxRect screen = wxDisplay(0u).GetGeometry();
        // Centred on the first display: on a screen of 1920 by 1080 the corner would be at (735,
        // 315).
        EXPECT_EQ(dialog->GetPosition(), wxPoint((screen.width - 450) / 2, (screen.height - 450) / 2));
        // Statistics at the bottom left, Close at the bottom right.
        auto* statistics = control<wxButton>(dialog, "statisticsButton");
        auto* close = control<wxButton>(dialog, "wxID_OK");
        EXPECT_TRUE(statistics->IsShown());
        EXPECT_EQ(close->GetLabelText(), "Close");
        // Positions count from the dialog's client area: Statistics begins within 50 pixels of the
        // left edge, Close ends within 50 of the right one, and equal y values put them in one
        // row.
        EXPECT_LT(statistics->GetPosition().x, 50);
        EXPECT_GT(close->GetPosition().x + close->GetSize().x, dialog->GetClientSize().x - 50);
        EXPECT_GT(close->GetPosition().y, dialog->GetClientSize().y - 60);
        EXPECT_EQ(statistics->GetPosition().y, close->GetPosition().y);

        EXPECT_FALSE(saveScreenshot(dialog, "about").empty());
        clickButton(dialog, "wxID_OK");
    });
    AboutController about(nullptr, &app);
    EXPECT_EQ(driver.entered(), 1);
    EXPECT_FALSE(about.statisticsWanted());
    // A queued event is delivered only while the loop runs, so counting without this wait would
    // prove nothing.
    pumpGuiFor(100ms);
    EXPECT_EQ(recorder.count(EVT_SHOW_STATISTICS), 0u);
}

TEST_F(AboutDialog, TheServiceWindowHasNoStatisticsButton)
{
    // Has to be set before the controller exists, as the dialog opens and closes inside its
    // constructor.
    app.runningAsServiceGUI = true;
    wxTEST_DIALOG(AboutController about(nullptr, &app), ExpectDialog("aboutDialog", [](wxDialog* dialog) {
                      EXPECT_FALSE(shown(dialog, "statisticsButton"));
                      EXPECT_TRUE(shown(dialog, "wxID_OK"));
                      return wxID_OK;
                  }));
}

// Looks for the event at three moments: none while the dialog is open, even with the loop pumped;
// none right after the constructor, when only statisticsWanted() tells of the click; exactly one
// after the loop has run again.
TEST_F(AboutDialog, StatisticsClosesTheDialogFirstAndAsksOnce)
{
    ModalDriver driver;
    driver.expect("aboutDialog", [&](wxDialog* dialog) {
        clickButton(dialog, "statisticsButton");
        pumpGui();
        EXPECT_EQ(recorder.count(EVT_SHOW_STATISTICS), 0u) << "queued while the dialog still ran";
    });
    {
        AboutController about(nullptr, &app);
        EXPECT_TRUE(about.statisticsWanted());
        EXPECT_EQ(driver.depth(), 0);
        EXPECT_EQ(recorder.count(EVT_SHOW_STATISTICS), 0u);
    }
    pumpGuiFor(100ms);
    EXPECT_EQ(recorder.count(EVT_SHOW_STATISTICS), 1u);
}

TEST_F(AboutDialog, EveryOtherWayOutOpensNothing)
{
    const std::vector<std::pair<const char*, std::function<void(wxDialog*)>>> ways = {
        {"Close", [](wxDialog* dialog) { clickButton(dialog, "wxID_OK"); }},
        {"close box", [](wxDialog* dialog) { dialog->Close(); }},
        {"Escape",
         [](wxDialog* dialog) {
             // The simulator sends its key press to whatever window has the focus, so the dialog
             // is brought to the front first.
             bringToFront(dialog);
             wxUIActionSimulator().Char(WXK_ESCAPE);
         }},
    };
    for (const auto& [name, way] : ways) {
        SCOPED_TRACE(name);
        // A new driver for each way, so that entered() counts from zero and must be 1 every time.
        ModalDriver driver;
        driver.expect("aboutDialog", way);
        AboutController about(nullptr, &app);
        EXPECT_EQ(driver.entered(), 1);
        EXPECT_FALSE(about.statisticsWanted());
    }
    // One wait after the loop is enough: an event queued by any of the ways would show up in the
    // count.
    pumpGuiFor(100ms);
    EXPECT_EQ(recorder.count(EVT_SHOW_STATISTICS), 0u);
}

TEST_F(AboutDialog, TheMainWindowOpensItOverItself)
{
    createAndStart();
    ModalDriver driver;
    wxWindow* parent = nullptr;
    driver.expect("aboutDialog", [&](wxDialog* dialog) {
        parent = dialog->GetParent();
        pressButton(dialog, "wxID_OK");
    });
    postEvent(EVT_SHOW_ABOUT);
    // The dialog opens only when the posted event is handled in here. entered() is 1 as soon as
    // the dialog is up; depth() back at 0 adds that it has closed, so parent has been set.
    ASSERT_TRUE(pumpGuiUntil([&] { return driver.entered() == 1 && driver.depth() == 0; }));
    EXPECT_EQ(parent, controller->frame());
}

// --- The notice as a person reads it ------------------------------------------

namespace {

// A size for the whole dialog; the name goes into the test's name and the screenshot's.
struct Size {
    const char* name;
    int width;
    int height;
};

// GoogleTest finds this through the namespace of Size, so the two must stay together. Without it a
// failing parameter would be printed as raw bytes.
void PrintTo(const Size& size, std::ostream* out)
{
    *out << size.name;
}

const Size kSizes[] = {{"First", 450, 450}, {"Wider", 640, 450}, {"Large", 900, 700}};

using AboutParam = std::tuple<const char*, Size>;

// The rows the box shows one line of text on: its first character's and its
// last's row differ when the box wraps it.
bool wrapsLine(wxTextCtrl* box, long start, long end)
{
    // end is one past the last character. An empty line has no last character to ask for and
    // counts as not wrapped.
    return end > start && box->PositionToCoords(start).y != box->PositionToCoords(end - 1).y;
}

} // namespace

class AboutNotice : public DialogFixture, public ::testing::WithParamInterface<AboutParam> {
protected:
    void SetUp() override
    {
        DialogFixture::SetUp();
        // Chosen before the test body creates the dialog, whose texts are to appear in this
        // language.
        useLanguage(std::get<0>(GetParam()));
    }
};

// Hard line breaks inside a paragraph, in a box that wraps again, leave a
// short ragged line after every long one: a line the box wraps must end its
// paragraph.
TEST_P(AboutNotice, EachParagraphIsWrappedOnceByTheBox)
{
    const Size& size = std::get<1>(GetParam());
    ModalDriver driver;
    driver.expect("aboutDialog", [&](wxDialog* dialog) {
        bringToFront(dialog);
        dialog->SetSize(size.width, size.height);
        // A resize may take effect only later, so the loop runs until the size is reached, and
        // then a little longer for the box to wrap its text anew.
        pumpGuiUntil([&] { return dialog->GetSize() == wxSize(size.width, size.height); });
        pumpGuiFor(100ms);
        auto* box = control<wxTextCtrl>(dialog, "licenseTextBox");
        ASSERT_NE(box, nullptr);
        // The '\0' switches off wxSplit's escape character. With the default, a backslash at the
        // end of a line would join it to the next, and the offsets below would no longer fit.
        const wxArrayString lines = wxSplit(box->GetValue(), '\n', '\0');
        // Offset of the current line in the whole text. The lines "ab", "" and "c" start at 0, 3
        // and 4, as the line feed after each takes up one position.
        long start = 0;
        for (size_t i = 0; i < lines.size(); ++i) {
            const long end = start + static_cast<long>(lines[i].length());
            // False for the last line of a paragraph, which the box may wrap freely.
            const bool paragraphGoesOn = i + 1 < lines.size() && !lines[i + 1].empty();
            if (paragraphGoesOn) {
                EXPECT_FALSE(wrapsLine(box, start, end)) << "wrapped by the box, then broken by hand: \""
                                                         << lines[i] << "\"";
            }
            start = end + 1;
        }
        const std::string name = std::string("about-") + std::get<0>(GetParam()) + "-" + size.name;
        EXPECT_FALSE(saveScreenshot(dialog, name).empty());
        pressButton(dialog, "wxID_OK");
    });
    AboutController about(nullptr, &app);
    EXPECT_EQ(driver.entered(), 1);
}

// Runs each language at each size. Test names must be unique, so the size's name is added to the
// language's.
INSTANTIATE_TEST_SUITE_P(Languages, AboutNotice,
                         ::testing::Combine(::testing::ValuesIn(allLanguages()), ::testing::ValuesIn(kSizes)),
                         [](const ::testing::TestParamInfo<AboutParam>& info) {
                             return languageName({std::get<0>(info.param), info.index}) + "_" +
                                    std::get<1>(info.param).name;
                         });

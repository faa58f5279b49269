// The ignored devices dialog: the hub's list as rows in fixed columns, the
// entry sent back unchanged by Unignore, and no handler left behind however
// it ends; opened directly and by the main window's event.
#include "gui/ManageIgnoresDialogController.h"
#include "tests/gui/DialogFixture.h"

#include <wx/listbox.h>
#include <wx/uiaction.h>

using namespace std::chrono_literals;

namespace {

// Opens the ignored devices dialog, feeds it lists as a hub would send them and checks the rows it
// shows and the requests it sends. Constructing the controller runs the whole modal dialog, so a
// test hands its actions over as a step beforehand and looks at the recorded events once the
// constructor has returned. Entries travel as "vendor/product/serial" joined by commas, while the
// rows show them reformatted; the tests keep the two forms apart.
const uint16_t kIgnoringHub = 21;

// Gives no rows if the list box cannot be found, so a missing control shows up as a failed
// comparison instead of a crash.
std::vector<std::string> rows(wxDialog* dialog)
{
    std::vector<std::string> out;
    auto* list = control<wxListBox>(dialog, "listBox");
    for (unsigned i = 0; list != nullptr && i < list->GetCount(); ++i)
        out.push_back(list->GetString(i).utf8_string());
    return out;
}

// Plays the hub's reply and pumps, so the rows can be checked as soon as it returns.
void answer(const wxString& list)
{
    postStringEvent(EVT_LIST_IGNORED_DEVICES_ACK, list);
    pumpGui();
}

} // namespace

class IgnoredDevices : public DialogFixture {
protected:
    // The step has to be registered first: the constructor returns only after the dialog has
    // closed, and by then exactly one dialog must have been entered.
    void run(std::function<void(wxDialog*)> step)
    {
        ModalDriver driver;
        driver.expect("manageIgnoresDialog", std::move(step));
        ManageIgnoresDialogController dialog(nullptr, kIgnoringHub);
        EXPECT_EQ(driver.entered(), 1);
    }
};

// Ids are hexadecimal, lower-cased and padded to four digits, with seven spaces between columns.
// "1/2/S N/with slash" gives 0x0001, 0x0002 and "S N", as the serial number ends at the next
// slash. An entry is refused if an id is missing, is longer than four digits as in 10000, or holds
// a prefix, sign or space; a missing serial number is fine.
TEST_F(IgnoredDevices, EntryTable)
{
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"0951/1666/ABC", "0x0951       0x1666       ABC"},
        {"046d/c52b", "0x046d       0xc52b       "},
        {"FFFF/ffff/", "0xffff       0xffff       "},
        {"1/2/S N/with slash", "0x0001       0x0002       S N"},
        {"zz/1", nullptr},
        {"1234", nullptr},
        {"", nullptr},
        {"0951/", nullptr},
        {"/1666", nullptr},
        {"0x51/1666", nullptr},
        {"10000/1", nullptr},
        {" 951/1666", nullptr},
        {"-1/2", nullptr},
    };
    for (const auto& [entry, row] : cases) {
        SCOPED_TRACE(entry);
        wxString formatted;
        EXPECT_EQ(ManageIgnoresDialogController::formatEntry(entry, formatted), row != nullptr);
        // The output is compared only for accepted entries; nothing is required of it after a
        // refusal.
        if (row != nullptr) {
            EXPECT_EQ(formatted, row);
        }
    }
}

TEST_F(IgnoredDevices, AsksTheHubAndShowsItsAnswerInFixedColumns)
{
    run([&](wxDialog* dialog) {
        EXPECT_EQ(dialog->GetTitle(), "Ignored Devices");
        // Three headings separated by tabs, over rows in a fixed-pitch font.
        EXPECT_EQ(textOf(dialog, "manageIgnoresColumnHeading"), "Vendor Id\tProduct Id\tSerial Number");
        auto* list = control<wxListBox>(dialog, "listBox");
        EXPECT_TRUE(list->GetFont().IsFixedWidth());
        EXPECT_GE(list->GetSize().GetWidth(), 350);
        EXPECT_GE(list->GetSize().GetHeight(), 100);

        answer("0951/1666/ABC,046d/c52b");
        EXPECT_EQ(rows(dialog), (std::vector<std::string>{"0x0951       0x1666       ABC", "0x046d       0xc52b       "}));
        EXPECT_FALSE(saveScreenshot(dialog, "ignored-devices").empty());

        // Neither entry can be formatted, so the list ends up without rows and the two from before
        // are gone.
        answer("zz/1,1234");
        EXPECT_TRUE(rows(dialog).empty());
        answer("0951/1666/ABC");
        answer("");
        EXPECT_TRUE(rows(dialog).empty()) << "each answer replaces the rows";
        // The gap between the two commas is skipped, which leaves a row each for 1/2 and 3/4.
        answer("1/2,,3/4");
        EXPECT_EQ(rows(dialog).size(), 2u);
        clickButton(dialog, "wxID_OK");
    });
    const auto requests = recorder.payloads<AddressConnIdStringPayload>(EVT_LIST_IGNORED_DEVICES);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].address, 0u);
    EXPECT_EQ(requests[0].connectionId, kIgnoringHub);
    EXPECT_EQ(requests[0].string, "");
    // Everyone else still sees the answers.
    EXPECT_EQ(recorder.count(EVT_LIST_IGNORED_DEVICES_ACK), 5u);
}

TEST_F(IgnoredDevices, UnignoreSendsTheEntryAsTheHubSentIt)
{
    // The list that the dialog receives when it asks on opening; no answer() is needed here.
    hubs.ignoredDevices = "0951/1666/ABC,046d/c52b";
    run([&](wxDialog* dialog) {
        ASSERT_TRUE(pumpGuiUntil([&] { return rows(dialog).size() == 2; }));
        // Without a selection the button leaves the rows alone and only brings up the message
        // checked at the end.
        pressButton(dialog, "delButton");
        EXPECT_EQ(rows(dialog).size(), 2u) << "nothing selected";
        control<wxListBox>(dialog, "listBox")->SetSelection(0);
        pressButton(dialog, "delButton");
        EXPECT_EQ(rows(dialog), (std::vector<std::string>{"0x046d       0xc52b       "}));
        pressButton(dialog, "wxID_OK");
    });
    // Lets events posted while the dialog was closing reach the recorder.
    pumpGui();
    const auto removed = recorder.payloads<AddressConnIdStringPayload>(EVT_REMOVE_IGNORED_DEVICE);
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0].address, 0u);
    EXPECT_EQ(removed[0].connectionId, kIgnoringHub);
    // The entry as it came in, not the row "0x0951       0x1666       ABC" that was selected.
    EXPECT_EQ(removed[0].string, "0951/1666/ABC");
    const auto messages = recorder.payloads<MessageBoxEvent>(EVT_DISPLAY_SINGLE_MESSAGE_BOX);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].message, "Please select an item from the list before clicking this Delete button.");
    EXPECT_EQ(messages[0].style, 516);
}

TEST_F(IgnoredDevices, EveryWayOutUnbinds)
{
    const std::vector<WayOut> ways = waysOut("Close", "wxID_OK");
    for (const auto& [name, way] : ways) {
        SCOPED_TRACE(name);
        // Cleared for each way out, so the count of one below is the late answer alone.
        recorder.clear();
        run(way);
        // Under the address sanitizer a handler left bound would read the
        // freed controller here.
        answer("0951/1666");
        pumpGuiFor(50ms);
        EXPECT_EQ(recorder.count(EVT_LIST_IGNORED_DEVICES_ACK), 1u);
    }
}

TEST_F(IgnoredDevices, TheMainWindowOpensItForTheHubOverItself)
{
    createAndStart();
    ModalDriver driver;
    wxWindow* parent = nullptr;
    driver.expect("manageIgnoresDialog", [&](wxDialog* dialog) {
        parent = dialog->GetParent();
        pressButton(dialog, "wxID_OK");
    });
    // Goes through the main window's event instead of building the controller directly, as the
    // other tests do.
    postPayloadEvent(EVT_SHOW_MANAGE_IGNORES, AddressConnIdStringPayload(0, kIgnoringHub, ""));
    ASSERT_TRUE(pumpGuiUntil([&] { return driver.entered() == 1 && driver.depth() == 0; }));
    // The dialog belongs to the main window's frame, unlike in run(), which passes no parent.
    EXPECT_EQ(parent, controller->frame());
    const auto requests = recorder.payloads<AddressConnIdStringPayload>(EVT_LIST_IGNORED_DEVICES);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].connectionId, kIgnoringHub);
}

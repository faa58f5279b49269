// The reverse clients dialog: the hub's list when it opens, additions with
// their default ports and refusals, removals, and no handler left behind
// however it ends.
#include "gui/ReverseClientsDialogController.h"
#include "tests/gui/DialogFixture.h"

#include <wx/listbox.h>
#include <wx/uiaction.h>

using namespace std::chrono_literals;

namespace {

// run() opens every dialog for this serial, so a list sent under another serial must leave the
// dialog as it is.
const char* const kSerial = "HUB-SERIAL";

std::vector<std::string> items(wxDialog* dialog)
{
    std::vector<std::string> out;
    auto* list = control<wxListBox>(dialog, "listBox");
    for (unsigned i = 0; list != nullptr && i < list->GetCount(); ++i)
        out.push_back(list->GetString(i).utf8_string());
    return out;
}

// Stands in for the hub's answer. It pumps before it returns, so the dialog has handled the list
// and its rows can be checked at once.
void listFromHub(const wxString& serial, const wxString& clients)
{
    postPayloadEvent(EVT_LIST_REVERSE_CLIENTS_ACK, ListReverseClientsAckPayload(serial, clients));
    pumpGui();
}

} // namespace

class ReverseClients : public DialogFixture {
protected:
    // Runs the dialog for real; step runs inside its loop and ends it.
    void run(int secure, std::function<void(wxDialog*)> step)
    {
        // The step is registered before the controller is constructed, because the constructor
        // returns only when the dialog has ended. A step that leaves the dialog open would
        // therefore block the test. The controller is destroyed when run() returns.
        ModalDriver driver;
        driver.expect("reverseClientsDialog", std::move(step));
        ReverseClientsDialogController dialog(nullptr, secure, kSerial);
        EXPECT_EQ(driver.entered(), 1);
    }
};

TEST_F(ReverseClients, AsksTheHubOnceAndShowsItsList)
{
    // Set before the dialog opens, as the request goes out on opening. The answer comes through
    // the event queue, so the step waits for two rows.
    hubs.reverseClients[kSerial] = "10.0.0.9:17600,client.example:5000";
    run(0, [&](wxDialog* dialog) {
        EXPECT_EQ(dialog->GetTitle(), "Specify Reverse Clients");
        EXPECT_EQ(dialog->GetSize(), wxSize(450, 400));
        ASSERT_TRUE(pumpGuiUntil([&] { return items(dialog).size() == 2; }));
        EXPECT_EQ(items(dialog), (std::vector<std::string>{"10.0.0.9:17600", "client.example:5000"}));
        EXPECT_FALSE(saveScreenshot(dialog, "reverse-clients").empty());
        clickButton(dialog, "wxID_OK");
    });
    const auto requests = recorder.payloads<StringPayload>(EVT_LIST_REVERSE_CLIENTS);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].string, kSerial);
}

TEST_F(ReverseClients, ListTable)
{
    struct ListCase {
        const char* name;
        const char* serial;
        const char* clients;
        std::vector<std::string> items;
    };
    // Empty fields at the start or in the middle become empty rows, while one trailing comma adds
    // none: "a:1,b:2," gives two rows, ",a:1" gives an empty row and "a:1". An empty string clears
    // the list.
    const std::vector<ListCase> cases = {
        {"two", kSerial, "a:1,b:2", {"a:1", "b:2"}},
        {"an empty field", kSerial, "a:1,,b:2", {"a:1", "", "b:2"}},
        {"a trailing comma", kSerial, "a:1,b:2,", {"a:1", "b:2"}},
        {"a leading comma", kSerial, ",a:1", {"", "a:1"}},
        {"none", kSerial, "", {}},
        {"another hub's", "OTHER-SERIAL", "x:9", {"kept:1"}},
    };
    for (const ListCase& c : cases) {
        SCOPED_TRACE(c.name);
        recorder.clear();
        run(0, [&](wxDialog* dialog) {
            // Fills the list first, so the case's own list has to replace a row. For the other
            // hub's list this row must survive, and for the empty one it must vanish.
            listFromHub(kSerial, "kept:1");
            listFromHub(c.serial, c.clients);
            EXPECT_EQ(items(dialog), c.items);
            pressButton(dialog, "wxID_OK");
        });
        // The IPC server waits for the same answers.
        EXPECT_EQ(recorder.count(EVT_LIST_REVERSE_CLIENTS_ACK), 2u);
    }
}

TEST_F(ReverseClients, AddTable)
{
    // Each case types one text into the prompt and closes it with button; items is what the list
    // then shows. A case ends in one of three ways: the client is sent, nothing happens, or a
    // message refuses the text.
    struct AddCase {
        const char* name;
        int secure;
        const char* typed;
        int button;
        std::vector<std::string> items;
        const char* host; // nullptr: nothing sent
        uint32_t port;
        bool refused;     // the error message instead
    };
    // Leaving the initial text or cancelling is silent, but confirming an empty field is refused.
    // Ports run from 1 to 65535, so 0 and 65536 both fail. Blanks around the text are dropped, and
    // IPv6 hosts keep their brackets in the event.
    const std::vector<AddCase> cases = {
        {"plain default port", 0, "192.168.1.20", wxID_OK, {"192.168.1.20:17600"}, "192.168.1.20", 17600, false},
        {"TLS default port", 1, "192.168.1.20", wxID_OK, {"192.168.1.20:17599"}, "192.168.1.20", 17599, false},
        {"a port", 0, "192.168.1.20:7575", wxID_OK, {"192.168.1.20:7575"}, "192.168.1.20", 7575, false},
        {"blanks around", 1, "  host.lan:80 ", wxID_OK, {"host.lan:80"}, "host.lan", 80, false},
        {"IPv6 in brackets", 0, "[fe80::1]:5000", wxID_OK, {"[fe80::1]:5000"}, "[fe80::1]", 5000, false},
        {"the initial text", 0, "client_ip", wxID_OK, {}, nullptr, 0, false},
        {"cancel", 0, "192.168.1.20", wxID_CANCEL, {}, nullptr, 0, false},
        {"a port that is no number", 0, "host:abc", wxID_OK, {}, nullptr, 0, true},
        {"a port followed by letters", 0, "host:12abc", wxID_OK, {}, nullptr, 0, true},
        {"port 0", 0, "host:0", wxID_OK, {}, nullptr, 0, true},
        {"port 65536", 0, "host:65536", wxID_OK, {}, nullptr, 0, true},
        {"a negative port", 0, "host:-5", wxID_OK, {}, nullptr, 0, true},
        {"no host", 0, ":5000", wxID_OK, {}, nullptr, 0, true},
        {"a host that no connection can reach", 0, "bad host!:5000", wxID_OK, {}, nullptr, 0, true},
        {"nothing typed", 0, "", wxID_OK, {}, nullptr, 0, true},
    };
    for (const AddCase& c : cases) {
        SCOPED_TRACE(c.name);
        recorder.clear();
        SeenPrompt seen;
        // Kept only to compare it with the prompt's parent after the dialog has ended; it must not
        // be dereferenced then.
        wxWindow* dialogSeen = nullptr;
        run(c.secure, [&](wxDialog* dialog) {
            dialogSeen = dialog;
            wxTEST_DIALOG(pressButton(dialog, "addButton"), ExpectPrompt(c.typed, c.button, &seen));
            EXPECT_EQ(items(dialog), c.items);
            pressButton(dialog, "wxID_OK");
        });
        EXPECT_EQ(seen.parent, dialogSeen);
        EXPECT_EQ(seen.caption, "Halvorn");
        EXPECT_EQ(seen.message, "Enter the address of the client to reverse connect to:");
        EXPECT_EQ(seen.initial, "client_ip");
        // Delivers events still in the queue, so that the recorder's counts below are final.
        pumpGui();
        const auto added = recorder.payloads<ReversePayload>(EVT_ADD_REVERSE_CLIENT);
        // An ASSERT, because the lines after it read the first element.
        ASSERT_EQ(added.size(), c.host != nullptr ? 1u : 0u);
        if (c.host != nullptr) {
            EXPECT_EQ(added[0].serverSerial, kSerial);
            EXPECT_EQ(added[0].clientHost, c.host);
            EXPECT_EQ(added[0].clientPort, c.port);
        }
        const auto messages = recorder.payloads<MessageBoxEvent>(EVT_DISPLAY_SINGLE_MESSAGE_BOX);
        ASSERT_EQ(messages.size(), c.refused ? 1u : 0u);
        if (c.refused) {
            EXPECT_TRUE(messages[0].message.StartsWith("Enter the address of the client to reverse connect to:"));
            EXPECT_EQ(messages[0].style, 516);
        }
    }
}

TEST_F(ReverseClients, RemoveSendsTheSelectedItemSplitAtItsLastColon)
{
    struct RemoveCase {
        const char* item;
        const char* host;
        uint32_t port;
    };
    // Removal is more lenient than adding: "x:abc", which could not be added, is still sent, as
    // host x with port 0. Without a colon the whole text is the host and the port is the default,
    // so "7000" is a host, not a port.
    const std::vector<RemoveCase> cases = {
        {"b:2", "b", 2},
        {"[fe80::1]:5000", "[fe80::1]", 5000},
        // As REMOVE REVERSE reads it: as the hub lists it (a port from 0
        // to 65535), else as typed, else with port 0.
        {"x:0", "x", 0},
        {"x:abc", "x", 0},
        {"x:12abc", "x", 0},
        {"x:-5", "x", 0},
        {"x:70000", "x", 0},
        {"no-colon", "no-colon", 17600},
        {"7000", "7000", 17600},
        {"", "", 17600},
    };
    for (const RemoveCase& c : cases) {
        SCOPED_TRACE(c.item);
        recorder.clear();
        run(0, [&](wxDialog* dialog) {
            // Places the item between two others, so it is row 1 in every case. The empty item
            // makes "a:1,,z:9", whose middle field becomes an empty row that can be selected.
            listFromHub(kSerial, wxString("a:1,") + c.item + ",z:9");
            control<wxListBox>(dialog, "listBox")->SetSelection(1);
            pressButton(dialog, "delButton");
            EXPECT_EQ(items(dialog), (std::vector<std::string>{"a:1", "z:9"}));
            pressButton(dialog, "wxID_OK");
        });
        pumpGui();
        const auto removed = recorder.payloads<ReversePayload>(EVT_REMOVE_REVERSE_CLIENT);
        ASSERT_EQ(removed.size(), 1u);
        EXPECT_EQ(removed[0].serverSerial, kSerial);
        EXPECT_EQ(removed[0].clientHost, c.host);
        EXPECT_EQ(removed[0].clientPort, c.port);
    }
}

TEST_F(ReverseClients, RemoveWithoutASelectionOnlySaysSo)
{
    run(0, [&](wxDialog* dialog) {
        listFromHub(kSerial, "a:1,b:2");
        pressButton(dialog, "delButton");
        // Both rows stay, and below no removal has been sent; the message is the only effect.
        EXPECT_EQ(items(dialog).size(), 2u);
        pressButton(dialog, "wxID_OK");
    });
    pumpGui();
    EXPECT_EQ(recorder.count(EVT_REMOVE_REVERSE_CLIENT), 0u);
    const auto messages = recorder.payloads<MessageBoxEvent>(EVT_DISPLAY_SINGLE_MESSAGE_BOX);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].message, "Please select an item from the list before clicking this Delete button.");
    EXPECT_EQ(messages[0].style, 516);
}

TEST_F(ReverseClients, NoListReachesTheDialogAfterItEndedHoweverItEnded)
{
    const std::vector<WayOut> ways = waysOut("Close", "wxID_OK");
    // Each way is a step that ends the dialog by a different route, and the recorder is cleared so
    // that one route's events do not count for the next.
    for (const auto& [name, way] : ways) {
        SCOPED_TRACE(name);
        recorder.clear();
        run(0, way);
        // Under the address sanitizer a handler left bound would read the
        // freed controller here.
        listFromHub(kSerial, "late:1");
        // Goes on pumping for a while, so that work put off by the closing dialog also runs before
        // the check. The count of one shows that the late list was delivered.
        pumpGuiFor(50ms);
        EXPECT_EQ(recorder.count(EVT_LIST_REVERSE_CLIENTS_ACK), 1u);
    }
}

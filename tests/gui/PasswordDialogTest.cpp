// The saveable password dialog: which rows show for which hub, what the hub
// is sent, the save flag, and the keys and boxes that end it.
#include "foundation/Helpers.h"
#include "gui/SaveablePasswordDialog.h"
#include "tests/gui/DialogFixture.h"

#include <wx/checkbox.h>
#include <wx/uiaction.h>

using namespace std::chrono_literals;

namespace {

const char* const kMessage = "Please enter the password to use this device";

} // namespace

class PasswordDialog : public DialogFixture {};

TEST_F(PasswordDialog, ResultTable)
{
    struct ResultCase {
        const char* name;
        const char* version;
        bool askUserName;
        bool hideSave;
        const char* user; // typed over the pre-filled one; nullptr: left as it is
        bool tick;
        int answer;
        bool userRow;     // shown
        const char* result; // "<user>" stands for the pre-filled description
        bool save;
    };
    const std::vector<ResultCase> cases = {
        {"4.1.8 asked for a user", "4.1.8", true, false, nullptr, false, wxID_OK, false, "secret", false},
        {"4.1.8", "4.1.8", false, false, nullptr, true, wxID_OK, false, "secret", true},
        {"4.1.9 without the row", "4.1.9", false, false, nullptr, false, wxID_OK, false, "<user>\\secret", false},
        {"4.2.0 with the row, edited", "4.2.0", true, false, "bob", true, wxID_OK, true, "bob\\secret", true},
        {"4.2.0 with the row, as filled", "4.2.0", true, false, nullptr, false, wxID_OK, true, "<user>\\secret", false},
        {"Remember hidden", "5.0.0", false, true, nullptr, true, wxID_OK, false, "<user>\\secret", false},
        {"cancel", "4.2.0", true, false, "bob", true, wxID_CANCEL, true, "", false},
        {"3.9 reads as older", "3.9", true, false, nullptr, false, wxID_OK, false, "secret", false},
    };
    const wxString description = clientUserDescription();
    for (const ResultCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<SaveablePasswordDialog> dialog;
        wxTEST_DIALOG(dialog = std::make_unique<SaveablePasswordDialog>(nullptr, kMessage, c.version, c.askUserName, c.hideSave),
                      ExpectDialog("saveablePasswordDialog", [&](wxDialog* window) {
                          EXPECT_EQ(window->GetTitle(), kMessage);
                          EXPECT_EQ(shown(window, "usernameTextCtrl"), c.userRow);
                          EXPECT_EQ(shown(window, "usernameLabel"), c.userRow);
                          EXPECT_EQ(shown(window, "saveCheckBox"), !c.hideSave);
                          EXPECT_EQ(textOf(window, "usernameTextCtrl"), description);
                          EXPECT_FALSE(control<wxCheckBox>(window, "saveCheckBox")->GetValue());
                          EXPECT_TRUE(control<wxTextCtrl>(window, "passwordTextCtrl")->HasFlag(wxTE_PASSWORD));
                          if (c.user != nullptr)
                              control<wxTextCtrl>(window, "usernameTextCtrl")->ChangeValue(c.user);
                          control<wxTextCtrl>(window, "passwordTextCtrl")->ChangeValue("secret");
                          if (c.tick)
                              control<wxCheckBox>(window, "saveCheckBox")->SetValue(true);
                          return c.answer;
                      }));
        wxString expected = c.result;
        expected.Replace("<user>", description);
        EXPECT_EQ(dialog->getPassword(), expected);
        EXPECT_EQ(dialog->getSavePassword(), c.save);
    }
}

TEST_F(PasswordDialog, ReturnPressesOkFromThePasswordField)
{
    ModalDriver driver;
    driver.expect("saveablePasswordDialog", [](wxDialog* dialog) {
        bringToFront(dialog);
        EXPECT_EQ(wxWindow::FindFocus(), dialog->FindWindow(XRCID("passwordTextCtrl")));
        wxUIActionSimulator input;
        input.Text("pa55");
        pumpGuiFor(50ms);
        input.Char(WXK_RETURN);
    });
    SaveablePasswordDialog dialog(nullptr, kMessage, "4.1.8", false, false);
    EXPECT_EQ(driver.entered(), 1);
    EXPECT_EQ(dialog.getPassword(), "pa55");
}

TEST_F(PasswordDialog, CancelEscapeAndTheCloseBoxGiveNothing)
{
    const std::vector<WayOut> ways = waysOut("Cancel", "cancelButton");
    for (const auto& [name, way] : ways) {
        SCOPED_TRACE(name);
        ModalDriver driver;
        driver.expect("saveablePasswordDialog", [way = way](wxDialog* dialog) {
            control<wxTextCtrl>(dialog, "passwordTextCtrl")->ChangeValue("typed");
            control<wxCheckBox>(dialog, "saveCheckBox")->SetValue(true);
            way(dialog);
        });
        SaveablePasswordDialog dialog(nullptr, kMessage, "4.2.0", true, false);
        EXPECT_EQ(driver.entered(), 1);
        EXPECT_EQ(dialog.getPassword(), "");
        EXPECT_FALSE(dialog.getSavePassword());
    }
}

namespace {

// One picture per process: later captures of the screen in the same
// process can show what an earlier window left there.
void passwordScreenshot(bool askUserName, const char* name)
{
    ModalDriver driver;
    driver.expect("saveablePasswordDialog", [name](wxDialog* dialog) {
        bringToFront(dialog);
        wxUIActionSimulator().Text("hunter2");
        pumpGuiFor(50ms);
        EXPECT_FALSE(saveScreenshot(dialog, name).empty());
        clickButton(dialog, "okButton");
    });
    SaveablePasswordDialog dialog(nullptr, kMessage, "4.2.0", askUserName, false);
    EXPECT_TRUE(dialog.getPassword().EndsWith("\\hunter2"));
}

} // namespace

TEST_F(PasswordDialog, Screenshot)
{
    passwordScreenshot(false, "password");
}

TEST_F(PasswordDialog, ScreenshotWithTheUserRow)
{
    passwordScreenshot(true, "password-user");
}

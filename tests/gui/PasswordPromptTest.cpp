// The saveable password dialog as a person sees it, with a window manager
// drawing its title bar: the prompt reads whole in every language, whatever
// rows the hub's version and the settings leave in the dialog.
#include "foundation/Helpers.h"
#include "gui/SaveablePasswordDialog.h"
#include "tests/gui/DialogFixture.h"

#include <tuple>

using namespace std::chrono_literals;

namespace {

// What the hub and the settings leave in the dialog.
struct Rows {
    const char* name;
    const char* version;
    bool askUserName;
    bool hideSave;
};

const Rows kRows[] = {
    {"PasswordOnly", "4.1.8", false, true},
    {"WithRemember", "4.1.8", false, false},
    {"WithUserName", "4.2.0", true, false},
};

// Every control that shows lies whole inside the dialog.
void expectAllInside(wxDialog* dialog)
{
    const wxRect inside(wxPoint(0, 0), dialog->GetClientSize());
    for (wxWindow* child : dialog->GetChildren()) {
        if (child->IsShown()) {
            EXPECT_TRUE(inside.Contains(child->GetRect())) << child->GetName() << " cut by the dialog's edge";
        }
    }
}

void PrintTo(const Rows& rows, std::ostream* out)
{
    *out << rows.name;
}

using Param = std::tuple<const char*, Rows>;

std::string paramName(const ::testing::TestParamInfo<Param>& info)
{
    return languageName({std::get<0>(info.param), info.index}) + "_" + std::get<1>(info.param).name;
}

} // namespace

class PasswordPrompt : public DialogFixture, public ::testing::WithParamInterface<Param> {
protected:
    void SetUp() override
    {
        DialogFixture::SetUp();
        useLanguage(std::get<0>(GetParam()));
    }
};

TEST_P(PasswordPrompt, ReadsWholeInsideTheDialog)
{
    const Rows& rows = std::get<1>(GetParam());
    const wxString message = translate("ENTER_PASSWORD");
    ModalDriver driver;
    driver.expect("saveablePasswordDialog", [&](wxDialog* dialog) {
        bringToFront(dialog);
        EXPECT_EQ(dialog->GetTitle(), message);
        auto* prompt = control<wxStaticText>(dialog, "promptLabel");
        if (prompt != nullptr) {
            EXPECT_TRUE(prompt->IsShownOnScreen());
            EXPECT_EQ(prompt->GetLabelText(), message);
            EXPECT_GE(prompt->GetSize().x, prompt->GetTextExtent(message).x) << "prompt cut";
        }
        expectAllInside(dialog);
        EXPECT_EQ(shown(dialog, "usernameTextCtrl"), rows.askUserName);
        EXPECT_EQ(shown(dialog, "saveCheckBox"), !rows.hideSave);
        EXPECT_LE(dialog->GetSize().x, wxGetDisplaySize().x);

        // Typing is tested elsewhere; here the field only shows as typed in.
        control<wxTextCtrl>(dialog, "passwordTextCtrl")->ChangeValue("hunter2");
        const std::string name = std::string("password-") + std::get<0>(GetParam()) + "-" + rows.name;
        EXPECT_FALSE(saveWindowAsSeen(dialog, name).empty());
        pressButton(dialog, "okButton");
    });
    SaveablePasswordDialog dialog(nullptr, message, rows.version, rows.askUserName, rows.hideSave);
    EXPECT_EQ(driver.entered(), 1);
    EXPECT_TRUE(dialog.getPassword().EndsWith("hunter2"));
}

INSTANTIATE_TEST_SUITE_P(Languages, PasswordPrompt,
                         ::testing::Combine(::testing::ValuesIn(allLanguages()), ::testing::ValuesIn(kRows)),
                         paramName);

// The prompt inside is the caller's message, not the description's text.
TEST_F(DialogFixture, ThePasswordPromptIsTheCallersMessage)
{
    const wxString message = "Password of the scanner on hub \"Lab & Co\", please";
    wxTEST_DIALOG(SaveablePasswordDialog dialog(nullptr, message, "4.2.0", true, false),
                  ExpectDialog("saveablePasswordDialog", [&](wxDialog* window) {
                      EXPECT_EQ(window->GetTitle(), message);
                      EXPECT_EQ(textOf(window, "promptLabel"), message);
                      return wxID_CANCEL;
                  }));
}

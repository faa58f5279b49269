// The whole road of a hub's administration dialog: the main window, the
// client's connections and the simulated hub, which enciphers its dialog,
// deciphers the requests with its own code and answers them; and what a
// hostile hub may try on that road.
#include "tests/clientrig/ClientRig.h"
#include "tests/gui/GuiFixture.h"
#include "tests/hubsim/HubAdministration.h"
#include "tests/hubsim/HubManagement.h"
#include "tests/hubsim/HubSimulator.h"
#include "tests/serveradmin/AdminFixture.h"

#include <wx/msgdlg.h>
#include <wx/textctrl.h>
#include <wx/textdlg.h>

#include <clocale>

using namespace std::chrono_literals;

namespace {

const char* const kPassword = "hub admin";

const char* const kScript = R"(
    def onName(result) { SetValue(TextCtrl("nameText"), wxString(result)); Log("name " + result); }
    def onSet(result, context) { Log("set " + result + " for " + context); }
    RemoteExec("get name", "onName");
    def buttonClicked(name) {
        if (name == "applyButton") {
            SetAdminPassword("changed password");
            RemoteExec("set name " + StdString(GetValue(TextCtrl("nameText"))), "onSet", "apply");
        }
        if (name == "wxID_OK") { Close(GetControl("mainDialog"), true); }
    }
)";

// A hub with its administration, listening on a port of its own.
struct AdminHubSim {
    AdminHubSim(const std::string& name)
    {
        hubsim::SessionSettings settings = hub.defaults();
        settings.loginAck.serverName = name;
        settings.loginAck.serverSerial = "SERIAL-" + name;
        settings.loginAck.remoteAdmin = 1;
        hub.setDefaults(settings);
        management = std::make_unique<hubsim::HubManagement>(hub);
        admin = std::make_unique<hubsim::HubAdministration>(hub);
        admin->setPassword(kPassword);
        admin->setDescription(adminDescription(kScript));
        admin->setAnswer([](const hubsim::AdminRequest& request) {
            return std::optional<std::string>("hub says: " + request.command);
        });
        port = hub.listen("127.0.0.1", 0, false);
    }
    std::shared_ptr<hubsim::HubSession> session() { return hub.waitForSession(); }

    hubsim::HubSimulator hub;
    std::unique_ptr<hubsim::HubManagement> management;
    std::unique_ptr<hubsim::HubAdministration> admin;
    uint16_t port = 0;
};

} // namespace

class AdminHub : public GuiFixture {
protected:
    void SetUp() override
    {
        GuiFixture::SetUp();
        savedLocale = std::setlocale(LC_CTYPE, nullptr);
        ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
        ASSERT_NE(first.port, 0);
        createAndStart();
        rig = std::make_unique<e2e::ClientRig>();
        std::string error;
        ASSERT_TRUE(rig->start(error)) << error;
        firstId = rig->connectHub("127.0.0.1", first.port, false, error);
        ASSERT_NE(firstId, 0) << error;
    }

    void TearDown() override
    {
        // The hubs drop their connections before the rig stops (see the main
        // window's own tests with a real hub).
        for (AdminHubSim* sim : {&first, second.get()}) {
            if (sim == nullptr)
                continue;
            for (const auto& session : sim->hub.sessions())
                session->reset();
        }
        if (controller)
            pumpGuiUntil([&] { return dumpTree(controller->tree()).size() == 1; }, 20s);
        first.hub.stop();
        if (second)
            second->hub.stop();
        if (rig)
            rig->stop();
        rig.reset();
        GuiFixture::TearDown();
        std::setlocale(LC_CTYPE, savedLocale.c_str());
    }

    // Asks for the hub's dialog as the server properties' configure button does.
    void requestAdministration(uint16_t connectionId) { postIntEvent(EVT_REQUEST_SERVER_ADMIN, connectionId); }

    void expectPassword(const wxString& typed)
    {
        driver.expect("", [typed](wxDialog* prompt) {
            auto* entry = dynamic_cast<wxTextEntryDialog*>(prompt);
            ASSERT_NE(entry, nullptr);
            entry->SetValue(typed);
            prompt->EndModal(wxID_OK);
        });
    }

    // Runs until the dialog has come and gone.
    bool runUntilDone(const bool& done) { return pumpGuiUntil([&] { return done && driver.depth() == 0; }, 30s); }

    AdminHubSim first{"hubsim"};
    std::unique_ptr<AdminHubSim> second;
    std::unique_ptr<e2e::ClientRig> rig;
    uint16_t firstId = 0;
    ModalDriver driver;
    RecordLog log;
    std::string savedLocale;
};

TEST_F(AdminHub, TheDialogTalksToItsHub)
{
    bool done = false;
    expectPassword(kPassword);
    driver.expect("mainDialog", [&](wxDialog* dialog) {
        EXPECT_EQ(dialog->GetTitle(), "Nimbrel Configuration for hubsim");
        EXPECT_EQ(dialog->GetParent(), controller->frame());
        // The top level's request, answered by the hub, fills the field.
        auto* name = find<wxTextCtrl>(dialog, "nameText");
        EXPECT_TRUE(pumpGuiUntil([&] { return name->GetValue() == "hub says: get name"; }));
        saveScreenshot(dialog, "admin-dialog-hub");

        // A new password, then a request under it.
        click(dialog, "applyButton");
        EXPECT_TRUE(pumpGuiUntil([&] { return log.count("set hub says: set name hub says: get name for apply") == 1; }));
        click(dialog, "wxID_OK");
        done = true;
    });
    requestAdministration(firstId);
    ASSERT_TRUE(runUntilDone(done));

    EXPECT_EQ(first.admin->dialogRequests(), 1u);
    EXPECT_EQ(first.admin->passwordChanges(), std::vector<std::string>{"changed password"});
    const auto requests = first.admin->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].command, "get name");
    EXPECT_EQ(requests[0].callback, "onName");
    EXPECT_EQ(requests[1].command, "set name hub says: get name");
    EXPECT_EQ(requests[1].context, "apply");
    EXPECT_EQ(first.admin->unreadableRequests(), 0u) << "both sides derive the same keys";
    EXPECT_EQ(log.scriptLog(), (std::vector<std::string>{"name hub says: get name",
                                                         "set hub says: set name hub says: get name for apply"}));

    // Afterwards the hub's answers reach nothing.
    log.clear();
    first.admin->sendAnswer(*first.session(), "late", "onName", "");
    pumpGuiFor(300ms);
    EXPECT_TRUE(log.containing("onName").empty());
    EXPECT_EQ(log.countLevel(wxLOG_Error), 0u);
}

TEST_F(AdminHub, AWrongPasswordIsShownAndSendsNothing)
{
    bool done = false;
    expectPassword("not the password");
    driver.expect("", [&](wxDialog* box) {
        auto* message = dynamic_cast<wxMessageDialog*>(box);
        ASSERT_NE(message, nullptr);
        EXPECT_EQ(message->GetMessage(), "That password is not correct");
        done = true;
        closeModalDialog(box, wxID_OK);
    });
    requestAdministration(firstId);
    ASSERT_TRUE(runUntilDone(done));
    pumpGuiFor(200ms);
    EXPECT_EQ(driver.entered(), 2);
    EXPECT_TRUE(first.admin->requests().empty());
    EXPECT_EQ(leftLoaded(), "");
}

TEST_F(AdminHub, AHostileHubGetsNowhere)
{
    second = std::make_unique<AdminHubSim>("otherhub");
    std::string error;
    const uint16_t secondId = rig->connectHub("127.0.0.1", second->port, false, error);
    ASSERT_NE(secondId, 0) << error;

    // A dialog nobody asked for opens nothing.
    second->admin->sendDialog(*second->session());
    EXPECT_TRUE(pumpGuiUntil([&] { return log.count("The administration dialog of otherhub") == 1; }));
    EXPECT_EQ(log.containing("was not asked for; dropped")[0].level, wxLOG_Warning);
    EXPECT_EQ(driver.entered(), 0);

    bool done = false;
    expectPassword(kPassword);
    driver.expect("mainDialog", [&](wxDialog* dialog) {
        auto* name = find<wxTextCtrl>(dialog, "nameText");
        EXPECT_TRUE(pumpGuiUntil([&] { return name->GetValue() == "hub says: get name"; }));

        // The same hub's second dialog (asked for) arrives while this one runs.
        requestAdministration(firstId);
        EXPECT_TRUE(pumpGuiUntil([&] { return log.count("An administration dialog is open already") == 1; }));
        EXPECT_EQ(driver.entered(), 2) << "no second password prompt";

        // Another hub with the same password answers with this dialog's
        // callback: its text must not run here.
        second->admin->sendAnswer(*second->session(), "forged", "onName", "");
        EXPECT_TRUE(pumpGuiUntil([&] { return log.count("is not for the dialog of hubsim") == 1; }));

        // Damaged answers of its own hub are dropped unread.
        AdminHubSim& own = first;
        hubsim::HubAdministration::sendRawAnswer(*own.session(), {1, 2, 3, 4, 5});
        std::vector<uint8_t> wrapped = hubsim::HubAdministration::record("", "onName", "");
        wrapped[0] = wrapped[1] = wrapped[2] = wrapped[3] = 0xff;
        wrapped.resize(12);
        hubsim::HubAdministration::sendRawAnswer(*own.session(),
                                                 hubsim::HubAdministration::encipher(kPassword, wrapped));
        EXPECT_TRUE(pumpGuiUntil([&] { return log.count("; dropped") >= 4; }));

        EXPECT_EQ(name->GetValue(), "hub says: get name");
        EXPECT_TRUE(stillRunning(dialog));
        closeDialog(dialog);
        done = true;
    });
    requestAdministration(firstId);
    ASSERT_TRUE(runUntilDone(done));
    EXPECT_EQ(log.count("shorter than its 12-byte head"), 1u);
    EXPECT_EQ(log.count("reach beyond its"), 1u);
    EXPECT_TRUE(log.containing("forged").empty());
    EXPECT_EQ(log.scriptLog(), std::vector<std::string>{"name hub says: get name"});
    EXPECT_EQ(first.admin->dialogRequests(), 2u);
    EXPECT_EQ(second->admin->requests().size(), 0u);
}

// The main window beside the client's real path and the simulated hub: the
// tree shows what a real connection reports, plain and over TLS, and loses
// the hub when it goes away.
#include "tests/clientrig/ClientRig.h"
#include "tests/gui/GuiFixture.h"
#include "tests/hubsim/HidDevice.h"
#include "tests/hubsim/HubManagement.h"
#include "tests/hubsim/HubSimulator.h"
#include "tests/hubsim/LoopbackDevice.h"
#include "tests/hubsim/MassStorageDevice.h"
#include "tests/support/TestCertificates.h"

using namespace std::chrono_literals;

// The parameter chooses the transport: true for TLS, false for plain. The devices are added before
// any test listens, so the first listing holds all three. TearDown stops the client before the
// hub, and the rig may still be null there if an ASSERT ended the test early.
class RealHub : public GuiFixture, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override
    {
        GuiFixture::SetUp();
        hub.devices().add(1, std::make_shared<hubsim::LoopbackDevice>());
        hub.devices().add(2, std::make_shared<hubsim::HidDevice>());
        hub.devices().add(3, std::make_shared<hubsim::MassStorageDevice>(1u << 20));
    }

    void TearDown() override
    {
        if (rig)
            rig->stop();
        rig.reset();
        hub.stop();
        GuiFixture::TearDown();
    }

    hubsim::HubSimulator hub;
    hubsim::HubManagement management{hub}; // answers the device list
    std::unique_ptr<e2e::ClientRig> rig;
};

TEST_P(RealHub, TreeShowsTheHubAndItsDevicesUntilTheHubGoes)
{
    const bool tls = GetParam();
    TestCertificates certs;
    e2e::RigOptions options;
    std::string error;
    if (tls) {
        ASSERT_TRUE(certs.ok()) << certs.error;
        // The certificates must be set before listen() opens the TLS port, and the client's
        // options before the rig is constructed from them.
        ASSERT_TRUE(hub.setTls({certs.serverCertFile, certs.serverKeyFile, "", certs.caCertFile}, &error)) << error;
        options.caFile = certs.caCertFile;
        options.clientCertFile = certs.clientCombinedFile;
    }
    const uint16_t port = hub.listen("127.0.0.1", 0, tls);
    ASSERT_NE(port, 0);

    createAndStart();
    rig = std::make_unique<e2e::ClientRig>(options);
    ASSERT_TRUE(rig->start(error)) << error;
    const uint16_t hubId = rig->connectHub("127.0.0.1", port, tls, error);
    ASSERT_NE(hubId, 0) << error;
    std::vector<DeviceEvent> listed;
    ASSERT_TRUE(rig->waitDevices(hubId, 3, listed, error)) << error;
    pumpGui();

    // The hub's image number is the one part of the expected tree that depends on the transport.
    // The blank before the closing quote of each device name is part of the text.
    const std::string hubImage = tls ? "[3]" : "[2]";
    EXPECT_EQ(dumpTree(controller->tree()),
              (std::vector<std::string>{"[14] \"USB Hubs\"", "  " + hubImage + " \"hubsim\"",
                                        "    [7] \"hubsim RAM disk \"", "    [10] \"hubsim keyboard \"",
                                        "    [4] \"hubsim loopback \""}));

    // The window must notice the loss through the connection alone, until just the root row is
    // left. TearDown calls stop() again, so it has to bear a second call.
    hub.stop();
    EXPECT_TRUE(pumpGuiUntil([&] { return dumpTree(controller->tree()).size() == 1; }, 20s))
        << dumpTree(controller->tree()).size();
}

// Bool() yields false and true, giving the test names Plain and Tls.
INSTANTIATE_TEST_SUITE_P(PlainAndTls, RealHub, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

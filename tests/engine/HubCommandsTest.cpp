// Device commands, reverse clients, renaming and the server report against
// simulated hubs, sent over the IPC link as a script would send them.
#include "connection/Message.h"
#include "connection/TCPTransport.h"
#include "tests/engine/EngineHarness.h"
#include "tests/hubsim/HubManagement.h"
#include "tests/hubsim/HubSimulator.h"
#include "tests/hubsim/LoopbackDevice.h"
#include "tests/ipc/IPCTestSupport.h"
#include "tests/support/EventPump.h"
#include "tests/support/TestCertificates.h"

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>

using namespace std::chrono_literals;

namespace {

// One simulated hub with three loopback devices; hubs are reached as a
// lookup service would report them.
struct SimHub {
    // Only prepares the hub. Listening starts in HubCommands::connect, which also fills port and
    // session, so a test can still call setTls on the hub in between.
    SimHub(const std::string& name, const std::string& serial, const std::string& hostName)
    {
        // The names are set on a copy and count only once setDefaults hands it back. The device
        // commands below build their addresses from hostName, as in hubsim-host.2.
        hubsim::SessionSettings settings = hub.defaults();
        settings.loginAck.serverName = name;
        settings.loginAck.serverSerial = serial;
        settings.loginAck.hostName = hostName;
        hub.setDefaults(settings);
        management = std::make_unique<hubsim::HubManagement>(hub);
        // HubCommands::connect waits for three device reports per hub, so this count and the one
        // there must change together.
        for (uint32_t address = 1; address <= 3; ++address)
            hub.devices().add(address, std::make_shared<hubsim::LoopbackDevice>());
    }
    // The body runs before any member is destroyed, so the hub stops while session and management
    // still exist.
    ~SimHub() { hub.stop(); }

    hubsim::HubSimulator hub;
    std::unique_ptr<hubsim::HubManagement> management;
    uint16_t port = 0;
    std::shared_ptr<hubsim::HubSession> session;
};

class HubCommands : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The temporary stream closes at the end of the statement, so the file is complete before
        // the engine starts. An hour between lookups keeps the periodic refresh out of the test.
        std::ofstream(h.configPath) << "[General]\nAutoRefreshLookupPeriod=3600\n";
        ASSERT_TRUE(h.start(false));
        // Must exist before the first connect(), which counts the device reports it has recorded;
        // listed() reads them too.
        devices = std::make_unique<EventRecorder>(std::vector<int>{EVT_DEVICE_STATE});
    }
    void TearDown() override
    {
        // A test may end with the socket transport selected, and the next one must not inherit it.
        setIPCUseSocket(false);
        // A failed start may leave no engine, and a test may already have shut it down; neither
        // may be asked to exit.
        if (h.engine && !h.shutDown)
            h.exitAndWait();
    }
    // Brings a hub up and returns once its devices are reported and its session is known. A failed
    // ASSERT in here returns from this helper only, not from the test that called it.
    void connect(SimHub& sim, bool tls)
    {
        // Port 0 lets the system pick a free port; the returned one is what the lookup event and
        // the tests then use.
        sim.port = sim.hub.listen("127.0.0.1", 0, tls);
        ASSERT_NE(sim.port, 0);
        // Taken before the event is posted, so that reports of an earlier hub do not count. With 3
        // already recorded, the second hub is waited for until there are 6.
        const size_t before = devices->count(EVT_DEVICE_STATE);
        postPayloadEvent(EVT_HUB_FOUND,
                         LookupStateChangePayload(new TCPTransport(-1, h.engine.get(), "127.0.0.1", sim.port, tls),
                                                  nullptr, ""));
        ASSERT_TRUE(devices->waitFor(EVT_DEVICE_STATE, before + 3, 15s)) << "the hub's devices";
        sim.session = sim.hub.waitForSession();
        ASSERT_TRUE(sim.session);
    }
    // Events are pumped while send waits, because the engine under test lives in this process and
    // needs its event loop to answer. A failed delivery is recorded as a failure, but the test
    // goes on with whatever answer there is.
    wxString request(const wxString& text)
    {
        const Exchange exchange = whilePumping([&] { return send(text); });
        EXPECT_TRUE(exchange.delivered) << exchange.error;
        return exchange.answer;
    }
    // The latest report of a device.
    DeviceEvent listed(uint32_t address)
    {
        DeviceEvent latest;
        // Later reports overwrite earlier ones, so the last match wins. Without a match the caller
        // gets a default DeviceEvent, not an error.
        for (const DeviceEvent& device : devices->payloads<DeviceEvent>(EVT_DEVICE_STATE))
            if (device.address == address)
                latest = device;
        return latest;
    }

    EngineHarness h;
    std::unique_ptr<EventRecorder> devices;
};

TEST_F(HubCommands, NicknamesReachTheHubIntactOverBothTransports)
{
    SimHub sim("TestHub", "SN-TEST", "hubsim-host");
    connect(sim, false);
    // Both rounds use one session, so the hub's message count runs on: 1 after the pipes, 2 after
    // the socket.
    size_t sent = 0;
    for (bool socket : {false, true}) {
        SCOPED_TRACE(socket ? "socket" : "pipes");
        setIPCUseSocket(socket);
        // The literal is split before "cker" because a hex escape would swallow the c as another
        // digit. The socket name mixes two-, three- and four-byte UTF-8 sequences and has no
        // comma, so find gives npos and expected is the whole name; the pipe name is cut before
        // its comma.
        const std::string name = socket ? "Dr\xc3\xbc" "cker \xe6\x9d\xb1\xe4\xba\xac \xf0\x9f\x94\x8c" : "Caf\xc3\xa9, s\xc3\xbcr";
        const wxString nickname = wxString::FromUTF8(name.c_str());
        // A comma ends the nickname: it is the command's second argument.
        const std::string expected = name.substr(0, name.find(','));
        EXPECT_EQ(request("DEVICE RENAME,hubsim-host.2," + nickname), "OK");
        ++sent;
        ASSERT_TRUE(pumpEventsUntil([&] { return sim.session->count(MSG_SET_DEVICE_NICKNAME) == sent; }, 5s));
        const auto message = sim.session->waitForMessage(MSG_SET_DEVICE_NICKNAME, 5s, sent);
        ASSERT_TRUE(message);
        // The text is compared as raw bytes, from offset 8 of the payload up to its NUL, so a
        // change of encoding on the way would show.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(message->payload() + 8)), expected);
        // Waits until the engine itself reports the new name; DEVICE INFO asked sooner could still
        // show the old one.
        ASSERT_TRUE(pumpEventsUntil([&] { return listed(2).nickname == wxString::FromUTF8(expected.c_str()); }, 5s));
        EXPECT_NE(request("DEVICE INFO,hubsim-host.2").Find("\nNICKNAME: " + wxString::FromUTF8(expected.c_str()) + "\n"),
                  wxNOT_FOUND);
    }
    EXPECT_EQ(request("DEVICE RENAME,hubsim-host.9,x"), "OK") << "queued; the engine drops it";
    // That nothing arrives can only be shown by giving the queued request time to be handled. The
    // count then still stands at the two renames from the loop.
    pumpEventsFor(300ms);
    EXPECT_EQ(sim.session->count(MSG_SET_DEVICE_NICKNAME), 2u);
}

TEST_F(HubCommands, CustomEventsAndPortPowerReachTheHub)
{
    SimHub sim("TestHub", "SN-TEST", "hubsim-host");
    connect(sim, false);
    // Folds every port power message so far into one text, so order and number are both checked.
    // The cycle adds "off on " to the earlier "off ", which gives "off off on ".
    const auto power = [&] {
        std::string states;
        for (const auto& message : sim.session->messages(MSG_POWER_PORT))
            states += message.payload()[0] == 1 ? "on " : "off ";
        return states;
    };
    EXPECT_EQ(request("CUSTOM EVENT,hubsim-host.1,Port=Off"), "OK");
    EXPECT_TRUE(pumpEventsUntil([&] { return power() == "off "; }, 5s)) << power();
    EXPECT_EQ(request("CUSTOM EVENT,hubsim-host.1,power_cycle_port"), "OK");
    ASSERT_TRUE(pumpEventsUntil([&] { return power() == "off off on "; }, 5s)) << power();
    EXPECT_EQ(request("CUSTOM EVENT,hubsim-host.1,claim_port"), "OK");
    EXPECT_EQ(request("CUSTOM EVENT,hubsim-host.1,hello $VENDOR_ID$ $ADDRESS$"), "OK");
    // A count of one shows that the port commands before it were carried out as such and not
    // passed on as custom events.
    ASSERT_TRUE(pumpEventsUntil([&] { return sim.session->count(MSG_CUSTOM_EVENT) == 1; }, 5s));
    const auto custom = sim.session->waitForMessage(MSG_CUSTOM_EVENT, 5s);
    ASSERT_TRUE(custom);
    const DeviceEvent device = listed(1);
    // $VENDOR_ID$ becomes four lowercase hex digits, while $ADDRESS$ is expected to stay as typed.
    // A vendor id of 0x1209 would give "hello 1209 $ADDRESS$".
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(custom->payload())),
              wxString::Format("hello %04x $ADDRESS$", static_cast<unsigned>(device.idVendor)).utf8_string());
    ASSERT_TRUE(pumpEventsUntil([&] { return sim.session->count(MSG_CLAIM_PORT) == 1; }, 5s));
    EXPECT_EQ(sim.session->messages(MSG_CLAIM_PORT)[0].address(), 1u);
    EXPECT_EQ(request("CUSTOM EVENT,hubsim-host.x,claim_port"), "ERROR: Invalid address");
}

TEST_F(HubCommands, ReverseClientsAreListedByTheHubWithThatExactSerial)
{
    SimHub sim("TestHub", "SN-TEST", "hubsim-host");
    connect(sim, false);
    EXPECT_EQ(request("ADD REVERSE,SN-TEST,10.0.0.5"), "OK");
    EXPECT_EQ(request("ADD REVERSE,SN-TEST,10.0.0.6:7001"), "OK");
    // The client added without a port is listed with 17600, yet the removal below names it without
    // one.
    EXPECT_EQ(request("LIST REVERSE,SN-TEST"), "10.0.0.5:17600,10.0.0.6:7001");
    EXPECT_EQ(request("REMOVE REVERSE,SN-TEST,10.0.0.5"), "OK");
    EXPECT_EQ(request("LIST REVERSE,SN-TEST"), "10.0.0.6:7001");
    EXPECT_EQ(request("LIST REVERSE,sn-test"), "FAILED");
    EXPECT_EQ(request("ADD REVERSE,SN-TEST"), "ERROR: Specify <server serial>,<client[:port]>");
}

TEST_F(HubCommands, ServerReportsOverPlainAndTlsAndRenaming)
{
    TestCertificates certs;
    ASSERT_TRUE(certs.ok()) << certs.error;
    SimHub plain("TestHub", "SN-TEST", "hubsim-host");
    SimHub tls("TlsHub", "SN-TLS", "tls-host");
    // The certificate has to be set before connect() makes this hub listen with TLS.
    ASSERT_TRUE(tls.hub.setTls({certs.serverCertFile, certs.serverKeyFile, "", ""}));
    // The test's own CA must be configured before the TLS connection is made, for the hub's
    // certificate to be checked against it.
    h.engine->configWriteString("/General/SSLCAFile", wxString::FromUTF8(certs.caCertFile.c_str()));
    connect(plain, false);
    connect(tls, true);
    for (SimHub* sim : {&plain, &tls}) {
        const bool secure = sim == &tls;
        SCOPED_TRACE(secure ? "TLS" : "plain");
        ConnectionEvent info;
        {
            // The entry is copied out so that the lock ends with this block. Held any longer, it
            // could block the engine while request() below waits for its answer.
            std::lock_guard<std::mutex> lock(h.engine->connectionsMutex);
            for (const auto& entry : h.engine->connections)
                if (entry.second->info->port == sim->port)
                    info = *entry.second->info;
        }
        ASSERT_NE(info.connectionId, 0);
        const wxString peer = secure ? " (" + h.engine->getSslPeerInfoString(info.connectionId) + ")" : wxString();
        // peer also goes into the expected report, where a wrong text would match itself, so its
        // content is checked here separately.
        if (secure) {
            EXPECT_NE(peer.Find("CN=127.0.0.1"), wxNOT_FOUND) << peer;
        }
        const auto expected = [&](long seconds) {
            return wxString::Format("NAME: %s\nVERSION: %d.%d.%d\nSTATE: Logged in\nADDRESS: 127.0.0.1%s (127.0.0.1)\n"
                                    "PORT: %d\nCONNECTED FOR: %ld sec\nCONNECTION ID: %u\nINTERFACE: %s\n"
                                    "SERIAL NUMBER: %s\n",
                                    info.serverName, info.serverMajor, info.serverMinor, info.serverRevision, peer,
                                    info.port, seconds, static_cast<unsigned>(info.connectionId), info.interfaceName,
                                    info.serverSerial);
        };
        // The report's age in seconds may tick over during the request, so it is computed on both
        // sides and either value is accepted, say 4 or 5.
        const long before = static_cast<long>(time(nullptr) - info.connectedTime);
        // The extra spaces and the lower-case name are deliberate: the hub must be found all the
        // same.
        const wxString report = request(" SERVER INFO, " + info.serverName.Lower() + " ");
        const long after = static_cast<long>(time(nullptr) - info.connectedTime);
        EXPECT_TRUE(report == expected(before) || report == expected(after)) << report << "\n--\n" << expected(before);
    }

    EXPECT_EQ(request(wxString::Format("SERVER RENAME,127.0.0.1:%u,Renamed Hub", plain.port)), "OK");
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // An unknown name gets an empty answer, so the loop polls until the new name is known. After
    // 10 s it gives up and the check below fails.
    while (request("SERVER INFO,Renamed Hub").empty() && std::chrono::steady_clock::now() < deadline)
        pumpEventsFor(100ms);
    EXPECT_TRUE(request("SERVER INFO,Renamed Hub").StartsWith("NAME: Renamed Hub\n"));
    EXPECT_EQ(request("SERVER INFO,TestHub"), "");
    EXPECT_TRUE(request("SERVER INFO,TlsHub").StartsWith("NAME: TlsHub\n")) << "the other hub keeps its name";
}

} // namespace

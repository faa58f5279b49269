// Thread events that the main window and its dialogs let go on to other
// receivers while they change windows on the way. Receivers that unbind
// leave an empty slot in the application object's list of handlers until an
// event passes that nobody takes; events that arrive in one burst, with no
// idle time between, meet such slots. Every receiver must still see every
// event exactly once (a wx assertion fails these tests).
#include "gui/DevicePropertiesController.h"
#include "gui/ServerPropertiesController.h"
#include "tests/gui/DialogFixture.h"

namespace {

// A receiver that comes and goes, leaving its slot empty.
class Leaver : public wxEvtHandler {
public:
    void come() { wxTheApp->Bind(wxEVT_THREAD, &Leaver::onEvent, this, kId); }
    void go() { wxTheApp->Unbind(wxEVT_THREAD, &Leaver::onEvent, this, kId); }

private:
    static constexpr int kId = 9999;
    void onEvent(wxThreadEvent& event) { event.Skip(); }
};

} // namespace

class PassedOn : public DialogFixture {
protected:
    // Empty slots below the window's handlers (bound before it) and above.
    void emptySlots()
    {
        below.come();
        above.come();
        below.go();
        above.go();
    }

    // Delivers what is queued in one burst: no idle time, which would tidy
    // the list.
    static void burst() { wxTheApp->ProcessPendingEvents(); }

    Leaver below;
    Leaver above;
};

TEST_F(PassedOn, TreeChangesLeaveEveryReceiverOneDelivery)
{
    below.come();
    // Like the engine: bound before the window, so it sees events after it.
    EventRecorder engineSide({EVT_CONNECTION_STATE, EVT_DEVICE_STATE, EVT_DEVICE_COM_PORT});
    createAndStart();
    below.go();
    const ConnectionEvent lab = hubEvent(1, "Lab Hub");
    postPayloadEvent(EVT_CONNECTION_STATE, lab);
    postPayloadEvent(EVT_DEVICE_STATE, deviceEvent(1, 1, "Disk"));
    pumpGui();
    engineSide.clear();

    struct Case {
        const char* name;
        std::function<void()> post;
        size_t connections, devices, ports;
    };
    const Case cases[] = {
        {"a first device expands its new hub",
         [] {
             postPayloadEvent(EVT_CONNECTION_STATE, hubEvent(2, "Desk Hub"));
             postPayloadEvent(EVT_DEVICE_STATE, deviceEvent(2, 1, "Mouse"));
         },
         1, 1, 0},
        {"a device and its port name",
         [] {
             DeviceEvent keyboard = deviceEvent(2, 2, "Keyboard");
             postPayloadEvent(EVT_DEVICE_STATE, usedByUs(keyboard));
             postPayloadEvent(EVT_DEVICE_COM_PORT, AddressConnIdStringPayload(2, 2, "ttyUSB0"));
         },
         0, 1, 1},
        {"a device goes", [] { postPayloadEvent(EVT_DEVICE_STATE, deviceEvent(1, 1, "Disk", 0)); }, 0, 1, 0},
        {"hubs close with their devices",
         [lab] {
             ConnectionEvent closed = lab;
             closed.state = CONN_STATE_CLOSED;
             postPayloadEvent(EVT_CONNECTION_STATE, closed);
             closed = hubEvent(2, "Desk Hub", CONN_STATE_CLOSED);
             postPayloadEvent(EVT_CONNECTION_STATE, closed);
         },
         2, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        engineSide.clear();
        emptySlots();
        c.post();
        burst();
        EXPECT_EQ(engineSide.count(EVT_CONNECTION_STATE), c.connections);
        EXPECT_EQ(engineSide.count(EVT_DEVICE_STATE), c.devices);
        EXPECT_EQ(engineSide.count(EVT_DEVICE_COM_PORT), c.ports);
    }
    EXPECT_EQ(dumpTree(controller->tree()).size(), 1u);
}

TEST_F(PassedOn, DialogsThatEndWithTheirConnectionLeaveEveryReceiverOneDelivery)
{
    below.come();
    EventRecorder engineSide({EVT_CONNECTION_STATE});
    below.go();
    const ConnectionEvent hub = hubEvent(1, "Lab Hub");
    ConnectionEvent closed = hub;
    closed.state = CONN_STATE_CLOSED;
    const auto closeInABurst = [&](wxDialog*) {
        emptySlots();
        postPayloadEvent(EVT_CONNECTION_STATE, closed);
        burst();
    };
    {
        ModalDriver driver;
        driver.expect("devicePropertiesDialog", closeInABurst);
        DevicePropertiesController properties(&app, nullptr, DeviceTreeItemData(deviceEvent(1, 2, "Disk"), ""), 4, 3,
                                              7);
        EXPECT_EQ(driver.entered(), 1);
    }
    EXPECT_EQ(engineSide.count(EVT_CONNECTION_STATE), 1u);
    {
        ModalDriver driver;
        driver.expect("serverPropertiesDialog", closeInABurst);
        ServerPropertiesController properties(&app, nullptr, ConnectionTreeItemData(hub));
        EXPECT_EQ(driver.entered(), 1);
    }
    EXPECT_EQ(engineSide.count(EVT_CONNECTION_STATE), 2u);
}

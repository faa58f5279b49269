#pragma once
// A main window controller on an in-memory configuration, for the tests of
// the desktop interface.
#include "foundation/Payloads.h"
#include "foundation/ThreadEvents.h"
#include "foundation/Translation.h"
#include "gui/GUIController.h"
#include "gui/TreeItemData.h"
#include "tests/support/GuiHarness.h"
#include "tests/support/MemoryApplication.h"

#include <gtest/gtest.h>

#include <memory>

// What the engine posts for each ping a hub answers.
inline void postLatency(uint16_t connectionId, float latency, const wxString& name)
{
    postPayloadEvent(EVT_LATENCY_STATISTIC, ConnectionLatencyStatisticPayload(connectionId, latency, name));
}

class GuiFixture : public ::testing::Test {
protected:
    void SetUp() override { setLanguage("EN-US"); }

    void TearDown() override
    {
        controller.reset();
        pumpGui();
    }

    GUIController& create(const wxString& logTarget = wxString())
    {
        controller = std::make_unique<GUIController>(logTarget, &app, 0);
        return *controller;
    }

    GUIController& createAndStart(const wxString& logTarget = wxString())
    {
        create(logTarget);
        controller->start();
        pumpGui();
        return *controller;
    }

    MemoryApplication app;
    std::unique_ptr<GUIController> controller;
};

// Event builders with the defaults of a plain, logged-in hub and a free
// device on it.
inline ConnectionEvent hubEvent(uint16_t connectionId, const wxString& name, int state = 3)
{
    ConnectionEvent event;
    event.connectionId = connectionId;
    event.serverName = name;
    event.serverSerial = wxString::Format("SERIAL-%u", unsigned(connectionId));
    event.state = state;
    event.serverMajor = 5;
    event.serverMinor = 4;
    event.serverRevision = 1;
    return event;
}

inline DeviceEvent deviceEvent(uint16_t connectionId, uint32_t address, const wxString& product, uint8_t state = 1)
{
    DeviceEvent event;
    event.connectionId = connectionId;
    event.address = address;
    event.product = product;
    event.vendor = "Vendor";
    event.state = state;
    event.numConfigurations = 1;
    event.connectionUUID = {1, 2, 3};
    return event;
}

// Marks a device in use by this client (ours) or by another one.
inline DeviceEvent& usedByUs(DeviceEvent& event)
{
    event.state = 3;
    event.boundConnectionUUID = event.connectionUUID;
    return event;
}

inline DeviceEvent& usedByOther(DeviceEvent& event, const wxString& clientId, const wxString& host)
{
    event.state = 3;
    event.boundConnectionUUID = {9, 9, 9};
    event.clientId = clientId;
    event.boundClientHostname = host;
    return event;
}

// The seven languages of the string table, for tables of what a person sees.
inline const std::vector<const char*>& allLanguages()
{
    static const std::vector<const char*> codes = {"EN-US", "ZH-CN", "FR-FR", "RU-RU", "DE-DE", "IT-IT", "ES-AR"};
    return codes;
}

// A test name for a language code: "EN_US".
inline std::string languageName(const ::testing::TestParamInfo<const char*>& info)
{
    std::string name = info.param;
    for (char& c : name) {
        if (c == '-')
            c = '_';
    }
    return name;
}

// Captures a top-level window as a person sees it, with the title bar and
// border that a window manager draws around it, as <artifacts>/<name>.png;
// the path, or "" on failure. One per process: later captures of the screen
// can show an earlier one's pixels.
inline std::string saveWindowAsSeen(wxTopLevelWindow* window, const std::string& name)
{
    window->Update();
    pumpGuiFor(std::chrono::milliseconds(100));
    return saveScreenArea(window->GetScreenRect(), name);
}

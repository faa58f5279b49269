#pragma once
// The properties of one device of a hub: names, ids, serial, address and who
// uses it, and for hubs from 4.3.8 on since when, counting up every second.
// Its link renames the device on the hub. While it runs it follows the
// device: a new state refreshes it; the device leaving the hub or its
// connection closing ends it. Runs modally inside its constructor; the
// caller destroys it right after. Main thread only.
#include "gui/ModalDialog.h"
#include "gui/ThreadBindings.h"
#include "gui/TreeItemData.h"

#include <wx/datetime.h>
#include <wx/object.h>
#include <wx/timer.h>

#include <cstdint>

class Application;
class wxHyperlinkEvent;

class DevicePropertiesController : public wxObject {
public:
    DevicePropertiesController(Application* application, wxWindow* parent, const DeviceTreeItemData& device,
                               uint8_t hubMajor, uint8_t hubMinor, uint8_t hubRevision);
    ~DevicePropertiesController() override;

    // "Since 2024-03-05 14:07:09 (01:02:05 ago)": the start in local time and
    // the span, whose hours are not limited to a day.
    static wxString formatTimeInUse(const wxDateTime& since, int64_t seconds);

private:
    void updateInUseText(const DeviceTreeItemData& record);
    void showInUse();
    void stopTimer();

    void onTimer(wxTimerEvent& event);
    void onClose(wxCommandEvent& event);
    void onRenameDevice(wxHyperlinkEvent& event);
    void onDeviceEvent(wxThreadEvent& event);
    void onConnectionEvent(wxThreadEvent& event);
    void onTimeInUseAck(wxThreadEvent& event);

    ModalDialog dialog;
    wxWindow* parent;
    DeviceTreeItemData device;
    Application* application;
    uint8_t hubMajor;
    uint8_t hubMinor;
    uint8_t hubRevision;
    wxTimer* timeInUseTimer = nullptr;
    wxDateTime inUseSince;
    int64_t timeInUseSeconds = 0;
    // The label without its time line, which is laid over it afresh each time.
    wxString inUseText;
    ThreadBindings<DevicePropertiesController> threadBindings{this};
};

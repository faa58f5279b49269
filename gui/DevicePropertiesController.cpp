/*
 * Shows one device in a modal dialog and keeps it current while it is open. The constructor fills
 * the fields, binds the handlers and runs the dialog; device events then refill it through
 * updateInUseText. For a device in use, that method also asks for the time in use; the answer
 * arrives in onTimeInUseAck, which starts a one-second timer, and showInUse redraws the label at
 * each tick. The dialog ends by its button, when the device reports state 0 or when its connection
 * closes.
 */
#include "gui/DevicePropertiesController.h"

#include "engine/Application.h"
#include "foundation/Payloads.h"
#include "foundation/ThreadEvents.h"
#include "foundation/Translation.h"
#include "gui/GuiHelpers.h"
#include "gui/PassedOnEvent.h"

#include <wx/hyperlink.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/textdlg.h>

namespace {

const int kTimerId = 1;

bool inUse(const DeviceTreeItemData& device)
{
    // Tests one bit only: the other bits of state do not matter here.
    return (device.state & 2) != 0;
}

// Hubs before 4.3.8 do not know the request.
bool answersTimeInUse(uint8_t major, uint8_t minor, uint8_t revision)
{
    // Compared part by part: 4.3.7 fails, while 4.3.8, 4.4.0 and 5.0.0 pass.
    return major > 4 || (major == 4 && (minor > 3 || (minor == 3 && revision >= 8)));
}

wxString usedByText(const DeviceTreeItemData& device)
{
    wxString text = "This device is being used by:\n\n";
    if (!device.clientId.empty())
        text += "USER: " + device.clientId + "\n";
    if (!device.boundClientHostname.empty())
        text += "HOST: " + device.boundClientHostname + "\n";
    // The IPv4 address is used when any of its bytes is set, the IPv6 one otherwise.
    const wxString ip = device.boundConnectionIp != Bytes4{} ? ipv4Text(device.boundConnectionIp)
                                                             : ipv6Text(device.boundConnectionIp6);
    text += "IP: " + ip + "\n";
    return text;
}

} // namespace

DevicePropertiesController::DevicePropertiesController(Application* application, wxWindow* parent,
                                                       const DeviceTreeItemData& device, uint8_t hubMajor,
                                                       uint8_t hubMinor, uint8_t hubRevision)
    : parent(parent),
      device(device),
      application(application),
      hubMajor(hubMajor),
      hubMinor(hubMinor),
      hubRevision(hubRevision)
{
    if (!dialog.load(parent, "devicePropertiesDialog"))
        return;
    // The method assigns its argument to device, so it gets a copy. The time request it may queue
    // cannot be answered too early: queued events run in the modal loop, after the handlers below
    // are bound.
    updateInUseText(DeviceTreeItemData(device));

    dialog->Bind(wxEVT_TIMER, &DevicePropertiesController::onTimer, this);
    dialog->Bind(wxEVT_BUTTON, &DevicePropertiesController::onClose, this, XRCID("closeButton"));
    dialog->Bind(wxEVT_HYPERLINK, &DevicePropertiesController::onRenameDevice, this, XRCID("renameDeviceLink"));
    // Escape and the close box close it like its button.
    dialog->SetEscapeId(XRCID("closeButton"));
    threadBindings.bind(EVT_DEVICE_STATE, &DevicePropertiesController::onDeviceEvent);
    threadBindings.bind(EVT_CONNECTION_STATE, &DevicePropertiesController::onConnectionEvent);
    threadBindings.bind(EVT_GET_TIME_IN_USE_ACK, &DevicePropertiesController::onTimeInUseAck);

    if (wxWindow* close = dialog->FindWindow(XRCID("closeButton")))
        close->SetFocus();
    dialog->Fit();
    dialog->Centre(wxBOTH);
    // Returns only when the dialog has ended, so everything must be bound and filled before it.
    dialog.showModal();
}

DevicePropertiesController::~DevicePropertiesController()
{
    // The timer sends its ticks to the dialog, so it has to go while the dialog still exists.
    stopTimer();
    threadBindings.unbindAll();
    if (dialog) {
        dialog->Unbind(wxEVT_TIMER, &DevicePropertiesController::onTimer, this);
        dialog->Unbind(wxEVT_BUTTON, &DevicePropertiesController::onClose, this, XRCID("closeButton"));
        dialog->Unbind(wxEVT_HYPERLINK, &DevicePropertiesController::onRenameDevice, this,
                       XRCID("renameDeviceLink"));
    }
}

wxString DevicePropertiesController::formatTimeInUse(const wxDateTime& since, int64_t seconds)
{
    // A negative count reads as 0. The hours are not wrapped into days: 3725 seconds give 01:02:05
    // and 90000 give 25:00:00.
    const long long total = seconds < 0 ? 0 : static_cast<long long>(seconds);
    const wxString span = wxString::Format("%02lld:%02lld:%02lld", total / 3600, total / 60 % 60, total % 60);
    return wxString::Format("Since %s (%s ago)", since.Format("%Y-%m-%d") + " " + since.Format("%H:%M:%S"), span);
}

// Takes over the record as the new device and redraws everything from it. The in-use text depends
// on who holds the device: nobody, this program, a client whose details are hidden, or a client
// that can be named.
void DevicePropertiesController::updateInUseText(const DeviceTreeItemData& record)
{
    device = record;
    if (!inUse(device)) {
        inUseText = translate("NO_ONE_IS_USING_THIS_DEVICE");
        // Without a user there is no time to count; this also removes the time line, since
        // showInUse tests the timer.
        stopTimer();
    } else if (device.isOurs()) {
        inUseText = translate("YOU_ARE_USING_THIS_DEVICE");
    } else if (device.hideClientInfo) {
        inUseText = translate("DEVICE_INUSE_ELSEWHERE");
    } else {
        inUseText = usedByText(device);
    }
    // Asked again on each update, since the user may have changed; older hubs are not asked at
    // all.
    if (inUse(device) && answersTimeInUse(hubMajor, hubMinor, hubRevision))
        postPayloadEvent(EVT_GET_TIME_IN_USE, AddressConnIdStringPayload(device.address, device.connectionId, ""));

    // A device without a nickname shows its product name here.
    dialog.setText("nameTextCtrl", device.nickname.empty() ? device.product : device.nickname);
    dialog.setText("vendorTextCtrl", device.vendor);
    dialog.setText("productTextCtrl", device.product);
    dialog.setText("vendorIdTextCtrl", wxString::Format("0x%04X", unsigned(device.idVendor)));
    dialog.setText("productIdTextCtrl", wxString::Format("0x%04X", unsigned(device.idProduct)));
    dialog.setText("serialTextCtrl", device.deviceSerial);
    dialog.setText("addressTextCtrl", wxString::Format("%u", unsigned(device.address)));
    showInUse();
}

// The in-use text, and below it the time line while the count runs: an
// answer or a tick replaces that line, never adds one.
void DevicePropertiesController::showInUse()
{
    auto* label = dialog.find<wxStaticText>("inUseLabel");
    if (label == nullptr)
        return;
    wxString text = inUseText;
    // The timer's existence is the sign that a count runs and that inUseSince and timeInUseSeconds
    // hold an answer.
    if (timeInUseTimer != nullptr)
        text += "\n" + formatTimeInUse(inUseSince, timeInUseSeconds);
    // Client ids and host names come from hubs: an "&" in them is text.
    label->SetLabelText(text);
    // The text may have gained or lost lines, so the dialog is resized to it.
    dialog->Fit();
}

void DevicePropertiesController::stopTimer()
{
    if (timeInUseTimer == nullptr)
        return;
    timeInUseTimer->Stop();
    delete timeInUseTimer;
    // Null means that no count runs; showInUse, onTimer and onTimeInUseAck rely on it.
    timeInUseTimer = nullptr;
}

void DevicePropertiesController::onTimer(wxTimerEvent& event)
{
    // The handler is bound for any timer id of the dialog, and a tick may still arrive after
    // stopTimer.
    if (event.GetId() != kTimerId || timeInUseTimer == nullptr)
        return;
    // Counted by ticks: the start stays as the hub's answer put it.
    ++timeInUseSeconds;
    showInUse();
}

void DevicePropertiesController::onClose(wxCommandEvent&)
{
    dialog.end(wxID_OK);
}

void DevicePropertiesController::onRenameDevice(wxHyperlinkEvent&)
{
    wxTextEntryDialog prompt(parent, translate("PLEASE_ENTER_NICKNAME_FOR_DEVICE"), "Halvorn", device.nickname,
                             wxOK | wxCANCEL);
    if (prompt.ShowModal() != wxID_OK)
        return;
    const wxString nickname = prompt.GetValue();
    // The prompt runs its own event loop, so device may have been updated meanwhile; the
    // comparison is with its nickname as it is now.
    if (nickname == device.nickname)
        return;
    // Refused here, before any request is posted, and the user is told why.
    if (nickname.Contains(",")) {
        postPayloadEvent(EVT_DISPLAY_SINGLE_MESSAGE_BOX,
                         MessageBoxEvent(translate("NICKNAME_COMMA_ERROR"), MESSAGE_STYLE_EXCLAMATION));
        return;
    }
    SetDeviceNicknamePayload payload;
    payload.address = device.address;
    payload.connectionId = device.connectionId;
    // With the setting on, which is the default, both ids are 0xFFFF and no serial is filled in;
    // the address and the connection tell the device. With it off, the device's own ids and serial
    // go along.
    if (application->configReadBool("/General/QualifyNicknameByAddress", true)) {
        payload.idVendor = 0xFFFF;
        payload.idProduct = 0xFFFF;
    } else {
        payload.idVendor = device.idVendor;
        payload.idProduct = device.idProduct;
        payload.deviceSerial = device.deviceSerial;
    }
    payload.nickname = nickname;
    // Only a request: device and the fields keep the old name until a device event brings the new
    // one.
    postPayloadEvent(EVT_PERFORM_SET_DEVICE_NICKNAME, payload);
}

void DevicePropertiesController::onDeviceEvent(wxThreadEvent& event)
{
    // Skipped so that other handlers of the same event get it too; it is not meant for this dialog
    // alone.
    event.Skip();
    const PassedOnEvent passedOn;
    DeviceEvent state;
    // An address is unique only within its connection, so both must match.
    if (!readPayload(event, state) || state.address != device.address || state.connectionId != device.connectionId)
        return;
    if (state.state == 0) {
        dialog.end(wxID_OK);
        return;
    }
    // The event is passed together with the known COM port name, which the new record takes from
    // here.
    updateInUseText(DeviceTreeItemData(state, device.comPortName));
}

void DevicePropertiesController::onConnectionEvent(wxThreadEvent& event)
{
    event.Skip();
    const PassedOnEvent passedOn;
    ConnectionEvent connection;
    // Once the connection is closed, the dialog ends as if its button had been pressed.
    if (readPayload(event, connection) && connection.connectionId == device.connectionId &&
        connection.state == CONN_STATE_CLOSED)
        dialog.end(wxID_OK);
}

void DevicePropertiesController::onTimeInUseAck(wxThreadEvent& event)
{
    event.Skip();
    const PassedOnEvent passedOn;
    GetTimeInUseAckPayload ack;
    if (!readPayload(event, ack))
        return;
    // Every open dialog sees every answer: only its own device's counts, and
    // only while the device is in use (a late answer must not start a count).
    if (ack.address != device.address || ack.connectionId != device.connectionId || !inUse(device))
        return;
    // A use cannot have started before 1970; a larger count is no answer and
    // would overflow the arithmetic below.
    const wxLongLong nowMs = wxDateTime::UNow().GetValue();
    // The check also makes the cast below lossless, since the count is no larger than the seconds
    // since 1970.
    if (nowMs < 0 || ack.timeInUse > static_cast<uint64_t>((nowMs / 1000).GetValue()))
        return;
    timeInUseSeconds = static_cast<int64_t>(ack.timeInUse);
    // Worked back from the local clock: an answer of 90 seconds at 12:00:00 gives a start of
    // 11:58:30.
    inUseSince = wxDateTime(nowMs - wxLongLong(timeInUseSeconds) * 1000);
    // A later answer only corrects the start and the count; a second timer would make the seconds
    // run double.
    if (timeInUseTimer == nullptr) {
        timeInUseTimer = new wxTimer(dialog.get(), kTimerId);
        timeInUseTimer->Start(1000);
    }
    showInUse();
}

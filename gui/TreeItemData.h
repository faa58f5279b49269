#pragma once
// The records behind the main window's tree items. Menus, device actions and
// the dialogs opened from the tree read everything from them, never from the
// engine. Each is a copy taken from the latest event and replaced, not
// edited, when the next one arrives (the serial-port name excepted).
#include "foundation/Payloads.h"

#include <wx/string.h>
#include <wx/treebase.h>

#include <cstdint>

class TreeItemData : public wxTreeItemData {
public:
    enum Type { Root = 0, Hub = 1, Device = 2 };
    explicit TreeItemData(int type) : type(type) {}
    int type;
};

class RootTreeItemData : public TreeItemData {
public:
    RootTreeItemData() : TreeItemData(Root) {}
};

class ConnectionTreeItemData : public TreeItemData {
public:
    explicit ConnectionTreeItemData(const ConnectionEvent& event);
    ConnectionTreeItemData(const ConnectionTreeItemData& other) = default;

    wxString serverSerial;
    wxString serverName;
    wxString hostname;
    wxString host;
    wxString interfaceName;
    int port = 0;
    uint8_t serverMajor = 0;
    uint8_t serverMinor = 0;
    uint8_t serverRevision = 0;
    bool error = false;
    bool secure = false;
    bool remoteAdmin = false;
    uint16_t connectionId = 0;
    int state = 0;
    long connectedTime = 0;
    Bytes16 uuid{};
    Bytes16 transportId{};
    bool findwellAvailable = false;
    bool findwellEnabled = false;
    Bytes16 findwellId{};
    Bytes4 findwellPin{};
    uint8_t findwellAuthorized = 0;
};

class DeviceTreeItemData : public TreeItemData {
public:
    DeviceTreeItemData(const DeviceEvent& event, const wxString& comPortName);
    DeviceTreeItemData(const DeviceTreeItemData& other) = default;
    DeviceTreeItemData& operator=(const DeviceTreeItemData& other) = default;

    // In use by this client: both connection ids are equal in all 16 bytes.
    bool isOurs() const { return connectionUUID == boundConnectionUUID; }

    wxString vendor;
    wxString product;
    uint16_t idVendor = 0;
    uint16_t idProduct = 0;
    uint32_t address = 0;
    uint16_t connectionId = 0;
    uint8_t state = 0; // bit 0 listed by the hub, bit 1 in use; 0 gone
    Bytes16 connectionUUID{};
    Bytes16 boundConnectionUUID{};
    Bytes4 boundConnectionIp{};
    Bytes16 boundConnectionIp6{};
    wxString boundClientHostname;
    wxString serverSerial;
    wxString serverName;
    wxString serverInterfaceName;
    wxString deviceSerial;
    wxString nickname;
    wxString clientId;
    uint8_t numConfigurations = 0;
    uint8_t numInterfacesInFirstConfiguration = 0;
    uint8_t firstInterfaceClass = 0;
    uint8_t firstInterfaceSubClass = 0;
    uint8_t firstInterfaceProtocol = 0;
    bool hideClientInfo = false;
    wxString comPortName; // local serial port while this client uses the device
};

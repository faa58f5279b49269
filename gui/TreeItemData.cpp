/*
 * Copies a connection or device event, field by field, into the record that a tree item keeps. The
 * tag passed to the base, Hub or Device, tells which record a TreeItemData is. A new field must be
 * added to the list here as well, or it silently keeps its default from the class.
 */
#include "gui/TreeItemData.h"

// connectedTime and findwellAuthorized are cast because the record stores them as long and
// uint8_t, whatever types the event uses.
ConnectionTreeItemData::ConnectionTreeItemData(const ConnectionEvent& event)
    : TreeItemData(Hub),
      serverSerial(event.serverSerial),
      serverName(event.serverName),
      hostname(event.hostname),
      host(event.host),
      interfaceName(event.interfaceName),
      port(event.port),
      serverMajor(event.serverMajor),
      serverMinor(event.serverMinor),
      serverRevision(event.serverRevision),
      error(event.error),
      secure(event.secure),
      remoteAdmin(event.remoteAdmin),
      connectionId(event.connectionId),
      state(event.state),
      connectedTime(static_cast<long>(event.connectedTime)),
      uuid(event.uuid),
      transportId(event.transportId),
      findwellAvailable(event.findwellAvailable),
      findwellEnabled(event.findwellEnabled),
      findwellId(event.findwellId),
      findwellPin(event.findwellPin),
      findwellAuthorized(static_cast<uint8_t>(event.findwellAuthorized))
{
}

// Only the low eight bits of the event's state are kept: 0x103 is stored as 0x03, listed and in
// use. Both connection UUIDs come from the same event, which isOurs() relies on. The serial port
// is not taken from the event, so the caller passes it each time a record is built.
DeviceTreeItemData::DeviceTreeItemData(const DeviceEvent& event, const wxString& comPortName)
    : TreeItemData(Device),
      vendor(event.vendor),
      product(event.product),
      idVendor(event.idVendor),
      idProduct(event.idProduct),
      address(event.address),
      connectionId(event.connectionId),
      state(static_cast<uint8_t>(event.state & 0xff)),
      connectionUUID(event.connectionUUID),
      boundConnectionUUID(event.boundConnectionUUID),
      boundConnectionIp(event.boundConnectionIp),
      boundConnectionIp6(event.boundConnectionIp6),
      boundClientHostname(event.boundClientHostname),
      serverSerial(event.serverSerial),
      serverName(event.serverName),
      serverInterfaceName(event.serverInterfaceName),
      deviceSerial(event.deviceSerial),
      nickname(event.nickname),
      clientId(event.clientId),
      numConfigurations(event.numConfigurations),
      numInterfacesInFirstConfiguration(event.numInterfacesInFirstConfiguration),
      firstInterfaceClass(event.firstInterfaceClass),
      firstInterfaceSubClass(event.firstInterfaceSubClass),
      firstInterfaceProtocol(event.firstInterfaceProtocol),
      hideClientInfo(event.hideClientInfo),
      comPortName(comPortName)
{
}

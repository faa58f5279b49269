#pragma once
// The simulated hub's management side: what a hub tells its clients about
// its devices and itself, and how it answers their requests to use and
// release devices, power ports, list and change its settings and run its
// administration.
//
//   hubsim::HubSimulator hub;
//   hubsim::HubManagement management(hub);   // installs its answers
//   hub.devices().add(3, device);            // listed on MSG_CLIENT_READY
//   management.scriptBindStatus(3, -7);      // the next use of 3 needs a password
//
// Messages that the hub sends are built from scripts with a length, so that
// tests reach every length gate of their layouts (as LoginAckScript does for
// the login acknowledgement). Offsets count from the first byte of the
// message.
//
// MSG_DEVICE_INFO (16):
//   33-34 idVendor  35-36 idProduct  37-100 vendor  101-164 product
//   165-168 address  169 flags  170-185 bound connection uuid
//   186-189 bound IPv4  190-253 nickname  254-258 configurations,
//   interfaces, first interface class, subclass, protocol
//   259-322 client id (length >= 290)     323-338 bound IPv6 (length >= 306)
//   339-466 device serial (length >= 434) 467-530 bound host (length >= 498)
//   531 hide client info (length >= 499)
// MSG_SERVER_CONFIG_CHANGED (41):
//   33-160 server name  161-197 server serial  198-201 reserved
//   202, 203 Findwell available, enabled; 204-219 Findwell id (length >= 187)
//   220-223 Findwell pin; 224 Findwell authorised                (length >= 192)
//
// Threads: the answers run on the session threads; every public member may
// be called from any thread. The answers keep the state they share in one
// object that they hold themselves, so the HubManagement object may go
// before the simulator does.
#include "tests/hubsim/HubSession.h"
#include "tests/hubsim/SimUsbDevice.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace hubsim {

class HubSimulator;

constexpr uint32_t kFullDeviceInfoLength = 499;
constexpr uint32_t kDeviceInfoFixedLength = 226;
constexpr uint32_t kFullConfigChangedLength = 192;
constexpr uint32_t kConfigChangedFixedLength = 169;

struct DeviceInfoScript {
    uint16_t idVendor = 0;
    uint16_t idProduct = 0;
    std::string vendor;
    std::string product;
    uint32_t address = 0;
    uint8_t flags = 1; // bit 0 present, bit 1 in use; 0: gone
    std::array<uint8_t, 16> boundConnectionUUID{};
    std::array<uint8_t, 4> boundConnectionIp{};
    std::string nickname;
    uint8_t numConfigurations = 0;
    uint8_t numInterfacesInFirstConfiguration = 0;
    uint8_t firstInterfaceClass = 0;
    uint8_t firstInterfaceSubClass = 0;
    uint8_t firstInterfaceProtocol = 0;
    std::string clientId;
    std::array<uint8_t, 16> boundConnectionIp6{};
    std::string deviceSerial;
    std::string boundClientHostname;
    uint8_t hideClientInfo = 0;
    // Payload length; fields (or parts of them) beyond it are not written.
    uint32_t length = kFullDeviceInfoLength;
    // Bytes laid over the finished message at offsets of 33 or more, cut at
    // its end (texts without a terminator and the like).
    std::map<size_t, std::vector<uint8_t>> patches;
};
// Texts go in NUL-terminated, cut to their field's width - 1 bytes. Null
// only when memory ran out or the length is over kMaxMessageSize.
MessagePtr buildDeviceInfo(const DeviceInfoScript& script);

struct ConfigChangedScript {
    std::string serverName;
    std::string serverSerial;
    uint8_t findwellAvailable = 0;
    uint8_t findwellEnabled = 0;
    std::array<uint8_t, 16> findwellId{};
    uint32_t findwellPin = 0;
    uint8_t findwellAuthorized = 0;
    uint32_t length = kFullConfigChangedLength;
    std::map<size_t, std::vector<uint8_t>> patches;
};
MessagePtr buildConfigChanged(const ConfigChangedScript& script);

// MSG_DEVICE_BIND: the status; for status 1 with a device also its speed and
// descriptors (device descriptor, then the first configuration).
MessagePtr buildBindAnswer(uint32_t address, int32_t status, const SimUsbDevice* device);
// MSG_DEVICE_UNBIND with its status.
MessagePtr buildUnbindAnswer(uint32_t address, int32_t status);
// MSG_SERVER_MESSAGE_KEY: the key and a NUL.
MessagePtr buildServerMessageKey(const std::string& key);
// MSG_SERVER_MESSAGE_TEXT: 32 unused bytes, then the text and a NUL.
MessagePtr buildServerMessageText(const std::string& text);
// MSG_SERVER_USE_DEVICE: header only, the device in the address field.
MessagePtr buildServerUseDevice(uint32_t address);

// The MD5 digest of text as 32 lower-case hexadecimal digits.
std::string md5Hex(const std::string& text);

// A device descriptor and one configuration with one interface of the given
// class, subclass and protocol and two bulk endpoints (0x81, 0x02).
std::vector<uint8_t> simpleDescriptors(uint16_t idVendor, uint16_t idProduct, uint8_t interfaceClass,
                                       uint8_t interfaceSubClass, uint8_t interfaceProtocol);

// A device that only describes itself (every transfer stalls): enough for
// device lists and bind answers.
class DescriptorDevice : public SimUsbDevice {
public:
    DescriptorDevice(int8_t speed, std::vector<uint8_t> descriptors, std::string manufacturer, std::string product,
                     std::string serialNumber);
    int8_t speed() const override { return deviceSpeed; }
    std::vector<uint8_t> descriptors() const override { return deviceDescriptors; }
    std::string manufacturer() const override { return manufacturerText; }
    std::string product() const override { return productText; }
    std::string serialNumber() const override { return serialText; }
    void released() override { ++releaseCount; }
    int releases() const { return releaseCount.load(); }

private:
    const int8_t deviceSpeed;
    const std::vector<uint8_t> deviceDescriptors;
    const std::string manufacturerText;
    const std::string productText;
    const std::string serialText;
    std::atomic<int> releaseCount{0};
};

// What the hub lists about a device beyond what the device says of itself.
struct DeviceListing {
    std::string nickname;
    std::string clientId;
    std::array<uint8_t, 16> boundConnectionIp6{};
    uint8_t hideClientInfo = 0;
    uint8_t extraFlags = 0; // or-ed into the flags byte (bits the client drops)
    uint32_t length = kFullDeviceInfoLength;
};

// One MSG_DEVICE_PASSWORD as the hub checked it.
struct PasswordCheck {
    int session = 0;
    uint32_t address = 0;
    std::string digest;   // the 32 characters as received
    std::string userName; // the bytes after them
    bool accepted = false;
};

class HubManagement {
public:
    // Installs the answers into the simulator's handler table (for all its
    // sessions, live ones included). The simulator must outlive every
    // session it runs, as it does.
    explicit HubManagement(HubSimulator& hub);
    ~HubManagement();
    HubManagement(const HubManagement&) = delete;
    HubManagement& operator=(const HubManagement&) = delete;

    // --- Device list ---
    // The hub lists every device when a client becomes ready.
    void setListing(uint32_t address, const DeviceListing& listing);
    // The listing of a device as the hub sees it now: what the device says,
    // its listing fields, and who uses it. Address and gone flags only for
    // an address without a device.
    DeviceInfoScript deviceInfoOf(uint32_t address) const;
    // Lists the device as gone (flags 0) to every session, releases it and
    // takes it out of the table.
    void removeDevice(uint32_t address);

    // --- Use and release ---
    // The next answers to MSG_USE_DEVICE for address, one status per
    // request, before the hub decides by itself again. Status 1 binds and
    // carries the descriptors of the device when there is one. Left to
    // itself the hub answers -1 for an unknown device, -6 while another
    // client uses it, -7/-8 for a protected device without the right
    // password, else 1. A bound device is listed to every client with the
    // user's connection uuid, address, host name and client id (the user
    // description of its login); when that client's session ends, the hub
    // frees its devices and lists them as free to the others.
    void scriptBindStatus(uint32_t address, int32_t status);
    // The device asks for a password: -7 until a client sent one for it,
    // -8 after a wrong one. An empty user name means none is expected.
    void setDevicePassword(uint32_t address, const std::string& userName, const std::string& password);
    // When set, a password is answered as a use request of its device
    // (MSG_DEVICE_BIND, with the scripted or decided status); otherwise it
    // is only checked and the client asks again for the use.
    void setBindOnPassword(bool bind);
    // When set, a password counts for the one use decision that follows it:
    // the next use request of the device asks again (-7), as a hub does that
    // checks the password of each bind on its own.
    void setPasswordForOneUse(bool oneUse);
    std::vector<PasswordCheck> passwordChecks() const;
    // The next answers to MSG_STOP_USING_DEVICE for address; 0 or more also
    // releases the device.
    void scriptUnbindStatus(uint32_t address, int32_t status);
    // Takes the device away from its client unasked: MSG_DEVICE_UNBIND with
    // status 2 to that client. False when nobody uses it.
    bool kickOff(uint32_t address);

    // --- Other answers ---
    void setPowerPortResult(int32_t result);
    void setTimeInUse(uint32_t address, uint64_t seconds);
    void setAdminDialog(std::vector<uint8_t> bytes);
    // The answer to MSG_REMOTE_EXEC_REQUEST from the request's bytes: 64 KiB
    // made of the request repeated (compressible, so it travels as an LZ4
    // frame).
    static std::vector<uint8_t> defaultRemoteExecAnswer(const std::vector<uint8_t>& request);
    // The list that MSG_IGNORE_DEVICE and its removal keep, as the hub sends
    // it ("," between entries).
    std::string ignoredDevices() const;
    void setIgnoredDevices(const std::string& list);
    // Reverse clients the hub holds already, each as it lists them: also
    // texts that a client of today would refuse to add.
    void addReverseClient(const std::string& entry);

    // --- Sends on the hub's own initiative ---
    static void sendNoticeKey(HubSession& session, const std::string& key);
    static void sendServerUseDevice(HubSession& session, uint32_t address);

    struct State;

private:
    std::shared_ptr<State> state;
};

} // namespace hubsim

/*
 * Plays the hub's management side, answering clients about devices, passwords, reverse clients,
 * ignored devices and server settings. The constructor registers handlers that share one State
 * with the public members, through which tests script the replies. A handler typically works on
 * that state under its mutex, releases it, answers the asking session and, where others are
 * concerned, broadcasts device or configuration news. Who holds a device is kept twice, in the
 * hub's device table and in the bindings map; bind() and release() update both, the table first.
 */
#include "tests/hubsim/HubManagement.h"

#include "tests/hubsim/HubSimulator.h"

#include <mbedtls/md5.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>

namespace hubsim {

namespace {

using Clock = std::chrono::steady_clock;

// Lays the patches over a finished message, never over its header.
void applyPatches(uint8_t* message, const std::map<size_t, std::vector<uint8_t>>& patches)
{
    // Offsets count from the start of the message, header included. A patch that begins inside the
    // header or past the end is skipped whole, and one that runs over the end is cut: 4 bytes laid
    // 2 before the end write 2.
    const size_t size = static_cast<size_t>(msgSize(message));
    for (const auto& [offset, bytes] : patches) {
        if (offset >= kMessageHeaderSize && offset < size)
            std::memcpy(message + offset, bytes.data(), std::min(bytes.size(), size - offset));
    }
}

// A message of the given payload length whose first bytes come from a
// full-size image (fields beyond the length are simply not there).
MessagePtr fromImage(uint8_t type, const uint8_t* image, size_t imageSize, uint32_t length, uint32_t address = 0)
{
    // The image leaves room for a header, so its offsets equal those in the finished message. The
    // copy is bounded both ways, by a length shorter than the image and by the image when the
    // length is larger.
    MessagePtr message = newMessage(type, length, address);
    if (!message)
        return nullptr;
    std::memcpy(msgPayload(message.get()), image + kMessageHeaderSize,
                std::min<size_t>(length, imageSize - kMessageHeaderSize));
    return message;
}

// The extra byte is for the terminator. Neither it nor the first skip bytes are written here; they
// stay as newMessage() made them. With skip 32 and the text "hi" the payload is 32 + 2 + 1 = 35
// bytes.
MessagePtr textMessage(uint8_t type, const std::string& text, size_t skip = 0)
{
    MessagePtr message = newMessage(type, static_cast<uint32_t>(skip + text.size() + 1));
    if (message)
        std::memcpy(msgPayload(message.get()) + skip, text.data(), text.size());
    return message;
}

MessagePtr bytesMessage(uint8_t type, const std::vector<uint8_t>& bytes, uint32_t address = 0)
{
    MessagePtr message = newMessage(type, static_cast<uint32_t>(bytes.size()), address);
    if (message && !bytes.empty())
        std::memcpy(msgPayload(message.get()), bytes.data(), bytes.size());
    return message;
}

// A text that runs from a payload offset to its first NUL or the message end.
std::string payloadText(const uint8_t* message, size_t offset)
{
    const uint32_t length = msgLength(message);
    // Also keeps the unsigned length - offset below from wrapping.
    if (offset >= length)
        return std::string();
    return getFixedText(message + kMessageHeaderSize + offset, length - offset);
}

// Entries are not escaped, so one that holds a comma reads as two in the list.
std::string join(const std::vector<std::string>& entries)
{
    std::string out;
    for (const std::string& entry : entries)
        out += (out.empty() ? "" : ",") + entry;
    return out;
}

// Takes the next scripted status for the address. False leaves status untouched and tells the
// caller to decide by itself. The caller holds the State mutex; find() keeps a mere question from
// adding an empty queue.
bool pop(std::map<uint32_t, std::deque<int32_t>>& script, uint32_t address, int32_t& status)
{
    auto it = script.find(address);
    if (it == script.end() || it->second.empty())
        return false;
    status = it->second.front();
    it->second.pop_front();
    return true;
}

// What a device says about itself in its descriptors.
void describeDevice(const SimUsbDevice& device, DeviceInfoScript& script)
{
    const std::vector<uint8_t> d = device.descriptors();
    // The device descriptor is the first 18 bytes, its ids low byte first: 0x34 at 8 and 0x12 at 9
    // give 0x1234.
    if (d.size() >= 18) {
        script.idVendor = static_cast<uint16_t>(d[8] | (d[9] << 8));
        script.idProduct = static_cast<uint16_t>(d[10] | (d[11] << 8));
        script.numConfigurations = d[17];
    }
    // The first configuration descriptor follows at 18, with its type (2) in its byte 1 and the
    // interface count in its byte 4.
    if (d.size() >= 18 + 9 && d[19] == 2)
        script.numInterfacesInFirstConfiguration = d[18 + 4];
    // Steps by the length in each descriptor's first byte until an interface descriptor (type 4)
    // turns up. p + 7 < d.size() keeps the reads inside the vector, and a zero length ends the
    // walk, which would otherwise stay on the spot. With simpleDescriptors() p goes from 18 to 18
    // + 9 = 27 and finds the interface there.
    for (size_t p = 18; p + 7 < d.size() && d[p] != 0; p += d[p]) {
        if (d[p + 1] == 4) {
            script.firstInterfaceClass = d[p + 5];
            script.firstInterfaceSubClass = d[p + 6];
            script.firstInterfaceProtocol = d[p + 7];
            break;
        }
    }
    script.vendor = device.manufacturer();
    script.product = device.product();
    script.deviceSerial = device.serialNumber();
}

} // namespace

// ---------------------------------------------------------------------------
// Builders

MessagePtr buildDeviceInfo(const DeviceInfoScript& script)
{
    // Fields sit at fixed offsets from the message start, one right after the other: the vendor
    // text at 37 takes 64 bytes, so the product starts at 101. The image is filled whole whatever
    // script.length says; fromImage() does the cutting.
    uint8_t image[kMessageHeaderSize + kFullDeviceInfoLength] = {};
    putU16(image + 33, script.idVendor);
    putU16(image + 35, script.idProduct);
    putFixedText(image + 37, 64, script.vendor);
    putFixedText(image + 101, 64, script.product);
    putU32(image + 165, script.address);
    image[169] = script.flags;
    std::memcpy(image + 170, script.boundConnectionUUID.data(), 16);
    std::memcpy(image + 186, script.boundConnectionIp.data(), 4);
    putFixedText(image + 190, 64, script.nickname);
    image[254] = script.numConfigurations;
    image[255] = script.numInterfacesInFirstConfiguration;
    image[256] = script.firstInterfaceClass;
    image[257] = script.firstInterfaceSubClass;
    image[258] = script.firstInterfaceProtocol;
    putFixedText(image + 259, 64, script.clientId);
    std::memcpy(image + 323, script.boundConnectionIp6.data(), 16);
    putFixedText(image + 339, 128, script.deviceSerial);
    putFixedText(image + 467, 64, script.boundClientHostname);
    image[531] = script.hideClientInfo;
    MessagePtr message = fromImage(MSG_DEVICE_INFO, image, sizeof image, script.length);
    // Patches go on last so that they win over the fields written above.
    if (message)
        applyPatches(message.get(), script.patches);
    return message;
}

MessagePtr buildConfigChanged(const ConfigChangedScript& script)
{
    // Zeroed first because the fields leave a gap: the serial ends at 161 + 37 = 198 and the next
    // field starts at 202.
    uint8_t image[kMessageHeaderSize + kFullConfigChangedLength] = {};
    putFixedText(image + 33, 128, script.serverName);
    putFixedText(image + 161, 37, script.serverSerial);
    image[202] = script.findwellAvailable;
    image[203] = script.findwellEnabled;
    std::memcpy(image + 204, script.findwellId.data(), 16);
    putU32(image + 220, script.findwellPin);
    image[224] = script.findwellAuthorized;
    MessagePtr message = fromImage(MSG_SERVER_CONFIG_CHANGED, image, sizeof image, script.length);
    if (message)
        applyPatches(message.get(), script.patches);
    return message;
}

// Status 1 with a device adds the speed byte and the descriptors; other answers carry the status
// alone. simpleDescriptors() yields 18 + 32 = 50 bytes, which makes a payload of 4 + 1 + 50 = 55.
// A negative status travels as two's complement, -6 as 0xfffffffa.
MessagePtr buildBindAnswer(uint32_t address, int32_t status, const SimUsbDevice* device)
{
    std::vector<uint8_t> payload(4);
    putU32(payload.data(), static_cast<uint32_t>(status));
    if (status == 1 && device != nullptr) {
        payload.push_back(static_cast<uint8_t>(device->speed()));
        const std::vector<uint8_t> descriptors = device->descriptors();
        payload.insert(payload.end(), descriptors.begin(), descriptors.end());
    }
    return bytesMessage(MSG_DEVICE_BIND, payload, address);
}

MessagePtr buildUnbindAnswer(uint32_t address, int32_t status)
{
    MessagePtr message = newMessage(MSG_DEVICE_UNBIND, 4, address);
    if (message)
        putU32(msgPayload(message.get()), static_cast<uint32_t>(status));
    return message;
}

MessagePtr buildServerMessageKey(const std::string& key)
{
    return textMessage(MSG_SERVER_MESSAGE_KEY, key);
}

MessagePtr buildServerMessageText(const std::string& text)
{
    return textMessage(MSG_SERVER_MESSAGE_TEXT, text, 32);
}

MessagePtr buildServerUseDevice(uint32_t address)
{
    return newMessage(MSG_SERVER_USE_DEVICE, 0, address);
}

// Lower case matters because onDevicePassword() compares digests as text. Each snprintf() writes
// two digits and a zero byte that the next one overwrites; the last zero lands in hex[32], hence
// 33 bytes.
std::string md5Hex(const std::string& text)
{
    unsigned char digest[16] = {};
    mbedtls_md5_ret(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    char hex[33] = {};
    for (int i = 0; i < 16; ++i)
        std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return std::string(hex, 32);
}

// A device descriptor of 18 bytes, whose ids at 8 and 10 are filled in below, and a configuration
// of 9 + 9 + 7 + 7 = 32 bytes. That 32 also stands in the configuration's total length, so a
// change to the list has to change it too.
std::vector<uint8_t> simpleDescriptors(uint16_t idVendor, uint16_t idProduct, uint8_t interfaceClass,
                                       uint8_t interfaceSubClass, uint8_t interfaceProtocol)
{
    std::vector<uint8_t> d = {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0, 0, 0, 0, 0x00, 0x01, 1, 2, 3, 1};
    putU16(d.data() + 8, idVendor);
    putU16(d.data() + 10, idProduct);
    const std::vector<uint8_t> configuration = {
        9, 2, 32, 0, 1, 1, 0, 0x80, 50,                                            // configuration
        9, 4, 0, 0, 2, interfaceClass, interfaceSubClass, interfaceProtocol, 0, // interface
        7, 5, 0x81, 2, 0x00, 0x02, 0,                                              // bulk IN
        7, 5, 0x02, 2, 0x00, 0x02, 0,                                              // bulk OUT
    };
    d.insert(d.end(), configuration.begin(), configuration.end());
    return d;
}

DescriptorDevice::DescriptorDevice(int8_t speed, std::vector<uint8_t> descriptors, std::string manufacturer,
                                   std::string product, std::string serialNumber)
    : deviceSpeed(speed), deviceDescriptors(std::move(descriptors)), manufacturerText(std::move(manufacturer)),
      productText(std::move(product)), serialText(std::move(serialNumber))
{
}

// ---------------------------------------------------------------------------
// The shared state of the answers

struct HubManagement::State {
    // One client's hold on a device, with what the device info tells others about that client.
    // session lets release() see whether the entry still belongs to the client that is letting go.
    struct Binding {
        int session = 0;
        std::string clientId;
        std::array<uint8_t, 16> uuid{};
        std::array<uint8_t, 4> ip{};
        std::array<uint8_t, 16> ip6{};
        std::string host;
        Clock::time_point since;
    };
    struct Password {
        std::string userName;
        // The output of md5Hex(), compared as text with the 32 characters a client sends.
        std::string digest;
    };

    explicit State(HubSimulator& hub) : hub(hub) {}

    // A plain reference, while the handlers stored in the hub own this State: it must not be used
    // once the hub is gone.
    HubSimulator& hub;
    // Not recursive: infoOf(), announce(), release(), decideBind() and broadcastConfig() lock it
    // themselves and have to be called without it.
    mutable std::mutex mutex; // guards everything below
    std::map<uint32_t, DeviceListing> listings;
    std::map<uint32_t, Binding> bindings;
    std::map<uint32_t, std::deque<int32_t>> bindScript;
    std::map<uint32_t, std::deque<int32_t>> unbindScript;
    std::map<uint32_t, Password> passwords;
    // Keeps the latest verdict for a session and device. A missing entry means no password is on
    // record, which decideBind() reports differently from a wrong one.
    std::map<std::pair<int, uint32_t>, bool> passwordGiven; // (session, address) -> accepted
    std::vector<PasswordCheck> checks;
    bool bindOnPassword = false;
    bool passwordForOneUse = false;
    int32_t powerResult = 0;
    std::map<uint32_t, uint64_t> timeInUse;
    std::vector<uint8_t> adminDialog{'h', 'u', 'b', 's', 'i', 'm', ' ', 'a', 'd', 'm', 'i', 'n'};
    std::vector<std::string> reverseClients;
    std::vector<std::string> ignoredDevices;
    ConfigChangedScript config;

    // Builds the info in layers, the later ones winning: the device's own descriptors, the
    // listing, then the client that holds it. A device missing from the table gives flags 0, the
    // value removeDevice() also sends for one that goes.
    DeviceInfoScript infoOf(uint32_t address) const
    {
        DeviceInfoScript script;
        script.address = address;
        const std::shared_ptr<SimUsbDevice> device = hub.devices().find(address);
        if (!device) {
            script.flags = 0;
            return script;
        }
        describeDevice(*device, script);
        std::lock_guard<std::mutex> lock(mutex);
        const auto listing = listings.find(address);
        if (listing != listings.end()) {
            script.nickname = listing->second.nickname;
            script.clientId = listing->second.clientId;
            script.boundConnectionIp6 = listing->second.boundConnectionIp6;
            script.hideClientInfo = listing->second.hideClientInfo;
            script.flags |= listing->second.extraFlags;
            script.length = listing->second.length;
        }
        const auto binding = bindings.find(address);
        if (binding != bindings.end()) {
            script.flags |= 2;
            script.clientId = binding->second.clientId;
            script.boundConnectionUUID = binding->second.uuid;
            script.boundConnectionIp = binding->second.ip;
            // A client on IPv4 leaves ip6 zero, and then the address scripted in the listing stays
            // visible.
            if (binding->second.ip6 != std::array<uint8_t, 16>{})
                script.boundConnectionIp6 = binding->second.ip6;
            script.boundClientHostname = binding->second.host;
        }
        return script;
    }

    // Takes a builder instead of a message because each send() needs one of its own. Sessions that
    // have ended are passed over.
    void broadcast(const std::function<MessagePtr()>& build) const
    {
        for (const std::shared_ptr<HubSession>& session : hub.sessions()) {
            if (!session->ended())
                session->send(build());
        }
    }

    void announce(uint32_t address) const
    {
        // Gathered once, so the sessions get the same picture even if the state changes during the
        // broadcast.
        const DeviceInfoScript script = infoOf(address);
        broadcast([&] { return buildDeviceInfo(script); });
    }

    void broadcastConfig() const
    {
        // Copied out under the lock so that the sending happens without it.
        ConfigChangedScript script;
        {
            std::lock_guard<std::mutex> lock(mutex);
            script = config;
        }
        broadcast([&] { return buildConfigChanged(script); });
    }

    // Session thread of the binding client.
    void bind(HubSession& session, uint32_t address)
    {
        // decideBind() and release() go by the device table; the Binding gathered below feeds the
        // device info and the time in use.
        hub.devices().setBound(address, session.id());
        Binding binding;
        binding.session = session.id();
        binding.uuid = session.settings().loginAck.uuid;
        const std::string& peer = session.peer();
        // Cuts the port off at the last colon, so an IPv6 address keeps its own colons. That form
        // stands in brackets, which substr(1, size - 2) strips for inet_pton(). At most one of ip
        // and ip6 is filled.
        const std::string host = peer.substr(0, peer.rfind(':'));
        if (!host.empty() && host.front() == '[')
            inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), binding.ip6.data());
        else
            inet_pton(AF_INET, host.c_str(), binding.ip.data());
        // Who uses the device, as the client named itself when it logged in.
        const ClientLogin login = session.clientLogin();
        binding.clientId = login.description;
        binding.host = login.hostName;
        binding.since = Clock::now();
        std::lock_guard<std::mutex> lock(mutex);
        bindings[address] = binding;
    }

    // Frees the device from that session; false when the session did not
    // (or no longer) hold it.
    bool release(uint32_t address, int sessionId)
    {
        // False when the table does not name this session, so a device already freed by kickOff()
        // is not freed and announced a second time when the session ends.
        if (!hub.devices().clearBound(address, sessionId))
            return false;
        if (const std::shared_ptr<SimUsbDevice> device = hub.devices().find(address))
            device->released();
        std::lock_guard<std::mutex> lock(mutex);
        // The next client may have bound it meanwhile: its binding stays.
        const auto binding = bindings.find(address);
        if (binding != bindings.end() && binding->second.session == sessionId)
            bindings.erase(binding);
        return true;
    }

    // A client that goes leaves its devices free at once, and the others
    // hear so. Runs before the connection is closed, so the client cannot
    // come back and find its last device still taken.
    void onSessionEnd(const HubSession& session)
    {
        for (const DeviceTable::Entry& entry : hub.devices().list()) {
            // The entry may be out of date by now, so release() checks the holder again, and the
            // news goes out only if this call did the freeing.
            if (entry.boundSession == session.id() && release(entry.address, session.id()))
                announce(entry.address);
        }
    }

    // Checks in this order: -1 no such device, -6 held by another session, -7 a password is needed
    // and none is on record, -8 the one on record was wrong, 1 granted. boundSession() 0 means
    // free, and a session that already holds the device gets past -6 as well.
    int32_t decideBind(const HubSession& session, uint32_t address) const
    {
        if (!hub.devices().find(address))
            return -1;
        const int bound = hub.devices().boundSession(address);
        if (bound != 0 && bound != session.id())
            return -6;
        std::lock_guard<std::mutex> lock(mutex);
        if (passwords.count(address) != 0) {
            const auto given = passwordGiven.find({session.id(), address});
            if (given == passwordGiven.end())
                return -7;
            if (!given->second)
                return -8;
        }
        return 1;
    }

    // --- the answers, each on the session's thread ---

    void onClientReady(HubSession& session)
    {
        // The client gets the device list as one info message per device, built from the state of
        // that moment.
        for (const DeviceTable::Entry& entry : hub.devices().list())
            session.send(buildDeviceInfo(infoOf(entry.address)));
    }

    void onUseDevice(HubSession& session, const uint8_t* message) { useDevice(session, msgAddress(message)); }

    // A scripted status replaces the whole decision, password included, so a scripted 1 binds a
    // device whose password is still missing. If there is no such device, a scripted 1 goes out as
    // the bare status and nothing is bound.
    void useDevice(HubSession& session, uint32_t address)
    {
        int32_t status = 0;
        bool scripted;
        {
            // Held for the script alone, since decideBind() takes the same mutex.
            std::lock_guard<std::mutex> lock(mutex);
            scripted = pop(bindScript, address, status);
        }
        if (!scripted) {
            status = decideBind(session, address);
            std::lock_guard<std::mutex> lock(mutex);
            // Used up after the decision that read it, whether it was right or wrong; the next
            // attempt on a protected device then gets -7 until a new password comes. A scripted
            // attempt leaves it in place.
            if (passwordForOneUse)
                passwordGiven.erase({session.id(), address});
        }
        const std::shared_ptr<SimUsbDevice> device = hub.devices().find(address);
        // Bound before the answer goes out, so a client that acts on the answer at once already
        // holds the device. The others hear of it after the answer.
        if (status == 1 && device)
            bind(session, address);
        session.send(buildBindAnswer(address, status, status == 1 ? device.get() : nullptr));
        if (status == 1 && device)
            announce(address);
    }

    void onStopUsingDevice(HubSession& session, const uint8_t* message)
    {
        const uint32_t address = msgAddress(message);
        // A free device has bound session 0, so without the second test a session with id 0 would
        // pass as its owner.
        const bool ownsIt = hub.devices().boundSession(address) == session.id() && session.id() != 0;
        int32_t status = 0;
        bool scripted;
        {
            std::lock_guard<std::mutex> lock(mutex);
            scripted = pop(unbindScript, address, status);
        }
        if (!scripted)
            status = ownsIt ? 0 : -1;
        // Without a script the owner gets 0 and others get -1. A scripted negative status leaves
        // the device bound; zero or above frees it, provided this session holds it.
        const bool released = status >= 0 && ownsIt && release(address, session.id());
        session.send(buildUnbindAnswer(address, status));
        if (released)
            announce(address);
    }

    void onDevicePassword(HubSession& session, const uint8_t* message)
    {
        const uint32_t length = msgLength(message);
        // The digest takes 32 characters from message byte 33, and the user name runs from 65 to
        // the end without a terminator: a payload of 37 bytes has a name of 37 - 32 = 5. A payload
        // too short for the digest is dropped and not recorded.
        if (length < 32)
            return;
        PasswordCheck check;
        check.session = session.id();
        check.address = msgAddress(message);
        check.digest.assign(reinterpret_cast<const char*>(message + 33), 32);
        check.userName.assign(reinterpret_cast<const char*>(message + 65), length - 32);
        bool bindNow = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            const auto expected = passwords.find(check.address);
            check.accepted = expected != passwords.end() && expected->second.digest == check.digest &&
                             expected->second.userName == check.userName;
            // Written for a device without a password too, with accepted false; decideBind() looks
            // here only for devices that have one.
            passwordGiven[{check.session, check.address}] = check.accepted;
            checks.push_back(check);
            bindNow = bindOnPassword;
        }
        // Outside the lock, which useDevice() takes again. Without bindOnPassword the client gets
        // no reply here and has to ask for the device itself.
        if (bindNow)
            useDevice(session, check.address);
    }

    void onPowerPort(HubSession& session, const uint8_t* message)
    {
        // Echoes the address asked for; the result is the one value set for the whole hub,
        // whichever port is meant.
        MessagePtr answer = newMessage(MSG_POWER_PORT_ACK, 4, msgAddress(message));
        {
            std::lock_guard<std::mutex> lock(mutex);
            putU32(msgPayload(answer.get()), static_cast<uint32_t>(powerResult));
        }
        session.send(std::move(answer));
    }

    void onRequestServerAdmin(HubSession& session)
    {
        std::vector<uint8_t> bytes;
        {
            std::lock_guard<std::mutex> lock(mutex);
            bytes = adminDialog;
        }
        session.send(bytesMessage(MSG_START_SERVER_ADMIN, bytes));
    }

    void onRemoteExecRequest(HubSession& session, const uint8_t* message)
    {
        const std::vector<uint8_t> request(msgPayload(message), msgPayload(message) + msgLength(message));
        session.send(bytesMessage(MSG_REMOTE_EXEC_RESPONSE, HubManagement::defaultRemoteExecAnswer(request)));
    }

    // The entry is the payload text up to its first NUL, matched exactly. Adding one already
    // listed or removing one that is not there changes nothing, and no reply is sent.
    void onReverseClient(HubSession&, const uint8_t* message, bool add)
    {
        const std::string entry = payloadText(message, 0);
        std::lock_guard<std::mutex> lock(mutex);
        const auto it = std::find(reverseClients.begin(), reverseClients.end(), entry);
        if (add && it == reverseClients.end())
            reverseClients.push_back(entry);
        else if (!add && it != reverseClients.end())
            reverseClients.erase(it);
    }

    void onIgnoreDevice(HubSession&, const uint8_t* message)
    {
        // 133 = 2 + 2 + 1 + 128: vendor id, product id, a flag byte and a text field, at message
        // bytes 33, 35, 37 and 38.
        if (msgLength(message) < 133)
            return;
        char ids[16];
        // Vendor 0x1234 and product 0xabcd give "1234/abcd/", followed by the text, or by * when
        // the flag byte is zero. The ten characters and their terminator fit in ids.
        std::snprintf(ids, sizeof ids, "%04x/%04x/", getU16(message + 33), getU16(message + 35));
        const std::string entry = ids + (message[37] != 0 ? getFixedText(message + 38, 128) : std::string("*"));
        std::lock_guard<std::mutex> lock(mutex);
        if (std::find(ignoredDevices.begin(), ignoredDevices.end(), entry) == ignoredDevices.end())
            ignoredDevices.push_back(entry);
    }

    void onRemoveIgnoredDevice(HubSession&, const uint8_t* message)
    {
        const std::string entry = payloadText(message, 0);
        std::lock_guard<std::mutex> lock(mutex);
        // Takes out repeats as well, which setIgnoredDevices() can bring in.
        ignoredDevices.erase(std::remove(ignoredDevices.begin(), ignoredDevices.end(), entry), ignoredDevices.end());
    }

    void onListReverseClients(HubSession& session)
    {
        std::string list;
        {
            std::lock_guard<std::mutex> lock(mutex);
            list = join(reverseClients);
        }
        session.send(textMessage(MSG_LIST_REVERSE_CLIENTS_ACK, list));
    }

    void onListIgnoredDevices(HubSession& session)
    {
        std::string list;
        {
            std::lock_guard<std::mutex> lock(mutex);
            list = join(ignoredDevices);
        }
        session.send(textMessage(MSG_LIST_IGNORED_DEVICES_ACK, list));
    }

    void onGetTimeInUse(HubSession& session, const uint8_t* message)
    {
        const uint32_t address = msgAddress(message);
        // A scripted time wins, even for a free device. Otherwise it is the age of the binding in
        // whole seconds, rounded down, on the steady clock, which a change of the system time does
        // not move. With neither, the answer is 0.
        uint64_t seconds = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            const auto scripted = timeInUse.find(address);
            const auto binding = bindings.find(address);
            if (scripted != timeInUse.end())
                seconds = scripted->second;
            else if (binding != bindings.end())
                seconds = static_cast<uint64_t>(
                    std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - binding->second.since).count());
        }
        MessagePtr answer = newMessage(MSG_GET_TIME_IN_USE_ACK, 8, address);
        putU64(msgPayload(answer.get()), seconds);
        session.send(std::move(answer));
    }

    void onRenameServer(HubSession&, const uint8_t* message)
    {
        {
            // This scope has to end before broadcastConfig(), which locks the same mutex.
            std::lock_guard<std::mutex> lock(mutex);
            config.serverName = payloadText(message, 0);
        }
        broadcastConfig();
    }

    void onToggleFindwell(HubSession&, const uint8_t* message)
    {
        if (msgLength(message) < 1)
            return;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Sets the state the client names instead of flipping it; a nonzero byte counts as 1.
            config.findwellEnabled = message[33] != 0 ? 1 : 0;
        }
        broadcastConfig();
    }

    void onSetNickname(HubSession&, const uint8_t* message)
    {
        if (msgLength(message) < 200)
            return;
        // The address is read from byte 4 of the payload here, not through msgAddress() as in the
        // other device handlers. The nickname follows it at message byte 41.
        const uint32_t address = getU32(message + 37);
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Adds a listing with default values if none was set for the address.
            listings[address].nickname = getFixedText(message + 41, 64);
        }
        announce(address);
    }
};

// ---------------------------------------------------------------------------
// HubManagement

HubManagement::HubManagement(HubSimulator& hub) : state(std::make_shared<State>(hub))
{
    // Copied once: later configuration news starts from these names, and a rename changes this
    // copy without touching hub.defaults().
    const LoginAckScript login = hub.defaults().loginAck;
    state->config.serverName = login.serverName;
    state->config.serverSerial = login.serverSerial;

    using Answer = void (*)(State&, HubSession&, const uint8_t*);
    // The lambdas capture nothing, so they convert to the plain function pointer Answer; the loop
    // below adds the shared state. A new message type needs a State method and a row here.
    const std::pair<uint8_t, Answer> answers[] = {
        {MSG_CLIENT_READY, [](State& s, HubSession& session, const uint8_t*) { s.onClientReady(session); }},
        {MSG_USE_DEVICE, [](State& s, HubSession& session, const uint8_t* m) { s.onUseDevice(session, m); }},
        {MSG_STOP_USING_DEVICE,
         [](State& s, HubSession& session, const uint8_t* m) { s.onStopUsingDevice(session, m); }},
        {MSG_DEVICE_PASSWORD, [](State& s, HubSession& session, const uint8_t* m) { s.onDevicePassword(session, m); }},
        {MSG_POWER_PORT, [](State& s, HubSession& session, const uint8_t* m) { s.onPowerPort(session, m); }},
        {MSG_REQUEST_SERVER_ADMIN,
         [](State& s, HubSession& session, const uint8_t*) { s.onRequestServerAdmin(session); }},
        {MSG_REMOTE_EXEC_REQUEST,
         [](State& s, HubSession& session, const uint8_t* m) { s.onRemoteExecRequest(session, m); }},
        {MSG_ADD_REVERSE_CLIENT,
         [](State& s, HubSession& session, const uint8_t* m) { s.onReverseClient(session, m, true); }},
        {MSG_REMOVE_REVERSE_CLIENT,
         [](State& s, HubSession& session, const uint8_t* m) { s.onReverseClient(session, m, false); }},
        {MSG_LIST_REVERSE_CLIENTS,
         [](State& s, HubSession& session, const uint8_t*) { s.onListReverseClients(session); }},
        {MSG_IGNORE_DEVICE, [](State& s, HubSession& session, const uint8_t* m) { s.onIgnoreDevice(session, m); }},
        {MSG_REMOVE_IGNORED_DEVICE,
         [](State& s, HubSession& session, const uint8_t* m) { s.onRemoveIgnoredDevice(session, m); }},
        {MSG_LIST_IGNORED_DEVICES,
         [](State& s, HubSession& session, const uint8_t*) { s.onListIgnoredDevices(session); }},
        {MSG_GET_TIME_IN_USE, [](State& s, HubSession& session, const uint8_t* m) { s.onGetTimeInUse(session, m); }},
        {MSG_RENAME_SERVER, [](State& s, HubSession& session, const uint8_t* m) { s.onRenameServer(session, m); }},
        {MSG_TOGGLE_FINDWELL, [](State& s, HubSession& session, const uint8_t* m) { s.onToggleFindwell(session, m); }},
        {MSG_SET_DEVICE_NICKNAME,
         [](State& s, HubSession& session, const uint8_t* m) { s.onSetNickname(session, m); }},
    };
    for (const auto& [type, answer] : answers) {
        // shared keeps the State alive as long as the hub holds the handler. answer needs its own
        // initialiser because C++17 does not let a lambda capture a structured binding by name.
        hub.setHandler(type, [shared = state, answer = answer](HubSession& session, const uint8_t* message) {
            answer(*shared, session, message);
        });
    }
    hub.setEndHandler([shared = state](HubSession& session) { shared->onSessionEnd(session); });
}

HubManagement::~HubManagement() = default;

void HubManagement::setListing(uint32_t address, const DeviceListing& listing)
{
    std::lock_guard<std::mutex> lock(state->mutex);
    // Replaces the whole listing, including a nickname a client has set. Nothing is sent; clients
    // see the change with the next device info.
    state->listings[address] = listing;
}

DeviceInfoScript HubManagement::deviceInfoOf(uint32_t address) const
{
    return state->infoOf(address);
}

void HubManagement::removeDevice(uint32_t address)
{
    // Taken while the device is still in the table, as infoOf() could not describe it afterwards.
    // The removal comes last because release() has to find the device to call released() on it.
    DeviceInfoScript gone = state->infoOf(address);
    gone.flags = 0;
    state->broadcast([&] { return buildDeviceInfo(gone); });
    state->release(address, state->hub.devices().boundSession(address));
    state->hub.devices().remove(address);
}

void HubManagement::scriptBindStatus(uint32_t address, int32_t status)
{
    std::lock_guard<std::mutex> lock(state->mutex);
    // Each bind attempt at the address uses up one status. Queuing -6 and then 1 refuses the first
    // attempt and grants the second; after that decideBind() decides again.
    state->bindScript[address].push_back(status);
}

void HubManagement::setDevicePassword(uint32_t address, const std::string& userName, const std::string& password)
{
    std::lock_guard<std::mutex> lock(state->mutex);
    // User name and digest must both match what the client sends, and setting them again replaces
    // the earlier pair.
    state->passwords[address] = State::Password{userName, md5Hex(password)};
}

void HubManagement::setBindOnPassword(bool bind)
{
    std::lock_guard<std::mutex> lock(state->mutex);
    state->bindOnPassword = bind;
}

void HubManagement::setPasswordForOneUse(bool oneUse)
{
    std::lock_guard<std::mutex> lock(state->mutex);
    state->passwordForOneUse = oneUse;
}

std::vector<PasswordCheck> HubManagement::passwordChecks() const
{
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->checks;
}

void HubManagement::scriptUnbindStatus(uint32_t address, int32_t status)
{
    std::lock_guard<std::mutex> lock(state->mutex);
    state->unbindScript[address].push_back(status);
}

bool HubManagement::kickOff(uint32_t address)
{
    // Read first, because release() clears it and the loop needs it to find the former holder. If
    // that session let go in between, release() fails and nothing is sent. The former holder gets
    // status 2 before the device info goes round.
    const int bound = state->hub.devices().boundSession(address);
    if (!state->release(address, bound))
        return false;
    for (const std::shared_ptr<HubSession>& session : state->hub.sessions()) {
        if (session->id() == bound)
            session->send(buildUnbindAnswer(address, 2));
    }
    state->announce(address);
    return true;
}

void HubManagement::setPowerPortResult(int32_t result)
{
    std::lock_guard<std::mutex> lock(state->mutex);
    state->powerResult = result;
}

void HubManagement::setTimeInUse(uint32_t address, uint64_t seconds)
{
    std::lock_guard<std::mutex> lock(state->mutex);
    // Stays in force from here on and hides the real binding time.
    state->timeInUse[address] = seconds;
}

void HubManagement::setAdminDialog(std::vector<uint8_t> bytes)
{
    std::lock_guard<std::mutex> lock(state->mutex);
    state->adminDialog = std::move(bytes);
}

std::vector<uint8_t> HubManagement::defaultRemoteExecAnswer(const std::vector<uint8_t>& request)
{
    static const std::vector<uint8_t> filler = {'h', 'u', 'b', 's', 'i', 'm'};
    const std::vector<uint8_t>& unit = request.empty() ? filler : request;
    // Repeats the request up to 65536 bytes: for the 3 bytes "abc" that is 21845 whole rounds and
    // one more 'a'. The filler serves an empty request, whose size would make the modulo divide by
    // zero.
    std::vector<uint8_t> answer;
    answer.reserve(65536);
    while (answer.size() < 65536)
        answer.push_back(unit[answer.size() % unit.size()]);
    return answer;
}

std::string HubManagement::ignoredDevices() const
{
    std::lock_guard<std::mutex> lock(state->mutex);
    return join(state->ignoredDevices);
}

void HubManagement::addReverseClient(const std::string& entry)
{
    std::lock_guard<std::mutex> lock(state->mutex);
    // Added as it is; unlike onReverseClient(), this does not look for a duplicate.
    state->reverseClients.push_back(entry);
}

void HubManagement::setIgnoredDevices(const std::string& list)
{
    std::vector<std::string> entries;
    size_t start = 0;
    // start may equal list.size(), so a trailing comma leaves an empty last entry: "a," gives "a"
    // and "". An empty list gives no entries.
    while (start <= list.size() && !list.empty()) {
        const size_t comma = list.find(',', start);
        entries.push_back(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    std::lock_guard<std::mutex> lock(state->mutex);
    // The new entries replace the old ones as a whole, in the order given and with repeats kept.
    state->ignoredDevices = std::move(entries);
}

void HubManagement::sendNoticeKey(HubSession& session, const std::string& key)
{
    session.send(buildServerMessageKey(key));
}

void HubManagement::sendServerUseDevice(HubSession& session, uint32_t address)
{
    session.send(buildServerUseDevice(address));
}

} // namespace hubsim

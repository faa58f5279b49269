#pragma once
// What every simulated USB device has in common: the standard requests of
// the default control endpoint, the queues of waiting bulk and interrupt
// transfers, resets, and the faults a test can inject.
//
// A concrete device gives its identity and its one configuration, answers
// its class requests and completes its queued transfers in service(). Every
// member of the base and every hook runs under the device's one lock, so a
// device never sees two calls at once; answers are queued to the asking
// session (thread-safe, never blocking), so they may be sent under it.
//
// Faults, for any thread:
//   device->stall(0x81);        // -32 for that endpoint until a clear halt
//   device->setGone(-19);       // every request answered -19 (or -108)
//   device->cancelNext(0x81);   // the next (or the waiting) transfer gets -2
#include "tests/hubsim/SimUsbDevice.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>

namespace hubsim {

// The descriptor fields that tell the simulated devices apart. The base adds
// string indexes 1 to 3 for the three texts and one configuration.
struct DeviceIdentity {
    int8_t speed = 2; // 0 low, 1 full, 2 high
    uint16_t vendorId = 0x1209;
    uint16_t productId = 0;
    uint16_t releaseNumber = 0x0100;
    uint8_t deviceClass = 0;
    uint8_t deviceSubClass = 0;
    uint8_t deviceProtocol = 0;
    uint8_t maxPacketSize0 = 64;
    std::string manufacturer = "hubsim";
    std::string product;
    std::string serialNumber;
};

class UsbDeviceBase : public SimUsbDevice {
public:
    // configuration: the configuration descriptor followed by its interface,
    // class and endpoint descriptors; wTotalLength is filled in here.
    UsbDeviceBase(DeviceIdentity identity, std::vector<uint8_t> configuration);

    int8_t speed() const override { return identity.speed; }
    std::vector<uint8_t> descriptors() const override;
    std::string manufacturer() const override { return identity.manufacturer; }
    std::string product() const override { return identity.product; }
    std::string serialNumber() const override { return identity.serialNumber; }

    ControlAnswer controlTransfer(const SetupPacket& setup, const uint8_t* outData, uint32_t outLength) override;
    void bulkTransfer(uint32_t endpoint, uint32_t length, const uint8_t* outData,
                      std::unique_ptr<TransferAnswer> answer) override;
    int32_t clearHalt(uint32_t endpoint) override;
    int32_t abortEndpoint(uint32_t endpoint) override;
    // Waiting transfers end with -2, halts and the configuration are cleared
    // and the device's own state goes back to power-on.
    int32_t portReset() override;
    void released() override;

    // --- Faults ---
    // Not 0 (-19 or -108): the device is gone; every request and every
    // waiting transfer is answered with this status. 0: it is back.
    void setGone(int32_t status = -19);
    // Halts a bulk or interrupt endpoint: its waiting transfers and every
    // later one end with -32 until a clear halt (MSG_CLEAR_HALT, CLEAR_FEATURE,
    // SET_CONFIGURATION, SET_INTERFACE or a port reset). Endpoint 0 stalls
    // the next control request only, as a real control endpoint does.
    void stall(uint8_t endpoint);
    // The next count transfers of the endpoint end with -2; one that is
    // already waiting is the first of them.
    void cancelNext(uint8_t endpoint, int count = 1);

    // --- What a test can watch ---
    bool halted(uint8_t endpoint) const;
    uint8_t configuration() const;
    int portResets() const;
    // Transfers of the endpoint that wait for the device.
    size_t pendingTransfers(uint8_t endpoint) const;
    // Until at least count transfers of the endpoint wait; false after timeout.
    bool waitForPending(uint8_t endpoint, size_t count, std::chrono::milliseconds timeout) const;

protected:
    // Bytes of an OUT transfer, seen where they are.
    struct OutBytes {
        const uint8_t* bytes = nullptr;
        size_t count = 0;
        const uint8_t* data() const { return bytes; }
        size_t size() const { return count; }
        bool empty() const { return count == 0; }
        const uint8_t* begin() const { return bytes; }
        const uint8_t* end() const { return bytes + count; }
        const uint8_t& operator[](size_t i) const { return bytes[i]; }
    };
    struct Transfer {
        uint32_t length = 0; // requested (IN) or carried (OUT)
        // OUT data: the request's own bytes while bulkTransfer runs, so
        // that a device that takes them at once copies them once; a
        // transfer that waits beyond the call gets its own copy in kept.
        OutBytes out;
        bool borrowed = false;
        std::vector<uint8_t> kept;
        std::unique_ptr<TransferAnswer> answer;
    };

    // --- Hooks, all under the lock ---
    // Class and vendor requests; false stalls. in receives IN data (cut to
    // wLength by the caller).
    virtual bool classRequest(const SetupPacket& setup, const uint8_t* outData, uint32_t outLength,
                              std::vector<uint8_t>& in);
    // GET_DESCRIPTOR aimed at an interface (a HID report descriptor); false stalls.
    virtual bool interfaceDescriptor(const SetupPacket& setup, std::vector<uint8_t>& in);
    // Completes what the device can of the waiting transfers; called after
    // every change of them and of the device.
    virtual void service() = 0;
    // The device's own state back to power-on (port reset, release).
    virtual void resetState() {}

    // --- For service(), under the lock ---
    // The oldest transfer of the endpoint that is still wanted; null when none.
    Transfer* head(uint8_t endpoint);
    // Answers head(endpoint) and removes it.
    void finish(uint8_t endpoint, int32_t status, const uint8_t* data = nullptr, uint32_t length = 0);
    // Halts the endpoint (see stall) from inside the device.
    void halt(uint8_t endpoint);

    mutable std::mutex mutex;

private:
    struct EndpointInfo {
        uint8_t interfaceNumber = 0;
        uint8_t attributes = 0;
    };

    bool standardRequest(const SetupPacket& setup, std::vector<uint8_t>& in);
    bool getDescriptor(const SetupPacket& setup, std::vector<uint8_t>& in);
    bool hasInterface(uint8_t number) const;
    void answerAll(uint8_t endpoint, int32_t status);
    void clearEndpointHalt(uint8_t endpoint);
    void backToPowerOn();

    const DeviceIdentity identity;
    std::vector<uint8_t> deviceDescriptor;
    std::vector<uint8_t> configurationDescriptor;
    std::map<uint8_t, EndpointInfo> endpoints; // by address
    std::set<uint8_t> interfaces;

    // Under the lock.
    std::map<uint8_t, std::deque<Transfer>> waiting;
    mutable std::condition_variable waitingChanged;
    std::set<uint8_t> haltedEndpoints;
    std::map<uint8_t, int> cancels;
    int32_t goneStatus = 0;
    bool stallNextControl = false;
    uint8_t configurationValue = 0;
    bool remoteWakeup = false;
    int resets = 0;
};

} // namespace hubsim

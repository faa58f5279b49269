/*
 * Converts host-controller messages to and from their 16-byte form, names message types for
 * display, and finds descriptors inside a USB configuration. The functions share no state, so they
 * can be called from any thread. endpointDescriptorOf builds on nextDescriptorWithType when a
 * command points at a whole configuration instead of a single endpoint.
 */
#include "platform/usbhost/HostController.h"

#include <cstdio>

namespace {
constexpr uint8_t kConfigurationDescriptorType = 2;
constexpr uint8_t kEndpointDescriptorType = 5;
constexpr uint8_t kEndpointDescriptorLength = 7;
} // namespace

void putHostMessage(uint8_t* out, const HostMessage& message)
{
    // Shifting fixes the byte order whatever the machine's own is: a control word of 0x0000801C is
    // written as 1C 80 00 00.
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<uint8_t>(message.control >> (8 * i));
    for (int i = 0; i < 4; ++i)
        out[4 + i] = static_cast<uint8_t>(message.data0 >> (8 * i));
    for (int i = 0; i < 8; ++i)
        out[8 + i] = static_cast<uint8_t>(message.data1 >> (8 * i));
}

HostMessage getHostMessage(const uint8_t* in)
{
    HostMessage message;
    for (int i = 0; i < 4; ++i)
        message.control |= static_cast<uint32_t>(in[i]) << (8 * i);
    for (int i = 0; i < 4; ++i)
        message.data0 |= static_cast<uint32_t>(in[4 + i]) << (8 * i);
    // Each byte is widened before the shift, since a shift by 32 to 56 bits would be undefined on
    // the int that a uint8_t promotes to.
    for (int i = 0; i < 8; ++i)
        message.data1 |= static_cast<uint64_t>(in[8 + i]) << (8 * i);
    return message;
}

std::string hostMessageTypeName(uint8_t type)
{
    switch (type) {
    case kHostControllerCapabilities: return "ControllerCapabilities";
    case kHostPortCapabilities: return "PortCapabilities";
    case kHostControllerPowerOn: return "ControllerPowerOn";
    case kHostControllerPowerOff: return "ControllerPowerOff";
    case kHostControllerStart: return "ControllerStart";
    case kHostControllerPause: return "ControllerPause";
    case kHostControllerFrameNumber: return "ControllerFrameNumber";
    case kHostPortPowerOn: return "PortPowerOn";
    case kHostPortPowerOff: return "PortPowerOff";
    case kHostPortResume: return "PortResume";
    case kHostPortSuspend: return "PortSuspend";
    case kHostPortReset: return "PortReset";
    case kHostPortDisable: return "PortDisable";
    case kHostPortStatus: return "PortStatus";
    case kHostDeviceCreate: return "DeviceCreate";
    case kHostDeviceDestroy: return "DeviceDestroy";
    case kHostDeviceStart: return "DeviceStart";
    case kHostDevicePause: return "DevicePause";
    case kHostDeviceUpdate: return "DeviceUpdate";
    case kHostEndpointCreate: return "EndpointCreate";
    case kHostEndpointDestroy: return "EndpointDestroy";
    case kHostEndpointResume: return "EndpointResume";
    case kHostEndpointPause: return "EndpointPause";
    case kHostEndpointUpdate: return "EndpointUpdate";
    case kHostEndpointReset: return "EndpointReset";
    case kHostEndpointSetNextTransfer: return "EndpointSetNextTransfer";
    case kHostSetupTransfer: return "SetupTransfer";
    case kHostNormalTransfer: return "NormalTransfer";
    case kHostStatusTransfer: return "StatusTransfer";
    case kHostIsochronousTransfer: return "IsochronousTransfer";
    default: break;
    }
    char text[24];
    std::snprintf(text, sizeof text, "Unknown(0x%02x)", type);
    return text;
}

const uint8_t* nextDescriptorWithType(const uint8_t* configuration, const uint8_t* current, uint8_t type)
{
    // The total length sits in bytes 2 and 3, so a descriptor shorter than 4 bytes cannot be
    // walked.
    if (configuration == nullptr || configuration[0] < 4)
        return nullptr;
    const size_t total = static_cast<size_t>(configuration[2]) | (static_cast<size_t>(configuration[3]) << 8);
    size_t offset = current == nullptr ? 0 : static_cast<size_t>(current - configuration);
    if (offset >= total)
        return nullptr;
    for (;;) {
        const size_t length = configuration[offset];
        if (length == 0)
            return nullptr;
        // The step comes before the test, so current itself is never returned and passing the last
        // result continues the search. With lengths 9, 9, 7, 7 and a total of 32, a search for
        // endpoints yields offsets 18 and 25, then null, because 32 + 2 exceeds 32.
        offset += length;
        if (offset + 2 > total)
            return nullptr;
        const uint8_t* descriptor = configuration + offset;
        // The whole descriptor must fit, so a caller may read as many bytes as its length byte
        // says.
        if (descriptor[0] < 2 || offset + descriptor[0] > total)
            return nullptr;
        if (descriptor[1] == type)
            return descriptor;
    }
}

const uint8_t* endpointDescriptorOf(const HostMessage& command)
{
    const uint8_t* descriptor = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(command.data1));
    if (descriptor == nullptr)
        return nullptr;
    if (descriptor[1] == kConfigurationDescriptorType)
        descriptor = nextDescriptorWithType(descriptor, nullptr, kEndpointDescriptorType);
    // This also checks a descriptor that was named directly, which the walk has not seen.
    if (descriptor == nullptr || descriptor[1] != kEndpointDescriptorType || descriptor[0] < kEndpointDescriptorLength)
        return nullptr;
    return descriptor;
}

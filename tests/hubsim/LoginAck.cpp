#include "tests/hubsim/LoginAck.h"

#include <algorithm>
#include <cstring>

namespace hubsim {

MessagePtr buildLoginAck(const LoginAckSpec& spec)
{
    // Lay every field out in a full-size image, then keep the first 33 + L
    // bytes of it: a field past the length is then simply not there.
    uint8_t image[kMessageHeaderSize + kFullLoginAckLength] = {};
    image[33] = spec.protocolVersion;
    putFixedText(image + 34, 128, spec.serverName);
    putFixedText(image + 162, 37, spec.serverSerial);
    std::memcpy(image + 201, spec.uuid.data(), 16);
    image[217] = spec.versionMajor;
    image[218] = spec.versionMinor;
    image[219] = spec.versionRevision;
    image[220] = spec.remoteAdmin;
    putFixedText(image + 221, 256, spec.hostName);
    putFixedText(image + 477, 256, spec.interfaceName);
    image[733] = spec.findwellAvailable;
    image[734] = spec.findwellEnabled;
    std::memcpy(image + 735, spec.findwellId.data(), 16);
    std::memcpy(image + 751, spec.findwellPin.data(), 4);
    image[755] = spec.findwellAuthorized;
    image[756] = spec.uaspSupported;

    MessagePtr message = newMessage(MSG_LOGIN_ACK, spec.length);
    if (!message)
        return nullptr;
    const size_t size = static_cast<size_t>(msgSize(message.get()));
    std::memcpy(msgPayload(message.get()), image + kMessageHeaderSize,
                std::min<size_t>(spec.length, kFullLoginAckLength));
    for (const auto& [offset, bytes] : spec.patches) {
        // The header stays intact: its length must keep matching the buffer.
        if (offset >= kMessageHeaderSize && offset < size)
            std::memcpy(message.get() + offset, bytes.data(), std::min(bytes.size(), size - offset));
    }
    return message;
}

} // namespace hubsim

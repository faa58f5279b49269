#include "tests/hubsim/LoginAck.h"

#include <algorithm>
#include <cstring>

namespace hubsim {

MessagePtr buildLoginAck(const LoginAckScript& script)
{
    // Lay every field out in a full-size image, then keep the first 33 + L
    // bytes of it: a field past the length is then simply not there.
    uint8_t image[kMessageHeaderSize + kFullLoginAckLength] = {};
    image[33] = script.protocolVersion;
    putFixedText(image + 34, 128, script.serverName);
    putFixedText(image + 162, 37, script.serverSerial);
    std::memcpy(image + 201, script.uuid.data(), 16);
    image[217] = script.versionMajor;
    image[218] = script.versionMinor;
    image[219] = script.versionRevision;
    image[220] = script.remoteAdmin;
    putFixedText(image + 221, 256, script.hostName);
    putFixedText(image + 477, 256, script.interfaceName);
    image[733] = script.findwellAvailable;
    image[734] = script.findwellEnabled;
    std::memcpy(image + 735, script.findwellId.data(), 16);
    std::memcpy(image + 751, script.findwellPin.data(), 4);
    image[755] = script.findwellAuthorized;
    image[756] = script.uaspSupported;

    MessagePtr message = newMessage(MSG_LOGIN_ACK, script.length);
    if (!message)
        return nullptr;
    const size_t size = static_cast<size_t>(msgSize(message.get()));
    std::memcpy(msgPayload(message.get()), image + kMessageHeaderSize,
                std::min<size_t>(script.length, kFullLoginAckLength));
    for (const auto& [offset, bytes] : script.patches) {
        // The header stays intact: its length must keep matching the buffer.
        if (offset >= kMessageHeaderSize && offset < size)
            std::memcpy(message.get() + offset, bytes.data(), std::min(bytes.size(), size - offset));
    }
    return message;
}

} // namespace hubsim

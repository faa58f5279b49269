#pragma once
// The hub's login acknowledgement (MSG_LOGIN_ACK), built from a script so
// that tests reach every length gate of its layout. Offsets count from the
// first byte of the message:
//
//   33        protocol version            201-216  connection uuid
//   34-161    server name (128)           217-219  version major, minor, revision
//   162-198   server serial (37)          220      remote admin        (length >= 188)
//   221-476   host name (256)             (length >= 444)
//   477-732   interface name (256)        (length >= 700)
//   733, 734  Findwell available, enabled; 735-750 Findwell id   (length >= 718)
//   751-754   Findwell pin; 755 Findwell authorized              (length >= 723)
//   756       UASP supported                                     (length >= 724)
#include "connection/Message.h"

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace hubsim {

constexpr uint32_t kFullLoginAckLength = 724;

struct LoginAckScript {
    uint8_t protocolVersion = 8;
    std::string serverName = "hubsim";
    std::string serverSerial = "HUBSIM-0001";
    std::array<uint8_t, 16> uuid = {0x48, 0x55, 0x42, 0x53, 0x49, 0x4d, 0x00, 0x01,
                                    0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
    uint8_t versionMajor = 4;
    uint8_t versionMinor = 0;
    uint8_t versionRevision = 0;
    // Flag bytes are written as given, so a test can send values other than
    // 0 and 1 (the client reads remote admin as "== 1", the others as "!= 0").
    uint8_t remoteAdmin = 0;
    std::string hostName = "hubsim-host";
    std::string interfaceName = "lo";
    uint8_t findwellAvailable = 0;
    uint8_t findwellEnabled = 0;
    std::array<uint8_t, 16> findwellId{};
    std::array<uint8_t, 4> findwellPin{};
    uint8_t findwellAuthorized = 0;
    uint8_t uaspSupported = 0;
    // Payload length L: the message is 33 + L bytes; fields (or their parts)
    // beyond it are not written, and bytes past the last field stay zero.
    uint32_t length = kFullLoginAckLength;
    // Bytes laid over the finished payload at absolute offsets (33 or more),
    // cut at the message's end: for texts without a terminator and other
    // hostile content. Offsets inside the header are ignored.
    std::map<size_t, std::vector<uint8_t>> patches;
};

// Texts go in with a terminating NUL, cut to their field's width - 1 bytes.
// Null only when memory ran out or the whole message would exceed kMaxMessageSize.
MessagePtr buildLoginAck(const LoginAckScript& script);

} // namespace hubsim

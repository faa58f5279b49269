#pragma once
// The simulated hub's remote administration: it holds an administrator
// password, sends its administration dialog enciphered under it, deciphers
// every request, answers through a function the test gives, and applies
// password changes. The key and the cipher are written here from the rule
// both sides follow (Blowfish CFB64 from the shared initialisation vector,
// a key of max(8, characters) bytes holding the password's UTF-8), not taken
// from the client, so that one mistake cannot hide on both sides.
//
//   hubsim::HubAdministration admin(hub);   // after HubManagement: replaces
//                                           // its administration answers
//   admin.setPassword("secret");
//   admin.setDescription(xrcText);          // sent when a client asks
//   admin.setAnswer([](const hubsim::AdminRequest& r) {
//       return std::optional<std::string>("done: " + r.command);
//   });
//
// Records (lengths little-endian): request C, B, X then command, callback
// and context; answer R, B, X then result, callback and context; password
// change: the new password and a zero byte.
//
// Threads: the answers run on the session threads; every public member may
// be called from any thread.
#include "tests/hubsim/HubSession.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace hubsim {

class HubSimulator;

// One request as the hub deciphered it.
struct AdminRequest {
    int session = 0;
    std::string command;
    std::string callback;
    std::string context;
};

class HubAdministration {
public:
    // The result for a request; nullopt: the hub stays silent.
    using Answer = std::function<std::optional<std::string>(const AdminRequest& request)>;

    // Installs the answers to MSG_REQUEST_SERVER_ADMIN,
    // MSG_REMOTE_EXEC_REQUEST and MSG_SET_ADMIN_PASSWORD for all sessions.
    // Left alone it answers each request with the command as the result.
    explicit HubAdministration(HubSimulator& hub);
    ~HubAdministration();
    HubAdministration(const HubAdministration&) = delete;
    HubAdministration& operator=(const HubAdministration&) = delete;

    void setPassword(const std::string& password);
    std::string password() const;
    // The dialog description, enciphered under the current password each
    // time a client asks for it.
    void setDescription(const std::string& text);
    // Bytes sent as they are instead (damaged or foreign descriptions).
    void setRawDescription(std::vector<uint8_t> bytes);
    void setAnswer(Answer answer);

    // Requests deciphered so far, in arrival order.
    std::vector<AdminRequest> requests() const;
    bool waitForRequests(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Passwords set by clients, in order.
    std::vector<std::string> passwordChanges() const;
    bool waitForPasswordChanges(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Requests that did not read as a record under the hub's password.
    size_t unreadableRequests() const;
    // MSG_REQUEST_SERVER_ADMIN messages received.
    size_t dialogRequests() const;

    // --- Sends on the hub's own initiative ---
    void sendDialog(HubSession& session) const;
    // An answer record enciphered under the hub's current password (or
    // under password, when given).
    void sendAnswer(HubSession& session, const std::string& result, const std::string& callback,
                    const std::string& context, const std::optional<std::string>& password = std::nullopt) const;
    static void sendRawAnswer(HubSession& session, const std::vector<uint8_t>& bytes);

    // The hub's cipher.
    static std::vector<uint8_t> keyOf(const std::string& password);
    // Empty when the password has no key (more than 56 characters).
    static std::vector<uint8_t> encipher(const std::string& password, const std::vector<uint8_t>& plain);
    static std::vector<uint8_t> decipher(const std::string& password, const std::vector<uint8_t>& enciphered);
    static std::vector<uint8_t> record(const std::string& first, const std::string& second, const std::string& third);

    struct State;

private:
    std::shared_ptr<State> state;
};

} // namespace hubsim

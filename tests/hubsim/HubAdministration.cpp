/*
 * Answers administration messages by deciphering each payload, acting on it and enciphering the
 * reply under the hub's password. The constructor hands the hub three handlers that share one
 * State with the public members, which set the answers or read back what arrived. One mutex guards
 * that State, and the condition variable wakes the waiting members when a request or password
 * change comes in. Replies are sent, and the test's answer function runs, after the mutex is
 * released. record() and parse() are the two directions of the same format, three lengths and then
 * three texts.
 */
#include "tests/hubsim/HubAdministration.h"

#include "connection/Message.h"
#include "tests/hubsim/HubSimulator.h"

#include <mbedtls/blowfish.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace hubsim {

namespace {

// The initialisation vector hubs and clients share.
const unsigned char kIv[8] = {'Q', 'X', 'C', 'L', '-', 'I', 'V', '1'};

// Serves both directions, since CFB output is as long as its input and needs no padding. An empty
// result means empty input, a key above Blowfish's limit of 56 bytes or a failed library call;
// callers cannot tell these apart.
std::vector<uint8_t> crypt(int mode, const std::string& password, const std::vector<uint8_t>& input)
{
    const std::vector<uint8_t> key = HubAdministration::keyOf(password);
    if (key.size() > 56 || input.empty())
        return {};
    std::vector<uint8_t> output(input.size());
    mbedtls_blowfish_context context;
    mbedtls_blowfish_init(&context);
    unsigned char iv[8];
    // The library changes the vector as it works, so each call starts from a fresh copy and offset
    // 0. Carrying either over would garble the next message.
    std::memcpy(iv, kIv, sizeof iv);
    size_t offset = 0;
    const bool ok = mbedtls_blowfish_setkey(&context, key.data(), static_cast<unsigned>(key.size() * 8)) == 0 &&
                    mbedtls_blowfish_crypt_cfb64(&context, mode, input.size(), &offset, iv, input.data(),
                                                 output.data()) == 0;
    mbedtls_blowfish_free(&context);
    return ok ? output : std::vector<uint8_t>();
}

MessagePtr payloadMessage(uint8_t type, const std::vector<uint8_t>& bytes)
{
    MessagePtr message = newMessage(type, static_cast<uint32_t>(bytes.size()));
    if (message && !bytes.empty())
        std::memcpy(msgPayload(message.get()), bytes.data(), bytes.size());
    return message;
}

std::vector<uint8_t> payloadOf(const uint8_t* message)
{
    return std::vector<uint8_t>(msgPayload(message), msgPayload(message) + msgLength(message));
}

} // namespace

// Shared with the handlers installed in the hub, so it lives on while they do, even after the
// HubAdministration object is gone.
struct HubAdministration::State {
    mutable std::mutex mutex; // guards everything below
    mutable std::condition_variable changed;
    std::string password;
    std::string description;
    std::optional<std::vector<uint8_t>> rawDescription;
    Answer answer = [](const AdminRequest& request) { return std::optional<std::string>(request.command); };
    std::vector<AdminRequest> requests;
    std::vector<std::string> passwordChanges;
    size_t unreadable = 0;
    size_t dialogRequests = 0;

    std::vector<uint8_t> dialogBytes() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (rawDescription)
            return *rawDescription;
        return encipher(password, std::vector<uint8_t>(description.begin(), description.end()));
    }

    void onRequestServerAdmin(HubSession& session)
    {
        {
            // The scope ends before dialogBytes(), which locks the same non-recursive mutex.
            std::lock_guard<std::mutex> lock(mutex);
            ++dialogRequests;
        }
        session.send(payloadMessage(MSG_START_SERVER_ADMIN, dialogBytes()));
    }

    void onRemoteExecRequest(HubSession& session, const uint8_t* message)
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The reply is enciphered under the password that read the request, even if the answer
        // function or another thread changes it meanwhile.
        const std::string current = password;
        const std::vector<uint8_t> plain = decipher(current, payloadOf(message));
        AdminRequest request;
        request.session = session.id();
        if (!parse(plain, request)) {
            ++unreadable;
            changed.notify_all();
            return;
        }
        requests.push_back(request);
        const Answer answerOf = answer;
        // Waiters wake once the request is recorded, so waitForRequests() can return before the
        // answer has been sent.
        changed.notify_all();
        // The test's function runs unlocked, so it may call the public members, which lock this
        // mutex themselves.
        lock.unlock();
        if (const std::optional<std::string> result = answerOf(request)) {
            session.send(payloadMessage(MSG_REMOTE_EXEC_RESPONSE,
                                        encipher(current, HubAdministration::record(*result, request.callback,
                                                                                    request.context))));
        }
    }

    void onSetAdminPassword(const uint8_t* message)
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Deciphered under the old password, the one the client still uses for this message. Bytes
        // after the zero are ignored; a text without one counts as unreadable and leaves the
        // password as it was.
        const std::vector<uint8_t> plain = decipher(password, payloadOf(message));
        // The new password ends at its zero byte.
        const auto end = std::find(plain.begin(), plain.end(), 0);
        if (plain.empty() || end == plain.end()) {
            ++unreadable;
        } else {
            password.assign(plain.begin(), end);
            passwordChanges.push_back(password);
        }
        changed.notify_all();
    }

    // The three lengths must account for the plain text exactly: "ls", "cb" and an empty context
    // need 12 + 2 + 2 + 0 = 16 bytes. Their 64-bit type keeps the sum of three 32-bit values from
    // wrapping round to a matching size. out is written on success only.
    static bool parse(const std::vector<uint8_t>& plain, AdminRequest& out)
    {
        if (plain.size() < 12)
            return false;
        uint64_t lengths[3];
        for (int i = 0; i < 3; ++i)
            lengths[i] = getU32(plain.data() + 4 * i);
        if (12 + lengths[0] + lengths[1] + lengths[2] != plain.size())
            return false;
        const char* at = reinterpret_cast<const char*>(plain.data()) + 12;
        out.command.assign(at, lengths[0]);
        out.callback.assign(at + lengths[0], lengths[1]);
        out.context.assign(at + lengths[0] + lengths[1], lengths[2]);
        return true;
    }
};

HubAdministration::HubAdministration(HubSimulator& hub) : state(std::make_shared<State>())
{
    hub.setHandler(MSG_REQUEST_SERVER_ADMIN,
                   [shared = state](HubSession& session, const uint8_t*) { shared->onRequestServerAdmin(session); });
    hub.setHandler(MSG_REMOTE_EXEC_REQUEST, [shared = state](HubSession& session, const uint8_t* message) {
        shared->onRemoteExecRequest(session, message);
    });
    hub.setHandler(MSG_SET_ADMIN_PASSWORD,
                   [shared = state](HubSession&, const uint8_t* message) { shared->onSetAdminPassword(message); });
}

HubAdministration::~HubAdministration() = default;

void HubAdministration::setPassword(const std::string& password)
{
    std::lock_guard<std::mutex> lock(state->mutex);
    state->password = password;
}

std::string HubAdministration::password() const
{
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->password;
}

void HubAdministration::setDescription(const std::string& text)
{
    std::lock_guard<std::mutex> lock(state->mutex);
    state->description = text;
    // Raw bytes would otherwise still win over the new text in dialogBytes().
    state->rawDescription.reset();
}

void HubAdministration::setRawDescription(std::vector<uint8_t> bytes)
{
    std::lock_guard<std::mutex> lock(state->mutex);
    state->rawDescription = std::move(bytes);
}

void HubAdministration::setAnswer(Answer answer)
{
    std::lock_guard<std::mutex> lock(state->mutex);
    state->answer = std::move(answer);
}

std::vector<AdminRequest> HubAdministration::requests() const
{
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->requests;
}

// Counts requests since construction, not since the call, so it returns true at once if enough
// have come already, and false when the time runs out.
bool HubAdministration::waitForRequests(size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(state->mutex);
    return state->changed.wait_for(lock, timeout, [&] { return state->requests.size() >= count; });
}

std::vector<std::string> HubAdministration::passwordChanges() const
{
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->passwordChanges;
}

bool HubAdministration::waitForPasswordChanges(size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(state->mutex);
    return state->changed.wait_for(lock, timeout, [&] { return state->passwordChanges.size() >= count; });
}

size_t HubAdministration::unreadableRequests() const
{
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->unreadable;
}

size_t HubAdministration::dialogRequests() const
{
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->dialogRequests;
}

void HubAdministration::sendDialog(HubSession& session) const
{
    session.send(payloadMessage(MSG_START_SERVER_ADMIN, state->dialogBytes()));
}

void HubAdministration::sendAnswer(HubSession& session, const std::string& result, const std::string& callback,
                                   const std::string& context, const std::optional<std::string>& password) const
{
    // The parameter hides the member function of the same name, hence this->. The mutex is
    // released again before the send.
    const std::string key = password ? *password : this->password();
    session.send(payloadMessage(MSG_REMOTE_EXEC_RESPONSE, encipher(key, record(result, callback, context))));
}

void HubAdministration::sendRawAnswer(HubSession& session, const std::vector<uint8_t>& bytes)
{
    session.send(payloadMessage(MSG_REMOTE_EXEC_RESPONSE, bytes));
}

// The length counts characters but the content is bytes. UTF-8 continuation bytes (10xxxxxx) are
// not counted, so "secret" gives 6 bytes and two zeros, while nine two-byte letters, 18 bytes in
// all, give a 9-byte key that ends in the middle of the fifth letter.
std::vector<uint8_t> HubAdministration::keyOf(const std::string& password)
{
    size_t characters = 0;
    for (const char c : password) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
            ++characters;
    }
    std::vector<uint8_t> key(std::max<size_t>(8, characters), 0);
    std::copy_n(password.begin(), std::min(key.size(), password.size()), key.begin());
    return key;
}

std::vector<uint8_t> HubAdministration::encipher(const std::string& password, const std::vector<uint8_t>& plain)
{
    return crypt(MBEDTLS_BLOWFISH_ENCRYPT, password, plain);
}

std::vector<uint8_t> HubAdministration::decipher(const std::string& password, const std::vector<uint8_t>& enciphered)
{
    return crypt(MBEDTLS_BLOWFISH_DECRYPT, password, enciphered);
}

std::vector<uint8_t> HubAdministration::record(const std::string& first, const std::string& second,
                                               const std::string& third)
{
    std::vector<uint8_t> out(12);
    putU32(out.data(), static_cast<uint32_t>(first.size()));
    putU32(out.data() + 4, static_cast<uint32_t>(second.size()));
    putU32(out.data() + 8, static_cast<uint32_t>(third.size()));
    out.insert(out.end(), first.begin(), first.end());
    out.insert(out.end(), second.begin(), second.end());
    out.insert(out.end(), third.begin(), third.end());
    return out;
}

} // namespace hubsim

// Requests to the hub, its answers, and the administrator password.
#include "connection/Message.h"
#include "foundation/Helpers.h"
#include "foundation/Payloads.h"
#include "foundation/ThreadEvents.h"
#include "script/Engine.h"
#include "serveradmin/AdminRecords.h"
#include "serveradmin/AdminText.h"
#include "serveradmin/ServerAdminController.h"

#include <wx/app.h>

#include <stdexcept>

using namespace serveradmin;

uint64_t ServerAdminController::maxRequestBytes()
{
    // What the connection sends as one message; larger ones it would drop.
    return kMaxMessageSize - kMessageHeaderSize;
}

// The checks stand in this order for a reason: buildRequestRecord needs lengths that fit 32 bits,
// so the size is tested before a byte is copied, and the memory is charged before it is taken.
// Either step leaves by exception with nothing queued.
void ServerAdminController::remoteExec(const std::string& command, const std::string& callback,
                                       const std::string& context)
{
    const uint64_t size = requestRecordSize(command, callback, context);
    if (size > maxRequestBytes()) {
        throw std::runtime_error("RemoteExec: a request of " + std::to_string(size) +
                                 " bytes is larger than a hub connection carries (" +
                                 std::to_string(maxRequestBytes()) + " bytes); nothing was sent");
    }
    // The queued request lives until the main loop sends it: a script that
    // queues without end must meet its memory limit, not take all memory.
    if (engine)
        engine->chargeMemory(size);
    Bytes record = buildRequestRecord(command, callback, context);
    queueEnciphered(EVT_REMOTE_EXEC_REQUEST, record, "RemoteExec");
    wipe(record);
}

void ServerAdminController::setAdminPassword(const std::string& newPassword)
{
    // The hub and this dialog would each hold another password, and every
    // later exchange would be unreadable.
    const std::string problem = newPasswordProblem(newPassword);
    if (!problem.empty())
        throw std::runtime_error("SetAdminPassword: the new password cannot be used, " + problem +
                                 "; nothing was sent");
    Bytes record = buildPasswordRecord(newPassword);
    // queueEnciphered takes its key from adminPassword, so this request still goes out under the
    // old password, the one the hub knows. Only then is the member replaced; an exception here
    // leaves the old password in force.
    queueEnciphered(EVT_SET_ADMIN_PASSWORD, record, "SetAdminPassword");
    wipe(record);
    adminPassword = fromUtf8(newPassword);
}

std::string ServerAdminController::getAdminPassword() const
{
    return toLocale(adminPassword);
}

// Enciphers plain under the current password and posts the result with this dialog's connection
// number. It throws instead of posting anything half done; what names the script function in that
// message.
void ServerAdminController::queueEnciphered(int id, const Bytes& plain, const char* what)
{
    const AdminKey key(adminPassword.utf8_string());
    // CFB adds no padding, so the result is as long as the plain record: a command of 2 bytes
    // without callback or context makes 12 + 2 = 14 bytes in both forms.
    Bytes enciphered(plain.size());
    // The key is tested first, so that the cipher is not called with one it refuses, such as the
    // 57 bytes of a password of 57 characters.
    if (!key.usable() ||
        !blowfishCfbEncrypt(key.data(), key.size(), plain.data(), enciphered.data(), static_cast<int>(plain.size())))
        throw std::runtime_error(std::string(what) + ": the request could not be enciphered; nothing was sent");
    EncryptedRequest request;
    if (!request.assign(enciphered.data(), static_cast<int32_t>(enciphered.size())))
        throw std::bad_alloc();
    request.connectionId = connectionId;
    postPayloadEvent(id, request);
}

void ServerAdminController::bindRemoteExecResponse()
{
    // A second Bind would run the handler twice for each answer, and with it the script's
    // callback; the flag makes repeated calls harmless.
    if (answersBound || wxTheApp == nullptr)
        return;
    wxTheApp->Bind(wxEVT_THREAD, &ServerAdminController::handleRemoteExecResponse, this, EVT_REMOTE_EXEC_RESPONSE);
    answersBound = true;
}

void ServerAdminController::unbindRemoteExecResponse()
{
    if (!answersBound)
        return;
    // Unbind finds its entry by event type, method, object and id, so these must stay the same as
    // in bindRemoteExecResponse.
    if (wxTheApp != nullptr)
        wxTheApp->Unbind(wxEVT_THREAD, &ServerAdminController::handleRemoteExecResponse, this,
                         EVT_REMOTE_EXEC_RESPONSE);
    answersBound = false;
}

// An answer passes the connection test, deciphering and parsing before its callback text reaches
// the engine. Exceptions from the callback end in the log and do not reach the event loop.
void ServerAdminController::handleRemoteExecResponse(wxThreadEvent& event)
{
    // The protocol handler puts its connection into the event: another hub's
    // answer would run its callback text here, maybe under a shared password.
    if (event.GetInt() != connectionId) {
        adminLog(wxLOG_Warning, "handleRemoteExecResponse",
                 wxString::Format("An administration answer from connection %d is not for the dialog of %s "
                                  "(connection %d); dropped",
                                  event.GetInt(), serverName, connectionId));
        return;
    }
    RemoteExecResponse response;
    if (!engine || !readPayload(event, response))
        return;

    AnswerRecord record;
    {
        // The payload's size is signed; a negative one becomes 0 here and is then dropped as too
        // short, where a plain cast would make it huge.
        const size_t size = response.size > 0 ? static_cast<size_t>(response.size) : 0;
        Bytes plain;
        std::string reason;
        bool read = false;
        if (size < 12 || response.data == nullptr) {
            reason = "shorter than its 12-byte head";
        } else {
            const AdminKey key(adminPassword.utf8_string());
            plain.resize(size);
            // Deciphering under another password still succeeds and gives noise. What can reveal
            // it is parseAnswerRecord, when the lengths in the head reach beyond the end, hence
            // the wording of the log record.
            if (!key.usable() ||
                !blowfishCfbDecrypt(key.data(), key.size(), response.data, plain.data(), static_cast<int>(size)))
                reason = "it could not be deciphered";
            else
                read = parseAnswerRecord(plain.data(), plain.size(), record, reason);
        }
        // Stands before the early return, so that the deciphered bytes are wiped for a damaged
        // answer too.
        wipe(plain);
        if (!read) {
            adminLog(wxLOG_Warning, "handleRemoteExecResponse",
                     wxString::Format("An administration answer of %d bytes from %s is damaged or enciphered "
                                      "under another password (%s); dropped",
                                      static_cast<int>(response.size), serverName, reason));
            return;
        }
    }

    const std::string callback = toLocale(fromLocale(record.callback));
    // A request made without a callback wants no answer, and a callback the locale cannot convert
    // also comes out empty here.
    if (callback.empty())
        return;
    const std::string result = toLocale(fromLocale(record.result));
    const std::string context = toLocale(fromLocale(record.context));
    try {
        // The number of arguments follows the context: after RemoteExec(command, callback) the
        // callback is called with the result alone, and with a context that is not empty it must
        // take both result and context.
        if (context.empty())
            engine->evalFunction<void(const std::string&)>(callback, "__EVAL__")(result);
        else
            engine->evalFunction<void(const std::string&, const std::string&)>(callback, "__EVAL__")(result,
                                                                                                     context);
    } catch (const std::exception& e) {
        adminLog(wxLOG_Error, "handleRemoteExecResponse",
                 wxString::Format("handleRemoteExecResponse script failed, %s", readable(e.what())));
    }
}

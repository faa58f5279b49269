#include "connection/PasswordPrompt.h"

#include "foundation/ThreadEvents.h"

#include <wx/thread.h>

#include <mutex>
#include <set>

namespace {

// Requests whose askers still wait, by request id (never reused, unlike the
// stack addresses of the rendezvous objects). An answer touches a request
// only while it is registered here, under this lock; the asker unregisters
// under the same lock before its objects die.
std::mutex registryMutex;
std::set<uint64_t> liveRequests;
uint64_t lastRequestId = 0;

} // namespace

bool askCertificatePassword(const wxString& prompt, const std::function<bool()>& cancelled, wxString& typed)
{
    wxMutex mutex;
    wxCondition condition(mutex);
    bool done = false;
    wxString result;

    GetPasswordPayload request;
    request.prompt = prompt;
    request.mutex = &mutex;
    request.condition = &condition;
    request.done = &done;
    request.result = &result;
    {
        std::lock_guard<std::mutex> lock(registryMutex);
        request.requestId = ++lastRequestId;
        liveRequests.insert(request.requestId);
    }
    postPayloadEvent(EVT_GET_CERTIFICATE_PASSWORD, request);

    bool answered = false;
    {
        wxMutexLocker lock(mutex);
        while (!done && !cancelled())
            condition.WaitTimeout(100);
        answered = done;
        if (answered)
            typed = result;
    }
    std::lock_guard<std::mutex> lock(registryMutex);
    liveRequests.erase(request.requestId);
    return answered;
}

void answerCertificatePassword(const GetPasswordPayload& request, const wxString* typed)
{
    std::lock_guard<std::mutex> lock(registryMutex);
    if (liveRequests.count(request.requestId) == 0)
        return; // the asker has given up
    wxMutexLocker answerLock(*request.mutex);
    if (typed != nullptr)
        *request.result = *typed;
    *request.done = true;
    request.condition->Signal();
}

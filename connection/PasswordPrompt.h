#pragma once
// The certificate-password question that a transport thread puts to the
// main thread (EVT_GET_CERTIFICATE_PASSWORD with a GetPasswordPayload).
// The asking thread owns the rendezvous objects the payload points to; it
// may give up (its connection is closed, its lookup stopped) before anyone
// answers, so answers go through answerCertificatePassword, which ignores a
// request whose asker has left instead of writing into freed memory or into
// a later question whose objects got the same addresses (requests are told
// apart by GetPasswordPayload::requestId).
#include "foundation/Payloads.h"

#include <functional>

// Worker threads only. Queues the question and waits until the main thread
// answers (true: typed holds the answer, empty when the user cancelled) or
// cancelled() becomes true (false; polled ten times a second). Never call it
// on the main thread.
bool askCertificatePassword(const wxString& prompt, const std::function<bool()>& cancelled, wxString& typed);

// Main thread, by the handler of EVT_GET_CERTIFICATE_PASSWORD. typed is the
// user's text, or null when the user cancelled. A late answer is ignored.
void answerCertificatePassword(const GetPasswordPayload& request, const wxString* typed);

#pragma once
// Where the main window hands over a hub's administration dialog. The
// administration itself (deciphering the description, its script, the
// requests to the hub) is a subsystem of its own that provides the runner;
// until it does, the runner only records that a dialog arrived. Main thread
// only.
#include "foundation/Payloads.h"

#include <functional>

class wxWindow;

// Runs the administration dialog of payload (the description as the hub
// sent it, still enciphered) modally with parent as its parent; returns when
// it has ended. The payload stays the caller's.
using ServerAdminRunner = std::function<void(wxWindow* parent, const StartServerAdminPayload& payload)>;

void runServerAdministration(wxWindow* parent, const StartServerAdminPayload& payload);

// Installs another runner (tests); an empty one restores the default. Gives
// back the runner it replaced.
ServerAdminRunner replaceServerAdminRunner(ServerAdminRunner runner);

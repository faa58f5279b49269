#pragma once
// How long a test waits for a step of the machine's own: an X server, a
// process, a thread or a window coming up, a server making a path again. It
// bounds nothing that the product promises: a loaded machine may take many
// seconds over such a step, and a wait for it ends as soon as it is done.
#include <chrono>

constexpr std::chrono::seconds machinePatience{60};

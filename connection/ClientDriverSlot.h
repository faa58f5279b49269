#pragma once
// Where the one client driver of the process is kept. The engine sets it on
// the main thread after the driver is bound to the local USB stack (and
// clears it when that fails); connections and protocol handlers read it on
// their own threads at each use. Null: no driver, a message for it is freed.
#include <atomic>

class ClientDriver;

using ClientDriverSlot = std::atomic<ClientDriver*>;

#pragma once
// Starting a thread can fail (no memory for its stack, a process limit):
// that must fail what needed the thread, never end the process with an
// exception nobody catches.
#include <string>
#include <system_error>
#include <thread>
#include <utility>

// Starts a thread running args into out; false, with the system's reason in
// failure, when none could be had (out is then left as it was).
template <class... Args>
bool tryStartThread(std::thread& out, std::string& failure, Args&&... args)
{
    try {
        out = std::thread(std::forward<Args>(args)...);
        return true;
    } catch (const std::system_error& error) {
        failure = error.what();
        return false;
    }
}

#pragma once
// Following qxcl from outside, for the tests that run it as a program: a
// condition polled until it holds, and a question over its IPC link.
#include <chrono>
#include <functional>
#include <string>

// Polls condition every 20 ms until it holds (true) or timeout passes
// (false). A poll may cost the program an IPC exchange, hence a slower pace
// than waitUntil's (EventPump.h).
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

// Asks the running instance, as the command line does: its answer, or
// "(no answer: <error>)" when the exchange failed.
std::string ask(const std::string& request);

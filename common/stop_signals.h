// Turns the platform's "please stop" signals (SIGINT, SIGTERM; Ctrl+C on a
// Windows console) into a call of an ordinary function on an ordinary thread.
#pragma once

#include <functional>

namespace keyferry {

// REQUIRES: called once, before the program starts any other thread (on
// POSIX the signals are blocked in the calling thread and every thread it
// starts later, and received on a thread of their own). `on_stop` runs on
// that thread, for each signal received.
bool CallOnStopSignals(std::function<void()> on_stop);

}  // namespace keyferry

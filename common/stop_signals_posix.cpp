// SIGINT and SIGTERM, received by sigwait on a thread of their own: the stop
// action then runs as ordinary code (locks, allocation, joins), which a signal
// handler could not do.

#include "common/stop_signals.h"

#include <pthread.h>
#include <signal.h>

#include <system_error>
#include <thread>
#include <utility>

namespace keyferry {

bool CallOnStopSignals(std::function<void()> on_stop) {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Blocked here, and so in every thread started from here later: a pending
  // stop signal then waits for sigwait instead of killing the process or
  // interrupting whichever thread the kernel picks.
  sigset_t old_mask;
  if (pthread_sigmask(SIG_BLOCK, &stop_signals, &old_mask) != 0) return false;
  try {
    std::thread([stop_signals, on_stop = std::move(on_stop)] {
      for (;;) {
        int signal_number = 0;
        if (sigwait(&stop_signals, &signal_number) == 0) on_stop();
      }
    }).detach();
  } catch (const std::system_error&) {
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    return false;
  }
  return true;
}

}  // namespace keyferry

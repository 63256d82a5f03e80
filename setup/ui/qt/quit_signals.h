// SIGINT and SIGTERM, delivered to the Qt event loop: the handler only
// writes a byte to a socket pair, and a QSocketNotifier on the other end
// runs the callback on the GUI thread, where any Qt call is allowed.
#pragma once

#include <signal.h>

#include <functional>
#include <memory>
#include <string>

class QSocketNotifier;

namespace keyferry {

class QuitSignals {
 public:
  // Installs the handlers; the previous ones come back with the destructor.
  // One instance at a time; REQUIRES: a QCoreApplication exists. `onSignal`
  // gets the signal number. Null with *error when the socket pair or a
  // handler cannot be had.
  static std::unique_ptr<QuitSignals> Install(std::function<void(int)> onSignal,
                                              std::string* error);
  ~QuitSignals();
  QuitSignals(const QuitSignals&) = delete;
  QuitSignals& operator=(const QuitSignals&) = delete;

 private:
  QuitSignals() = default;
  void Drain();

  std::function<void(int)> onSignal_;
  int fds_[2] = {-1, -1};  // [0] read by the notifier, [1] written by the handler
  std::unique_ptr<QSocketNotifier> notifier_;
  struct sigaction previousInt_ {};
  struct sigaction previousTerm_ {};
};

}  // namespace keyferry

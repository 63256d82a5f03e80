// Turns the platform's "please stop" signals (SIGINT, SIGTERM, and SIGHUP
// when the terminal closes, unless started with nohup; Ctrl+C on a Windows
// console) into a call of an ordinary function on an ordinary thread, and
// keeps a reader that went away (a closed pipe on standard output) from
// ending the program.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace keyferry {

// The thread that hears the stop signals, for as long as this object lives.
class StopSignals {
 public:
  // REQUIRES: called before the program starts any other thread (on POSIX
  // the signals are blocked in the calling thread and every thread it starts
  // later, and received on a thread of their own). `on_stop` runs on that
  // thread, once for each signal received. Null with *error when the
  // signals cannot be taken over.
  static std::unique_ptr<StopSignals> Start(std::function<void()> on_stop, std::string* error);

  // Ends the thread. Once this returns, `on_stop` is neither running nor
  // called again, so what it touches may be destroyed next. A stop signal
  // arriving later stays blocked and pending, and ends nothing.
  virtual ~StopSignals() = default;

 protected:
  StopSignals() = default;
};

// Makes writing to a pipe or socket whose reader has gone fail with an error
// instead of ending the process (SIGPIPE on POSIX). Output to such a reader
// is then lost, and the program goes on.
void IgnoreBrokenPipes();

}  // namespace keyferry

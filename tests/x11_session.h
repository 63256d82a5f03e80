// What the X11 end-to-end tests and the typing benchmark share: child
// processes with a readable stdout, a private X server (Xvfb) and the key
// sink client (x11_key_sink.cpp) that has the focus on it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace keyferry::testing {

// True when `program` is an executable file on PATH.
bool IsOnPath(const std::string& program);

// Why a test that starts a server on the scanner's own port (7757) with an
// X display cannot run here ("port 7757 is in use…", "Xvfb is not
// installed"), or empty when it can.
std::string WhyNoScannerPortSession();

// A child process, ended (SIGTERM, then SIGKILL after a grace time) and
// reaped by the destructor unless it has ended already.
class ChildProcess {
 public:
  // Starts argv[0] (a path, or a name looked up on PATH) with the current
  // environment plus `extra_env` ("NAME=value" entries, replacing the same
  // names). With `capture_stdout` its stdout is a pipe that ReadLine reads;
  // otherwise it goes to /dev/null. Its stderr is ours.
  static std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& argv,
                                             const std::vector<std::string>& extra_env,
                                             bool capture_stdout, std::string* error);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Reads one line of the child's stdout, without the '\n'. False when no
  // whole line came within `timeout` (what came so far stays buffered) or
  // the child closed its stdout.
  bool ReadLine(std::string* line, std::chrono::milliseconds timeout);

  // Sends SIGTERM and waits up to `timeout` for the end. True with
  // *exit_status (as waitpid gives it) when the child ended.
  bool Stop(std::chrono::milliseconds timeout, int* exit_status);

  // Waits up to `timeout` for the child to end by itself.
  bool WaitFor(std::chrono::milliseconds timeout, int* exit_status);

  pid_t pid() const { return pid_; }

 private:
  ChildProcess(pid_t pid, int stdout_fd) : pid_(pid), stdout_fd_(stdout_fd) {}

  pid_t pid_;
  int stdout_fd_;  // -1 without capture
  bool reaped_ = false;
  std::string buffered_;
};

// An Xvfb server on a display number it picks itself, with one 1024x768
// screen and no TCP listener; stopped by the destructor.
class Xvfb {
 public:
  static std::unique_ptr<Xvfb> Start(std::string* error);
  const std::string& display() const { return display_; }  // ":N"

 private:
  Xvfb(std::unique_ptr<ChildProcess> process, std::string display)
      : process_(std::move(process)), display_(std::move(display)) {}

  std::unique_ptr<ChildProcess> process_;
  std::string display_;
};

// Sets the keyboard layout of `display` ("de", "fr", "us,ru"…) with
// setxkbmap (Debian package x11-xkb-utils). The Xvfb above keeps it after
// setxkbmap disconnects (-noreset). False with *error when setxkbmap is
// missing or fails.
bool SetKeyboardLayout(const std::string& display, const std::string& layout,
                       std::string* error);

// Starts the key sink at `sink_path` on `display` (x11_key_sink, or
// qt_key_sink with `extra_args` such as {"--busy-ms", "10"}) and waits until
// it has the focus.
std::unique_ptr<ChildProcess> StartKeySink(const std::string& sink_path,
                                           const std::string& display, std::string* error,
                                           const std::vector<std::string>& extra_args = {});

}  // namespace keyferry::testing

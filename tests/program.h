// A program under test, started with its stdout and stderr going to files
// that the test reads afterwards.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace keyferry::testing {

std::string ReadFile(const std::filesystem::path& path);

// A free port for a server's --port, outside the kernel's range of
// ephemeral ports: a port the kernel gives a client connection (any test's,
// from any loopback address) stays taken for every address while the
// connection is open or lingers in TIME_WAIT, so that a server listening on
// all addresses could not bind it. Tested by binding it as the server does
// (all addresses, SO_REUSEADDR). 0 when none is found; another program may
// still take it before the server binds it.
std::uint16_t FreeServerPort();

class Program {
 public:
  // Starts argv[0] (a path) with the current environment; stdin is
  // /dev/null, stdout and stderr go to DIR/NAME.out and DIR/NAME.err.
  Program(const std::vector<std::string>& argv, const std::filesystem::path& dir,
          const std::string& name);
  ~Program();  // kills the program if it still runs
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // The exit status (128 + signal when killed), or -1 when it has not
  // ended within `timeout`.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void Signal(int sig);
  std::string out() const { return ReadFile(out_); }
  std::string err() const { return ReadFile(err_); }
  pid_t pid() const { return pid_; }

 private:
  std::filesystem::path out_, err_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
};

}  // namespace keyferry::testing

// A program under test, started with its stdout and stderr going to files
// that the test reads afterwards.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace keyferry::testing {

std::string ReadFile(const std::filesystem::path& path);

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

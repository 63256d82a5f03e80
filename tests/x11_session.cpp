/*
 * Starts and supervises the child processes an X11 session needs: a virtual X server, a keyboard
 * layout change and the window that reports typed keys. Xvfb::Start comes first, since the display
 * name it builds is what SetKeyboardLayout and StartKeySink take. All three go through
 * ChildProcess::Start, whose object owns the process and its output pipe, and ends both when it is
 * destroyed. Failure is reported as null or false with the reason in *error, and a child already
 * started is stopped on the way out.
 */
#include "tests/x11_session.h"

#include "common/socket.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

extern char** environ;

namespace keyferry::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative timeout as "wait for ever". Fractions are cut off:
// 0.4 ms left gives 0.
int MillisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Entries of `extra` win over inherited ones of the same name: with "DISPLAY=:5" in `extra`, an
// inherited "DISPLAY=:0" is left out, so the child sees one value.
std::vector<std::string> MergedEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> result(extra);
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const std::string name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const std::string& e : extra) replaced = replaced || e.substr(0, e.find('=')) == name;
    if (!replaced) result.push_back(text);
  }
  return result;
}

// The pointers lead into `strings`, which must outlive the result and stay unchanged. The closing
// null is how exec finds the end.
std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (std::string& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

// Call it straight after the failed call, before another one changes errno.
std::string ErrnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

// An empty result means the session can run. The port is tested by listening on it, and released
// at once for the session's own use.
std::string WhyNoScannerPortSession() {
  int error = 0;
  SocketHandle probe = ListenTcp4(7757, 1, &error);
  if (probe == kInvalidSocket) return "port 7757 is in use on this machine";
  CloseSocket(probe);
  if (!IsOnPath("Xvfb")) return "Xvfb is not installed";
  return "";
}

bool IsOnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(start, end - start) + "/" + program;
    // With "/usr/bin:/bin" (13 characters) the entries end at 8 and 13; `start` then becomes 14
    // and the loop stops.
    if (access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

std::unique_ptr<ChildProcess> ChildProcess::Start(const std::vector<std::string>& argv,
                                                  const std::vector<std::string>& extra_env,
                                                  bool capture_stdout, std::string* error) {
  // Everything the child needs is built before fork: after it, only
  // async-signal-safe calls.
  std::vector<std::string> args(argv);
  std::vector<std::string> env = MergedEnvironment(extra_env);
  std::vector<char*> c_args = CStrings(args);
  std::vector<char*> c_env = CStrings(env);
  int out[2] = {-1, -1};
  // Close-on-exec keeps the pipe out of children started later; one holding the write end would
  // keep ReadLine from seeing the end of output. The dup2 copy on the child's stdout does not
  // carry the flag.
  if (capture_stdout && pipe2(out, O_CLOEXEC) != 0) {
    *error = ErrnoText("pipe");
    return nullptr;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    *error = ErrnoText("fork");
    return nullptr;
  }
  if (pid == 0) {
    int target = capture_stdout ? out[1] : open("/dev/null", O_WRONLY);
    if (target >= 0) dup2(target, STDOUT_FILENO);
    execvpe(c_args[0], c_args.data(), c_env.data());
    // A failed exec shows only as exit status 127, since Start has already succeeded in the
    // parent. _exit leaves the stdio buffers copied from the parent unflushed.
    _exit(127);
  }
  if (capture_stdout) close(out[1]);
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid, capture_stdout ? out[0] : -1));
}

// SIGTERM gets five seconds, then SIGKILL, after which the wait can block. Either way no zombie
// stays behind.
ChildProcess::~ChildProcess() {
  int status = 0;
  if (!reaped_ && !Stop(std::chrono::seconds(5), &status)) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  if (stdout_fd_ >= 0) close(stdout_fd_);
}

// Returns one line without its '\n' and keeps the rest for the next call: "ready\nab" gives
// "ready" and leaves "ab". False means timeout, end of output or stdout not captured.
bool ChildProcess::ReadLine(std::string* line, std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    const std::size_t end = buffered_.find('\n');
    if (end != std::string::npos) {
      *line = buffered_.substr(0, end);
      buffered_.erase(0, end + 1);
      return true;
    }
    if (stdout_fd_ < 0) return false;
    pollfd pfd{stdout_fd_, POLLIN, 0};
    const int ready = poll(&pfd, 1, MillisecondsLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char chunk[65536];
    const ssize_t n = read(stdout_fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffered_.append(chunk, static_cast<std::size_t>(n));
  }
}

bool ChildProcess::Stop(std::chrono::milliseconds timeout, int* exit_status) {
  // Once reaped, the pid may belong to another process, so no signal is sent; *exit_status is left
  // untouched.
  if (reaped_) return true;
  kill(pid_, SIGTERM);
  return WaitFor(timeout, exit_status);
}

bool ChildProcess::WaitFor(std::chrono::milliseconds timeout, int* exit_status) {
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    const pid_t done = waitpid(pid_, exit_status, WNOHANG);
    if (done == pid_ || (done < 0 && errno != EINTR)) {
      reaped_ = true;
      return true;
    }
    // Checked after waitpid, so even a zero timeout looks once.
    if (Clock::now() >= deadline) return false;
    usleep(10 * 1000);
  }
}

std::unique_ptr<Xvfb> Xvfb::Start(std::string* error) {
  // -displayfd makes Xvfb pick a free display number and write it to the
  // descriptor once it accepts connections: no guessing, no race with other
  // servers started in parallel.
  int number_pipe[2];
  if (pipe(number_pipe) != 0) {
    *error = ErrnoText("pipe");
    return nullptr;
  }
  // Only the read end closes at exec: Xvfb must inherit the write end, whose number is in its
  // arguments.
  fcntl(number_pipe[0], F_SETFD, FD_CLOEXEC);
  const std::vector<std::string> argv = {
      "Xvfb", "-displayfd", std::to_string(number_pipe[1]), "-screen", "0", "1024x768x24",
      "-nolisten", "tcp", "-noreset"};
  // Xvfb's complaints about fonts and keymaps would bury the test output.
  const int saved_stderr = dup(STDERR_FILENO);
  const int null_fd = open("/dev/null", O_WRONLY);
  dup2(null_fd, STDERR_FILENO);
  std::unique_ptr<ChildProcess> process = ChildProcess::Start(argv, {}, false, error);
  dup2(saved_stderr, STDERR_FILENO);
  close(saved_stderr);
  close(null_fd);
  // With this copy closed, an Xvfb that dies early ends the read below at once instead of after 20
  // seconds.
  close(number_pipe[1]);
  if (process == nullptr) {
    close(number_pipe[0]);
    return nullptr;
  }
  std::string number;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(20);
  for (;;) {
    pollfd pfd{number_pipe[0], POLLIN, 0};
    if (poll(&pfd, 1, MillisecondsLeft(deadline)) <= 0) break;
    char c;
    // The number ends at the newline: "99\n" gives the display ":99".
    if (read(number_pipe[0], &c, 1) != 1 || c == '\n') break;
    number += c;
  }
  close(number_pipe[0]);
  if (number.empty()) {
    *error = "Xvfb did not report a display number (did it fail to start?)";
    return nullptr;
  }
  return std::unique_ptr<Xvfb>(new Xvfb(std::move(process), ":" + number));
}

bool SetKeyboardLayout(const std::string& display, const std::string& layout,
                       std::string* error) {
  if (!IsOnPath("setxkbmap")) {
    *error = "setxkbmap is not installed (Debian package x11-xkb-utils)";
    return false;
  }
  std::unique_ptr<ChildProcess> setxkbmap =
      ChildProcess::Start({"setxkbmap", "-display", display, layout}, {}, false, error);
  if (setxkbmap == nullptr) return false;
  int status = 0;
  if (!setxkbmap->WaitFor(std::chrono::seconds(20), &status) || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    *error = "setxkbmap " + layout + " failed on " + display;
    return false;
  }
  return true;
}

std::unique_ptr<ChildProcess> StartKeySink(const std::string& sink_path,
                                           const std::string& display, std::string* error,
                                           const std::vector<std::string>& extra_args) {
  std::vector<std::string> argv = {sink_path, display};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  std::unique_ptr<ChildProcess> sink = ChildProcess::Start(argv, {}, true, error);
  if (sink == nullptr) return nullptr;
  std::string line;
  // Waiting for "ready" matters because the sink drops keys pressed before it has the focus.
  if (!sink->ReadLine(&line, std::chrono::seconds(20)) || line != "ready") {
    *error = "the key sink did not take the focus (got \"" + line + "\")";
    return nullptr;
  }
  return sink;
}

}  // namespace keyferry::testing

/*
 * Picks a port for a server and runs a program as a child process with its output in files. The
 * constructor forks; Wait polls for the end and keeps the status; the destructor kills and reaps a
 * child that Wait has not seen end, so that none is left behind.
 */
#include "tests/program.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

namespace keyferry::testing {

std::uint16_t FreeServerPort() {
  // These stay in force if the file cannot be opened. With them the spans are 10000 to 32767 and
  // 61000 to 65535.
  long low = 32768, high = 60999;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  // Ports outside [low, high]: below it from 10000, or above it.
  std::vector<std::pair<long, long>> spans;
  if (low - 1 >= 10000 + 100) spans.emplace_back(10000, low - 1);
  if (high + 1 + 100 <= 65535) spans.emplace_back(high + 1, 65535);
  if (spans.empty()) spans.emplace_back(1024, 65535);
  static std::uint64_t seed =
      static_cast<std::uint64_t>(getpid()) * 0x9E3779B97F4A7C15ull ^
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Wraps modulo 2^64; the low bits of such a generator repeat soon, so the shifts below take
    // higher ones.
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    const auto& [from, to] = spans[(seed >> 33) % spans.size()];
    const auto port =
        static_cast<std::uint16_t>(from + static_cast<long>((seed >> 17) % (to - from + 1)));
    // Bound as the server binds it: all addresses, SO_REUSEADDR.
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return 0;
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    const bool free = bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // The socket never listened, so closing it frees the port at once.
    close(s);
    if (free) return port;
  }
  return 0;
}

// A missing file reads as an empty string.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

Program::Program(const std::vector<std::string>& argv, const std::filesystem::path& dir,
                 const std::string& name)
    : out_(dir / (name + ".out")), err_(dir / (name + ".err")) {
  // Everything the child needs is made before the fork.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const std::string out = out_.string(), err = err_.string();
  pid_ = fork();
  if (pid_ == 0) {
    // The program starts as from a shell: default signal actions and
    // nothing blocked, whatever the test runner set for itself.
    sigset_t none;
    // A signal mask and ignored signals outlast execv, so both are reset here.
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGTERM}) signal(sig, SIG_DFL);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(o, 1);
    dup2(e, 2);
    for (int fd : {o, e, in}) {
      if (fd > 2) close(fd);
    }
    execv(args[0], args.data());
    // Leaves without running the parent's exit handlers or flushing its buffers; Wait then returns
    // 127.
    _exit(127);
  }
}

Program::~Program() {
  // Once reaped, the process ID may belong to another process.
  if (pid_ > 0 && !exited_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

int Program::Wait(std::chrono::milliseconds timeout) {
  if (exited_) return status_;
  auto until = std::chrono::steady_clock::now() + timeout;
  // Looks at least once, even with a timeout of 0.
  do {
    int raw = 0;
    if (waitpid(pid_, &raw, WNOHANG) == pid_) {
      exited_ = true;
      // Exit code 3 gives 3; a kill by SIGKILL (9) gives 137.
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (std::chrono::steady_clock::now() < until);
  return -1;
}

void Program::Signal(int sig) { kill(pid_, sig); }

}  // namespace keyferry::testing

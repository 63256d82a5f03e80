#include "tests/program.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace keyferry::testing {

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
    _exit(127);
  }
}

Program::~Program() {
  if (pid_ > 0 && !exited_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

int Program::Wait(std::chrono::milliseconds timeout) {
  if (exited_) return status_;
  auto until = std::chrono::steady_clock::now() + timeout;
  do {
    int raw = 0;
    if (waitpid(pid_, &raw, WNOHANG) == pid_) {
      exited_ = true;
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (std::chrono::steady_clock::now() < until);
  return -1;
}

void Program::Signal(int sig) { kill(pid_, sig); }

}  // namespace keyferry::testing

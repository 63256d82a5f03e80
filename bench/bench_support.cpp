/*
 * Launches and supervises server processes for the benchmarks, opens client connections to them,
 * and parses flags and prints results. A server is forked with its port already chosen, then its
 * thread count is sampled until it holds still; that idle count is the baseline from which later
 * connections are counted through /proc. OpenConnections and WaitConnectionThreads both rely on
 * this baseline, so it has to be settled before a client connects. Ending a server goes through
 * WaitExit, which reaps the child once and records that for the stop methods and the destructor.
 * Flags work in a fixed order: construct, call the getters, then Finish.
 */
#include "bench/bench_support.h"

#include "server/server_app.h"
#include "tests/program.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace keyferry::bench {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

double MillisecondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// ---------------------------------------------------------------- flags

Flags::Flags(int argc, char** argv, std::string summary)
    : program_(fs::path(argv[0]).filename().string()), summary_(std::move(summary)) {
  // Accepts both spellings: --rounds=5 is split at its first '=', while --rounds 5 takes the next
  // argument whatever it looks like, even one that begins with "--".
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      // Help is only noted here, because the lines to print do not exist until the getters have
      // registered their flags.
      help_ = true;
      continue;
    }
    if (arg.rfind("--", 0) != 0) Fail("unexpected argument '" + arg + "'");
    std::string name = arg.substr(2);
    std::string value;
    std::size_t eq = name.find('=');
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      Fail("--" + name + " needs a value");
    }
    // A flag given twice keeps its last value.
    given_[name] = value;
  }
}

// Ends the process with status 2, so callers need no path for continuing after a bad value.
void Flags::Fail(const std::string& message) {
  std::fprintf(stderr, "%s: %s (try --help)\n", program_.c_str(), message.c_str());
  std::exit(2);
}

std::string Flags::Lookup(const std::string& name, const std::string& fallback,
                          const std::string& help) {
  // Builds the variable name from the flag name: goal-p99-ms becomes KF_BENCH_GOAL_P99_MS.
  std::string env = "KF_BENCH_";
  for (char c : name) env += c == '-' ? '_' : static_cast<char>(std::toupper(c));
  helpLines_.push_back("  --" + name + "=VALUE  " + help + " [" + env + ", default " + fallback +
                       "]");
  // Registered before any value is looked up, since Finish needs to know the flag whichever source
  // supplies it.
  used_[name] = true;
  if (auto it = given_.find(name); it != given_.end()) return it->second;
  // An environment variable set to nothing counts as unset, whereas --name= on the command line
  // does pass on an empty value.
  if (const char* value = std::getenv(env.c_str()); value != nullptr && *value != '\0') {
    return value;
  }
  return fallback;
}

std::string Flags::String(const std::string& name, const std::string& fallback,
                          const std::string& help) {
  return Lookup(name, fallback, help);
}

long Flags::Int(const std::string& name, long fallback, const std::string& help) {
  // The default goes through text too, so one parser and one set of checks serve all three
  // sources.
  std::string text = Lookup(name, std::to_string(fallback), help);
  char* end = nullptr;
  // strtol reports overflow through errno and leaves it alone on success, so an old error has to
  // be cleared first.
  errno = 0;
  long value = std::strtol(text.c_str(), &end, 10);
  // Rejects text without digits, trailing characters as in 12x, values out of range, and
  // negatives.
  if (errno != 0 || end == text.c_str() || *end != '\0' || value < 0) {
    Fail("--" + name + " needs a count, not '" + text + "'");
  }
  return value;
}

double Flags::Double(const std::string& name, double fallback, const std::string& help) {
  // The default travels as text with two decimals: 100 is looked up as 100.00 and shown that way
  // in the help.
  std::string text = Lookup(name, Fixed(fallback, 2), help);
  char* end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  // Written as a negation so that NaN, which strtod accepts and which fails every comparison, is
  // refused as well.
  if (end == text.c_str() || *end != '\0' || !(value >= 0)) {
    Fail("--" + name + " needs a number, not '" + text + "'");
  }
  return value;
}

std::vector<long> Flags::IntList(const std::string& name, const std::string& fallback,
                                 const std::string& help) {
  std::string text = Lookup(name, fallback, help);
  std::vector<long> values;
  std::stringstream in(text);
  std::string part;
  // "20,200" yields 20 and 200. An empty part in the middle, as in "1,,2", is an error, but a
  // single trailing comma adds no part.
  while (std::getline(in, part, ',')) {
    char* end = nullptr;
    long value = std::strtol(part.c_str(), &end, 10);
    if (part.empty() || *end != '\0' || value < 0) {
      Fail("--" + name + " needs counts separated by commas, not '" + text + "'");
    }
    values.push_back(value);
  }
  // Reached with an empty list when the text itself is empty, for which getline delivers no part
  // at all.
  if (values.empty()) Fail("--" + name + " needs at least one count");
  return values;
}

// Call this after every getter: a flag whose getter has not run yet would be reported as unknown
// and be absent from the help. A malformed value still ends the program earlier, in its getter,
// even with --help present.
void Flags::Finish() {
  if (help_) {
    std::printf("%s: %s\n\nFlags:\n", program_.c_str(), summary_.c_str());
    for (const auto& line : helpLines_) std::printf("%s\n", line.c_str());
    std::exit(0);
  }
  for (const auto& [name, value] : given_) {
    if (!used_.count(name)) Fail("unknown flag --" + name);
  }
}

// ---------------------------------------------------------------- processes

std::string DefaultServerProgram() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  // Without /proc the bare name is left, which access() and execv() resolve against the current
  // directory, not PATH.
  if (ec) return "KeyferryServer";
  return (self.parent_path().parent_path() / "bin" / "KeyferryServer").string();
}

long RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  // A process may raise its soft limit up to the hard one without privileges. The limit is read
  // again afterwards, so the result is what is really in force even if the change was refused.
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
  }
  return static_cast<long>(limit.rlim_cur);
}

long UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The standard library call is only the fallback; it may return 0 when the count is unknown,
  // hence the lower bound of 1.
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

long ProcStatusField(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // The colon makes the match cover the whole field name. For a line such as "VmRSS: 5120 kB",
  // strtol skips the blanks, reads 5120 and stops at the unit.
  const std::string key = field + ":";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + key.size(), nullptr, 10);
  }
  return -1;
}

namespace {


// True when /proc/net/tcp shows a listener on `port` (any local address).
bool IsListening(std::uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // header
  char wanted[8];
  // The table prints ports as four upper-case hex digits after the address, so port 8080 is looked
  // for as ":1F90" at the end of the local column.
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    // State 0A is LISTEN. Checking it keeps an established connection on the same port from
    // passing for a listener.
    if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, wanted) == 0) {
      return true;
    }
  }
  return false;
}

// Made through syscall() and not a library wrapper. A negative result is tolerated: WaitExit then
// sleeps between checks instead of polling the descriptor.
int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// The stop methods compare this text with "exit status 0" to recognise a clean end, so changing
// the wording here means changing it there.
std::string DescribeStatus(int raw) {
  if (WIFEXITED(raw)) return "exit status " + std::to_string(WEXITSTATUS(raw));
  if (WIFSIGNALED(raw)) return std::string("killed by ") + strsignal(WTERMSIG(raw));
  return "ended";
}

// ---- the echo server, run in the child process

void* EchoConnection(void* arg) {
  // The descriptor itself travels in the pointer argument, so nothing has to be allocated or freed
  // for the thread.
  int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(arg));
  char buffer[1024];
  for (;;) {
    // The reply is one byte per read, not per message: two client writes that arrive together get
    // a single answer.
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const char reply = '1';
    // MSG_NOSIGNAL turns a vanished client into an error for this thread; a SIGPIPE would end the
    // whole echo server.
    if (send(fd, &reply, 1, MSG_NOSIGNAL) != 1) break;
  }
  close(fd);
  return nullptr;
}

[[noreturn]] void RunEchoServer(int listener) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // A small fixed stack limits the address space each connection thread reserves, and detached
  // threads release their resources without a join.
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  for (;;) {
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Out of descriptors, the waiting connection stays queued and accept would fail again at
      // once, so the loop pauses 10 ms to let other connections close.
      if (errno == EMFILE || errno == ENFILE) {
        usleep(10000);
        continue;
      }
      _exit(1);
    }
    int one = 1;
    // Sends each one-byte reply at once instead of letting Nagle's algorithm hold it back.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    pthread_t thread;
    if (pthread_create(&thread, &attr, EchoConnection,
                       reinterpret_cast<void*>(static_cast<std::intptr_t>(fd))) != 0) {
      close(fd);
    }
  }
}

}  // namespace

std::unique_ptr<ServerProcess> ServerProcess::StartKeyferry(
    const std::string& program, std::string* error, const std::vector<std::string>& extraArgs) {
  if (access(program.c_str(), X_OK) != 0) {
    *error = program + " is not an executable program (build it first)";
    return nullptr;
  }
  // Each attempt has its own object, directory and port. When an attempt fails, its object goes
  // out of scope and the destructor kills the child and removes the directory. Only an error text
  // containing "in use", normally from the server's own output, leads to another attempt.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::unique_ptr<ServerProcess> server(new ServerProcess);
    server->name_ = "KeyferryServer";
    server->program_ = program;
    char dir[] = "/tmp/kf-bench-XXXXXX";  // mkdtemp makes it 0700
    if (mkdtemp(dir) == nullptr) {
      *error = std::string("cannot create a runtime dir: ") + std::strerror(errno);
      return nullptr;
    }
    server->runtimeDir_ = dir;
    server->port_ = testing::FreeServerPort();
    const std::string port = std::to_string(server->port_);
    const std::string log = server->runtimeDir_ + "/server.err";
    std::vector<std::string> argv = {program, "--injector", "log", "--port", port};
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    // The pointers refer into the strings of argv, so they are taken only once that vector is
    // complete; execv needs the closing null.
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
      *error = std::string("fork: ") + std::strerror(errno);
      return nullptr;
    }
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      // The parent may have died before prctl took effect, in which case no signal would ever
      // come. A changed parent pid reveals that.
      if (getppid() != parent) _exit(127);
      int in = open("/dev/null", O_RDONLY);
      int out = open("/dev/null", O_WRONLY);
      int err = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(in, 0);
      dup2(out, 1);
      // Standard error goes to the file that ErrorOutput reads, which is how the server's own
      // words reach the error message.
      dup2(err, 2);
      setenv("XDG_RUNTIME_DIR", server->runtimeDir_.c_str(), 1);
      execv(program.c_str(), args.data());
      // Reached only when execv fails. _exit skips the stdio buffers and exit handlers inherited
      // from the benchmark, so its pending output is not written twice.
      _exit(127);
    }
    server->pid_ = pid;
    // Set before waiting, because WaitListening also watches for an early end of the child through
    // them.
    server->pidfd_ = PidfdOpen(pid);
    if (server->WaitListening(10s, error)) {
      server->SettleThreads();
      return server;
    }
    // A port taken meanwhile is worth another try; anything else is not.
    if (error->find("in use") == std::string::npos) return nullptr;
  }
  return nullptr;
}

std::unique_ptr<ServerProcess> ServerProcess::StartEcho(std::string* error) {
  // The address keeps port 0, so the kernel picks a free one and getsockname reads it back.
  // Listening starts before the fork, so clients can connect as soon as this method returns and no
  // wait for the port is needed.
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener, SOMAXCONN) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    *error = std::string("echo server listener: ") + std::strerror(errno);
    if (listener >= 0) close(listener);
    return nullptr;
  }
  std::unique_ptr<ServerProcess> server(new ServerProcess);
  server->name_ = "echo";
  server->port_ = ntohs(addr.sin_port);
  // Forked from the benchmark while it runs no other thread, so the child
  // may create threads and allocate freely.
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    *error = std::string("fork: ") + std::strerror(errno);
    close(listener);
    return nullptr;
  }
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    RunEchoServer(listener);
  }
  // The parent gives up its copy so that the port closes with the child; otherwise connects would
  // still succeed with nobody to accept them.
  close(listener);
  server->pid_ = pid;
  server->pidfd_ = PidfdOpen(pid);
  server->SettleThreads();
  return server;
}

ServerProcess::~ServerProcess() {
  // The pid check matters as much as the flag: pid_ is still -1 if the fork failed, and kill(-1)
  // would signal every process the user may signal.
  if (!reaped_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    std::string how;
    WaitExit(Clock::now() + 10s, &how);
  }
  // Closed only after WaitExit, which polls it; the directory goes last, once the server no longer
  // writes there.
  if (pidfd_ >= 0) close(pidfd_);
  if (!runtimeDir_.empty()) {
    std::error_code ec;
    fs::remove_all(runtimeDir_, ec);
  }
}

bool ServerProcess::WaitExit(Clock::time_point deadline, std::string* how) {
  // A reaped pid must not be waited for or signalled again, since the kernel may reuse it. On this
  // path *how is left untouched.
  if (reaped_) return true;
  for (;;) {
    int raw = 0;
    // Checked before the deadline, so a deadline of now makes the call a probe that does not
    // block; WaitListening uses it that way.
    pid_t got = waitpid(pid_, &raw, WNOHANG);
    if (got == pid_) {
      reaped_ = true;
      *how = DescribeStatus(raw);
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    // A pidfd becomes readable when its process ends, so the wait wakes at once and exit times
    // stay precise. Each poll lasts at most a second before the state is checked again.
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 1000)));
    } else {
      std::this_thread::sleep_for(200us);
    }
  }
}

bool ServerProcess::WaitListening(std::chrono::milliseconds timeout, std::string* error) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (IsListening(port_)) return true;
    std::string how;
    // Noticing an early end here reports the cause immediately instead of after the full time-out.
    if (WaitExit(Clock::now(), &how)) {
      *error = name_ + " ended before listening (" + how + "): " + ErrorOutput();
      return false;
    }
    std::this_thread::sleep_for(2ms);
  }
  *error = name_ + " did not listen on port " + std::to_string(port_) + " within " +
           std::to_string(timeout.count()) + " ms: " + ErrorOutput();
  return false;
}

void ServerProcess::SettleThreads() {
  // The server starts its last threads just after it begins listening; its
  // idle count is the one that holds still for a while.
  long last = -1;
  int steady = 0;
  // Needs five repeats in a row of the same count, and a change starts over: readings of 1, 4, 4,
  // 4, 4, 4, 4 settle on 4 after about 35 ms. The cap of 200 samples bounds the wait to about a
  // second, after which the last reading is used.
  for (int i = 0; i < 200 && steady < 5; ++i) {
    std::this_thread::sleep_for(5ms);
    long now = ProcStatusField(pid_, "Threads");
    steady = now == last ? steady + 1 : 0;
    last = now;
  }
  idleThreads_ = last;
}

long ServerProcess::ConnectionThreads() const {
  long threads = ProcStatusField(pid_, "Threads");
  // With 5 threads idle and 25 now, 20 connections are being served. Threads that have ended drop
  // out, so this is a current figure, not a running total.
  return threads < 0 ? -1 : threads - idleThreads_;
}

std::string ServerProcess::ErrorOutput() const {
  // The echo server has no runtime directory and so no log to read.
  if (runtimeDir_.empty()) return "";
  std::ifstream in(runtimeDir_ + "/server.err");
  std::stringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s.empty() ? "(no error output)" : s;
}

std::uint32_t ServerProcess::TakeSourceAddress() const {
  // Every call uses up a number, so callers sharing a server get different addresses. The counter
  // is mutable and atomic because clients hold the server as const.
  return LoopbackSource(nextSource_.fetch_add(1));
}

std::uint32_t LoopbackSource(std::uint32_t index) {
  return INADDR_LOOPBACK + (index / 254) * 256 + index % 254;
}

bool BindSource(int socket, std::uint32_t source) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(source);
  return bind(socket, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

// Runs a second child for the command and waits for two processes in turn, first the server, then
// the command. Both times count from before the fork, so they include starting the command.
ServerProcess::StopResult ServerProcess::StopWithCommand(std::chrono::milliseconds timeout) {
  StopResult result;
  const auto start = Clock::now();
  pid_t parent = getpid();
  pid_t stopper = fork();
  if (stopper < 0) {
    result.detail = std::string("fork: ") + std::strerror(errno);
    return result;
  }
  if (stopper == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    // The command must see the same runtime directory as the server it is to stop. Its standard
    // error is left attached to the benchmark's.
    setenv("XDG_RUNTIME_DIR", runtimeDir_.c_str(), 1);
    execl(program_.c_str(), program_.c_str(), "--stop", static_cast<char*>(nullptr));
    _exit(127);
  }
  const auto deadline = start + timeout;
  std::string how;
  result.exited = WaitExit(deadline, &how);
  result.exitMs = MillisecondsBetween(start, Clock::now());
  if (!result.exited) result.detail = "still running after " + Fixed(result.exitMs, 0) + " ms";
  if (result.exited && how != "exit status 0") result.detail = "server " + how;

  // The command waits for the server's end itself; it gets the same bound.
  int raw = 0;
  for (;;) {
    if (waitpid(stopper, &raw, WNOHANG) == stopper) {
      // Taken only after the wait for the server is over, so commandMs is never below exitMs, even
      // if the command returned first.
      result.commandMs = MillisecondsBetween(start, Clock::now());
      if (!WIFEXITED(raw) || WEXITSTATUS(raw) != 0) {
        if (!result.detail.empty()) result.detail += "; ";
        result.detail += "--stop " + DescribeStatus(raw);
      }
      break;
    }
    // Six seconds past the server's own deadline the command is killed and then reaped with a
    // blocking wait, so it leaves no zombie. commandMs stays at -1.
    if (Clock::now() > deadline + 6s) {
      kill(stopper, SIGKILL);
      waitpid(stopper, &raw, 0);
      if (!result.detail.empty()) result.detail += "; ";
      result.detail += "--stop hung";
      break;
    }
    std::this_thread::sleep_for(100us);
  }
  return result;
}

ServerProcess::StopResult ServerProcess::StopWithSignal(int signal,
                                                        std::chrono::milliseconds timeout) {
  StopResult result;
  const auto start = Clock::now();
  kill(pid_, signal);
  std::string how;
  result.exited = WaitExit(start + timeout, &how);
  result.exitMs = MillisecondsBetween(start, Clock::now());
  if (!result.exited) result.detail = "still running after " + Fixed(result.exitMs, 0) + " ms";
  // Ending in time but not cleanly still counts as exited; a SIGKILL, for example, leaves exited
  // true and "server killed by Killed" in detail.
  if (result.exited && how != "exit status 0") result.detail = "server " + how;
  return result;
}

// ---------------------------------------------------------------- connections

ConnectReport OpenConnections(const ServerProcess& server, long count, long window,
                              std::chrono::milliseconds stall) {
  ConnectReport report;
  report.sockets.reserve(static_cast<std::size_t>(count));
  const auto start = Clock::now();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(server.port());
  // Counted from what the server already runs: earlier connections are
  // not this call's.
  const long already = server.ConnectionThreads();
  long accepted = 0;
  std::uint32_t source = 0;
  auto last_progress = Clock::now();
  // Counts each failure but keeps only the first reason; the caller decides whether to stop or go
  // on.
  auto give_up = [&](const std::string& why) {
    ++report.failed;
    if (report.firstError.empty()) report.firstError = why;
  };
  while (static_cast<long>(report.sockets.size()) < count) {
    long opened = static_cast<long>(report.sockets.size());
    // The server's thread count is read from /proc only when the window looks full. With a window
    // of 8 and 8 opened, a reading of 3 new threads leaves 5 waiting, so 3 more are opened before
    // the next reading.
    if (opened - accepted >= window) {
      long threads = server.ConnectionThreads();
      if (threads < 0) {
        give_up("the server has ended");
        break;
      }
      long now = threads - already;
      // Only growth restarts the stall clock, so a server that stays at the same count runs into
      // the limit however often it is asked.
      if (now > accepted) last_progress = Clock::now();
      accepted = now;
      if (opened - accepted >= window) {
        if (Clock::now() - last_progress > stall) {
          give_up("the server accepted nothing for " + std::to_string(stall.count()) + " ms");
          break;
        }
        std::this_thread::sleep_for(50us);
        continue;
      }
    }
    // Non-blocking during the connect, so that poll can bound the wait; a blocking connect could
    // last as long as the kernel keeps retrying.
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) {
      give_up(std::string("socket: ") + std::strerror(errno));
      break;
    }
    // The server keeps at most kMaxConnectionsPerPeer connections of one
    // peer address (a further one closes its idlest).
    if (report.sockets.size() % kMaxConnectionsPerPeer == 0) source = server.TakeSourceAddress();
    // The source has to be bound before connect, which would otherwise choose an address itself.
    if (!BindSource(s, source)) {
      give_up(std::string("bind: ") + std::strerror(errno));
      close(s);
      break;
    }
    int rc = connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{s, POLLOUT, 0};
      rc = poll(&p, 1, 5000) == 1 ? 0 : -1;
      // A writable socket only means the attempt is over; SO_ERROR tells whether it succeeded. The
      // outcome is put into errno so that one message below serves every kind of failure.
      int soerr = 0;
      socklen_t len = sizeof soerr;
      if (rc == 0 && getsockopt(s, SOL_SOCKET, SO_ERROR, &soerr, &len) == 0 && soerr != 0) {
        errno = soerr;
        rc = -1;
      } else if (rc != 0) {
        errno = ETIMEDOUT;
      }
    }
    if (rc != 0) {
      give_up(std::string("connect: ") + std::strerror(errno));
      close(s);
      // Up to 20 failed connects are made good by further attempts, as the loop counts only open
      // sockets; the 21st ends it.
      if (report.failed > 20) break;
      continue;
    }
    // Callers get blocking sockets, so the flag needed for the timed connect is removed again.
    int flags = fcntl(s, F_GETFL);
    fcntl(s, F_SETFL, flags & ~O_NONBLOCK);
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    report.sockets.push_back(s);
  }
  report.seconds = MillisecondsBetween(start, Clock::now()) / 1000.0;
  return report;
}

bool WaitConnectionThreads(const ServerProcess& server, long count,
                           std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Compares against everything above the idle count, so connections opened earlier and still
    // served count towards the total.
    long now = server.ConnectionThreads();
    if (now >= count) return true;
    if (now < 0 || Clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
}

void CloseAll(std::vector<int>* sockets) {
  for (int s : *sockets) close(s);
  // Emptied so that a second call cannot close descriptor numbers that have since been reused.
  sockets->clear();
}

long CountClosedByPeer(const std::vector<int>& sockets) {
  std::vector<pollfd> polls;
  polls.reserve(sockets.size());
  for (int s : sockets) polls.push_back(pollfd{s, POLLIN, 0});
  // A time-out of zero takes a snapshot: sockets closed a moment later are not counted.
  if (polls.empty() || poll(polls.data(), polls.size(), 0) <= 0) return 0;
  long closed = 0;
  for (const pollfd& p : polls) {
    if (p.revents & (POLLERR | POLLHUP)) {
      ++closed;
    } else if (p.revents & POLLIN) {
      char byte;
      // Readable can mean data or end of stream, and only a result of 0 is the latter. Peeking
      // leaves any data in place; a socket with unread data counts as open even if the end follows
      // it.
      if (recv(p.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0) ++closed;
    }
  }
  return closed;
}

// ---------------------------------------------------------------- output

double Percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  // The samples must be in ascending order. For five of them, p50 gives rank 3 (2.5 rounded up)
  // and index 2, and p99 gives rank 5 and index 4. The bounds keep a p of 0 on the first sample
  // and one above 100 on the last.
  double rank = std::ceil(p / 100.0 * static_cast<double>(sorted.size()));
  std::size_t index = rank < 1 ? 0 : static_cast<std::size_t>(rank) - 1;
  return sorted[std::min(index, sorted.size() - 1)];
}

void Table::Print() const {
  std::vector<std::size_t> width(header_.size(), 0);
  auto widen = [&](const std::vector<std::string>& cells) {
    // The header fixes the number of columns: extra cells in a row are ignored, and missing ones
    // print as blanks.
    for (std::size_t i = 0; i < cells.size() && i < width.size(); ++i) {
      width[i] = std::max(width[i], cells[i].size());
    }
  };
  widen(header_);
  for (const auto& row : rows_) widen(row);
  auto numeric = [](const std::string& cell) {
    // Judged by the first character alone, so a cell of words such as "not all" stays left-aligned
    // within a column of numbers.
    return !cell.empty() && (std::isdigit(static_cast<unsigned char>(cell[0])) || cell[0] == '-');
  };
  auto print = [&](const std::vector<std::string>& cells, bool header) {
    std::string line;
    for (std::size_t i = 0; i < width.size(); ++i) {
      std::string cell = i < cells.size() ? cells[i] : "";
      // Cannot underflow, because the first pass has already widened the column to at least this
      // cell.
      std::string pad(width[i] - cell.size(), ' ');
      line += i == 0 ? "" : "  ";
      line += !header && numeric(cell) ? pad + cell : cell + pad;
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    std::printf("%s\n", line.c_str());
  };
  print(header_, true);
  std::size_t total = 0;
  for (std::size_t w : width) total += w;
  // The rule spans the columns and the two blanks between them: widths of 5, 8 and 3 give 16 + 4 =
  // 20 dashes.
  std::printf("%s\n", std::string(total + 2 * (width.size() - 1), '-').c_str());
  for (const auto& row : rows_) print(row, false);
  std::fflush(stdout);
}

std::string Fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string GoalVerdict(bool met) { return met ? "goal met" : "goal missed"; }

}  // namespace keyferry::bench

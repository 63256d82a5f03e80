// What the server benchmarks share: their command-line flags, the servers
// they measure (the real KeyferryServer and a minimal one-byte echo server,
// each in a process of its own), paced loopback connections, and the tables
// they print.
//
// Every process started here is stopped by its owner's destructor, and dies
// with the benchmark if the benchmark itself is killed (PR_SET_PDEATHSIG),
// so a failed or interrupted run leaves nothing running.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace keyferry::bench {

using Clock = std::chrono::steady_clock;

double MillisecondsBetween(Clock::time_point from, Clock::time_point to);

// Flags as --name=VALUE or --name VALUE; a flag not given falls back to the
// environment variable KF_BENCH_NAME (upper case, '-' as '_'), then to the
// default. The getters register each flag for --help; Finish() rejects
// unknown flags and answers --help, exiting the program in both cases.
class Flags {
 public:
  Flags(int argc, char** argv, std::string summary);
  std::string String(const std::string& name, const std::string& fallback, const std::string& help);
  long Int(const std::string& name, long fallback, const std::string& help);
  double Double(const std::string& name, double fallback, const std::string& help);
  // A comma-separated list of counts, e.g. "0,100,1000".
  std::vector<long> IntList(const std::string& name, const std::string& fallback,
                            const std::string& help);
  void Finish();

 private:
  std::string Lookup(const std::string& name, const std::string& fallback, const std::string& help);
  [[noreturn]] void Fail(const std::string& message);

  std::string program_;
  std::string summary_;
  std::map<std::string, std::string> given_;
  std::map<std::string, bool> used_;
  std::vector<std::string> helpLines_;
  bool help_ = false;
};

// KeyferryServer next to the benchmark's build: BUILD/bench/x -> BUILD/bin/KeyferryServer.
std::string DefaultServerProgram();

// Raises this process's soft descriptor limit to the hard one; returns the
// soft limit in force afterwards.
long RaiseDescriptorLimit();

// The cores this process may run on (its affinity mask, so taskset counts).
long UsableCores();

// A field of /proc/PID/status as a number (VmRSS and VmHWM in KiB,
// Threads), or -1 when the process or the field is gone.
long ProcStatusField(pid_t pid, const std::string& field);

// A server under measurement, in a child process of its own.
class ServerProcess {
 public:
  struct StopResult {
    bool exited = false;       // the server ended within the time-out
    double exitMs = 0;         // from the stop request to the server's end
    double commandMs = -1;     // how long `KeyferryServer --stop` itself took; -1 when not used
    std::string detail;        // why the stop failed, or how the server ended when not cleanly
  };

  // KeyferryServer with the log injector (its output to /dev/null) on a
  // free port outside the ephemeral range, with a fresh 0700 XDG_RUNTIME_DIR of its own so it
  // never meets a server of the real user. Returns null with *error (and the
  // server's own error text) when it does not come up listening.
  // `extraArgs` are appended to the server's command line.
  static std::unique_ptr<ServerProcess> StartKeyferry(
      const std::string& program, std::string* error,
      const std::vector<std::string>& extraArgs = {});
  // The reference: one thread per connection answering each read with one byte.
  static std::unique_ptr<ServerProcess> StartEcho(std::string* error);

  ~ServerProcess();  // kills the process if it still runs and removes its directory
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  pid_t pid() const { return pid_; }
  std::uint16_t port() const { return port_; }
  const std::string& name() const { return name_; }
  bool running() const { return !reaped_; }

  // Connections whose thread the server has started so far: its thread
  // count above the count it had idle. Both servers run one thread per
  // connection, so this is how the client learns what the server holds.
  long ConnectionThreads() const;
  long RssKiB() const { return ProcStatusField(pid_, "VmRSS"); }
  long PeakRssKiB() const { return ProcStatusField(pid_, "VmHWM"); }

  // A loopback source address (host order) that no earlier connection to
  // this server came from: 127.0.0.1, 127.0.0.2, ... 127.0.0.254,
  // 127.0.1.1, and on. The server serves at most kMaxConnectionsPerPeer
  // connections of one peer address (a further one closes the idlest), so
  // a client that means to hold more takes a fresh address for each group
  // of that many.
  std::uint32_t TakeSourceAddress() const;

  // `KeyferryServer --stop` run with the server's runtime dir.
  StopResult StopWithCommand(std::chrono::milliseconds timeout);
  StopResult StopWithSignal(int signal, std::chrono::milliseconds timeout);
  // The server's own error output so far (KeyferryServer only).
  std::string ErrorOutput() const;

 private:
  ServerProcess() = default;
  // Waits until the process has ended (true, reaped) or `deadline` passes.
  bool WaitExit(Clock::time_point deadline, std::string* how);
  bool WaitListening(std::chrono::milliseconds timeout, std::string* error);
  void SettleThreads();

  std::string name_;
  std::string program_;
  std::string runtimeDir_;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  bool reaped_ = false;
  std::uint16_t port_ = 0;
  long idleThreads_ = 0;
  mutable std::atomic<std::uint32_t> nextSource_{0};
};

// The loopback address (host order) of source number `index`: 127.0.0.1 for
// 0, and on through 127/8, never a .0 or a .255.
std::uint32_t LoopbackSource(std::uint32_t index);

// Binds an unconnected socket to `source` (host order), port left to the
// kernel; false with errno set when that fails.
bool BindSource(int socket, std::uint32_t source);

// Connections to 127.0.0.1:port, each group of kMaxConnectionsPerPeer from a
// source address of its own that no earlier connection to this server used
// (ServerProcess::TakeSourceAddress), so that the server's bound on one
// peer's connections closes none of them; opened one at a time and paced so that no
// more than `window` wait for the server's accept, so that setting up does
// not measure the accept queue (server_connect_burst_bench does that).
// Gives up on a connection after 5 s, and on the whole when the server
// accepts nothing for `stall`.
struct ConnectReport {
  std::vector<int> sockets;  // open, blocking
  long failed = 0;
  std::string firstError;
  double seconds = 0;
};
ConnectReport OpenConnections(const ServerProcess& server, long count, long window,
                              std::chrono::milliseconds stall);
// Waits until the server runs a thread for `count` connections; false when
// it does not within `timeout`.
bool WaitConnectionThreads(const ServerProcess& server, long count,
                           std::chrono::milliseconds timeout);
void CloseAll(std::vector<int>* sockets);
// Sockets the server has closed (readable with end of stream, or in error).
long CountClosedByPeer(const std::vector<int>& sockets);

// Nearest-rank percentile of sorted samples; 0 when there are none.
double Percentile(const std::vector<double>& sorted, double p);

// A plain text table: columns sized to their widest cell, numbers right-aligned.
class Table {
 public:
  explicit Table(std::vector<std::string> header) : header_(std::move(header)) {}
  void Row(std::vector<std::string> cells) { rows_.push_back(std::move(cells)); }
  void Print() const;

 private:
  std::vector<std::string> header_;
  std::vector<std::vector<std::string>> rows_;
};

std::string Fixed(double value, int decimals);
std::string GoalVerdict(bool met);

}  // namespace keyferry::bench

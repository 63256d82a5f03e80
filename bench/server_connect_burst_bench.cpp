// Scanners reconnecting together (an access point came back): N connects
// are started at once, without pacing, against a running KeyferryServer.
// Each connect is timed from its start until the handshake completes; a
// connect whose SYN found the listen queue full is retried by the kernel a
// second later, which shows as a time of about 1000 ms and as a
// retransmission in the socket's TCP_INFO. The burst counts as accepted
// once the server runs a thread for every connection.
//
// The connects come from loopback source addresses of their own, each
// shared by at most kMaxConnectionsPerPeer of them: the server serves no
// more of one peer address at once (a further one closes the idlest), and
// the burst stands for many scanners, not one. The server also closes at
// accept a connect that finds kMaxConnectionsInCheck others still waiting
// for its admission check; a burst larger than that may meet this bound on
// purpose, and the connections the server closed are counted.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "server/server_app.h"

namespace keyferry::bench {
namespace {

using namespace std::chrono_literals;

struct Burst {
  std::string error;
  long established = 0;
  long failed = 0;
  long synRetries = 0;        // connects that had to send their SYN again
  long closedByServer = 0;    // established, then closed by the server
  double allAcceptedMs = -1;  // from the first connect until the server serves them all
  std::vector<double> connectMs;
};

Burst RunBurst(const ServerProcess& server, long count) {
  Burst burst;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(server.port());
  const long already = server.ConnectionThreads();
  int ep = epoll_create1(EPOLL_CLOEXEC);
  std::vector<int> fds;
  std::vector<Clock::time_point> started;
  // Bound before the clock starts, so the burst is the connects alone.
  std::vector<int> unconnected;
  std::uint32_t source = 0;
  for (long i = 0; i < count; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      burst.error = std::string("socket: ") + std::strerror(errno);
      break;
    }
    if (i % static_cast<long>(kMaxConnectionsPerPeer) == 0) source = server.TakeSourceAddress();
    if (!BindSource(fd, source)) {
      burst.error = std::string("bind: ") + std::strerror(errno);
      close(fd);
      break;
    }
    unconnected.push_back(fd);
  }
  const auto start = Clock::now();
  for (int fd : unconnected) {
    started.push_back(Clock::now());
    if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
      ++burst.failed;
      close(fd);
      started.pop_back();
      continue;
    }
    epoll_event ev{};
    ev.events = EPOLLOUT;
    ev.data.u64 = fds.size();
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    fds.push_back(fd);
  }
  std::vector<bool> done(fds.size(), false);
  std::vector<bool> up(fds.size(), false);  // established
  long pending = static_cast<long>(fds.size());
  const auto give_up = Clock::now() + 10s;
  std::vector<epoll_event> events(256);
  while (pending > 0 && Clock::now() < give_up) {
    int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
    const auto now = Clock::now();
    for (int e = 0; e < n; ++e) {
      const std::size_t i = events[e].data.u64;
      if (done[i]) continue;
      done[i] = true;
      --pending;
      epoll_ctl(ep, EPOLL_CTL_DEL, fds[i], nullptr);
      int error = 0;
      socklen_t size = sizeof error;
      getsockopt(fds[i], SOL_SOCKET, SO_ERROR, &error, &size);
      if (error != 0) {
        ++burst.failed;
        continue;
      }
      ++burst.established;
      up[i] = true;
      burst.connectMs.push_back(MillisecondsBetween(started[i], now));
      tcp_info info{};
      socklen_t info_size = sizeof info;
      if (getsockopt(fds[i], IPPROTO_TCP, TCP_INFO, &info, &info_size) == 0 && info.tcpi_total_retrans > 0) {
        ++burst.synRetries;
      }
    }
  }
  burst.failed += pending;
  close(ep);
  for (int i = 0; i < 10000; ++i) {
    if (server.ConnectionThreads() - already >= burst.established) {
      burst.allAcceptedMs = MillisecondsBetween(start, Clock::now());
      break;
    }
    std::this_thread::sleep_for(1ms);
  }
  if (burst.allAcceptedMs < 0) {
    // Closed at accept or after the check: a bound met, not a lost connect.
    std::vector<int> established;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (up[i]) established.push_back(fds[i]);
    }
    burst.closedByServer = CountClosedByPeer(established);
  }
  std::sort(burst.connectMs.begin(), burst.connectMs.end());
  CloseAll(&fds);
  // The server ends the closed connections' threads before the next burst.
  for (int i = 0; i < 5000 && server.ConnectionThreads() > already; ++i) std::this_thread::sleep_for(1ms);
  return burst;
}

int Main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // a run cut short still shows its lines
  Flags flags(argc, argv, "a burst of simultaneous connects: all accepted, and how fast");
  const std::string program = flags.String("server", DefaultServerProgram(), "KeyferryServer to measure");
  const std::vector<long> counts = flags.IntList("burst", "20,200", "connects per burst");
  const long rounds = flags.Int("rounds", 5, "bursts per size, against one server");
  const double goal_p99 = flags.Double("goal-p99-ms", 100, "goal: p99 connect time (a SYN retry costs 1000 ms)");
  flags.Finish();
  const long limit = RaiseDescriptorLimit();

  std::printf("== Simultaneous connects (%ld bursts per size, %ld cores)\n", rounds, UsableCores());
  Table table({"burst", "connects", "established", "failed", "SYN retried", "closed by server", "p50 ms", "p99 ms",
               "max ms", "all served ms (worst)", "verdict"});
  int status = 0;
  std::string error;
  std::unique_ptr<ServerProcess> server = ServerProcess::StartKeyferry(program, &error);
  if (!server) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  for (long count : counts) {
    if (count + 16 > limit) {
      std::fprintf(stderr, "a burst of %ld needs more descriptors than the limit of %ld\n", count, limit);
      status = 1;
      continue;
    }
    Burst all;
    double worst_accept = 0;
    bool accepted_every_time = true;
    for (long r = 0; r < rounds; ++r) {
      Burst b = RunBurst(*server, count);
      if (!b.error.empty()) all.error = b.error;
      all.established += b.established;
      all.failed += b.failed;
      all.synRetries += b.synRetries;
      all.closedByServer += b.closedByServer;
      all.connectMs.insert(all.connectMs.end(), b.connectMs.begin(), b.connectMs.end());
      if (b.allAcceptedMs < 0) accepted_every_time = false;
      worst_accept = std::max(worst_accept, b.allAcceptedMs);
    }
    if (!all.error.empty()) {
      std::fprintf(stderr, "burst of %ld: %s\n", count, all.error.c_str());
      status = 1;
    }
    std::sort(all.connectMs.begin(), all.connectMs.end());
    const double p99 = Percentile(all.connectMs, 99);
    table.Row({std::to_string(count), std::to_string(count * rounds), std::to_string(all.established),
               std::to_string(all.failed), std::to_string(all.synRetries),
               std::to_string(all.closedByServer),
               Fixed(Percentile(all.connectMs, 50), 2), Fixed(p99, 2),
               Fixed(all.connectMs.empty() ? 0 : all.connectMs.back(), 2),
               accepted_every_time ? Fixed(worst_accept, 1) : "not all",
               GoalVerdict(all.failed == 0 && accepted_every_time && p99 < goal_p99)});
  }
  if (!server->running()) {
    std::fprintf(stderr, "the server ended: %s\n", server->ErrorOutput().c_str());
    status = 1;
  }
  table.Print();
  std::printf("goal: every connect established and served, p99 connect time under %.0f ms\n", goal_p99);
  std::printf("connects come from one loopback address per %zu (the server's bound on one peer's "
              "connections)\n",
              kMaxConnectionsPerPeer);
  if (*std::max_element(counts.begin(), counts.end()) > static_cast<long>(kMaxConnectionsInCheck)) {
    std::printf("note: a burst above %zu connects may meet the server's bound on connections "
                "waiting for its admission check, which closes those beyond it at accept: they count "
                "as closed by server, and the goal is then missed by design\n",
                kMaxConnectionsInCheck);
  }
  return status;
}

}  // namespace
}  // namespace keyferry::bench

int main(int argc, char** argv) { return keyferry::bench::Main(argc, argv); }

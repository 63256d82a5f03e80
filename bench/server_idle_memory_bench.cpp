// Memory per idle connection: this process opens many connections to a
// KeyferryServer in another process and reads the server's resident set
// (VmRSS) idle and at checkpoints on the way. The server runs a thread per
// connection, so most of the cost is each thread's touched stack and its
// bookkeeping; kernel socket buffers are not part of the figure.
//
// Whether the server holds them all is part of the result: the count of
// connection threads it runs, the connections it closed, and whether it
// still answers a frame at the end.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "server/scan_frame.h"

namespace keyferry::bench {
namespace {

using namespace std::chrono_literals;

// Sends one frame on `fd` and waits up to `timeout` for the receipt; the
// round trip in milliseconds, or -1.
double ProbeReceipt(int fd, std::chrono::milliseconds timeout) {
  const std::vector<std::uint8_t> frame = EncodeScanFrame("42");
  const auto start = Clock::now();
  if (send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) {
    return -1;
  }
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return -1;
  char byte = 0;
  if (recv(fd, &byte, 1, 0) != 1 || byte != static_cast<char>(kAckByte)) return -1;
  return MillisecondsBetween(start, Clock::now());
}

int Main(int argc, char** argv) {
  Flags flags(argc, argv, "KeyferryServer's memory per idle connection");
  const std::string program = flags.String("server", DefaultServerProgram(), "KeyferryServer to measure");
  const long count = flags.Int("idle-connections", 10000, "connections to open and hold");
  const long checkpoints = std::max(1L, flags.Int("checkpoints", 4, "memory readings on the way up"));
  const double goal_kib = flags.Double("goal-kib", 64, "goal: resident memory per connection below this");
  flags.Finish();

  const long limit = RaiseDescriptorLimit();
  std::printf("== %ld idle connections held (client in this process, descriptor limit %ld; "
              "server pid's VmRSS)\n",
              count, limit);
  if (count + 16 > limit) {
    std::printf("note: the client's descriptor limit allows only %ld connections\n", limit - 16);
  }

  std::string error;
  std::unique_ptr<ServerProcess> server = ServerProcess::StartKeyferry(program, &error);
  if (!server) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  const long rss_idle = server->RssKiB();
  const long threads_idle = ProcStatusField(server->pid(), "Threads");

  Table table({"conns opened", "server threads", "VmRSS KiB", "KiB per conn", "connect s"});
  table.Row({"0", std::to_string(threads_idle), std::to_string(rss_idle), "-", "-"});
  std::vector<int> sockets;
  sockets.reserve(static_cast<std::size_t>(count));
  long failed = 0;
  std::string first_error;
  double connect_seconds = 0;
  double per_connection = 0;
  int status = 0;
  for (long c = 1; c <= checkpoints; ++c) {
    const long target = count * c / checkpoints;
    ConnectReport opened =
        OpenConnections(*server, target - static_cast<long>(sockets.size()), 6, 5000ms);
    sockets.insert(sockets.end(), opened.sockets.begin(), opened.sockets.end());
    failed += opened.failed;
    if (first_error.empty()) first_error = opened.firstError;
    connect_seconds += opened.seconds;
    const long opened_total = static_cast<long>(sockets.size());
    WaitConnectionThreads(*server, opened_total, 10s);
    std::this_thread::sleep_for(200ms);  // let the new threads reach their wait
    const long rss = server->RssKiB();
    if (rss < 0) {
      table.Row({std::to_string(opened_total), "-", "-", "-", Fixed(connect_seconds, 2)});
      break;
    }
    per_connection = opened_total > 0 ? static_cast<double>(rss - rss_idle) / opened_total : 0;
    table.Row({std::to_string(opened_total), std::to_string(ProcStatusField(server->pid(), "Threads")),
               std::to_string(rss), Fixed(per_connection, 1), Fixed(connect_seconds, 2)});
    if (opened_total < target) break;  // the client or the server could go no further
  }
  table.Print();

  const long opened_total = static_cast<long>(sockets.size());
  const long held = server->ConnectionThreads();
  const long closed = CountClosedByPeer(sockets);
  const long peak = server->PeakRssKiB();
  double probe_ms = -1;
  if (!sockets.empty() && server->running()) probe_ms = ProbeReceipt(sockets.back(), 5000ms);

  std::printf("opened by the client:       %ld of %ld", opened_total, count);
  if (failed > 0) std::printf(" (%ld failed; first: %s)", failed, first_error.c_str());
  std::printf("\nconnection threads running: %ld\n", held < 0 ? 0 : held);
  std::printf("closed by the server:       %ld\n", closed);
  std::printf("server peak VmHWM:          %ld KiB\n", peak);
  if (probe_ms >= 0) {
    std::printf("a frame on the last one:    receipt in %.2f ms\n", probe_ms);
  } else {
    std::printf("a frame on the last one:    NO RECEIPT within 5 s\n");
  }

  ServerProcess::StopResult stopped = server->StopWithSignal(SIGTERM, 30s);
  std::printf("SIGTERM with %ld held:      %s\n", opened_total,
              stopped.exited ? (Fixed(stopped.exitMs, 1) + " ms until the server ended" +
                                (stopped.detail.empty() ? "" : " (" + stopped.detail + ")"))
                                   .c_str()
                             : stopped.detail.c_str());
  CloseAll(&sockets);

  const bool all_held = opened_total == count && held == count && closed == 0 && probe_ms >= 0;
  std::printf("memory per connection:      %.1f KiB (goal under %.0f KiB: %s)\n", per_connection,
              goal_kib, GoalVerdict(all_held && per_connection < goal_kib).c_str());
  if (!all_held) {
    std::printf("the server did not hold all %ld connections; server errors: %s\n", count,
                server->ErrorOutput().c_str());
    status = 1;
  }
  return status;
}

}  // namespace
}  // namespace keyferry::bench

int main(int argc, char** argv) { return keyferry::bench::Main(argc, argv); }

// Memory per idle connection: this process opens many connections to a
// KeyferryServer in another process and reads the server's resident set
// (VmRSS) idle and at checkpoints on the way. The server runs a thread per
// connection, so most of the cost is each thread's touched stack and its
// bookkeeping; kernel socket buffers are not part of the figure.
//
// The figure per connection is the growth of the server's VmRSS over its
// idle one, divided by the connections the server runs a thread for at
// that reading (not by those the client opened: a connection the server
// closed costs it nothing any more). The column "since last" is the same
// growth from the previous reading on, which leaves out what the first
// connections cost once (allocator arenas, code paged in). The connections
// come from one loopback source address per kMaxConnectionsPerPeer, the
// most the server serves of one peer address.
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
#include "server/server_app.h"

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

// The p50 and p99 round trip in microseconds of `frames` frames sent one
// after another on `fd`; empty when a receipt does not come.
std::vector<double> RoundTrips(int fd, long frames) {
  std::vector<double> samples;
  for (long i = 0; i < frames; ++i) {
    const auto start = Clock::now();
    if (ProbeReceipt(fd, 5000ms) < 0) return {};
    samples.push_back(MillisecondsBetween(start, Clock::now()) * 1000.0);
  }
  std::sort(samples.begin(), samples.end());
  return {Percentile(samples, 50), Percentile(samples, 99)};
}

int Main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // a run cut short still shows its lines
  Flags flags(argc, argv, "KeyferryServer's memory per idle connection");
  const std::string program = flags.String("server", DefaultServerProgram(), "KeyferryServer to measure");
  const long wanted = flags.Int("held-connections", 10000, "connections to open and hold");
  const long checkpoints = std::max(1L, flags.Int("checkpoints", 4, "memory readings on the way up"));
  const long probe_frames =
      flags.Int("probe-frames", 2000, "round trips timed on the first and the last connection held");
  const double goal_kib = flags.Double("goal-kib", 64, "goal: resident memory per connection below this");
  flags.Finish();

  const long limit = RaiseDescriptorLimit();
  // A few descriptors stay for the benchmark's own files and the server's pipes.
  const long count = std::max(1L, std::min(wanted, limit - 32));
  std::printf("== %ld idle connections held (client in this process, descriptor limit %ld, one "
              "loopback source address per %zu connections; server pid's VmRSS)\n",
              count, limit, kMaxConnectionsPerPeer);
  if (count < wanted) {
    std::printf("note: the client's descriptor limit of %ld allows only %ld of the %ld connections\n",
                limit, count, wanted);
  }

  std::string error;
  std::unique_ptr<ServerProcess> server = ServerProcess::StartKeyferry(program, &error);
  if (!server) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  const long rss_idle = server->RssKiB();
  const long threads_idle = ProcStatusField(server->pid(), "Threads");

  Table table({"conns opened", "conns held", "server threads", "VmRSS KiB", "KiB per held conn",
               "since last", "connect s"});
  table.Row({"0", "0", std::to_string(threads_idle), std::to_string(rss_idle), "-", "-", "-"});
  long rss_last = rss_idle;
  long held_last = 0;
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
    const long held_now = server->ConnectionThreads();
    if (rss < 0 || held_now < 0) {
      table.Row({std::to_string(opened_total), "-", "-", "-", "-", "-", Fixed(connect_seconds, 2)});
      break;
    }
    per_connection = held_now > 0 ? static_cast<double>(rss - rss_idle) / held_now : 0;
    const std::string since_last =
        held_now > held_last ? Fixed(static_cast<double>(rss - rss_last) / (held_now - held_last), 1)
                             : "-";
    table.Row({std::to_string(opened_total), std::to_string(held_now),
               std::to_string(ProcStatusField(server->pid(), "Threads")), std::to_string(rss),
               Fixed(per_connection, 1), since_last, Fixed(connect_seconds, 2)});
    rss_last = rss;
    held_last = held_now;
    if (opened_total < target) break;  // the client or the server could go no further
  }
  table.Print();

  const long opened_total = static_cast<long>(sockets.size());
  const long held = server->ConnectionThreads();
  const long closed = CountClosedByPeer(sockets);
  const long peak = server->PeakRssKiB();
  double probe_ms = -1;
  if (!sockets.empty() && server->running()) probe_ms = ProbeReceipt(sockets.back(), 5000ms);
  // The server finds a frame's connection among all it holds, so where a
  // connection sits among them may show in its round trip.
  std::vector<double> first_rtt, last_rtt;
  if (probe_ms >= 0 && probe_frames > 0) {
    first_rtt = RoundTrips(sockets.front(), probe_frames);
    last_rtt = RoundTrips(sockets.back(), probe_frames);
  }

  std::printf("%-30s%ld of %ld", "opened by the client:", opened_total, count);
  if (failed > 0) std::printf(" (%ld failed; first: %s)", failed, first_error.c_str());
  std::printf("\n%-30s%ld\n", "connection threads running:", held < 0 ? 0 : held);
  std::printf("%-30s%ld\n", "closed by the server:", closed);
  std::printf("%-30s%ld KiB\n", "server peak VmHWM:", peak);
  if (probe_ms >= 0) {
    std::printf("%-30sreceipt in %.2f ms\n", "a frame on the last one:", probe_ms);
  } else {
    std::printf("%-30sNO RECEIPT within 5 s\n", "a frame on the last one:");
  }

  auto print_rtt = [&](const char* label, const std::vector<double>& rtt) {
    if (probe_frames == 0 || probe_ms < 0) return;
    if (rtt.empty()) {
      std::printf("%-30sNO RECEIPT within 5 s\n", label);
    } else {
      std::printf("%-30sp50 %.1f us, p99 %.1f us (%ld frames)\n", label, rtt[0], rtt[1], probe_frames);
    }
  };
  print_rtt("round trip, first conn:", first_rtt);
  print_rtt("round trip, last conn:", last_rtt);

  ServerProcess::StopResult stopped = server->StopWithSignal(SIGTERM, 30s);
  std::printf("%-30s%s\n", ("SIGTERM with " + std::to_string(opened_total) + " held:").c_str(),
              stopped.exited ? (Fixed(stopped.exitMs, 1) + " ms until the server ended" +
                                (stopped.detail.empty() ? "" : " (" + stopped.detail + ")"))
                                   .c_str()
                             : stopped.detail.c_str());
  CloseAll(&sockets);

  const bool all_held = opened_total == count && held == count && closed == 0 && probe_ms >= 0 &&
                        (probe_frames == 0 || (!first_rtt.empty() && !last_rtt.empty()));
  std::printf("%-30s%.1f KiB of VmRSS over the idle server's per connection held (goal under "
              "%.0f KiB: %s)\n",
              "memory per connection:", per_connection, goal_kib, GoalVerdict(all_held && per_connection < goal_kib).c_str());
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

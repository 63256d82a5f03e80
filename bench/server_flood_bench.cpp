// A normal scanner beside flooding peers: 0, 1, 10 and 50 connections send
// small valid frames as fast as TCP takes them (reading their receipts so
// that the server keeps them), while one more connection scans at a human
// pace and times each receipt. Half-way through, scanners connect anew and
// send one frame each. The server's resident set is read before the flood
// (connections open, idle), throughout it, and after it has ended. Last,
// the same number of peers flood again and the server is stopped (SIGTERM)
// in the middle of it: connections held back by the flood must not slow
// the stop.
//
// The server bounds what each connection may have waiting for its window
// thread and serves the connections in turn, so the scanner's receipt
// should wait at most about one frame per flooder, and memory should stay
// near its idle figure whatever the flooders send.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "server/scan_frame.h"

namespace keyferry::bench {
namespace {

using namespace std::chrono_literals;

struct FloodTally {
  long bytesSent = 0;
  long receipts = 0;
  long broken = 0;  // flood connections the server closed
};

// One client thread drives its share of the flooders from one epoll set:
// writes whenever the socket takes more, reads receipts whenever they come.
void Flood(const std::vector<int>& fds, const std::string& stream, Clock::time_point until,
           FloodTally* tally) {
  int ep = epoll_create1(EPOLL_CLOEXEC);
  std::vector<std::size_t> offset(fds.size(), 0);
  std::vector<bool> dead(fds.size(), false);
  for (std::size_t i = 0; i < fds.size(); ++i) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT;
    ev.data.u64 = i;
    epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &ev);
  }
  std::vector<epoll_event> events(256);
  char buffer[65536];
  while (Clock::now() < until) {
    int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 20);
    if (n < 0 && errno != EINTR) break;
    for (int e = 0; e < n; ++e) {
      const std::size_t i = events[e].data.u64;
      if (dead[i]) continue;
      const int fd = fds[i];
      if (events[e].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
        ssize_t got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got > 0) {
          tally->receipts += static_cast<long>(std::count(buffer, buffer + got, static_cast<char>(kAckByte)));
        } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
          dead[i] = true;
          ++tally->broken;
          epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
          continue;
        }
      }
      if (events[e].events & EPOLLOUT) {
        // The stream repeats whole frames, so any offset continues a frame.
        ssize_t put = send(fd, stream.data() + offset[i], stream.size() - offset[i],
                           MSG_DONTWAIT | MSG_NOSIGNAL);
        if (put > 0) {
          tally->bytesSent += put;
          offset[i] = (offset[i] + static_cast<std::size_t>(put)) % stream.size();
        }
      }
    }
  }
  close(ep);
}

// The scanner: one frame every `interval`, each waiting for its receipt.
struct ScanTally {
  std::vector<double> receiptMs;  // sorted at the end
  long unanswered = 0;            // no receipt within 5 s
};

void Scan(int fd, const std::vector<std::uint8_t>& frame, std::chrono::milliseconds interval,
          Clock::time_point until, ScanTally* tally) {
  auto next = Clock::now();
  while (Clock::now() < until) {
    std::this_thread::sleep_until(next);
    next += interval;
    const auto sent_at = Clock::now();
    if (send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) {
      ++tally->unanswered;
      break;
    }
    pollfd p{fd, POLLIN, 0};
    char byte = 0;
    if (poll(&p, 1, 5000) != 1 || recv(fd, &byte, 1, 0) != 1 || byte != static_cast<char>(kAckByte)) {
      ++tally->unanswered;
      break;
    }
    tally->receiptMs.push_back(MillisecondsBetween(sent_at, Clock::now()));
    if (Clock::now() > next) next = Clock::now();
  }
  std::sort(tally->receiptMs.begin(), tally->receiptMs.end());
}

// A scanner that connects during the flood: connect, one frame, its
// receipt; milliseconds for the whole, or -1 when it fails.
double ConnectAndScan(const ServerProcess& server, const std::vector<std::uint8_t>& frame) {
  const auto start = Clock::now();
  ConnectReport opened = OpenConnections(server, 1, 1, 5000ms);
  if (opened.sockets.empty()) return -1;
  const int fd = opened.sockets[0];
  double ms = -1;
  char byte = 0;
  pollfd p{fd, POLLIN, 0};
  if (send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size()) &&
      poll(&p, 1, 5000) == 1 && recv(fd, &byte, 1, 0) == 1 && byte == static_cast<char>(kAckByte)) {
    ms = MillisecondsBetween(start, Clock::now());
  }
  CloseAll(&opened.sockets);
  return ms;
}

struct Measurement {
  std::string error;
  long newScanners = 0, newScannersAnswered = 0;
  double newScannerWorstMs = 0;
  ScanTally scans;
  FloodTally flood;
  double seconds = 0;
  long rssBeforeKiB = 0, rssPeakKiB = 0, rssAfterKiB = 0;
  double stopMs = -1;  // SIGTERM during a flood until the server has ended
};

// Floods from `flooders` new connections for a moment, then stops the
// server with SIGTERM while they go on.
void StopDuringFlood(ServerProcess& server, long flooders, const std::string& flood_stream,
                     long client_threads, Measurement* m) {
  ConnectReport opened = OpenConnections(server, flooders, 6, 5000ms);
  if (static_cast<long>(opened.sockets.size()) < flooders) {
    m->error = "could not open the flooders for the stop: " + opened.firstError;
    CloseAll(&opened.sockets);
    return;
  }
  const auto until = Clock::now() + 3s;  // well past the stop
  std::vector<std::vector<int>> shares(static_cast<std::size_t>(std::max(1L, std::min(client_threads, flooders))));
  for (std::size_t i = 0; i < opened.sockets.size(); ++i) shares[i % shares.size()].push_back(opened.sockets[i]);
  std::vector<FloodTally> tallies(shares.size());
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < shares.size(); ++t) {
    threads.emplace_back(Flood, std::cref(shares[t]), std::cref(flood_stream), until, &tallies[t]);
  }
  std::this_thread::sleep_for(500ms);
  ServerProcess::StopResult stopped = server.StopWithSignal(SIGTERM, 10s);
  if (stopped.exited) {
    m->stopMs = stopped.exitMs;
  } else {
    m->error = "SIGTERM during a flood: " + stopped.detail;
  }
  for (auto& t : threads) t.join();
  CloseAll(&opened.sockets);
}

Measurement Measure(const std::string& program, long flooders, double seconds,
                    std::chrono::milliseconds interval, const std::vector<std::uint8_t>& scan_frame,
                    const std::string& flood_stream, long client_threads, long new_scanners) {
  Measurement m;
  std::unique_ptr<ServerProcess> server = ServerProcess::StartKeyferry(program, &m.error);
  if (!server) return m;
  ConnectReport opened = OpenConnections(*server, flooders + 1, 6, 5000ms);
  if (static_cast<long>(opened.sockets.size()) < flooders + 1 ||
      !WaitConnectionThreads(*server, flooders + 1, 10s)) {
    m.error = "opened " + std::to_string(opened.sockets.size()) + " of " +
              std::to_string(flooders + 1) + " connections: " + opened.firstError;
    CloseAll(&opened.sockets);
    return m;
  }
  // The scanner takes one answered frame before the figures start.
  ScanTally warmup;
  Scan(opened.sockets[0], scan_frame, 1ms, Clock::now() + 1ms, &warmup);
  std::this_thread::sleep_for(200ms);
  m.rssBeforeKiB = server->RssKiB();

  const auto start = Clock::now();
  const auto until = start + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(seconds));
  std::vector<std::vector<int>> shares(static_cast<std::size_t>(std::max(1L, std::min(client_threads, flooders))));
  for (long i = 0; i < flooders; ++i) {
    shares[static_cast<std::size_t>(i) % shares.size()].push_back(opened.sockets[static_cast<std::size_t>(i) + 1]);
  }
  std::vector<FloodTally> tallies(shares.size());
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < shares.size() && flooders > 0; ++t) {
    threads.emplace_back(Flood, std::cref(shares[t]), std::cref(flood_stream), until, &tallies[t]);
  }
  std::thread scanner(Scan, opened.sockets[0], std::cref(scan_frame), interval, until, &m.scans);
  const auto halfway = start + (until - start) / 2;
  while (Clock::now() < until) {
    std::this_thread::sleep_for(50ms);
    m.rssPeakKiB = std::max(m.rssPeakKiB, server->RssKiB());
    if (m.newScanners == 0 && Clock::now() >= halfway) {
      for (m.newScanners = 0; m.newScanners < new_scanners; ++m.newScanners) {
        const double ms = ConnectAndScan(*server, scan_frame);
        if (ms >= 0) ++m.newScannersAnswered;
        m.newScannerWorstMs = std::max(m.newScannerWorstMs, ms);
      }
    }
  }
  scanner.join();
  for (auto& t : threads) t.join();
  m.seconds = MillisecondsBetween(start, Clock::now()) / 1000.0;
  for (const FloodTally& t : tallies) {
    m.flood.bytesSent += t.bytesSent;
    m.flood.receipts += t.receipts;
    m.flood.broken += t.broken;
  }
  // The flood ends; the scanner stays. What the server still holds of the
  // flood is handled, its connections' threads end.
  for (std::size_t i = 1; i < opened.sockets.size(); ++i) close(opened.sockets[i]);
  opened.sockets.resize(1);
  for (int i = 0; i < 5000 && server->ConnectionThreads() > 1; ++i) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(500ms);
  m.rssAfterKiB = server->RssKiB();
  m.rssPeakKiB = std::max(m.rssPeakKiB, m.rssBeforeKiB);
  if (!server->running()) m.error = "the server ended: " + server->ErrorOutput();
  CloseAll(&opened.sockets);
  if (m.error.empty() && flooders > 0) StopDuringFlood(*server, flooders, flood_stream, client_threads, &m);
  return m;
}

int Main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // a run cut short still shows its lines
  Flags flags(argc, argv, "a normal scanner's receipt time and the server's memory while peers flood");
  const std::string program = flags.String("server", DefaultServerProgram(), "KeyferryServer to measure");
  const std::vector<long> counts = flags.IntList("flooders", "0,1,10,50", "numbers of flooding connections");
  const double seconds = flags.Double("flood-seconds", 5.0, "seconds of flooding per measurement");
  const long interval_ms = flags.Int("scan-interval-ms", 10, "the scanner's pace: one frame per this many ms");
  const std::string scan_data = flags.String("data", "0123456789", "characters of each scan");
  const std::string flood_data = flags.String("flood-data", "x", "characters of each flood frame");
  const long client_threads = flags.Int("client-threads", 2, "client threads driving the flooders");
  const long new_scanners = flags.Int("new-scanners", 10, "scanners that connect half-way through the flood, one frame each");
  const double goal_p99 = flags.Double("goal-p99-ms", 50, "goal: the scanner's p99 receipt time under the most flooders");
  const double goal_rss = flags.Double("goal-rss-ratio", 2.0, "goal: the server's peak resident set within this many times its idle one");
  flags.Finish();
  if (scan_data.empty() || scan_data.size() > kMaxFrameData || flood_data.empty() ||
      flood_data.size() > kMaxFrameData) {
    std::fprintf(stderr, "--data and --flood-data must hold 1 to %zu characters\n", kMaxFrameData);
    return 2;
  }
  const std::vector<std::uint8_t> scan_frame = EncodeScanFrame(scan_data);
  const std::vector<std::uint8_t> one_flood_frame = EncodeScanFrame(flood_data);
  std::string flood_stream;
  while (flood_stream.size() < 64 * 1024) flood_stream.append(one_flood_frame.begin(), one_flood_frame.end());
  const long limit = RaiseDescriptorLimit();
  const long most = counts.empty() ? 0 : *std::max_element(counts.begin(), counts.end());

  std::printf("== A scanner beside flooding peers (scan every %ld ms, flood frames of %zu bytes, "
              "%.1f s per measurement, %ld cores)\n",
              interval_ms, one_flood_frame.size(), seconds, UsableCores());
  Table table({"flooders", "scans", "p50 ms", "p99 ms", "max ms", "unanswered", "new scanners answered",
               "worst new ms", "flood frames/s", "flood conns cut", "RSS before MiB", "RSS peak MiB",
               "RSS after MiB", "peak x before", "stop ms (flooding)", "verdict"});
  int status = 0;
  for (long flooders : counts) {
    if (flooders + 16 > limit) {
      std::fprintf(stderr, "%ld flooders need more descriptors than the limit of %ld\n", flooders, limit);
      status = 1;
      continue;
    }
    Measurement m = Measure(program, flooders, seconds, std::chrono::milliseconds(interval_ms),
                            scan_frame, flood_stream, client_threads, new_scanners);
    if (!m.error.empty()) {
      std::fprintf(stderr, "%ld flooders: %s\n", flooders, m.error.c_str());
      table.Row({std::to_string(flooders), "-", "-", "-", "-", "-", "-", "-", "-", "-", "-", "-", "-", "-",
                 "-", "failed"});
      status = 1;
      continue;
    }
    const double p50 = Percentile(m.scans.receiptMs, 50), p99 = Percentile(m.scans.receiptMs, 99);
    const double ratio = m.rssBeforeKiB > 0 ? static_cast<double>(m.rssPeakKiB) / m.rssBeforeKiB : 0;
    std::string verdict;
    if (flooders == most) {
      verdict = GoalVerdict(p99 < goal_p99 && ratio <= goal_rss && m.scans.unanswered == 0 &&
                            m.newScannersAnswered == m.newScanners);
    }
    table.Row({std::to_string(flooders), std::to_string(m.scans.receiptMs.size()), Fixed(p50, 2),
               Fixed(p99, 2), Fixed(m.scans.receiptMs.empty() ? 0 : m.scans.receiptMs.back(), 2),
               std::to_string(m.scans.unanswered),
               std::to_string(m.newScannersAnswered) + " of " + std::to_string(m.newScanners),
               Fixed(m.newScannerWorstMs, 1),
               Fixed(static_cast<double>(m.flood.receipts) / m.seconds, 0),
               std::to_string(m.flood.broken), Fixed(m.rssBeforeKiB / 1024.0, 1),
               Fixed(m.rssPeakKiB / 1024.0, 1), Fixed(m.rssAfterKiB / 1024.0, 1), Fixed(ratio, 2),
               m.stopMs < 0 ? "-" : Fixed(m.stopMs, 1), verdict});
  }
  table.Print();
  std::printf("goal (at %ld flooders): the scanner's p99 under %.0f ms, every scan and every new "
              "scanner answered, and the server's peak resident set within %.1f x its idle one\n",
              most, goal_p99, goal_rss);
  return status;
}

}  // namespace
}  // namespace keyferry::bench

int main(int argc, char** argv) { return keyferry::bench::Main(argc, argv); }

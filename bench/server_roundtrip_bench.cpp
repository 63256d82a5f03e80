// Receipt round trip on loopback: each connection sends a scan frame, waits
// for its "1", and sends the next; the time from send to receipt is one
// sample. KeyferryServer (log injector) is measured beside a minimal
// one-byte echo server with the same client in the same run, so the ratio
// shows what the server adds over the bare transport.
//
// KeyferryServer hands every frame to its single window thread, so with
// many busy connections the frames queue there and the round trip grows
// with the number of connections; the echo server has no such queue.
#include <errno.h>
#include <sys/epoll.h>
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

struct RunConfig {
  long framesPerConnection = 0;  // upper bound on frames each connection sends
  long warmupFrames = 0;         // first round trips of each connection, not counted
  double seconds = 0;            // no frame is sent after this
  long clientThreads = 1;
  std::vector<std::uint8_t> frame;
};

struct RunResult {
  std::vector<double> samplesUs;  // sorted
  long sent = 0;
  long receipts = 0;
  long unanswered = 0;    // frames still without a receipt at the end
  long extraBytes = 0;    // bytes that were not a receipt for an outstanding frame
  long brokenConnections = 0;
  double seconds = 0;
  std::string error;
};

struct Connection {
  int fd = -1;
  long sent = 0;
  bool outstanding = false;
  bool done = false;
  Clock::time_point sentAt;
};

struct ThreadTally {
  std::vector<double> samplesUs;
  long sent = 0, receipts = 0, unanswered = 0, extraBytes = 0, broken = 0;
};

bool SendFrame(Connection& c, const std::vector<std::uint8_t>& frame) {
  c.sentAt = Clock::now();
  ssize_t n = send(c.fd, frame.data(), frame.size(), MSG_NOSIGNAL);
  if (n != static_cast<ssize_t>(frame.size())) return false;  // a frame is far below the socket buffer
  c.outstanding = true;
  ++c.sent;
  return true;
}

// One client thread drives its share of the connections from one epoll set.
void DriveConnections(std::vector<Connection*> connections, const RunConfig& config,
                      Clock::time_point stop_sending, Clock::time_point give_up,
                      ThreadTally* tally) {
  int ep = epoll_create1(EPOLL_CLOEXEC);
  long active = 0;
  for (Connection* c : connections) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = c;
    epoll_ctl(ep, EPOLL_CTL_ADD, c->fd, &ev);
    if (SendFrame(*c, config.frame)) {
      ++active;
    } else {
      c->done = true;
      ++tally->broken;
    }
  }
  tally->samplesUs.reserve(static_cast<std::size_t>(connections.size()) *
                           static_cast<std::size_t>(config.framesPerConnection));
  std::vector<epoll_event> events(256);
  while (active > 0 && Clock::now() < give_up) {
    int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 50);
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      auto* c = static_cast<Connection*>(events[i].data.ptr);
      if (c->done) continue;
      std::uint8_t buffer[64];
      ssize_t got = recv(c->fd, buffer, sizeof buffer, MSG_DONTWAIT);
      const auto now = Clock::now();
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (got <= 0) {
        ++tally->broken;
        if (c->outstanding) ++tally->unanswered;
        c->outstanding = false;
        c->done = true;
        --active;
        epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, nullptr);
        continue;
      }
      for (ssize_t b = 0; b < got; ++b) {
        if (buffer[b] != kAckByte || !c->outstanding) {
          ++tally->extraBytes;
          continue;
        }
        c->outstanding = false;
        ++tally->receipts;
        if (c->sent > config.warmupFrames) {
          tally->samplesUs.push_back(std::chrono::duration<double, std::micro>(now - c->sentAt).count());
        }
      }
      if (c->outstanding) continue;
      if (c->sent >= config.framesPerConnection || now >= stop_sending ||
          !SendFrame(*c, config.frame)) {
        c->done = true;
        --active;
        epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, nullptr);
      }
    }
  }
  for (Connection* c : connections) {
    tally->sent += c->sent;
    if (c->outstanding) ++tally->unanswered;
  }
  close(ep);
}

RunResult MeasureRoundTrips(const ServerProcess& server, long connections, const RunConfig& config) {
  RunResult result;
  ConnectReport opened = OpenConnections(server, connections, 6, 5000ms);
  if (static_cast<long>(opened.sockets.size()) < connections) {
    result.error = "opened " + std::to_string(opened.sockets.size()) + " of " +
                   std::to_string(connections) + " connections: " + opened.firstError;
    CloseAll(&opened.sockets);
    return result;
  }
  // Every connection is served before the clock starts, so the first
  // frames do not race the accept thread.
  if (!WaitConnectionThreads(server, connections, 10s)) {
    result.error = server.name() + " runs a thread for only " +
                   std::to_string(server.ConnectionThreads()) + " of " +
                   std::to_string(connections) + " connections";
    CloseAll(&opened.sockets);
    return result;
  }
  std::vector<Connection> all(opened.sockets.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i].fd = opened.sockets[i];

  long threads = std::max(1L, std::min(config.clientThreads, connections));
  std::vector<std::vector<Connection*>> shares(static_cast<std::size_t>(threads));
  for (std::size_t i = 0; i < all.size(); ++i) shares[i % shares.size()].push_back(&all[i]);
  std::vector<ThreadTally> tallies(shares.size());

  const auto start = Clock::now();
  const auto stop_sending = start + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(config.seconds));
  // Receipts still missing 3 s after the last send count as unanswered.
  const auto give_up = stop_sending + 3s;
  std::vector<std::thread> workers;
  for (std::size_t t = 0; t < shares.size(); ++t) {
    workers.emplace_back(DriveConnections, shares[t], std::cref(config), stop_sending, give_up,
                         &tallies[t]);
  }
  for (auto& w : workers) w.join();
  result.seconds = MillisecondsBetween(start, Clock::now()) / 1000.0;
  CloseAll(&opened.sockets);

  for (ThreadTally& t : tallies) {
    result.samplesUs.insert(result.samplesUs.end(), t.samplesUs.begin(), t.samplesUs.end());
    result.sent += t.sent;
    result.receipts += t.receipts;
    result.unanswered += t.unanswered;
    result.extraBytes += t.extraBytes;
    result.brokenConnections += t.broken;
  }
  std::sort(result.samplesUs.begin(), result.samplesUs.end());
  // Let the server end the closed connections' threads before it goes.
  for (int i = 0; i < 2000 && server.ConnectionThreads() > 0; ++i) std::this_thread::sleep_for(1ms);
  return result;
}

int Main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // a run cut short still shows its lines
  Flags flags(argc, argv, "round trip of a scan frame and its receipt over loopback");
  const std::string program = flags.String("server", DefaultServerProgram(), "KeyferryServer to measure");
  const std::vector<long> counts =
      flags.IntList("connections", "1,100,1000", "numbers of concurrent connections");
  RunConfig config;
  config.seconds = flags.Double("seconds", 2.0, "seconds of sending per measurement");
  const long total_frames =
      flags.Int("frames", 1000000, "frames per measurement at most, shared by the connections");
  config.warmupFrames = flags.Int("warmup", 3, "round trips per connection left out of the figures");
  const long hw = UsableCores();
  config.clientThreads = flags.Int("client-threads", std::max(1L, std::min(4L, hw / 4)),
                                   "client threads driving the connections");
  const std::string data = flags.String("data", "0123456789", "characters of each frame");
  const double goal = flags.Double("goal-ratio", 1.5, "goal: KeyferryServer within this many times the echo server");
  flags.Finish();

  if (data.empty() || data.size() > kMaxFrameData) {
    std::fprintf(stderr, "--data must hold 1 to %zu characters\n", kMaxFrameData);
    return 2;
  }
  config.frame = EncodeScanFrame(data);
  long limit = RaiseDescriptorLimit();

  std::printf("== Receipt round trip on loopback (frame of %zu bytes, %.1f s per measurement, "
              "%ld client threads, %ld cores)\n",
              config.frame.size(), config.seconds, config.clientThreads, hw);
  Table table({"conns", "server", "frames", "frames/s", "p50 us", "p99 us", "max us",
               "p50 x echo", "p99 x echo", "unanswered", "verdict"});
  int status = 0;
  for (long n : counts) {
    if (n == 0) continue;
    if (n + 16 > limit) {
      std::fprintf(stderr, "%ld connections need more descriptors than the limit of %ld\n", n, limit);
      status = 1;
      continue;
    }
    config.framesPerConnection = std::max(config.warmupFrames + 20, total_frames / n);
    RunResult echo_result, keyferry_result;
    for (int which = 0; which < 2; ++which) {
      std::string error;
      std::unique_ptr<ServerProcess> server = which == 0 ? ServerProcess::StartEcho(&error)
                                                         : ServerProcess::StartKeyferry(program, &error);
      RunResult& result = which == 0 ? echo_result : keyferry_result;
      if (!server) {
        result.error = error;
      } else {
        result = MeasureRoundTrips(*server, n, config);
        if (!server->running()) result.error += " (server ended: " + server->ErrorOutput() + ")";
      }
    }
    double echo_p50 = Percentile(echo_result.samplesUs, 50);
    double echo_p99 = Percentile(echo_result.samplesUs, 99);
    for (int which = 0; which < 2; ++which) {
      const RunResult& r = which == 0 ? echo_result : keyferry_result;
      const std::string name = which == 0 ? "echo" : "KeyferryServer";
      if (!r.error.empty()) {
        table.Row({std::to_string(n), name, "-", "-", "-", "-", "-", "-", "-", "-", "failed"});
        std::fprintf(stderr, "%s at %ld connections: %s\n", name.c_str(), n, r.error.c_str());
        status = 1;
        continue;
      }
      double p50 = Percentile(r.samplesUs, 50), p99 = Percentile(r.samplesUs, 99);
      std::string r50 = "-", r99 = "-", verdict;
      if (which == 1 && echo_result.error.empty() && echo_p50 > 0) {
        r50 = Fixed(p50 / echo_p50, 2);
        r99 = Fixed(p99 / echo_p99, 2);
        verdict = GoalVerdict(p50 <= goal * echo_p50 && p99 <= goal * echo_p99);
      }
      if (r.unanswered > 0 || r.extraBytes > 0 || r.brokenConnections > 0) {
        verdict += (verdict.empty() ? "" : "; ") + std::to_string(r.brokenConnections) +
                   " conns broken, " + std::to_string(r.extraBytes) + " stray bytes";
      }
      table.Row({std::to_string(n), name, std::to_string(r.receipts),
                 Fixed(static_cast<double>(r.receipts) / r.seconds, 0), Fixed(p50, 1), Fixed(p99, 1),
                 Fixed(r.samplesUs.empty() ? 0 : r.samplesUs.back(), 1), r50, r99,
                 std::to_string(r.unanswered), verdict});
    }
  }
  table.Print();
  std::printf("goal: KeyferryServer's p50 and p99 within %.2f x the echo server's\n", goal);
  return status;
}

}  // namespace
}  // namespace keyferry::bench

int main(int argc, char** argv) { return keyferry::bench::Main(argc, argv); }

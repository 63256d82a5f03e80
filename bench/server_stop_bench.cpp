// Stop time: KeyferryServer holding N idle connections is asked to stop,
// by `KeyferryServer --stop` (the exit event) or by SIGTERM, and the time is
// taken until the server process has ended (reaped by waitpid). Every
// connection thread waits on the server's quit signal, so the stop should
// not grow by a thread wait per connection.
//
// Then the same while the server types a long scan slowly (--key-delay): the
// stop comes at a different point of the key cycle each time, and typing
// must end before the next character, so the goal is 100 ms plus one key
// delay at most.
#include <signal.h>
#include <sys/socket.h>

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

// A 40-character scan typed with `key_delay` between characters, stopped
// after typing has begun, at a point of the key cycle that moves with each
// repeat. Returns false when a stop failed.
bool StopWhileTyping(const std::string& program, const std::vector<long>& key_delays, long repeats,
                     const std::vector<std::string>& methods, long timeout_ms) {
  const std::vector<std::uint8_t> frame =
      EncodeScanFrame("aBcDeFgHiJkLmNoPqRsTuVwXyZ0123456789AbCd");
  std::printf("\n== Stop while a 40-character scan is typed slowly (%ld stops per row)\n", repeats);
  Table table({"key delay ms", "method", "median ms", "max ms", "goal ms", "verdict"});
  bool ok = true;
  for (long delay : key_delays) {
    if (delay <= 0) continue;
    for (const std::string& method : methods) {
      std::vector<double> exits;
      std::string failure;
      for (long r = 0; r < repeats && failure.empty(); ++r) {
        std::string error;
        std::unique_ptr<ServerProcess> server =
            ServerProcess::StartKeyferry(program, &error, {"--key-delay", std::to_string(delay)});
        if (!server) {
          failure = error;
          break;
        }
        ConnectReport opened = OpenConnections(*server, 1, 1, 5000ms);
        if (opened.sockets.size() != 1 ||
            send(opened.sockets[0], frame.data(), frame.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(frame.size())) {
          failure = "cannot send the scan: " + opened.firstError;
          CloseAll(&opened.sockets);
          break;
        }
        // A few characters in, then somewhere within one key cycle.
        const double phase = static_cast<double>(r) / static_cast<double>(repeats);
        std::this_thread::sleep_for(std::chrono::microseconds(
            static_cast<long>((2.0 + phase) * static_cast<double>(delay) * 1000.0)));
        ServerProcess::StopResult stopped =
            method == "stop" ? server->StopWithCommand(std::chrono::milliseconds(timeout_ms))
                             : server->StopWithSignal(SIGTERM, std::chrono::milliseconds(timeout_ms));
        CloseAll(&opened.sockets);
        if (!stopped.exited || !stopped.detail.empty()) {
          failure = stopped.detail + "; server errors: " + server->ErrorOutput();
        }
        if (stopped.exited) exits.push_back(stopped.exitMs);
      }
      std::sort(exits.begin(), exits.end());
      const double goal = 100.0 + static_cast<double>(delay);
      std::string verdict = exits.empty() ? "" : GoalVerdict(exits.back() < goal);
      if (!failure.empty()) {
        verdict += (verdict.empty() ? "" : "; ") + std::string("failed");
        std::fprintf(stderr, "stop while typing, key delay %ld ms (%s): %s\n", delay,
                     method.c_str(), failure.c_str());
        ok = false;
      }
      table.Row({std::to_string(delay), method == "stop" ? "--stop" : "SIGTERM",
                 exits.empty() ? "-" : Fixed(Percentile(exits, 50), 1),
                 exits.empty() ? "-" : Fixed(exits.back(), 1), Fixed(goal, 0), verdict});
    }
  }
  table.Print();
  std::printf("goal: the server ends within 100 ms plus one key delay of the stop\n");
  return ok;
}

int Main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // a run cut short still shows its lines
  Flags flags(argc, argv, "time for KeyferryServer to stop while it holds idle connections");
  const std::string program = flags.String("server", DefaultServerProgram(), "KeyferryServer to measure");
  const std::vector<long> counts =
      flags.IntList("stop-connections", "0,100,1000", "numbers of idle connections held at the stop");
  const long repeats = std::max(1L, flags.Int("repeats", 3, "stops measured per count and method"));
  const std::string methods = flags.String("methods", "stop,sigterm", "stop (the --stop command), sigterm, or both");
  const double goal_ms = flags.Double("goal-ms", 100, "goal: stopped within this time at the largest count");
  const long timeout_ms = flags.Int("timeout-ms", 30000, "a stop taking longer is reported as a hang");
  const std::vector<long> key_delays = flags.IntList(
      "typing-key-delays", "50,300,1000", "--key-delay values of the stop-while-typing rows (0: none)");
  flags.Finish();

  std::vector<std::string> chosen;
  std::size_t from = 0;
  for (;;) {
    std::size_t comma = methods.find(',', from);
    std::string method = methods.substr(from, comma == std::string::npos ? comma : comma - from);
    if (method != "stop" && method != "sigterm") {
      std::fprintf(stderr, "--methods takes stop, sigterm or stop,sigterm, not '%s'\n",
                   methods.c_str());
      return 2;
    }
    chosen.push_back(method);
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  long limit = RaiseDescriptorLimit();
  const long largest = *std::max_element(counts.begin(), counts.end());

  std::printf("== Stop time with idle connections (%ld stops per row, until the server process has "
              "ended)\n",
              repeats);
  Table table({"idle conns", "method", "median ms", "max ms", "--stop cmd ms", "verdict"});
  int status = 0;
  for (long n : counts) {
    if (n + 16 > limit) {
      std::fprintf(stderr, "%ld connections need more descriptors than the limit of %ld\n", n, limit);
      status = 1;
      continue;
    }
    for (const std::string& method : chosen) {
      std::vector<double> exits, commands;
      std::string failure;
      for (long r = 0; r < repeats && failure.empty(); ++r) {
        std::string error;
        std::unique_ptr<ServerProcess> server = ServerProcess::StartKeyferry(program, &error);
        if (!server) {
          failure = error;
          break;
        }
        ConnectReport opened = OpenConnections(*server, n, 6, 5000ms);
        if (static_cast<long>(opened.sockets.size()) < n) {
          failure = "opened " + std::to_string(opened.sockets.size()) + " of " + std::to_string(n) +
                    " connections: " + opened.firstError;
        } else if (!WaitConnectionThreads(*server, n, 10s)) {
          failure = "the server runs a thread for only " +
                    std::to_string(server->ConnectionThreads()) + " of " + std::to_string(n) +
                    " connections";
        }
        if (!failure.empty()) {
          CloseAll(&opened.sockets);
          break;
        }
        // Idle for a moment, so every connection thread is in its wait.
        std::this_thread::sleep_for(50ms);
        ServerProcess::StopResult stopped =
            method == "stop" ? server->StopWithCommand(std::chrono::milliseconds(timeout_ms))
                             : server->StopWithSignal(SIGTERM, std::chrono::milliseconds(timeout_ms));
        CloseAll(&opened.sockets);
        if (!stopped.exited || !stopped.detail.empty()) {
          failure = stopped.detail + "; server errors: " + server->ErrorOutput();
        }
        if (stopped.exited) exits.push_back(stopped.exitMs);
        if (stopped.commandMs >= 0) commands.push_back(stopped.commandMs);
      }
      std::sort(exits.begin(), exits.end());
      std::sort(commands.begin(), commands.end());
      std::string verdict;
      if (!exits.empty() && n == largest) verdict = GoalVerdict(exits.back() < goal_ms);
      if (!failure.empty()) {
        verdict += (verdict.empty() ? "" : "; ") + std::string("failed");
        std::fprintf(stderr, "stop with %ld idle connections (%s): %s\n", n, method.c_str(),
                     failure.c_str());
        status = 1;
      }
      table.Row({std::to_string(n), method == "stop" ? "--stop" : "SIGTERM",
                 exits.empty() ? "-" : Fixed(Percentile(exits, 50), 1),
                 exits.empty() ? "-" : Fixed(exits.back(), 1),
                 commands.empty() ? "-" : Fixed(Percentile(commands, 50), 1), verdict});
    }
  }
  table.Print();
  std::printf("goal: every stop with %ld idle connections under %.0f ms\n", largest, goal_ms);

  if (!StopWhileTyping(program, key_delays, repeats, chosen, timeout_ms)) status = 1;
  return status;
}

}  // namespace
}  // namespace keyferry::bench

int main(int argc, char** argv) { return keyferry::bench::Main(argc, argv); }

// Stop time: KeyferryServer holding N idle connections is asked to stop,
// by `KeyferryServer --stop` (the exit event) or by SIGTERM, and the time is
// taken until the server process has ended (reaped by waitpid). Every
// connection thread waits on the server's quit signal, so the stop should
// not grow by a thread wait per connection.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"

namespace keyferry::bench {
namespace {

using namespace std::chrono_literals;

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
  return status;
}

}  // namespace
}  // namespace keyferry::bench

int main(int argc, char** argv) { return keyferry::bench::Main(argc, argv); }

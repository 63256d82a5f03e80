// Receipt round trip of KeyferryServer.exe under Wine beside the Linux
// KeyferryServer, in the same run with the same client: one connection
// sends a scan frame, waits for its "1", and sends the next. Wine is not
// Windows, so the ratio is a guard against a regression of the Windows
// socket backend, not a goal.
//
// The Windows server is started through build-mingw/KeyferryServer-wine.sh
// (made by the cross build: Wine in the build tree's own prefix); the
// prefix's wineserver is ended afterwards.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "server/scan_frame.h"

namespace keyferry::bench {
namespace {

using namespace std::chrono_literals;

struct Result {
  std::vector<double> samplesUs;  // sorted
  std::string error;
};

Result Measure(const ServerProcess& server, long frames, long warmup) {
  Result result;
  ConnectReport opened = OpenConnections(server, 1, 1, 10000ms);
  if (opened.sockets.empty()) {
    result.error = "no connection: " + opened.firstError;
    return result;
  }
  const int fd = opened.sockets[0];
  const std::vector<std::uint8_t> frame = EncodeScanFrame("4006381333931");
  for (long i = 0; i < warmup + frames; ++i) {
    const auto sent = Clock::now();
    if (send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) {
      result.error = "send failed";
      break;
    }
    std::uint8_t receipt = 0;
    if (recv(fd, &receipt, 1, 0) != 1 || receipt != kAckByte) {
      result.error = "no receipt";
      break;
    }
    if (i >= warmup) {
      result.samplesUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
    }
  }
  CloseAll(&opened.sockets);
  std::sort(result.samplesUs.begin(), result.samplesUs.end());
  return result;
}

int Main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Flags flags(argc, argv, "receipt round trip of KeyferryServer.exe under Wine and of the Linux server");
  const std::string linux_program =
      flags.String("server", DefaultServerProgram(), "the Linux KeyferryServer");
  const std::string wine_program =
      flags.String("wine-server", KF_WINE_SERVER, "script that runs KeyferryServer.exe under Wine");
  const long frames = flags.Int("frames", 2000, "round trips measured per server");
  const long warmup = flags.Int("warmup", 100, "round trips first, not measured");
  flags.Finish();
  if (access(wine_program.c_str(), X_OK) != 0) {
    std::printf("== Wine round trip: %s is missing (make cross builds it), skipped\n",
                wine_program.c_str());
    return 0;
  }

  // The first boot of a prefix takes far longer than a server's start.
  const std::string boot = "'" + wine_program + "' --boot";
  if (std::system(boot.c_str()) != 0) {
    std::printf("== Wine round trip: the Wine prefix did not boot\n");
    return 1;
  }
  std::printf("== Receipt round trip, one connection, %ld frames: Wine beside Linux\n", frames);
  Table table({"server", "median us", "p90 us", "p99 us", "max us"});
  double medians[2] = {0, 0};
  int status = 0;
  const std::string programs[2] = {linux_program, wine_program};
  const char* names[2] = {"Linux KeyferryServer", "KeyferryServer.exe (Wine)"};
  for (int i = 0; i < 2; ++i) {
    std::string error;
    auto server = ServerProcess::StartKeyferry(programs[i], &error);
    Result r;
    if (server == nullptr) {
      r.error = error;
    } else {
      r = Measure(*server, frames, warmup);
      server->StopWithCommand(10s);
    }
    if (!r.error.empty() || r.samplesUs.empty()) {
      std::printf("%s: %s\n", names[i], r.error.c_str());
      status = 1;
      continue;
    }
    medians[i] = Percentile(r.samplesUs, 50);
    table.Row({names[i], Fixed(medians[i], 1), Fixed(Percentile(r.samplesUs, 90), 1),
               Fixed(Percentile(r.samplesUs, 99), 1), Fixed(r.samplesUs.back(), 1)});
  }
  // Nothing of Wine outlives the benchmark.
  const std::string end = "'" + wine_program + "' --end >/dev/null 2>&1";
  if (std::system(end.c_str()) != 0) status = 1;
  table.Print();
  if (medians[0] > 0 && medians[1] > 0) {
    std::printf("median ratio Wine / Linux: %s\n", Fixed(medians[1] / medians[0], 2).c_str());
  }
  return status;
}

}  // namespace
}  // namespace keyferry::bench

int main(int argc, char** argv) { return keyferry::bench::Main(argc, argv); }

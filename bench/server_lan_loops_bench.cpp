// A trusted scanner's receipt time while programs on the PC itself keep
// connecting to the PC's own LAN address. The scanner sits in a network
// namespace of its own on a bridge with the server's side (its hardware
// address in the trusted list); like a real scanner it connects for each
// scan, sends one frame and waits for the receipt "1". Each local loop
// connects to the LAN address and closes again, as fast as it can. Every
// connection is decided by the gate, and a look-up that waits (the PC's own
// address is in no neighbour table) must not hold up the scanner's.
//
// Needs root (network namespaces); the whole benchmark runs in a network
// namespace of its own, so the host's network is left alone and fixed
// addresses are safe.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"

namespace keyferry::bench {
namespace {

using namespace std::chrono_literals;

constexpr char kPcAddress[] = "10.201.0.1";
constexpr char kScannerAddress[] = "10.201.0.77";
constexpr char kScannerMac[] = "02:4b:46:00:be:01";

bool Sh(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

sockaddr_in LanAddress(std::uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, kPcAddress, &to.sin_addr);
  return to;
}

// One scan on a new connection: from the connect to the receipt, in ms, or
// -1 when the server closed it or gave no receipt within a second (a lost
// scan: the scanner tells its user so).
double OneScan(std::uint16_t port) {
  const auto start = Clock::now();
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const sockaddr_in to = LanAddress(port);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  double ms = -1;
  const unsigned char frame[] = {5, 0x26, 'a', 'b', 'c'};
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
      send(fd, frame, sizeof frame, MSG_NOSIGNAL) == static_cast<long>(sizeof frame)) {
    pollfd p = {fd, POLLIN, 0};
    char receipt = 0;
    if (poll(&p, 1, 1000) == 1 && recv(fd, &receipt, 1, 0) == 1 && receipt == '1') {
      ms = MillisecondsBetween(start, Clock::now());
    }
  }
  close(fd);
  return ms;
}

// A scan without a receipt counts as this long in the percentiles.
constexpr double kLost = 1e9;

std::string Cell(double ms) { return ms >= kLost ? "lost" : Fixed(ms, 2); }

struct Run {
  std::vector<double> receiptMs;  // sorted; kLost for a scan without a receipt
  long lost = 0;                  // scans without a receipt
  long loopConnects = 0;
};

Run Measure(std::uint16_t port, const std::string& scannerNs, long loops, long scans,
            long intervalMs) {
  Run run;
  std::atomic<bool> stop{false};
  std::atomic<long> connects{0};
  std::vector<std::thread> loopThreads;
  for (long i = 0; i < loops; ++i) {
    loopThreads.emplace_back([&] {
      const sockaddr_in to = LanAddress(port);
      while (!stop.load()) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) break;
        if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) ++connects;
        close(fd);
      }
    });
  }
  if (loops > 0) std::this_thread::sleep_for(200ms);  // the loops are under way
  std::thread scanner([&] {
    // This thread alone enters the scanner's network.
    const std::string path = "/run/netns/" + scannerNs;
    int ns = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
      std::fprintf(stderr, "cannot enter %s: %s\n", path.c_str(), std::strerror(errno));
      run.lost = scans;
      if (ns >= 0) close(ns);
      return;
    }
    close(ns);
    for (long i = 0; i < scans; ++i) {
      const double ms = OneScan(port);
      if (ms < 0) ++run.lost;
      run.receiptMs.push_back(ms < 0 ? kLost : ms);
      std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs));
    }
  });
  scanner.join();
  stop.store(true);
  for (std::thread& t : loopThreads) t.join();
  run.loopConnects = connects.load();
  std::sort(run.receiptMs.begin(), run.receiptMs.end());
  return run;
}

}  // namespace
}  // namespace keyferry::bench

int main(int argc, char** argv) {
  using namespace keyferry::bench;
  Flags flags(argc, argv,
              "a trusted scanner's receipt time while local loops connect to the PC's LAN address");
  const std::string program = flags.String("server", DefaultServerProgram(), "KeyferryServer to measure");
  const std::vector<long> counts = flags.IntList("loops", "0,4", "numbers of local connect loops");
  const long scans = flags.Int("scans", 100, "scans of the trusted scanner per measurement");
  const long interval_ms = flags.Int("scan-interval-ms", 20, "pause between two scans");
  const double goal_p90 = flags.Double("goal-p90-ms", 50, "goal: the scanner's p90 receipt time under the most loops");
  flags.Finish();

  if (geteuid() != 0) {
    std::printf("skipped: needs root for network namespaces\n");
    return 0;
  }
  if (unshare(CLONE_NEWNET) != 0) {
    std::printf("skipped: no network namespaces here (%s)\n", std::strerror(errno));
    return 0;
  }
  const std::string tag = std::to_string(getpid());
  const std::string scannerNs = "kfbench" + tag;
  const std::string bridge = "kfbb" + tag.substr(0, 8);
  const std::string veth = "kfbv" + tag.substr(0, 8);
  bool ok = true;
  for (const std::string& step : {
           std::string("ip link set lo up"), "ip link add " + bridge + " type bridge",
           "ip addr add " + std::string(kPcAddress) + "/24 dev " + bridge,
           "ip link set " + bridge + " up", "ip netns add " + scannerNs,
           "ip link add " + veth + " type veth peer name eth0 netns " + scannerNs,
           "ip -n " + scannerNs + " link set eth0 address " + kScannerMac,
           "ip -n " + scannerNs + " addr add " + kScannerAddress + "/24 dev eth0",
           "ip -n " + scannerNs + " link set eth0 up", "ip -n " + scannerNs + " link set lo up",
           "ip link set " + veth + " master " + bridge, "ip link set " + veth + " up"}) {
    if (!Sh(step)) {
      std::fprintf(stderr, "server_lan_loops_bench: %s failed\n", step.c_str());
      ok = false;
      break;
    }
  }
  char dir[] = "/tmp/kf-lan-bench-XXXXXX";
  int status = 0;
  if (ok && mkdtemp(dir) != nullptr) {
    // The scanner is trusted already: this measures serving, not pairing.
    std::ofstream(std::string(dir) + "/TrustedScanners.txt")
        << "# Keyferry trusted scanners: hardware address, address last seen, paired (UTC)\n"
        << "02-4b-46-00-be-01 " << kScannerAddress << " 2026-01-01T00:00:00Z\n";
    std::string error;
    auto server = ServerProcess::StartKeyferry(program, &error, {"--data-dir", dir});
    if (!server) {
      std::fprintf(stderr, "server_lan_loops_bench: %s\n", error.c_str());
      status = 1;
    } else {
      std::printf("trusted scanner %s -> %s:%u, one connection per scan, %ld scans every %ld ms\n",
                  kScannerAddress, kPcAddress, server->port(), scans, interval_ms);
      Table table({"local loops", "loop connects", "receipts", "lost", "p50 ms", "p90 ms",
                   "p99 ms", "max ms"});
      double last_p90 = 0;
      for (long loops : counts) {
        const Run run = Measure(server->port(), scannerNs, loops, scans, interval_ms);
        const auto& ms = run.receiptMs;
        last_p90 = Percentile(ms, 90);
        table.Row({std::to_string(loops), std::to_string(run.loopConnects),
                   std::to_string(static_cast<long>(ms.size()) - run.lost),
                   std::to_string(run.lost), Cell(Percentile(ms, 50)), Cell(Percentile(ms, 90)),
                   Cell(Percentile(ms, 99)), Cell(ms.empty() ? 0 : ms.back())});
      }
      table.Print();
      std::printf("goal: p90 under %ld loops at most %s ms: %s\n", counts.empty() ? 0 : counts.back(),
                  Fixed(goal_p90, 0).c_str(), GoalVerdict(last_p90 <= goal_p90).c_str());
      server->StopWithCommand(5s);
    }
    std::filesystem::remove_all(dir);
  } else {
    status = 1;
  }
  Sh("ip netns del " + scannerNs);
  return status;
}

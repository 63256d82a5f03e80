// Start-up time of the setup dialog: from starting WlanSetupTool until its
// main dialog is filled (discovery, settings file, combos, server probe)
// and painted for the first time, on a private Xvfb. The program reports
// that moment itself (KEYFERRY_SETUP_REPORT_SHOWN, see setup/ui/qt/setup_app.h)
// and ends; each run has fresh directories of its own, so the first run's
// settings file is created and later runs' are read. Real discovery of
// this machine's adapters and stored networks is part of the figure.
//
//   setup_dialog_startup_bench [--runs N] [--goal-ms MS]
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "tests/x11_session.h"

namespace keyferry::bench {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

long long MonotonicNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

int Main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Flags flags(argc, argv, "time from starting WlanSetupTool until its dialog is filled and shown");
  const std::string program = flags.String(
      "setup", fs::path(DefaultServerProgram()).replace_filename("WlanSetupTool").string(),
      "WlanSetupTool to measure");
  const long runs = std::max(1L, flags.Int("runs", 10, "program starts measured"));
  const double goal_ms = flags.Double("goal-ms", 1000, "goal: the median start-up within this time");
  std::string display =
      flags.String("display", "", "X display to open the dialog on; empty: a private Xvfb");
  flags.Finish();

  std::unique_ptr<testing::Xvfb> xvfb;
  if (display.empty()) {
    if (!testing::IsOnPath("Xvfb")) {
      std::printf("== setup dialog start-up: Xvfb is not installed, skipped\n");
      return 0;
    }
    std::string error;
    xvfb = testing::Xvfb::Start(&error);
    if (!xvfb) {
      std::fprintf(stderr, "cannot start Xvfb: %s\n", error.c_str());
      return 1;
    }
    display = xvfb->display();
  }
  std::string error;
  char tmpl[] = "/tmp/kf-dialog-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const fs::path dir = tmpl;
  fs::create_directory(dir / "run");
  fs::permissions(dir / "run", fs::perms::owner_all);
  const std::vector<std::string> env = {
      "DISPLAY=" + display, "QT_QPA_PLATFORM=xcb", "WAYLAND_DISPLAY=",
      "XDG_RUNTIME_DIR=" + (dir / "run").string(), "KEYFERRY_SETUP_REPORT_SHOWN=1"};

  std::vector<double> first, later;
  int status = 0;
  for (long i = 0; i < runs; ++i) {
    const fs::path data = dir / ("data" + std::to_string(i == 0 ? 0 : 1));
    fs::create_directories(data);
    fs::permissions(data, fs::perms::owner_all);
    const long long started = MonotonicNs();
    auto child = testing::ChildProcess::Start({program, "--data-dir", data.string()}, env, true,
                                              &error);
    if (!child) {
      std::fprintf(stderr, "cannot start %s: %s\n", program.c_str(), error.c_str());
      status = 1;
      break;
    }
    std::string line;
    long long shown = 0;
    if (child->ReadLine(&line, 30s) && line.rfind("shown ", 0) == 0) {
      shown = std::stoll(line.substr(6));
    }
    int exit_status = 0;
    child->WaitFor(10s, &exit_status);
    if (shown == 0) {
      std::fprintf(stderr, "run %ld: the dialog did not report being shown ('%s')\n", i,
                   line.c_str());
      status = 1;
      break;
    }
    (i == 0 ? first : later).push_back(static_cast<double>(shown - started) / 1e6);
  }
  fs::remove_all(dir);

  std::sort(later.begin(), later.end());
  std::printf("== Setup dialog start-up on Xvfb (process start until the filled dialog is "
              "painted)\n");
  Table table({"run", "count", "median ms", "max ms", "verdict"});
  if (!first.empty()) {
    table.Row({"first (settings created)", "1", Fixed(first[0], 1), Fixed(first[0], 1), ""});
  }
  if (!later.empty()) {
    const double median = Percentile(later, 50);
    table.Row({"later (settings read)", std::to_string(later.size()), Fixed(median, 1),
               Fixed(later.back(), 1), GoalVerdict(median <= goal_ms)});
  }
  table.Print();
  return status;
}

}  // namespace
}  // namespace keyferry::bench

int main(int argc, char** argv) { return keyferry::bench::Main(argc, argv); }

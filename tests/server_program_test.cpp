// KeyferryServer as a user runs it: the real program, its command line,
// single instance, stop and status, stop signals, crashes, a taken port, a
// closed output pipe, running out of descriptors, and scans sent with the
// real keyferry-scan. Keys go through the log injector.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/socket.h"
#include "tests/program.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kServer = std::string(KF_BIN_DIR) + "/KeyferryServer";
const std::string kScan = std::string(KF_BIN_DIR) + "/keyferry-scan";

using keyferry::testing::FreeServerPort;
using keyferry::testing::Program;

class ServerProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kf-program-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
    old_runtime_ = getenv("XDG_RUNTIME_DIR") ? getenv("XDG_RUNTIME_DIR") : "";
    // The children inherit it: their exit event lives here, apart from any real server.
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    port_ = FreePort();
  }
  void TearDown() override {
    if (old_runtime_.empty()) {
      unsetenv("XDG_RUNTIME_DIR");
    } else {
      setenv("XDG_RUNTIME_DIR", old_runtime_.c_str(), 1);
    }
    fs::remove_all(dir_);
  }

  static std::uint16_t FreePort() { return FreeServerPort(); }

  // Runs a short command to its end.
  std::unique_ptr<Program> Run(const std::vector<std::string>& argv) {
    auto p = std::make_unique<Program>(argv, dir_, "cmd" + std::to_string(++runs_));
    EXPECT_NE(p->Wait(), -1) << argv[0] << " did not end";
    return p;
  }

  std::unique_ptr<Program> StartServer(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {kServer, "--injector", "log", "--port", std::to_string(port_)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto server = std::make_unique<Program>(argv, dir_, "server" + std::to_string(++servers_));
    return server;
  }

  // Waits until --status reports running (or the server has ended).
  bool WaitRunning(Program& server) {
    for (int i = 0; i < 500; ++i) {
      if (Run({kServer, "--status"})->Wait() == 0) return true;
      if (server.Wait(0ms) != -1) return false;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::unique_ptr<Program> Scan(std::vector<std::string> texts) {
    std::vector<std::string> argv = {kScan, "--port", std::to_string(port_)};
    argv.insert(argv.end(), texts.begin(), texts.end());
    return Run(argv);
  }

  fs::path dir_;
  std::string old_runtime_;
  std::uint16_t port_ = 0;
  int runs_ = 0, servers_ = 0;
};

TEST_F(ServerProgram, HelpVersionAndBadArguments) {
  auto help = Run({kServer, "--help"});
  EXPECT_EQ(help->Wait(), 0);
  EXPECT_NE(help->out().find("--injector NAME"), std::string::npos);
  auto version = Run({kServer, "--version"});
  EXPECT_EQ(version->Wait(), 0);
  EXPECT_EQ(version->out().rfind("KeyferryServer ", 0), 0u);
  auto bad = Run({kServer, "--port", "none"});
  EXPECT_EQ(bad->Wait(), 2);
  EXPECT_NE(bad->err().find("--port needs a port number"), std::string::npos) << bad->err();
  auto scanHelp = Run({kScan, "--help"});
  EXPECT_EQ(scanHelp->Wait(), 0);
}

TEST_F(ServerProgram, ScansAreTypedAndAcknowledgedThenStopEndsIt) {
  auto server = StartServer({"--verbose"});
  ASSERT_TRUE(WaitRunning(*server)) << server->err();

  auto scan = Scan({"aB:", "1.2"});
  EXPECT_EQ(scan->Wait(), 0) << scan->err();
  EXPECT_EQ(scan->out(), "sent 05 dd 61 42 3a, receipt \"1\"\nsent 05 91 31 2e 32, receipt \"1\"\n");

  auto stop = Run({kServer, "--stop"});
  EXPECT_EQ(stop->Wait(), 0) << stop->err();
  EXPECT_EQ(server->Wait(), 0);
  EXPECT_EQ(server->out(),
            "down 0x41\nup 0x41\n"
            "down 0x10 extended\ndown 0x42\nup 0x42\nup 0x10 extended\n"
            "down 0x10 extended\ndown 0xba extended\nup 0xba extended\nup 0x10 extended\n"
            "down 0x31\nup 0x31\ndown 0x6e extended\nup 0x6e extended\ndown 0x32\nup 0x32\n");
  EXPECT_EQ(server->err(), "5,5,-35,aB: [typed]\n5,5,-111,1.2 [typed]\n");

  auto status = Run({kServer, "--status"});
  EXPECT_EQ(status->Wait(), 1);
  EXPECT_EQ(status->out(), "stopped\n");
  auto again = Run({kServer, "--stop"});
  EXPECT_EQ(again->Wait(), 1);
  EXPECT_NE(again->err().find("no server of this user is running"), std::string::npos);
}

TEST_F(ServerProgram, WithoutVerboseOnlyErrorsArePrinted) {
  auto server = StartServer();
  ASSERT_TRUE(WaitRunning(*server)) << server->err();
  EXPECT_EQ(Scan({"x"})->Wait(), 0);
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0);
  EXPECT_EQ(server->err(), "");
}

TEST_F(ServerProgram, SecondServerEndsAtOnceSayingSoOnlyToAUser) {
  auto first = StartServer();
  ASSERT_TRUE(WaitRunning(*first)) << first->err();
  auto second = Run({kServer, "--injector", "log", "--port", std::to_string(FreePort())});
  EXPECT_EQ(second->Wait(), 3);
  EXPECT_EQ(second->out(), "");
  EXPECT_EQ(second->err(), "");
  // Started by hand, it says why it ends: with --verbose, or when its
  // standard error is a terminal (here the pseudo-terminal of script(1)).
  const std::string said =
      "KeyferryServer: a server of this user is already running; stop it with "
      "'KeyferryServer --stop'";
  auto verbose = Run({kServer, "--verbose", "--injector", "log", "--port", std::to_string(FreePort())});
  EXPECT_EQ(verbose->Wait(), 3);
  EXPECT_EQ(verbose->err(), said + "\n");
  if (access("/usr/bin/script", X_OK) == 0) {
    auto atTerminal = Run({"/usr/bin/script", "-qec",
                           kServer + " --injector log --port " + std::to_string(FreePort()), "/dev/null"});
    EXPECT_EQ(atTerminal->Wait(), 3);
    EXPECT_EQ(atTerminal->out(), said + "\r\n");
  }
  // The first is undisturbed.
  EXPECT_EQ(Scan({"ok"})->Wait(), 0);
  first->Signal(SIGINT);
  EXPECT_EQ(first->Wait(), 0);
}

// `make run` (scripts/run.sh) that meets a server of this user says so and
// how to stop it, with a display (the dialog then shows it started; here a
// display that is not there, so the dialog ends at once) and without.
TEST_F(ServerProgram, MakeRunMeetingARunningServerSaysSoAndHowToStopIt) {
  auto server = StartServer();
  ASSERT_TRUE(WaitRunning(*server)) << server->err();
  const std::string script = std::string(KF_SOURCE_DIR) + "/scripts/run.sh";
  const struct {
    const char* name;
    const char* display;  // null: none
    int status;
    std::vector<std::string> said;
  } cases[] = {
      {"headless", nullptr, 1,
       {"A KeyferryServer of yours is already running", "so no second one is started",
        "keyferry-scan 'hello world'", "KeyferryServer --stop' and run 'make run' again."}},
      {"display", ":7391", 2,
       {"A KeyferryServer of yours is already running: the dialog shows it as started.",
        "WlanSetupTool: cannot open the display ':7391'",
        "KeyferryServer keeps running after the dialog; stop it with '",
        "KeyferryServer --stop'."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {"/usr/bin/env", "-u", "WAYLAND_DISPLAY", "-u", "DISPLAY",
                                     "KEYFERRY_BIN=" + std::string(KF_BIN_DIR)};
    if (c.display != nullptr) argv.push_back(std::string("DISPLAY=") + c.display);
    argv.insert(argv.end(), {"/bin/bash", script});
    auto run = Run(argv);
    EXPECT_EQ(run->Wait(), c.status) << run->err();
    for (const std::string& words : c.said) {
      EXPECT_NE(run->err().find(words), std::string::npos) << words << "\n" << run->err();
    }
  }
  // The running server was left alone.
  EXPECT_EQ(Scan({"ok"})->Wait(), 0);
  server->Signal(SIGINT);
  EXPECT_EQ(server->Wait(), 0);
}

// --pair when no server runs becomes the server, and says for how long it
// pairs, in words that agree with the number.
TEST_F(ServerProgram, PairWithoutAServerRunsOneAndSaysForHowLong) {
  for (const auto& [minutes, said] : {std::pair<const char*, const char*>{"1", "1 minute\n"},
                                      std::pair<const char*, const char*>{"5", "5 minutes\n"}}) {
    SCOPED_TRACE(minutes);
    auto server = StartServer({"--pair", minutes});
    ASSERT_TRUE(WaitRunning(*server)) << server->err();
    EXPECT_EQ(Run({kServer, "--stop"})->Wait(), 0);
    EXPECT_EQ(server->Wait(), 0);
    EXPECT_EQ(server->err(),
              std::string("KeyferryServer: no server was running; this one lets new scanners pair for ") +
                  said);
  }
}

TEST_F(ServerProgram, KilledServerLeavesNothingThatBlocksTheNext) {
  auto first = StartServer();
  ASSERT_TRUE(WaitRunning(*first)) << first->err();
  first->Signal(SIGKILL);
  EXPECT_EQ(first->Wait(), 128 + SIGKILL);
  auto status = Run({kServer, "--status"});
  EXPECT_EQ(status->out(), "stopped\n");

  auto next = StartServer();
  ASSERT_TRUE(WaitRunning(*next)) << next->err();
  EXPECT_EQ(Scan({"again"})->Wait(), 0);
  EXPECT_EQ(Run({kServer, "--stop"})->Wait(), 0);
  EXPECT_EQ(next->Wait(), 0);
}

TEST_F(ServerProgram, TakenPortGivesListenFailureAndStatusOne) {
  int error = 0;
  keyferry::SocketHandle taken = keyferry::ListenTcp4(port_, 8, &error);
  ASSERT_NE(taken, keyferry::kInvalidSocket);
  auto server = StartServer();
  EXPECT_EQ(server->Wait(), 1);
  EXPECT_NE(server->err().find("监听失败"), std::string::npos) << server->err();
  EXPECT_NE(server->err().find(std::to_string(port_)), std::string::npos) << server->err();
  // The setup tool must not believe a server runs.
  EXPECT_EQ(Run({kServer, "--status"})->out(), "stopped\n");
  keyferry::CloseSocket(taken);
}

TEST_F(ServerProgram, LoopbackIsServedWithoutPairingWhateverAllowNames) {
  // Peers on the network are tried in tests/scanner_pairing_test.cpp.
  auto server = StartServer({"--allow", "10.0.0.0/8", "--data-dir", (dir_ / "data").string()});
  ASSERT_TRUE(WaitRunning(*server)) << server->err();
  EXPECT_EQ(Scan({"a"})->Wait(), 0);
  EXPECT_EQ(Run({kServer, "--stop"})->Wait(), 0);
  EXPECT_EQ(server->Wait(), 0);
  EXPECT_EQ(server->out(), "down 0x41\nup 0x41\n");
  EXPECT_EQ(server->err(), "");
  EXPECT_FALSE(fs::exists(dir_ / "data")) << "loopback is not paired";
}

// A mistyped --data-dir: a server says so at its start, and no command makes
// the chain of directories it names; of a new one only the last level is
// made, by what writes into it.
TEST_F(ServerProgram, AMistypedDataDirIsToldAndNoChainOfDirectoriesIsMade) {
  const fs::path deep = dir_ / "mistyped" / "deep" / "dir";
  auto server = StartServer({"--data-dir", deep.string()});
  EXPECT_EQ(server->Wait(), 1);
  EXPECT_EQ(server->err(), "KeyferryServer: --data-dir: cannot make " + deep.string() + ": " +
                               deep.parent_path().string() +
                               " is not there (of a directory you name, only the last level is "
                               "made)\n");
  const struct {
    std::vector<std::string> args;
    int status;
  } commands[] = {
      {{"--status"}, 1},
      {{"--scanners"}, 0},
      {{"--forget", "aa-bb-cc-dd-ee-01"}, 1},
      {{"--forget", "all"}, 1},
  };
  for (const auto& c : commands) {
    std::vector<std::string> argv = {kServer};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.insert(argv.end(), {"--data-dir", deep.string()});
    auto command = Run(argv);
    EXPECT_EQ(command->Wait(), c.status) << c.args[0] << ": " << command->err();
  }
  EXPECT_FALSE(fs::exists(dir_ / "mistyped"));

  const fs::path fresh = dir_ / "fresh";
  auto forget = Run({kServer, "--forget", "all", "--data-dir", fresh.string()});
  EXPECT_EQ(forget->Wait(), 0) << forget->err();
  EXPECT_TRUE(fs::exists(fresh / "TrustedScanners.txt"));
  EXPECT_EQ(fs::status(fresh).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(ServerProgram, NoKeyboardAccessSaysWhatToDo) {
  if (access("/dev/uinput", W_OK) == 0) GTEST_SKIP() << "this machine has /dev/uinput access";
  std::string display = getenv("DISPLAY") ? getenv("DISPLAY") : "";
  unsetenv("DISPLAY");
  auto server = Run({kServer, "--port", std::to_string(port_)});
  if (!display.empty()) setenv("DISPLAY", display.c_str(), 1);
  EXPECT_EQ(server->Wait(), 1);
  EXPECT_NE(server->err().find("--injector log"), std::string::npos) << server->err();
  EXPECT_EQ(Run({kServer, "--status"})->out(), "stopped\n");
}

// The log injector's output as the keys it pressed: false (with *why) when
// a key went down twice, came up without going down, or stayed down.
bool EveryKeyReleased(const std::string& log, int* characters, std::string* why) {
  std::set<std::string> held;
  std::istringstream lines(log);
  std::string line;
  *characters = 0;
  while (std::getline(lines, line)) {
    const bool down = line.rfind("down ", 0) == 0;
    if (!down && line.rfind("up ", 0) != 0) continue;
    const std::string key = line.substr(down ? 5 : 3);
    if (down) {
      if (!held.insert(key).second) return *why = "pressed twice: " + key, false;
      if (key.rfind("0x10", 0) != 0) ++*characters;  // not Shift
    } else if (held.erase(key) == 0) {
      return *why = "released without a press: " + key, false;
    }
  }
  if (!held.empty()) return *why = "still down at the end: " + *held.begin(), false;
  return true;
}

TEST_F(ServerProgram, StopDuringASlowScanEndsItBetweenKeys) {
  auto server = StartServer({"--key-delay", "300", "--verbose"});
  ASSERT_TRUE(WaitRunning(*server)) << server->err();
  // Shift goes down and up around every capital: a stop must not leave it held.
  const std::string text = "aBcDeFgHiJkLmNoPqRsTuVwXyZ0123456789AbCd";
  ASSERT_EQ(text.size(), 40u);
  Program scan({kScan, "--port", std::to_string(port_), "--timeout", "20000", text}, dir_, "scan");
  // Stop once typing is under way.
  for (int i = 0; i < 500 && server->out().find("down ") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(500ms);

  auto stop = Run({kServer, "--stop"});
  EXPECT_EQ(stop->Wait(), 0) << stop->err();
  EXPECT_EQ(server->Wait(5000ms), 0) << "the server did not end within 5 s of the stop";
  int characters = 0;
  std::string why;
  EXPECT_TRUE(EveryKeyReleased(server->out(), &characters, &why)) << why << "\n" << server->out();
  EXPECT_GT(characters, 0);
  EXPECT_LT(characters, 40) << "the stop did not cut the scan short";
  EXPECT_NE(server->err().find("the stop cut a scan short; it was not acknowledged"),
            std::string::npos)
      << server->err();
  // No receipt for a scan that was not typed in full.
  EXPECT_EQ(scan.Wait(), 1) << scan.out();
  EXPECT_EQ(scan.out(), "");

  auto next = StartServer();
  EXPECT_TRUE(WaitRunning(*next)) << "a start right after the stop must not find the old server";
  EXPECT_EQ(Run({kServer, "--stop"})->Wait(), 0);
  EXPECT_EQ(next->Wait(), 0);
}

TEST_F(ServerProgram, StopOfAServerThatDoesNotAnswerFailsAndIsNotCarriedOutLater) {
  auto server = StartServer();
  ASSERT_TRUE(WaitRunning(*server)) << server->err();
  server->Signal(SIGSTOP);
  // Every thread of the server has stopped once waitpid reports the stop.
  int status = 0;
  ASSERT_EQ(waitpid(server->pid(), &status, WUNTRACED), server->pid());
  ASSERT_TRUE(WIFSTOPPED(status));
  auto stop = Run({kServer, "--stop"});
  EXPECT_EQ(stop->Wait(), 1);
  EXPECT_NE(stop->err().find("the server was not stopped: no answer from the server"),
            std::string::npos)
      << stop->err();
  server->Signal(SIGCONT);

  // The request still queued for it is stale now: the server keeps serving.
  EXPECT_EQ(Scan({"alive"})->Wait(), 0);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(server->Wait(0ms), -1) << "the stop reported as failed was carried out";
  EXPECT_EQ(Run({kServer, "--status"})->out().substr(0, 8), "running\n");
  EXPECT_EQ(Run({kServer, "--stop"})->Wait(), 0);
  EXPECT_EQ(server->Wait(), 0);
}

TEST_F(ServerProgram, EachStopSignalEndsItCleanly) {
  struct Case {
    const char* name;
    int signal;
  };
  const Case cases[] = {{"SIGTERM", SIGTERM}, {"SIGINT (Ctrl+C)", SIGINT},
                        {"SIGHUP (terminal closed)", SIGHUP}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = StartServer();
    ASSERT_TRUE(WaitRunning(*server)) << server->err();
    server->Signal(c.signal);
    EXPECT_EQ(server->Wait(), 0);
    EXPECT_EQ(server->err(), "");
    EXPECT_EQ(Run({kServer, "--status"})->out(), "stopped\n");
  }
}

TEST_F(ServerProgram, ReaderOfItsOutputGoingAwayDoesNotEndIt) {
  // `KeyferryServer --verbose | head -c 20`, the server's status going to fd 3.
  const std::string script =
      "exec 3>&1; { \"$0\" \"$@\"; echo \"server status $?\" >&3; } 2>&1 | head -c 20 >/dev/null";
  Program shell({"/bin/sh", "-c", script, kServer, "--injector", "log", "--verbose", "--port",
                 std::to_string(port_)},
                dir_, "pipeline");
  bool running = false;
  for (int i = 0; i < 500 && !running; ++i) {
    running = Run({kServer, "--status"})->Wait() == 0;
    if (!running) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(running) << shell.err();
  // The first scans fill what head reads; it is gone before the last ones.
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    auto scan = Scan({"scanned text " + std::to_string(i)});
    EXPECT_EQ(scan->Wait(), 0) << scan->err();
    EXPECT_NE(scan->out().find("receipt \"1\""), std::string::npos);
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(Run({kServer, "--stop"})->Wait(), 0);
  EXPECT_EQ(shell.Wait(), 0);
  EXPECT_EQ(shell.out(), "server status 0\n");
}

// Descriptors under the server's limit of 64 that are taken.
long TakenUnderLimit(const Program& server) {
  const fs::path fds = "/proc/" + std::to_string(server.pid()) + "/fd";
  std::error_code ignored;
  long n = 0;
  for (fs::directory_iterator it(fds, ignored), end; it != end; it.increment(ignored)) {
    if (std::stol(it->path().filename().string()) < 64) ++n;
  }
  return n;
}

// Connections to a server limited to 64 descriptors until it has none left
// (every number under the limit is taken) and a few more wait in its queue.
// ASSERTs inside: call through ASSERT_NO_FATAL_FAILURE.
void Exhaust(const Program& server, std::uint16_t port, std::vector<int>* connections) {
  // Connections one at a time, each until its handshake is done: a burst
  // would overflow the listen queue, and dropped handshakes are retried
  // only after seconds. From loopback addresses of their own, eight each,
  // so that no peer reaches its bound of connections.
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int after_exhaustion = 0;
  while (connections->size() < 200 && after_exhaustion < 10) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in from = {};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr =
        htonl(INADDR_LOOPBACK + 1 + static_cast<std::uint32_t>(connections->size() / 8));
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0) << strerror(errno);
    connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);  // EINPROGRESS
    connections->push_back(fd);
    pollfd established = {fd, POLLOUT, 0};
    poll(&established, 1, 200);
    if (TakenUnderLimit(server) == 64) ++after_exhaustion;
  }
  // The listen queue holds them all, so a slow server (a sanitizer build)
  // may still be accepting.
  for (int i = 0; i < 500 && TakenUnderLimit(server) < 64; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(TakenUnderLimit(server), 64) << "the server did not run out of descriptors";
}

TEST_F(ServerProgram, StopAnswersAtOnceWhenConnectionsTookEveryDescriptor) {
  Program server({"/usr/bin/prlimit", "--nofile=64:64", kServer, "--injector", "log", "--port",
                  std::to_string(port_)},
                 dir_, "limited");
  ASSERT_TRUE(WaitRunning(server)) << server.err();
  std::vector<int> connections;
  ASSERT_NO_FATAL_FAILURE(Exhaust(server, port_, &connections));

  auto stop = Run({kServer, "--stop"});
  EXPECT_EQ(stop->Wait(), 0) << stop->err();
  // While every connection is still open.
  EXPECT_EQ(server.Wait(5000ms), 0) << "the server did not end within 5 s of the stop";
  for (int fd : connections) close(fd);
}

// Out of descriptors, the server says so once, however often it tries to
// accept again, and serves again once connections close.
TEST_F(ServerProgram, RunningOutOfDescriptorsIsSaidOnceAndServingGoesOnOnceSomeClose) {
  Program server({"/usr/bin/prlimit", "--nofile=64:64", kServer, "--injector", "log", "--port",
                  std::to_string(port_)},
                 dir_, "limited");
  ASSERT_TRUE(WaitRunning(server)) << server.err();
  std::vector<int> connections;
  ASSERT_NO_FATAL_FAILURE(Exhaust(server, port_, &connections));
  std::this_thread::sleep_for(300ms);  // a few turns of the accept loop
  auto said = [&] {
    const std::string err = server.err();
    std::size_t n = 0;
    for (std::size_t at = err.find("new connections cannot be accepted: Too many open files");
         at != std::string::npos; at = err.find("new connections cannot be accepted", at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_EQ(said(), 1u) << server.err();

  // Those that waited in the queue are taken and end; then a new scan is
  // served (generous: a loaded machine is slow).
  for (int fd : connections) close(fd);
  auto scan = Scan({"--timeout", "10000", "after"});
  EXPECT_EQ(scan->Wait(std::chrono::seconds(15)), 0) << scan->err() << server.err();
  EXPECT_EQ(said(), 1u) << server.err();
  EXPECT_EQ(Run({kServer, "--stop"})->Wait(), 0);
  EXPECT_EQ(server.Wait(5000ms), 0);
}

// A peer that keeps connecting (a scanner that lost its link, or a loop)
// holds at most 16 connections: each new one closes its oldest idle one.
TEST_F(ServerProgram, APeerHoldsAtMostSixteenConnectionsAndTheOldestIdleOneGoes) {
  auto server = StartServer({"--verbose"});
  ASSERT_TRUE(WaitRunning(*server)) << server->err();
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port_);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<int> connections;
  for (int i = 0; i < 20; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << strerror(errno);
    connections.push_back(fd);
    std::this_thread::sleep_for(20ms);  // one after another: "oldest" is well defined
  }
  // The server's side closes the first four; the others stay open.
  auto closed = [](int fd) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 3000) <= 0) return false;
    char byte;
    return recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
  };
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(closed(connections[i])) << "connection " << i;
  for (int i = 4; i < 20; ++i) {
    pollfd p = {connections[i], POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "connection " << i << " was closed";
  }
  // The newest of them is served as any connection.
  const unsigned char frame[] = {5, 0x26, 'a', 'b', 'c'};
  ASSERT_EQ(send(connections[19], frame, sizeof frame, 0), 5);
  char receipt = 0;
  pollfd p = {connections[19], POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 3000), 1);
  EXPECT_EQ(recv(connections[19], &receipt, 1, 0), 1);
  EXPECT_EQ(receipt, '1');
  for (int fd : connections) close(fd);
  EXPECT_EQ(Run({kServer, "--stop"})->Wait(), 0);
  EXPECT_EQ(server->Wait(), 0) << server->err();
  EXPECT_NE(server->err().find(",abc [typed]\n"), std::string::npos) << server->err();
}

}  // namespace

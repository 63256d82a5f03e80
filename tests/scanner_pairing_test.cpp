// Who may type, with real peers: scanners in network namespaces of their
// own, each joined by a veth pair with a hardware address of the test's
// choosing to a bridge on the server's side (one subnet, as a Wi-Fi
// network is), and one more behind a route, on no subnet of the server's.
// The real KeyferryServer (log injector) and keyferry-scan, run inside
// the scanner's namespace; the real WlanSetupTool for the codes. The
// cross build's ctest runs ScannerPairingWine here too, with
// KeyferryServer.exe under Wine (KEYFERRY_SERVER_EXE, KEYFERRY_WINE_RUN):
// the Windows neighbour table over Wine's IP Helper, which reads this
// namespace's tables.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/program.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using keyferry::testing::Program;
using keyferry::testing::ReadFile;

const std::string kServer = std::string(KF_BIN_DIR) + "/KeyferryServer";
const std::string kScan = std::string(KF_BIN_DIR) + "/keyferry-scan";
const std::string kSetup = std::string(KF_BIN_DIR) + "/WlanSetupTool";

bool Sh(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class ScannerPairing : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    if (!Sh("command -v ip")) GTEST_SKIP() << "the ip tool (iproute2) is missing";
    // The server's side (the bridge, port 7757) in a network of this
    // process's own, so that the host's network and any server on it are
    // left alone. KeyferryServer.exe makes its sockets through the
    // wineserver of its prefix, which lives in the host's network: the Wine
    // cases stay there.
    if (OwnNetwork()) {
      ASSERT_EQ(unshare(CLONE_NEWNET), 0) << "cannot make a network namespace: " << strerror(errno);
    }
    char tmpl[] = "/tmp/kf-pairing-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
    data_ = dir_ / "data";
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);  // the exit event, apart from any real server
    // Names and a subnet of this process's own: tests run side by side.
    const int pid = static_cast<int>(getpid());
    tag_ = std::to_string(pid % 100000);
    const int base = pid % 4096;
    net_ = "10." + std::to_string(64 + base / 256) + "." + std::to_string(base % 256) + ".";
    far_ = "172." + std::to_string(16 + base / 256) + "." + std::to_string(base % 256) + ".";
    bridge_ = "kfb" + tag_;
    for (const std::string& step :
         {"ip link add " + bridge_ + " type bridge", "ip addr add " + net_ + "1/24 dev " + bridge_,
          "ip link set " + bridge_ + " up", std::string("ip link set lo up")}) {
      ASSERT_TRUE(Sh(step)) << step << " failed (no network namespaces here?)";
    }
  }
  virtual bool OwnNetwork() const { return true; }

  void TearDown() override {
    server_.reset();
    for (const std::string& ns : namespaces_) Sh("ip netns del " + ns);
    for (const std::string& link : links_) Sh("ip link del " + link);
    if (!bridge_.empty()) Sh("ip link del " + bridge_);
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // A scanner: a namespace whose one interface has `mac` and the address
  // net_ + `host`, on the bridge (or, `local` false, on a subnet of its own
  // behind a route). Returns its name.
  std::string AddScanner(const std::string& mac, int host, bool local = true) {
    const std::string name = "kfs" + tag_ + "-" + std::to_string(namespaces_.size());
    const std::string outside = "kfo" + tag_ + std::to_string(namespaces_.size());
    namespaces_.push_back(name);
    links_.push_back(outside);
    const std::string own = (local ? net_ : far_) + std::to_string(host);
    std::vector<std::string> steps = {
        "ip netns add " + name,
        "ip link add " + outside + " type veth peer name eth0 netns " + name,
        "ip -n " + name + " link set eth0 address " + mac,
        "ip -n " + name + " addr add " + own + "/24 dev eth0",
        "ip -n " + name + " link set eth0 up",
        "ip -n " + name + " link set lo up",
        "ip link set " + outside + " up",
    };
    if (local) {
      steps.push_back("ip link set " + outside + " master " + bridge_);
    } else {
      // Reached through a route: the PC has no address on its subnet.
      steps.push_back("ip -n " + name + " route add " + net_ + "0/24 dev eth0");
      steps.push_back("ip route add " + far_ + "0/24 dev " + outside + " src " + net_ + "1");
    }
    for (const std::string& step : steps) {
      EXPECT_TRUE(Sh(step)) << step;
    }
    return name;
  }
  void MoveScanner(const std::string& name, int host) {
    ASSERT_TRUE(Sh("ip -n " + name + " addr flush dev eth0"));
    ASSERT_TRUE(Sh("ip -n " + name + " addr add " + net_ + std::to_string(host) + "/24 dev eth0"));
  }

  std::unique_ptr<Program> Run(const std::vector<std::string>& argv) {
    auto p = std::make_unique<Program>(argv, dir_, "cmd" + std::to_string(++runs_));
    EXPECT_NE(p->Wait(), -1) << argv[0] << " did not end";
    return p;
  }
  std::unique_ptr<Program> Server(std::vector<std::string> args) {
    args.insert(args.begin(), kServer);
    auto p = std::make_unique<Program>(args, dir_, "server" + std::to_string(++servers_));
    return p;
  }
  void StartServer(std::vector<std::string> extra = {}) {
    // --verbose: each handled frame's status line, its text then "[typed]", on
    // stderr; the keys it typed go to stdout.
    std::vector<std::string> args = {"--injector", "log", "--port", std::to_string(kPort),
                                     "--data-dir", data_.string(), "--verbose"};
    args.insert(args.end(), extra.begin(), extra.end());
    server_ = Server(args);
    for (int i = 0; i < 500; ++i) {
      if (Run({kServer, "--status"})->Wait() == 0) return;
      // A --status that probes the exit event in the very moment the server
      // makes it is taken by the server for another one (it then ends at
      // once with status 3, saying so under --verbose): no server runs, so
      // start it again.
      if (server_->Wait(0ms) == 3) server_ = Server(args);
      ASSERT_EQ(server_->Wait(0ms), -1) << "the server ended: " << server_->err();
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "the server did not come up";
  }
  // Ends the first-use window of a server that started with no scanner.
  void ClosePairing() {
    auto off = Run({kServer, "--pair", "off"});
    EXPECT_EQ(off->Wait(), 0) << off->err();
  }
  void StopServer() {
    EXPECT_EQ(Run({kServer, "--stop"})->Wait(), 0);
    EXPECT_EQ(server_->Wait(), 0) << server_->err();
  }
  // One scan from inside the scanner's namespace: whether it got its receipt.
  bool Scan(const std::string& scanner, const std::string& text, int serverHost = 1) {
    return Run({"/usr/bin/env", "ip", "netns", "exec", scanner, kScan, "--host",
                net_ + std::to_string(serverHost), "--port", std::to_string(kPort), "--timeout",
                "3000", text})
               ->Wait() == 0;
  }
  // What a port scan or a stray client does: connects, sends `bytes` (none
  // for a bare connect) and goes.
  void Poke(const std::string& scanner, const std::string& bytes) {
    const std::string script = "exec 3<>/dev/tcp/" + net_ + "1/" + std::to_string(kPort) +
                               " && printf '" + bytes + "' >&3 && sleep 0.3";
    EXPECT_EQ(Run({"/usr/bin/env", "ip", "netns", "exec", scanner, "bash", "-c", script})->Wait(),
              0)
        << script;
  }
  std::string Scanners() { return Run({kServer, "--scanners", "--data-dir", data_.string()})->out(); }
  std::string ListFile() const { return ReadFile(data_ / "TrustedScanners.txt"); }
  // Whether the last server handled a frame with this text.
  bool Handled(const std::string& text) const {
    return server_->err().find("," + text + " [typed]\n") != std::string::npos;
  }

  static constexpr int kPort = 7757;
  // Longer than the server waits for the rest of an incomplete frame.
  static constexpr std::chrono::milliseconds kIncompleteFrameWait{800};
  fs::path dir_, data_;
  std::string tag_, net_, far_, bridge_;
  std::vector<std::string> namespaces_, links_;
  std::unique_ptr<Program> server_;
  int runs_ = 0, servers_ = 0;
};

TEST_F(ScannerPairing, TheFirstScannerIsPairedAndStaysServedAfterARestartAndANewAddress) {
  const std::string a = AddScanner("02:4b:46:00:00:01", 77);
  StartServer();
  const std::string status = Run({kServer, "--status"})->out();
  EXPECT_NE(status.find("pairing: open until "), std::string::npos) << status;
  EXPECT_NE(status.find(" (first use)\n"), std::string::npos) << status;
  EXPECT_TRUE(Scan(a, "first"));
  EXPECT_EQ(Scanners().rfind("02-4b-46-00-00-01  " + net_ + "77 ", 0), 0u) << Scanners();
  EXPECT_NE(server_->err().find("paired the scanner " + net_ + "77 02-4b-46-00-00-01"),
            std::string::npos)
      << server_->err();
  StopServer();
  EXPECT_TRUE(Handled("first")) << server_->err();

  StartServer();
  EXPECT_NE(Run({kServer, "--status"})->out().find("pairing: closed"), std::string::npos);
  EXPECT_TRUE(Scan(a, "again"));
  MoveScanner(a, 140);  // DHCP gave it another address
  EXPECT_TRUE(Scan(a, "moved"));
  StopServer();
  EXPECT_TRUE(Handled("again") && Handled("moved")) << server_->err();
  EXPECT_NE(Scanners().find("02-4b-46-00-00-01  " + net_ + "140 "), std::string::npos)
      << Scanners();
  EXPECT_EQ(Count(ListFile(), "02-4b-46-00-00-01"), 1u) << ListFile();
}

TEST_F(ScannerPairing, AnUnknownScannerIsRefusedWithNothingTypedAndReportedOnce) {
  const std::string mine = AddScanner("02:4b:46:00:00:01", 77);
  const std::string other = AddScanner("02:4b:46:00:00:02", 78);
  StartServer();
  ASSERT_TRUE(Scan(mine, "mine"));
  ClosePairing();
  EXPECT_FALSE(Scan(other, "intruder-1"));
  EXPECT_FALSE(Scan(other, "intruder-2"));
  EXPECT_FALSE(Scan(other, "intruder-3"));
  EXPECT_TRUE(Scan(mine, "still-mine"));
  const std::string status = Run({kServer, "--status"})->out();
  EXPECT_NE(status.find("refused: " + net_ + "78 02-4b-46-00-00-02, 3 times\n"), std::string::npos)
      << status;
  StopServer();
  EXPECT_EQ(server_->err().find("intruder"), std::string::npos) << server_->err();
  // The keys of "mine" and "still-mine", one each, and no more.
  EXPECT_EQ(Count(server_->out(), "down "), 14u) << server_->out();
  EXPECT_EQ(Count(server_->err(), "refused " + net_ + "78 02-4b-46-00-00-02: not a trusted scanner"),
            1u)
      << server_->err();
  EXPECT_EQ(Count(ListFile(), "\n02-"), 1u) << ListFile();
}

TEST_F(ScannerPairing, APeerOnNoSubnetOfThePcIsRefusedUnlessItsNetworkIsAllowed) {
  const std::string far = AddScanner("02:4b:46:00:00:03", 9, /*local=*/false);
  StartServer();
  EXPECT_FALSE(Scan(far, "from-afar")) << "not paired, although the list is empty";
  StopServer();
  EXPECT_NE(server_->err().find("refused " + far_ + "9: not on the subnet of a network interface"),
            std::string::npos)
      << server_->err();
  EXPECT_FALSE(fs::exists(data_ / "TrustedScanners.txt"));

  StartServer({"--allow", far_ + "0/24"});
  EXPECT_TRUE(Scan(far, "allowed"));
  StopServer();
  EXPECT_TRUE(Handled("allowed")) << server_->err();
  EXPECT_FALSE(fs::exists(data_ / "TrustedScanners.txt")) << "an allowed peer is not paired";
}

TEST_F(ScannerPairing, TheWindowOpensWithPairAndWhenTheSetupToolShowsTheCodes) {
  const std::string a = AddScanner("02:4b:46:00:00:01", 77);
  const std::string b = AddScanner("02:4b:46:00:00:02", 78);
  const std::string c = AddScanner("02:4b:46:00:00:03", 79);
  StartServer();
  ASSERT_TRUE(Scan(a, "a"));
  ClosePairing();
  EXPECT_FALSE(Scan(b, "b-refused"));

  auto pair = Run({kServer, "--pair", "1"});
  EXPECT_EQ(pair->Wait(), 0) << pair->err();
  EXPECT_EQ(pair->out().rfind("pairing: open until ", 0), 0u) << pair->out();
  EXPECT_TRUE(Scan(b, "b-paired"));
  auto off = Run({kServer, "--pair", "off"});
  EXPECT_EQ(off->out(), "pairing: closed\n");
  EXPECT_FALSE(Scan(c, "c-refused"));

  // The setup tool's codes for this PC: the server lets the scanner that
  // scans them pair.
  auto codes = Run({kSetup, "--generate", "--ip", net_ + "1", "--data-dir", data_.string()});
  EXPECT_EQ(codes->Wait(), 0) << codes->err();
  EXPECT_NE(codes->err().find("KeyferryServer pairs a new scanner by its first scan in the next 10 "
                              "minutes"),
            std::string::npos)
      << codes->err();
  EXPECT_TRUE(Scan(c, "c-paired"));
  StopServer();
  for (const char* typed : {"b-paired", "c-paired"}) EXPECT_TRUE(Handled(typed)) << typed;
  for (const char* refused : {"b-refused", "c-refused"}) EXPECT_FALSE(Handled(refused)) << refused;
  const std::string list = Scanners();
  for (const char* mac : {"02-4b-46-00-00-01", "02-4b-46-00-00-02", "02-4b-46-00-00-03"}) {
    EXPECT_NE(list.find(mac), std::string::npos) << list;
  }
  // The list lies beside the settings that the setup tool wrote.
  EXPECT_TRUE(fs::exists(data_ / "VR30WlanConfig.xml"));
}

TEST_F(ScannerPairing, APairingSurvivesTheServerBeingKilledRightAfterIt) {
  std::vector<std::string> scanners;
  for (int i = 1; i <= 4; ++i) {
    scanners.push_back(AddScanner("02:4b:46:00:01:0" + std::to_string(i), 100 + i));
  }
  for (std::size_t i = 0; i < scanners.size(); ++i) {
    StartServer({"--pair", "5"});
    // The receipt comes after the pairing was saved; the kill follows it.
    ASSERT_TRUE(Scan(scanners[i], "scan-" + std::to_string(i)));
    server_->Signal(SIGKILL);
    EXPECT_EQ(server_->Wait(), 128 + SIGKILL);
  }
  std::string error;
  EXPECT_EQ(Count(Scanners(), "02-4b-46-00-01-0"), 4u) << Scanners();
  StartServer();
  for (const std::string& s : scanners) EXPECT_TRUE(Scan(s, "after")) << s;
  StopServer();
  for (const auto& entry : fs::directory_iterator(data_)) {
    EXPECT_EQ(entry.path().filename().string().find(".saving-"), std::string::npos)
        << "left behind: " << entry.path();
  }
}

TEST_F(ScannerPairing, ADamagedListIsReportedAndNeverTakenForAnEmptyOne) {
  const std::string a = AddScanner("02:4b:46:00:00:01", 77);
  fs::create_directories(data_);
  const std::string damaged = "02-4b-46-00-00-09 " + net_ + "9 2026-12-22T09:18:30Z\n\x01\x02\n";
  std::ofstream(data_ / "TrustedScanners.txt", std::ios::binary) << damaged;

  auto server = Server({"--injector", "log", "--port", std::to_string(kPort), "--data-dir",
                        data_.string()});
  EXPECT_EQ(server->Wait(), 1);
  EXPECT_NE(server->err().find((data_ / "TrustedScanners.txt").string() +
                               " is damaged (line 2: "),
            std::string::npos)
      << server->err();
  EXPECT_NE(server->err().find("KeyferryServer --forget all --data-dir \"" + data_.string() + "\""),
            std::string::npos)
      << server->err();
  auto list = Run({kServer, "--scanners", "--data-dir", data_.string()});
  EXPECT_EQ(list->Wait(), 1);
  EXPECT_NE(list->err().find("is damaged"), std::string::npos);
  EXPECT_EQ(ListFile(), damaged);

  // Damaged while the server runs: nobody is paired in its place.
  fs::remove(data_ / "TrustedScanners.txt");
  StartServer();
  std::ofstream(data_ / "TrustedScanners.txt", std::ios::binary) << damaged;
  EXPECT_FALSE(Scan(a, "while-damaged"));
  StopServer();
  EXPECT_EQ(ListFile(), damaged);
  EXPECT_NE(server_->err().find("the trusted-scanner list cannot be used"), std::string::npos)
      << server_->err();

  EXPECT_EQ(Run({kServer, "--forget", "all", "--data-dir", data_.string()})->Wait(), 0);
  StartServer();
  EXPECT_TRUE(Scan(a, "fresh"));
  StopServer();
}

TEST_F(ScannerPairing, NeitherAPortScanNorBytesThatAreNoFramePairAStranger) {
  const std::string stranger = AddScanner("02:4b:46:00:00:66", 66);
  const std::string mine = AddScanner("02:4b:46:00:00:01", 77);
  StartServer();
  Poke(stranger, "");                             // connect and close, as a port scan does
  Poke(stranger, "GET / HTTP/1.0\\r\\n\\r\\n");  // a stray client's first words
  // 'G' announces 71 bytes: the server judges the 18 that came once it has
  // waited for the rest.
  std::this_thread::sleep_for(kIncompleteFrameWait);
  EXPECT_EQ(Scanners().find("02-4b-46-00-00-66"), std::string::npos) << Scanners();
  EXPECT_TRUE(Scan(mine, "mine"));
  ClosePairing();
  EXPECT_FALSE(Scan(stranger, "stranger"));
  StopServer();
  EXPECT_TRUE(Handled("mine")) << server_->err();
  EXPECT_FALSE(Handled("stranger"));
  EXPECT_EQ(server_->err().find("GET"), std::string::npos) << "the stray bytes were handled";
  EXPECT_NE(server_->err().find("refused " + net_ + "66 02-4b-46-00-00-66: its first bytes were "
                                "no scan frame, so it was not paired"),
            std::string::npos)
      << server_->err();
  EXPECT_EQ(Count(ListFile(), "\n02-"), 1u) << ListFile();
}

// The list is gone (deleted, or a link left dangling) with the server
// running or stopped: nobody new is paired, and no file is made where a
// link points.
TEST_F(ScannerPairing, AListThatHasGoneOrIsADanglingLinkPairsNobody) {
  const std::string mine = AddScanner("02:4b:46:00:00:01", 77);
  const std::string other = AddScanner("02:4b:46:00:00:02", 78);
  StartServer();
  ASSERT_TRUE(Scan(mine, "mine"));
  fs::remove(data_ / "TrustedScanners.txt");
  EXPECT_EQ(Run({kServer, "--pair", "5"})->Wait(), 0);
  EXPECT_FALSE(Scan(other, "other"));
  StopServer();
  EXPECT_FALSE(fs::exists(data_ / "TrustedScanners.txt"));
  EXPECT_NE(server_->err().find("has gone, and a list that was there is not started again by "
                                "itself (start a new list with KeyferryServer --forget all "
                                "--data-dir \"" + data_.string() + "\")"),
            std::string::npos)
      << server_->err();

  const fs::path target = dir_ / "elsewhere" / "list.txt";
  fs::create_directories(target.parent_path());
  fs::create_symlink(target, data_ / "TrustedScanners.txt");
  auto server = Server({"--injector", "log", "--port", std::to_string(kPort), "--data-dir",
                        data_.string()});
  EXPECT_EQ(server->Wait(), 1);
  EXPECT_NE(server->err().find("is a link to a file that is not there"), std::string::npos)
      << server->err();
  EXPECT_NE(server->err().find("KeyferryServer --forget all"), std::string::npos);
  EXPECT_FALSE(fs::exists(target)) << "the link's file was made";
  EXPECT_EQ(Run({kServer, "--forget", "all", "--data-dir", data_.string()})->Wait(), 0);
  EXPECT_FALSE(fs::exists(target));
  StartServer();
  EXPECT_TRUE(Scan(other, "fresh"));
  StopServer();
  EXPECT_NE(Scanners().find("02-4b-46-00-00-02"), std::string::npos) << Scanners();
}

// The list deleted, or left with its header line only, while no server
// runs: the next start is no first use. A stranger's scan pairs nothing;
// the server says once why and how to start over, and --status says it
// too; a window the user opens with --pair pairs the user's scanner again.
// Only --forget all makes the next start first use again.
TEST_F(ScannerPairing, AListLostWhileNoServerRanPairsNoStrangerAtTheNextStart) {
  const std::string mine = AddScanner("02:4b:46:00:00:01", 77);
  const std::string stranger = AddScanner("02:4b:46:00:00:66", 66);
  StartServer();
  ASSERT_TRUE(Scan(mine, "mine"));
  StopServer();
  const std::string header = ListFile().substr(0, ListFile().find('\n') + 1);
  const std::string startOver =
      "start over with KeyferryServer --forget all --data-dir \"" + data_.string() + "\"";
  for (const char* lost : {" has gone", " names no scanner"}) {
    SCOPED_TRACE(lost);
    if (lost[1] == 'h') {
      fs::remove(data_ / "TrustedScanners.txt");
    } else {
      std::ofstream(data_ / "TrustedScanners.txt", std::ios::binary) << header;
    }
    StartServer();
    const std::string status = Run({kServer, "--status"})->out();
    EXPECT_NE(status.find("pairing: closed"), std::string::npos) << status;
    EXPECT_NE(status.find("list: the trusted-scanner list " +
                          (data_ / "TrustedScanners.txt").string() + lost),
              std::string::npos)
        << status;
    EXPECT_NE(status.find(startOver), std::string::npos) << status;
    EXPECT_FALSE(Scan(stranger, "stranger"));
    EXPECT_FALSE(Scan(mine, "forgotten")) << "the list no longer names it";
    auto pair = Run({kServer, "--pair", "1"});
    EXPECT_EQ(pair->Wait(), 0) << pair->err();
    EXPECT_TRUE(Scan(mine, "paired-again"));
    StopServer();
    EXPECT_FALSE(Handled("stranger") || Handled("forgotten")) << server_->err();
    EXPECT_TRUE(Handled("paired-again")) << server_->err();
    EXPECT_EQ(Count(server_->err(), "though scanners have been paired here"), 1u) << server_->err();
    EXPECT_EQ(Scanners().find("02-4b-46-00-00-66"), std::string::npos) << Scanners();
    EXPECT_NE(Scanners().find("02-4b-46-00-00-01"), std::string::npos) << Scanners();
  }

  EXPECT_EQ(Run({kServer, "--forget", "all", "--data-dir", data_.string()})->Wait(), 0);
  fs::remove(data_ / "TrustedScanners.txt");  // gone after the start over: still a new start
  StartServer();
  const std::string status = Run({kServer, "--status"})->out();
  EXPECT_NE(status.find(" (first use)\n"), std::string::npos) << status;
  EXPECT_EQ(status.find("list: "), std::string::npos) << status;
  EXPECT_TRUE(Scan(mine, "first-again"));
  StopServer();
}

// Another account on this PC connecting to 127.0.0.1 is refused like a
// stranger; the server's own user is served.
TEST_F(ScannerPairing, AnotherLocalUserCannotTypeThroughLoopback) {
  const char* kUser = "kfloopback";
  bool made = Sh(std::string("id -u ") + kUser);
  // Helpers of other worktrees may make it at the same moment: the password
  // file is locked then for a while.
  for (int i = 0; i < 50 && !made; ++i) {
    made = Sh(std::string("useradd --system --no-create-home --shell /usr/sbin/nologin ") + kUser) ||
           Sh(std::string("id -u ") + kUser);
    if (!made) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(made) << "cannot make the user " << kUser;
  StartServer();
  auto theirs = Run({"/usr/sbin/runuser", "-u", kUser, "--", kScan, "--host", "127.0.0.1", "--port",
                     std::to_string(kPort), "--timeout", "2000", "theirs-1", "theirs-2"});
  EXPECT_NE(theirs->Wait(), 0) << theirs->out() << theirs->err();
  auto again = Run({"/usr/sbin/runuser", "-u", kUser, "--", kScan, "--host", "127.0.0.1", "--port",
                    std::to_string(kPort), "--timeout", "2000", "theirs-3"});
  EXPECT_NE(again->Wait(), 0);
  auto mine = Run({kScan, "--host", "127.0.0.1", "--port", std::to_string(kPort), "mine"});
  EXPECT_EQ(mine->Wait(), 0) << mine->err();
  const std::string status = Run({kServer, "--status"})->out();
  EXPECT_NE(status.find("refused: 127.0.0.1, 2 times\n"), std::string::npos) << status;
  StopServer();
  EXPECT_TRUE(Handled("mine")) << server_->err();
  EXPECT_EQ(server_->err().find("theirs"), std::string::npos) << server_->err();
  EXPECT_EQ(Count(server_->err(), "refused 127.0.0.1: a connection of another user of this PC"),
            1u)
      << server_->err();
}

// Wired and Wi-Fi on one subnet, the route through the second preferred:
// the scanner's neighbour entry is on the second, and it is found there.
TEST_F(ScannerPairing, AScannerIsFoundOnEitherOfTwoInterfacesOnOneSubnet) {
  // The bridge becomes a bare switch; the PC joins it twice.
  ASSERT_TRUE(Sh("ip addr flush dev " + bridge_));
  for (const std::string& step : {
           std::string("sysctl -w net.ipv4.conf.all.arp_ignore=1"),  // each answers for its own address
           "ip link add kfa" + tag_ + " type veth peer name kfA" + tag_,
           "ip link add kfc" + tag_ + " type veth peer name kfC" + tag_,
           "ip link set kfA" + tag_ + " master " + bridge_, "ip link set kfC" + tag_ + " master " + bridge_,
           "ip link set kfA" + tag_ + " up", "ip link set kfC" + tag_ + " up",
           "ip addr add " + net_ + "1/24 dev kfa" + tag_ + " metric 200",
           "ip addr add " + net_ + "2/24 dev kfc" + tag_ + " metric 100",
           "ip link set kfa" + tag_ + " up", "ip link set kfc" + tag_ + " up"}) {
    ASSERT_TRUE(Sh(step)) << step;
  }
  links_.push_back("kfa" + tag_);
  links_.push_back("kfc" + tag_);
  const std::string a = AddScanner("02:4b:46:00:00:01", 77);
  StartServer();
  EXPECT_TRUE(Scan(a, "second", /*serverHost=*/2));
  EXPECT_TRUE(Scan(a, "first", /*serverHost=*/1));
  StopServer();
  EXPECT_TRUE(Handled("second") && Handled("first")) << server_->err();
  EXPECT_EQ(server_->err().find("holds no hardware address"), std::string::npos) << server_->err();
  EXPECT_NE(Scanners().find("02-4b-46-00-00-01"), std::string::npos) << Scanners();
}

// The same peers for KeyferryServer.exe under Wine.
class ScannerPairingWine : public ScannerPairing {
 protected:
  void SetUp() override {
    const char* exe = std::getenv("KEYFERRY_SERVER_EXE");
    const char* wine = std::getenv("KEYFERRY_WINE_RUN");
    if (exe == nullptr || wine == nullptr) GTEST_SKIP() << "run by the cross build's ctest";
    exe_ = exe;
    wine_ = wine;
    ScannerPairing::SetUp();
  }
  std::unique_ptr<Program> Exe(std::vector<std::string> args, bool wait = true) {
    args.insert(args.begin(), {wine_, exe_});
    auto p = std::make_unique<Program>(args, dir_, "exe" + std::to_string(++runs_));
    if (wait) EXPECT_NE(p->Wait(30s), -1) << "KeyferryServer.exe did not end";
    return p;
  }
  // Wine hands the program's text-mode output over with "\r\n".
  static std::string Text(const std::string& said) {
    std::string text;
    for (char c : said) {
      if (c != '\r') text += c;
    }
    return text;
  }
  std::string DataArg() const { return "Z:" + data_.string(); }
  bool OwnNetwork() const override { return false; }

  std::string exe_, wine_;
};

TEST_F(ScannerPairingWine, TheFirstScannerIsPairedAndAnotherRefusedAndReported) {
  const std::string mine = AddScanner("02:4b:46:00:00:01", 77);
  const std::string other = AddScanner("02:4b:46:00:00:02", 78);
  server_ = Exe({"--injector", "log", "--verbose", "--data-dir", DataArg()}, /*wait=*/false);
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    up = Exe({"--status"})->Wait() == 0;
    if (!up) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(up) << server_->err();
  EXPECT_NE(Text(Exe({"--status"})->out()).find(" (first use)\n"), std::string::npos);
  EXPECT_TRUE(Scan(mine, "mine"));
  EXPECT_EQ(Exe({"--pair", "off"})->Wait(), 0);
  EXPECT_FALSE(Scan(other, "intruder-1"));
  EXPECT_FALSE(Scan(other, "intruder-2"));
  EXPECT_TRUE(Scan(mine, "still-mine"));
  const std::string status = Text(Exe({"--status"})->out());
  EXPECT_NE(status.find("pairing: closed\n"), std::string::npos) << status;
  EXPECT_NE(status.find("refused: " + net_ + "78 02-4b-46-00-00-02, 2 times\n"), std::string::npos)
      << status;
  EXPECT_EQ(Exe({"--stop"})->Wait(), 0);
  EXPECT_EQ(server_->Wait(30s), 0) << server_->err();
  const std::string said = Text(server_->err());
  EXPECT_NE(said.find("paired the scanner " + net_ + "77 02-4b-46-00-00-01"), std::string::npos)
      << said;
  EXPECT_NE(said.find(",mine [typed]\n"), std::string::npos) << said;
  EXPECT_NE(said.find(",still-mine [typed]\n"), std::string::npos) << said;
  EXPECT_EQ(said.find("intruder"), std::string::npos) << said;
  EXPECT_EQ(Count(said, "refused " + net_ + "78 02-4b-46-00-00-02: not a trusted scanner"), 1u)
      << said;
  const std::string list = Text(Exe({"--scanners", "--data-dir", DataArg()})->out());
  EXPECT_EQ(list.rfind("02-4b-46-00-00-01  " + net_ + "77 ", 0), 0u) << list;
  EXPECT_EQ(Count(ListFile(), "\n02-"), 1u) << ListFile();
}

}  // namespace

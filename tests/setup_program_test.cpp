// WlanSetupTool as a user runs it: its command line end to end, and the
// server control, with the real KeyferryServer started next to it.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/socket.h"
#include "tests/program.h"
#include "tests/x11_session.h"

namespace {

using namespace std::chrono_literals;
using keyferry::testing::Program;
namespace fs = std::filesystem;

const std::string kBin = KF_BIN_DIR;
const std::string kSetup = kBin + "/WlanSetupTool";

class SetupProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kf-setup-program-XXXXXX";
    dir_ = mkdtemp(tmpl);
    Save("XDG_RUNTIME_DIR", (dir_ / "run").string());
    Save("XDG_CONFIG_HOME", (dir_ / "config").string());
    Save("XDG_CACHE_HOME", (dir_ / "cache").string());
    fs::create_directory(dir_ / "run");
    fs::permissions(dir_ / "run", fs::perms::owner_all);
  }
  void TearDown() override {
    // Nothing may be left running, whatever the test did.
    Program stop({kBin + "/KeyferryServer", "--stop"}, dir_, "teardown");
    stop.Wait();
    for (auto& [name, value] : saved_) {
      if (value.empty()) {
        unsetenv(name.c_str());
      } else {
        setenv(name.c_str(), value.c_str(), 1);
      }
    }
    fs::remove_all(dir_);
  }
  void Save(const std::string& name, const std::string& value) {
    const char* old = getenv(name.c_str());
    saved_.emplace_back(name, old ? old : "");
    setenv(name.c_str(), value.c_str(), 1);
  }
  std::unique_ptr<Program> Run(const std::vector<std::string>& argv) {
    auto p = std::make_unique<Program>(argv, dir_, "cmd" + std::to_string(++runs_));
    EXPECT_NE(p->Wait(20s), -1) << argv[0] << " did not end";
    return p;
  }

  fs::path dir_;
  std::vector<std::pair<std::string, std::string>> saved_;
  int runs_ = 0;
};

TEST_F(SetupProgram, HelpVersionAndNoDialogWithoutDisplay) {
  auto help = Run({kSetup, "--help"});
  EXPECT_EQ(help->Wait(), 0);
  EXPECT_NE(help->out().find("--generate"), std::string::npos);
  auto version = Run({kSetup, "--version"});
  EXPECT_EQ(version->out().rfind("WlanSetupTool ", 0), 0u);
  auto bad = Run({kSetup, "--generate", "--ip", "300.1.1.1"});
  EXPECT_EQ(bad->Wait(), 2);
  EXPECT_NE(bad->err().find("is not a dotted IPv4 address"), std::string::npos) << bad->err();
}

TEST_F(SetupProgram, GenerateUsesTheUsualPlacesWithTheKeyCodeKeptPrivate) {
  auto gen = Run({kSetup, "--generate", "--ip", "127.0.0.1", "--ssid", "TestNet"});
  ASSERT_EQ(gen->Wait(), 0) << gen->err();
  const fs::path ip = dir_ / "cache/keyferry/KX57ServerIpSetting.bmp";
  const fs::path ssid = dir_ / "cache/keyferry/KX57WlanSSIDSetting.bmp";
  const fs::path key = dir_ / "run/keyferry/KX57WlanPasswdSetting.bmp";
  EXPECT_EQ(gen->out(), ip.string() + "\n" + ssid.string() + "\n" + key.string() + "\n");
  EXPECT_TRUE(fs::exists(dir_ / "config/keyferry/VR30WlanConfig.xml"));
  EXPECT_EQ(fs::status(dir_ / "run/keyferry").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(key).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(SetupProgram, StartFindsTheServerNextToItAndStopEndsIt) {
  // The started server takes no arguments, so it listens on the scanner's port.
  if (std::string why = keyferry::testing::WhyNoScannerPortSession(); !why.empty()) GTEST_SKIP() << why;
  std::string why;
  auto xvfb = keyferry::testing::Xvfb::Start(&why);
  ASSERT_TRUE(xvfb) << why;
  Save("DISPLAY", xvfb->display());  // the server's automatic choice of keyboard is then X11

  EXPECT_EQ(Run({kSetup, "--status"})->out(), "stopped\n");
  auto start = Run({kSetup, "--start"});
  ASSERT_EQ(start->Wait(), 0) << start->err();
  EXPECT_EQ(start->out(), "running\n");
  EXPECT_EQ(Run({kSetup, "--status"})->out(), "running\n");
  // A second start finds it running and starts nothing.
  EXPECT_EQ(Run({kSetup, "--start"})->Wait(), 0);

  auto scan = Run({kBin + "/keyferry-scan", "ok"});
  EXPECT_EQ(scan->Wait(), 0) << scan->err();
  EXPECT_NE(scan->out().find("receipt \"1\""), std::string::npos);

  EXPECT_EQ(Run({kSetup, "--stop"})->Wait(), 0);
  bool stopped = false;
  for (int i = 0; i < 200 && !stopped; ++i) {
    stopped = Run({kSetup, "--status"})->out() == "stopped\n";
    if (!stopped) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(stopped);
}

TEST_F(SetupProgram, StartOfAServerThatEndsAtOnceShowsWhatItSaid) {
  if (access("/dev/uinput", W_OK) == 0) GTEST_SKIP() << "this machine has /dev/uinput access";
  // Without a display or uinput the server finds no keyboard and ends.
  Save("DISPLAY", "");
  unsetenv("DISPLAY");
  Save("WAYLAND_DISPLAY", "");
  unsetenv("WAYLAND_DISPLAY");
  auto start = Run({kSetup, "--start"});
  EXPECT_EQ(start->Wait(), 1);
  EXPECT_EQ(start->err().rfind("WlanSetupTool: 启动服务失败\nKeyferryServer: ", 0), 0u) << start->err();
  EXPECT_NE(start->err().find("--injector log"), std::string::npos) << start->err();
  EXPECT_EQ(fs::status(dir_ / "run/keyferry/KeyferryServer.log").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(SetupProgram, StartWithoutAServerProgramSaysSo) {
  // A copy of the setup tool alone in a directory, with an empty PATH.
  const fs::path lonely = dir_ / "lonely";
  fs::create_directory(lonely);
  fs::copy_file(kSetup, lonely / "WlanSetupTool");
  Save("PATH", (dir_ / "nowhere").string());
  auto start = Run({(lonely / "WlanSetupTool").string(), "--start"});
  EXPECT_EQ(start->Wait(), 1);
  EXPECT_EQ(start->err(), "WlanSetupTool: 启动服务失败\n");
}

// Sixteen generates at once, as sixteen users' scripts or a dialog and a
// script would run them: each one's network is remembered.
TEST_F(SetupProgram, ConcurrentGeneratesAllKeepTheirNetwork) {
  constexpr int kRuns = 16;
  std::vector<std::unique_ptr<Program>> runs;
  for (int i = 0; i < kRuns; ++i) {
    const std::string n = std::to_string(i);
    runs.push_back(std::make_unique<Program>(
        std::vector<std::string>{"/bin/sh", "-c",
                                 "echo key-" + n + "-of-sixteen | exec \"$0\" --generate --ip 10.0.0." + n +
                                     " --ssid net-" + n + " --password-stdin",
                                 kSetup},
        dir_, "generate" + n));
  }
  for (auto& run : runs) EXPECT_EQ(run->Wait(30s), 0) << run->err();
  auto list = Run({kSetup, "--list"});
  ASSERT_EQ(list->Wait(), 0) << list->err();
  for (int i = 0; i < kRuns; ++i) {
    EXPECT_NE(list->out().find("  net-" + std::to_string(i) + "\n"), std::string::npos) << list->out();
  }
}

}  // namespace

// WlanSetupTool as a user runs it: its command line end to end, and the
// server control, with the real KeyferryServer started next to it.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/socket.h"
#include "common/text_testing_posix.h"
#include "tests/program.h"
#include "tests/x11_session.h"

namespace {

using namespace std::chrono_literals;
using keyferry::testing::Program;
namespace fs = std::filesystem;

const std::string kBin = KF_BIN_DIR;
const std::string kSetup = kBin + "/WlanSetupTool";
constexpr uid_t kNobody = 65534;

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
  // The program with `line` and a line end on its standard input.
  std::unique_ptr<Program> WithInput(const std::string& line, const std::vector<std::string>& argv) {
    const fs::path input = dir_ / ("input" + std::to_string(runs_ + 1));
    std::ofstream(input, std::ios::binary) << line << "\n";
    std::vector<std::string> shell = {"/bin/sh", "-c", "exec \"$@\" < \"$0\"", input.string()};
    shell.insert(shell.end(), argv.begin(), argv.end());
    return Run(shell);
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
  auto gen = WithInput("test-key", {kSetup, "--generate", "--ip", "192.168.1.20", "--ssid", "TestNet",
                                    "--password-stdin"});
  ASSERT_EQ(gen->Wait(), 0) << gen->err();
  const fs::path ip = dir_ / "cache/keyferry/KX57ServerIpSetting.bmp";
  const fs::path ssid = dir_ / "cache/keyferry/KX57WlanSSIDSetting.bmp";
  const fs::path key = dir_ / "run/keyferry/KX57WlanPasswdSetting.bmp";
  EXPECT_EQ(gen->out(), ip.string() + "\n" + ssid.string() + "\n" + key.string() + "\n");
  EXPECT_TRUE(fs::exists(dir_ / "config/keyferry/VR30WlanConfig.xml"));
  EXPECT_EQ(fs::status(dir_ / "run/keyferry").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(key).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // Where the key code stays, and for how long.
  EXPECT_EQ(gen->err(), "WlanSetupTool: the network key code stays in " + (dir_ / "run/keyferry").string() +
                            " until you log out; remove it sooner with: WlanSetupTool --remove-key-code\n");
  auto removed = Run({kSetup, "--remove-key-code"});
  EXPECT_EQ(removed->Wait(), 0);
  EXPECT_EQ(removed->out(), "removed " + key.string() + "\n");
  EXPECT_FALSE(fs::exists(key));
}

// Without XDG_RUNTIME_DIR, another user's /tmp/keyferry-UID locks no one
// out: the tool and the server meet in a private directory of the user's.
TEST_F(SetupProgram, ARuntimeNameTakenBySomeoneElseLocksNoOneOut) {
  unsetenv("XDG_RUNTIME_DIR");  // put back by TearDown
  const fs::path tmp = dir_ / "tmp";
  fs::create_directory(tmp);
  Save("TMPDIR", tmp.string());
  const fs::path taken = tmp / ("keyferry-" + std::to_string(getuid()));
  fs::create_directory(taken);
  if (getuid() != 0 || chown(taken.c_str(), 65534, 65534) != 0) {
    fs::remove(taken);
    std::ofstream(taken.string()) << "not a directory";  // taken all the same
  }
  auto status = Run({kSetup, "--status"});
  EXPECT_EQ(status->Wait(), 1);
  EXPECT_EQ(status->out(), "stopped\n");
  EXPECT_EQ(status->err(), "");
  auto gen = WithInput("test-key", {kSetup, "--generate", "--ip", "192.168.1.20", "--ssid", "TestNet",
                                    "--password-stdin"});
  ASSERT_EQ(gen->Wait(), 0) << gen->err();
  const std::string out = gen->out();
  const std::string prefix = taken.string() + ".";
  EXPECT_NE(out.find(prefix), std::string::npos) << out;
  auto server = Run({kBin + "/KeyferryServer", "--status"});
  EXPECT_EQ(server->out(), "stopped\n") << server->err();
}

// A data directory the user cannot write to: each code says why it was not
// made, and the command fails.
TEST_F(SetupProgram, AnUnwritableDataDirectorySaysWhyEachCodeFailed) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to run the tool as another user";
  char tmpl[] = "/tmp/kf-setup-readonly-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path data = tmpl;
  ASSERT_EQ(chown(data.c_str(), kNobody, kNobody), 0);
  const std::vector<std::string> asNobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  auto as = [&](std::vector<std::string> args) {
    args.insert(args.begin(), asNobody.begin(), asNobody.end());
    return args;
  };
  // The settings and the protection key are made while it can be written.
  auto first = Run(as({kSetup, "--list", "--data-dir", data.string()}));
  ASSERT_EQ(first->Wait(), 0) << first->err();
  fs::permissions(data, fs::perms::owner_read | fs::perms::owner_exec);
  auto gen = WithInput("test-key", as({kSetup, "--generate", "--ip", "192.168.1.20", "--ssid", "TestNet",
                                       "--password-stdin", "--data-dir", data.string()}));
  EXPECT_EQ(gen->Wait(), 1);
  EXPECT_EQ(gen->out(), "");
  for (const char* code : {"server address", "SSID", "network key"}) {
    SCOPED_TRACE(code);
    EXPECT_NE(gen->err().find(std::string("WlanSetupTool: 生成设置码失败 (the ") + code +
                              " code was not made): cannot create a temporary file beside " + data.string()),
              std::string::npos)
        << gen->err();
  }
  EXPECT_NE(gen->err().find(": Permission denied\n"), std::string::npos) << gen->err();
  fs::remove_all(data);
}

// The program's locale decides the character set of what it reads and
// prints: in C, Chinese is refused (never "?"); in GBK, it is GBK.
TEST_F(SetupProgram, TheLocaleDecidesTheCharacterSet) {
  Save("LC_ALL", "C");
  auto ascii = WithInput("key", {kSetup, "--generate", "--ip", "192.168.1.20", "--ssid",
                                 "\xe5\x8a\x9e\xe5\x85\xac", "--password-stdin"});
  EXPECT_EQ(ascii->Wait(), 2);
  EXPECT_NE(ascii->err().find("is not valid text in the locale's character set (ANSI_X3.4-1968)"),
            std::string::npos)
      << ascii->err();
  EXPECT_FALSE(fs::exists(dir_ / "cache/keyferry/KX57WlanSSIDSetting.bmp"));

  std::string why;
  const std::string locales = keyferry::testing::PrivateGbkLocaleDir(&why);
  if (locales.empty()) GTEST_SKIP() << why;
  Save("LOCPATH", locales);
  Save("LC_ALL", "zh_CN.GBK");
  // glibc keeps the LOCPATH it was given in memory that it never frees;
  // under LeakSanitizer the program would end with a failure for it.
  std::ofstream(dir_ / "lsan.supp") << "leak:__argz_add_sep\n";
  Save("LSAN_OPTIONS", "suppressions=" + (dir_ / "lsan.supp").string() + ":print_suppressions=0");
  const std::string office = "\xb0\xec\xb9\xab";  // 办公 in GBK
  auto gbk = WithInput("\xc3\xdc\xc2\xeb\xc3\xdc\xc2\xeb", {kSetup, "--generate", "--ip", "192.168.1.20", "--ssid",
                                              office, "--password-stdin"});
  ASSERT_EQ(gbk->Wait(), 0) << gbk->err();
  auto list = Run({kSetup, "--list", "--show-keys"});
  EXPECT_EQ(list->Wait(), 0);
  EXPECT_NE(list->out().find("  " + office + "\n"), std::string::npos) << list->out();
  EXPECT_NE(list->out().find("key \xc3\xdc\xc2\xeb\xc3\xdc\xc2\xeb\n"), std::string::npos) << list->out();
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
  EXPECT_EQ(start->err().rfind("WlanSetupTool: 启动服务失败 (the server could not be started)\nKeyferryServer: ", 0), 0u) << start->err();
  EXPECT_NE(start->err().find("--injector log"), std::string::npos) << start->err();
  EXPECT_EQ(fs::status(dir_ / "run/keyferry/KeyferryServer.log").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// Start hands the server the tool's own data directory, so that its trusted
// scanners lie beside the settings: a damaged list there stops the server,
// which names it, and the tool passes on what the server said. Without one
// the server takes the config directory, as the settings do.
TEST_F(SetupProgram, StartHandsTheServerItsDataDirectory) {
  for (const fs::path& dir : {dir_ / "data", dir_ / "config" / "keyferry"}) {
    SCOPED_TRACE(dir);
    fs::create_directories(dir);
    std::ofstream(dir / "TrustedScanners.txt") << "not a scanner\n";
    std::vector<std::string> argv = {kSetup, "--start"};
    if (dir == dir_ / "data") argv.insert(argv.end(), {"--data-dir", dir.string()});
    auto start = Run(argv);
    EXPECT_EQ(start->Wait(), 1);
    EXPECT_EQ(start->err().rfind("WlanSetupTool: 启动服务失败 (the server could not be started)\nKeyferryServer: " +
                                     (dir / "TrustedScanners.txt").string() +
                                     " is damaged (line 1: ",
                                 0),
              0u)
        << start->err();
    fs::remove(dir / "TrustedScanners.txt");
  }
}

TEST_F(SetupProgram, StartWithoutAServerProgramSaysSo) {
  // A copy of the setup tool alone in a directory, with an empty PATH.
  const fs::path lonely = dir_ / "lonely";
  fs::create_directory(lonely);
  fs::copy_file(kSetup, lonely / "WlanSetupTool");
  Save("PATH", (dir_ / "nowhere").string());
  auto start = Run({(lonely / "WlanSetupTool").string(), "--start"});
  EXPECT_EQ(start->Wait(), 1);
  EXPECT_EQ(start->err(), "WlanSetupTool: 启动服务失败 (the server could not be started)\n");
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

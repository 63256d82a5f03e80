// The setup dialog on a real X server (a private Xvfb) driving the real
// KeyferryServer: Start launches it, a scan gets its receipt, Stop ends it.
// And WlanSetupTool as a program: without a display it points to its
// commands; ended by SIGTERM while the viewer is open, it takes the key
// code with it.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QPushButton>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/socket.h"
#include "setup/ui/qt/setup_dialog_qt.h"
#include "tests/program.h"
#include "tests/x11_session.h"

// Under LeakSanitizer: libdbus, which Qt's X11 platform uses, leaves a
// buffer behind when the session bus cannot be had. Not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }

namespace {

using namespace std::chrono_literals;
using keyferry::testing::Program;
namespace fs = std::filesystem;

const std::string kBin = KF_BIN_DIR;

// The full path of a program on PATH (Program wants a path), or the name.
std::string OnPath(const std::string& name) {
  const char* path = getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  for (std::size_t start = 0; start <= dirs.size();) {
    std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return name;
}

class SetupDialogX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kf-dialog-x11-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // A runtime dir of our own: no server of the real user is seen or stopped.
    fs::create_directory(dir_ / "run");
    fs::permissions(dir_ / "run", fs::perms::owner_all);
    fs::create_directory(dir_ / "data");
    fs::permissions(dir_ / "data", fs::perms::owner_all);
    Save("XDG_RUNTIME_DIR", (dir_ / "run").string());
    Save("XDG_CONFIG_HOME", (dir_ / "config").string());
    Save("XDG_CACHE_HOME", (dir_ / "cache").string());
  }
  void TearDown() override {
    // Nothing may be left running, whatever the test did.
    Program stop({kBin + "/KeyferryServer", "--stop"}, dir_, "teardown");
    stop.Wait();
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second.has_value()) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
    fs::remove_all(dir_);
  }
  void Save(const std::string& name, const std::optional<std::string>& value) {
    const char* old = getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  std::unique_ptr<Program> Run(const std::vector<std::string>& argv) {
    auto p = std::make_unique<Program>(argv, dir_, "cmd" + std::to_string(++runs_));
    EXPECT_NE(p->Wait(20s), -1) << argv[0] << " did not end";
    return p;
  }
  std::string ServerStatus() { return Run({kBin + "/KeyferryServer", "--status"})->out(); }

  fs::path dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  int runs_ = 0;
};

TEST_F(SetupDialogX11, StartRunsTheRealServerAScanGetsItsReceiptAndStopEndsIt) {
  if (std::string why = keyferry::testing::WhyNoScannerPortSession(); !why.empty()) GTEST_SKIP() << why;
  std::string why;
  auto xvfb = keyferry::testing::Xvfb::Start(&why);
  ASSERT_TRUE(xvfb) << why;
  Save("DISPLAY", xvfb->display());
  Save("WAYLAND_DISPLAY", std::nullopt);
  Save("QT_QPA_PLATFORM", std::string("xcb"));
  // The dialog starts the server found next to this test first, then on
  // PATH: the one just built.
  const char* path = getenv("PATH");
  Save("PATH", kBin + ":" + (path ? path : "/usr/bin:/bin"));

  int argc = 1;
  char name[] = "setup_dialog_x11_test";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  keyferry::DiscoveryPorts discovery;
  discovery.getLocalAdapters = [](std::vector<keyferry::AdapterEntry>& l) {
    keyferry::AdapterEntry a;
    a.ipAddress = u"127.0.0.1";
    l = {a};
  };
  discovery.getStoredWlanNetworks = [](std::vector<keyferry::WlanNetworkEntry>& l) { l.clear(); };
  keyferry::SetupDialogWindow dialog((dir_ / "data").string(), discovery,
                                     keyferry::PlatformServerControlPorts());
  std::string error_text;
  ASSERT_TRUE(dialog.Init(&error_text)) << error_text;
  dialog.show();
  auto* start = dialog.findChild<QPushButton*>(QString::number(keyferry::IDC_START));
  auto* stop = dialog.findChild<QPushButton*>(QString::number(keyferry::IDC_STOP));
  ASSERT_TRUE(start && stop);
  QApplication::processEvents();
  EXPECT_TRUE(start->isEnabled());
  EXPECT_FALSE(stop->isEnabled());

  start->click();  // launches, waits half a second and probes again
  EXPECT_FALSE(start->isEnabled());
  EXPECT_TRUE(stop->isEnabled());
  EXPECT_EQ(ServerStatus().substr(0, 8), "running\n");  // the pairing window follows

  auto scan = Run({kBin + "/keyferry-scan", "ok"});
  EXPECT_EQ(scan->Wait(), 0) << scan->err();
  EXPECT_NE(scan->out().find("receipt \"1\""), std::string::npos) << scan->out();

  stop->click();
  EXPECT_TRUE(start->isEnabled());
  EXPECT_FALSE(stop->isEnabled());
  bool stopped = false;
  for (int i = 0; i < 200 && !stopped; ++i) {
    stopped = ServerStatus() == "stopped\n";
    if (!stopped) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(stopped);
}

TEST_F(SetupDialogX11, WithoutADisplayTheProgramPointsToItsCommands) {
  Save("DISPLAY", std::nullopt);
  Save("WAYLAND_DISPLAY", std::nullopt);
  Save("QT_QPA_PLATFORM", std::nullopt);
  auto tool = Run({kBin + "/WlanSetupTool", "--data-dir", (dir_ / "data").string()});
  EXPECT_EQ(tool->Wait(), 2);
  EXPECT_NE(tool->err().find("no display"), std::string::npos) << tool->err();
  EXPECT_NE(tool->err().find("'WlanSetupTool --help'"), std::string::npos) << tool->err();
}

// A display that is named but not there: the program says so and ends
// with the bad-usage status, as without a display, instead of Qt's abort.
TEST_F(SetupDialogX11, ADisplayThatCannotBeOpenedIsNamed) {
  Save("DISPLAY", ":7391");  // no X server there (nor its socket)
  Save("WAYLAND_DISPLAY", std::nullopt);
  Save("QT_QPA_PLATFORM", std::nullopt);
  auto tool = Run({kBin + "/WlanSetupTool", "--data-dir", (dir_ / "data").string()});
  EXPECT_EQ(tool->Wait(), 2);
  EXPECT_EQ(tool->err(),
            "WlanSetupTool: cannot open the display ':7391' for the setup dialog (no X server "
            "answers there, or this user may not use it).\n"
            "The commands work without one: 'WlanSetupTool --help' lists them.\n");
}

// The dialog speaks the user's language: Chinese in a Chinese locale, English
// in any other, told by its caption on a real X server.
TEST_F(SetupDialogX11, TheDialogSpeaksChineseOnlyToAChineseUser) {
  if (!keyferry::testing::IsOnPath("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  if (!keyferry::testing::IsOnPath("xdotool")) GTEST_SKIP() << "xdotool is not installed";
  std::string why;
  auto xvfb = keyferry::testing::Xvfb::Start(&why);
  ASSERT_TRUE(xvfb) << why;
  Save("DISPLAY", xvfb->display());
  Save("WAYLAND_DISPLAY", std::nullopt);
  Save("QT_QPA_PLATFORM", std::nullopt);
  Save("LC_ALL", std::nullopt);
  Save("LC_MESSAGES", std::nullopt);
  Save("LANGUAGE", std::nullopt);
  std::ofstream(dir_ / "lsan.supp") << "leak:libdbus-1.so\n";
  Save("LSAN_OPTIONS", "suppressions=" + (dir_ / "lsan.supp").string() + ":print_suppressions=0");
  const std::string xdotool = OnPath("xdotool");
  const struct {
    const char* lang;
    const char* caption;
  } cases[] = {
      {"zh_CN.UTF-8", "KX57无线扫描配置工具"},
      {"de_DE.UTF-8", "KX57 Wireless Scan Setup Tool"},
      {"C.UTF-8", "KX57 Wireless Scan Setup Tool"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang);
    Save("LANG", c.lang);
    Program tool({kBin + "/WlanSetupTool", "--data-dir", (dir_ / "data").string()}, dir_, "tool");
    auto found = Run({xdotool, "search", "--sync", "--name", c.caption});
    EXPECT_EQ(found->Wait(), 0) << "no window named " << c.caption << ": " << tool.err();
    tool.Signal(SIGTERM);
    EXPECT_EQ(tool.Wait(20s), 0) << tool.err();
  }
}

TEST_F(SetupDialogX11, SigtermWhileTheViewerIsOpenRemovesTheKeyCode) {
  if (!keyferry::testing::IsOnPath("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  if (!keyferry::testing::IsOnPath("xdotool")) GTEST_SKIP() << "xdotool is not installed";
  std::string why;
  auto xvfb = keyferry::testing::Xvfb::Start(&why);
  ASSERT_TRUE(xvfb) << why;
  Save("DISPLAY", xvfb->display());
  Save("WAYLAND_DISPLAY", std::nullopt);
  Save("QT_QPA_PLATFORM", std::nullopt);
  // Whatever the user's own: a locale that is not Chinese, so the viewer's
  // title below is English.
  Save("LC_ALL", "C.UTF-8");
  Save("LANGUAGE", std::nullopt);
  // A saved extra address, saved as the server address too: preselected on
  // any machine.
  const fs::path data = dir_ / "data";
  std::ofstream(data / "VR30WlanConfig.xml")
      << "<Root><ServerConfig><ServerIp>10.11.12.13</ServerIp><ExtraSvrIpList>"
         "<ServerIp>10.11.12.13</ServerIp></ExtraSvrIpList></ServerConfig></Root>";
  // The same for the program (see __lsan_default_suppressions above).
  std::ofstream(dir_ / "lsan.supp") << "leak:libdbus-1.so\n";
  Save("LSAN_OPTIONS", "suppressions=" + (dir_ / "lsan.supp").string() + ":print_suppressions=0");
  const std::string xdotool = OnPath("xdotool");
  Program tool({kBin + "/WlanSetupTool", "--data-dir", data.string()}, dir_, "tool");
  auto found = Run({xdotool, "search", "--sync", "--name", "KX57"});
  ASSERT_EQ(found->Wait(), 0) << "the dialog did not show: " << tool.err();
  // The focus starts on Generate; type an SSID two tab stops on and its
  // key in the next, come back and press Generate.
  EXPECT_EQ(Run({xdotool, "key", "Tab", "Tab"})->Wait(), 0);
  EXPECT_EQ(Run({xdotool, "type", "TestNet"})->Wait(), 0);
  EXPECT_EQ(Run({xdotool, "key", "Tab"})->Wait(), 0);
  EXPECT_EQ(Run({xdotool, "type", "test-key"})->Wait(), 0);
  EXPECT_EQ(Run({xdotool, "key", "shift+Tab", "shift+Tab", "shift+Tab", "Return"})->Wait(), 0);
  const fs::path key = data / "KX57WlanPasswdSetting.bmp";
  bool made = false;
  for (int i = 0; i < 500 && !made; ++i) {
    made = fs::exists(key);
    if (!made) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(made) << "no key code: " << tool.err();
  auto viewer = Run({xdotool, "search", "--sync", "--name", "IP setting code"});
  EXPECT_EQ(viewer->Wait(), 0);

  tool.Signal(SIGTERM);
  EXPECT_EQ(tool.Wait(20s), 0) << tool.err();
  EXPECT_FALSE(fs::exists(key));
  EXPECT_TRUE(fs::exists(data / "KX57ServerIpSetting.bmp"));
}

}  // namespace

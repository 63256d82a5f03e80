// WlanSetupTool as a user runs it: its command line end to end, and the
// server control, with the real KeyferryServer started next to it.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/socket.h"
#include "common/text_testing_posix.h"
#include "setup/codes/code_reader_for_tests.h"
#include "tests/program.h"
#include "tests/x11_session.h"

namespace {

using namespace std::chrono_literals;
using keyferry::testing::Program;
using keyferry::testing::ReadFile;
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
  // It reads in an 80-column terminal, and its man page is made from it.
  std::istringstream lines(help->out());
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 79u) << line;
  auto version = Run({kSetup, "--version"});
  EXPECT_EQ(version->out().rfind("WlanSetupTool ", 0), 0u);
  auto bad = Run({kSetup, "--generate", "--ip", "300.1.1.1"});
  EXPECT_EQ(bad->Wait(), 2);
  EXPECT_NE(bad->err().find("is not a dotted IPv4 address"), std::string::npos) << bad->err();
}

// --sheet prints in the dialogs' language for this user: the tool's Chinese
// on a Chinese desktop, English on any other.
TEST_F(SetupProgram, TheSheetIsInTheDialogsLanguage) {
  const struct {
    const char* locale;
    const char* title;
    const char* absent;
  } cases[] = {
      {"zh_CN.UTF-8", "第 1 / 1 个：IP设置码", "Code 1 of 1"},
      {"en_US.UTF-8", "Code 1 of 1: IP setting code", "设置码"},
      {"de_DE.UTF-8", "Code 1 of 1: IP setting code", "设置码"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale);
    const std::string pdf = (dir_ / "codes.pdf").string();
    auto gen = Run({"/usr/bin/env", "-u", "LANGUAGE", std::string("LC_ALL=") + c.locale, kSetup,
                    "--generate", "--ip", "192.168.1.20", "--sheet", pdf});
    ASSERT_EQ(gen->Wait(), 0) << gen->err();
    auto text = Run({"/usr/bin/pdftotext", "-q", "-enc", "UTF-8", pdf, "-"});
    ASSERT_EQ(text->Wait(), 0);
    EXPECT_NE(text->out().find(c.title), std::string::npos) << text->out();
    EXPECT_EQ(text->out().find(c.absent), std::string::npos) << text->out();
    fs::remove(pdf);
  }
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

// Root runs the tool with its places in a directory that another user
// owns (--data-dir given there, or XDG_CACHE_HOME/XDG_CONFIG_HOME left
// pointing there by sudo -E). That user has planted links under the names
// of the tool's files, to files of root's: none of them may be written
// through, and the tool says which directory it refuses and whose it is.
TEST_F(SetupProgram, DirectoriesAnotherUserCanChangeAreRefused) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  // The other user must reach its directory inside ours.
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  auto as_other = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"/usr/sbin/runuser", "-u", "nobody", "--"});
    auto p = Run(argv);
    EXPECT_EQ(p->Wait(), 0) << p->err();
  };
  // Root's own files, which the links name.
  const fs::path mine = dir_ / "root-files";
  fs::create_directory(mine);
  const std::string secret = "root's own file\n", xml = "<Root><WorkingMode>7</WorkingMode></Root>";
  std::ofstream(mine / "secret") << secret;
  std::ofstream(mine / "settings.xml") << xml;
  fs::permissions(mine / "secret", fs::perms::owner_read | fs::perms::owner_write);
  const fs::path other = dir_ / "other";
  ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
  ASSERT_EQ(chown(other.c_str(), kNobody, kNobody), 0);
  auto plant = [&](const fs::path& dir) {
    as_other({"/bin/mkdir", "-p", dir.string()});
    as_other({"/bin/ln", "-sfn", (mine / "secret").string(), (dir / "KX57ServerIpSetting.bmp").string()});
    as_other({"/bin/ln", "-sfn", (mine / "secret").string(), (dir / "KX57WlanSSIDSetting.bmp").string()});
    as_other({"/bin/ln", "-sfn", (mine / "settings.xml").string(), (dir / "VR30WlanConfig.xml").string()});
    as_other({"/bin/ln", "-sfn", (mine / "secret").string(), (dir / "TrustedScanners.txt").string()});
  };
  const fs::path rootsOwn = dir_ / "roots-own-dir";
  fs::create_directory(rootsOwn);
  fs::permissions(rootsOwn, fs::perms::owner_all);

  const struct {
    const char* name;
    std::function<void()> arrange;
    std::vector<std::string> args;  // after the program
    std::string said;               // in the error output
    bool server = true;             // KeyferryServer's list lies there too
  } cases[] = {
      {"--data-dir in the other user's directory", [&] { plant(other / "data"); },
       {"--data-dir", (other / "data").string()},
       (other / "data").string() + " is owned by nobody (uid 65534), not by root (uid 0)"},
      {"XDG_CACHE_HOME and XDG_CONFIG_HOME there",
       [&] {
         plant(other / "cache/keyferry");
         plant(other / "config/keyferry");
         Save("XDG_CACHE_HOME", (other / "cache").string());
         Save("XDG_CONFIG_HOME", (other / "config").string());
       },
       {}, " is owned by nobody (uid 65534), not by root (uid 0)"},
      // The tool's directory of root's own, but reached through the other
      // user's link: the link could be turned elsewhere at any moment.
      {"a link of the other user's to a directory of root's",
       [&] {
         as_other({"/bin/mkdir", "-p", (other / "linked").string()});
         as_other({"/bin/ln", "-sfn", rootsOwn.string(), (other / "linked/keyferry").string()});
         Save("XDG_CACHE_HOME", (other / "linked").string());
         Save("XDG_CONFIG_HOME", (dir_ / "config").string());
       },
       {}, (other / "linked").string() + "/keyferry is a symbolic link in a directory that other users can change",
       /*server=*/false},
      {"a directory of root's that everyone may write",
       [&] {
         fs::create_directory(dir_ / "open");
         chmod((dir_ / "open").c_str(), 0777);
         plant(dir_ / "open");
       },
       {"--data-dir", (dir_ / "open").string()},
       (dir_ / "open").string() + " can be written by other users (mode 0777, owner root (uid 0))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    std::vector<std::string> argv = {kSetup, "--generate", "--ip", "10.0.0.5", "--ssid", "Office",
                                     "--password-stdin"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto gen = WithInput("office-key", argv);
    EXPECT_EQ(gen->Wait(), 1);
    EXPECT_EQ(gen->out(), "");
    EXPECT_NE(gen->err().find(c.said), std::string::npos) << gen->err();
    // The server's list of trusted scanners is kept by the same rule.
    if (c.server) {
    std::vector<std::string> forget = {kBin + "/KeyferryServer", "--forget", "all"};
    forget.insert(forget.end(), c.args.begin(), c.args.end());
    auto server = Run(forget);
    EXPECT_NE(server->Wait(), 0);
    EXPECT_NE(server->err().find(c.said), std::string::npos) << server->err();
    }

    EXPECT_EQ(keyferry::testing::ReadFile(mine / "secret"), secret);
    EXPECT_EQ(keyferry::testing::ReadFile(mine / "settings.xml"), xml);
    EXPECT_EQ(fs::status(mine / "secret").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(fs::is_empty(rootsOwn));
  }
}

// A mistyped --data-dir: --list makes nothing and says so; a command that
// writes makes only the last level, never a chain of directories.
TEST_F(SetupProgram, AMistypedDataDirectoryIsNotMade) {
  const fs::path deep = dir_ / "nonexistent/deep/dir";
  auto list = Run({kSetup, "--list", "--data-dir", deep.string()});
  EXPECT_EQ(list->Wait(), 0) << list->err();
  EXPECT_EQ(list->err(), "WlanSetupTool: " + deep.string() + " does not exist; nothing saved there is shown\n");
  EXPECT_FALSE(fs::exists(dir_ / "nonexistent"));
  for (const char* place : {"config", "cache"}) EXPECT_FALSE(fs::exists(dir_ / place)) << place;

  auto removed = Run({kSetup, "--remove-key-code", "--data-dir", deep.string()});
  EXPECT_EQ(removed->Wait(), 0) << removed->err();
  EXPECT_EQ(removed->out(), "no network key code at " + (deep / "KX57WlanPasswdSetting.bmp").string() + "\n");
  EXPECT_FALSE(fs::exists(dir_ / "nonexistent"));

  auto gen = Run({kSetup, "--generate", "--ip", "10.0.0.5", "--data-dir", deep.string()});
  EXPECT_EQ(gen->Wait(), 1);
  EXPECT_EQ(gen->out(), "");
  EXPECT_EQ(gen->err(), "WlanSetupTool: cannot create " + deep.string() + ": No such file or directory (" +
                            (dir_ / "nonexistent/deep").string() + " is not there; only the last level is made)\n");
  EXPECT_FALSE(fs::exists(dir_ / "nonexistent"));

  const fs::path last = dir_ / "data";
  gen = Run({kSetup, "--generate", "--ip", "10.0.0.5", "--data-dir", last.string()});
  EXPECT_EQ(gen->Wait(), 0) << gen->err();
  EXPECT_EQ(gen->out(), (last / "KX57ServerIpSetting.bmp").string() + "\n");
  EXPECT_EQ(fs::status(last).permissions() & fs::perms::all, fs::perms::owner_all);
}

// Files far larger than any of ours are refused before they are read: the
// command answers at once, with the file and the limit.
TEST_F(SetupProgram, HugeSettingsAndTrustedListsAreRefusedUnread) {
  const fs::path data = dir_ / "data";
  fs::create_directory(data);
  for (const char* name : {"VR30WlanConfig.xml", "TrustedScanners.txt"}) {
    std::ofstream(data / name) << "";
    fs::resize_file(data / name, std::uintmax_t{2} << 30);  // sparse, 2 GiB of NUL bytes
  }
  auto list = Run({kSetup, "--list", "--data-dir", data.string()});
  EXPECT_EQ(list->Wait(), 0);
  EXPECT_NE(list->err().find("the saved settings were not read: " + (data / "VR30WlanConfig.xml").string() +
                             " is larger than 16 MiB (the most this file may be); it is left as it is\n"),
            std::string::npos)
      << list->err();
  auto gen = Run({kSetup, "--generate", "--ip", "10.0.0.5", "--data-dir", data.string()});
  EXPECT_EQ(gen->Wait(), 1);
  EXPECT_NE(gen->err().find(" is larger than 16 MiB"), std::string::npos) << gen->err();
  auto scanners = Run({kBin + "/KeyferryServer", "--scanners", "--data-dir", data.string()});
  EXPECT_NE(scanners->Wait(), 0);
  EXPECT_NE(scanners->err().find((data / "TrustedScanners.txt").string() +
                                 " is larger than 1 MiB (the most this file may be); it is left as it is"),
            std::string::npos)
      << scanners->err();
  EXPECT_EQ(fs::file_size(data / "VR30WlanConfig.xml"), std::uintmax_t{2} << 30) << "left as it is";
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
  auto first = Run(as({kSetup, "--generate", "--ip", "10.0.0.5", "--data-dir", data.string()}));
  ASSERT_EQ(first->Wait(), 0) << first->err();
  ASSERT_TRUE(fs::exists(data / "VR30WlanConfig.xml"));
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

// Sixteen generates at once into one folder, as sixteen users' scripts or a
// dialog and a script would run them: each one's network is remembered,
// and the three codes left there are one run's, the run the settings file
// names last, never the address of one with the SSID or key of another.
TEST_F(SetupProgram, ConcurrentGeneratesAllKeepTheirNetworkAndTheirOwnCodes) {
  constexpr int kRuns = 16, kRounds = 4;
  const fs::path data = dir_ / "data";
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::unique_ptr<Program>> runs;
    for (int i = 0; i < kRuns; ++i) {
      const std::string n = std::to_string(i);
      runs.push_back(std::make_unique<Program>(
          std::vector<std::string>{"/bin/sh", "-c",
                                   "echo key-" + n + "-of-sixteen | exec \"$0\" --generate --ip 10.0.0." + n +
                                       " --ssid net-" + n + " --password-stdin --data-dir \"$1\"",
                                   kSetup, data.string()},
          dir_, "generate" + std::to_string(round) + "-" + n));
    }
    const std::string printed = (data / "KX57ServerIpSetting.bmp").string() + "\n" +
                                (data / "KX57WlanSSIDSetting.bmp").string() + "\n" +
                                (data / "KX57WlanPasswdSetting.bmp").string() + "\n";
    for (auto& run : runs) {
      EXPECT_EQ(run->Wait(30s), 0) << run->err();
      EXPECT_EQ(run->out(), printed);
    }
    const auto ip = keyferry::testing::DecodeCode128File((data / "KX57ServerIpSetting.bmp").string());
    const auto ssid = keyferry::testing::DecodeCode128File((data / "KX57WlanSSIDSetting.bmp").string());
    const auto key = keyferry::testing::DecodeCode128File((data / "KX57WlanPasswdSetting.bmp").string());
    ASSERT_TRUE(ip.ok && ssid.ok && key.ok) << ip.error << ssid.error << key.error;
    const std::string prefix = "$$%^6002_10.0.0.";
    ASSERT_EQ(ip.bytes.rfind(prefix, 0), 0u) << ip.bytes;
    const std::string n = ip.bytes.substr(prefix.size());
    EXPECT_EQ(ssid.bytes, "$$%^6004_net-" + n);
    EXPECT_EQ(key.bytes, "$$%^6005_key-" + n + "-of-sixteen");
    const std::string settings = keyferry::testing::ReadFile(data / "VR30WlanConfig.xml");
    EXPECT_NE(settings.find("<ServerIp>10.0.0." + n + "</ServerIp>"), std::string::npos) << settings;
  }
  auto list = Run({kSetup, "--list", "--data-dir", data.string()});
  ASSERT_EQ(list->Wait(), 0) << list->err();
  for (int i = 0; i < kRuns; ++i) {
    EXPECT_NE(list->out().find("  net-" + std::to_string(i) + "\n"), std::string::npos) << list->out();
  }
}

// --autostart writes an XDG autostart entry that desktop-file-validate
// accepts and that starts the server beside the tool (with the data
// directory, when one is named), in $XDG_CONFIG_HOME, else ~/.config; off
// removes it, also when it is gone already.
TEST_F(SetupProgram, AutostartWritesAValidEntryAndRemovesIt) {
  const fs::path home = dir_ / "home";
  fs::create_directory(home);
  Save("HOME", home.string());
  const fs::path inConfigHome = dir_ / "config" / "autostart" / "keyferry-server.desktop";
  const fs::path inHome = home / ".config" / "autostart" / "keyferry-server.desktop";
  // Every character that an Exec line quotes or escapes.
  const fs::path data = dir_ / "data dir with \"quotes\", $HOME, `id`, \\ and 100%";
  fs::create_directory(data);
  fs::permissions(data, fs::perms::owner_all);
  const struct {
    bool configHome;
    std::vector<std::string> extra;
    std::string exec;
  } cases[] = {
      {true, {}, "Exec=\"" + kBin + "/KeyferryServer\""},
      {false, {}, "Exec=\"" + kBin + "/KeyferryServer\""},
      {true, {"--data-dir", data.string()},
       "Exec=\"" + kBin + "/KeyferryServer\" --data-dir \"" + dir_.string() +
           "/data dir with \\\\\"quotes\\\\\", \\\\$HOME, \\\\`id\\\\`, \\\\\\\\ and 100%%\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exec);
    if (c.configHome) {
      setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    } else {
      unsetenv("XDG_CONFIG_HOME");
    }
    const fs::path entry = c.configHome ? inConfigHome : inHome;
    std::vector<std::string> on = {kSetup, "--autostart", "on"};
    on.insert(on.end(), c.extra.begin(), c.extra.end());
    auto written = Run(on);
    ASSERT_EQ(written->Wait(), 0) << written->err();
    EXPECT_EQ(written->out(), "wrote " + entry.string() + ": KeyferryServer starts at your next login\n");
    const std::string text = ReadFile(entry);
    EXPECT_NE(text.find("\n" + c.exec + "\n"), std::string::npos) << text;
    // Passed over by the desktop once the server is gone.
    EXPECT_NE(text.find("\nTryExec=" + kBin + "/KeyferryServer\n"), std::string::npos) << text;
    auto validate = Run({"/usr/bin/desktop-file-validate", entry.string()});
    EXPECT_EQ(validate->Wait(), 0);
    EXPECT_EQ(validate->out() + validate->err(), "");

    auto off = Run({kSetup, "--autostart=off"});
    EXPECT_EQ(off->Wait(), 0) << off->err();
    EXPECT_EQ(off->out(), "removed " + entry.string() + ": KeyferryServer no longer starts at login\n");
    EXPECT_FALSE(fs::exists(entry));
    auto again = Run({kSetup, "--autostart", "off"});
    EXPECT_EQ(again->Wait(), 0) << again->err();
    EXPECT_EQ(again->out(), "no autostart entry at " + entry.string() + ": KeyferryServer does not start at login\n");
  }
}

TEST_F(SetupProgram, AutostartRefusesWhatItCannotDo) {
  const fs::path autostart = dir_ / "config" / "autostart";
  fs::create_directories(dir_ / "config");
  std::ofstream(autostart) << "a file where the directory belongs";
  auto blocked = Run({kSetup, "--autostart", "on"});
  EXPECT_EQ(blocked->Wait(), 1);
  EXPECT_NE(blocked->err().find(autostart.string()), std::string::npos) << blocked->err();
  // A data directory that cannot be made (a mistyped path) writes no entry
  // that would start a server with it at every login; its last level is made.
  fs::remove(autostart);
  const fs::path typo = dir_ / "no" / "such" / "dir";
  auto mistyped = Run({kSetup, "--autostart", "on", "--data-dir", typo.string()});
  EXPECT_EQ(mistyped->Wait(), 1);
  EXPECT_NE(mistyped->err().find("only the last level is made"), std::string::npos) << mistyped->err();
  EXPECT_FALSE(fs::exists(autostart / "keyferry-server.desktop"));
  EXPECT_FALSE(fs::exists(dir_ / "no"));
  auto made = Run({kSetup, "--autostart", "on", "--data-dir", (dir_ / "new").string()});
  EXPECT_EQ(made->Wait(), 0) << made->err();
  EXPECT_TRUE(fs::is_directory(dir_ / "new"));
  EXPECT_EQ(Run({kSetup, "--autostart", "off"})->Wait(), 0);
  const struct {
    std::vector<std::string> args;
    std::string said;
  } bad[] = {
      {{"--autostart", "yes"}, "--autostart takes on or off, not 'yes'"},
      {{"--autostart"}, "option --autostart needs a value"},
      {{"--autostart", "on", "--start"}, "--start cannot be combined with another command"},
  };
  for (const auto& b : bad) {
    std::vector<std::string> argv = {kSetup};
    argv.insert(argv.end(), b.args.begin(), b.args.end());
    auto refused = Run(argv);
    EXPECT_EQ(refused->Wait(), 2) << b.said;
    EXPECT_NE(refused->err().find("WlanSetupTool: " + b.said + "\n"), std::string::npos) << refused->err();
  }
  // No server program to start: nothing is written.
  fs::remove(autostart);
  const fs::path lonely = dir_ / "lonely";
  fs::create_directory(lonely);
  fs::copy_file(kSetup, lonely / "WlanSetupTool");
  Save("PATH", (dir_ / "nowhere").string());
  auto noServer = Run({(lonely / "WlanSetupTool").string(), "--autostart", "on"});
  EXPECT_EQ(noServer->Wait(), 1);
  EXPECT_EQ(noServer->err(), "WlanSetupTool: no KeyferryServer next to this program or on PATH to start at login\n");
  EXPECT_FALSE(fs::exists(autostart));
}

}  // namespace

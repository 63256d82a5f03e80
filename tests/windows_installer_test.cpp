// KeyferrySetup-VERSION.exe under Wine, judged from Linux: silent installs
// and uninstalls in one fresh prefix, made once for all the cases, with
// the files, shortcuts and registry values looked at where Windows keeps
// them (the folders as Windows itself names them). Run by the cross build's
// ctest, which names the installer, the Wine wrapper, the prefix, the
// programs it packs and the version in the environment; skipped without
// them.
//
// Windows gives Program Files an access list that lets users read but not
// write, and so the setup tool, run by the user from there, keeps its files
// in %LOCALAPPDATA%\Keyferry. Wine enforces no access lists: here the
// installed folder is made read-only (mode 0555) while the tool runs, and a
// test run as root first gives up CAP_DAC_OVERRIDE for Wine's processes,
// so that the mode holds for them as the access list holds for a user.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/program.h"
#include "tests/wine_paths.h"

namespace keyferry {
namespace {

namespace fs = std::filesystem;
using testing::Program;
using testing::ReadFile;

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

const char kUninstallKey[] = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Keyferry";
// A folder of its own, without spaces (/D= takes no quotes, and Wine quotes
// an argument with spaces).
const char kElsewhere[] = "C:\\KeyferryElsewhere";
const std::vector<std::string> kGuides = {"platform-differences.md", "setting-codes.md", "settings-file.md",
                                          "setup-guide.md", "wire-format.md"};

// The text as UTF-16LE bytes, as a shortcut stores its paths.
std::string Utf16Bytes(const std::string& ascii) {
  std::string bytes;
  for (char c : ascii) {
    bytes += c;
    bytes += '\0';
  }
  return bytes;
}

// Whether the shortcut file names `target`: Wine's shell link keeps the
// target's path in the link information (ANSI) and in the string data
// (UTF-16).
bool ShortcutNames(const fs::path& lnk, const std::string& target) {
  const std::string bytes = ReadFile(lnk);
  return bytes.find(target) != std::string::npos || bytes.find(Utf16Bytes(target)) != std::string::npos;
}

std::string WithoutCarriageReturns(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  return text;
}

// The quiet uninstall of Keyferry in `dir`: a copy of its uninstaller run
// from %TEMP% with _?= (last and unquoted, as NSIS reads it), so that it
// returns when it is done and can remove its own file; cmd waits for it.
std::string QuietUninstall(const std::string& dir) {
  const std::string copy = "%TEMP%\\Keyferry-uninstall.exe";
  return "\"C:\\windows\\system32\\cmd.exe\" /d /c \"copy /y \"" + dir + "\\uninstall.exe\" \"" + copy +
         "\" >nul && \"" + copy + "\" /S _?=" + dir + "\"";
}

struct RegValue {
  std::string type, data;
};

class WindowsInstallerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    installer_ = Env("KEYFERRY_INSTALLER");
    wineRun_ = Env("KEYFERRY_WINE_RUN");
    prefix_ = Env("KEYFERRY_WINEPREFIX");
    if (installer_.empty() || wineRun_.empty() || prefix_.empty()) {
      skip_ = "run by the cross build's ctest";
      return;
    }
    if (!fs::exists(installer_)) {
      skip_ = installer_ + " is not built: make package-windows builds it, with makensis from Debian's nsis";
      return;
    }
    if (geteuid() == 0 && prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) != 0 &&
        prctl(PR_CAPBSET_READ, CAP_DAC_OVERRIDE, 0, 0, 0) == 1) {
      skip_ = "root cannot give up CAP_DAC_OVERRIDE here, so a read-only folder would not hold";
      return;
    }
    char tmpl[] = "/tmp/kf-installer-test-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
      failure_ = "cannot make a temporary folder";
      return;
    }
    work_ = tmpl;
    // A fresh prefix: nothing of an earlier run is taken for this one's.
    Program boot({wineRun_, "--fresh"}, work_, "boot");
    if (boot.Wait(std::chrono::seconds(240)) != 0) {
      failure_ = "the prefix did not boot: " + boot.err();
      return;
    }
    // Windows' own names of its folders.
    Program folders({wineRun_, "cmd", "/c", "echo", "%ProgramFiles%;%LOCALAPPDATA%;%APPDATA%;%ProgramData%"},
                    work_, "folders");
    std::string out;
    if (folders.Wait(std::chrono::seconds(60)) != 0 || (out = folders.out()).find(';') == std::string::npos) {
      failure_ = "cmd did not name the folders: " + folders.out() + folders.err();
      return;
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    std::vector<std::string> parts;
    for (std::size_t start = 0;;) {
      const std::size_t end = out.find(';', start);
      parts.push_back(out.substr(start, end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    if (parts.size() != 4) {
      failure_ = "cmd named the folders as " + out;
      return;
    }
    installDirWindows_ = parts[0] + "\\Keyferry";
    localAppDataWindows_ = parts[1];
    menuShortcutWindows_ = parts[3] + "\\Microsoft\\Windows\\Start Menu\\Programs\\Keyferry.lnk";
    startupShortcutWindows_ = parts[2] + "\\Microsoft\\Windows\\Start Menu\\Programs\\Startup\\KeyferryServer.lnk";
  }

  static void TearDownTestSuite() {
    if (!work_.empty()) {
      Program end({wineRun_, "--end"}, work_, "end");
      end.Wait(std::chrono::seconds(60));
      fs::remove_all(work_);
    }
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(failure_.empty()) << failure_;
    ASSERT_FALSE(fs::exists(InstallDir())) << "an earlier case left Keyferry installed";
  }

  // Each case ends with nothing installed, whatever it left.
  void TearDown() override {
    if (!skip_.empty() || !failure_.empty()) return;
    if (!UninstallKey().empty()) UninstallAsAdministrator();
    fs::remove_all(Here(kElsewhere));
  }

  // Looked up each time: a folder may come to exist, spelt as Wine spells
  // it, only when the installer makes it.
  static fs::path Here(const std::string& windows) { return testing::WinePathHere(windows, prefix_); }
  static fs::path InstallDir() { return Here(installDirWindows_); }
  static fs::path MenuShortcut() { return Here(menuShortcutWindows_); }
  static fs::path StartupShortcut() { return Here(startupShortcutWindows_); }
  static fs::path SettingsFile() { return Here(localAppDataWindows_ + "\\Keyferry\\VR30WlanConfig.xml"); }
  static fs::path UserFile(const std::string& name) { return Here(localAppDataWindows_ + "\\Keyferry\\" + name); }

  // Runs a Windows program (a path of the prefix or of this machine; the
  // wrapper's own commands when `exe` is wineRun_) with `args` and `input`
  // on its standard input: its exit status, its output in out_ and err_
  // with the lines ended by \n alone.
  int Run(const std::string& exe, const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<std::string> argv = {wineRun_};
    if (exe != wineRun_) argv.push_back(exe);
    argv.insert(argv.end(), args.begin(), args.end());
    if (!input.empty()) {
      std::ofstream(work_ / "input.txt", std::ios::binary) << input;
      argv.insert(argv.begin(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" <\"" + (work_ / "input.txt").string() + "\""});
    }
    Program program(argv, work_, "run");
    const int status = program.Wait(std::chrono::seconds(120));
    out_ = WithoutCarriageReturns(program.out());
    err_ = WithoutCarriageReturns(program.err());
    return status;
  }

  int Install(const std::vector<std::string>& args) { return Run(installer_, args); }

  // The installed program `name` with `args` and `input`.
  int RunInstalled(const std::string& name, const std::vector<std::string>& args, const std::string& input = "") {
    return Run(installDirWindows_ + "\\" + name, args, input);
  }

  // The uninstall key's values by name; empty when the key is missing.
  std::map<std::string, RegValue> UninstallKey() {
    std::map<std::string, RegValue> values;
    if (Run("reg", {"query", kUninstallKey}) != 0) return values;
    std::size_t start = 0;
    while (start < out_.size()) {
      std::size_t end = out_.find('\n', start);
      if (end == std::string::npos) end = out_.size();
      const std::string line = out_.substr(start, end - start);
      start = end + 1;
      // "    Name    REG_TYPE    data"
      const std::size_t type = line.find("    REG_");
      if (line.rfind("    ", 0) != 0 || type == std::string::npos) continue;
      const std::size_t typeEnd = line.find("    ", type + 4);
      RegValue value;
      value.type = line.substr(type + 4, typeEnd - type - 4);
      value.data = typeEnd == std::string::npos ? "" : line.substr(typeEnd + 4);
      values[line.substr(4, type - 4)] = value;
    }
    return values;
  }

  // Uninstalls as a deployment script does: the key's QuietUninstallString,
  // run as it stands from a batch file, by an administrator, who may write
  // to the folder; cmd waits for what a batch file runs. When it returns,
  // all is removed: nothing is left to wait for.
  void UninstallAsAdministrator() {
    const fs::path dir = Here(UninstallKey()["InstallLocation"].data);
    std::error_code ignored;
    fs::permissions(dir, fs::perms::owner_write, fs::perm_options::add, ignored);
    const std::string quiet = UninstallKey()["QuietUninstallString"].data;
    ASSERT_FALSE(quiet.empty()) << "no QuietUninstallString in " << kUninstallKey;
    std::ofstream(prefix_ + "/drive_c/quiet-uninstall.cmd", std::ios::binary)
        << "@" << quiet << "\r\n@exit /b %errorlevel%\r\n";
    ASSERT_EQ(Run("cmd", {"/c", "C:\\quiet-uninstall.cmd"}), 0) << out_ << err_;
    EXPECT_FALSE(fs::exists(dir)) << "the uninstall returned before it removed " << dir;
    EXPECT_TRUE(UninstallKey().empty()) << "the uninstall returned before it removed its entry";
  }

  // Ends the prefix's session and starts a new one, whose boot runs what
  // the Startup folders name, as a login does.
  void LogOutAndIn() {
    ASSERT_EQ(Run(wineRun_, {"--end"}), 0) << err_;
    ASSERT_EQ(Run(wineRun_, {"--boot"}), 0) << err_;
  }

  // Whether the installed server runs, asked until it does for up to
  // `patience` (a program started at login may take a moment to come up).
  bool ServerRuns(std::chrono::milliseconds patience) {
    const auto until = std::chrono::steady_clock::now() + patience;
    for (;;) {
      if (RunInstalled("KeyferryServer.exe", {"--status"}) == 0) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  // The installed folder as Program Files' access list makes it for a
  // user: readable, not writable.
  void MakeInstallDirReadOnly() {
    fs::permissions(InstallDir(), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                      fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  }

  static std::string installer_, wineRun_, prefix_, skip_, failure_;
  static std::string installDirWindows_, localAppDataWindows_, menuShortcutWindows_, startupShortcutWindows_;
  static fs::path work_;
  std::string out_, err_;
};

std::string WindowsInstallerTest::installer_, WindowsInstallerTest::wineRun_, WindowsInstallerTest::prefix_,
    WindowsInstallerTest::skip_, WindowsInstallerTest::failure_;
std::string WindowsInstallerTest::installDirWindows_, WindowsInstallerTest::localAppDataWindows_,
    WindowsInstallerTest::menuShortcutWindows_, WindowsInstallerTest::startupShortcutWindows_;
fs::path WindowsInstallerTest::work_;

TEST_F(WindowsInstallerTest, SilentInstallPutsTheProgramsTheMenuEntryAndTheUninstallEntry) {
  ASSERT_EQ(Install({"/S"}), 0) << err_;

  // The programs as built, and the guides beside them, the page the
  // dialog's guide link opens among them.
  const fs::path bin = Env("KEYFERRY_BIN_DIR"), docs = Env("KEYFERRY_DOCS_DIR");
  for (const std::string program : {"KeyferryServer.exe", "WlanSetupTool.exe"}) {
    SCOPED_TRACE(program);
    ASSERT_TRUE(fs::exists(InstallDir() / program));
    EXPECT_TRUE(ReadFile(InstallDir() / program) == ReadFile(bin / program));
  }
  for (const std::string& guide : kGuides) {
    SCOPED_TRACE(guide);
    ASSERT_TRUE(fs::exists(InstallDir() / guide));
    EXPECT_EQ(ReadFile(InstallDir() / guide), ReadFile(docs / guide));
  }
  ASSERT_TRUE(fs::exists(InstallDir() / "setup-guide.html"));
  EXPECT_EQ(ReadFile(InstallDir() / "setup-guide.html"), ReadFile(bin / "setup-guide.html"));
  EXPECT_TRUE(fs::exists(InstallDir() / "uninstall.exe"));
  std::uintmax_t bytes = 0;
  std::size_t files = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(InstallDir())) {
    bytes += entry.file_size();
    ++files;
  }
  EXPECT_EQ(files, kGuides.size() + 4);

  ASSERT_TRUE(fs::exists(MenuShortcut()));
  EXPECT_TRUE(ShortcutNames(MenuShortcut(), installDirWindows_ + "\\WlanSetupTool.exe"));
  EXPECT_FALSE(fs::exists(StartupShortcut())) << "the server starts at login only when asked to";

  // What Apps & features lists and runs.
  std::map<std::string, RegValue> key = UninstallKey();
  const std::string uninstaller = "\"" + installDirWindows_ + "\\uninstall.exe\"";
  const struct {
    const char* name;
    std::string type, data;
  } expected[] = {
      {"DisplayName", "REG_SZ", "Keyferry"},
      {"DisplayVersion", "REG_SZ", Env("KEYFERRY_VERSION")},
      {"Publisher", "REG_SZ", "Keyferry"},
      {"DisplayIcon", "REG_SZ", installDirWindows_ + "\\WlanSetupTool.exe,0"},
      {"InstallLocation", "REG_SZ", installDirWindows_},
      {"UninstallString", "REG_SZ", uninstaller},
      {"QuietUninstallString", "REG_SZ", QuietUninstall(installDirWindows_)},
      {"NoModify", "REG_DWORD", "0x1"},
      {"NoRepair", "REG_DWORD", "0x1"},
  };
  for (const auto& value : expected) {
    SCOPED_TRACE(value.name);
    ASSERT_EQ(key.count(value.name), 1u);
    EXPECT_EQ(key[value.name].type, value.type);
    EXPECT_EQ(key[value.name].data, value.data);
  }
  // In KiB, each file rounded up.
  ASSERT_EQ(key["EstimatedSize"].type, "REG_DWORD");
  const unsigned long kib = std::stoul(key["EstimatedSize"].data, nullptr, 16);
  EXPECT_GE(kib, bytes / 1024);
  EXPECT_LE(kib, bytes / 1024 + files);

  // The programs run from there.
  ASSERT_EQ(RunInstalled("KeyferryServer.exe", {"--version"}), 0) << err_;
  EXPECT_EQ(out_, "KeyferryServer " + Env("KEYFERRY_VERSION") + "\n");
}

TEST_F(WindowsInstallerTest, TheToolRunFromProgramFilesKeepsItsFilesInLocalAppData) {
  ASSERT_EQ(Install({"/S"}), 0) << err_;
  fs::remove(SettingsFile());
  MakeInstallDirReadOnly();
  ASSERT_EQ(RunInstalled("WlanSetupTool.exe", {"--list"}), 0) << err_;
  EXPECT_EQ(out_.rfind("Server addresses:", 0), 0u) << out_;
  EXPECT_NE(out_.find("Wi-Fi networks:"), std::string::npos) << out_;
  EXPECT_FALSE(fs::exists(SettingsFile())) << "--list only reads";
  // A command that writes makes the settings there.
  ASSERT_EQ(RunInstalled("WlanSetupTool.exe", {"--generate", "--ip", "10.0.0.5"}), 0) << err_;
  EXPECT_TRUE(fs::exists(SettingsFile()));
  EXPECT_FALSE(fs::exists(InstallDir() / "VR30WlanConfig.xml"));
  std::size_t files = 0;
  for ([[maybe_unused]] const fs::directory_entry& entry : fs::directory_iterator(InstallDir())) ++files;
  EXPECT_EQ(files, kGuides.size() + 4) << "the tool wrote into its program folder";
}

// The codes made by the installed tool: the key code, a picture of the
// Wi-Fi key, goes with the program; the settings (whose key is protected)
// and the other codes stay.
TEST_F(WindowsInstallerTest, SilentUninstallRemovesWhatWasInstalledAndTheKeyCodeAndKeepsTheUsersSettings) {
  ASSERT_EQ(Install({"/S", "/STARTUP=1"}), 0) << err_;
  MakeInstallDirReadOnly();
  ASSERT_EQ(RunInstalled("WlanSetupTool.exe", {"--generate", "--ip", "192.168.1.20", "--ssid", "lab", "--password-stdin"},
                         "wifi-key-1\n"),
            0)
      << out_ << err_;
  const std::vector<std::string> kept = {"VR30WlanConfig.xml", "KX57ServerIpSetting.bmp", "KX57WlanSSIDSetting.bmp"};
  std::map<std::string, std::string> before;
  for (const std::string& name : kept) {
    ASSERT_TRUE(fs::exists(UserFile(name))) << name;
    before[name] = ReadFile(UserFile(name));
  }
  ASSERT_TRUE(fs::exists(UserFile("KX57WlanPasswdSetting.bmp"))) << out_;
  ASSERT_TRUE(fs::exists(StartupShortcut()));

  UninstallAsAdministrator();
  EXPECT_FALSE(fs::exists(InstallDir()));
  EXPECT_FALSE(fs::exists(MenuShortcut()));
  EXPECT_FALSE(fs::exists(StartupShortcut()));
  EXPECT_TRUE(UninstallKey().empty()) << out_;
  EXPECT_FALSE(fs::exists(UserFile("KX57WlanPasswdSetting.bmp"))) << "the key code shows the Wi-Fi key to any scanner";
  for (const std::string& name : kept) {
    EXPECT_EQ(ReadFile(UserFile(name)), before[name]) << name << " is the user's";
  }
}

// Installed into another folder, the earlier copy goes: one Keyferry, one
// uninstall entry, shortcuts to the new folder, the start at login kept.
// Installed again without /D=, it stays where it is.
TEST_F(WindowsInstallerTest, InstallingElsewhereRemovesTheEarlierCopy) {
  ASSERT_EQ(Install({"/S", "/STARTUP=1"}), 0) << err_;
  ASSERT_TRUE(fs::exists(InstallDir() / "uninstall.exe"));
  // A file of the user's in the earlier folder keeps the folder.
  std::ofstream(InstallDir() / "notes.txt") << "mine";

  ASSERT_EQ(Install({"/S", std::string("/D=") + kElsewhere}), 0) << err_;
  for (const std::string name : {"KeyferryServer.exe", "WlanSetupTool.exe", "uninstall.exe", "setup-guide.md"}) {
    EXPECT_FALSE(fs::exists(InstallDir() / name)) << name << " of the earlier copy is left";
  }
  EXPECT_EQ(ReadFile(InstallDir() / "notes.txt"), "mine");
  fs::remove_all(InstallDir());
  const fs::path here = Here(kElsewhere);
  for (const std::string name : {"KeyferryServer.exe", "WlanSetupTool.exe", "uninstall.exe"}) {
    EXPECT_TRUE(fs::exists(here / name)) << name;
  }
  std::map<std::string, RegValue> key = UninstallKey();
  EXPECT_EQ(key["InstallLocation"].data, kElsewhere);
  EXPECT_EQ(key["QuietUninstallString"].data, QuietUninstall(kElsewhere));
  EXPECT_TRUE(ShortcutNames(MenuShortcut(), std::string(kElsewhere) + "\\WlanSetupTool.exe"));
  ASSERT_TRUE(fs::exists(StartupShortcut())) << "the earlier install's start at login is kept";
  EXPECT_TRUE(ShortcutNames(StartupShortcut(), std::string(kElsewhere) + "\\KeyferryServer.exe"));

  ASSERT_EQ(Install({"/S"}), 0) << err_;
  EXPECT_FALSE(fs::exists(InstallDir()));
  EXPECT_TRUE(fs::exists(here / "KeyferryServer.exe"));
  EXPECT_TRUE(fs::exists(here / "uninstall.exe"));
  EXPECT_EQ(UninstallKey()["InstallLocation"].data, kElsewhere);
  EXPECT_TRUE(fs::exists(StartupShortcut()));

  UninstallAsAdministrator();
  EXPECT_FALSE(fs::exists(here));
  EXPECT_FALSE(fs::exists(StartupShortcut()));
}

// The start at login, install after install in one prefix: off by default,
// kept when the switch is not given, and a wrong switch refused before
// anything is installed.
TEST_F(WindowsInstallerTest, StartAtLoginFollowsTheSwitch) {
  const struct {
    std::vector<std::string> args;
    int status;
    bool installed, startup;
  } steps[] = {
      {{"/S", "/STARTUP=yes"}, 2, false, false},
      {{"/S"}, 0, true, false},
      {{"/S", "/STARTUP=1"}, 0, true, true},
      {{"/S"}, 0, true, true},
      {{"/S", "/STARTUP=0"}, 0, true, false},
      {{"/S", "/STARTUP=1"}, 0, true, true},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const auto& step = steps[i];
    SCOPED_TRACE("step " + std::to_string(i) + ": " + step.args.back());
    ASSERT_EQ(Install(step.args), step.status) << err_;
    EXPECT_EQ(fs::exists(InstallDir() / "KeyferryServer.exe"), step.installed);
    ASSERT_EQ(fs::exists(StartupShortcut()), step.startup);
    if (step.startup) {
      EXPECT_TRUE(ShortcutNames(StartupShortcut(), installDirWindows_ + "\\KeyferryServer.exe"));
    }
  }
  // The last step left the shortcut; the uninstall takes it away.
  UninstallAsAdministrator();
  EXPECT_FALSE(fs::exists(StartupShortcut()));
}

// Wine runs the Startup folder's shortcuts when a session begins: a login.
TEST_F(WindowsInstallerTest, TheServerStartsAtLoginOnlyWhenAsked) {
  ASSERT_EQ(Install({"/S"}), 0) << err_;
  LogOutAndIn();
  EXPECT_FALSE(ServerRuns(std::chrono::milliseconds(0))) << "started at login unasked";

  ASSERT_EQ(Install({"/S", "/STARTUP=1"}), 0) << err_;
  LogOutAndIn();
  EXPECT_TRUE(ServerRuns(std::chrono::seconds(10))) << out_ << err_;
  UninstallAsAdministrator();
}

// A running KeyferryServer.exe cannot be replaced or deleted: the installer
// and the uninstaller stop it first.
TEST_F(WindowsInstallerTest, InstallAndUninstallStopARunningServer) {
  ASSERT_EQ(Install({"/S"}), 0) << err_;
  ASSERT_EQ(RunInstalled("WlanSetupTool.exe", {"--start"}), 0) << err_;
  ASSERT_EQ(RunInstalled("KeyferryServer.exe", {"--status"}), 0) << out_ << err_;

  ASSERT_EQ(Install({"/S"}), 0) << err_;
  EXPECT_EQ(RunInstalled("KeyferryServer.exe", {"--status"}), 1) << out_ << err_;
  EXPECT_EQ(out_, "stopped\n");

  ASSERT_EQ(RunInstalled("WlanSetupTool.exe", {"--start"}), 0) << err_;
  UninstallAsAdministrator();
}

}  // namespace
}  // namespace keyferry

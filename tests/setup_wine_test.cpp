// WlanSetupTool.exe --generate end to end under Wine, judged from Linux:
// the bitmaps it writes are decoded with zxing-cpp and must carry the
// setting codes byte for byte, in the ANSI code page of the locale Wine
// runs in (Windows-1252 under C.UTF-8's Wine default, 936 under
// zh_CN.GBK). With KeyferryServer.exe beside it: the codes open the
// running server's pairing window, and --start hands the server the data
// folder. Run by the cross build's ctest, which names the programs and
// their Wine wrapper in KEYFERRY_SETUP_EXE, KEYFERRY_SERVER_EXE,
// KEYFERRY_WINE_RUN and KEYFERRY_WINEPREFIX; skipped without them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/text_testing.h"
#include "common/text_testing_posix.h"
#include "setup/codes/code_reader_for_tests.h"
#include "setup/codes/code_sheet_testing.h"
#include "tests/program.h"
#include "tests/wine_paths.h"

namespace keyferry {
namespace {

namespace fs = std::filesystem;
using testing::Hex;
using testing::Program;

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// A Windows path the program printed, as a path here.
fs::path LinuxPath(const std::string& windows) {
  return testing::WinePathHere(windows, Env("KEYFERRY_WINEPREFIX"));
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

class SetupWineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = Env("KEYFERRY_SETUP_EXE");
    serverExe_ = Env("KEYFERRY_SERVER_EXE");
    wineRun_ = Env("KEYFERRY_WINE_RUN");
    if (exe_.empty() || wineRun_.empty()) GTEST_SKIP() << "run by the cross build's ctest";
    char tmpl[] = "/tmp/kf-setup-wine-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Runs the tool under Wine with `args`, `key` on its standard input and
  // `environment` in front of it (VAR=value ...).
  int Run(const std::string& args, const std::string& key, const std::string& environment = "") {
    const fs::path input = dir_ / "key.txt";
    {
      std::ofstream(input, std::ios::binary) << key;
    }
    Program program({"/bin/sh", "-c",
                     "exec env " + environment + " \"" + wineRun_ + "\" \"" + exe_ + "\" " + args + " < \"" +
                         input.string() + "\""},
                    dir_, "tool");
    const int status = program.Wait(std::chrono::seconds(120));
    out_ = program.out();
    err_ = program.err();
    return status;
  }

  std::string DataDir() const { return "Z:" + dir_.string() + "/data"; }

  // Starts `exe` under Wine with `args`, without waiting for it.
  std::unique_ptr<Program> Start(const std::string& exe, const std::string& args,
                                 const std::string& name, const std::string& environment = "") {
    return std::make_unique<Program>(
        std::vector<std::string>{"/bin/sh", "-c",
                                 "exec env " + environment + " \"" + wineRun_ + "\" \"" + exe + "\" " + args +
                                     " </dev/null"},
        dir_, name);
  }
  // KeyferryServer.exe with `args`: its exit status, its output in out_.
  int Server(const std::string& args, const std::string& environment = "") {
    auto program = Start(serverExe_, args, "server-command", environment);
    const int status = program->Wait(std::chrono::seconds(60));
    out_ = program->out();
    err_ = program->err();
    return status;
  }
  // Polls --status until it says `first`.
  // Until --status's first line is `first` and, for a running server, its
  // report follows (a server that is starting holds its exit event a moment
  // before it answers requests).
  bool StatusBecomes(const std::string& first) {
    for (int i = 0; i < 100; ++i) {
      Server("--status");
      const std::vector<std::string> lines = Lines(out_);
      if (!lines.empty() && lines[0] == first && (first != "running" || lines.size() >= 2)) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  void WriteData(const std::string& name, const std::string& text) {
    fs::create_directories(dir_ / "data");
    std::ofstream(dir_ / "data" / name, std::ios::binary) << text;
  }

  void ExpectCodes(const std::vector<std::string>& expected) {
    const std::vector<std::string> files = Lines(out_);
    ASSERT_EQ(files.size(), expected.size()) << out_ << err_;
    for (std::size_t i = 0; i < files.size(); ++i) {
      SCOPED_TRACE(files[i]);
      const testing::Decoded decoded = testing::DecodeCode128File(LinuxPath(files[i]));
      ASSERT_TRUE(decoded.ok) << decoded.error;
      EXPECT_EQ(Hex(decoded.bytes), Hex(expected[i]));
    }
  }

  std::string exe_, serverExe_, wineRun_, out_, err_;
  fs::path dir_;
};

TEST_F(SetupWineTest, GenerateWritesTheThreeCodes) {
  ASSERT_EQ(Run("--generate --ip 192.168.1.20 --ssid my_net%1 --password-stdin --data-dir '" + DataDir() + "'",
                "pass word_1\n"),
            0)
      << err_;
  ExpectCodes({"$$%^6002_192.168.1.20", "$$%^6004_my_net%1", "$$%^6005_pass word_1"});
  const std::vector<std::string> files = Lines(out_);
  // The address and SSID codes in the data folder, the key code in the
  // user's own local application data only.
  EXPECT_EQ(LinuxPath(files[0]).parent_path(), dir_ / "data");
  EXPECT_NE(files[2].find("\\AppData\\Local\\Keyferry\\KX57WlanPasswdSetting.bmp"), std::string::npos);
  // The key is saved protected, never in plain text.
  const std::string settings = testing::ReadFile(dir_ / "data" / "VR30WlanConfig.xml");
  EXPECT_NE(settings.find("<Network ssid=\"my_net%1\" password=\"dpapi1:"), std::string::npos) << settings;
  EXPECT_EQ(settings.find("pass word_1"), std::string::npos);

  // The saved key is used again without standard input, and the key code
  // goes with --remove-key-code.
  ASSERT_EQ(Run("--generate --ip 192.168.1.20 --ssid my_net%1 --data-dir '" + DataDir() + "'", ""), 0) << err_;
  ExpectCodes({"$$%^6002_192.168.1.20", "$$%^6004_my_net%1", "$$%^6005_pass word_1"});
  ASSERT_EQ(Run("--remove-key-code --data-dir '" + DataDir() + "'", ""), 0) << err_;
  EXPECT_FALSE(fs::exists(LinuxPath(files[2])));
}

// --sheet from the Windows program: the PDF its libharu wrote, rendered
// here by pdftoppm at 150 dpi, holds the three codes in scanning order,
// byte for byte; the longest passphrase fits its page.
TEST_F(SetupWineTest, TheSheetHoldsTheThreeCodesInScanningOrder) {
  const std::string key(63, 'w');
  const std::string sheet = "Z:" + (dir_ / "codes.pdf").string();
  ASSERT_EQ(Run("--generate --ip 192.168.1.20 --ssid my_net --password-stdin --sheet '" + sheet +
                    "' --data-dir '" + DataDir() + "'",
                key + "\n"),
            0)
      << err_;
  EXPECT_NE(err_.find("ready to print in " + sheet), std::string::npos) << err_;
  std::vector<testing::RenderedPage> pages;
  std::string error;
  ASSERT_TRUE(testing::RenderPdfPages((dir_ / "codes.pdf").string(), 150, &pages, &error)) << error;
  const std::vector<std::string> expected = {"$$%^6002_192.168.1.20", "$$%^6004_my_net", "$$%^6005_" + key};
  ASSERT_EQ(pages.size(), expected.size());
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const testing::Decoded d = testing::DecodeCode128(pages[i].bitmap);
    ASSERT_TRUE(d.ok) << "page " << i + 1 << ": " << d.error;
    EXPECT_EQ(Hex(d.bytes), Hex(expected[i])) << "page " << i + 1;
  }
}

// A copy of the tool in a folder of the user's own keeps its files beside
// it; a copy in a folder every user may write to (a share, an unpacked
// archive under C:\Users\Public) does not: anyone could swap its settings
// or plant a link under a code's name, so they go to local app data.
TEST_F(SetupWineTest, BesideTheProgramOnlyInAFolderNoOneElseMayWrite) {
  const struct {
    const char* name;
    fs::perms perms;  // Wine gives Everyone what "others" have
    bool beside;
  } cases[] = {
      {"own", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                  fs::perms::others_read | fs::perms::others_exec,
       true},
      {"open", fs::perms::all, false},
  };
  const std::string program = exe_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir_ / c.name;
    fs::create_directory(folder);
    fs::copy_file(program, folder / "WlanSetupTool.exe");
    fs::permissions(folder, c.perms);
    exe_ = (folder / "WlanSetupTool.exe").string();
    ASSERT_EQ(Run("--generate --ip 10.0.0.5", ""), 0) << err_;
    const std::vector<std::string> files = Lines(out_);
    ASSERT_EQ(files.size(), 1u) << out_;
    EXPECT_EQ(fs::exists(folder / "KX57ServerIpSetting.bmp"), c.beside) << files[0];
    EXPECT_EQ(fs::exists(folder / "VR30WlanConfig.xml"), c.beside);
    if (!c.beside) {
      EXPECT_NE(files[0].find("\\AppData\\Local\\Keyferry\\KX57ServerIpSetting.bmp"), std::string::npos) << files[0];
      // What it left in the prefix's own folder goes again.
      const fs::path left = LinuxPath(files[0]).parent_path();
      for (const char* name : {"KX57ServerIpSetting.bmp", "VR30WlanConfig.xml", "VR30WlanConfig.xml.lock"}) {
        fs::remove(left / name);
      }
    }
    fs::permissions(folder, fs::perms::owner_all);
  }
  exe_ = program;
}

TEST_F(SetupWineTest, ChineseSsidInCodePage936) {
  std::string why;
  const std::string locales = testing::PrivateGbkLocaleDir(&why);
  if (locales.empty()) GTEST_SKIP() << why;
  const std::string gbk = "LOCPATH=" + locales + " LANG=zh_CN.GBK LC_ALL=zh_CN.GBK";
  // 网络 and 密码 as GBK bytes, as a Chinese Windows passes them.
  ASSERT_EQ(Run("--generate --ip 10.0.0.5 --ssid $(printf '\\315\\370\\302\\347') --password-stdin --data-dir '" +
                    DataDir() + "'",
                "\xc3\xdc\xc2\xeb" "1\n", gbk),
            0)
      << err_;
  ExpectCodes({"$$%^6002_10.0.0.5", "$$%^6004_\xcd\xf8\xc2\xe7", "$$%^6005_\xc3\xdc\xc2\xeb" "1"});
  // The settings file holds the SSID in UTF-8, whatever the code page.
  const std::string settings = testing::ReadFile(dir_ / "data" / "VR30WlanConfig.xml");
  EXPECT_NE(settings.find("ssid=\"\xe7\xbd\x91\xe7\xbb\x9c\""), std::string::npos) << settings;
}

// Bytes that are no text in the code page: refused, naming it, and nothing
// rendered.
TEST_F(SetupWineTest, BytesThatAreNoTextInTheCodePageAreRefused) {
  std::string why;
  const std::string locales = testing::PrivateGbkLocaleDir(&why);
  if (locales.empty()) GTEST_SKIP() << why;
  const std::string gbk = "LOCPATH=" + locales + " LANG=zh_CN.GBK LC_ALL=zh_CN.GBK";
  EXPECT_EQ(Run("--generate --ip 10.0.0.5 --ssid cafe --password-stdin --data-dir '" + DataDir() + "'",
                "caf\xff\n", gbk),
            2);
  EXPECT_NE(err_.find("network key on standard input is not valid text in the locale's character set (GBK)"),
            std::string::npos)
      << err_;
  EXPECT_TRUE(out_.empty()) << out_;
}

// The user is about to scan the codes: the running server, whose pairing
// window was closed (it has a trusted scanner), opens it for ten minutes.
TEST_F(SetupWineTest, ShowingTheCodesOpensTheRunningServersPairingWindow) {
  if (serverExe_.empty()) GTEST_SKIP() << "run by the cross build's ctest";
  WriteData("TrustedScanners.txt", "aa-bb-cc-dd-ee-01 192.168.1.77 2026-12-22T09:18:30Z\n");
  auto server = Start(serverExe_, "--injector log --data-dir '" + DataDir() + "'", "server");
  ASSERT_TRUE(StatusBecomes("running")) << out_ << err_ << server->err();
  EXPECT_EQ(Lines(out_), (std::vector<std::string>{"running", "pairing: closed"}));

  ASSERT_EQ(Run("--generate --ip 192.168.1.20 --data-dir '" + DataDir() + "'", ""), 0) << err_;
  EXPECT_NE(err_.find("KeyferryServer pairs a new scanner by its first scan in the next 10 minutes"),
            std::string::npos)
      << err_;
  ASSERT_EQ(Server("--status"), 0) << err_;
  const std::vector<std::string> status = Lines(out_);
  ASSERT_EQ(status.size(), 2u) << out_;
  EXPECT_EQ(status[1].rfind("pairing: open until ", 0), 0u) << out_;

  EXPECT_EQ(Server("--pair off"), 0) << err_;
  EXPECT_EQ(Lines(out_), (std::vector<std::string>{"pairing: closed"}));
  EXPECT_EQ(Server("--stop"), 0) << err_;
  EXPECT_EQ(server->Wait(std::chrono::seconds(30)), 0) << server->err();
}

// Start hands the server the tool's own data folder, so that its trusted
// scanners lie beside the settings: a damaged list there stops the server,
// which names it, and the tool passes on what the server said.
TEST_F(SetupWineTest, StartHandsTheServerItsDataFolder) {
  if (serverExe_.empty()) GTEST_SKIP() << "run by the cross build's ctest";
  WriteData("TrustedScanners.txt", "not a scanner\n");
  EXPECT_EQ(Run("--start --data-dir '" + DataDir() + "'", ""), 1) << err_;
  // "启动服务失败" in the console's code page, then the server's own words.
  const std::vector<std::string> said = Lines(err_);
  ASSERT_EQ(said.size(), 2u) << err_;
  EXPECT_EQ(said[0].rfind("WlanSetupTool: ", 0), 0u) << err_;
  EXPECT_EQ(said[1].rfind("KeyferryServer: " + DataDir() + "/TrustedScanners.txt is damaged (line 1: ", 0),
            0u)
      << err_;
}

// The folder 数据 under the test's directory, as a Windows path.
constexpr char kChineseFolder[] = "\xe6\x95\xb0\xe6\x8d\xae";  // 数据 in UTF-8

// A Chinese and a Western Windows (code pages 936 and 1252) as Wine takes
// them from the locale: the arguments come whole through the wide command
// line, whatever the code page lacks of them.
struct CodePageCase {
  const char* name;
  const char* locale;
  const char* ssid;         // UTF-8, as typed
  const char* ssidBytes;    // the SSID in the code page, as the scanner gets it
  const char* key;          // on standard input, in the code page
  const char* folderBytes;  // 数据 as the tool prints it to a pipe: the code page's
};

class SetupWineCodePageTest : public SetupWineTest {
 protected:
  void SetUp() override {
    SetupWineTest::SetUp();
    if (IsSkipped()) return;
    std::string why;
    locales_ = testing::PrivateUtf8LocalesDir(&why);
    if (locales_.empty()) GTEST_SKIP() << why;
  }
  std::string Locale(const std::string& name) const {
    return "LOCPATH=" + locales_ + " LANG=" + name + " LC_ALL=" + name;
  }
  // The Chinese folder as the Windows path the user types, and as a path here.
  std::string ChineseDataDir() const { return "Z:" + Backslashed(dir_.string()) + "\\" + kChineseFolder; }
  fs::path ChineseDataDirHere() const { return dir_ / kChineseFolder; }
  static std::string Backslashed(std::string path) {
    for (char& c : path) {
      if (c == '/') c = '\\';
    }
    return path;
  }
  std::string locales_;
};

TEST_F(SetupWineCodePageTest, AChineseDataFolderAndAnSsidOfTheCodePageWork) {
  const CodePageCase cases[] = {
      {"936", "zh_CN.UTF-8", "\xe5\x8a\x9e\xe5\x85\xac\xe5\xae\xa4" /* 办公室 */,
       "\xb0\xec\xb9\xab\xca\xd2", "\xc3\xdc\xc2\xeb\xc3\xdc\xc2\xeb" "1" /* 密码密码1 */, "\xca\xfd\xbe\xdd"},
      // 1252 has no 数据: the printed path shows "?" for it, the folder is
      // the right one all the same.
      {"1252", "en_US.UTF-8", "Caf\xc3\xa9", "Caf\xe9", "p\xe4ssword" /* pässword */, "??"},
  };
  for (const CodePageCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(ChineseDataDirHere());
    ASSERT_EQ(Run("--generate --ip 10.0.0.5 --ssid '" + std::string(c.ssid) + "' --password-stdin --data-dir '" +
                      ChineseDataDir() + "'",
                  std::string(c.key) + "\n", Locale(c.locale)),
              0)
        << err_;
    const std::vector<std::string> files = Lines(out_);
    ASSERT_EQ(files.size(), 3u) << out_;
    const std::string printedDir = "Z:" + Backslashed(dir_.string()) + "\\" + c.folderBytes + "\\";
    EXPECT_EQ(files[0], printedDir + "KX57ServerIpSetting.bmp");
    EXPECT_EQ(files[1], printedDir + "KX57WlanSSIDSetting.bmp");
    // Both streams in the same code page: the key code's note names the
    // folder as the paths on standard output do.
    EXPECT_NE(err_.find("--data-dir " + printedDir.substr(0, printedDir.size() - 1)), std::string::npos) << err_;
    const testing::Decoded address = testing::DecodeCode128File(ChineseDataDirHere() / "KX57ServerIpSetting.bmp");
    ASSERT_TRUE(address.ok) << address.error;
    EXPECT_EQ(address.bytes, "$$%^6002_10.0.0.5");
    const testing::Decoded ssid = testing::DecodeCode128File(ChineseDataDirHere() / "KX57WlanSSIDSetting.bmp");
    ASSERT_TRUE(ssid.ok) << ssid.error;
    EXPECT_EQ(Hex(ssid.bytes), Hex("$$%^6004_" + std::string(c.ssidBytes)));
    const testing::Decoded key = testing::DecodeCode128File(LinuxPath(files[2]));
    ASSERT_TRUE(key.ok) << key.error;
    EXPECT_EQ(Hex(key.bytes), Hex("$$%^6005_" + std::string(c.key)));
    const std::string settings = testing::ReadFile(ChineseDataDirHere() / "VR30WlanConfig.xml");
    EXPECT_NE(settings.find("ssid=\"" + std::string(c.ssid) + "\""), std::string::npos) << settings;
    ASSERT_EQ(Run("--remove-key-code", "", Locale(c.locale)), 0) << err_;
  }
}

// An SSID the code page cannot hold is refused, naming the field and the
// code page; no code is made and nothing is saved. (Before, the C runtime
// had made "?" of such characters before the tool saw them.)
TEST_F(SetupWineCodePageTest, AnSsidTheCodePageCannotHoldIsRefused) {
  const struct {
    const char* locale;
    const char* ssid;
    const char* charset;
  } cases[] = {
      {"en_US.UTF-8", "\xe5\x8a\x9e\xe5\x85\xac\xe5\xae\xa4" /* 办公室 */, "CP1252"},
      {"en_US.UTF-8", "net\xf0\x9f\x98\x80" /* net😀 */, "CP1252"},
      {"zh_CN.UTF-8", "Caf\xc3\xa9\xe2\x82\xac\xc3\x9f" /* Café€ß */, "GBK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.locale) + " " + c.ssid);
    fs::remove_all(ChineseDataDirHere());
    EXPECT_EQ(Run("--generate --ip 10.0.0.5 --ssid '" + std::string(c.ssid) + "' --password-stdin --data-dir '" +
                      ChineseDataDir() + "'",
                  "secret12\n", Locale(c.locale)),
              2);
    EXPECT_NE(err_.find("WlanSetupTool: the SSID holds characters that the locale's character set (" +
                        std::string(c.charset) + ") cannot hold"),
              std::string::npos)
        << err_;
    EXPECT_TRUE(out_.empty()) << out_;
    EXPECT_FALSE(fs::exists(ChineseDataDirHere() / "KX57WlanSSIDSetting.bmp"));
    EXPECT_FALSE(fs::exists(ChineseDataDirHere() / "VR30WlanConfig.xml") &&
                 testing::ReadFile(ChineseDataDirHere() / "VR30WlanConfig.xml").find("<Network ") != std::string::npos);
  }
}

// The server takes the same folder: its trusted scanners there are listed,
// and a damaged list is named in the code page of its error output.
TEST_F(SetupWineCodePageTest, TheServerTakesAChineseDataFolder) {
  if (serverExe_.empty()) GTEST_SKIP() << "run by the cross build's ctest";
  const struct {
    const char* locale;
    const char* folderBytes;
  } cases[] = {{"zh_CN.UTF-8", "\xca\xfd\xbe\xdd"}, {"en_US.UTF-8", "??"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale);
    fs::create_directories(ChineseDataDirHere());
    std::ofstream(ChineseDataDirHere() / "TrustedScanners.txt", std::ios::binary)
        << "aa-bb-cc-dd-ee-01 192.168.1.77 2026-12-22T09:18:30Z\n";
    ASSERT_EQ(Server("--scanners --data-dir '" + ChineseDataDir() + "'", Locale(c.locale)), 0) << err_;
    EXPECT_EQ(out_.rfind("aa-bb-cc-dd-ee-01  192.168.1.77", 0), 0u) << out_;
    std::ofstream(ChineseDataDirHere() / "TrustedScanners.txt", std::ios::binary) << "not a scanner\n";
    EXPECT_EQ(Server("--scanners --data-dir '" + ChineseDataDir() + "'", Locale(c.locale)), 1);
    const std::string printedDir = "Z:" + Backslashed(dir_.string()) + "\\" + c.folderBytes;
    EXPECT_EQ(err_.rfind("KeyferryServer: " + printedDir, 0), 0u) << err_;
    EXPECT_NE(err_.find("TrustedScanners.txt is damaged"), std::string::npos) << err_;
  }
}

}  // namespace
}  // namespace keyferry

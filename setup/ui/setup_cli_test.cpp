// The command line in process, with discovery supplied by the test and the
// files in a data directory of the test's own.
#include "setup/ui/setup_cli.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <clocale>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/data_protection.h"
#include "common/text.h"
#include "common/text_testing_posix.h"
#include "setup/codes/code_reader_for_tests.h"

namespace keyferry {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(std::FILE* f) {
  std::rewind(f);
  std::string s;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  return s;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Outcome {
  int status;
  std::string out, err;
};

class SetupCli : public ::testing::Test {
 protected:
  void SetUp() override {
    std::setlocale(LC_ALL, "C.UTF-8");
    char tmpl[] = "/tmp/kf-cli-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
    ports_.discovery.getLocalAdapters = [this](std::vector<AdapterEntry>& list) { list = adapters_; };
    ports_.discovery.getStoredWlanNetworks = [this](std::vector<WlanNetworkEntry>& list) {
      list = networks_;
    };
    AdapterEntry eth;
    eth.ipAddress = u"192.168.1.20";
    eth.subnetMask = u"255.255.255.0";
    eth.gateway = u"192.168.1.1";
    eth.macAddress = u"02-00-00-AA-BB-01";
    eth.dnsServers = u"192.168.1.1;";
    AdapterEntry down;  // no address: not offered
    down.macAddress = u"02-00-00-AA-BB-02";
    adapters_ = {down, eth};
    WlanNetworkEntry home;
    home.ssid = u"HomeNet";
    home.authentication = u"wpa-psk";
    home.encryption = u"ccmp";
    home.key = u"stored-secret";
    home.connected = true;
    networks_ = {home};
  }
  void TearDown() override { fs::remove_all(dir_); }

  Outcome Run(std::vector<std::string> args, const std::string& input = "") {
    args.push_back("--data-dir");
    args.push_back(dir_.string());
    std::istringstream in(input);
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    std::string dataDir;
    Outcome o;
    o.status = RunSetupCommandLine(args, ports_, in, out, err, &dataDir);
    o.out = ReadAll(out);
    o.err = ReadAll(err);
    std::fclose(out);
    std::fclose(err);
    return o;
  }

  // The bytes the bitmap's code holds, or why it cannot be read.
  std::string CodeIn(const char* file) {
    const testing::Decoded d = testing::DecodeCode128File((dir_ / file).string());
    return d.ok ? d.bytes : "unreadable: " + d.error;
  }
  std::string Settings() { return ReadFile(dir_ / "VR30WlanConfig.xml"); }

  fs::path dir_;
  SetupCliPorts ports_;
  std::vector<AdapterEntry> adapters_;
  std::vector<WlanNetworkEntry> networks_;
};

TEST_F(SetupCli, ListShowsWhatTheDialogWouldOfferWithKeysMasked) {
  Outcome o = Run({"--list"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out,
            "Server addresses:\n"
            "  192.168.1.20\n"
            "      mask 255.255.255.0  gateway 192.168.1.1  MAC 02-00-00-AA-BB-01  DNS 192.168.1.1;\n"
            "Wi-Fi networks:\n"
            "  HomeNet  (connected)\n"
            "      authentication wpa-psk  encryption ccmp  key ********\n");
  // The first start wrote the default settings file.
  EXPECT_TRUE(fs::exists(dir_ / "VR30WlanConfig.xml"));
  Outcome shown = Run({"--list", "--show-keys"});
  EXPECT_NE(shown.out.find("key stored-secret"), std::string::npos) << shown.out;
}

TEST_F(SetupCli, GenerateWritesTheCodesThenListShowsTheSavedChoice) {
  Outcome o = Run({"--generate", "--ip", "10.0.0.5", "--ssid", "Office", "--password-stdin"},
                  "office-key\n");
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string ip = (dir_ / "KX57ServerIpSetting.bmp").string();
  const std::string ssid = (dir_ / "KX57WlanSSIDSetting.bmp").string();
  const std::string key = (dir_ / "KX57WlanPasswdSetting.bmp").string();
  EXPECT_EQ(o.out, ip + "\n" + ssid + "\n" + key + "\n");
  struct stat st;
  ASSERT_EQ(stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(fs::exists(ip) && fs::exists(ssid));

  // The key is in the settings file, but not in the clear.
  const std::string settings = ReadFile(dir_ / "VR30WlanConfig.xml");
  EXPECT_NE(settings.find("<ServerIp>10.0.0.5</ServerIp>"), std::string::npos) << settings;
  EXPECT_NE(settings.find("ssid=\"Office\""), std::string::npos) << settings;
  EXPECT_EQ(settings.find("office-key"), std::string::npos) << settings;

  // 10.0.0.5 is no adapter's address: it is the saved server address, but
  // only extra addresses from the file are offered, so the list does not
  // show it; the saved network's key is laid over no discovered entry.
  Outcome list = Run({"--list", "--show-keys"});
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(list.out.find("Office"), std::string::npos) << list.out;

  // With nothing discovered, the saved network is offered with its key.
  networks_.clear();
  list = Run({"--list", "--show-keys"});
  EXPECT_NE(list.out.find("  Office\n      authentication -  encryption -  key office-key\n"),
            std::string::npos)
      << list.out;
}

TEST_F(SetupCli, GenerateForAKnownNetworkTakesItsKeyAndLastUsedIsMarked) {
  Outcome o = Run({"--generate", "--ip", "192.168.1.20", "--ssid", "HomeNet"});
  ASSERT_EQ(o.status, 0) << o.err;
  Outcome list = Run({"--list"});
  EXPECT_NE(list.out.find("  192.168.1.20  (last used)\n"), std::string::npos) << list.out;
  // The stored key was taken: after it is laid back over the entry, it is the same.
  Outcome keys = Run({"--list", "--show-keys"});
  EXPECT_NE(keys.out.find("key stored-secret"), std::string::npos) << keys.out;
}

TEST_F(SetupCli, TwoGeneratesForOneSsidLeaveOneNetworkElement) {
  ASSERT_EQ(Run({"--generate", "--ip", "192.168.1.20", "--ssid", "Cafe", "--password-stdin"}, "one\n").status, 0);
  ASSERT_EQ(Run({"--generate", "--ip", "192.168.1.20", "--ssid", "Cafe", "--password-stdin"}, "two\n").status, 0);
  const std::string settings = ReadFile(dir_ / "VR30WlanConfig.xml");
  std::size_t count = 0;
  for (std::size_t at = settings.find("<Network "); at != std::string::npos;
       at = settings.find("<Network ", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 1u) << settings;
  networks_.clear();
  Outcome list = Run({"--list", "--show-keys"});
  EXPECT_NE(list.out.find("key two\n"), std::string::npos) << list.out;
}

TEST_F(SetupCli, AddressOnlyWithoutSsid) {
  Outcome o = Run({"--generate", "--ip", "192.168.1.20"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, (dir_ / "KX57ServerIpSetting.bmp").string() + "\n");
  EXPECT_FALSE(fs::exists(dir_ / "KX57WlanPasswdSetting.bmp"));
}

TEST_F(SetupCli, AChoiceThatCannotBeSavedFailsWithTheReason) {
  ASSERT_EQ(Run({"--list"}).status, 0);  // writes the default settings file
  const fs::path settings = dir_ / "VR30WlanConfig.xml";
  const std::string before = ReadFile(settings);
  ASSERT_EQ(chmod(settings.c_str(), 0400), 0);
  Outcome o = Run({"--generate", "--ip", "10.0.0.5"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, (dir_ / "KX57ServerIpSetting.bmp").string() + "\n") << "the code itself was made";
  EXPECT_EQ(o.err, "WlanSetupTool: the settings were not saved: " + settings.string() +
                       " is read-only; it is left as it is (make it writable to save)\n");
  EXPECT_EQ(ReadFile(settings), before);
}

TEST_F(SetupCli, ListSaysWhySavedSettingsWereNotRead) {
  const fs::path settings = dir_ / "VR30WlanConfig.xml";
  std::ofstream(settings) << "<Root><ServerConfig><ExtraSvrIpList><ServerIp>&bogus;</ServerIp>"
                             "</ExtraSvrIpList></ServerConfig></Root>";
  Outcome o = Run({"--list"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "WlanSetupTool: the saved settings were not read: " + settings.string() +
                       " is not well-formed XML (line 1, column 47: the entity &bogus; is not defined); "
                       "it is left as it is\n");
}

TEST_F(SetupCli, BadInputGetsItsMessageAndStatus) {
  const struct {
    std::vector<std::string> args;
    std::string input;
    int status;
    const char* message;
  } cases[] = {
      {{"--generate"}, "", 2, "--generate needs --ip ADDR"},
      {{"--generate", "--ip", "192.168.1"}, "", 2, "'192.168.1' is not a dotted IPv4 address"},
      {{"--generate", "--ip", "host.example"}, "", 2, "is not a dotted IPv4 address"},
      {{"--generate", "--ip", "10.0.0.1", "--password-stdin"}, "", 2, "--password-stdin goes with --ssid"},
      {{"--list", "--ip", "10.0.0.1"}, "", 2, "go with --generate"},
      {{"--generate", "--ip", "10.0.0.1", "--ssid", std::string(247, 's')}, "", 2, "246"},
      {{"--generate", "--ip", "10.0.0.1", "--ssid", "x", "--password-stdin"}, std::string(65, 'k') + "\n", 2,
       "at most 64"},
      {{"--generate", "--ip", "10.0.0.1", "--ssid", "x", "--password-stdin"},
       [] {
         std::string key;  // 60 characters in UTF-8, a bar code too wide for a screen
         for (int i = 0; i < 60; ++i) key += "\xe5\xaf\x86";
         return key + "\n";
       }(),
       2, "the network key is too long for a setting code: "},
      {{"--list", "--stop"}, "", 2, "cannot be combined"},
      {{"--frobnicate"}, "", 2, "unknown argument '--frobnicate'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    Outcome o = Run(c.args, c.input);
    EXPECT_EQ(o.status, c.status);
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    EXPECT_EQ(o.out, "");
  }
  EXPECT_FALSE(fs::exists(dir_ / "KX57ServerIpSetting.bmp"));
}

// A saved key is found also when the merge does not offer its network (the
// PC has other stored networks), and a later run without a key on standard
// input neither renders an empty key code nor forgets the key.
TEST_F(SetupCli, GenerateForAHiddenSavedNetworkUsesItsSavedKey) {
  ASSERT_EQ(Run({"--generate", "--ip", "192.168.1.20", "--ssid", "Office", "--password-stdin"},
                "office-key\n")
                .status,
            0);
  Outcome o = Run({"--generate", "--ip", "192.168.1.20", "--ssid", "Office"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(CodeIn("KX57WlanPasswdSetting.bmp"), "$$%^6005_office-key");
  networks_.clear();
  EXPECT_NE(Run({"--list", "--show-keys"}).out.find("key office-key\n"), std::string::npos);
}

TEST_F(SetupCli, GenerateWithoutAKnownKeyNamesTheNetwork) {
  const std::string before = (Run({"--list"}), Settings());
  Outcome o = Run({"--generate", "--ip", "192.168.1.20", "--ssid", "Nowhere"});
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err,
            "WlanSetupTool: no key is known for network 'Nowhere' (none stored, none saved); give it "
            "with --password-stdin\n");
  EXPECT_EQ(o.out, "");
  EXPECT_FALSE(fs::exists(dir_ / "KX57ServerIpSetting.bmp"));
  EXPECT_EQ(Settings(), before);

  // An open network has no key to know: its key code is the empty one.
  WlanNetworkEntry cafe;
  cafe.ssid = u"Cafe";
  cafe.authentication = u"open";
  cafe.encryption = u"none";
  networks_.push_back(cafe);
  o = Run({"--generate", "--ip", "192.168.1.20", "--ssid", "Cafe"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(CodeIn("KX57WlanPasswdSetting.bmp"), "$$%^6005_");
}

// A key is taken whole or not at all: what would be cut or mended on the
// way is refused, and nothing is made or saved.
TEST_F(SetupCli, AKeyOnStandardInputThatWouldNotArriveAsGivenIsRefused) {
  const struct {
    const char* name;
    std::string input;
    const char* message;
  } cases[] = {
      {"NUL byte", std::string("sec\0ret\n", 8), "the network key on standard input holds a NUL byte"},
      {"invalid UTF-8", "caf\xe9\n", "is not valid text in the locale's character set (UTF-8)"},
      {"cut sequence", "key\xe7\xbd\n", "is not valid text in the locale's character set (UTF-8)"},
      {"empty line", "\n", "the network key on standard input is empty"},
      {"nothing", "", "standard input holds no network key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = Run({"--generate", "--ip", "192.168.1.20", "--ssid", "Lab", "--password-stdin"}, c.input);
    EXPECT_EQ(o.status, 2);
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    EXPECT_FALSE(fs::exists(dir_ / "KX57WlanSSIDSetting.bmp"));
  }
  EXPECT_EQ(Settings().find("Lab"), std::string::npos);
  // Without a line end the whole input is the key.
  ASSERT_EQ(Run({"--generate", "--ip", "192.168.1.20", "--ssid", "Lab", "--password-stdin"}, "k\xc3\xa9y").status, 0);
  EXPECT_EQ(CodeIn("KX57WlanPasswdSetting.bmp"), "$$%^6005_k\xc3\xa9y");
}

// In the C locale the character set is ASCII: Chinese cannot be read from
// the command line nor written into a code, and neither becomes "?".
TEST_F(SetupCli, TextTheLocaleCannotHoldIsRefusedNamingTheField) {
  std::setlocale(LC_ALL, "C");
  Outcome ssid = Run({"--generate", "--ip", "192.168.1.20", "--ssid", "\xe5\x8a\x9e\xe5\x85\xac", "--password-stdin"},
                     "key\n");
  EXPECT_EQ(ssid.status, 2);
  EXPECT_NE(ssid.err.find("WlanSetupTool: --ssid: "), std::string::npos) << ssid.err;
  EXPECT_NE(ssid.err.find("is not valid text in the locale's character set (ANSI_X3.4-1968)"),
            std::string::npos)
      << ssid.err;
  Outcome key = Run({"--generate", "--ip", "192.168.1.20", "--ssid", "Net", "--password-stdin"},
                    "\xe5\xaf\x86\n");
  EXPECT_EQ(key.status, 2);
  EXPECT_NE(key.err.find("--password-stdin: the network key on standard input is not valid text"),
            std::string::npos)
      << key.err;
  // A stored key the locale cannot hold.
  networks_[0].key = u"\u5bc6\u94a5";
  Outcome stored = Run({"--generate", "--ip", "192.168.1.20", "--ssid", "HomeNet"});
  EXPECT_EQ(stored.status, 2);
  EXPECT_EQ(stored.err,
            "WlanSetupTool: the network key holds characters that the locale's character set "
            "(ANSI_X3.4-1968) cannot hold; run the tool in a locale that has them, such as "
            "LC_ALL=C.UTF-8\n");
  std::setlocale(LC_ALL, "C.UTF-8");
  EXPECT_FALSE(fs::exists(dir_ / "KX57ServerIpSetting.bmp"));
  EXPECT_EQ(Settings().find("\xef\xbf\xbd"), std::string::npos) << "no U+FFFD saved";
}

// Under a GBK locale the SSID is read, rendered and listed in GBK.
TEST_F(SetupCli, GbkLocaleReadsRendersAndListsGbk) {
  testing::GbkLocale gbk;
  if (!gbk.ok()) GTEST_SKIP() << gbk.why();
  const std::string office = "\xb0\xec\xb9\xab";  // 办公 in GBK
  networks_.clear();
  Outcome o = Run({"--generate", "--ip", "192.168.1.20", "--ssid", office, "--password-stdin"},
                  "\xc3\xdc\xc2\xeb\n");  // 密码
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(testing::Hex(CodeIn("KX57WlanSSIDSetting.bmp")), testing::Hex("$$%^6004_" + office));
  EXPECT_EQ(testing::Hex(CodeIn("KX57WlanPasswdSetting.bmp")),
            testing::Hex(std::string("$$%^6005_\xc3\xdc\xc2\xeb")));
  // The settings file holds UTF-8, as XML does.
  EXPECT_NE(Settings().find("ssid=\"\xe5\x8a\x9e\xe5\x85\xac\""), std::string::npos) << Settings();
  Outcome list = Run({"--list", "--show-keys"});
  EXPECT_NE(list.out.find("  " + office + "\n      authentication -  encryption -  key \xc3\xdc\xc2\xeb\n"),
            std::string::npos)
      << testing::Hex(list.out);
  Outcome again = Run({"--generate", "--ip", "192.168.1.20", "--ssid", office});
  EXPECT_EQ(again.status, 0) << again.err;
}

// The key code stays where the output says until --remove-key-code; a later
// Generate replaces or removes it.
TEST_F(SetupCli, TheKeyCodeHasALifetimeTheOutputTells) {
  Outcome o = Run({"--generate", "--ip", "192.168.1.20", "--ssid", "HomeNet"});
  ASSERT_EQ(o.status, 0) << o.err;
  const fs::path key = dir_ / "KX57WlanPasswdSetting.bmp";
  EXPECT_EQ(o.err, "WlanSetupTool: the network key code stays in " + dir_.string() +
                       " until you remove it with: WlanSetupTool --remove-key-code --data-dir " +
                       dir_.string() + "\n");
  ASSERT_TRUE(fs::exists(key));
  Outcome removed = Run({"--remove-key-code"});
  EXPECT_EQ(removed.status, 0);
  EXPECT_EQ(removed.out, "removed " + key.string() + "\n");
  EXPECT_FALSE(fs::exists(key));
  EXPECT_TRUE(fs::exists(dir_ / "KX57ServerIpSetting.bmp"));
  EXPECT_EQ(Run({"--remove-key-code"}).out, "no network key code at " + key.string() + "\n");

  ASSERT_EQ(Run({"--generate", "--ip", "192.168.1.20", "--ssid", "HomeNet"}).status, 0);
  Outcome addressOnly = Run({"--generate", "--ip", "192.168.1.20"});
  ASSERT_EQ(addressOnly.status, 0);
  EXPECT_EQ(addressOnly.err, "");
  EXPECT_FALSE(fs::exists(key)) << "an earlier key code does not outlive a later Generate";
  EXPECT_NE(SetupUsage().find("--remove-key-code"), std::string::npos);
}

// A code that cannot be written says why, and is not printed as made.
TEST_F(SetupCli, ACodeThatCannotBeWrittenSaysWhy) {
  fs::create_directory(dir_ / "KX57WlanSSIDSetting.bmp");
  Outcome o = Run({"--generate", "--ip", "192.168.1.20", "--ssid", "HomeNet"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err.rfind("WlanSetupTool: 生成设置码失败 (the SSID code): ", 0), 0u) << o.err;
  EXPECT_NE(o.err.find((dir_ / "KX57WlanSSIDSetting.bmp").string()), std::string::npos) << o.err;
  EXPECT_EQ(o.err.find("the server address code"), std::string::npos) << o.err;
}

// After the protection key is lost, an old saved key is neither shown as a
// key nor rendered: the user is asked to give it again.
TEST_F(SetupCli, ASavedKeyThatNoLongerUnprotectsIsAskedForAgain) {
  std::string error, blob;
  auto other = OpenUserDataProtection((dir_ / "other").string(), &error);
  ASSERT_TRUE(other) << error;
  ASSERT_TRUE(other->Protect("lost-key", &blob));
  std::ofstream(dir_ / "VR30WlanConfig.xml")
      << "<Root><WorkingMode>1005</WorkingMode><ServerConfig><ServerIp/><ExtraSvrIpList/></ServerConfig>"
         "<WirelessConfig><WirelessNetworkList><Network ssid=\"Attic\" password=\"" + blob +
             "\"/></WirelessNetworkList></WirelessConfig></Root>";
  networks_.clear();
  Outcome list = Run({"--list", "--show-keys"});
  EXPECT_NE(list.out.find("  Attic\n      authentication -  encryption -  key (the saved key can no longer be read)\n"),
            std::string::npos)
      << list.out;
  EXPECT_EQ(list.out.find("kf1:"), std::string::npos) << list.out;
  Outcome o = Run({"--generate", "--ip", "192.168.1.20", "--ssid", "Attic"});
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err, "WlanSetupTool: the saved key of network 'Attic' can no longer be read (the "
                   "protection key in " + dir_.string() +
                       " was replaced or lost); enter it again with --password-stdin\n");
  Outcome given = Run({"--generate", "--ip", "192.168.1.20", "--ssid", "Attic", "--password-stdin"},
                      "new-key\n");
  ASSERT_EQ(given.status, 0) << given.err;
  EXPECT_NE(Run({"--list", "--show-keys"}).out.find("key new-key\n"), std::string::npos);
}

TEST_F(SetupCli, NoCommandOpensTheDialog) {
  std::istringstream in;
  std::string dataDir;
  EXPECT_EQ(RunSetupCommandLine({"--data-dir", "/some/where"}, ports_, in, stdout, stderr, &dataDir),
            kSetupOpenDialog);
  EXPECT_EQ(dataDir, "/some/where");
}

TEST_F(SetupCli, StartStopStatusSpeakThroughTheServerPorts) {
  std::deque<EventPresence> probes;
  bool set = false;
  ports_.server.probe = [&] {
    EventPresence p = probes.front();
    probes.pop_front();
    return p;
  };
  ports_.server.launch = [](const std::string&) { return true; };
  ports_.server.sleep = [](std::chrono::milliseconds) {};
  ports_.server.setExitEvent = [&] { set = true; };

  probes = {EventPresence::kAbsent, EventPresence::kAbsent};
  Outcome start = Run({"--start"});
  EXPECT_EQ(start.status, 1);
  EXPECT_EQ(start.err, "WlanSetupTool: 启动服务失败\n");

  ports_.server.launchOutput = [] { return std::string("KeyferryServer: no keyboard"); };
  probes = {EventPresence::kAbsent, EventPresence::kAbsent};
  start = Run({"--start"});
  EXPECT_EQ(start.err, "WlanSetupTool: 启动服务失败\nKeyferryServer: no keyboard\n");

  probes = {EventPresence::kAbsent, EventPresence::kPresent};
  EXPECT_EQ(Run({"--start"}).status, 0);

  probes = {EventPresence::kPresent};
  Outcome status = Run({"--status"});
  EXPECT_EQ(status.status, 0);
  EXPECT_EQ(status.out, "running\n");
  probes = {EventPresence::kFailed};
  EXPECT_EQ(Run({"--status"}).err, "WlanSetupTool: 服务还未启动\n");

  EXPECT_EQ(Run({"--stop"}).status, 0);
  EXPECT_TRUE(set);
}

}  // namespace
}  // namespace keyferry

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

#include "common/text.h"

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
      {{"--generate", "--ip", "10.0.0.1", "--ssid", "x", "--password-stdin"}, std::string(60, 'k') + "\n", 2,
       "the network key is too long for a setting code: "},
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
  ports_.server.launch = [] { return true; };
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

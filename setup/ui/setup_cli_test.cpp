// The command line in process, with discovery supplied by the test and the
// files in a data directory of the test's own; on every platform (the
// fixture: setup_cli_testing.h).
#include "setup/ui/setup_cli.h"

#include <deque>

#include "setup/codes/data_protection_testing.h"
#include "setup/ui/setup_cli_testing.h"
#include "setup/ui/setup_notice.h"

namespace keyferry {
namespace {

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
  // --list only reads: it leaves no settings file, lock or protection key.
  EXPECT_TRUE(fs::is_empty(dir_));
  Outcome shown = Run({"--list", "--show-keys"});
  EXPECT_NE(shown.out.find("key stored-secret"), std::string::npos) << shown.out;
}

TEST_F(SetupCli, GenerateWritesTheCodesThenListShowsTheSavedChoice) {
  Outcome o = Run({"--generate", "--ip", "10.0.0.5", "--ssid", "Office", "--password-stdin"},
                  "office-key\n");
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string ip = File("KX57ServerIpSetting.bmp");
  const std::string ssid = File("KX57WlanSSIDSetting.bmp");
  EXPECT_EQ(o.out, ip + "\n" + ssid + "\n" + KeyCode() + "\n");
  EXPECT_TRUE(fs::exists(Path(ip)) && fs::exists(Path(ssid)) && fs::exists(Path(KeyCode())));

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
  EXPECT_EQ(o.out, File("KX57ServerIpSetting.bmp") + "\n");
  EXPECT_FALSE(fs::exists(Path(KeyCode())));
}

TEST_F(SetupCli, ListSaysWhySavedSettingsWereNotRead) {
  const fs::path settings = dir_ / "VR30WlanConfig.xml";
  std::ofstream(settings) << "<Root><ServerConfig><ExtraSvrIpList><ServerIp>&bogus;</ServerIp>"
                             "</ExtraSvrIpList></ServerConfig></Root>";
  Outcome o = Run({"--list"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "WlanSetupTool: the saved settings were not read: " + File("VR30WlanConfig.xml") +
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

// The key code stays where the output says until --remove-key-code; a later
// Generate replaces or removes it.
TEST_F(SetupCli, TheKeyCodeHasALifetimeTheOutputTells) {
  Outcome o = Run({"--generate", "--ip", "192.168.1.20", "--ssid", "HomeNet"});
  ASSERT_EQ(o.status, 0) << o.err;
  const fs::path key = Path(KeyCode());
  EXPECT_EQ(o.err, "WlanSetupTool: the network key code stays in " + KeyCodeDir() +
                       " until you remove it with: WlanSetupTool --remove-key-code --data-dir " +
                       tmp_.path() + "\n");
  ASSERT_TRUE(fs::exists(key));
  Outcome removed = Run({"--remove-key-code"});
  EXPECT_EQ(removed.status, 0);
  EXPECT_EQ(removed.out, "removed " + KeyCode() + "\n");
  EXPECT_FALSE(fs::exists(key));
  EXPECT_TRUE(fs::exists(dir_ / "KX57ServerIpSetting.bmp"));
  EXPECT_EQ(Run({"--remove-key-code"}).out, "no network key code at " + KeyCode() + "\n");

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
  EXPECT_EQ(o.err.rfind("WlanSetupTool: " + Printed("生成设置码失败") + " (the SSID code): ", 0), 0u) << o.err;
  EXPECT_NE(o.err.find(File("KX57WlanSSIDSetting.bmp")), std::string::npos) << o.err;
  EXPECT_EQ(o.err.find("the server address code"), std::string::npos) << o.err;
}

// After the protection key is lost, an old saved key is neither shown as a
// key nor rendered: the user is asked to give it again.
TEST_F(SetupCli, ASavedKeyThatNoLongerUnprotectsIsAskedForAgain) {
  const std::string blob = testing::KeyProtectedElsewhere(tmp_.path(), "lost-key");
  ASSERT_FALSE(blob.empty());
  std::ofstream(dir_ / "VR30WlanConfig.xml")
      << "<Root><WorkingMode>1005</WorkingMode><ServerConfig><ServerIp/><ExtraSvrIpList/></ServerConfig>"
         "<WirelessConfig><WirelessNetworkList><Network ssid=\"Attic\" password=\"" + blob +
             "\"/></WirelessNetworkList></WirelessConfig></Root>";
  networks_.clear();
  Outcome list = Run({"--list", "--show-keys"});
  EXPECT_NE(list.out.find("  Attic\n      authentication -  encryption -  key (the saved key can no longer be read)\n"),
            std::string::npos)
      << list.out;
  EXPECT_EQ(list.out.find(blob), std::string::npos) << list.out;
  Outcome o = Run({"--generate", "--ip", "192.168.1.20", "--ssid", "Attic"});
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err, "WlanSetupTool: the saved key of network 'Attic' can no longer be read (" +
                       SavedKeyLossText(tmp_.path()) + "); enter it again with --password-stdin\n");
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
  EXPECT_EQ(start.err, "WlanSetupTool: " + Printed("启动服务失败") + "\n");

  ports_.server.launchOutput = [] { return std::string("KeyferryServer: no keyboard"); };
  probes = {EventPresence::kAbsent, EventPresence::kAbsent};
  start = Run({"--start"});
  EXPECT_EQ(start.err, "WlanSetupTool: " + Printed("启动服务失败") + "\nKeyferryServer: no keyboard\n");

  probes = {EventPresence::kAbsent, EventPresence::kPresent};
  EXPECT_EQ(Run({"--start"}).status, 0);

  probes = {EventPresence::kPresent};
  Outcome status = Run({"--status"});
  EXPECT_EQ(status.status, 0);
  EXPECT_EQ(status.out, "running\n");
  probes = {EventPresence::kFailed};
  EXPECT_EQ(Run({"--status"}).err, "WlanSetupTool: " + Printed("服务还未启动") + "\n");

  EXPECT_EQ(Run({"--stop"}).status, 0);
  EXPECT_TRUE(set);
}

}  // namespace
}  // namespace keyferry

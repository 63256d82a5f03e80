// The command line in process, with discovery supplied by the test and the
// files in a data directory of the test's own; on every platform (the
// fixture: setup_cli_testing.h).
#include "setup/ui/setup_cli.h"

#include <deque>
#include <sstream>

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
  ASSERT_EQ(Run({"--generate", "--ip", "192.168.1.20", "--ssid", "Cafe", "--password-stdin"}, "key-one-1\n").status, 0);
  ASSERT_EQ(Run({"--generate", "--ip", "192.168.1.20", "--ssid", "Cafe", "--password-stdin"}, "key-two-2\n").status, 0);
  const std::string settings = ReadFile(dir_ / "VR30WlanConfig.xml");
  std::size_t count = 0;
  for (std::size_t at = settings.find("<Network "); at != std::string::npos;
       at = settings.find("<Network ", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 1u) << settings;
  networks_.clear();
  Outcome list = Run({"--list", "--show-keys"});
  EXPECT_NE(list.out.find("key key-two-2\n"), std::string::npos) << list.out;
}

// The keys each kind of network takes, where the rules allow them.
TEST_F(SetupCli, KeysWithinTheirNetworksRulesAreTaken) {
  WlanNetworkEntry wep;
  wep.ssid = u"OldWep";
  wep.authentication = u"open";  // as Windows names static WEP
  wep.encryption = u"WEP";
  WlanNetworkEntry psk;
  psk.ssid = u"Psk";
  psk.authentication = u"WPA2PSK";
  psk.encryption = u"AES";
  networks_ = {wep, psk};
  const struct {
    const char* ssid;
    std::string key;
  } cases[] = {
      {"Psk", std::string(8, 'p')},           {"Psk", std::string(63, 'p')},
      {"Psk", std::string(64, 'F')},          {"OldWep", "abcde"},
      {"OldWep", "abcdefghijklm"},            {"OldWep", "0123456789"},
      {"OldWep", std::string(26, 'a')},       {"Unknown", "abcde"},  // not stored: WEP may be
      {"Unknown", std::string(64, '0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ssid) + " " + c.key);
    Outcome o = Run({"--generate", "--ip", "10.0.0.1", "--ssid", c.ssid, "--password-stdin"}, c.key + "\n");
    EXPECT_EQ(o.status, 0) << o.err;
  }
}

// An OWE network has no key: the key code is empty, and the user is told
// what the scanner must be able to do.
TEST_F(SetupCli, AnEnhancedOpenNetworkGetsAnEmptyKeyAndANote) {
  WlanNetworkEntry owe;
  owe.ssid = u"Airport";
  owe.authentication = u"owe";
  owe.encryption = u"none";
  WlanNetworkEntry office;
  office.ssid = u"Office";
  office.authentication = u"WPA2";  // Windows' name for WPA2-Enterprise
  office.encryption = u"AES";
  networks_ = {owe, office};
  Outcome list = Run({"--list"});
  EXPECT_NE(list.out.find("key (none)  (OWE: no key; the scanner must join it as open)\n"), std::string::npos)
      << list.out;
  EXPECT_NE(list.out.find("key (none)  (802.1X: the scanner cannot join it)\n"), std::string::npos) << list.out;
  Outcome o = Run({"--generate", "--ip", "10.0.0.1", "--ssid", "Airport"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.err.find("WlanSetupTool: network 'Airport' is an Enhanced Open (OWE) network, which has no "
                       "key: the key code is empty, and the scanner joins the network only if it can "
                       "join it as an open network (see the setup guide)\n"),
            std::string::npos)
      << o.err;
}

// Two stored profiles of one SSID with different keys: the one the PC is
// connected to gives the key, else the first listed, and the user is told.
TEST_F(SetupCli, OfTwoProfilesOfOneSsidTheUsedOneIsNamed) {
  WlanNetworkEntry first, second;
  first.ssid = second.ssid = u"Twin";
  first.authentication = second.authentication = u"wpa-psk";
  first.key = u"first-key";
  second.key = u"second-key";
  const struct {
    const char* name;
    bool secondConnected;
    const char* used;
    const char* why;
  } cases[] = {
      {"neither connected", false, "first-key", "the key of the first one --list shows is used"},
      {"the second connected", true, "second-key", "the key of the one this PC is connected to is used"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    second.connected = c.secondConnected;
    networks_ = {first, second};
    fs::remove(dir_ / "VR30WlanConfig.xml");  // nothing saved from the case before
    Outcome list = Run({"--list", "--show-keys"});
    EXPECT_NE(list.out.find(std::string("key ") + c.used + "  (the one --generate uses)"), std::string::npos)
        << list.out;
    Outcome o = Run({"--generate", "--ip", "10.0.0.1", "--ssid", "Twin"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.err.find("WlanSetupTool: 2 stored networks are named 'Twin' with different keys; " +
                         std::string(c.why) + "; give another with --password-stdin\n"),
              std::string::npos)
        << o.err;
  }
}

// A saved key is laid over the PC's stored key of the same network: when
// the two differ, --list and --generate say that the saved one is used and
// how to use another.
TEST_F(SetupCli, ASavedKeyOverADifferentStoredKeyIsTold) {
  ASSERT_EQ(Run({"--generate", "--ip", "192.168.1.20", "--ssid", "HomeNet", "--password-stdin"},
                "typed-earlier\n")
                .status,
            0);
  Outcome list = Run({"--list", "--show-keys"});
  EXPECT_NE(list.out.find("key typed-earlier  (saved key, used instead of the PC's stored one)\n"),
            std::string::npos)
      << list.out;
  EXPECT_NE(list.err.find("the saved one is used; to use another, generate with --password-stdin"),
            std::string::npos)
      << list.err;
  Outcome o = Run({"--generate", "--ip", "192.168.1.20", "--ssid", "HomeNet"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.err.find("WlanSetupTool: the key saved for network 'HomeNet' when codes were last made "
                       "differs from the PC's stored key, and the saved one is used; to use another, "
                       "give it with --password-stdin (it is then saved)\n"),
            std::string::npos)
      << o.err;
  // Saved again as the stored key: nothing differs, nothing is said.
  ASSERT_EQ(Run({"--generate", "--ip", "192.168.1.20", "--ssid", "HomeNet", "--password-stdin"},
                "stored-secret\n")
                .status,
            0);
  EXPECT_EQ(Run({"--list"}).err, "");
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
      // Addresses no scanner can reach.
      {{"--generate", "--ip", "0.0.0.0"}, "", 2,
       "the server address 0.0.0.0 is an unspecified address, which no scanner can reach"},
      {{"--generate", "--ip", "127.0.0.1"}, "", 2, "127.0.0.1 is a loopback address, which no scanner"},
      {{"--generate", "--ip", "127.8.9.10"}, "", 2, "is a loopback address"},
      {{"--generate", "--ip", "255.255.255.255"}, "", 2, "is a broadcast address"},
      {{"--generate", "--ip", "224.0.0.251"}, "", 2, "is a multicast address"},
      {{"--generate", "--ip", "239.255.255.250"}, "", 2, "is a multicast address"},
      // An SSID holds at most 32 bytes.
      {{"--generate", "--ip", "10.0.0.1", "--ssid", std::string(33, 's')}, "", 2,
       "the SSID is 33 bytes long in the locale's character set; an SSID has at most 32 bytes"},
      {{"--generate", "--ip", "10.0.0.1", "--ssid", std::string(74, 's')}, "", 2, "at most 32 bytes"},
      // Keys no WPA or WEP network takes.
      {{"--generate", "--ip", "10.0.0.1", "--ssid", "x", "--password-stdin"},
       std::string(63, 'a') + "g\n", 2,
       "the network key is 64 bytes long: a WPA key has 8 to 63 characters (bytes in the locale's "
       "character set), or exactly 64 hex digits (0-9, a-f)"},
      {{"--generate", "--ip", "10.0.0.1", "--ssid", "x", "--password-stdin"}, "abc\n", 2,
       "the network key is 3 bytes long: a WPA key has 8 to 63"},
      // HomeNet is WPA-PSK: a WEP length is no use to it.
      {{"--generate", "--ip", "10.0.0.1", "--ssid", "HomeNet", "--password-stdin"}, "abcde\n", 2,
       "the network key is 5 bytes long: a WPA key"},
      {{"--frobnicate"}, "", 2, "unknown option '--frobnicate'"},
      {{"--generate", "--ip", "10.0.0.1", "--ssid", "OldWep", "--password-stdin"}, "abcdefg\n", 2,
       "the network key is 7 bytes long: a WEP key has 5 or 13 characters, or 10 or 26 hex digits"},
      {{"--generate", "--ip", "10.0.0.1", "--ssid", "Office"}, "", 2,
       "network 'Office' signs in by 802.1X (WPA-Enterprise), which the scanner cannot do"},
      {{"--generate", "--ip", "10.0.0.1", "--ssid", "Office", "--password-stdin"}, "a-password\n", 2,
       "which the scanner cannot do: it cannot join that network"},
  };
  WlanNetworkEntry wep;
  wep.ssid = u"OldWep";
  wep.authentication = u"none";  // NetworkManager's name for static WEP
  wep.encryption = u"wep";
  WlanNetworkEntry office;
  office.ssid = u"Office";
  office.authentication = u"wpa-eap";
  office.encryption = u"ccmp";
  networks_.push_back(wep);
  networks_.push_back(office);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : "") + " " + c.message);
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

// The help of each platform reads in an 80-column console, and the man
// page is made from it.
TEST(SetupCliHelp, FitsEightyColumns) {
  std::istringstream lines(SetupUsage());
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 79u) << line;
}

// A code that cannot be written says why, and is not printed as made.
TEST_F(SetupCli, ACodeThatCannotBeWrittenSaysWhy) {
  fs::create_directory(dir_ / "KX57WlanSSIDSetting.bmp");
  Outcome o = Run({"--generate", "--ip", "192.168.1.20", "--ssid", "HomeNet"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err.rfind("WlanSetupTool: " + Printed("生成设置码失败") + " (the SSID code was not made): ", 0), 0u) << o.err;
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
                      "new-key-1\n");
  ASSERT_EQ(given.status, 0) << given.err;
  EXPECT_NE(Run({"--list", "--show-keys"}).out.find("key new-key-1\n"), std::string::npos);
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
  EXPECT_EQ(start.err, "WlanSetupTool: " + Printed("启动服务失败 (the server could not be started)") + "\n");

  ports_.server.launchOutput = [] { return std::string("KeyferryServer: no keyboard"); };
  probes = {EventPresence::kAbsent, EventPresence::kAbsent};
  start = Run({"--start"});
  EXPECT_EQ(start.err, "WlanSetupTool: " + Printed("启动服务失败 (the server could not be started)") + "\nKeyferryServer: no keyboard\n");

  probes = {EventPresence::kAbsent, EventPresence::kPresent};
  EXPECT_EQ(Run({"--start"}).status, 0);

  probes = {EventPresence::kPresent};
  Outcome status = Run({"--status"});
  EXPECT_EQ(status.status, 0);
  EXPECT_EQ(status.out, "running\n");
  probes = {EventPresence::kFailed};
  EXPECT_EQ(Run({"--status"}).err, "WlanSetupTool: " + Printed("服务还未启动 (the server has not been started)") + "\n");

  EXPECT_EQ(Run({"--stop"}).status, 0);
  EXPECT_TRUE(set);
}

}  // namespace
}  // namespace keyferry

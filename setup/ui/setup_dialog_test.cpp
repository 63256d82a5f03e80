// The dialog's behaviour against a fake view, with discovery and the server
// supplied by the test and the files in a data directory of its own; on
// every platform (the fixture: setup_dialog_testing.h).
#include "setup/ui/setup_dialog.h"

#include "setup/ui/setup_dialog_testing.h"

namespace keyferry {
namespace {

TEST_F(SetupDialogTest, StartUpButtonsFollowTheProbe) {
  const struct {
    EventPresence probe;
    bool start, stop;
    std::vector<std::string> messages;
  } cases[] = {
      {EventPresence::kPresent, false, true, {}},
      {EventPresence::kAbsent, true, false, {}},
      {EventPresence::kFailed, true, true, {"服务还未启动"}},
  };
  for (const auto& c : cases) {
    view_ = FakeSetupView();
    probes_ = {c.probe};
    auto dlg = Open();
    EXPECT_EQ(view_.enabled[IDC_START], c.start);
    EXPECT_EQ(view_.enabled[IDC_STOP], c.stop);
    EXPECT_EQ(view_.messages, c.messages);
  }
}

TEST_F(SetupDialogTest, AddressItemsSkipEmptyEntriesAndCarryTheirIndex) {
  adapters_ = {Adapter(u"192.168.1.20"), Adapter(u""), Adapter(u"10.0.0.7")};
  WriteSettings("<Root><ServerConfig><ServerIp>10.0.0.7</ServerIp><ExtraSvrIpList>"
                "<ServerIp>10.0.0.5</ServerIp><ServerIp>10.0.0.5</ServerIp></ExtraSvrIpList>"
                "</ServerConfig></Root>");
  auto dlg = Open();
  EXPECT_EQ(view_.Texts(IDC_ADDRESS), (std::vector<std::u16string>{u"192.168.1.20", u"10.0.0.7", u"10.0.0.5"}));
  EXPECT_EQ(view_.items[IDC_ADDRESS][1].data, 2u);  // item 1 leads to entry 2
  EXPECT_EQ(view_.items[IDC_ADDRESS][2].data, 3u);
  EXPECT_EQ(view_.ComboSelection(IDC_ADDRESS), 1);  // the saved server address
}

TEST_F(SetupDialogTest, LastMatchingAddressStaysSelectedAndNoneWithoutAMatch) {
  adapters_ = {Adapter(u"10.0.0.7"), Adapter(u"10.0.0.7")};
  WriteSettings("<Root><ServerConfig><ServerIp>10.0.0.7</ServerIp></ServerConfig></Root>");
  auto dlg = Open();
  EXPECT_EQ(view_.ComboSelection(IDC_ADDRESS), 1);

  view_ = FakeSetupView();
  WriteSettings("<Root><ServerConfig><ServerIp>10.9.9.9</ServerIp></ServerConfig></Root>");
  auto again = Open();
  EXPECT_EQ(view_.ComboSelection(IDC_ADDRESS), -1);
  again->OnBnClickedGenerate();
  EXPECT_EQ(view_.messages, std::vector<std::string>{"请填写IP地址"});
  EXPECT_TRUE(view_.shown.empty());
  EXPECT_FALSE(fs::exists(dir_ / "KX57ServerIpSetting.bmp"));
}

TEST_F(SetupDialogTest, ConnectedNetworkIsSelectedWithItsKeyAndTheLastOneWins) {
  networks_ = {Network(u"Cafe", u"c1", true), Network(u"Home", u"h1"), Network(u"Lab", u"l1", true)};
  auto dlg = Open();
  EXPECT_EQ(view_.Texts(IDC_NETWORK), (std::vector<std::u16string>{u"Cafe", u"Home", u"Lab"}));
  EXPECT_EQ(view_.ComboSelection(IDC_NETWORK), 2);
  EXPECT_EQ(view_.ControlText(IDC_PASSWORD), u"l1");
}

TEST_F(SetupDialogTest, PickingANetworkReplacesATypedPassword) {
  networks_ = {Network(u"Cafe", u"c1"), Network(u"Home", u"h1")};
  auto dlg = Open();
  view_.Type(IDC_PASSWORD, u"typed");
  view_.Pick(IDC_NETWORK, 1);
  dlg->OnCbnSelchangeSsid();
  EXPECT_EQ(view_.ControlText(IDC_PASSWORD), u"h1");
  view_.Type(IDC_NETWORK, u"Other");  // no selection now
  dlg->OnCbnSelchangeSsid();
  EXPECT_EQ(view_.ControlText(IDC_PASSWORD), u"h1");
}

TEST_F(SetupDialogTest, WithoutStoredProfilesSavedNetworksAreOfferedSortedUnselected) {
  WriteSettings("<Root><WirelessConfig><WirelessNetworkList>"
                "<Network ssid=\"zeta\" password=\"z\"/><Network ssid=\"Alpha\" password=\"a\"/>"
                "</WirelessNetworkList></WirelessConfig></Root>");
  auto dlg = Open();
  EXPECT_EQ(view_.Texts(IDC_NETWORK), (std::vector<std::u16string>{u"Alpha", u"zeta"}));
  EXPECT_EQ(view_.ComboSelection(IDC_NETWORK), -1);
  EXPECT_EQ(view_.ControlText(IDC_PASSWORD), u"");
}

TEST_F(SetupDialogTest, GenerateWithAChosenNetworkShowsThreeCodesThenRemovesTheKeyCode) {
  adapters_ = {Adapter(u"192.168.1.20")};
  networks_ = {Network(u"Home", u"h-key", true)};
  WriteSettings("<Root><ServerConfig><ServerIp>192.168.1.20</ServerIp></ServerConfig></Root>");
  auto dlg = Open();
  bool keyCodeWhileShown = false;
  view_.onShow = [&](const SettingCodeSet& set) { keyCodeWhileShown = fs::exists(Path(set.files.at(2))); };
  dlg->OnBnClickedGenerate();
  ASSERT_EQ(view_.shown.size(), 1u) << (view_.messages.empty() ? "" : view_.messages[0]);
  const SettingCodeSet& set = view_.shown[0];
  EXPECT_EQ(set.files, (std::vector<std::string>{File("KX57ServerIpSetting.bmp"), File("KX57WlanSSIDSetting.bmp"),
                                                 KeyCode(*dlg)}));
  EXPECT_EQ(set.captions, (std::vector<std::string>{"IP设置码", "wifi ssid 设置码", "wifi密钥 设置码"}));
  EXPECT_TRUE(keyCodeWhileShown);
  EXPECT_FALSE(fs::exists(Path(set.files[2])));
  EXPECT_TRUE(fs::exists(Path(set.files[0])) && fs::exists(Path(set.files[1])));
  EXPECT_TRUE(view_.messages.empty());
}

TEST_F(SetupDialogTest, GenerateWithATypedSsidSavesItWithThePassword) {
  adapters_ = {Adapter(u"192.168.1.20")};
  WriteSettings("<Root><ServerConfig><ServerIp>192.168.1.20</ServerIp></ServerConfig>"
                "<WirelessConfig><WirelessNetworkList/></WirelessConfig></Root>");
  auto dlg = Open();
  view_.Type(IDC_NETWORK, u"Typed");
  view_.Type(IDC_PASSWORD, u"pw-typed");
  dlg->OnBnClickedGenerate();
  ASSERT_EQ(view_.shown.size(), 1u);
  EXPECT_EQ(view_.shown[0].files.size(), 3u);

  // At the next start, with no stored profile, it is offered with its key.
  view_ = FakeSetupView();
  auto next = Open();
  EXPECT_EQ(view_.Texts(IDC_NETWORK), std::vector<std::u16string>{u"Typed"});
  view_.Pick(IDC_NETWORK, 0);
  next->OnCbnSelchangeSsid();
  EXPECT_EQ(view_.ControlText(IDC_PASSWORD), u"pw-typed");
}

TEST_F(SetupDialogTest, GenerateWithNeitherShowsTheAddressCodeAlone) {
  adapters_ = {Adapter(u"192.168.1.20")};
  WriteSettings("<Root><ServerConfig><ServerIp>192.168.1.20</ServerIp></ServerConfig></Root>");
  auto dlg = Open();
  dlg->OnBnClickedGenerate();
  ASSERT_EQ(view_.shown.size(), 1u);
  EXPECT_EQ(view_.shown[0].files, std::vector<std::string>{File("KX57ServerIpSetting.bmp")});
  EXPECT_EQ(view_.shown[0].captions, std::vector<std::string>{"IP设置码"});
  EXPECT_FALSE(fs::exists(dir_ / "KX57WlanSSIDSetting.bmp"));
}

TEST_F(SetupDialogTest, ChosenEntryWithAnEmptySsidRendersItsCodesButShowsOne) {
  adapters_ = {Adapter(u"192.168.1.20")};
  networks_ = {Network(u"", u"k")};
  WriteSettings("<Root><ServerConfig><ServerIp>192.168.1.20</ServerIp></ServerConfig></Root>");
  auto dlg = Open();
  view_.Pick(IDC_NETWORK, 0);
  dlg->OnBnClickedGenerate();
  ASSERT_EQ(view_.shown.size(), 1u);
  EXPECT_EQ(view_.shown[0].files.size(), 1u);
  EXPECT_TRUE(fs::exists(dir_ / "KX57WlanSSIDSetting.bmp"));
}

TEST_F(SetupDialogTest, OverlongValueIsRefusedBeforeAnythingIsRendered) {
  adapters_ = {Adapter(u"192.168.1.20")};
  WriteSettings("<Root><ServerConfig><ServerIp>192.168.1.20</ServerIp></ServerConfig></Root>");
  auto dlg = Open();
  view_.Type(IDC_NETWORK, std::u16string(247, u's'));
  dlg->OnBnClickedGenerate();
  EXPECT_EQ(view_.messages, std::vector<std::string>{"SSID太长（247字节），设置码最多容纳246字节，请改短"});
  EXPECT_TRUE(view_.shown.empty());
  EXPECT_FALSE(fs::exists(dir_ / "KX57ServerIpSetting.bmp"));
}

// Values a scanner cannot use are refused with the dialog's message before
// anything is rendered: an address saved in the settings file that no
// scanner can reach, an SSID over 32 bytes, a key no WPA network takes.
TEST_F(SetupDialogTest, ValuesNoScannerCanUseAreRefusedWithAMessage) {
  const struct {
    const char* name;
    std::u16string address, ssid, key;
    const char* message;
  } cases[] = {
      {"loopback", u"127.0.0.1", u"", u"", "IP地址 127.0.0.1 是本机回环地址，扫描枪无法连接，请选择本机在无线网络中的地址"},
      {"unspecified", u"0.0.0.0", u"", u"", "IP地址 0.0.0.0 是未指定地址，扫描枪无法连接，请选择本机在无线网络中的地址"},
      {"broadcast", u"255.255.255.255", u"", u"", "IP地址 255.255.255.255 是广播地址，扫描枪无法连接，请选择本机在无线网络中的地址"},
      {"multicast", u"224.0.0.1", u"", u"", "IP地址 224.0.0.1 是组播地址，扫描枪无法连接，请选择本机在无线网络中的地址"},
      {"SSID of 33 bytes", u"192.168.1.20", std::u16string(33, u's'), u"", "SSID太长（33字节），SSID最多32字节"},
      {"64 characters, not hex", u"192.168.1.20", u"Typed", std::u16string(63, u'k') + u"z",
       "密码不符合WPA的规则（64字节）：须为8至63个字符，或恰好64位十六进制数字"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    adapters_ = {Adapter(u"192.168.1.20")};
    WriteSettings("<Root><ServerConfig><ServerIp>" + Utf16ToUtf8(c.address) + "</ServerIp><ExtraSvrIpList>"
                  "<ServerIp>" + Utf16ToUtf8(c.address) + "</ServerIp></ExtraSvrIpList></ServerConfig></Root>");
    view_ = FakeSetupView();
    auto dlg = Open();
    if (!c.ssid.empty()) view_.Type(IDC_NETWORK, c.ssid);
    if (!c.key.empty()) view_.Type(IDC_PASSWORD, c.key);
    dlg->OnBnClickedGenerate();
    EXPECT_EQ(view_.messages, std::vector<std::string>{c.message});
    EXPECT_TRUE(view_.shown.empty());
    EXPECT_FALSE(fs::exists(dir_ / "KX57ServerIpSetting.bmp"));
  }
}

// A code whose bitmap cannot be written is told once and not offered; the
// codes after it still are, each under its own caption.
TEST_F(SetupDialogTest, ACodeThatWasNotWrittenIsNotOffered) {
  adapters_ = {Adapter(u"192.168.1.20")};
  networks_ = {Network(u"Home", u"h-key", true)};
  WriteSettings("<Root><ServerConfig><ServerIp>192.168.1.20</ServerIp></ServerConfig></Root>");
  fs::create_directory(dir_ / "KX57WlanSSIDSetting.bmp");  // no file can take its place
  auto dlg = Open();
  dlg->OnBnClickedGenerate();
  EXPECT_EQ(view_.messages, std::vector<std::string>{"生成设置码失败（WIFI SSID设置码）"});
  ASSERT_EQ(view_.shown.size(), 1u);
  EXPECT_EQ(view_.shown[0].captions, (std::vector<std::string>{"IP设置码", "wifi密钥 设置码"}));
  ASSERT_EQ(view_.shown[0].files.size(), 2u);
  EXPECT_EQ(view_.shown[0].files[1], KeyCode(*dlg));
}

// After the protection key is lost, a saved key is no key: it is not put
// in the password field, Generate asks for it again, and the file keeps it.
TEST_F(SetupDialogTest, ASavedKeyThatNoLongerUnprotectsMustBeEnteredAgain) {
  const std::string blob = KeyProtectedElsewhere("h-key");
  ASSERT_FALSE(blob.empty());
  adapters_ = {Adapter(u"192.168.1.20")};
  const std::string settings = "<Root><ServerConfig><ServerIp>192.168.1.20</ServerIp></ServerConfig>"
                               "<WirelessConfig><WirelessNetworkList><Network ssid=\"Home\" password=\"" +
                               blob + "\"/></WirelessNetworkList></WirelessConfig></Root>";
  WriteSettings(settings);
  auto dlg = Open();
  ASSERT_EQ(view_.Texts(IDC_NETWORK), std::vector<std::u16string>{u"Home"});
  view_.Pick(IDC_NETWORK, 0);
  dlg->OnCbnSelchangeSsid();
  EXPECT_EQ(view_.ControlText(IDC_PASSWORD), u"");
  dlg->OnBnClickedGenerate();
  EXPECT_EQ(view_.messages,
            std::vector<std::string>{"已保存的“Home”密码无法读取（加密密钥已丢失或更换），请重新输入密码"});
  EXPECT_TRUE(view_.shown.empty());
  EXPECT_FALSE(fs::exists(Path(KeyCode(*dlg))));
  EXPECT_NE(ReadAll(dir_ / "VR30WlanConfig.xml").find(blob), std::string::npos);

  // Over a stored network of that SSID, the stored key stands.
  view_ = FakeSetupView();
  networks_ = {Network(u"Home", u"stored", true)};
  auto again = Open();
  EXPECT_EQ(view_.ControlText(IDC_PASSWORD), u"stored");
}

// Generating with an empty password for a network whose key is saved makes
// the codes as asked, but the saved key stays.
TEST_F(SetupDialogTest, AnEmptyPasswordDoesNotReplaceASavedKey) {
  adapters_ = {Adapter(u"192.168.1.20")};
  networks_ = {Network(u"Home", u"h-key", true)};  // Cafe is saved, but not offered
  WriteSettings("<Root><ServerConfig><ServerIp>192.168.1.20</ServerIp></ServerConfig>"
                "<WirelessConfig><WirelessNetworkList/></WirelessConfig></Root>");
  auto first = Open();
  view_.Type(IDC_NETWORK, u"Cafe");
  view_.Type(IDC_PASSWORD, u"c-key");
  first->OnBnClickedGenerate();
  ASSERT_EQ(view_.shown.size(), 1u);

  view_ = FakeSetupView();
  auto second = Open();
  view_.Type(IDC_NETWORK, u"Cafe");
  view_.Type(IDC_PASSWORD, u"");
  second->OnBnClickedGenerate();
  ASSERT_EQ(view_.shown.size(), 1u);
  EXPECT_TRUE(view_.messages.empty());

  view_ = FakeSetupView();
  networks_.clear();
  auto third = Open();
  ASSERT_EQ(view_.Texts(IDC_NETWORK), std::vector<std::u16string>{u"Cafe"});
  view_.Pick(IDC_NETWORK, 0);
  third->OnCbnSelchangeSsid();
  EXPECT_EQ(view_.ControlText(IDC_PASSWORD), u"c-key");
}

// An empty password field for a network whose key nobody knows would make
// a key code the network refuses: the dialog asks for the key instead, as
// the command line does. An open network needs none.
TEST_F(SetupDialogTest, AnEmptyPasswordIsRefusedForANetworkWithNoKnownKey) {
  WlanNetworkEntry open = Network(u"Guest", u"");
  open.authentication = u"open";
  const struct {
    const char* name;
    const char16_t* typed;  // the SSID typed; null: the stored network picked
    std::string message;    // none: the three codes are made
  } cases[] = {
      {"typed, unknown", u"Lab", "请输入“Lab”的密码"},
      {"stored without a key", nullptr, "请输入“Attic”的密码"},
      {"open network", u"Guest", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    adapters_ = {Adapter(u"192.168.1.20")};
    networks_ = {Network(u"Attic", u""), open};
    WriteSettings("<Root><ServerConfig><ServerIp>192.168.1.20</ServerIp></ServerConfig></Root>");
    view_ = FakeSetupView();
    auto dlg = Open();
    if (c.typed != nullptr) {
      view_.Type(IDC_NETWORK, c.typed);
    } else {
      view_.Pick(IDC_NETWORK, 0);
    }
    view_.Type(IDC_PASSWORD, u"");
    dlg->OnBnClickedGenerate();
    if (c.message.empty()) {
      EXPECT_TRUE(view_.messages.empty());
      ASSERT_EQ(view_.shown.size(), 1u);
      EXPECT_EQ(view_.shown[0].files.size(), 3u);
    } else {
      EXPECT_EQ(view_.messages, std::vector<std::string>{c.message});
      EXPECT_TRUE(view_.shown.empty());
      EXPECT_FALSE(fs::exists(dir_ / "KX57ServerIpSetting.bmp"));
    }
    fs::remove(dir_ / "KX57ServerIpSetting.bmp");
  }
}

// A view that speaks English gets the behaviour's messages and the
// viewer's captions in English; nothing else changes.
TEST_F(SetupDialogTest, AnEnglishViewGetsEnglishMessagesAndCaptions) {
  adapters_ = {Adapter(u"192.168.1.20")};
  networks_ = {Network(u"Home", u"h-key", true)};
  view_.language = DialogLanguage::kEnglish;
  probes_ = {EventPresence::kFailed};
  auto dlg = Open();
  EXPECT_EQ(view_.messages, std::vector<std::string>{"The server has not been started"});
  dlg->OnBnClickedGenerate();  // no address chosen
  EXPECT_EQ(view_.messages.back(), "Please choose an IP address");
  view_.Pick(IDC_ADDRESS, 0);
  view_.Type(IDC_NETWORK, u"Lab");
  view_.Type(IDC_PASSWORD, u"");
  dlg->OnBnClickedGenerate();
  EXPECT_EQ(view_.messages.back(), "Please enter the password of \"Lab\"");
  view_.Pick(IDC_NETWORK, 0);
  dlg->OnCbnSelchangeSsid();
  dlg->OnBnClickedGenerate();
  ASSERT_EQ(view_.shown.size(), 1u);
  EXPECT_EQ(view_.shown[0].captions,
            (std::vector<std::string>{"IP setting code", "Wi-Fi SSID setting code", "Wi-Fi key setting code"}));
  probes_ = {EventPresence::kAbsent, EventPresence::kAbsent};
  dlg->OnBnClickedStart();
  EXPECT_EQ(view_.messages.back(), "The server could not be started");
}

TEST_F(SetupDialogTest, ShowingTheCodesOpensThePairingWindowOfTheServerNowOrWhenStarted) {
  adapters_ = {Adapter(u"192.168.1.20")};
  WriteSettings("<Root><ServerConfig><ServerIp>192.168.1.20</ServerIp></ServerConfig></Root>");
  // The server is told before the viewer opens: the user scans while it shows.
  std::vector<std::pair<long long, std::size_t>> asked;  // seconds, codes shown by then
  EventPresence running = EventPresence::kAbsent;
  server_.openPairing = [&](std::chrono::seconds duration) {
    asked.emplace_back(duration.count(), view_.shown.size());
    return running;
  };
  auto now = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  server_.clock = [&] { return now; };

  running = EventPresence::kPresent;
  auto dlg = Open();
  dlg->OnBnClickedGenerate();
  EXPECT_EQ(asked, (std::vector<std::pair<long long, std::size_t>>{{600, 0}}));

  // No server ran when the codes were shown: the one Start starts 4
  // minutes later gets the 6 minutes left; one started after the 10 gets
  // nothing.
  asked.clear();
  running = EventPresence::kAbsent;
  dlg->OnBnClickedGenerate();
  now += std::chrono::minutes(4);
  probes_ = {EventPresence::kAbsent, EventPresence::kPresent};
  dlg->OnBnClickedStart();
  EXPECT_EQ(launches_, 1);
  EXPECT_EQ(launchedWith_, tmp_.path()) << "the server keeps its scanners beside the settings";
  EXPECT_EQ(asked, (std::vector<std::pair<long long, std::size_t>>{{600, 1}, {360, 2}}));
  now += std::chrono::minutes(6);
  probes_ = {EventPresence::kPresent};
  dlg->OnBnClickedStart();
  EXPECT_EQ(asked.size(), 2u);
}

TEST_F(SetupDialogTest, StartAndStopStateTable) {
  probes_ = {EventPresence::kAbsent};
  auto dlg = Open();
  EXPECT_TRUE(view_.enabled[IDC_START]);
  EXPECT_FALSE(view_.enabled[IDC_STOP]);

  probes_ = {EventPresence::kAbsent, EventPresence::kAbsent};  // the server does not come up
  dlg->OnBnClickedStart();
  EXPECT_EQ(view_.messages, std::vector<std::string>{"启动服务失败"});
  EXPECT_TRUE(view_.enabled[IDC_START]);
  EXPECT_FALSE(view_.enabled[IDC_STOP]);

  EXPECT_EQ(view_.focus, 0) << "a failed start moves no focus";

  probes_ = {EventPresence::kAbsent, EventPresence::kPresent};
  dlg->OnBnClickedStart();
  EXPECT_FALSE(view_.enabled[IDC_START]);
  EXPECT_TRUE(view_.enabled[IDC_STOP]);
  EXPECT_EQ(view_.focus, IDC_STOP);  // the button now enabled, not the link
  EXPECT_EQ(launches_, 2);

  dlg->OnBnClickedStop();
  EXPECT_TRUE(view_.enabled[IDC_START]);
  EXPECT_FALSE(view_.enabled[IDC_STOP]);
  EXPECT_EQ(view_.focus, IDC_START);
  EXPECT_EQ(stops_, 1);

  probes_ = {EventPresence::kPresent};  // started meanwhile by someone else
  dlg->OnBnClickedStart();
  EXPECT_FALSE(view_.enabled[IDC_START]);
  EXPECT_EQ(launches_, 2);

  probes_ = {EventPresence::kFailed};
  dlg->OnBnClickedStart();
  EXPECT_EQ(view_.messages.back(), "启动服务失败");
  EXPECT_FALSE(view_.enabled[IDC_START]);  // unchanged
}

}  // namespace
}  // namespace keyferry

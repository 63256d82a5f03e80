// The dialog's behaviour against a fake view, with discovery and the server
// supplied by the test and the files in a data directory of its own.
#include "setup/ui/setup_dialog.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <clocale>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>

#include "common/data_protection.h"
#include "common/text.h"

namespace keyferry {
namespace {

namespace fs = std::filesystem;

class FakeSetupView : public SetupDialogView {
 public:
  struct Item {
    std::u16string text;
    std::size_t data;
  };
  std::map<int, std::vector<Item>> items;
  std::map<int, int> selection;
  std::map<int, std::u16string> texts;
  std::map<int, bool> enabled = {{IDC_START, true}, {IDC_STOP, true}};
  std::vector<std::string> messages;
  int focus = 0;
  std::vector<SettingCodeSet> shown;
  std::vector<std::size_t> messagesBeforeShown;  // how many messages each viewer came after
  std::function<void(const SettingCodeSet&)> onShow;

  void AddComboItem(int combo, const std::u16string& text, std::size_t data) override {
    items[combo].push_back({text, data});
  }
  void SetComboSelection(int combo, int item) override {
    selection[combo] = item;
    if (combo == IDC_NETWORK && item >= 0) texts[IDC_NETWORK] = items[combo][item].text;
  }
  int ComboSelection(int combo) const override {
    auto at = selection.find(combo);
    return at == selection.end() ? -1 : at->second;
  }
  std::size_t ComboItemData(int combo, int item) const override { return items.at(combo).at(item).data; }
  std::u16string ControlText(int control) const override {
    auto at = texts.find(control);
    return at == texts.end() ? u"" : at->second;
  }
  void SetControlText(int control, const std::u16string& text) override { texts[control] = text; }
  void EnableControl(int control, bool on) override { enabled[control] = on; }
  void SetFocus(int control) override { focus = control; }
  void ShowMessage(const std::string& text) override { messages.push_back(text); }
  void ShowSettingCodes(const SettingCodeSet& codes) override {
    shown.push_back(codes);
    messagesBeforeShown.push_back(messages.size());
    if (onShow) onShow(codes);
  }

  // What the user does.
  void Pick(int combo, int item) { SetComboSelection(combo, item); }
  void Type(int control, const std::u16string& text) {
    texts[control] = text;
    if (control == IDC_NETWORK) selection[IDC_NETWORK] = -1;
  }
  std::vector<std::u16string> Texts(int combo) {
    std::vector<std::u16string> out;
    for (const Item& i : items[combo]) out.push_back(i.text);
    return out;
  }
};

AdapterEntry Adapter(const char16_t* ip) {
  AdapterEntry a;
  a.ipAddress = ip;
  return a;
}

WlanNetworkEntry Network(const char16_t* ssid, const char16_t* key, bool connected = false) {
  WlanNetworkEntry n;
  n.ssid = ssid;
  n.key = key;
  n.connected = connected;
  return n;
}

class SetupDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::setlocale(LC_ALL, "C.UTF-8");
    char tmpl[] = "/tmp/kf-dialog-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
    fs::permissions(dir_, fs::perms::owner_all);
    discovery_.getLocalAdapters = [this](std::vector<AdapterEntry>& l) { l = adapters_; };
    discovery_.getStoredWlanNetworks = [this](std::vector<WlanNetworkEntry>& l) { l = networks_; };
    server_.probe = [this] {
      EventPresence p = probes_.empty() ? EventPresence::kAbsent : probes_.front();
      if (!probes_.empty()) probes_.pop_front();
      return p;
    };
    server_.launch = [this](const std::string& dataDir) {
      ++launches_;
      launchedWith_ = dataDir;
      return true;
    };
    server_.sleep = [](std::chrono::milliseconds) {};
    server_.setExitEvent = [this] { ++stops_; };
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<VUZ30UruzIrezivuDoravodOzu> Open() {
    auto dlg = std::make_unique<VUZ30UruzIrezivuDoravodOzu>(view_, dir_.string(), discovery_, server_);
    std::string error;
    EXPECT_TRUE(dlg->OnInitDialog(&error)) << error;
    return dlg;
  }
  void WriteSettings(const std::string& xml) { std::ofstream(dir_ / "VR30WlanConfig.xml") << xml; }
  static std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir_;
  FakeSetupView view_;
  DiscoveryPorts discovery_;
  ServerControlPorts server_;
  std::vector<AdapterEntry> adapters_;
  std::vector<WlanNetworkEntry> networks_;
  std::deque<EventPresence> probes_;
  int launches_ = 0, stops_ = 0;
  std::string launchedWith_;  // the data directory of the last launch
};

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
  view_.onShow = [&](const SettingCodeSet& set) { keyCodeWhileShown = fs::exists(set.files.at(2)); };
  dlg->OnBnClickedGenerate();
  ASSERT_EQ(view_.shown.size(), 1u) << (view_.messages.empty() ? "" : view_.messages[0]);
  const SettingCodeSet& set = view_.shown[0];
  EXPECT_EQ(set.files, (std::vector<std::string>{(dir_ / "KX57ServerIpSetting.bmp").string(),
                                                 (dir_ / "KX57WlanSSIDSetting.bmp").string(),
                                                 (dir_ / "KX57WlanPasswdSetting.bmp").string()}));
  EXPECT_EQ(set.captions, (std::vector<std::string>{"IP设置码", "wifi ssid 设置码", "wifi密钥 设置码"}));
  EXPECT_TRUE(keyCodeWhileShown);
  EXPECT_FALSE(fs::exists(set.files[2]));
  EXPECT_TRUE(fs::exists(set.files[0]) && fs::exists(set.files[1]));
  EXPECT_TRUE(view_.messages.empty());
}

TEST_F(SetupDialogTest, GenerateWithATypedSsidSavesItWithThePassword) {
  adapters_ = {Adapter(u"192.168.1.20")};
  WriteSettings("<Root><ServerConfig><ServerIp>192.168.1.20</ServerIp></ServerConfig>"
                "<WirelessConfig><WirelessNetworkList/></WirelessConfig></Root>");
  auto dlg = Open();
  view_.Type(IDC_NETWORK, u"Typed");
  view_.Type(IDC_PASSWORD, u"pw");
  dlg->OnBnClickedGenerate();
  ASSERT_EQ(view_.shown.size(), 1u);
  EXPECT_EQ(view_.shown[0].files.size(), 3u);

  // At the next start, with no stored profile, it is offered with its key.
  view_ = FakeSetupView();
  auto next = Open();
  EXPECT_EQ(view_.Texts(IDC_NETWORK), std::vector<std::u16string>{u"Typed"});
  view_.Pick(IDC_NETWORK, 0);
  next->OnCbnSelchangeSsid();
  EXPECT_EQ(view_.ControlText(IDC_PASSWORD), u"pw");
}

TEST_F(SetupDialogTest, GenerateWithNeitherShowsTheAddressCodeAlone) {
  adapters_ = {Adapter(u"192.168.1.20")};
  WriteSettings("<Root><ServerConfig><ServerIp>192.168.1.20</ServerIp></ServerConfig></Root>");
  auto dlg = Open();
  dlg->OnBnClickedGenerate();
  ASSERT_EQ(view_.shown.size(), 1u);
  EXPECT_EQ(view_.shown[0].files, std::vector<std::string>{(dir_ / "KX57ServerIpSetting.bmp").string()});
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

// A data directory that others can enter gets no key code: the dialog says
// so, in its own language and with what to do, before the viewer, which
// then offers only the codes that were made.
TEST_F(SetupDialogTest, KeyCodeRefusedInAnOpenDirectoryIsNotOffered) {
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  adapters_ = {Adapter(u"192.168.1.20")};
  networks_ = {Network(u"Home", u"h-key", true)};
  WriteSettings("<Root><ServerConfig><ServerIp>192.168.1.20</ServerIp></ServerConfig></Root>");
  auto dlg = Open();
  dlg->OnBnClickedGenerate();
  EXPECT_EQ(view_.messages, std::vector<std::string>{"WIFI密码设置码未生成：其他用户可以进入目录 " +
                                                     dir_.string() + "\n请先执行 chmod 700 " +
                                                     dir_.string()});
  ASSERT_EQ(view_.shown.size(), 1u);
  EXPECT_EQ(view_.messagesBeforeShown[0], 1u);
  EXPECT_EQ(view_.shown[0].files, (std::vector<std::string>{(dir_ / "KX57ServerIpSetting.bmp").string(),
                                                            (dir_ / "KX57WlanSSIDSetting.bmp").string()}));
  EXPECT_EQ(view_.shown[0].captions, (std::vector<std::string>{"IP设置码", "wifi ssid 设置码"}));
  EXPECT_FALSE(fs::exists(dir_ / "KX57WlanPasswdSetting.bmp"));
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
  EXPECT_EQ(view_.shown[0].files[1], (dir_ / "KX57WlanPasswdSetting.bmp").string());
}

// Under a locale whose character set lacks the SSID's characters, nothing
// is made with "?" in their place.
TEST_F(SetupDialogTest, AValueTheLocaleCannotHoldIsRefused) {
  adapters_ = {Adapter(u"192.168.1.20")};
  networks_ = {Network(u"\u529e\u516c\u5ba4", u"k", true)};  // 办公室
  WriteSettings("<Root><ServerConfig><ServerIp>192.168.1.20</ServerIp></ServerConfig></Root>");
  auto dlg = Open();
  std::setlocale(LC_ALL, "C");
  dlg->OnBnClickedGenerate();
  std::setlocale(LC_ALL, "C.UTF-8");
  EXPECT_EQ(view_.messages, std::vector<std::string>{
                                "SSID含有当前字符集（ANSI_X3.4-1968）无法表示的字符，请在 UTF-8 语言环境下运行本工具"});
  EXPECT_TRUE(view_.shown.empty());
  EXPECT_FALSE(fs::exists(dir_ / "KX57ServerIpSetting.bmp"));
}

// After the protection key is lost, a saved key is no key: it is not put
// in the password field, Generate asks for it again, and the file keeps it.
TEST_F(SetupDialogTest, ASavedKeyThatNoLongerUnprotectsMustBeEnteredAgain) {
  const fs::path elsewhere = dir_ / "elsewhere";
  std::string error, blob;
  auto other = OpenUserDataProtection(elsewhere.string(), &error);
  ASSERT_TRUE(other) << error;
  ASSERT_TRUE(other->Protect("h-key", &blob));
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
  EXPECT_FALSE(fs::exists(dir_ / "KX57WlanPasswdSetting.bmp"));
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
  EXPECT_EQ(launchedWith_, dir_.string()) << "the server keeps its scanners beside the settings";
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

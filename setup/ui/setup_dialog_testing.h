// The setup dialog's behaviour against a fake view, with discovery and the
// server supplied by the test and the files in a data directory of its own:
// the fixture of setup_dialog_test.cpp (every platform) and
// setup_dialog_posix_test.cpp (what only POSIX can show).
#pragma once

#include <gtest/gtest.h>

#include <clocale>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/platform_testing.h"
#include "common/text.h"
#include "setup/codes/data_protection_testing.h"
#include "common/file_replace.h"
#include "setup/codes/setting_codes.h"
#include "setup/ui/setup_dialog.h"

namespace keyferry {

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
  DialogLanguage language = DialogLanguage::kChinese;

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

  DialogLanguage Language() const override { return language; }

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

inline AdapterEntry Adapter(const char16_t* ip) {
  AdapterEntry a;
  a.ipAddress = ip;
  return a;
}

inline WlanNetworkEntry Network(const char16_t* ssid, const char16_t* key, bool connected = false) {
  WlanNetworkEntry n;
  n.ssid = ssid;
  n.key = key;
  n.connected = connected;
  return n;
}

class SetupDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Text in the user's character set: UTF-8 here (on Windows the ANSI
    // code page is the system's, and setlocale leaves it alone).
    std::setlocale(LC_ALL, "C.UTF-8");
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = Path(tmp_.path());
    // On Windows the key code's folder is the user's one for every run (the
    // tests that make a key code take turns): none from another test.
    SetupPaths paths;
    std::string error;
    ASSERT_TRUE(ResolveSetupPaths(tmp_.path(), &paths, &error)) << error;
    std::error_code ignored;
    fs::remove(Path(SettingCodeMaker(paths.codesDir, paths.secretCodesDir, nullptr)
                        .PathOf(SettingCodeKind::kNetworkKey)),
               ignored);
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
  std::unique_ptr<VUZ30UruzIrezivuDoravodOzu> Open() {
    auto dlg = std::make_unique<VUZ30UruzIrezivuDoravodOzu>(view_, tmp_.path(), discovery_, server_);
    std::string error;
    EXPECT_TRUE(dlg->OnInitDialog(&error)) << error;
    return dlg;
  }
  void WriteSettings(const std::string& xml) { std::ofstream(dir_ / "VR30WlanConfig.xml", std::ios::binary) << xml; }
  static std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The file `name` in the data directory, as the tool names it (UTF-8).
  std::string File(const char* name) const { return JoinPath(tmp_.path(), name); }
  // Where the key code goes: the data directory on Linux, the user's own
  // %LOCALAPPDATA%\Keyferry on Windows.
  static std::string KeyCode(const VUZ30UruzIrezivuDoravodOzu& dlg) {
    const SetupPaths& paths = dlg.session().paths;
    return SettingCodeMaker(paths.codesDir, paths.secretCodesDir, nullptr).PathOf(SettingCodeKind::kNetworkKey);
  }
  static fs::path Path(const std::string& utf8) { return fs::path(Utf8ToUtf16(utf8)); }
  std::string KeyProtectedElsewhere(const std::string& secret) const {
    return testing::KeyProtectedElsewhere(tmp_.path(), secret);
  }

  testing::TempDir tmp_{"kf-dialog-test"};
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

}  // namespace keyferry

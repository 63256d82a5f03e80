// The setup dialog's behaviour, without any toolkit: start-up, the two
// combos with their item data and preselection, picking a network,
// Generate, and Start and Stop. A view (Qt on Linux, Win32 dialogs on
// Windows) shows the controls and forwards the user's actions here.
// Everything runs on the dialog's thread.
#pragma once

#include <cstddef>
#include <string>

#include "setup/ui/dialog_language.h"
#include "setup/ui/server_control.h"
#include "setup/ui/setup_session.h"

namespace keyferry {

// The controls the behaviour speaks of.
enum SetupControl {
  IDC_GENERATE = 1000,
  IDC_ADDRESS = 1001,   // choose-only combo of server addresses
  IDC_NETWORK = 1002,   // editable combo of SSIDs
  IDC_PASSWORD = 1003,  // masked password field
  IDC_STOP = 1012,
  IDC_START = 1014,
  IDC_LINK = 1022,
};

inline constexpr char kSetupDialogCaption[] = "KX57无线扫描配置工具   v1.1.0";
inline constexpr char kNoAddressMessage[] = "请填写IP地址";
// The password field takes a 64-digit raw key; the SSID field's text is
// remembered with at most 63 units.
inline constexpr std::size_t kPasswordFieldUnits = 64;
inline constexpr std::size_t kSsidFieldUnits = 63;

class SetupDialogView {
 public:
  virtual ~SetupDialogView() = default;
  // Appends an item to combo IDC_ADDRESS or IDC_NETWORK with its item data.
  virtual void AddComboItem(int combo, const std::u16string& text, std::size_t data) = 0;
  virtual void SetComboSelection(int combo, int item) = 0;
  // The selected item, or -1. For the editable combo, typing a text that is
  // no item's clears the selection, as picking an item sets it.
  virtual int ComboSelection(int combo) const = 0;
  virtual std::size_t ComboItemData(int combo, int item) const = 0;
  // The text of IDC_NETWORK's edit field or of IDC_PASSWORD.
  virtual std::u16string ControlText(int control) const = 0;
  virtual void SetControlText(int control, const std::u16string& text) = 0;
  virtual void EnableControl(int control, bool enabled) = 0;
  // Gives the keyboard focus to the control.
  virtual void SetFocus(int control) = 0;
  // A message box with one OK button; returns when it is closed.
  virtual void ShowMessage(const std::string& text) = 0;
  // The setting-code viewer, modal; returns when it is closed.
  virtual void ShowSettingCodes(const SettingCodeSet& codes) = 0;
  // The language the view speaks; the messages and captions the behaviour
  // gives it are in that language.
  virtual DialogLanguage Language() const { return DialogLanguage::kChinese; }
};

class VUZ30UruzIrezivuDoravodOzu {
 public:
  VUZ30UruzIrezivuDoravodOzu(SetupDialogView& view, std::string dataDir, DiscoveryPorts discovery,
                             ServerControlPorts server);

  // The start-up. False with *error when the tool's directories cannot be
  // used; the dialog cannot work then.
  bool OnInitDialog(std::string* error);
  void OnCbnSelchangeSsid();
  void OnBnClickedGenerate();
  void OnBnClickedStart();
  void OnBnClickedStop();

  const SetupSession& session() const { return session_; }

 private:
  void SetServerButtons(ServerButtons state);
  // A message of the core's, in the view's language.
  void Say(const std::string& chinese);

  SetupDialogView& view_;
  const std::string dataDir_;
  const DiscoveryPorts discovery_;
  const ServerControlPorts server_;
  CodesPairing pairing_{server_};
  SetupSession session_;
};

}  // namespace keyferry

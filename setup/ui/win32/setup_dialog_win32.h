// The main setup dialog as a Win32 dialog (template IDD_SETUP), the view of
// VUZ30UruzIrezivuDoravodOzu (setup_dialog.h): it forwards the user's
// clicks and picks to the shared behaviour and does what that asks of its
// controls. Dialog thread only.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

#include "setup/ui/setup_dialog.h"
#include "setup/ui/win32/code_viewer_win32.h"

namespace keyferry {

class SetupDialogWindow : public SetupDialogView {
 public:
  SetupDialogWindow(std::string dataDir, DiscoveryPorts discovery, ServerControlPorts server);

  // Runs the dialog modally. False with *error when the tool's folders
  // cannot be used (the dialog then says so and does not open).
  bool Run(std::string* error);
  // The dialog without its own loop, for tests: the caller pumps messages
  // and destroys it with DestroyWindow. Null with *error as for Run.
  HWND Create(std::string* error);

  HWND hwnd() const { return dialog_; }
  const VUZ30UruzIrezivuDoravodOzu& logic() const { return logic_; }
  // Called when the viewer is ready, before the user can act on it (tests).
  std::function<void(CodeViewerWindow&)> onViewerShown;
  // Called with each message box's text instead of showing it (tests).
  std::function<void(const std::string&)> onMessage;

  void AddComboItem(int combo, const std::u16string& text, std::size_t data) override;
  void SetComboSelection(int combo, int item) override;
  int ComboSelection(int combo) const override;
  std::size_t ComboItemData(int combo, int item) const override;
  std::u16string ControlText(int control) const override;
  void SetControlText(int control, const std::u16string& text) override;
  void EnableControl(int control, bool enabled) override;
  void SetFocus(int control) override;
  // In the dialogs' language (dialog_language_win32.h), also for onMessage.
  void ShowMessage(const std::string& text) override;
  DialogLanguage Language() const override { return Win32DialogLanguage(); }
  void ShowSettingCodes(const SettingCodeSet& codes) override;

 private:
  static INT_PTR CALLBACK Proc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
  INT_PTR Handle(UINT message, WPARAM wParam, LPARAM lParam);
  bool OnInitDialog();
  void FitWorkArea();
  void OpenGuide();

  VUZ30UruzIrezivuDoravodOzu logic_;
  HWND dialog_ = nullptr;
  HICON icon_ = nullptr;
  std::string initError_;
  bool initFailed_ = false;
  bool modal_ = false;
  // The network combo's field was typed in since its selection last
  // changed: its selection then stands only if the field still shows it.
  bool networkTyped_ = false;
};

// The caption of every message box: the program file's name.
inline constexpr char kMessageBoxCaption[] = "WlanSetupTool";

// The guide the link opens: KEYFERRY_GUIDE_URL when set, else
// setup-guide.html beside the program.
std::wstring GuideUrl();

}  // namespace keyferry

// The main setup dialog on Qt: shows the controls and forwards the user's
// actions to VUZ30UruzIrezivuDoravodOzu, which decides everything. Lives on
// the GUI thread.
#pragma once

#include <QDialog>

#include <functional>
#include <string>

#include "setup/ui/qt/dialog_support.h"
#include "setup/ui/setup_dialog.h"

class QComboBox;
class QLineEdit;
class QPushButton;

namespace keyferry {

class CodeViewerWindow;

class SetupDialogWindow : public QDialog, public SetupDialogView {
 public:
  SetupDialogWindow(std::string dataDir, DiscoveryPorts discovery, ServerControlPorts server,
                    QWidget* parent = nullptr);
  ~SetupDialogWindow() override;

  // The start-up: discovery, the settings file, the combos, the server
  // buttons. False with *error when the tool's directories cannot be used.
  bool Init(std::string* error);

  // Ends every dialog and message box this window has open, innermost
  // first, and then this one; what would still be asked of the user (a
  // message, the viewer) is skipped. After this the behaviour's own clean-up
  // runs as on a normal close, so the key code is removed.
  void EndAll();

  // Called with the viewer just before it runs modally (tests inspect it).
  std::function<void(CodeViewerWindow&)> onViewerOpen;

  VUZ30UruzIrezivuDoravodOzu& logic() { return logic_; }

  void AddComboItem(int combo, const std::u16string& text, std::size_t data) override;
  void SetComboSelection(int combo, int item) override;
  int ComboSelection(int combo) const override;
  std::size_t ComboItemData(int combo, int item) const override;
  std::u16string ControlText(int control) const override;
  void SetControlText(int control, const std::u16string& text) override;
  void EnableControl(int control, bool enabled) override;
  void SetFocus(int control) override;
  void ShowMessage(const std::string& text) override;
  void ShowSettingCodes(const SettingCodeSet& codes) override;
  DialogLanguage Language() const override { return CurrentDialogLanguage(); }

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void BuildControls();
  QComboBox* Combo(int id) const;

  QPushButton* generate_;
  QComboBox* address_;
  QComboBox* network_;
  QLineEdit* password_;
  QPushButton* stop_;
  QPushButton* start_;
  bool ending_ = false;
  VUZ30UruzIrezivuDoravodOzu logic_;
};

}  // namespace keyferry

// The setting-code viewer on Qt: shows the controls and forwards the two
// buttons and Ctrl+P to ShowSettingCodeDlg. A modal dialog, on the GUI
// thread. A code is shrunk to fit the screen only by whole divisors of its
// module width and never below kLeastScreenModulePixels; one that would
// need more is not shown, and its page says how to print it.
#pragma once

#include <QDialog>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "setup/ui/code_viewer.h"
#include "setup/ui/qt/dialog_support.h"
#include "setup/ui/setup_session.h"

class QLabel;
class QPainter;
class QPrinter;
class QPushButton;

namespace keyferry {

class CBitmapStatic;

class CodeViewerWindow : public QDialog, public CodeViewerView {
 public:
  // REQUIRES: codes holds at least one file and a caption for each.
  CodeViewerWindow(QWidget* parent, const SettingCodeSet& codes);
  ~CodeViewerWindow() override;

  // Shows the first code and runs the dialog modally until the user closes it.
  int Run();

  ShowSettingCodeDlg& logic() { return *logic_; }
  CBitmapStatic* picture() const { return picture_; }

  CodeShown ShowBitmap(const std::string& path) override;
  void ShowNoBitmap(const std::string& why) override;
  void SetTitle(const std::string& text) override;
  void SetCaption(const std::string& text) override;
  void EnableControl(int control, bool enabled) override;
  DialogLanguage Language() const override { return CurrentDialogLanguage(); }
  void PrintSheet(const std::vector<SheetPage>& pages) override;

  // Readies the printer for the sheet and lets the user pick it; false when
  // the user cancels. The platform's print dialog unless a test says
  // otherwise.
  std::function<bool(QPrinter&)> choosePrinter;

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  // The shrink factor for an image of `size` whose modules are `module`
  // pixels wide: 1 when it fits the screen at its own size, else the least
  // whole divisor of `module` that makes it fit and leaves a module at least
  // kLeastScreenModulePixels wide; 0 when none does.
  int DivisorFor(QSize size, int module) const;
  // Grows the picture control (never shrinks it) to `drawn` and moves the
  // controls under and beside it along.
  void FitPicture(QSize drawn);
  void Layout();

  QLabel* hint_;
  CBitmapStatic* picture_;
  QLabel* caption_;
  QPushButton* previous_;
  QPushButton* next_;
  QSize extra_;  // what the picture control has grown by, in pixels
  std::unique_ptr<ShowSettingCodeDlg> logic_;
};

}  // namespace keyferry

#include "setup/ui/qt/setup_app.h"

#include <time.h>

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "setup/ui/qt/dialog_support.h"
#include "setup/ui/qt/quit_signals.h"
#include "setup/ui/qt/setup_dialog_qt.h"
#include "setup/ui/qt/x11_display.h"

namespace keyferry {
namespace {

bool IsSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

// The start-up benchmark's probe: reports the first paint of the dialog,
// which comes after it was filled, and ends the dialog.
class ShownReporter : public QObject {
 public:
  explicit ShownReporter(QDialog* dialog) : QObject(dialog), dialog_(dialog) {
    dialog->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == dialog_ && event->type() == QEvent::Paint && !reported_) {
      reported_ = true;
      QTimer::singleShot(0, dialog_, [d = dialog_] {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        std::printf("shown %lld\n", static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
        std::fflush(stdout);
        d->reject();
      });
    }
    return false;
  }

 private:
  QDialog* dialog_;
  bool reported_ = false;
};

// The application object: the Qt application and the main dialog, run
// modally; the program ends when the dialog ends.
class CVR30WlanBarcodeBuilderApp {
 public:
  CVR30WlanBarcodeBuilderApp(int& argc, char** argv) : app_(argc, argv) {
    QApplication::setApplicationName(QString::fromUtf8(kMessageBoxCaption));
    QApplication::setApplicationDisplayName(QString());
    QApplication::setQuitOnLastWindowClosed(false);
    // Chinese for a Chinese user, English for every other; Chinese, the
    // dialogs' own language, when the translation is missing.
    if (SystemDialogLanguage() == DialogLanguage::kEnglish &&
        !UseDialogLanguage(DialogLanguage::kEnglish)) {
      std::fprintf(stderr,
                   "WlanSetupTool: the English translation of the dialog cannot be loaded; it "
                   "speaks Chinese\n");
    }
  }

  int InitInstance(const std::string& dataDir, const SetupCliPorts& ports) {
    SetupDialogWindow dialog(dataDir, ports.discovery, ports.server);
    // Ended by a signal, the dialogs close the normal way, so the key code
    // goes with the viewer as when the user closes it.
    std::string error;
    std::unique_ptr<QuitSignals> quitSignals =
        QuitSignals::Install([&dialog](int) { dialog.EndAll(); }, &error);
    if (!quitSignals) std::fprintf(stderr, "WlanSetupTool: %s\n", error.c_str());
    if (!dialog.Init(&error)) {
      // The reason names the directory; the first line says what it means.
      ShowMessageBox(nullptr,
                     QCoreApplication::translate("SetupApp", "本工具的文件目录无法使用，请检查后重试：\n") +
                         QString::fromStdString(error));
      std::fprintf(stderr, "WlanSetupTool: %s\n", error.c_str());
      return kSetupExitFailure;
    }
    if (IsSet(kReportShownVariable)) new ShownReporter(&dialog);
    dialog.exec();
    return kSetupExitOk;
  }

 private:
  QApplication app_;
};

}  // namespace

bool HasDisplayForDialog() {
  return IsSet("DISPLAY") || IsSet("WAYLAND_DISPLAY") || IsSet("QT_QPA_PLATFORM");
}

std::string DialogDisplayProblem() {
  if (!HasDisplayForDialog()) {
    return "no display for the setup dialog (neither DISPLAY nor WAYLAND_DISPLAY is set)";
  }
  // Qt aborts the program when the X display it is to use cannot be
  // opened; the other platforms (Wayland, offscreen) are left to Qt.
  bool x11 = false;
  if (IsSet("QT_QPA_PLATFORM")) {
    x11 = std::string(std::getenv("QT_QPA_PLATFORM")).rfind("xcb", 0) == 0;
  } else {
    x11 = !IsSet("WAYLAND_DISPLAY");
  }
  if (!x11) return {};
  if (!CanOpenX11Display()) {
    const char* name = std::getenv("DISPLAY");
    return std::string("cannot open the display '") + (name != nullptr ? name : "") +
           "' for the setup dialog (no X server answers there, or this user may not use it)";
  }
  return {};
}

DialogLanguage UserDialogLanguage() { return SystemDialogLanguage(); }

int RunSetupDialogProgram(int& argc, char** argv, const std::string& dataDir,
                          const SetupCliPorts& ports) {
  if (const std::string problem = DialogDisplayProblem(); !problem.empty()) {
    std::fprintf(stderr,
                 "WlanSetupTool: %s.\n"
                 "The commands work without one: 'WlanSetupTool --help' lists them.\n",
                 problem.c_str());
    return kSetupExitUsage;
  }
  CVR30WlanBarcodeBuilderApp app(argc, argv);
  return app.InitInstance(dataDir, ports);
}

}  // namespace keyferry

// Renders the setup dialog and the viewer with its three codes into PNG
// files, the same on every machine: the offscreen platform, the Noto CJK
// font, a made-up PC (two addresses, two stored networks) and no server.
// Usage: screenshot_tool OUT_DIR   (writes main-dialog.png, viewer-1..3.png,
// message-box.png in Chinese, and the same in English in OUT_DIR/en; the
// message box without the window manager's title bar, which must find room
// for "WlanSetupTool" in the box's width)
#include <stdlib.h>

#include <QApplication>
#include <QDir>
#include <QPushButton>
#include <QTimer>

#include <clocale>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "setup/ui/qt/code_viewer_qt.h"
#include "setup/ui/qt/dialog_support.h"
#include "setup/ui/qt/setup_dialog_qt.h"

namespace keyferry {
namespace {

AdapterEntry Adapter(const char16_t* ip) {
  AdapterEntry a;
  a.ipAddress = ip;
  return a;
}

WlanNetworkEntry Network(const char16_t* ssid, const char16_t* key, bool connected) {
  WlanNetworkEntry n;
  n.ssid = ssid;
  n.key = key;
  n.connected = connected;
  return n;
}

bool Save(QWidget* w, const QString& path) {
  if (w->grab().save(path, "PNG")) {
    std::printf("%s\n", path.toLocal8Bit().constData());
    return true;
  }
  std::fprintf(stderr, "screenshot_tool: cannot write %s\n", path.toLocal8Bit().constData());
  return false;
}

// One set of pictures, in the language the dialogs speak now, into `out`.
bool Shoot(const QString& out) {
  QDir().mkpath(out);
  char tmpl[] = "/tmp/kf-screenshots-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return false;
  const std::filesystem::path dir = tmpl;
  std::ofstream(dir / "VR30WlanConfig.xml")
      << "<Root><ServerConfig><ServerIp>192.168.1.20</ServerIp></ServerConfig></Root>";

  DiscoveryPorts discovery;
  discovery.getLocalAdapters = [](std::vector<AdapterEntry>& l) {
    l = {Adapter(u"192.168.1.20"), Adapter(u"10.0.0.5")};
  };
  discovery.getStoredWlanNetworks = [](std::vector<WlanNetworkEntry>& l) {
    l = {Network(u"Office-WLAN", u"correct-horse-battery", true),
         Network(u"Lager 2", u"staple-42", false)};
  };
  ServerControlPorts server;
  server.probe = [] { return EventPresence::kAbsent; };
  server.launch = [](const std::string&) { return false; };
  server.sleep = [](std::chrono::milliseconds) {};
  server.setExitEvent = [] {};

  bool ok = true;
  {
    SetupDialogWindow dialog(dir.string(), discovery, server);
    std::string error;
    if (!dialog.Init(&error)) {
      std::fprintf(stderr, "screenshot_tool: %s\n", error.c_str());
      std::filesystem::remove_all(dir);
      return false;
    }
    dialog.onViewerOpen = [&](CodeViewerWindow& viewer) {
      QTimer::singleShot(0, &viewer, [&] {
        auto* next = viewer.findChild<QPushButton*>(QString::number(IDC_NEXT));
        for (int i = 1; i <= 3; ++i) {
          ok = Save(&viewer, out + QStringLiteral("/viewer-%1.png").arg(i)) && ok;
          next->click();
        }
        viewer.accept();
        dialog.accept();
      });
    };
    QTimer::singleShot(0, &dialog, [&] {
      ok = Save(&dialog, out + QStringLiteral("/main-dialog.png")) && ok;
      dialog.findChild<QPushButton*>(QString::number(IDC_GENERATE))->click();
    });
    dialog.exec();
  }
  // The shortest of the dialog's messages, in the program's message box.
  QTimer::singleShot(0, [&] {
    if (QWidget* box = QApplication::activeModalWidget()) {
      ok = Save(box, out + QStringLiteral("/message-box.png")) && ok;
      box->close();
    }
  });
  ShowMessageBox(nullptr, QString::fromStdString(InLanguage(CurrentDialogLanguage(), kNoAddressMessage)));
  std::filesystem::remove_all(dir);
  return ok;
}

int Main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: screenshot_tool OUT_DIR\n");
    return 2;
  }
  std::setlocale(LC_ALL, "C.UTF-8");
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  QApplication::setFont(QFont(QStringLiteral("Noto Sans CJK SC"), 10));
  const QString out = QString::fromLocal8Bit(argv[1]);
  // Chinese, the dialogs' own language, then English for everyone else.
  bool ok = Shoot(out);
  if (!UseDialogLanguage(DialogLanguage::kEnglish)) {
    std::fprintf(stderr, "screenshot_tool: the English translation cannot be loaded\n");
    return 1;
  }
  ok = Shoot(out + QStringLiteral("/en")) && ok;
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace keyferry

int main(int argc, char** argv) { return keyferry::Main(argc, argv); }

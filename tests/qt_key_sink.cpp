// qt_key_sink: a Qt text field as the focused window of the X11 end-to-end
// tests, the receiver a user's application would be. It shows one
// QLineEdit, prints "ready" once the field has the focus, and for every
// Return prints the field's text (UTF-8) as one line and empties the field.
// With --busy-ms N the field spends N ms on each key press before handling
// it, as a busy application does, so that it falls behind the keys sent.
// It runs until it is killed or its X server goes away.
//
//   qt_key_sink DISPLAY [--busy-ms N]
#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

class BusyLineEdit : public QLineEdit {
 public:
  explicit BusyLineEdit(int busy_ms) : busy_ms_(busy_ms) {}

 protected:
  void keyPressEvent(QKeyEvent* event) override {
    if (busy_ms_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(busy_ms_));
    QLineEdit::keyPressEvent(event);
  }
  void focusInEvent(QFocusEvent* event) override {
    QLineEdit::focusInEvent(event);
    if (!ready_) {
      ready_ = true;
      std::fputs("ready\n", stdout);
      std::fflush(stdout);
    }
  }

 private:
  const int busy_ms_;
  bool ready_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  int busy_ms = 0;
  if (argc < 2) {
    std::fprintf(stderr, "usage: qt_key_sink DISPLAY [--busy-ms N]\n");
    return 2;
  }
  setenv("DISPLAY", argv[1], 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  for (int i = 2; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--busy-ms") == 0) busy_ms = std::atoi(argv[i + 1]);
  }
  int qt_argc = 1;
  QApplication app(qt_argc, argv);
  BusyLineEdit field(busy_ms);
  QObject::connect(&field, &QLineEdit::returnPressed, [&field] {
    const std::string line = field.text().toStdString();
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    field.clear();
  });
  field.resize(600, 40);
  field.show();
  // There is no window manager: the focus is ours to take.
  QTimer::singleShot(0, [&field] {
    field.activateWindow();
    field.setFocus();
  });
  return app.exec();
}

// The Qt views of the setup dialog and the viewer on the offscreen platform:
// their controls, keys and focus, and the user's paths through them with
// real setting-code files in a data directory of the test's own. Discovery
// and the server come from the test.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QDesktopServices>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPrinter>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include <clocale>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "setup/codes/code_sheet_testing.h"
#include "setup/ui/qt/bitmap_static.h"
#include "setup/ui/qt/code_viewer_qt.h"
#include "setup/ui/qt/dialog_support.h"
#include "setup/ui/qt/guide_link.h"
#include "setup/ui/qt/quit_signals.h"
#include "setup/ui/qt/setup_dialog_qt.h"

// Under ThreadSanitizer: Qt's own worker threads (image conversion while
// painting) synchronise through atomics in the uninstrumented Qt libraries,
// which the sanitizer cannot see.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libQt6Core.so\nrace:libQt6Gui.so\nrace:libQt6Widgets.so\n";
}

namespace keyferry {
namespace {

namespace fs = std::filesystem;

// The offscreen screen the tests run on (see main()).
constexpr int kScreenWidth = 1920;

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

// The control with this id, or the control a focused inner widget belongs to.
int IdOf(const QWidget* w) {
  for (; w != nullptr; w = w->parentWidget()) {
    QVariant id = w->property("controlId");
    if (id.isValid()) return id.toInt();
  }
  return 0;
}

// Runs `inspect` on the viewer once it runs modally, then closes it; a
// viewer left open by a failing test is closed after a while all the same.
void WhenViewerRuns(SetupDialogWindow& dialog, std::function<void(CodeViewerWindow&)> inspect) {
  dialog.onViewerOpen = [inspect](CodeViewerWindow& viewer) {
    QTimer::singleShot(10000, &viewer, &QDialog::reject);
    QTimer::singleShot(0, &viewer, [&viewer, inspect] {
      inspect(viewer);
      if (viewer.isVisible()) viewer.reject();
    });
  };
}

class QtDialogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kf-qt-dialogs-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The first address is the saved server address, so it is preselected.
    std::ofstream(dir_ / "VR30WlanConfig.xml")
        << "<Root><ServerConfig><ServerIp>10.0.0.5</ServerIp></ServerConfig></Root>";
    adapters_ = {Adapter(u"192.168.1.20"), Adapter(u""), Adapter(u"10.0.0.5")};
    networks_ = {Network(u"Office-WLAN", u"correct-horse", true),
                 Network(u"Lager 2", u"staple-42", false)};
    discovery_.getLocalAdapters = [this](std::vector<AdapterEntry>& l) { l = adapters_; };
    discovery_.getStoredWlanNetworks = [this](std::vector<WlanNetworkEntry>& l) { l = networks_; };
    server_.probe = [] { return EventPresence::kAbsent; };
    server_.launch = [](const std::string&) { return false; };
    server_.sleep = [](std::chrono::milliseconds) {};
    server_.setExitEvent = [] {};
    // A message box that no test waits for would block the test for good:
    // close it and fail the test with its text. Only a box still open at
    // the next turn is taken, so that a test's own handler, due at the same
    // moment on a slow machine, gets its box first.
    closer_ = std::make_unique<QTimer>();
    QObject::connect(closer_.get(), &QTimer::timeout, [this] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (box != nullptr && box == seenBox_) {
        unexpected_.push_back(box->text().toStdString());
        box->reject();
        box = nullptr;
      }
      seenBox_ = box;
    });
    closer_->start(200);
  }
  void TearDown() override {
    closer_.reset();
    EXPECT_TRUE(unexpected_.empty()) << "message box: " << unexpected_.front();
    fs::remove_all(dir_);
  }

  std::unique_ptr<SetupDialogWindow> Open() {
    auto dialog = std::make_unique<SetupDialogWindow>(dir_.string(), discovery_, server_);
    std::string error;
    EXPECT_TRUE(dialog->Init(&error)) << error;
    return dialog;
  }
  template <typename T = QWidget>
  static T* Control(QWidget* dialog, int id) {
    T* w = dialog->findChild<T*>(QString::number(id));
    EXPECT_NE(w, nullptr) << "no control " << id;
    return w;
  }
  fs::path KeyCode() const { return dir_ / "KX57WlanPasswdSetting.bmp"; }

  fs::path dir_;
  std::vector<AdapterEntry> adapters_;
  std::vector<WlanNetworkEntry> networks_;
  DiscoveryPorts discovery_;
  ServerControlPorts server_;
  std::unique_ptr<QTimer> closer_;
  QPointer<QMessageBox> seenBox_;  // the box the closer saw at its last turn
  std::vector<std::string> unexpected_;
};

TEST_F(QtDialogsTest, MainDialogHasItsControlsTextsAndIds) {
  auto dialog = Open();
  EXPECT_EQ(dialog->windowTitle().toStdString(), "KX57无线扫描配置工具   v1.1.0");
  EXPECT_FALSE(dialog->windowFlags() & Qt::WindowMaximizeButtonHint);
  EXPECT_TRUE(dialog->windowFlags() & Qt::WindowMinimizeButtonHint);
  const struct {
    int id;
    const char* text;
  } buttons[] = {{1000, "生成设置码"}, {1014, "开始工作"}, {1012, "停止工作"},
                 {1022, "打开操作指南"}};
  for (const auto& b : buttons) {
    SCOPED_TRACE(b.id);
    auto* button = Control<QAbstractButton>(dialog.get(), b.id);
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->text().toStdString(), b.text);
    EXPECT_EQ(button->objectName().toInt(), b.id);
  }
  auto* address = Control<QComboBox>(dialog.get(), 1001);
  auto* network = Control<QComboBox>(dialog.get(), 1002);
  auto* password = Control<QLineEdit>(dialog.get(), 1003);
  ASSERT_TRUE(address && network && password);
  EXPECT_FALSE(address->isEditable());
  EXPECT_TRUE(network->isEditable());
  EXPECT_EQ(password->echoMode(), QLineEdit::Password);
  EXPECT_EQ(password->maxLength(), 64);

  QStringList labels;
  for (QLabel* l : dialog->findChildren<QLabel*>()) labels << l->text();
  for (const char* text : {"1、IP地址：", "2、WIFI路由器：", "SSID：", "密码："}) {
    EXPECT_TRUE(labels.contains(QString::fromUtf8(text))) << text;
  }
  const char* instructions =
      "操作步骤：\n"
      "\n"
      "第一步：点击\"开始工作\"\n"
      "第二步：填写IP地址和WIFI网络，生成设置码\n"
      "第三步：进入KX57\"无线扫描\"配置界面，依次扫描IP设置码、WIFI SSID设置码、WIFI密码设置码\n"
      "第四步：KX57提示连接成功后，开始扫码，扫描数据会在电脑上当前输入位置显示\n"
      "第五步：想结束工作时，请点击\"停止工作\"，再退出程序";
  EXPECT_TRUE(labels.contains(QString::fromUtf8(instructions))) << labels.join("|").toStdString();
  auto groups = dialog->findChildren<QGroupBox*>();
  ASSERT_EQ(groups.size(), 1);
  EXPECT_EQ(groups[0]->title().toStdString(), "生成设置码");

  // The whole instruction text fits its label, Chinese included.
  for (QLabel* l : dialog->findChildren<QLabel*>()) {
    SCOPED_TRACE(l->text().toStdString());
    if (l->wordWrap()) {
      EXPECT_GE(l->height(), l->heightForWidth(l->width()));
    } else {
      EXPECT_GE(l->width(), l->sizeHint().width());
    }
    EXPECT_TRUE(dialog->rect().contains(l->geometry()));
  }
}

// Whether `text` holds a character of the CJK scripts or their punctuation.
bool HasChinese(const QString& text) {
  for (QChar c : text) {
    const char16_t u = c.unicode();
    if ((u >= 0x3000 && u <= 0x303F) || (u >= 0x4E00 && u <= 0x9FFF) || (u >= 0xFF00 && u <= 0xFFEF)) {
      return true;
    }
  }
  return false;
}

// Every text a user reads in `window`: its title and its controls'.
QStringList TextsOf(QWidget* window) {
  QStringList texts = {window->windowTitle()};
  for (QLabel* l : window->findChildren<QLabel*>()) texts << l->text();
  for (QAbstractButton* b : window->findChildren<QAbstractButton*>()) texts << b->text();
  for (QGroupBox* g : window->findChildren<QGroupBox*>()) texts << g->title();
  texts.removeAll(QString());
  return texts;
}

// The dialogs in English, as a user whose desktop is not Chinese gets them:
// no Chinese is left in the dialog, the viewer or a message box, the terms
// are the README's, and every text still fits its control.
TEST_F(QtDialogsTest, InEnglishNoChineseIsLeftAndEverythingFits) {
  ASSERT_TRUE(UseDialogLanguage(DialogLanguage::kEnglish));
  struct Restore {
    ~Restore() { UseDialogLanguage(DialogLanguage::kChinese); }
  } restore;
  ASSERT_EQ(CurrentDialogLanguage(), DialogLanguage::kEnglish);
  auto dialog = Open();
  dialog->show();
  for (const QString& text : TextsOf(dialog.get())) {
    EXPECT_FALSE(HasChinese(text)) << text.toStdString();
  }
  EXPECT_EQ(dialog->windowTitle().toStdString(), "KX57 Wireless Scan Setup Tool   v1.1.0");
  const struct {
    int id;
    const char* text;
  } buttons[] = {{IDC_GENERATE, "Generate"}, {IDC_START, "Start"}, {IDC_STOP, "Stop"}};
  for (const auto& b : buttons) {
    EXPECT_EQ(Control<QAbstractButton>(dialog.get(), b.id)->text().toStdString(), b.text);
  }
  const QStringList labels = TextsOf(dialog.get());
  for (const char* text : {"1. IP address:", "2. Wi-Fi router:", "SSID:", "Password:"}) {
    EXPECT_TRUE(labels.contains(QString::fromUtf8(text))) << text;
  }
  // No control covers another (the group box frames them, and stays out).
  const QList<QWidget*> controls = dialog->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
  for (QWidget* a : controls) {
    for (QWidget* b : controls) {
      if (a == b || qobject_cast<QGroupBox*>(a) || qobject_cast<QGroupBox*>(b)) continue;
      EXPECT_FALSE(a->geometry().intersects(b->geometry()))
          << TextsOf(a).join(' ').toStdString() << " / " << TextsOf(b).join(' ').toStdString();
    }
  }
  for (QWidget* w : controls) {
    SCOPED_TRACE(w->objectName().toStdString());
    EXPECT_TRUE(dialog->rect().contains(w->geometry()));
    if (auto* l = qobject_cast<QLabel*>(w); l != nullptr && l->wordWrap()) {
      EXPECT_GE(l->height(), l->heightForWidth(l->width())) << l->text().toStdString();
    } else if (qobject_cast<QComboBox*>(w) == nullptr) {
      EXPECT_GE(w->width(), w->sizeHint().width());
    }
  }

  std::vector<std::string> captions;
  QStringList viewerTexts;
  WhenViewerRuns(*dialog, [&](CodeViewerWindow& viewer) {
    auto* next = Control<QPushButton>(&viewer, IDC_NEXT);
    for (int i = 0; i < 3; ++i) {
      captions.push_back(viewer.windowTitle().toStdString());
      viewerTexts << TextsOf(&viewer);
      for (QWidget* w : viewer.findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        EXPECT_TRUE(viewer.rect().contains(w->geometry())) << w->objectName().toStdString();
        EXPECT_GE(w->width(), w->sizeHint().width()) << w->objectName().toStdString();
      }
      next->click();
    }
  });
  Control<QPushButton>(dialog.get(), IDC_GENERATE)->click();
  EXPECT_EQ(captions, (std::vector<std::string>{"IP setting code", "Wi-Fi SSID setting code",
                                                "Wi-Fi password setting code"}));
  EXPECT_TRUE(viewerTexts.contains(QStringLiteral("Previous")));
  EXPECT_TRUE(viewerTexts.contains(QStringLiteral("Next")));
  for (const QString& text : viewerTexts) EXPECT_FALSE(HasChinese(text)) << text.toStdString();

  QString message;
  QTimer::singleShot(0, dialog.get(), [&] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      message = box->text();
      box->accept();
    }
  });
  dialog->SetComboSelection(IDC_ADDRESS, -1);
  Control<QPushButton>(dialog.get(), IDC_GENERATE)->click();
  EXPECT_EQ(message.toStdString(), "Please choose an IP address");
}

// Back in Chinese (the dialogs' own texts), nothing of the English stays.
// The Windows dialogs' English copy (a resource script of its own) says what
// the Qt dialogs say: every English text of the main dialog and of the
// viewer's buttons stands, as the script writes it, in its English block.
TEST_F(QtDialogsTest, TheWindowsDialogsSpeakTheSameEnglish) {
  std::ifstream in(KEYFERRY_WIN32_RESOURCES);
  ASSERT_TRUE(in) << KEYFERRY_WIN32_RESOURCES;
  const std::string script((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t english = script.find("LANGUAGE LANG_ENGLISH");
  ASSERT_NE(english, std::string::npos);
  const QString block = QString::fromStdString(script.substr(english)).remove("<a>").remove("</a>");
  // A text as a resource script writes it: quotes doubled, line breaks as \n.
  auto scripted = [](QString text) {
    text.remove(QRegularExpression("<[^>]*>"));
    return text.replace('"', "\"\"").replace('\n', "\\n");
  };

  ASSERT_TRUE(UseDialogLanguage(DialogLanguage::kEnglish));
  struct Restore {
    ~Restore() { UseDialogLanguage(DialogLanguage::kChinese); }
  } restore;
  auto dialog = Open();
  QStringList texts = TextsOf(dialog.get());
  WhenViewerRuns(*dialog, [&](CodeViewerWindow& viewer) {
    for (QAbstractButton* b : viewer.findChildren<QAbstractButton*>()) texts << b->text();
  });
  Control<QPushButton>(dialog.get(), IDC_GENERATE)->click();
  ASSERT_TRUE(texts.contains(QStringLiteral("Previous")));
  for (const QString& text : texts) {
    EXPECT_TRUE(block.contains(scripted(text))) << scripted(text).toStdString();
  }
}

TEST_F(QtDialogsTest, RemovingTheTranslationBringsTheChineseBack) {
  ASSERT_TRUE(UseDialogLanguage(DialogLanguage::kEnglish));
  ASSERT_TRUE(UseDialogLanguage(DialogLanguage::kChinese));
  EXPECT_EQ(CurrentDialogLanguage(), DialogLanguage::kChinese);
  auto dialog = Open();
  EXPECT_EQ(dialog->windowTitle().toStdString(), "KX57无线扫描配置工具   v1.1.0");
  EXPECT_EQ(Control<QAbstractButton>(dialog.get(), IDC_START)->text().toStdString(), "开始工作");
}

TEST_F(QtDialogsTest, CombosCarryTheirEntriesAndThePreselection) {
  auto dialog = Open();
  auto* address = Control<QComboBox>(dialog.get(), 1001);
  auto* network = Control<QComboBox>(dialog.get(), 1002);
  ASSERT_TRUE(address && network);
  // The entry without an address gets no item; the item data keeps the index.
  ASSERT_EQ(address->count(), 2);
  EXPECT_EQ(address->itemText(1).toStdString(), "10.0.0.5");
  EXPECT_EQ(dialog->ComboItemData(IDC_ADDRESS, 1), 2u);
  EXPECT_EQ(dialog->ComboSelection(IDC_ADDRESS), 1);
  EXPECT_EQ(network->count(), 2);
  EXPECT_EQ(dialog->ComboSelection(IDC_NETWORK), 0);
  EXPECT_EQ(network->currentText().toStdString(), "Office-WLAN");
  EXPECT_EQ(Control<QLineEdit>(dialog.get(), 1003)->text().toStdString(), "correct-horse");
  // The server buttons follow the probe: no server, so only Start.
  EXPECT_TRUE(Control(dialog.get(), 1014)->isEnabled());
  EXPECT_FALSE(Control(dialog.get(), 1012)->isEnabled());
}

TEST_F(QtDialogsTest, NothingIsPreselectedWithoutASavedAddress) {
  std::ofstream(dir_ / "VR30WlanConfig.xml") << "<Root/>";
  networks_ = {Network(u"Lager 2", u"staple-42", false)};
  auto dialog = Open();
  EXPECT_EQ(dialog->ComboSelection(IDC_ADDRESS), -1);
  EXPECT_EQ(dialog->ComboSelection(IDC_NETWORK), -1);
  EXPECT_EQ(dialog->ControlText(IDC_NETWORK), u"");
}

TEST_F(QtDialogsTest, TypingInTheNetworkComboClearsItsSelectionAndPickingSetsTheKey) {
  auto dialog = Open();
  dialog->show();
  ASSERT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
  auto* network = Control<QComboBox>(dialog.get(), 1002);
  auto* password = Control<QLineEdit>(dialog.get(), 1003);
  ASSERT_TRUE(network && password);
  network->lineEdit()->setFocus();
  network->lineEdit()->selectAll();
  QTest::keyClicks(network->lineEdit(), "Guest");
  EXPECT_EQ(dialog->ComboSelection(IDC_NETWORK), -1);
  EXPECT_EQ(dialog->ControlText(IDC_NETWORK), u"Guest");
  EXPECT_EQ(network->count(), 2);  // typing adds no item
  QTest::keyClicks(password, "typed");
  // Down picks the next item, as a pick in the list does: its key replaces
  // the typed one.
  QTest::keyClick(network->lineEdit(), Qt::Key_Down);
  EXPECT_EQ(dialog->ComboSelection(IDC_NETWORK), 1);
  EXPECT_EQ(dialog->ControlText(IDC_NETWORK), u"Lager 2");
  EXPECT_EQ(password->text().toStdString(), "staple-42");
  // The password field takes at most 64 characters.
  password->clear();
  QTest::keyClicks(password, QString(70, QLatin1Char('k')));
  EXPECT_EQ(password->text().size(), 64);
}

TEST_F(QtDialogsTest, TabOrderStartsAtGenerate) {
  auto dialog = Open();
  dialog->show();
  ASSERT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
  std::vector<int> order = {IdOf(QApplication::focusWidget())};
  for (int i = 0; i < 5; ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    order.push_back(IdOf(QApplication::focusWidget()));
  }
  // The server buttons are not tab stops.
  EXPECT_EQ(order, (std::vector<int>{1000, 1001, 1002, 1003, 1022, 1000}));
}

TEST_F(QtDialogsTest, EnterAndEscapeEndTheDialogUnlessAButtonHasTheFocus) {
  const struct {
    int focus;
    Qt::Key key;
    int result;
  } cases[] = {
      {IDC_PASSWORD, Qt::Key_Return, QDialog::Accepted},
      {IDC_NETWORK, Qt::Key_Enter, QDialog::Accepted},
      {IDC_NETWORK, Qt::Key_Escape, QDialog::Rejected},
      {IDC_ADDRESS, Qt::Key_Return, QDialog::Accepted},
      {IDC_ADDRESS, Qt::Key_Escape, QDialog::Rejected},
      {IDC_GENERATE, Qt::Key_Escape, QDialog::Rejected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "focus " << c.focus << " key " << c.key);
    auto dialog = Open();
    QWidget* target = Control(dialog.get(), c.focus);
    if (auto* combo = qobject_cast<QComboBox*>(target); combo && combo->lineEdit()) {
      target = combo->lineEdit();
    }
    bool timedOut = false;
    QTimer::singleShot(0, dialog.get(), [&] {
      target->setFocus();
      QTest::keyClick(target, c.key);
    });
    QTimer::singleShot(5000, dialog.get(), [&] {
      timedOut = true;
      dialog->done(99);
    });
    EXPECT_EQ(dialog->exec(), c.result);
    EXPECT_FALSE(timedOut);
  }
}

TEST_F(QtDialogsTest, EnterOnTheFocusedGenerateButtonGenerates) {
  auto dialog = Open();
  int viewers = 0;
  WhenViewerRuns(*dialog, [&](CodeViewerWindow&) { ++viewers; });
  QTimer::singleShot(0, dialog.get(), [&] {
    QTest::keyClick(Control(dialog.get(), IDC_GENERATE), Qt::Key_Return);
    dialog->done(42);  // still open after the viewer
  });
  EXPECT_EQ(dialog->exec(), 42);
  EXPECT_EQ(viewers, 1);
}

TEST_F(QtDialogsTest, GenerateShowsTheThreeCodesInOrderAndRemovesTheKeyCode) {
  auto dialog = Open();
  struct Step {
    std::string title, caption;
    bool previous, next;
    qint64 cacheKey;
  };
  std::vector<Step> steps;
  std::string titleWhenShown;
  bool keyCodeWhileOpen = false;
  WhenViewerRuns(*dialog, [&](CodeViewerWindow& viewer) {
    keyCodeWhileOpen = fs::exists(KeyCode());
    auto* caption = Control<QLabel>(&viewer, IDC_CODE_CAPTION);
    auto* previous = Control<QPushButton>(&viewer, IDC_PREVIOUS);
    auto* next = Control<QPushButton>(&viewer, IDC_NEXT);
    if (!caption || !previous || !next) return;
    EXPECT_FALSE(previous->isDefault() || previous->autoDefault());
    EXPECT_FALSE(next->isDefault() || next->autoDefault());
    auto record = [&] {
      steps.push_back({viewer.windowTitle().toStdString(), caption->text().toStdString(),
                       previous->isEnabled(), next->isEnabled(),
                       viewer.picture()->bitmap().cacheKey()});
    };
    record();
    for (int i = 0; i < 3; ++i) {  // one press more than there are codes
      next->click();
      record();
    }
    previous->click();
    record();
  });
  // The title must be the caption by the time the viewer first shows.
  dialog->onViewerOpen = [inner = dialog->onViewerOpen, &titleWhenShown](CodeViewerWindow& v) {
    struct ShowSpy : QObject {
      std::string* title;
      bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() == QEvent::Show && title->empty()) {
          *title = static_cast<QWidget*>(o)->windowTitle().toStdString();
        }
        return false;
      }
    };
    auto* spy = new ShowSpy;
    spy->setParent(&v);
    spy->title = &titleWhenShown;
    v.installEventFilter(spy);
    inner(v);
  };
  Control<QPushButton>(dialog.get(), IDC_GENERATE)->click();

  EXPECT_EQ(titleWhenShown, "IP设置码");
  EXPECT_TRUE(keyCodeWhileOpen);
  ASSERT_EQ(steps.size(), 5u);
  const struct {
    const char* caption;
    bool previous, next;
  } expected[] = {{"IP设置码", false, true},
                  {"wifi ssid 设置码", true, true},
                  {"wifi密钥 设置码", true, false},
                  {"wifi密钥 设置码", true, false},
                  {"wifi ssid 设置码", true, true}};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(steps[i].title, expected[i].caption);
    EXPECT_EQ(steps[i].caption, expected[i].caption);
    EXPECT_EQ(steps[i].previous, expected[i].previous);
    EXPECT_EQ(steps[i].next, expected[i].next);
  }
  EXPECT_NE(steps[0].cacheKey, steps[1].cacheKey);
  EXPECT_NE(steps[1].cacheKey, steps[2].cacheKey);
  EXPECT_FALSE(fs::exists(KeyCode()));
  EXPECT_TRUE(fs::exists(dir_ / "KX57ServerIpSetting.bmp"));
  // The dialog is as before.
  EXPECT_EQ(dialog->ComboSelection(IDC_ADDRESS), 1);
  EXPECT_EQ(dialog->ControlText(IDC_NETWORK), u"Office-WLAN");
}

TEST_F(QtDialogsTest, WithoutAnSsidOnlyTheAddressCodeIsShown) {
  networks_.clear();
  auto dialog = Open();
  std::string caption;
  bool previous = true, next = true;
  WhenViewerRuns(*dialog, [&](CodeViewerWindow& viewer) {
    caption = Control<QLabel>(&viewer, IDC_CODE_CAPTION)->text().toStdString();
    previous = Control(&viewer, IDC_PREVIOUS)->isEnabled();
    next = Control(&viewer, IDC_NEXT)->isEnabled();
  });
  Control<QPushButton>(dialog.get(), IDC_GENERATE)->click();
  EXPECT_EQ(caption, "IP设置码");
  EXPECT_FALSE(previous);
  EXPECT_FALSE(next);
}

TEST_F(QtDialogsTest, AMissingBitmapShowsNoCodeButANoticeUnderItsCaption) {
  auto dialog = Open();
  bool hadPicture = false, pictureAfter = true;
  std::string caption, notice;
  WhenViewerRuns(*dialog, [&](CodeViewerWindow& viewer) {
    hadPicture = viewer.picture()->HasBitmap();
    fs::remove(dir_ / "KX57WlanSSIDSetting.bmp");
    Control<QPushButton>(&viewer, IDC_NEXT)->click();
    pictureAfter = viewer.picture()->HasBitmap();
    notice = viewer.picture()->notice().toStdString();
    caption = Control<QLabel>(&viewer, IDC_CODE_CAPTION)->text().toStdString();
  });
  Control<QPushButton>(dialog.get(), IDC_GENERATE)->click();
  EXPECT_TRUE(hadPicture);
  EXPECT_FALSE(pictureAfter) << "the address code must not stay under the SSID's caption";
  EXPECT_EQ(notice, kCodeMissingNotice);
  EXPECT_EQ(caption, "wifi ssid 设置码");
}

TEST_F(QtDialogsTest, TheViewerGrowsToShowAWideCodeWhole) {
  auto dialog = Open();
  // As long a key as one code holds.
  Control<QLineEdit>(dialog.get(), IDC_PASSWORD)->setText(QString(48, QLatin1Char('k')));
  QSize normal, grown, picture, drawn;
  WhenViewerRuns(*dialog, [&](CodeViewerWindow& viewer) {
    normal = viewer.size();
    auto* next = Control<QPushButton>(&viewer, IDC_NEXT);
    next->click();
    next->click();
    grown = viewer.size();
    picture = viewer.picture()->size();
    drawn = viewer.picture()->DrawnSize();
    EXPECT_EQ(drawn, viewer.picture()->bitmap().size());  // its own size
    EXPECT_TRUE(QRect(QPoint(), viewer.size()).contains(viewer.picture()->geometry()));
    EXPECT_TRUE(QRect(QPoint(), viewer.size())
                    .contains(Control(&viewer, IDC_NEXT)->geometry()));
  });
  Control<QPushButton>(dialog.get(), IDC_GENERATE)->click();
  ASSERT_TRUE(drawn.isValid());
  EXPECT_GT(drawn.width(), 1000) << "the test's key code should be wide";
  EXPECT_GE(picture.width(), drawn.width());
  EXPECT_GE(picture.height(), drawn.height());
  // Sized for the widest code from the start: stepping does not resize it.
  EXPECT_EQ(grown, normal);
  EXPECT_LE(grown.width(), kScreenWidth);
}

// A code wider than the screen is shrunk by a whole divisor of its module
// width only as far as 2 pixels a module, which a scanner still reads off a
// screen; one that would need less is not shown, and its page says how to
// print the codes instead.
TEST_F(QtDialogsTest, ACodeWiderThanTheScreenShrinksNoFurtherThanTwoPixelsAModule) {
  const struct {
    const char* name;
    int module;       // pixels
    QSize drawn;      // empty: not shown
  } cases[] = {
      {"4-pixel modules, shown at 2", 4, QSize(1500, 30)},
      {"2-pixel modules, not shown", 2, QSize()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 3000 pixels wide: whole on this screen only at half its size.
    QImage wide(3000, 60, QImage::Format_RGB32);
    wide.fill(Qt::white);
    for (int x = 0; x < 3000; x += 4 * c.module) {
      for (int dx = 0; dx < c.module; ++dx) {
        for (int y = 0; y < 60; ++y) wide.setPixel(x + dx, y, qRgb(0, 0, 0));
      }
    }
    const fs::path file = dir_ / "wide.bmp";
    ASSERT_TRUE(wide.save(QString::fromStdString(file.string()), "BMP"));
    SettingCodeSet codes;
    codes.files = {file.string()};
    codes.captions = {"wifi密钥 设置码"};
    CodeViewerWindow viewer(nullptr, codes);
    viewer.logic().OnInitDialog();
    EXPECT_LE(viewer.width(), kScreenWidth);
    if (c.drawn.isValid()) {
      ASSERT_TRUE(viewer.picture()->HasBitmap());
      EXPECT_EQ(NarrowestBar(viewer.picture()->bitmap()), c.module);
      EXPECT_EQ(viewer.picture()->DrawnSize(), c.drawn);
      EXPECT_GE(viewer.picture()->width(), c.drawn.width());
    } else {
      EXPECT_FALSE(viewer.picture()->HasBitmap());
      EXPECT_EQ(viewer.picture()->notice().toStdString(), kCodeTooWideNotice);
      EXPECT_EQ(Control<QLabel>(&viewer, IDC_CODE_CAPTION)->text().toStdString(), "wifi密钥 设置码");
    }
  }
}

// Ctrl+P prints the sheet: every code on its own page, in scanning order,
// read back off a 150 dpi raster of what the printer was sent (Qt's PDF
// printer stands in for the one the print dialog would give).
TEST_F(QtDialogsTest, CtrlPPrintsEveryCodeInScanningOrder) {
  auto dialog = Open();
  const std::string key(63, 'k');
  Control<QLineEdit>(dialog.get(), IDC_PASSWORD)->setText(QString::fromStdString(key));
  const std::string pdf = (dir_ / "printed.pdf").string();
  int offered = 0;
  WhenViewerRuns(*dialog, [&](CodeViewerWindow& viewer) {
    viewer.choosePrinter = [&](QPrinter& printer) {
      ++offered;
      EXPECT_EQ(printer.pageLayout().orientation(), QPageLayout::Landscape);
      printer.setOutputFormat(QPrinter::PdfFormat);
      printer.setOutputFileName(QString::fromStdString(pdf));
      return true;
    };
    QTest::keyClick(&viewer, Qt::Key_P, Qt::ControlModifier);
  });
  Control<QPushButton>(dialog.get(), IDC_GENERATE)->click();
  ASSERT_EQ(offered, 1);
  std::vector<testing::RenderedPage> pages;
  std::string error;
  ASSERT_TRUE(testing::RenderPdfPages(pdf, 150, &pages, &error)) << error;
  const std::string ssid = Control<QComboBox>(dialog.get(), IDC_NETWORK)->currentText().toStdString();
  const std::vector<std::string> expected = {"$$%^6002_10.0.0.5", "$$%^6004_" + ssid, "$$%^6005_" + key};
  ASSERT_EQ(pages.size(), expected.size());
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const testing::Decoded d = testing::DecodeCode128(pages[i].bitmap);
    ASSERT_TRUE(d.ok) << "page " << i + 1 << ": " << d.error;
    EXPECT_EQ(d.bytes, expected[i]) << "page " << i + 1;
  }
}

// A user who cancels the print dialog gets nothing printed and no message.
// A dialog in English prints its sheet in English.
TEST_F(QtDialogsTest, CtrlPInEnglishPrintsTheSheetInEnglish) {
  ASSERT_TRUE(UseDialogLanguage(DialogLanguage::kEnglish));
  struct Restore {
    ~Restore() { UseDialogLanguage(DialogLanguage::kChinese); }
  } restore;
  auto dialog = Open();
  const std::string pdf = (dir_ / "printed.pdf").string();
  WhenViewerRuns(*dialog, [&](CodeViewerWindow& viewer) {
    viewer.choosePrinter = [&](QPrinter& printer) {
      printer.setOutputFormat(QPrinter::PdfFormat);
      printer.setOutputFileName(QString::fromStdString(pdf));
      return true;
    };
    QTest::keyClick(&viewer, Qt::Key_P, Qt::ControlModifier);
  });
  Control<QPushButton>(dialog.get(), IDC_GENERATE)->click();
  std::string text, error;
  ASSERT_TRUE(testing::PdfText(pdf, &text, &error)) << error;
  for (const char* line : {"Code 1 of 3: IP setting code", "Code 3 of 3: Wi-Fi password setting code",
                           kSheetKeyWarningEnglish}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << " in:\n" << text;
  }
  EXPECT_FALSE(HasChinese(QString::fromStdString(text))) << text;
}

TEST_F(QtDialogsTest, CtrlPCancelledPrintsNothing) {
  auto dialog = Open();
  bool boxSeen = false;
  WhenViewerRuns(*dialog, [&](CodeViewerWindow& viewer) {
    viewer.choosePrinter = [](QPrinter&) { return false; };
    QTest::keyClick(&viewer, Qt::Key_P, Qt::ControlModifier);
    boxSeen = QApplication::activeModalWidget() != &viewer;
  });
  Control<QPushButton>(dialog.get(), IDC_GENERATE)->click();
  EXPECT_FALSE(boxSeen);
}

TEST_F(QtDialogsTest, GenerateWithoutAnAddressSaysSoInAPlainMessageBox) {
  std::ofstream(dir_ / "VR30WlanConfig.xml") << "<Root/>";
  auto dialog = Open();
  QString title, text;
  int buttons = 0;
  QMessageBox::Icon icon = QMessageBox::Critical;
  int viewers = 0, width = 0, titleWidth = 0;
  WhenViewerRuns(*dialog, [&](CodeViewerWindow&) { ++viewers; });
  QTimer::singleShot(0, dialog.get(), [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr) return;
    title = box->windowTitle();
    text = box->text();
    icon = box->icon();
    buttons = static_cast<int>(box->buttons().size());
    width = box->width();
    titleWidth = box->fontMetrics().horizontalAdvance(title);
    box->accept();
  });
  Control<QPushButton>(dialog.get(), IDC_GENERATE)->click();
  EXPECT_EQ(title.toStdString(), "WlanSetupTool");
  EXPECT_EQ(text.toStdString(), "请填写IP地址");
  EXPECT_EQ(icon, QMessageBox::NoIcon);
  EXPECT_EQ(buttons, 1);
  EXPECT_EQ(viewers, 0);
  // The short message leaves room for the whole title besides the title
  // bar's icon and buttons (about 40 pixels each).
  EXPECT_GE(width, titleWidth + 4 * 40) << "title " << titleWidth;
}

TEST_F(QtDialogsTest, StartAndStopTurnTheButtons) {
  std::deque<EventPresence> probes = {EventPresence::kAbsent, EventPresence::kAbsent,
                                      EventPresence::kPresent};
  int launches = 0, stops = 0;
  server_.probe = [&] {
    EventPresence p = probes.empty() ? EventPresence::kAbsent : probes.front();
    if (!probes.empty()) probes.pop_front();
    return p;
  };
  server_.launch = [&](const std::string&) { return ++launches, true; };
  server_.setExitEvent = [&] { ++stops; };
  auto dialog = Open();
  dialog->show();
  ASSERT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
  auto* start = Control<QPushButton>(dialog.get(), IDC_START);
  auto* stop = Control<QPushButton>(dialog.get(), IDC_STOP);
  QTest::mouseClick(start, Qt::LeftButton);
  EXPECT_EQ(launches, 1);
  EXPECT_FALSE(start->isEnabled());
  EXPECT_TRUE(stop->isEnabled());
  // The clicked button is disabled now: the focus is on the other, so that
  // Enter does not fall to the link.
  EXPECT_EQ(QApplication::focusWidget(), stop);
  QTest::mouseClick(stop, Qt::LeftButton);
  EXPECT_EQ(stops, 1);
  EXPECT_TRUE(start->isEnabled());
  EXPECT_FALSE(stop->isEnabled());
  EXPECT_EQ(QApplication::focusWidget(), start);
}

class UrlCatcher : public QObject {
  Q_OBJECT
 public:
  QList<QUrl> opened;
 public slots:
  void Open(const QUrl& url) { opened << url; }
};

TEST_F(QtDialogsTest, TheLinkOpensTheGuideAddressInTheBrowser) {
  qputenv("KEYFERRY_GUIDE_URL", "kftest://guide/setup");
  UrlCatcher catcher;
  QDesktopServices::setUrlHandler(QStringLiteral("kftest"), &catcher, "Open");
  auto dialog = Open();
  qunsetenv("KEYFERRY_GUIDE_URL");
  Control<QAbstractButton>(dialog.get(), IDC_LINK)->click();
  QDesktopServices::unsetUrlHandler(QStringLiteral("kftest"));
  ASSERT_EQ(catcher.opened.size(), 1);
  EXPECT_EQ(catcher.opened[0].toString().toStdString(), "kftest://guide/setup");

  // Without the variable, and with no page beside the program, the guide is
  // the page installed in ../share/keyferry from the program's directory:
  // found from where the program lies, never from where it was built.
  const QUrl fallback = GuideUrl();
  EXPECT_TRUE(fallback.isLocalFile());
  QDir prefix(QCoreApplication::applicationDirPath());
  prefix.cdUp();
  EXPECT_EQ(fallback.toLocalFile().toStdString(),
            prefix.absoluteFilePath(QStringLiteral("share/keyferry/setup-guide.html")).toStdString());
}

// Without anything to open it (no xdg-open on the search path), the link
// says where the guide is.
TEST_F(QtDialogsTest, TheLinkSaysWhereTheGuideIsWhenNothingOpensIt) {
  const QByteArray path = qgetenv("PATH");
  qputenv("PATH", QByteArray::fromStdString((dir_ / "nowhere").string()));
  qputenv("KEYFERRY_GUIDE_URL", "file:///opt/keyferry/setup-guide.md");
  auto dialog = Open();
  qunsetenv("KEYFERRY_GUIDE_URL");
  QString text;
  QTimer::singleShot(0, dialog.get(), [&] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      text = box->text();
      box->accept();
    }
  });
  Control<QAbstractButton>(dialog.get(), IDC_LINK)->click();
  qputenv("PATH", path);
  EXPECT_EQ(text.toStdString(), "无法打开操作指南，请手动打开：\n/opt/keyferry/setup-guide.md");
}

// In a data directory that others can enter, the key code is refused
// before the viewer opens, and the viewer offers the two codes that were
// made, each under its own caption.
TEST_F(QtDialogsTest, TheViewerOffersOnlyTheCodesThatWereMade) {
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  auto dialog = Open();
  std::vector<std::string> messages;
  // Watches for the refusal while Generate runs; a box is taken once.
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      messages.push_back(box->text().toStdString());
      box->accept();
    }
  });
  watch.start(10);
  std::size_t messagesWhenShown = 99;
  std::vector<std::string> captions;
  bool lastHasNext = true;
  WhenViewerRuns(*dialog, [&](CodeViewerWindow& viewer) {
    messagesWhenShown = messages.size();
    auto* caption = Control<QLabel>(&viewer, IDC_CODE_CAPTION);
    auto* next = Control<QPushButton>(&viewer, IDC_NEXT);
    captions.push_back(caption->text().toStdString());
    next->click();
    captions.push_back(caption->text().toStdString());
    lastHasNext = next->isEnabled();
  });
  Control<QPushButton>(dialog.get(), IDC_GENERATE)->click();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].rfind("WIFI密码设置码未生成：其他用户可以进入目录 ", 0), 0u) << messages[0];
  EXPECT_EQ(messagesWhenShown, 1u);
  EXPECT_EQ(captions, (std::vector<std::string>{"IP设置码", "wifi ssid 设置码"}));
  EXPECT_FALSE(lastHasNext);
  EXPECT_FALSE(fs::exists(KeyCode()));
}

TEST_F(QtDialogsTest, ASignalWhileTheViewerIsOpenEndsTheToolAndRemovesTheKeyCode) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    auto dialog = Open();
    std::string error;
    auto quit = QuitSignals::Install([&](int) { dialog->EndAll(); }, &error);
    ASSERT_TRUE(quit) << error;
    bool keyCodeWhileOpen = false, viewerClosed = false;
    dialog->onViewerOpen = [&](CodeViewerWindow& viewer) {
      QTimer::singleShot(10000, &viewer, &QDialog::reject);
      QTimer::singleShot(0, &viewer, [&] {
        keyCodeWhileOpen = fs::exists(KeyCode());
        raise(sig);
      });
      QObject::connect(&viewer, &QDialog::finished, [&] { viewerClosed = true; });
    };
    QTimer::singleShot(0, dialog.get(), [&] {
      Control<QPushButton>(dialog.get(), IDC_GENERATE)->click();
    });
    QTimer::singleShot(15000, dialog.get(), [&] { dialog->done(99); });
    EXPECT_EQ(dialog->exec(), QDialog::Rejected);
    EXPECT_TRUE(keyCodeWhileOpen);
    EXPECT_TRUE(viewerClosed);
    EXPECT_FALSE(fs::exists(KeyCode()));
  }
}

}  // namespace
}  // namespace keyferry

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "C.UTF-8");
  // A screen of a known size, so that the viewer's growth is the same everywhere.
  char tmpl[] = "/tmp/kf-qt-offscreen-XXXXXX.json";
  int fd = mkstemps(tmpl, 5);
  if (fd < 0) return 1;
  const std::string config = "{\"screens\":[{\"name\":\"test\",\"x\":0,\"y\":0,\"width\":" +
                             std::to_string(keyferry::kScreenWidth) +
                             ",\"height\":1080,\"logicalDpi\":96}]}";
  if (write(fd, config.data(), config.size()) != static_cast<ssize_t>(config.size())) return 1;
  close(fd);
  qputenv("QT_QPA_PLATFORM", QByteArray("offscreen:configfile=") + tmpl);
  QApplication app(argc, argv);
  unlink(tmpl);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

#include "qt_dialogs_test.moc"

#include "setup/ui/qt/setup_dialog_qt.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCoreApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <utility>

#include "setup/ui/qt/code_viewer_qt.h"
#include "setup/ui/qt/dialog_support.h"
#include "setup/ui/qt/guide_link.h"

namespace keyferry {
namespace {

constexpr QSize kDialogSize(199, 299);  // dialog units

// The empty second line stays out of the translation.
const char* const kInstructionLines[] = {
    QT_TRANSLATE_NOOP("SetupDialog", "操作步骤："),
    "",
    QT_TRANSLATE_NOOP("SetupDialog", "第一步：点击\"开始工作\""),
    QT_TRANSLATE_NOOP("SetupDialog", "第二步：填写IP地址和WIFI网络，生成设置码"),
    QT_TRANSLATE_NOOP("SetupDialog",
                      "第三步：进入KX57\"无线扫描\"配置界面，依次扫描IP设置码、WIFI SSID设置码、WIFI密码设置码"),
    QT_TRANSLATE_NOOP("SetupDialog", "第四步：KX57提示连接成功后，开始扫码，扫描数据会在电脑上当前输入位置显示"),
    QT_TRANSLATE_NOOP("SetupDialog", "第五步：想结束工作时，请点击\"停止工作\"，再退出程序"),
};

QString Q(const std::u16string& text) { return QString::fromStdU16String(text); }

QString Line(const char* text) {
  return *text == '\0' ? QString() : QCoreApplication::translate("SetupDialog", text);
}

QLabel* Static(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  return label;
}

}  // namespace

SetupDialogWindow::SetupDialogWindow(std::string dataDir, DiscoveryPorts discovery,
                                     ServerControlPorts server, QWidget* parent)
    : QDialog(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint),
      logic_(*this, std::move(dataDir), std::move(discovery), std::move(server)) {
  setWindowTitle(QString::fromStdString(InLanguage(Language(), kSetupDialogCaption)));
  BuildControls();
}

SetupDialogWindow::~SetupDialogWindow() = default;

void SetupDialogWindow::BuildControls() {
  // Created in the template's order, which Qt takes as the tab order.
  const DialogUnits units(font());
  QRect bounds;
  auto place = [&](QWidget* w, int x, int y, int cx, int cy) {
    bounds |= PlaceControl(w, units, x, y, cx, cy);
  };

  generate_ = new QPushButton(QCoreApplication::translate("SetupDialog", "生成设置码", "button"), this);
  SetControlId(generate_, IDC_GENERATE);
  place(generate_, 66, 118, 56, 18);
  place(Static(QCoreApplication::translate("SetupDialog", "1、IP地址："), this), 18, 29, 105, 8);

  address_ = new QComboBox(this);
  SetControlId(address_, IDC_ADDRESS);
  place(address_, 33, 42, 125, 43);
  QLabel* ssidLabel = Static(QCoreApplication::translate("SetupDialog", "SSID："), this);
  place(ssidLabel, 33, 76, 24, 8);

  network_ = new QComboBox(this);
  network_->setEditable(true);
  // As a plain drop-down combo: typing neither completes from the list nor
  // adds to it.
  network_->setCompleter(nullptr);
  network_->setInsertPolicy(QComboBox::NoInsert);
  network_->lineEdit()->installEventFilter(this);
  SetControlId(network_, IDC_NETWORK);
  place(network_, 60, 74, 97, 43);
  QLabel* passwordLabel = Static(QCoreApplication::translate("SetupDialog", "密码："), this);
  place(passwordLabel, 33, 92, 25, 8);

  password_ = new QLineEdit(this);
  password_->setEchoMode(QLineEdit::Password);
  password_->setMaxLength(static_cast<int>(kPasswordFieldUnits));
  SetControlId(password_, IDC_PASSWORD);
  place(password_, 60, 90, 97, 12);
  // A label longer than its template's room (a translation's) pushes the
  // fields beside it to the right; their right edges stay where they are.
  const int fieldsLeft =
      std::max(ssidLabel->geometry().right(), passwordLabel->geometry().right()) + 1 + units.X(2);
  for (QWidget* field : {static_cast<QWidget*>(network_), static_cast<QWidget*>(password_)}) {
    QRect r = field->geometry();
    if (r.left() < fieldsLeft) {
      r.setLeft(fieldsLeft);
      field->setGeometry(r);
    }
  }

  // The server buttons take the focus when clicked, but Tab passes them by.
  stop_ = new QPushButton(QCoreApplication::translate("SetupDialog", "停止工作"), this);
  SetControlId(stop_, IDC_STOP);
  place(stop_, 108, 163, 50, 22);
  start_ = new QPushButton(QCoreApplication::translate("SetupDialog", "开始工作"), this);
  SetControlId(start_, IDC_START);
  place(start_, 28, 163, 50, 22);
  for (QPushButton* b : {stop_, start_}) b->setFocusPolicy(Qt::ClickFocus);
  for (QPushButton* b : {generate_, stop_, start_}) {
    b->setAutoDefault(false);
    b->setDefault(false);
  }
  place(Static(QCoreApplication::translate("SetupDialog", "2、WIFI路由器："), this), 18, 62, 108, 8);

  auto* group = new QGroupBox(QCoreApplication::translate("SetupDialog", "生成设置码", "group box"), this);
  place(group, 9, 6, 171, 145);
  group->lower();  // a frame behind the fields, not a cover over them

  QStringList lines;
  for (const char* line : kInstructionLines) lines << Line(line);
  QLabel* instructions = Static(QString(), this);
  instructions->setText(lines.join(QLatin1Char('\n')));
  instructions->setWordWrap(true);
  instructions->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  const QRect text = PlaceControl(instructions, units, 5, 195, 192, 75);
  bounds |= text;

  auto* link = new GuideLink(QCoreApplication::translate("SetupDialog", "操作指南请进入官网下载"),
                             GuideUrl(), this);
  SetControlId(link, IDC_LINK);
  // Where the instruction text needs more lines than its template gave, the
  // link moves down with it.
  const int overflow = std::max(0, text.bottom() + 1 - units.Y(195 + 75));
  QRect linkRect = PlaceControl(link, units, 10, 279, 139, 7).translated(0, overflow);
  link->setGeometry(linkRect);
  bounds |= linkRect;

  connect(generate_, &QPushButton::clicked, this, [this] { logic_.OnBnClickedGenerate(); });
  connect(start_, &QPushButton::clicked, this, [this] { logic_.OnBnClickedStart(); });
  connect(stop_, &QPushButton::clicked, this, [this] { logic_.OnBnClickedStop(); });
  // `activated` is the user's pick in the list, not a selection the program sets.
  connect(network_, &QComboBox::activated, this, [this] { logic_.OnCbnSelchangeSsid(); });

  QSize size(units.X(kDialogSize.width()), units.Y(kDialogSize.height()));
  size = size.expandedTo(QSize(bounds.right() + units.X(5), bounds.bottom() + units.Y(5)));
  setFixedSize(size);
}

bool SetupDialogWindow::Init(std::string* error) {
  if (!logic_.OnInitDialog(error)) return false;
  generate_->setFocus();
  return true;
}

QComboBox* SetupDialogWindow::Combo(int id) const {
  return id == IDC_ADDRESS ? address_ : id == IDC_NETWORK ? network_ : nullptr;
}

void SetupDialogWindow::AddComboItem(int combo, const std::u16string& text, std::size_t data) {
  QComboBox* box = Combo(combo);
  if (box == nullptr) return;
  // Adding to an editable combo must not change what its field shows.
  const QString field = box->isEditable() ? box->currentText() : QString();
  const int before = box->currentIndex();
  box->addItem(Q(text), QVariant::fromValue<qulonglong>(data));
  if (box->currentIndex() != before) box->setCurrentIndex(before);
  if (box->isEditable()) box->setEditText(field);
}

void SetupDialogWindow::SetComboSelection(int combo, int item) {
  if (QComboBox* box = Combo(combo)) box->setCurrentIndex(item);
}

int SetupDialogWindow::ComboSelection(int combo) const {
  const QComboBox* box = Combo(combo);
  if (box == nullptr) return -1;
  const int item = box->currentIndex();
  // A text typed into the field that is not the selected item's is no
  // selection.
  if (item >= 0 && box->isEditable() && box->currentText() != box->itemText(item)) return -1;
  return item;
}

std::size_t SetupDialogWindow::ComboItemData(int combo, int item) const {
  const QComboBox* box = Combo(combo);
  if (box == nullptr) return 0;
  return static_cast<std::size_t>(box->itemData(item).toULongLong());
}

std::u16string SetupDialogWindow::ControlText(int control) const {
  if (control == IDC_NETWORK) return network_->currentText().toStdU16String();
  if (control == IDC_PASSWORD) return password_->text().toStdU16String();
  return {};
}

void SetupDialogWindow::SetControlText(int control, const std::u16string& text) {
  if (control == IDC_NETWORK) network_->setEditText(Q(text));
  if (control == IDC_PASSWORD) {
    password_->setText(Q(text));
    password_->setCursorPosition(0);  // shows the start of a long key, as typed
  }
}

void SetupDialogWindow::EnableControl(int control, bool enabled) {
  if (auto* w = findChild<QWidget*>(QString::number(control), Qt::FindDirectChildrenOnly)) {
    w->setEnabled(enabled);
  }
}

void SetupDialogWindow::SetFocus(int control) {
  if (auto* w = findChild<QWidget*>(QString::number(control), Qt::FindDirectChildrenOnly)) {
    w->setFocus(Qt::OtherFocusReason);
  }
}

void SetupDialogWindow::ShowMessage(const std::string& text) {
  if (ending_) return;
  ShowMessageBox(this, QString::fromStdString(text));
}

void SetupDialogWindow::ShowSettingCodes(const SettingCodeSet& codes) {
  if (ending_) return;
  CodeViewerWindow viewer(this, codes);
  if (onViewerOpen) onViewerOpen(viewer);
  viewer.Run();
}

void SetupDialogWindow::EndAll() {
  ending_ = true;
  // Each modal dialog returns from its own exec once the event loop runs
  // again; the innermost first, so the code that follows each (the key
  // code's removal after the viewer) runs before this dialog's exec returns.
  for (int depth = 0; depth < 16; ++depth) {  // bounded: a dialog that stays open stops the walk
    auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    if (dialog == nullptr || dialog == this) break;
    dialog->reject();
  }
  reject();
}

void SetupDialogWindow::keyPressEvent(QKeyEvent* event) {
  if (!HandleDialogKey(this, event)) QDialog::keyPressEvent(event);
}

bool SetupDialogWindow::eventFilter(QObject* watched, QEvent* event) {
  // The editable combo keeps Enter and Escape to itself; in a dialog they
  // end the dialog, unless the list is dropped down.
  if (watched == network_->lineEdit() && event->type() == QEvent::KeyPress &&
      !network_->view()->isVisible()) {
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter ||
        key->key() == Qt::Key_Escape) {
      return HandleDialogKey(this, key);
    }
  }
  return QDialog::eventFilter(watched, event);
}

}  // namespace keyferry

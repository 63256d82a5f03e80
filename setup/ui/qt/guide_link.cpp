/*
 * Finds the setup guide and offers it as an underlined link that behaves like a button. GuideUrl
 * settles where the guide is; a GuideLink keeps the address it was given and hands it to the
 * desktop when clicked, by mouse or keyboard.
 */
#include "setup/ui/qt/guide_link.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFocusRect>

#include "setup/ui/qt/dialog_support.h"

namespace keyferry {

// The environment variable wins and may hold a URL or a path. Otherwise the first existing file
// counts: beside the program, in the installed share directory, then in the source tree.
QUrl GuideUrl() {
  const QByteArray configured = qgetenv("KEYFERRY_GUIDE_URL");
  if (!configured.isEmpty()) return QUrl::fromUserInput(QString::fromUtf8(configured));
  const QString programDir = QCoreApplication::applicationDirPath();
  const QString candidates[] = {
      programDir + QStringLiteral("/setup-guide.md"),
      programDir + QStringLiteral("/../share/doc/keyferry/setup-guide.md"),
      QStringLiteral(KF_SOURCE_DIR "/docs/setup-guide.md"),
  };
  for (const QString& candidate : candidates) {
    if (QFileInfo::exists(candidate)) return QUrl::fromLocalFile(QDir::cleanPath(candidate));
  }
  // Returned though it does not exist, so the link always has a target and the click handler a
  // path to name.
  return QUrl::fromLocalFile(candidates[2]);
}

GuideLink::GuideLink(const QString& text, QUrl url, QWidget* parent)
    : QAbstractButton(parent), url_(std::move(url)) {
  setText(text);
  setCursor(Qt::PointingHandCursor);
  // Lets Tab reach the link; HandleDialogKey then clicks it on Enter like any focused button.
  setFocusPolicy(Qt::StrongFocus);
  setToolTip(QString());
  QFont underlined = font();
  underlined.setUnderline(true);
  setFont(underlined);
  connect(this, &QAbstractButton::clicked, this, [this] {
    if (QDesktopServices::openUrl(url_)) return;
    // Nothing opened it (no browser, no launcher such as xdg-open): the
    // user can still open it by hand.
    const QString where = url_.isLocalFile() ? url_.toLocalFile() : url_.toString();
    ShowMessageBox(window(),
                   QCoreApplication::translate("GuideLink", "无法打开操作指南，请手动打开：\n") + where);
  });
}

// The extra 4 pixels are the 2 that paintEvent leaves free on either side.
QSize GuideLink::sizeHint() const {
  return fontMetrics().size(Qt::TextSingleLine, text()) + QSize(4, 2);
}

void GuideLink::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setPen(palette().color(isDown() ? QPalette::LinkVisited : QPalette::Link));
  painter.drawText(rect().adjusted(2, 0, -2, 0), Qt::AlignLeft | Qt::AlignVCenter, text());
  // Painting replaces the base class's, so the focus mark has to be drawn here.
  if (hasFocus()) {
    QStyleOptionFocusRect option;
    option.initFrom(this);
    option.backgroundColor = palette().color(QPalette::Window);
    style()->drawPrimitive(QStyle::PE_FrameFocusRect, &option, &painter, this);
  }
}

}  // namespace keyferry

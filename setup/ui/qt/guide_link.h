// The link to the user's guide under the main dialog: a push button drawn
// as a hyperlink that opens its address in the desktop's browser. When
// nothing can open it, a message box says where the guide is.
#pragma once

#include <QAbstractButton>
#include <QUrl>

namespace keyferry {

// Where the guide is: $KEYFERRY_GUIDE_URL when set, else the page
// setup-guide.html next to the program (a build), or in ../share/keyferry
// from the program's directory (installed).
QUrl GuideUrl();

class GuideLink : public QAbstractButton {
 public:
  GuideLink(const QString& text, QUrl url, QWidget* parent = nullptr);
  const QUrl& url() const { return url_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QUrl url_;
};

}  // namespace keyferry

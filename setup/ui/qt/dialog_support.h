// What the two Qt dialogs share: their language, placing controls by dialog
// units, the keys that end a dialog, and the program's message box.
#pragma once

#include <QFont>
#include <QRect>
#include <QString>

#include "setup/ui/dialog_language.h"

class QDialog;
class QKeyEvent;
class QWidget;

namespace keyferry {

// The caption of every message box: the program file's name.
inline constexpr char kMessageBoxCaption[] = "WlanSetupTool";

// The views' own texts are Chinese in the source and go through Qt's
// translation (QCoreApplication::translate; English in keyferry_en.ts,
// built into the program). The language the views speak is the one of the
// translation in use: English while UseDialogLanguage installed it, else
// Chinese. GUI thread only.
DialogLanguage CurrentDialogLanguage();

// Makes the dialogs made from now on speak `language`: installs the
// English translation, or removes it for Chinese. False when the English
// translation cannot be loaded; the dialogs then stay Chinese.
bool UseDialogLanguage(DialogLanguage language);

// The user's interface language as Qt reads it from the environment
// (LANGUAGE, LC_ALL, LC_MESSAGES, LANG), as the dialogs' language.
DialogLanguage SystemDialogLanguage();

// Dialog units of a font: one horizontal unit is a quarter of the font's
// average character width (over the 52 Latin letters), one vertical unit an
// eighth of its height.
class DialogUnits {
 public:
  explicit DialogUnits(const QFont& font);
  int X(int units) const;
  int Y(int units) const;
  QRect Rect(int x, int y, int width, int height) const;

 private:
  int baseX_;  // pixels per 4 horizontal units
  int baseY_;  // pixels per 8 vertical units
};

// Places `control` at a rectangle given in dialog units, grown to the
// control's size hint where its text needs more room; returns the rectangle.
QRect PlaceControl(QWidget* control, const DialogUnits& units, int x, int y, int width, int height);

// Names a control by its number (objectName and the "controlId" property),
// so tests and accessibility tools can find it.
void SetControlId(QWidget* control, int id);

// The keys of a plain dialog without a default button: Enter clicks the
// focused button, or, when no button has the focus, ends the dialog like
// Escape and the close box. True when the key was taken.
bool HandleDialogKey(QDialog* dialog, QKeyEvent* event);

// A message box with one OK button, no icon and the program's name as title,
// at least as wide as TitleBarWidthFor that title.
void ShowMessageBox(QWidget* parent, const QString& text);

// The width a window needs for its whole title in the window manager's
// title bar, with the bar's icon and buttons: an estimate from the window's
// font, since the window manager's own font and buttons are not known.
int TitleBarWidthFor(const QWidget* window, const QString& title);

}  // namespace keyferry

// A printable sheet of setting codes: one A4 page per code, in the order the
// scanner takes them, each with its caption, the scanning hint and, on the
// key's page, the line that says the paper holds the network key. An imager
// reads a code off paper at 0.25 to 0.5 mm a module, so every code is drawn
// at the widest such module that lets it fit the page.
//
// The sheet is laid out once, here, as plain shapes in millimetres; each
// output draws those shapes and nothing else: the PDF writer below (over
// libharu, on both platforms), the Qt print path (QPrinter) and the Win32
// one (a GDI printer context). Portable and pure apart from the writer.
#pragma once

#include <string>
#include <vector>

#include "setup/codes/setting_codes.h"

namespace keyferry {

// The sheet's own words (UTF-8), in one place for translation.
inline constexpr char kSheetHint[] = "请使用KX57进入“无线扫描”配置界面，按顺序扫描设置码";
inline constexpr char kSheetKeyWarning[] = "此页印有无线网络的密码：设置完成后请销毁此页。";
inline constexpr char kSheetKeyWarningEnglish[] =
    "This page holds the Wi-Fi network key: destroy it once the scanner is set up.";

// A4 landscape: the longest code (a 63-character passphrase, 847 modules
// with its quiet zones) fits at 0.3 mm a module.
inline constexpr double kSheetPageWidthMm = 297.0;
inline constexpr double kSheetPageHeightMm = 210.0;
inline constexpr double kSheetMarginMm = 15.0;
// The module widths a sheet uses: whole dots of a 600 dpi printer, from
// 11/600 inch (0.47 mm) down to 6/600 inch (0.25 mm).
inline constexpr double kSheetWidestModuleMm = 11 * 25.4 / 600;
inline constexpr double kSheetNarrowestModuleMm = 6 * 25.4 / 600;

struct SheetCode {
  SettingCodeKind kind;
  std::string text;  // the code's bytes, as ComposeSettingCode made them
};

// A black rectangle, from the page's top-left corner, in millimetres.
struct SheetBar {
  double x, y, width, height;
};

struct SheetText {
  enum Font { kChinese, kLatin, kMonospace };
  double x, baseline;  // millimetres from the page's top-left corner
  double points;       // font size
  Font font;
  std::string utf8;    // kLatin and kMonospace: printable ASCII only
};

struct SheetPage {
  SettingCodeKind kind;
  double moduleMm = 0;  // the width of one module of its code
  double barsLeft = 0, barsTop = 0, barsWidth = 0, barsHeight = 0;  // the bars only
  std::vector<SheetBar> bars;
  std::vector<SheetText> texts;
};

// The words a sheet is printed with, in one language: the tool's own
// Chinese (ChineseSheetWords) or a translation of them, which the dialogs'
// catalogue gives (SheetWordsIn of dialog_language.h).
struct SheetWords {
  SheetText::Font font = SheetText::kChinese;  // of the step, caption and hint
  std::string stepBefore, stepOf, stepAfter;   // "第 " 1 " / " 3 " 个："
  std::string captions[3];                     // by SettingCodeKind
  std::string hint;
  // On the key's page: the warning, and (in kLatin) a second line, if any.
  std::string keyWarning, keyWarningLatin;
};
const SheetWords& ChineseSheetWords();

// One page per code, in the order given, in `words`. False with *error when
// a code does not fit the page even at the narrowest module (not for any
// value the fields allow).
bool LayOutCodeSheet(const std::vector<SheetCode>& codes, std::vector<SheetPage>* pages,
                     std::string* error, const SheetWords& words = ChineseSheetWords());

// Writes `pages` as a PDF at `path`, created with `mode` (0600 when a page
// holds the key) and seen only whole, as the bitmaps are. False with *error.
// Backend: code_sheet_pdf.cpp (libharu).
bool WriteCodeSheetPdf(const std::vector<SheetPage>& pages, const std::string& path, unsigned mode,
                       std::string* error);

}  // namespace keyferry

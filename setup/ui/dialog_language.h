// The language the setup tool's dialogs speak. Their texts are Chinese, the
// system's own, and stay so for a Chinese user and wherever no translation
// is at hand; every other user gets them in English.
//
// Two roads lead to the English words. The views' own texts (labels,
// buttons, the instructions) go through the toolkit's translation system
// where it has one (Qt's .ts/.qm on Linux; the Win32 views their own
// resources). The texts made here in the portable core (messages, captions,
// notices) come in both languages from this catalogue, so that every view
// shows the same words for them; a view tells the core its language.
#pragma once

#include <string>

#include "setup/codes/code_sheet.h"

namespace keyferry {

enum class DialogLanguage { kChinese, kEnglish };

// The dialogs' language for the user's interface language as the platform
// names it: a POSIX locale ("zh_CN.UTF-8", "de_DE@euro", "C") or a BCP 47
// tag ("zh-Hans-CN", "en-US"). Chinese for any Chinese, and for an empty
// name (nothing known: the fallback); English for every other.
DialogLanguage DialogLanguageFor(const std::string& uiLanguage);

// One of the core's dialog texts, given as its Chinese original (a message
// constant of setup_dialog.h, server_control.h or code_viewer.h, or a
// setting code's caption), in `language`. A text the catalogue does not
// hold comes back unchanged.
std::string InLanguage(DialogLanguage language, const std::string& chinese);

// The words of the printed sheet of setting codes in `language`.
SheetWords SheetWordsIn(DialogLanguage language);

// For the command line, which speaks English: a Chinese text of the
// system's own that it prints, followed by its English meaning in
// parentheses ("启动服务失败 (the server could not be started)").
std::string WithEnglishMeaning(const std::string& chinese);

}  // namespace keyferry

// The language of the Win32 dialogs, viewer and message boxes: the user's
// UI language (GetUserDefaultUILanguage). Chinese shows the tool's own
// texts, exactly as they are; any other language shows their English copy:
// the dialog templates of WlanSetupTool.rc in both languages, and for the
// texts the views are handed, the shared catalogue (dialog_language.h).
#pragma once

#include <windows.h>

#include <string>

#include "setup/ui/dialog_language.h"

namespace keyferry {

// True when the user's UI language is Chinese (of any region).
bool ChineseDialogs();

// The language of the templates to load: simplified Chinese or US English.
LANGID DialogTemplateLanguage();

// The template of dialog `id` in DialogTemplateLanguage(), else in
// Chinese; null when neither is there. Lives as long as the program.
const DLGTEMPLATE* DialogTemplate(int id);

// The language of the dialogs as the shared dialog logic knows it.
DialogLanguage Win32DialogLanguage();

// `chinese`, one of the tool's own texts, in the dialogs' language. A text
// without an English copy stays as it is.
std::string DialogWords(const std::string& chinese);

}  // namespace keyferry

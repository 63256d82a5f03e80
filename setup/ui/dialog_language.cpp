/*
 * Turns the dialogs' Chinese texts into English, using the Chinese text itself as the key into one
 * table. InLanguage replaces a text, WithEnglishMeaning appends the English to it, and
 * SheetWordsIn gathers the words of a printed sheet. A text the table lacks comes back in Chinese,
 * so a missing entry shows as untranslated rather than as an error. DialogLanguageFor picks the
 * language from a locale-like name.
 */
#include "setup/ui/dialog_language.h"

#include <cctype>
#include <vector>

#include "setup/codes/setting_codes.h"
#include "setup/ui/code_viewer.h"
#include "setup/ui/server_control.h"
#include "setup/ui/setup_dialog.h"

namespace keyferry {
namespace {

// The Chinese text must equal the constant a caller passes, byte for byte, or Find misses it.
struct Translation {
  std::string chinese;
  std::string english;
};

// The dialogs' texts in English; the command line takes the meaning of the
// few Chinese texts it prints from here too.
const std::vector<Translation>& Catalogue() {
  // Built on the first call and unchanged afterwards, so the pointers Find returns stay valid.
  static const std::vector<Translation> catalogue = [] {
    // The caption's version stays as the Chinese caption spells it.
    const std::string caption = kSetupDialogCaption;
    // A caption ending in "   v1.2" would hand on that whole tail, blanks included; without the
    // mark, the English caption gets no version.
    const std::size_t version = caption.find("   v");
    std::vector<Translation> t = {
        {caption, "KX57 Wireless Scan Setup Tool" +
                      (version == std::string::npos ? std::string() : caption.substr(version))},
        {kNoAddressMessage, "Please choose an IP address"},
        {kStartFailedMessage, "The server could not be started"},
        {kServerNotStartedMessage, "The server has not been started"},
        {kCodeViewerHint,
         "Tip: on the KX57, open the \"Wireless scan\" settings screen, then scan this "
         "setting code"},
        {kCodeMissingNotice,
         "The picture of this setting code cannot be opened. Close this window and generate "
         "the codes again"},
        {kCodeTooWideNotice,
         "The screen is too narrow to show this setting code whole at the size a scanner "
         "needs.\nPress Ctrl+P to print the setting codes, then scan the code on paper."},
        {kCodePrintFailed, "The setting codes cannot be printed: "},
        {kCodeNothingToPrint, "There is no setting code to print"},
        {kCodePrinterRefused, "The printer refused the print job"},
    };
    const char* const captions[] = {"IP setting code", "Wi-Fi SSID setting code",
                                    "Wi-Fi password setting code"};
    // Captions pair with kSettingCodes by position: a change of order there needs the same change
    // here.
    for (std::size_t i = 0; i < 3; ++i) t.push_back({kSettingCodes[i].caption, captions[i]});
    return t;
  }();
  return catalogue;
}

// Null when the text has no entry; callers then keep the Chinese.
const Translation* Find(const std::string& chinese) {
  for (const Translation& t : Catalogue()) {
    if (chinese == t.chinese) return &t;
  }
  return nullptr;
}

}  // namespace

DialogLanguage DialogLanguageFor(const std::string& uiLanguage) {
  if (uiLanguage.empty()) return DialogLanguage::kChinese;
  // The language is the part before the territory, script or charset.
  std::string language;
  // "zh_CN.UTF-8" stops at the underscore and gives "zh". "C" gives "c", and a name that starts
  // with no letter gives an empty language; both end as English.
  for (char c : uiLanguage) {
    if (!std::isalpha(static_cast<unsigned char>(c))) break;
    language += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return language == "zh" ? DialogLanguage::kChinese : DialogLanguage::kEnglish;
}

std::string InLanguage(DialogLanguage language, const std::string& chinese) {
  if (language == DialogLanguage::kChinese) return chinese;
  const Translation* t = Find(chinese);
  return t != nullptr ? t->english : chinese;
}

SheetWords SheetWordsIn(DialogLanguage language) {
  if (language == DialogLanguage::kChinese) return ChineseSheetWords();
  SheetWords words;
  words.font = SheetText::kLatin;
  words.stepBefore = "Code ";
  words.stepOf = " of ";
  words.stepAfter = ": ";
  for (const SettingCodeInfo& info : kSettingCodes) {
    // Stored by the kind's value, not by its place in kSettingCodes.
    words.captions[static_cast<std::size_t>(info.kind)] = InLanguage(language, info.caption);
  }
  words.hint =
      "On the KX57, open the \"Wireless scan\" settings screen, then scan the setting codes in "
      "this order";
  words.keyWarning = kSheetKeyWarningEnglish;
  return words;
}

std::string WithEnglishMeaning(const std::string& chinese) {
  const Translation* t = Find(chinese);
  if (t == nullptr) return chinese;
  // Inside the sentence, a message's first word loses its capital.
  std::string meaning = t->english;
  // The second letter tells a word from an abbreviation: "Please choose" becomes "please choose",
  // while "KX57" and "IP" keep their capitals.
  if (meaning.size() > 1 && std::islower(static_cast<unsigned char>(meaning[1]))) {
    meaning[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(meaning[0])));
  }
  return chinese + " (" + meaning + ")";
}

}  // namespace keyferry

/*
 * Fixes the dialogs' language once per process and answers every later question from that choice:
 * the templates to load, the shared logic's enum and the wording of texts. Texts are keyed by
 * their exact Chinese original, so changing one in the code without its key here loses the
 * English. DialogWords tries the small table first and then the shared catalogue.
 */
#include "setup/ui/win32/dialog_language_win32.h"

#include <map>

#include "setup/ui/dialog_language.h"

namespace keyferry {
namespace {

// The English of the texts only the Win32 views show; the rest are the
// shared dialog logic's (InLanguage).
const std::map<std::string, std::string>& EnglishWords() {
  static const std::map<std::string, std::string> words{
      {"本工具的文件目录无法使用，请检查后重试：\n", "The tool's folders cannot be used. Check them and try again:\n"},
      {"无法打开操作指南，请手动打开：\n", "The setup guide could not be opened. Open it yourself:\n"},
      {"本工具因意外错误而退出：", "WlanSetupTool stopped because of an unexpected error: "},
  };
  return words;
}

}  // namespace

bool ChineseDialogs() {
  static const bool chinese = PRIMARYLANGID(GetUserDefaultUILanguage()) == LANG_CHINESE;
  return chinese;
}

LANGID DialogTemplateLanguage() {
  return ChineseDialogs() ? MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_SIMPLIFIED)
                          : MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);
}

const DLGTEMPLATE* DialogTemplate(int id) {
  const HMODULE module = GetModuleHandleW(nullptr);
  HRSRC found = FindResourceExW(module, RT_DIALOG, MAKEINTRESOURCEW(id), DialogTemplateLanguage());
  if (found == nullptr) {
    // With a Chinese UI this repeats the lookup that just failed, and the result stays null.
    found = FindResourceExW(module, RT_DIALOG, MAKEINTRESOURCEW(id),
                            MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_SIMPLIFIED));
  }
  HGLOBAL loaded = found != nullptr ? LoadResource(module, found) : nullptr;
  // The pointer leads into the loaded module's own resource data, so callers must not free it.
  return loaded != nullptr ? static_cast<const DLGTEMPLATE*>(LockResource(loaded)) : nullptr;
}

DialogLanguage Win32DialogLanguage() {
  return ChineseDialogs() ? DialogLanguage::kChinese : DialogLanguage::kEnglish;
}

std::string DialogWords(const std::string& chinese) {
  if (ChineseDialogs()) return chinese;
  const auto& words = EnglishWords();
  const auto found = words.find(chinese);
  return found != words.end() ? found->second : InLanguage(DialogLanguage::kEnglish, chinese);
}

}  // namespace keyferry

// The locale chooses the character set of a POSIX program: the user runs
// the tool in another. Saved keys are protected with a key file.
#include "setup/ui/setup_notice.h"

namespace keyferry {

std::string CharsetAdviceText() { return "run the tool in a locale that has them, such as LC_ALL=C.UTF-8"; }

std::string CharsetAdviceDialogText(DialogLanguage language) {
  return language == DialogLanguage::kChinese ? "请在 UTF-8 语言环境下运行本工具"
                                              : "Please run the tool in a UTF-8 locale";
}

std::string SavedKeyLossText(const std::string& dir) {
  return "the protection key in " + dir + " was replaced or lost";
}

}  // namespace keyferry

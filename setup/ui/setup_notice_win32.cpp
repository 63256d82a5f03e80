// A Windows program's ANSI code page is the system's, chosen as the language
// for non-Unicode programs in the Region settings (and taking effect after
// a restart): no environment variable or command of the tool changes it.
// Saved keys are protected with DPAPI under the user's logon, so no file of
// the tool's holds their key.
#include "setup/ui/setup_notice.h"

namespace keyferry {

std::string CharsetAdviceText() {
  return "choose a language that has them as Windows' language for non-Unicode programs "
         "(Settings, Region, Administrative) and restart Windows";
}

std::string CharsetAdviceDialogText(DialogLanguage language) {
  if (language == DialogLanguage::kEnglish) {
    return "Please set Windows' language for non-Unicode programs (Region settings, "
           "Administrative) to a language that has these characters, restart the PC and try again";
  }
  return "请在“区域”设置的“管理”中将“非 Unicode 程序的语言”改为包含这些字符的语言，重启电脑后再试";
}

std::string SavedKeyLossText(const std::string&) {
  return "this Windows user's data protection no longer opens it, as after the user's password was "
         "reset or the settings file was made by another user";
}

}  // namespace keyferry

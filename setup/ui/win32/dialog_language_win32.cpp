#include "setup/ui/win32/dialog_language_win32.h"

#include <map>

#include "setup/codes/setting_codes.h"
#include "setup/ui/code_viewer.h"
#include "setup/ui/server_control.h"
#include "setup/ui/setup_dialog.h"

namespace keyferry {
namespace {

std::string N(std::size_t n) { return std::to_string(n); }

const char* EnglishField(SettingCodeKind kind) {
  switch (kind) {
    case SettingCodeKind::kServerAddress:
      return "The IP address";
    case SettingCodeKind::kSsid:
      return "The SSID";
    case SettingCodeKind::kNetworkKey:
      return "The password";
  }
  return "";
}

const char* EnglishCode(SettingCodeKind kind) {
  switch (kind) {
    case SettingCodeKind::kServerAddress:
      return "the IP setting code";
    case SettingCodeKind::kSsid:
      return "the Wi-Fi SSID setting code";
    case SettingCodeKind::kNetworkKey:
      return "the Wi-Fi password setting code";
  }
  return "";
}

constexpr char kCharsetAdvice[] =
    "In the Region settings, under Administrative, change the \"Language for non-Unicode "
    "programs\" to a language that has these characters, restart the PC and try again";

std::string EnglishNotice(const SetupNotice& n) {
  const std::string field = EnglishField(n.field);
  switch (n.kind) {
    case SetupNotice::kTooLong:
      return field + " is too long (" + N(n.size) + " bytes); a setting code holds at most " + N(n.limit) +
             " bytes. Please shorten it";
    case SetupNotice::kKeyTooManyCharacters:
      return "The password is too long (" + N(n.size) + " characters); it may have at most " + N(n.limit) +
             " characters. Please shorten it";
    case SetupNotice::kDoesNotFit:
      return field + " is too long for a setting code. Please shorten it";
    case SetupNotice::kNotInCharset:
      return field + " holds characters that the current character set (" + n.detail +
             ") cannot represent. " + kCharsetAdvice;
    case SetupNotice::kKeyDirOpen:
      return "The Wi-Fi password setting code was not generated: other users can open the folder " + n.path;
    case SetupNotice::kKeyCodeNotMade:
      return "The Wi-Fi password setting code was not generated: the folder " + n.path +
             " cannot be used. Please check the folder";
    case SetupNotice::kRenderFailed:
      if (!n.path.empty()) {
        return "Generating the setting codes failed: the folder " + n.path +
               " cannot be written to. Please check the folder's permissions";
      }
      return std::string("Generating the setting codes failed (") + EnglishCode(n.field) + ")";
    case SetupNotice::kKeyNotRemembered:
      return "The password was not saved: the encryption key in " + n.path +
             " cannot be used. You will need to enter the password again next time";
    case SetupNotice::kSavedKeyUnreadable:
      return "The saved password of \"" + n.ssid +
             "\" cannot be read (its encryption key was lost or replaced). Please enter the password again";
    case SetupNotice::kNoKnownKey:
      return "Please enter the password of \"" + n.ssid + "\"";
  }
  return "";
}

// The English of every fixed text the views show.
const std::map<std::string, std::string>& EnglishWords() {
  static const std::map<std::string, std::string> words{
      {kSetupDialogCaption, "KX57 Wireless Scan Setup Tool   v1.1.0"},
      {kNoAddressMessage, "Please fill in the IP address"},
      {kStartFailedMessage, "Starting the server failed"},
      {kServerNotStartedMessage, "The server has not been started"},
      {kCodeViewerHint, "Tip: open the KX57's \"Wireless scan\" configuration screen, then scan this setting code"},
      {kCodeMissingNotice,
       "The picture of this setting code cannot be opened. Close this window and generate the codes again"},
      {SettingCodeFor(SettingCodeKind::kServerAddress).caption, "IP setting code"},
      {SettingCodeFor(SettingCodeKind::kSsid).caption, "Wi-Fi SSID setting code"},
      {SettingCodeFor(SettingCodeKind::kNetworkKey).caption, "Wi-Fi password setting code"},
      {"本工具的文件目录无法使用，请检查后重试：\n", "This tool's folder cannot be used. Check it and try again:\n"},
      {"无法打开操作指南，请手动打开：\n", "The user guide cannot be opened. Please open it yourself:\n"},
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
    found = FindResourceExW(module, RT_DIALOG, MAKEINTRESOURCEW(id),
                            MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_SIMPLIFIED));
  }
  HGLOBAL loaded = found != nullptr ? LoadResource(module, found) : nullptr;
  return loaded != nullptr ? static_cast<const DLGTEMPLATE*>(LockResource(loaded)) : nullptr;
}

std::string DialogWords(const std::string& chinese) {
  if (ChineseDialogs()) return chinese;
  const auto& words = EnglishWords();
  const auto found = words.find(chinese);
  return found != words.end() ? found->second : chinese;
}

std::string DialogNoticeText(const SetupNotice& notice) {
  return ChineseDialogs() ? DialogText(notice) : EnglishNotice(notice);
}

}  // namespace keyferry

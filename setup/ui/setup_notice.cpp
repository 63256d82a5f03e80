#include "setup/ui/setup_notice.h"

namespace keyferry {
namespace {

// What the tool says when a code was not made; its messages begin with it
// word for word, in both languages.
constexpr char kRenderFailed[] = "生成设置码失败";

const char* EnglishField(SettingCodeKind kind) { return SettingCodeFor(kind).fieldName; }

// As the dialog's own labels name the fields.
const char* ChineseField(SettingCodeKind kind) {
  switch (kind) {
    case SettingCodeKind::kServerAddress:
      return "IP地址";
    case SettingCodeKind::kSsid:
      return "SSID";
    case SettingCodeKind::kNetworkKey:
      return "密码";
  }
  return "";
}

const char* ChineseCode(SettingCodeKind kind) {
  switch (kind) {
    case SettingCodeKind::kServerAddress:
      return "IP设置码";
    case SettingCodeKind::kSsid:
      return "WIFI SSID设置码";
    case SettingCodeKind::kNetworkKey:
      return "WIFI密码设置码";
  }
  return "";
}

std::string N(std::size_t n) { return std::to_string(n); }

}  // namespace

std::string CommandLineText(const SetupNotice& n) {
  const std::string field = EnglishField(n.field);
  switch (n.kind) {
    case SetupNotice::kTooLong:
      return "the " + field + " is " + N(n.size) + " bytes long; a setting code holds at most " +
             N(n.limit);
    case SetupNotice::kKeyTooManyCharacters:
      return "the network key has " + N(n.size) + " characters; a network key has at most " +
             N(n.limit);
    case SetupNotice::kDoesNotFit:
      return "the " + field + " is too long for a setting code: " + n.detail;
    case SetupNotice::kNotInCharset:
      return "the " + field + " holds characters that the locale's character set (" + n.detail +
             ") cannot hold; " + CharsetAdviceText();
    case SetupNotice::kKeyDirOpen:
      return "the network key code was not made: " + n.path + " can be entered by other users (mode " +
             n.detail + "); make it private with: chmod 700 " + n.path;
    case SetupNotice::kKeyCodeNotMade:
      return "the network key code was not made: " + n.detail;
    case SetupNotice::kRenderFailed:
      return std::string(kRenderFailed) + " (the " + field + " code): " +
             (n.detail.empty() ? "the barcode layer gave no reason" : n.detail);
    case SetupNotice::kKeyNotRemembered:
      return "the network key is not remembered: " + n.detail;
    case SetupNotice::kSavedKeyUnreadable:
      return "the saved key of network '" + n.ssid + "' can no longer be read (" + SavedKeyLossText(n.path) +
             "); enter it again with --password-stdin";
    case SetupNotice::kNoKnownKey:
      return "no key is known for network '" + n.ssid +
             "' (none stored, none saved); give it with --password-stdin";
  }
  return "";
}

std::string DialogText(const SetupNotice& n) {
  const std::string field = ChineseField(n.field);
  switch (n.kind) {
    case SetupNotice::kTooLong:
      return field + "太长（" + N(n.size) + "字节），设置码最多容纳" + N(n.limit) + "字节，请改短";
    case SetupNotice::kKeyTooManyCharacters:
      return "密码太长（" + N(n.size) + "个字符），最多" + N(n.limit) + "个字符，请改短";
    case SetupNotice::kDoesNotFit:
      return field + "太长，无法生成设置码，请改短";
    case SetupNotice::kNotInCharset:
      return field + "含有当前字符集（" + n.detail + "）无法表示的字符，" + CharsetAdviceDialogText();
    case SetupNotice::kKeyDirOpen:
      return "WIFI密码设置码未生成：其他用户可以进入目录 " + n.path + "\n请先执行 chmod 700 " + n.path;
    case SetupNotice::kKeyCodeNotMade:
      return "WIFI密码设置码未生成：无法使用目录 " + n.path + "，请检查该目录";
    case SetupNotice::kRenderFailed:
      if (!n.path.empty()) {
        return std::string(kRenderFailed) + "：无法写入目录 " + n.path + "，请检查该目录的权限";
      }
      return std::string(kRenderFailed) + "（" + ChineseCode(n.field) + "）";
    case SetupNotice::kKeyNotRemembered:
      return "密码未保存：无法使用 " + n.path + " 中的加密密钥文件，下次需重新输入密码";
    case SetupNotice::kSavedKeyUnreadable:
      return "已保存的“" + n.ssid + "”密码无法读取（加密密钥已丢失或更换），请重新输入密码";
    case SetupNotice::kNoKnownKey:
      return "请输入“" + n.ssid + "”的密码";
  }
  return "";
}

}  // namespace keyferry

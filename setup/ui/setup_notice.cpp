/*
 * Turns one SetupNotice into the sentence a person reads: CommandLineText gives the command line's
 * wording, DialogText the dialog's, in Chinese or English. Each function switches on the notice's
 * kind and fills a fixed sentence from its other members, so the kind decides what those members
 * mean: detail is a character set name in one case, and a file mode, an address kind or a failure
 * reason in others. No state is kept between calls, so their order doesn't matter. A change to one
 * kind's meaning has to be carried through all three switches.
 */
#include "setup/ui/setup_notice.h"

namespace keyferry {
namespace {

// What the tool says when a code was not made; its messages begin with it
// word for word, in both languages.
constexpr char kRenderFailed[] = "生成设置码失败";

std::string N(std::size_t n) { return std::to_string(n); }

// CommandLineText calls this before it looks at the notice's kind, so field must hold a valid
// SettingCodeKind even in notices whose sentence never mentions it.
const char* EnglishField(SettingCodeKind kind) { return SettingCodeFor(kind).fieldName; }

// As the dialog's own labels name the fields.
const char* ChineseField(SettingCodeKind kind) {
  // There is no default label, so a compiler that checks switches over enums can point out a kind
  // that has no case here.
  switch (kind) {
    case SettingCodeKind::kServerAddress:
      return "IP地址";
    case SettingCodeKind::kSsid:
      return "SSID";
    case SettingCodeKind::kNetworkKey:
      return "密码";
  }
  // Reached only by a value that matches no case; without it, control would run off the end of a
  // function that must return a value, which is undefined behaviour.
  return "";
}

// These words must read well after "The " in the middle of a sentence, hence the lower-case
// "password".
const char* EnglishDialogField(SettingCodeKind kind) {
  switch (kind) {
    case SettingCodeKind::kServerAddress:
      return "IP address";
    case SettingCodeKind::kSsid:
      return "SSID";
    case SettingCodeKind::kNetworkKey:
      return "password";
  }
  return "";
}

// Names the code rather than the field it carries; needed when a render failure has no folder to
// blame.
const char* EnglishCode(SettingCodeKind kind) {
  switch (kind) {
    case SettingCodeKind::kServerAddress:
      return "IP setting code";
    case SettingCodeKind::kSsid:
      return "Wi-Fi SSID setting code";
    case SettingCodeKind::kNetworkKey:
      return "Wi-Fi password setting code";
  }
  return "";
}

// The dialog's words for a user who does not read Chinese; they say what
// the Chinese ones say.
std::string EnglishDialogText(const SetupNotice& n) {
  // With field kSsid, size 40 and limit 30, kTooLong reads "The SSID is too long (40 bytes); a
  // setting code holds at most 30 bytes. Please shorten it".
  const std::string field = EnglishDialogField(n.field);
  switch (n.kind) {
    case SetupNotice::kTooLong:
      return "The " + field + " is too long (" + N(n.size) + " bytes); a setting code holds at most " +
             N(n.limit) + " bytes. Please shorten it";
    // Here size and limit count characters, while kTooLong counts bytes. The two differ once a
    // character takes several bytes: "é" is one character but two bytes in UTF-8.
    case SetupNotice::kKeyTooManyCharacters:
      return "The password is too long (" + N(n.size) + " characters); it may have at most " +
             N(n.limit) + " characters. Please shorten it";
    case SetupNotice::kDoesNotFit:
      return "The " + field + " is too long for a setting code. Please shorten it";
    case SetupNotice::kNotInCharset:
      return "The " + field + " holds characters that the current character set (" + n.detail +
             ") cannot represent. " + CharsetAdviceDialogText(DialogLanguage::kEnglish);
    case SetupNotice::kKeyDirOpen:
      return "The Wi-Fi password setting code was not made: other users can open the folder " +
             n.path + "\nPlease run chmod 700 " + n.path + " first";
    case SetupNotice::kKeyCodeNotMade:
      return "The Wi-Fi password setting code was not made: the folder " + n.path +
             " cannot be used. Please check it";
    case SetupNotice::kRenderFailed:
      // A non-empty path means that the folder could not be written, which concerns the codes as a
      // whole; an empty one means that a single code failed, and field says which. The reason in
      // detail appears only in the command line's text.
      if (!n.path.empty()) {
        return "The setting codes were not made: the folder " + n.path +
               " cannot be written to. Please check its permissions";
      }
      return std::string("The setting code was not made (") + EnglishCode(n.field) + ")";
    case SetupNotice::kKeyNotRemembered:
      return "The password was not saved: the key file in " + n.path +
             " cannot be used, so the password must be entered again next time";
    case SetupNotice::kSavedKeyUnreadable:
      return "The saved password of \"" + n.ssid +
             "\" cannot be read (its protection key was lost or replaced). Please enter the "
             "password again";
    case SetupNotice::kNoKnownKey:
      return "Please enter the password of \"" + n.ssid + "\"";
    case SetupNotice::kAddressUnreachable:
      return "The IP address " + n.value + " is " +
             (n.detail == "unspecified" ? "an unspecified" : "a " + n.detail) +
             " address, which the scanner cannot reach. Please choose this PC's address on the "
             "wireless network";
    // This limit is the SSID's own, whereas kTooLong reports what a setting code can hold.
    case SetupNotice::kSsidTooLong:
      return "The SSID is too long (" + N(n.size) + " bytes); an SSID has at most " + N(n.limit) +
             " bytes";
    case SetupNotice::kKeyBreaksRule:
      // The match is exact and in lower case; any other detail gets the WPA rule below.
      if (n.detail == "wep") {
        return "The password does not follow WEP's rule (" + N(n.size) +
               " bytes): it must have 5 or 13 characters, or 10 or 26 hex digits";
      }
      return "The password does not follow WPA's rule (" + N(n.size) +
             " bytes): it must have 8 to 63 characters, or exactly 64 hex digits";
    case SetupNotice::kScannerCannotJoin:
      return "The scanner cannot join \"" + n.ssid +
             "\": the network signs in by 802.1X (Enterprise). Please choose a network with a "
             "password";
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

// Whatever is not one of the three words is called a multicast address, so a new address kind
// needs its own line here. The English texts print the word itself and need only the right
// article.
const char* ChineseAddressKind(const std::string& kind) {
  if (kind == "unspecified") return "未指定地址";
  if (kind == "loopback") return "本机回环地址";
  if (kind == "broadcast") return "广播地址";
  return "组播地址";
}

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
      // The unqualified kRenderFailed is the Chinese phrase, not the enumerator in the case label.
      // It is wrapped in std::string because two character arrays can't be joined with +. An empty
      // detail gets a stock reason, so that the colon is never left with nothing after it.
      return std::string(kRenderFailed) + " (the " + field + " code was not made): " +
             (n.detail.empty() ? "the barcode layer gave no reason" : n.detail);
    case SetupNotice::kKeyNotRemembered:
      return "the network key is not remembered: " + n.detail;
    case SetupNotice::kSavedKeyUnreadable:
      // The path goes to SavedKeyLossText, which words the cause of the loss; the dialog's
      // versions give a fixed cause and leave the path out.
      return "the saved key of network '" + n.ssid + "' can no longer be read (" + SavedKeyLossText(n.path) +
             "); enter it again with --password-stdin";
    case SetupNotice::kNoKnownKey:
      return "no key is known for network '" + n.ssid +
             "' (none stored, none saved); give it with --password-stdin";
    case SetupNotice::kAddressUnreachable:
      return "the server address " + n.value + " is " +
             (n.detail == "unspecified" ? "an unspecified" : "a " + n.detail) +
             " address, which no scanner can reach; give an address of this PC on the scanner's "
             "network (--list shows them)";
    case SetupNotice::kSsidTooLong:
      // The byte count depends on the character set: three Chinese characters usually take 9 bytes
      // in UTF-8 but 6 in GBK, so the same SSID can pass in one locale and be too long in another.
      return "the SSID is " + N(n.size) + " bytes long in the locale's character set; an SSID has at "
             "most " + N(n.limit) + " bytes";
    case SetupNotice::kKeyBreaksRule:
      if (n.detail == "wep") {
        return "the network key is " + N(n.size) +
               " bytes long: a WEP key has 5 or 13 characters, or 10 or 26 hex digits";
      }
      return "the network key is " + N(n.size) +
             " bytes long: a WPA key has 8 to 63 characters (bytes in the locale's character set), "
             "or exactly 64 hex digits (0-9, a-f)";
    case SetupNotice::kScannerCannotJoin:
      return "network '" + n.ssid +
             "' signs in by 802.1X (WPA-Enterprise), which the scanner cannot do: it cannot join "
             "that network; choose a network with a key (WPA-Personal) or an open one";
  }
  // A kind without a case yields an empty message rather than an error.
  return "";
}

std::string DialogText(const SetupNotice& n, DialogLanguage language) {
  // English is the only language tested for; any other value falls through to the Chinese text.
  if (language == DialogLanguage::kEnglish) return EnglishDialogText(n);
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
      // The same choice as in the English text: the folder if there is a path, otherwise the one
      // code named by field.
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
    case SetupNotice::kAddressUnreachable:
      return "IP地址 " + n.value + " 是" + ChineseAddressKind(n.detail) +
             "，扫描枪无法连接，请选择本机在无线网络中的地址";
    case SetupNotice::kSsidTooLong:
      return "SSID太长（" + N(n.size) + "字节），SSID最多" + N(n.limit) + "字节";
    case SetupNotice::kKeyBreaksRule:
      if (n.detail == "wep") {
        return "密码不符合WEP的规则（" + N(n.size) + "字节）：须为5或13个字符，或10或26位十六进制数字";
      }
      return "密码不符合WPA的规则（" + N(n.size) + "字节）：须为8至63个字符，或恰好64位十六进制数字";
    case SetupNotice::kScannerCannotJoin:
      return "扫描枪无法加入“" + n.ssid + "”：该网络使用802.1X（企业级）认证，请选择使用密码的网络";
  }
  return "";
}

}  // namespace keyferry

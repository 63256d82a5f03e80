// The two wordings of every notice: the dialog's is Chinese throughout
// (apart from the names on its own controls and what it must quote: paths,
// modes, a command to run), the command line's English.
#include "setup/ui/setup_notice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>

namespace keyferry {
namespace {

// The runs of three or more ASCII letters in `text`.
std::set<std::string> LatinWords(const std::string& text) {
  // Collects whole runs, so "UTF-8" gives "UTF" and "SSID太长" gives "SSID": any byte that is no
  // letter, a UTF-8 byte of a Chinese character included, ends the run.
  std::set<std::string> words;
  std::string word;
  // The added blank ends a word that stands last in the text; without it that word would never be
  // inserted.
  for (char c : text + " ") {
    // Bytes of Chinese text are negative where char is signed, and isalpha is undefined for those,
    // hence the cast.
    if (std::isalpha(static_cast<unsigned char>(c))) {
      word += c;
      continue;
    }
    // Shorter runs are dropped, so the "IP" of "IP地址" and the "d" of "/d" need no entry among the
    // allowed words.
    if (word.size() >= 3) words.insert(word);
    word.clear();
  }
  return words;
}

TEST(SetupNotice, TheDialogSpeaksChineseAndTheCommandLineEnglish) {
  using K = SetupNotice::Kind;
  // The advice differs by platform, so it is taken from the backend; only the sentence around it
  // is pinned here.
  const std::string charsetDialog = "SSID含有当前字符集（the reason）无法表示的字符，" + CharsetAdviceDialogText();
  const std::string charsetCommandLine =
      "the SSID holds characters that the locale's character set (the reason) cannot hold; " + CharsetAdviceText();
  // One row for each kind. The expected texts are whole sentences, so a change of wording must be
  // made here too.
  const struct {
    K kind;
    std::string dialog;  // with the values below
    std::string commandLine;
  } cases[] = {
      {K::kTooLong, "SSID太长（300字节），设置码最多容纳246字节，请改短",
       "the SSID is 300 bytes long; a setting code holds at most 246"},
      {K::kKeyTooManyCharacters, "密码太长（300个字符），最多246个字符，请改短",
       "the network key has 300 characters; a network key has at most 246"},
      {K::kDoesNotFit, "SSID太长，无法生成设置码，请改短",
       "the SSID is too long for a setting code: the reason"},
      {K::kNotInCharset, charsetDialog, charsetCommandLine},
      {K::kKeyDirOpen, "WIFI密码设置码未生成：其他用户可以进入目录 /d\n请先执行 chmod 700 /d",
       "the network key code was not made: /d can be entered by other users (mode the reason); make "
       "it private with: chmod 700 /d"},
      {K::kKeyCodeNotMade, "WIFI密码设置码未生成：无法使用目录 /d，请检查该目录",
       "the network key code was not made: the reason"},
      {K::kRenderFailed, "生成设置码失败：无法写入目录 /d，请检查该目录的权限",
       "生成设置码失败 (the SSID code was not made): the reason"},
      {K::kKeyNotRemembered, "密码未保存：无法使用 /d 中的加密密钥文件，下次需重新输入密码",
       "the network key is not remembered: the reason"},
      {K::kSavedKeyUnreadable, "已保存的“Net”密码无法读取（加密密钥已丢失或更换），请重新输入密码",
       "the saved key of network 'Net' can no longer be read (" + SavedKeyLossText("/d") +
           "); enter it again with --password-stdin"},
      {K::kNoKnownKey, "请输入“Net”的密码",
       "no key is known for network 'Net' (none stored, none saved); give it with --password-stdin"},
      {K::kAddressUnreachable, "IP地址 10.0.0.1 是组播地址，扫描枪无法连接，请选择本机在无线网络中的地址",
       "the server address 10.0.0.1 is a the reason address, which no scanner can reach; give an "
       "address of this PC on the scanner's network (--list shows them)"},
      {K::kSsidTooLong, "SSID太长（300字节），SSID最多246字节",
       "the SSID is 300 bytes long in the locale's character set; an SSID has at most 246 bytes"},
      {K::kKeyBreaksRule, "密码不符合WPA的规则（300字节）：须为8至63个字符，或恰好64位十六进制数字",
       "the network key is 300 bytes long: a WPA key has 8 to 63 characters (bytes in the locale's "
       "character set), or exactly 64 hex digits (0-9, a-f)"},
      {K::kScannerCannotJoin, "扫描枪无法加入“Net”：该网络使用802.1X（企业级）认证，请选择使用密码的网络",
       "network 'Net' signs in by 802.1X (WPA-Enterprise), which the scanner cannot do: it cannot "
       "join that network; choose a network with a key (WPA-Personal) or an open one"},
  };
  // The dialog's own words that are not Chinese: its labels' and the
  // viewer's, the command it asks for, and the name of the Windows setting.
  const std::set<std::string> allowed = {"SSID", "WIFI", "UTF", "chmod", "Unicode", "WPA", "WEP"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.commandLine);
    SetupNotice n(c.kind);
    // Each row gets the same values, whether its kind uses them or not. The rows about the key
    // thus also show that their words do not follow `field`: kKeyTooManyCharacters speaks of the
    // password although the field is the SSID.
    n.field = SettingCodeKind::kSsid;
    n.size = 300;
    n.limit = 246;
    n.path = "/d";
    // Marks where a text quotes the detail. Two kinds choose their words by it, and this value
    // matches none of their names: the address row then reads as multicast in the dialog, and the
    // key rule row as WPA.
    n.detail = "the reason";
    n.ssid = "Net";
    n.value = "10.0.0.1";
    const std::string dialog = DialogText(n);
    EXPECT_EQ(dialog, c.dialog);
    EXPECT_EQ(CommandLineText(n), c.commandLine);
    // The quoted "the reason" and "Net" would count as English words. The path and the address may
    // stay, as neither has three letters in a row.
    n.detail = n.ssid = "";  // the dialog's own words alone
    for (const std::string& word : LatinWords(DialogText(n))) {
      EXPECT_TRUE(allowed.count(word)) << "English in the dialog: " << word;
    }
  }
  // Each kind of address in the dialog's words, and WEP's rule.
  const struct {
    const char* kind;
    const char* chinese;
  } addresses[] = {{"unspecified", "未指定地址"}, {"loopback", "本机回环地址"},
                   {"broadcast", "广播地址"}, {"multicast", "组播地址"}};
  for (const auto& a : addresses) {
    SetupNotice n(K::kAddressUnreachable);
    n.value = "1.2.3.4";
    n.detail = a.kind;
    EXPECT_NE(DialogText(n).find(a.chinese), std::string::npos) << a.kind;
    EXPECT_NE(CommandLineText(n).find(std::string(a.kind) + " address"), std::string::npos) << a.kind;
  }
  // Only the detail "wep" selects WEP's lengths. Seven bytes match none of them, and the size is
  // quoted as given.
  SetupNotice wep(K::kKeyBreaksRule);
  wep.size = 7;
  wep.detail = "wep";
  EXPECT_EQ(DialogText(wep), "密码不符合WEP的规则（7字节）：须为5或13个字符，或10或26位十六进制数字");
  EXPECT_EQ(CommandLineText(wep),
            "the network key is 7 bytes long: a WEP key has 5 or 13 characters, or 10 or 26 hex digits");

  // A code that failed for another reason than its directory.
  SetupNotice failed(K::kRenderFailed);
  // With no path the dialog names the code that failed instead of a directory to check. With no
  // detail the command line says that there was no reason, rather than ending after the colon.
  failed.field = SettingCodeKind::kNetworkKey;
  EXPECT_EQ(DialogText(failed), "生成设置码失败（WIFI密码设置码）");
  EXPECT_EQ(CommandLineText(failed), "生成设置码失败 (the network key code was not made): the barcode layer gave no reason");
}

// For a user who does not read Chinese the dialog says the same in English:
// no Chinese is left in it, and each notice names its field and what to do.
TEST(SetupNotice, TheDialogInEnglish) {
  using K = SetupNotice::Kind;
  // The rows are filled with the same values as in the Chinese test, less the address, which none
  // of these kinds quotes.
  const struct {
    K kind;
    std::string english;
  } cases[] = {
      {K::kTooLong, "The SSID is too long (300 bytes); a setting code holds at most 246 bytes. Please shorten it"},
      {K::kKeyTooManyCharacters,
       "The password is too long (300 characters); it may have at most 246 characters. Please shorten it"},
      {K::kDoesNotFit, "The SSID is too long for a setting code. Please shorten it"},
      {K::kNotInCharset, "The SSID holds characters that the current character set (the reason) cannot "
                         "represent. " + CharsetAdviceDialogText(DialogLanguage::kEnglish)},
      {K::kKeyDirOpen, "The Wi-Fi password setting code was not made: other users can open the folder /d\n"
                       "Please run chmod 700 /d first"},
      {K::kKeyCodeNotMade, "The Wi-Fi password setting code was not made: the folder /d cannot be used. "
                           "Please check it"},
      {K::kRenderFailed, "The setting codes were not made: the folder /d cannot be written to. Please "
                         "check its permissions"},
      {K::kKeyNotRemembered, "The password was not saved: the key file in /d cannot be used, so the "
                             "password must be entered again next time"},
      {K::kSavedKeyUnreadable, "The saved password of \"Net\" cannot be read (its protection key "
                               "was lost or replaced). Please enter the password again"},
      {K::kNoKnownKey, "Please enter the password of \"Net\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.english);
    SetupNotice n(c.kind);
    n.field = SettingCodeKind::kSsid;
    n.size = 300;
    n.limit = 246;
    n.path = "/d";
    n.detail = "the reason";
    n.ssid = "Net";
    EXPECT_EQ(DialogText(n, DialogLanguage::kEnglish), c.english);
    const std::string plain = DialogText(n, DialogLanguage::kEnglish);
    // UTF-8 writes every character beyond ASCII in bytes from 0x80 up, so a single Chinese
    // character or full-width mark left in fails this. Without the cast such bytes would be
    // negative where char is signed, and would pass.
    EXPECT_TRUE(std::all_of(plain.begin(), plain.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; }));
  }
  // Without a path the sentence is about one code, named in brackets; the row above, with a path,
  // speaks of the codes in general and of the folder.
  SetupNotice failed(K::kRenderFailed);
  failed.field = SettingCodeKind::kNetworkKey;
  EXPECT_EQ(DialogText(failed, DialogLanguage::kEnglish),
            "The setting code was not made (Wi-Fi password setting code)");
}

}  // namespace
}  // namespace keyferry

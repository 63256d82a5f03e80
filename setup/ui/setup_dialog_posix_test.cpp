// The dialog's behaviour where only POSIX can show it: a data directory
// that others can enter, and a locale whose character set the program
// chooses (the fixture: setup_dialog_testing.h).
#include "setup/ui/setup_dialog.h"

#include "setup/ui/setup_dialog_testing.h"

namespace keyferry {
namespace {

// A data directory that others can enter gets no key code: the dialog says
// so, in its own language and with what to do, before the viewer, which
// then offers only the codes that were made.
TEST_F(SetupDialogTest, KeyCodeRefusedInAnOpenDirectoryIsNotOffered) {
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  adapters_ = {Adapter(u"192.168.1.20")};
  networks_ = {Network(u"Home", u"h-key", true)};
  WriteSettings("<Root><ServerConfig><ServerIp>192.168.1.20</ServerIp></ServerConfig></Root>");
  auto dlg = Open();
  dlg->OnBnClickedGenerate();
  EXPECT_EQ(view_.messages, std::vector<std::string>{"WIFI密码设置码未生成：其他用户可以进入目录 " +
                                                     dir_.string() + "\n请先执行 chmod 700 " +
                                                     dir_.string()});
  ASSERT_EQ(view_.shown.size(), 1u);
  EXPECT_EQ(view_.messagesBeforeShown[0], 1u);
  EXPECT_EQ(view_.shown[0].files,
            (std::vector<std::string>{File("KX57ServerIpSetting.bmp"), File("KX57WlanSSIDSetting.bmp")}));
  EXPECT_EQ(view_.shown[0].captions, (std::vector<std::string>{"IP设置码", "wifi ssid 设置码"}));
  EXPECT_FALSE(fs::exists(dir_ / "KX57WlanPasswdSetting.bmp"));
}

// Under a locale whose character set lacks the SSID's characters, nothing
// is made with "?" in their place.
TEST_F(SetupDialogTest, AValueTheLocaleCannotHoldIsRefused) {
  adapters_ = {Adapter(u"192.168.1.20")};
  networks_ = {Network(u"\u529e\u516c\u5ba4", u"k", true)};  // 办公室
  WriteSettings("<Root><ServerConfig><ServerIp>192.168.1.20</ServerIp></ServerConfig></Root>");
  auto dlg = Open();
  std::setlocale(LC_ALL, "C");
  dlg->OnBnClickedGenerate();
  std::setlocale(LC_ALL, "C.UTF-8");
  EXPECT_EQ(view_.messages, std::vector<std::string>{
                                "SSID含有当前字符集（ANSI_X3.4-1968）无法表示的字符，请在 UTF-8 语言环境下运行本工具"});
  EXPECT_TRUE(view_.shown.empty());
  EXPECT_FALSE(fs::exists(dir_ / "KX57ServerIpSetting.bmp"));
}

}  // namespace
}  // namespace keyferry

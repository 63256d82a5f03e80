// The key code's mode, each field's check against the locale's character
// set, and the codes read back with zxing-cpp, an independent reader: where
// only POSIX (and the Linux build's reader) can show them (the fixture:
// setup_cli_testing.h).
#include "setup/ui/setup_cli.h"

#include <sys/stat.h>

#include "common/text_testing_posix.h"
#include "setup/codes/code_reader_for_tests.h"
#include "setup/codes/code_sheet_testing.h"
#include "setup/codes/settings_file.h"
#include "setup/ui/setup_cli_testing.h"

namespace keyferry {
namespace {

class SetupCliPosix : public SetupCli {
 protected:
  // The bytes the bitmap's code holds, or why it cannot be read.
  std::string CodeIn(const char* file) {
    const testing::Decoded d = testing::DecodeCode128File((dir_ / file).string());
    return d.ok ? d.bytes : "unreadable: " + d.error;
  }
};

// 60 characters that the key field takes, but whose bytes in UTF-8 make a
// bar code too wide for a screen.
TEST_F(SetupCliPosix, AKeyWithinTheFieldButTooWideForACodeIsRefused) {
  std::string key;
  for (int i = 0; i < 60; ++i) key += "\xe5\xaf\x86";
  Outcome o = Run({"--generate", "--ip", "10.0.0.1", "--ssid", "x", "--password-stdin"}, key + "\n");
  EXPECT_EQ(o.status, 2);
  EXPECT_NE(o.err.find("the network key is too long for a setting code: "), std::string::npos) << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_FALSE(fs::exists(dir_ / "KX57ServerIpSetting.bmp"));
}

// --sheet: the same codes as the bitmaps, in scanning order, read back off
// the page as a 150 dpi printer raster; the file is the owner's alone when
// it holds the key.
TEST_F(SetupCliPosix, TheSheetHoldsTheCodesInScanningOrder) {
  const std::string key(63, 'q');
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    std::vector<std::string> codes;
    unsigned mode;
  } cases[] = {
      {"all three, the longest passphrase",
       {"--generate", "--ip", "192.168.1.20", "--ssid", "Office", "--password-stdin"},
       key + "\n",
       {"$$%^6002_192.168.1.20", "$$%^6004_Office", "$$%^6005_" + key},
       0600},
      {"the address alone", {"--generate", "--ip", "10.1.2.3"}, "", {"$$%^6002_10.1.2.3"}, 0644},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sheet = (dir_ / "codes.pdf").string();
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--sheet", sheet});
    Outcome o = Run(args, c.input);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.err.find("ready to print in " + sheet), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("destroy the paper") != std::string::npos, c.mode == 0600) << o.err;
    struct stat st;
    ASSERT_EQ(stat(sheet.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.mode);
    std::vector<testing::RenderedPage> pages;
    std::string error;
    ASSERT_TRUE(testing::RenderPdfPages(sheet, 150, &pages, &error)) << error;
    ASSERT_EQ(pages.size(), c.codes.size());
    for (std::size_t i = 0; i < pages.size(); ++i) {
      const testing::Decoded d = testing::DecodeCode128(pages[i].bitmap);
      ASSERT_TRUE(d.ok) << "page " << i + 1 << ": " << d.error;
      EXPECT_EQ(d.bytes, c.codes[i]) << "page " << i + 1;
    }
    fs::remove(sheet);
  }
}

TEST_F(SetupCliPosix, ASheetThatCannotBeWrittenFailsWithTheReason) {
  Outcome o = Run({"--generate", "--ip", "10.0.0.5", "--sheet", (dir_ / "no" / "codes.pdf").string()});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("--sheet: the sheet was not written: "), std::string::npos) << o.err;
  EXPECT_EQ(Run({"--list", "--sheet", "x.pdf"}).status, 2);
  // A directory (--sheet ~/Desktop) is named as such, before any code is made.
  Outcome dir = Run({"--generate", "--ip", "10.0.0.5", "--sheet", dir_.string()});
  EXPECT_EQ(dir.status, 2);
  EXPECT_NE(dir.err.find("--sheet: " + dir_.string() + " is a directory"), std::string::npos) << dir.err;
  EXPECT_EQ(dir.out, "");
  EXPECT_NE(Run({"--generate", "--ip", "10.0.0.5", "--sheet="}).err.find("--sheet needs a file name"),
            std::string::npos);
}

TEST_F(SetupCliPosix, TheKeyCodeIsReadableByItsOwnerOnly) {
  Outcome o = Run({"--generate", "--ip", "10.0.0.5", "--ssid", "Office", "--password-stdin"}, "office-key\n");
  ASSERT_EQ(o.status, 0) << o.err;
  struct stat st;
  ASSERT_EQ(stat(KeyCode().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SetupCliPosix, AChoiceThatCannotBeSavedFailsWithTheReason) {
  const fs::path settings = dir_ / "VR30WlanConfig.xml";
  CreateDefaultWlanConfig(settings.string());
  const std::string before = ReadFile(settings);
  ASSERT_EQ(chmod(settings.c_str(), 0400), 0);
  Outcome o = Run({"--generate", "--ip", "10.0.0.5"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, (dir_ / "KX57ServerIpSetting.bmp").string() + "\n") << "the code itself was made";
  EXPECT_EQ(o.err, "WlanSetupTool: the settings were not saved: " + settings.string() +
                       " is read-only; it is left as it is (make it writable to save)\n");
  EXPECT_EQ(ReadFile(settings), before);
}

// A saved key is found also when the merge does not offer its network (the
// PC has other stored networks), and a later run without a key on standard
// input neither renders an empty key code nor forgets the key.
TEST_F(SetupCliPosix, GenerateForAHiddenSavedNetworkUsesItsSavedKey) {
  ASSERT_EQ(Run({"--generate", "--ip", "192.168.1.20", "--ssid", "Office", "--password-stdin"},
                "office-key\n")
                .status,
            0);
  Outcome o = Run({"--generate", "--ip", "192.168.1.20", "--ssid", "Office"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(CodeIn("KX57WlanPasswdSetting.bmp"), "$$%^6005_office-key");
  networks_.clear();
  EXPECT_NE(Run({"--list", "--show-keys"}).out.find("key office-key\n"), std::string::npos);
}

TEST_F(SetupCliPosix, GenerateWithoutAKnownKeyNamesTheNetwork) {
  const std::string before = (CreateDefaultWlanConfig((dir_ / "VR30WlanConfig.xml").string()), Settings());
  Outcome o = Run({"--generate", "--ip", "192.168.1.20", "--ssid", "Nowhere"});
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err,
            "WlanSetupTool: no key is known for network 'Nowhere' (none stored, none saved); give it "
            "with --password-stdin\n");
  EXPECT_EQ(o.out, "");
  EXPECT_FALSE(fs::exists(dir_ / "KX57ServerIpSetting.bmp"));
  EXPECT_EQ(Settings(), before);

  // An open network has no key to know: its key code is the empty one.
  WlanNetworkEntry cafe;
  cafe.ssid = u"Cafe";
  cafe.authentication = u"open";
  cafe.encryption = u"none";
  networks_.push_back(cafe);
  o = Run({"--generate", "--ip", "192.168.1.20", "--ssid", "Cafe"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(CodeIn("KX57WlanPasswdSetting.bmp"), "$$%^6005_");
}

// A key is taken whole or not at all: what would be cut or mended on the
// way is refused, and nothing is made or saved.
TEST_F(SetupCliPosix, AKeyOnStandardInputThatWouldNotArriveAsGivenIsRefused) {
  const struct {
    const char* name;
    std::string input;
    const char* message;
  } cases[] = {
      {"NUL byte", std::string("sec\0ret\n", 8), "the network key on standard input holds a NUL byte"},
      {"invalid UTF-8", "caf\xe9\n", "is not valid text in the locale's character set (UTF-8)"},
      {"cut sequence", "key\xe7\xbd\n", "is not valid text in the locale's character set (UTF-8)"},
      {"empty line", "\n", "the network key on standard input is empty"},
      {"nothing", "", "standard input holds no network key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = Run({"--generate", "--ip", "192.168.1.20", "--ssid", "Lab", "--password-stdin"}, c.input);
    EXPECT_EQ(o.status, 2);
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    EXPECT_FALSE(fs::exists(dir_ / "KX57WlanSSIDSetting.bmp"));
  }
  EXPECT_EQ(Settings().find("Lab"), std::string::npos);
  // Without a line end the whole input is the key.
  ASSERT_EQ(Run({"--generate", "--ip", "192.168.1.20", "--ssid", "Lab", "--password-stdin"}, "lab k\xc3\xa9y").status, 0);
  EXPECT_EQ(CodeIn("KX57WlanPasswdSetting.bmp"), "$$%^6005_lab k\xc3\xa9y");
}

// In the C locale the character set is ASCII: Chinese cannot be read from
// the command line nor written into a code, and neither becomes "?".
TEST_F(SetupCliPosix, TextTheLocaleCannotHoldIsRefusedNamingTheField) {
  std::setlocale(LC_ALL, "C");
  Outcome ssid = Run({"--generate", "--ip", "192.168.1.20", "--ssid", "\xe5\x8a\x9e\xe5\x85\xac", "--password-stdin"},
                     "key\n");
  EXPECT_EQ(ssid.status, 2);
  EXPECT_NE(ssid.err.find("WlanSetupTool: --ssid: "), std::string::npos) << ssid.err;
  EXPECT_NE(ssid.err.find("is not valid text in the locale's character set (ANSI_X3.4-1968)"),
            std::string::npos)
      << ssid.err;
  Outcome key = Run({"--generate", "--ip", "192.168.1.20", "--ssid", "Net", "--password-stdin"},
                    "\xe5\xaf\x86\n");
  EXPECT_EQ(key.status, 2);
  EXPECT_NE(key.err.find("--password-stdin: the network key on standard input is not valid text"),
            std::string::npos)
      << key.err;
  // A stored key the locale cannot hold.
  networks_[0].key = u"\u5bc6\u94a5";
  Outcome stored = Run({"--generate", "--ip", "192.168.1.20", "--ssid", "HomeNet"});
  EXPECT_EQ(stored.status, 2);
  EXPECT_EQ(stored.err,
            "WlanSetupTool: the network key holds characters that the locale's character set "
            "(ANSI_X3.4-1968) cannot hold; run the tool in a locale that has them, such as "
            "LC_ALL=C.UTF-8\n");
  std::setlocale(LC_ALL, "C.UTF-8");
  EXPECT_FALSE(fs::exists(dir_ / "KX57ServerIpSetting.bmp"));
  EXPECT_EQ(Settings().find("\xef\xbf\xbd"), std::string::npos) << "no U+FFFD saved";
}

// Under a GBK locale the SSID is read, rendered and listed in GBK.
TEST_F(SetupCliPosix, GbkLocaleReadsRendersAndListsGbk) {
  testing::GbkLocale gbk;
  if (!gbk.ok()) GTEST_SKIP() << gbk.why();
  const std::string office = "\xb0\xec\xb9\xab";  // 办公 in GBK
  networks_.clear();
  Outcome o = Run({"--generate", "--ip", "192.168.1.20", "--ssid", office, "--password-stdin"},
                  "\xc3\xdc\xc2\xeb\xc3\xdc\xc2\xeb\n");  // 密码密码, 8 bytes
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(testing::Hex(CodeIn("KX57WlanSSIDSetting.bmp")), testing::Hex("$$%^6004_" + office));
  EXPECT_EQ(testing::Hex(CodeIn("KX57WlanPasswdSetting.bmp")),
            testing::Hex(std::string("$$%^6005_\xc3\xdc\xc2\xeb\xc3\xdc\xc2\xeb")));
  // The settings file holds UTF-8, as XML does.
  EXPECT_NE(Settings().find("ssid=\"\xe5\x8a\x9e\xe5\x85\xac\""), std::string::npos) << Settings();
  Outcome list = Run({"--list", "--show-keys"});
  EXPECT_NE(list.out.find("  " + office + "\n      authentication -  encryption -  key \xc3\xdc\xc2\xeb\xc3\xdc\xc2\xeb\n"),
            std::string::npos)
      << testing::Hex(list.out);
  Outcome again = Run({"--generate", "--ip", "192.168.1.20", "--ssid", office});
  EXPECT_EQ(again.status, 0) << again.err;
}

}  // namespace
}  // namespace keyferry

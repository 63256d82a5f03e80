// The setting codes where only POSIX and the Linux build show them: the
// bitmaps' modes, the locale's character set chosen by the program, and
// every code read back with zxing-cpp, an independent reader (the fixture:
// setting_codes_testing.h).
#include "setup/codes/setting_codes.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "setup/codes/barcode.h"
#include "setup/codes/setting_codes_testing.h"
#include "setup/codes/code_reader_for_tests.h"
#include "common/text_testing_posix.h"

namespace keyferry {
namespace {

using testing::DecodeCode128File;
using testing::Hex;

using testing::CtypeLocale;

// The mask keeps the permission, set-id and sticky bits and drops the file type. A failed stat
// gives 0, which the tests use to mean that no file exists.
unsigned ModeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Composition alone is under test here, so the barcode layer is not involved. Values of 246 bytes
// pass, although rendering refuses a symbol that wide.
TEST(ComposeSettingCodeTest, Utf8Locale) {
  // The conversion follows the locale in force when ComposeSettingCode runs, so the locale must be
  // set before the first case. The expected bytes below hold for UTF-8 only.
  CtypeLocale locale("C.UTF-8");
  ASSERT_TRUE(locale.ok());
  using K = SettingCodeKind;
  struct Case {
    const char* name;
    K kind;
    std::u16string value;
    std::string text;  // empty: refused with `error`
    std::string error;
  };
  // The limits count converted bytes, not UTF-16 units: 82 characters of three bytes make exactly
  // 246 and pass, while 83 make 249 and are refused. The longest address gives 8 + 1 + 54 = 63
  // bytes, and the longest SSID or key 8 + 1 + 246 = 255, one short of the scanner's buffers. The
  // zero-unit case passes its length, 5, explicitly, since a plain literal would end at the zero
  // before the function saw it.
  const Case cases[] = {
      {"the address example", K::kServerAddress, u"192.168.1.20", "$$%^6002_192.168.1.20", ""},
      {"empty key", K::kNetworkKey, u"", "$$%^6005_", ""},
      {"empty SSID", K::kSsid, u"", "$$%^6004_", ""},
      {"underscore in SSID", K::kSsid, u"my_net", "$$%^6004_my_net", ""},
      {"$ and % passed on", K::kNetworkKey, u"$$%^6002_%s%n$", "$$%^6005_$$%^6002_%s%n$", ""},
      {"Chinese SSID", K::kSsid, u"\u529e\u516c\u5ba4",
       "$$%^6004_\xe5\x8a\x9e\xe5\x85\xac\xe5\xae\xa4", ""},
      {"emoji key", K::kNetworkKey, u"\xd83d\xde00", "$$%^6005_\xf0\x9f\x98\x80", ""},
      {"cut at a zero unit", K::kSsid, std::u16string(u"ab\0cd", 5), "$$%^6004_ab", ""},
      {"longest address", K::kServerAddress, Repeat(u"1", 54), "$$%^6002_" + Repeat("1", 54), ""},
      {"longest SSID", K::kSsid, Repeat(u"s", 246), "$$%^6004_" + Repeat("s", 246), ""},
      {"longest key", K::kNetworkKey, Repeat(u"k", 246), "$$%^6005_" + Repeat("k", 246), ""},
      {"longest SSID in Chinese", K::kSsid, Repeat(u"\u7f51", 82),
       "$$%^6004_" + Repeat("\xe7\xbd\x91", 82), ""},
      {"address one byte over", K::kServerAddress, Repeat(u"1", 55), "",
       "the server address is 55 bytes long; a setting code holds at most 54"},
      {"SSID one byte over", K::kSsid, Repeat(u"s", 247), "",
       "the SSID is 247 bytes long; a setting code holds at most 246"},
      {"SSID of 250 bytes", K::kSsid, Repeat(u"s", 250), "",
       "the SSID is 250 bytes long; a setting code holds at most 246"},
      {"key one byte over", K::kNetworkKey, Repeat(u"k", 247), "",
       "the network key is 247 bytes long; a setting code holds at most 246"},
      {"Chinese SSID counted in bytes", K::kSsid, Repeat(u"\u7f51", 83), "",
       "the SSID is 249 bytes long; a setting code holds at most 246"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The marker shows whether a refusal wrote to the output: ComposeSettingCode assigns *text
    // only after both checks have passed.
    std::string text = "untouched", error;
    const bool ok = ComposeSettingCode(c.kind, c.value, &text, &error);
    // The error column also decides the expected result, so a row with an empty error must
    // succeed.
    EXPECT_EQ(ok, c.error.empty());
    if (ok) {
      EXPECT_EQ(Hex(text), Hex(c.text));
    } else {
      EXPECT_EQ(error, c.error);
      EXPECT_EQ(text, "untouched");
    }
  }
  std::string text, error;
  ASSERT_TRUE(ComposeSettingCode(K::kServerAddress, u"192.168.1.20", &text, &error));
  // 8 prefix bytes, the underscore and 12 address characters.
  EXPECT_EQ(text.size(), 21u);
  ASSERT_TRUE(ComposeSettingCode(K::kNetworkKey, u"", &text, &error));
  // An empty value still makes a code: the prefix and the underscore, 8 + 1 bytes.
  EXPECT_EQ(text.size(), 9u);
}

// The "C" locale's character set is ASCII: a value it cannot hold is
// refused, naming the field, rather than made with "?" in its place.
TEST(ComposeSettingCodeTest, AsciiLocale) {
  CtypeLocale locale("C");
  ASSERT_TRUE(locale.ok());
  std::string text, error;
  EXPECT_FALSE(ComposeSettingCode(SettingCodeKind::kSsid, u"my\u7f51net", &text, &error));
  // ANSI_X3.4-1968 is glibc's name for the character set of the "C" locale. The exact comparison
  // depends on it, so a C library that names the set otherwise would fail here.
  EXPECT_EQ(error, "the SSID holds characters that the locale's character set (ANSI_X3.4-1968) cannot hold");
  EXPECT_FALSE(ComposeSettingCode(SettingCodeKind::kNetworkKey, u"caf\u00e9", &text, &error));
  // Searching backwards from position 0 can match only at the start, so this tests the beginning
  // of the message and leaves the character set's name out.
  EXPECT_EQ(error.rfind("the network key holds characters", 0), 0u) << error;
  ASSERT_TRUE(ComposeSettingCode(SettingCodeKind::kSsid, u"my_net", &text, &error));
  EXPECT_EQ(text, "$$%^6004_my_net");
}


TEST_F(SettingCodeFilesTest, RenderReadsBack) {
  const std::string path = codesDir_ + "/code.bmp";
  // RenderSettingCode does not initialise the barcode layer itself; the fixture's SetUp has
  // already run InitBCDll. The last argument is left at its default, so the value is also drawn as
  // text.
  ASSERT_EQ(RenderSettingCode(path, "$$%^6002_192.168.1.20", 0644, Reporter()), 1);
  EXPECT_EQ(DecodeCode128File(path).bytes, "$$%^6002_192.168.1.20");
  EXPECT_EQ(ModeOf(path), 0644u);
  EXPECT_TRUE(messages_.empty());
}



// What the scanner reads from each code the maker writes, byte for byte.
TEST_F(SettingCodeFilesTest, MakerCodesReadBack) {
  CtypeLocale locale("C.UTF-8");
  ASSERT_TRUE(locale.ok());
  using K = SettingCodeKind;
  struct Case {
    const char* name;
    K kind;
    std::u16string value;
    std::string bytes;
  };
  // These values must pass the width limit as well as the byte limit, so the 246-byte ones are
  // absent. The sizes are the largest that Wi-Fi allows: a passphrase of 63 characters, a raw key
  // of 64 hex digits (16 x 4) and an SSID of 32 bytes, here eight times a three-byte character and
  // a letter.
  const Case cases[] = {
      {"the address example", K::kServerAddress, u"192.168.1.20", "$$%^6002_192.168.1.20"},
      {"empty key", K::kNetworkKey, u"", "$$%^6005_"},
      {"underscores", K::kSsid, u"my_net_5G", "$$%^6004_my_net_5G"},
      {"punctuation key", K::kNetworkKey, u"p@ss w0rd!$%^&*_-+=;:'\",.<>/?",
       "$$%^6005_p@ss w0rd!$%^&*_-+=;:'\",.<>/?"},
      {"bytes above 0x80", K::kSsid, u"Caf\u00e9 \u529e\u516c",
       "$$%^6004_Caf\xc3\xa9 \xe5\x8a\x9e\xe5\x85\xac"},
      {"longest address", K::kServerAddress, Repeat(u"1", 54), "$$%^6002_" + Repeat("1", 54)},
      {"a 63-character passphrase", K::kNetworkKey, Repeat(u"k", 63), "$$%^6005_" + Repeat("k", 63)},
      {"a 64-digit hex key", K::kNetworkKey, Repeat(u"0123456789abcdef", 4),
       "$$%^6005_" + Repeat("0123456789abcdef", 4)},
      {"a 32-byte SSID in Chinese and letters", K::kSsid, Repeat(u"\u4e2da", 8),
       "$$%^6004_" + Repeat("\xe4\xb8\xad" "a", 8)},
  };
  SettingCodeMaker maker(codesDir_, keyDir_, Reporter());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture collects messages over the whole test, so they are cleared for the check below
    // to see this case's alone.
    messages_.clear();
    AdapterEntry entry;
    entry.ipAddress = c.value;
    bool made = false;
    switch (c.kind) {
      case K::kServerAddress: made = maker.MakeIpSettingCode(entry); break;
      case K::kSsid: made = maker.MakeSsidSettingCode(&c.value); break;
      case K::kNetworkKey: made = maker.MakePasswdSettingCode(&c.value); break;
    }
    // A render failure reports one fixed message whatever the cause, so the barcode layer's own
    // error is printed beside it.
    ASSERT_TRUE(made) << (messages_.empty() ? "" : messages_.front()) << " / " << BCLastError();
    EXPECT_TRUE(messages_.empty());
    // The file name depends on the kind alone, so a later case of the same kind replaces this
    // bitmap. It has to be read before the next round.
    const testing::Decoded decoded = DecodeCode128File(maker.PathOf(c.kind));
    ASSERT_TRUE(decoded.ok) << decoded.error;
    EXPECT_EQ(Hex(decoded.bytes), Hex(c.bytes));
  }
}

// Under a GBK locale the codes carry GBK bytes, two a Chinese character:
// an SSID of 16 of them is 32 bytes, all read back as they are.
TEST_F(SettingCodeFilesTest, GbkLocaleCodesReadBack) {
  testing::GbkLocale locale;
  ASSERT_TRUE(locale.ok()) << "zh_CN.GBK could not be compiled (package locales)";
  struct Case {
    const char* name;
    SettingCodeKind kind;
    std::u16string value;
    std::string bytes;
  };
  // Eight times two characters of two bytes is 32 bytes; in UTF-8 the same SSID would take 48. The
  // bytes in a code therefore change with the locale it was made under.
  const Case cases[] = {
      {"16 Chinese characters", SettingCodeKind::kSsid, Repeat(u"\u529e\u516c", 8),
       "$$%^6004_" + Repeat("\xb0\xec\xb9\xab", 8)},
      {"Chinese and letters", SettingCodeKind::kSsid, u"\u529e\u516c-Office-5G",
       "$$%^6004_\xb0\xec\xb9\xab-Office-5G"},
      {"a Chinese key", SettingCodeKind::kNetworkKey, u"\u5bc6\u7801pass1234",
       "$$%^6005_\xc3\xdc\xc2\xebpass1234"},
  };
  SettingCodeMaker maker(codesDir_, keyDir_, Reporter());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text, error;
    ASSERT_TRUE(ComposeSettingCode(c.kind, c.value, &text, &error)) << error;
    // Checking the composed bytes first separates the causes: a mismatch here lies in the
    // conversion, one after decoding in the rendering or the reading.
    EXPECT_EQ(Hex(text), Hex(c.bytes));
    // Every kind other than the SSID is taken for a key, so a server address row would need a
    // branch of its own.
    const bool made = c.kind == SettingCodeKind::kSsid ? maker.MakeSsidSettingCode(&c.value)
                                                       : maker.MakePasswdSettingCode(&c.value);
    ASSERT_TRUE(made) << (messages_.empty() ? "" : messages_.front());
    const testing::Decoded decoded = DecodeCode128File(maker.PathOf(c.kind));
    ASSERT_TRUE(decoded.ok) << decoded.error;
    EXPECT_EQ(Hex(decoded.bytes), Hex(c.bytes));
  }
}

// A character the locale lacks makes no code, and says why.
TEST_F(SettingCodeFilesTest, UnrepresentableCharacterIsRefused) {
  CtypeLocale locale("C");
  ASSERT_TRUE(locale.ok());
  SettingCodeMaker maker(codesDir_, keyDir_, Reporter());
  const std::u16string ssid = u"my\u7f51";
  EXPECT_FALSE(maker.MakeSsidSettingCode(&ssid));
  // Make returns as soon as composition fails, so the general render message does not follow the
  // specific one.
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_NE(messages_[0].find("the SSID holds characters"), std::string::npos) << messages_[0];
  EXPECT_EQ(ModeOf(maker.PathOf(SettingCodeKind::kSsid)), 0u) << "no file";
}

// One generate round: the three codes, the key's private and without text,
// then the key's code removed while the others stay.
TEST_F(SettingCodeFilesTest, GenerateRoundAndKeyRemoval) {
  SettingCodeMaker maker(codesDir_, keyDir_, Reporter());
  AdapterEntry entry;
  entry.ipAddress = u"192.168.1.20";
  const std::u16string ssid = u"my_net";
  ASSERT_TRUE(maker.MakeIpSettingCode(entry));
  ASSERT_TRUE(maker.MakeSsidSettingCode(&ssid));
  // A null key is encoded as an empty value, whereas a null SSID makes no code.
  ASSERT_TRUE(maker.MakePasswdSettingCode(nullptr)) << "a missing key counts as empty";
  EXPECT_TRUE(messages_.empty());

  const std::string ip = maker.PathOf(SettingCodeKind::kServerAddress);
  const std::string ssidPath = maker.PathOf(SettingCodeKind::kSsid);
  const std::string key = maker.PathOf(SettingCodeKind::kNetworkKey);
  // Files sorts the names, so the expected list must be in alphabetical order. Comparing the whole
  // list also shows that no temporary file was left behind.
  EXPECT_EQ(Files(codesDir_),
            (std::vector<std::string>{"KX57ServerIpSetting.bmp", "KX57WlanSSIDSetting.bmp"}));
  EXPECT_EQ(Files(keyDir_), std::vector<std::string>{"KX57WlanPasswdSetting.bmp"});
  EXPECT_EQ(ModeOf(ip), 0644u);
  EXPECT_EQ(ModeOf(ssidPath), 0644u);
  EXPECT_EQ(ModeOf(key), 0600u);
  // Hiding the text affects the picture only; the bars still carry the full code.
  EXPECT_EQ(DecodeCode128File(key).bytes, "$$%^6005_");

  testing::Bitmap bmp;
  std::string error;
  ASSERT_TRUE(testing::ReadBitmap(key, &bmp, &error)) << error;
  // Equal heights mean that the bars fill the whole picture. The address bitmap below is the
  // counterpart, where the text makes the picture higher than its bars.
  EXPECT_EQ(bmp.height, testing::BarHeight(bmp)) << "no text under the key's bars";
  ASSERT_TRUE(testing::ReadBitmap(ip, &bmp, &error)) << error;
  EXPECT_GT(bmp.height, testing::BarHeight(bmp)) << "the address is written under its bars";

  maker.RemovePasswdSettingCode();
  EXPECT_TRUE(Files(keyDir_).empty());
  EXPECT_EQ(Files(codesDir_),
            (std::vector<std::string>{"KX57ServerIpSetting.bmp", "KX57WlanSSIDSetting.bmp"}));
  maker.RemovePasswdSettingCode();  // already gone: nothing happens, nothing is said
  EXPECT_TRUE(messages_.empty());
}


// A value too long for its code is refused with the composition's message,
// nothing is rendered, and the file of an earlier round stays.
TEST_F(SettingCodeFilesTest, OverlongValuesRefused) {
  CtypeLocale locale("C.UTF-8");
  ASSERT_TRUE(locale.ok());
  SettingCodeMaker maker(codesDir_, keyDir_, Reporter());
  const std::u16string ssid = u"earlier";
  ASSERT_TRUE(maker.MakeSsidSettingCode(&ssid));

  AdapterEntry entry;
  entry.ipAddress = Repeat(u"1", 55);
  // 84 characters of three bytes are 252 bytes, over the limit although the count of units is far
  // below it.
  const std::u16string longSsid = Repeat(u"\u7f51", 84);
  const std::u16string longKey = Repeat(u"k", 247);
  EXPECT_FALSE(maker.MakeIpSettingCode(entry));
  EXPECT_FALSE(maker.MakeSsidSettingCode(&longSsid));
  EXPECT_FALSE(maker.MakePasswdSettingCode(&longKey));
  // Comparing the whole list checks the order too, and that each refusal reports exactly once.
  EXPECT_EQ(messages_, (std::vector<std::string>{
                           "the server address is 55 bytes long; a setting code holds at most 54",
                           "the SSID is 252 bytes long; a setting code holds at most 246",
                           "the network key is 247 bytes long; a setting code holds at most 246",
                       }));
  EXPECT_EQ(Files(codesDir_), std::vector<std::string>{"KX57WlanSSIDSetting.bmp"});
  EXPECT_TRUE(Files(keyDir_).empty());
  // The name in the listing would not show an overwritten file, so the content is read back as
  // well.
  EXPECT_EQ(DecodeCode128File(maker.PathOf(SettingCodeKind::kSsid)).bytes, "$$%^6004_earlier");
}


}  // namespace
}  // namespace keyferry

namespace keyferry {
namespace {

// CheckSettingCode runs InitBCDll itself and writes no file, so this test needs no fixture.
TEST(CheckSettingCodeTest, RefusesWhatTheBarcodeCannotHold) {
  CtypeLocale locale("C.UTF-8");
  ASSERT_TRUE(locale.ok());
  // The 40-character key is 120 bytes, well under 246, yet fails on width: Code 128 spends 11
  // modules on a symbol, so those bytes alone need at least 1320 modules against the 1200 allowed.
  // The 247-byte SSID is stopped earlier, by ComposeSettingCode, and so gets the message about
  // bytes.
  const struct {
    SettingCodeKind kind;
    std::u16string value;
    bool fits;
    const char* error;
  } cases[] = {
      {SettingCodeKind::kServerAddress, u"192.168.1.20", true, ""},
      {SettingCodeKind::kNetworkKey, u"", true, ""},
      {SettingCodeKind::kNetworkKey, std::u16string(63, u'k'), true, ""},
      {SettingCodeKind::kNetworkKey, std::u16string(64, u'f'), true, ""},
      {SettingCodeKind::kSsid, std::u16string(32, u'\u00e9'), true, ""},
      {SettingCodeKind::kNetworkKey, std::u16string(40, u'\u5bc6'), false,
       "the network key is too long for a setting code: its bar code would be 1936 modules wide; "
       "at most 1200 can be scanned off a screen"},
      {SettingCodeKind::kSsid, std::u16string(247, u's'), false,
       "the SSID is 247 bytes long; a setting code holds at most 246"},
  };
  for (const auto& c : cases) {
    // The rows have no names; their lengths all differ, so the length identifies the failing one.
    SCOPED_TRACE(c.value.size());
    std::string error;
    EXPECT_EQ(CheckSettingCode(c.kind, c.value, &error), c.fits);
    // On success the error must still be empty, as CheckSettingCode writes to it only when it
    // refuses.
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
}  // namespace keyferry

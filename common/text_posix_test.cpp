// The POSIX backend of the ANSI conversions: the locale's character set.
#include <clocale>
#include <string>

#include <gtest/gtest.h>

#include "common/text.h"
#include "common/text_testing_posix.h"

namespace keyferry {
namespace {

using testing::CtypeLocale;
using testing::GbkLocale;
using testing::Hex;

TEST(AnsiTextTest, Utf8Locale) {
  CtypeLocale locale("C.UTF-8");
  ASSERT_TRUE(locale.ok()) << "C.UTF-8 is missing";
  struct Case {
    const char* name;
    std::u16string wide;
    std::string ansi;
  };
  const Case cases[] = {
      {"empty", u"", ""},
      {"ascii", u"$$%^6004_my_net", "$$%^6004_my_net"},
      {"chinese", u"\u8bbe\u7f6e\u7801", "\xe8\xae\xbe\xe7\xbd\xae\xe7\xa0\x81"},
      {"emoji", u"\xd83d\xde00", "\xf0\x9f\x98\x80"},
      {"latin-1", u"Caf\u00e9", "Caf\xc3\xa9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Hex(WideToAnsi(c.wide)), Hex(c.ansi));
    EXPECT_EQ(Hex(AnsiToWide(c.ansi)), Hex(c.wide));
  }
}

// What no character set can hold comes out as "?" per character; what
// follows is still converted.
TEST(AnsiTextTest, Utf8LocaleUnconvertible) {
  CtypeLocale locale("C.UTF-8");
  ASSERT_TRUE(locale.ok()) << "C.UTF-8 is missing";
  EXPECT_EQ(WideToAnsi(u"a\xd83dz"), "a?z");
  EXPECT_EQ(WideToAnsi(u"a\xde00z"), "a?z");
  EXPECT_EQ(WideToAnsi(u"ab\xd83d"), "ab?");
  // Bytes that are not UTF-8 come back as U+FFFD.
  EXPECT_EQ(Hex(AnsiToWide("a\xffz")), Hex(std::u16string(u"a\xfffdz")));
}

TEST(AnsiTextTest, AsciiLocale) {
  for (const char* name : {"C", "POSIX"}) {
    SCOPED_TRACE(name);
    CtypeLocale locale(name);
    ASSERT_TRUE(locale.ok());
    struct Case {
      const char* name;
      std::u16string wide;
      std::string ansi;
    };
    const Case cases[] = {
        {"empty", u"", ""},
        {"ascii", u"$$%^6002_192.168.1.20", "$$%^6002_192.168.1.20"},
        {"control and del", u"\x01\t\x7f", "\x01\t\x7f"},
        {"one chinese", u"my\u7f51", "my?"},
        {"several", u"\u8bbe\u7f6e\u7801_x", "???_x"},
        {"emoji is one character", u"a\xd83d\xde00z", "a?z"},
        {"latin-1", u"Caf\u00e9", "Caf?"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(Hex(WideToAnsi(c.wide)), Hex(c.ansi));
    }
    EXPECT_EQ(Hex(AnsiToWide("ok\x80!")), Hex(std::u16string(u"ok\xfffd!")));
    EXPECT_EQ(Hex(AnsiToWide("plain")), Hex(std::u16string(u"plain")));
  }
}

// Both stop at the first zero, as the C strings they stand in for.
TEST(AnsiTextTest, StopAtZero) {
  CtypeLocale locale("C.UTF-8");
  ASSERT_TRUE(locale.ok());
  EXPECT_EQ(WideToAnsi(std::u16string(u"ab\0cd", 5)), "ab");
  EXPECT_EQ(AnsiToWide(std::string("ab\0cd", 5)), u"ab");
  EXPECT_EQ(WideToAnsi(std::u16string(u"\0x", 2)), "");
  EXPECT_EQ(AnsiToWide(std::string("\0x", 2)), u"");
}

// The strict conversions refuse where the others substitute: a value that
// must arrive as typed is either converted whole or not at all.
TEST(AnsiTextTest, StrictConversionsRefuseWhatTheyCannotConvert) {
  struct Case {
    const char* locale;
    const char* name;
    std::u16string wide;
    std::string ansi;
    bool wideOk, ansiOk;  // TryWideToAnsi(wide), TryAnsiToWide(ansi)
  };
  const Case cases[] = {
      {"C.UTF-8", "chinese", u"\u8bbe\u7f6e\u7801", "\xe8\xae\xbe\xe7\xbd\xae\xe7\xa0\x81", true, true},
      {"C.UTF-8", "emoji", u"a\xd83d\xde00", "a\xf0\x9f\x98\x80", true, true},
      {"C.UTF-8", "empty", u"", "", true, true},
      {"C.UTF-8", "lone high surrogate / bad byte", u"a\xd83dz", "a\xffz", false, false},
      {"C.UTF-8", "lone low surrogate / cut sequence", u"a\xde00", "a\xe8\xae", false, false},
      {"C.UTF-8", "lone surrogate last / overlong", u"ok\xd800", "\xc0\xaf", false, false},
      {"C.UTF-8", "zero inside", std::u16string(u"a\0b", 3), std::string("a\0b", 3), false, false},
      {"C", "ascii", u"$$%^6004_my_net", "$$%^6004_my_net", true, true},
      {"C", "chinese in ascii / utf-8 bytes in ascii", u"my\u7f51", "my\xe7\xbd\x91", false, false},
      {"C", "latin-1 in ascii", u"Caf\u00e9", "Caf\xe9", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.locale) + ": " + c.name);
    CtypeLocale locale(c.locale);
    ASSERT_TRUE(locale.ok());
    std::string ansi;
    std::u16string wide;
    ASSERT_EQ(TryWideToAnsi(c.wide, &ansi), c.wideOk);
    if (c.wideOk) {
      EXPECT_EQ(Hex(ansi), Hex(c.ansi));
    }
    ASSERT_EQ(TryAnsiToWide(c.ansi, &wide), c.ansiOk);
    if (c.ansiOk) {
      EXPECT_EQ(Hex(wide), Hex(c.wide));
    }
  }
}

TEST(AnsiTextTest, GbkLocale) {
  GbkLocale locale;
  if (!locale.ok()) GTEST_SKIP() << locale.why();
  EXPECT_EQ(LocaleCharsetName(), "GBK");
  std::string ansi;
  std::u16string wide;
  ASSERT_TRUE(TryWideToAnsi(u"\u7f51x", &ansi));  // 网
  EXPECT_EQ(Hex(ansi), Hex(std::string("\xcd\xf8x")));
  ASSERT_TRUE(TryAnsiToWide("\xcd\xf8x", &wide));
  EXPECT_EQ(Hex(wide), Hex(std::u16string(u"\u7f51x")));
  // GBK has no emoji, and a lead byte needs its trail byte.
  EXPECT_FALSE(TryWideToAnsi(u"\xd83d\xde00", &ansi));
  EXPECT_FALSE(TryAnsiToWide("\xcd", &wide));
  EXPECT_EQ(WideToAnsi(u"a\xd83d\xde00"), "a?");
}

// On Linux arguments and output are in the locale's character set, as
// main gets its argv and the terminal shows bytes.
TEST(AnsiTextTest, ArgumentsAndOutputInTheLocalesCharacterSet) {
  GbkLocale locale;
  if (!locale.ok()) GTEST_SKIP() << locale.why();
  std::u16string wide;
  ASSERT_TRUE(TryArgumentToWide("\xcd\xf8x", &wide));  // 网x in GBK
  EXPECT_EQ(Hex(wide), Hex(std::u16string(u"\u7f51x")));
  EXPECT_FALSE(TryArgumentToWide("\xcd", &wide));
  EXPECT_EQ(Hex(TextForOutput("\xe7\xbd\x91x \xf0\x9f\x98\x80")), Hex(std::string("\xcd\xf8x ?")));
}

// Long text passes through the growing output buffer intact.
TEST(AnsiTextTest, LongText) {
  CtypeLocale locale("C.UTF-8");
  ASSERT_TRUE(locale.ok());
  std::u16string wide;
  std::string ansi;
  for (int i = 0; i < 5000; ++i) {
    wide += u"\u7801\xd83d\xde00x";
    ansi += "\xe7\xa0\x81\xf0\x9f\x98\x80x";
  }
  EXPECT_EQ(WideToAnsi(wide), ansi);
  EXPECT_EQ(AnsiToWide(ansi), wide);
}

}  // namespace
}  // namespace keyferry

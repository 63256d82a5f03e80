#include "common/text.h"

#include "common/text_testing.h"

#include <clocale>
#include <string>

#include <gtest/gtest.h>

namespace keyferry {
namespace {

using testing::CtypeLocale;
using testing::GbkLocale;
using testing::Hex;

// Text both ways between UTF-8 and UTF-16 where the two are each other's
// exact image.
TEST(Utf8Utf16Test, ValidTextRoundTrips) {
  struct Case {
    const char* name;
    std::string utf8;
    std::u16string utf16;
  };
  const Case cases[] = {
      {"empty", "", u""},
      {"ascii", "$$%^6002_192.168.1.20", u"$$%^6002_192.168.1.20"},
      {"two-byte", "caf\xc3\xa9", u"caf\u00e9"},
      {"chinese", "\xe8\xae\xbe\xe7\xbd\xae\xe7\xa0\x81", u"\u8bbe\u7f6e\u7801"},  // 设置码
      {"emoji", "\xf0\x9f\x98\x80!", u"\xd83d\xde00!"},                          // U+1F600
      {"largest", "\xf4\x8f\xbf\xbf", u"\xdbff\xdfff"},                          // U+10FFFF
      {"edges", "\x7f\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf\xf0\x90\x80\x80",
       u"\x007f\x0080\x07ff\x0800\xffff\xd800\xdc00"},
      {"last before surrogates", "\xed\x9f\xbf", u"\xd7ff"},
      {"first after surrogates", "\xee\x80\x80", u"\xe000"},
      {"embedded zero", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Hex(Utf8ToUtf16(c.utf8)), Hex(c.utf16));
    EXPECT_EQ(Hex(Utf16ToUtf8(c.utf16)), Hex(c.utf8));
  }
}

// Malformed UTF-8: each maximal bad subsequence becomes one U+FFFD and the
// good text around it survives.
TEST(Utf8Utf16Test, InvalidUtf8BecomesReplacement) {
  struct Case {
    const char* name;
    std::string utf8;
    std::u16string utf16;
  };
  const Case cases[] = {
      {"lone continuation", "a\x80z", u"a\xfffdz"},
      {"two continuations", "\x80\xbf", u"\xfffd\xfffd"},
      {"c0 overlong", "\xc0\xaf", u"\xfffd\xfffd"},
      {"c1 overlong", "\xc1\xbf", u"\xfffd\xfffd"},
      {"e0 overlong", "\xe0\x80\xaf", u"\xfffd\xfffd\xfffd"},
      {"f0 overlong", "\xf0\x8f\xbf\xbf", u"\xfffd\xfffd\xfffd\xfffd"},
      {"encoded surrogate", "\xed\xa0\x80", u"\xfffd\xfffd\xfffd"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", u"\xfffd\xfffd\xfffd\xfffd"},
      {"f5 lead", "\xf5\x80", u"\xfffd\xfffd"},
      {"ff byte", "x\xffy", u"x\xfffdy"},
      {"truncated at end", "ab\xe8\xae", u"ab\xfffd"},
      {"truncated four-byte", "\xf0\x9f\x98", u"\xfffd"},
      {"truncated then ascii", "\xe8\xae" "A", u"\xfffd" "A"},
      {"lead then lead", "\xc3\xe8\xae\xbe", u"\xfffd\x8bbe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Hex(Utf8ToUtf16(c.utf8)), Hex(c.utf16));
  }
}

TEST(Utf8Utf16Test, LoneSurrogatesBecomeReplacement) {
  struct Case {
    const char* name;
    std::u16string utf16;
    std::string utf8;
  };
  const Case cases[] = {
      {"lone high", u"a\xd83dz", "a\xef\xbf\xbdz"},
      {"lone low", u"a\xde00z", "a\xef\xbf\xbdz"},
      {"high at end", u"ab\xd83d", "ab\xef\xbf\xbd"},
      {"reversed pair", u"\xde00\xd83d", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"high high low", u"\xd83d\xd83d\xde00", "\xef\xbf\xbd\xf0\x9f\x98\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Hex(Utf16ToUtf8(c.utf16)), Hex(c.utf8));
  }
}

TEST(FieldTextTest, CutsAtZeroAndWidth) {
  struct Case {
    const char* name;
    std::u16string text;
    std::size_t maxUnits;
    std::u16string field;
  };
  const Case cases[] = {
      {"short", u"my_net", 31, u"my_net"},
      {"exactly full", u"abcd", 4, u"abcd"},
      {"one too long", u"abcde", 4, u"abcd"},
      {"zero width", u"abc", 0, u""},
      {"empty", u"", 31, u""},
      {"stops at zero", std::u16string(u"ab\0cd", 5), 31, u"ab"},
      {"zero first", std::u16string(u"\0ab", 3), 31, u""},
      {"zero past the cut", std::u16string(u"abcd\0e", 6), 2, u"ab"},
      {"units, not characters", u"\xd83d\xde00\xd83d\xde00", 3, u"\xd83d\xde00\xd83d"},
      {"chinese", u"\u8bbe\u7f6e\u7801", 2, u"\u8bbe\u7f6e"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Hex(FieldText(c.text, c.maxUnits)), Hex(c.field));
  }
}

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

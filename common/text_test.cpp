/*
 * Table-driven checks of the portable conversions Utf8ToUtf16 and Utf16ToUtf8 and of the field cut
 * in FieldText. Each test walks its own table, names the row with SCOPED_TRACE and compares Hex of
 * the result with Hex of the expected text. The checks are EXPECTs, so a failing row doesn't keep
 * the later ones from running. No locale is set, because these functions don't consult one.
 */
#include "common/text.h"

#include "common/text_testing.h"

#include <string>

#include <gtest/gtest.h>

namespace keyferry {
namespace {

using testing::Hex;

// Text both ways between UTF-8 and UTF-16 where the two are each other's
// exact image.
TEST(Utf8Utf16Test, ValidTextRoundTrips) {
  struct Case {
    const char* name;
    std::string utf8;
    std::u16string utf16;
  };
  // "edges" holds the code points on both sides of each change in UTF-8 length: 7F/80, 7FF/800 and
  // FFFF/10000. The row with a zero passes its length, since a plain literal would end at the
  // zero.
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
  // The count of U+FFFD follows from where decoding resumes. In E0 80 AF the 80 is below the A0
  // that E0 requires, so E0 is replaced alone and 80 and AF then fail as leads: three. F0 9F 98 is
  // a valid prefix that runs out, so it gives one. "A" is a separate literal because \xae would
  // take it as another hex digit.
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

// One direction only: U+FFFD doesn't convert back to the surrogate it replaced.
TEST(Utf8Utf16Test, LoneSurrogatesBecomeReplacement) {
  struct Case {
    const char* name;
    std::u16string utf16;
    std::string utf8;
  };
  // In "high high low" the first unit is replaced alone, leaving the second free to pair: 10000 +
  // (3D << 10) + 200 = 1F600.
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
  // The smaller of the first zero's index and the limit wins: zero at 4, limit 2 gives two units.
  // A limit of 3 splits the second emoji and leaves a lone high surrogate.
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

}  // namespace
}  // namespace keyferry

// The Windows backend of the ANSI conversions: the ANSI code page. Wine
// takes it from the locale it runs in (Windows-1252 under C or en_US,
// 936 under zh_CN), so the cases of the code page in force are checked.
#include <windows.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/text.h"
#include "common/text_testing.h"

namespace keyferry {
namespace {

using testing::Hex;

struct Case {
  const char* name;
  std::u16string wide;
  std::string ansi;
};

TEST(AnsiTextWin32Test, TheCodePageInForce) {
  std::vector<Case> cases = {
      {"empty", u"", ""},
      {"ascii", u"$$%^6004_my_net", "$$%^6004_my_net"},
  };
  switch (GetACP()) {
    case 1252:
      cases.push_back({"latin-1", u"Caf\u00e9", "Caf\xe9"});
      // No best fit: "ā" must not become "a", nor "码" anything but "?".
      cases.push_back({"no best fit", u"\u0101x", "?x"});
      cases.push_back({"chinese", u"\u8bbe\u7f6e\u7801_x", "???_x"});
      break;
    case 936:
      cases.push_back({"chinese", u"\u8bbe\u7f6e\u7801", "\xc9\xe8\xd6\xc3\xc2\xeb"});
      break;
    case CP_UTF8:
      cases.push_back({"chinese", u"\u8bbe\u7f6e\u7801", "\xe8\xae\xbe\xe7\xbd\xae\xe7\xa0\x81"});
      break;
    default:
      break;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Hex(WideToAnsi(c.wide)), Hex(c.ansi));
    // What came out as "?" cannot come back.
    if (c.ansi.find('?') == std::string::npos) {
      EXPECT_EQ(Hex(AnsiToWide(c.ansi)), Hex(c.wide));
    }
  }
}

TEST(AnsiTextWin32Test, StopAtZero) {
  EXPECT_EQ(WideToAnsi(std::u16string(u"ab\0cd", 5)), "ab");
  EXPECT_EQ(AnsiToWide(std::string("ab\0cd", 5)), u"ab");
  EXPECT_EQ(WideToAnsi(std::u16string(u"\0x", 2)), "");
}

// The strict conversions convert the whole text or refuse: nothing is
// replaced by "?" or a look-alike.
TEST(AnsiTextWin32Test, StrictConversionsRefuseWhatTheCodePageLacks) {
  struct StrictCase {
    const char* name;
    std::u16string wide;
    std::string ansi;
    bool wideOk, ansiOk;  // TryWideToAnsi(wide), TryAnsiToWide(ansi)
  };
  std::vector<StrictCase> cases = {
      {"empty", u"", "", true, true},
      {"ascii", u"$$%^6004_my_net", "$$%^6004_my_net", true, true},
      {"zero inside", std::u16string(u"a\0b", 3), std::string("a\0b", 3), false, false},
      {"lone high surrogate", u"a\xd83dz", "az", false, true},
      {"lone low surrogate last", u"ok\xde00", "ok", false, true},
  };
  switch (GetACP()) {
    case 1252:
      cases.push_back({"latin-1", u"Caf\u00e9", "Caf\xe9", true, true});
      cases.push_back({"no best fit", u"\u0101x", "ax", false, true});
      cases.push_back({"chinese", u"my\u7f51", "my?", false, true});
      break;
    case 936:
      cases.push_back({"chinese", u"\u7f51x", "\xcd\xf8x", true, true});
      cases.push_back({"emoji", u"\xd83d\xde00", "\xcd", false, false});
      break;
    default:
      break;
  }
  for (const StrictCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " in code page " + LocaleCharsetName());
    std::string ansi;
    std::u16string wide;
    ASSERT_EQ(TryWideToAnsi(c.wide, &ansi), c.wideOk);
    if (c.wideOk) {
      EXPECT_EQ(Hex(ansi), Hex(c.ansi));
    }
    ASSERT_EQ(TryAnsiToWide(c.ansi, &wide), c.ansiOk);
    if (c.ansiOk && c.wideOk) {
      EXPECT_EQ(Hex(wide), Hex(c.wide));
    }
  }
}

// Command-line arguments come from the wide command line as UTF-8,
// whatever the code page: a character it lacks arrives whole, and only
// bytes that are no UTF-8 (or a zero) are refused.
TEST(AnsiTextWin32Test, ArgumentsAreUtf8WhateverTheCodePage) {
  const struct {
    const char* name;
    std::string argument;
    bool ok;
    std::u16string wide;
  } cases[] = {
      {"empty", "", true, u""},
      {"ascii", "my_net%1", true, u"my_net%1"},
      {"chinese", "\xe5\x8a\x9e\xe5\x85\xac\xe5\xae\xa4", true, u"\u529e\u516c\u5ba4"},
      {"emoji", "net\xf0\x9f\x98\x80", true, u"net\xd83d\xde00"},
      {"latin-1 bytes", "Caf\xe9", false, u""},
      {"cut sequence", "ab\xe5\x8a", false, u""},
      {"zero inside", std::string("a\0b", 3), false, u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::u16string wide;
    ASSERT_EQ(TryArgumentToWide(c.argument, &wide), c.ok);
    if (c.ok) {
      EXPECT_EQ(Hex(wide), Hex(c.wide));
    }
  }
  // And what the programs print is handed to their streams as UTF-8.
  EXPECT_EQ(TextForOutput("Caf\xc3\xa9 \xe6\x95\xb0"), "Caf\xc3\xa9 \xe6\x95\xb0");
}

TEST(AnsiTextWin32Test, LongText) {
  std::u16string wide;
  for (int i = 0; i < 5000; ++i) wide += u"x1_";
  EXPECT_EQ(AnsiToWide(WideToAnsi(wide)), wide);
}

}  // namespace
}  // namespace keyferry

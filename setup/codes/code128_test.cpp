// Our Code 128 encoder on every platform: symbols worked out by hand, the
// shortest choice of code sets, the start and stop patterns.
#include "setup/codes/code128.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/text_testing.h"

namespace keyferry {
namespace {

using testing::Hex;

std::string Values(const std::vector<int>& values) {
  std::string out;
  for (int v : values) {
    if (!out.empty()) out += ' ';
    out += std::to_string(v);
  }
  return out;
}

// Symbols worked out by hand from the standard's tables: which start, which
// code set for each stretch, where a Shift or an FNC4 goes, and the check
// character (start value + the sum of position x value, mod 103).
TEST(Code128SymbolValues, HandWorkedSymbols) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<int> values;
  };
  const Case cases[] = {
      {"letters in set B", "AB", {104, 33, 34, 102, 106}},
      {"an even run of digits in set C", "1234", {105, 12, 34, 82, 106}},
      {"letters, then set C for six digits", "ab123456", {104, 65, 66, 99, 12, 34, 56, 19, 106}},
      {"a control character starts in set A",
       "\x01"
       "A",
       {103, 65, 33, 28, 106}},
      {"one control character inside B goes through Shift",
       "a\x01"
       "b",
       {104, 65, 98, 65, 66, 0, 106}},
      {"one byte above 0x80: a single FNC4", "\xe9", {104, 100, 73, 41, 106}},
      {"a run above 0x80: two FNC4s latch", "\xe1\xe2\xe3", {104, 100, 100, 65, 66, 67, 65, 106}},
      {"inside the latch one FNC4 gives a plain byte",
       "\xe1\xe2\xe3\xe4"
       "a\xe5\xe6\xe7\xe8",
       {104, 100, 100, 65, 66, 67, 68, 100, 65, 69, 70, 71, 72, 24, 106}},
      {"no bytes", "", {104, 1, 106}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Values(Code128SymbolValues(c.bytes)), Values(c.values)) << Hex(c.bytes);
  }
}

// Lengths in symbol characters (start, data, check, stop) where the
// shortest choice is what a careless encoder gets wrong.
TEST(Code128SymbolValues, ShortestChoice) {
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t characters;
  };
  const Case cases[] = {
      {"an odd run of digits: one digit outside set C", "12345", 3 + 4},
      {"four digits inside letters are not worth set C", "ab1234cd", 3 + 8},
      {"six digits inside letters are", "ab123456cd", 3 + 2 + 1 + 3 + 1 + 2},
      {"two bytes above 0x80 take single FNC4s", "\xe1\xe2", 3 + 4},
      {"three take the latch", "\xe1\xe2\xe3", 3 + 5},
      {"UTF-8 Chinese: latch, then A and B as the low bits need", "\xe5\x8a\x9e\xe5\x85\xac",
       3 + 2 + 6 + 2},
      {"control characters and lower case: shifts",
       "a\x01"
       "b\x02"
       "c",
       3 + 7},
      {"a run of control characters: set A", "\x01\x02\x03\x04", 3 + 4},
      {"0x80 to 0x9f need set A under the latch", "\x80\x81\x82", 3 + 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<int> values = Code128SymbolValues(c.bytes);
    EXPECT_EQ(values.size(), c.characters) << Values(values);
  }
}

TEST(Code128Modules, PatternsOfStartAndStop) {
  const std::vector<bool> modules = Code128Modules({104, 33, 34, 102, 106});
  ASSERT_EQ(modules.size(), 4u * 11 + 13);
  std::string bits;
  for (bool m : modules) bits += m ? '1' : '0';
  EXPECT_EQ(bits.substr(0, 11), "11010010000") << "start B";
  EXPECT_EQ(bits.substr(11, 11), "10100011000") << "A";
  EXPECT_EQ(bits.substr(44), "1100011101011") << "stop";
  // Every character begins with a bar and ends with a space.
  for (std::size_t k = 0; k + 13 < bits.size(); k += 11) {
    EXPECT_EQ(bits[k], '1') << k;
    EXPECT_EQ(bits[k + 10], '0') << k;
  }
}

}  // namespace
}  // namespace keyferry

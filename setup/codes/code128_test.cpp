#include "setup/codes/code128.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/text_testing.h"

extern char** environ;

namespace keyferry {
namespace {

using testing::Hex;

std::string Values(const std::vector<int>& values) {
  std::string out;
  for (int v : values) out += (out.empty() ? "" : " ") + std::to_string(v);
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

// zint 2.11 (the command line, a second opinion) takes symbols of up to 60
// characters; for every value it takes, ours is never wider.
TEST(Code128SymbolValues, NeverWiderThanZint) {
  const char* zint = "/usr/bin/zint";
  if (access(zint, X_OK) != 0) GTEST_SKIP() << zint << " is not installed";
  char dir[] = "/tmp/kf-code128-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string input = std::string(dir) + "/data", output = std::string(dir) + "/dump";

  // Modules of zint's symbol for `bytes`, from its --dump (one row of bits
  // in hex, padded to whole bytes): -1 when zint refuses the value.
  auto zintModules = [&](const std::string& bytes) {
    std::ofstream(input, std::ios::binary) << bytes;
    std::string in = "--input=" + input, a0 = zint, a1 = "--barcode=20", a2 = "--binary",
                a3 = "--dump";
    char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), in.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    const int rc = posix_spawn(&pid, zint, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -2;
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    std::ifstream dump(output);
    std::string hex, word;
    while (dump >> word) hex += word;
    const int bits = static_cast<int>(hex.size()) * 4;
    return ((bits - 2) / 11) * 11 + 2;  // padding is under 8 bits, a character 11
  };

  std::mt19937 random(20261222);
  // Alphabets a setting code's value is drawn from.
  const std::string alphabets[] = {
      "0123456789.", "0123456789abcdefABCDEF",
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 "
      "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~",
      "\xe4\xb8\xad"
      "a0",  // pieces of UTF-8 Chinese, a letter, a digit
  };
  int compared = 0;
  for (int round = 0; round < 240; ++round) {
    std::string bytes = "$$%^6004_";
    const int length = static_cast<int>(random() % 48);
    const int kind = round % 5;
    for (int i = 0; i < length; ++i) {
      if (kind == 4) {
        bytes.push_back(static_cast<char>(1 + random() % 255));  // any byte but zero
      } else {
        const std::string& alphabet = alphabets[kind];
        bytes.push_back(alphabet[random() % alphabet.size()]);
      }
    }
    const int theirs = zintModules(bytes);
    ASSERT_NE(theirs, -2) << "cannot start " << zint;
    if (theirs < 0) continue;  // beyond what zint takes
    const int ours = static_cast<int>(Code128Modules(Code128SymbolValues(bytes)).size());
    EXPECT_LE(ours, theirs) << Hex(bytes);
    ++compared;
  }
  EXPECT_GT(compared, 150) << "zint refused too many values to compare";
  unlink(input.c_str());
  unlink(output.c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace keyferry

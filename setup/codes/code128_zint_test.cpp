// Our Code 128 encoder beside zint's command line, a second opinion that
// Debian ships for Linux.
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

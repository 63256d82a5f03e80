// The setting codes' tests: a directory of the test's own for the codes
// and a private one for the key code, as the tool makes them; for
// setting_codes_test.cpp (every platform) and setting_codes_posix_test.cpp
// (modes, locales, and the codes read back with zxing-cpp).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/platform_testing.h"
#include "common/text.h"
#include "common/user_dirs.h"
#include "setup/codes/barcode.h"
#include "common/file_replace.h"
#include "setup/codes/setting_codes.h"

namespace keyferry {

inline std::u16string Repeat(const std::u16string& unit, std::size_t n) {
  std::u16string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

inline std::string Repeat(const std::string& unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

class SettingCodeFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    root_ = tmp_.path();
    codesDir_ = JoinPath(root_, "codes");
    keyDir_ = JoinPath(root_, "private");
    // Made as the tool makes them: the key code's folder private.
    std::string error;
    ASSERT_TRUE(EnsureDirectory(codesDir_, false, &error)) << error;
    ASSERT_TRUE(EnsureDirectory(keyDir_, true, &error)) << error;
    ASSERT_EQ(InitBCDll(), 1) << BCLastError();
  }

  static std::vector<std::string> Files(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(Utf8ToUtf16(dir)), ignored)) {
      names.push_back(Utf16ToUtf8(e.path().filename().u16string()));
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::function<void(const std::string&)> Reporter() {
    return [this](const std::string& message) { messages_.push_back(message); };
  }

  testing::TempDir tmp_{"kf-codes"};
  std::string root_, codesDir_, keyDir_;
  std::vector<std::string> messages_;
};

}  // namespace keyferry

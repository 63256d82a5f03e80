// Where the runtime directory lies without XDG_RUNTIME_DIR, when the usual
// name in the temporary directory is free, ours, or taken by someone else.
#include "common/user_dirs.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

namespace keyferry {
namespace {

namespace fs = std::filesystem;

class RuntimeDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kf-user-dirs-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
    Keep("XDG_RUNTIME_DIR");
    Keep("TMPDIR");
    unsetenv("XDG_RUNTIME_DIR");
    setenv("TMPDIR", tmp_.c_str(), 1);
    usual_ = tmp_ / ("keyferry-" + std::to_string(getuid()));
  }
  void TearDown() override {
    for (const auto& [name, value] : kept_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    fs::remove_all(tmp_);
  }
  void Keep(const char* name) {
    const char* v = getenv(name);
    kept_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }

  fs::path tmp_, usual_;
  std::vector<std::pair<std::string, std::optional<std::string>>> kept_;
};

TEST_F(RuntimeDirTest, UsualNameWhenFreeOrOurs) {
  EXPECT_EQ(PrivateRuntimeDirPath(), usual_.string());
  EXPECT_FALSE(fs::exists(usual_)) << "the caller makes it";
  fs::create_directory(usual_);
  EXPECT_EQ(PrivateRuntimeDirPath(), usual_.string());
  setenv("XDG_RUNTIME_DIR", "/run/user/4242", 1);
  EXPECT_EQ(PrivateRuntimeDirPath(), "/run/user/4242/keyferry");
}

// Someone else holding the name locks no one out: the user gets a private
// directory of their own, and every later call finds the same one.
TEST_F(RuntimeDirTest, TakenNameGivesAPrivateDirectoryOfOurOwn) {
  const struct {
    const char* name;
    std::function<bool(const fs::path&)> take;  // false: cannot be set up here
  } cases[] = {
      {"a file", [](const fs::path& p) { return std::ofstream(p).good(); }},
      {"a symlink to a directory",
       [this](const fs::path& p) {
         fs::create_directory(tmp_ / "elsewhere");
         fs::create_directory_symlink(tmp_ / "elsewhere", p);
         return true;
       }},
      {"another user's directory",
       [](const fs::path& p) {
         fs::create_directory(p);
         return getuid() == 0 && chown(p.c_str(), 65534, 65534) == 0;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp_);
    fs::create_directory(tmp_);
    if (!c.take(usual_)) {
      std::printf("[ SKIPPED  ] %s: needs root to give the name to another user\n", c.name);
      continue;
    }
    const std::string dir = PrivateRuntimeDirPath();
    EXPECT_NE(dir, usual_.string());
    EXPECT_EQ(dir.rfind(usual_.string() + ".", 0), 0u) << dir;
    struct stat st;
    ASSERT_EQ(lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, getuid());
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(PrivateRuntimeDirPath(), dir);
    std::string error;
    EXPECT_TRUE(EnsureDirectory(dir, true, &error)) << error;
  }
}

}  // namespace
}  // namespace keyferry

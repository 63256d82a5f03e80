// Where the runtime directory lies without XDG_RUNTIME_DIR, when the usual
// name in the temporary directory is free, ours, or taken by someone else.
#include "common/user_dirs.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

namespace keyferry {
namespace {

namespace fs = std::filesystem;

// Checks the runtime and private directory functions against real files in throwaway directories.
// One fixture redirects TMPDIR and clears XDG_RUNTIME_DIR, so path lookup falls to the
// temporary-directory branch and its results can be compared with a computed usual name. The other
// supplies a scratch directory in which links and missing levels are laid out for EnsureDirectory.
// Both remove their directory in TearDown; the first also changes the process environment, which
// it saves before the change and restores afterwards.
class RuntimeDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kf-user-dirs-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
    // Both values must be saved before the lines below overwrite them, or TearDown would restore
    // the test's own settings.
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
        // A variable that was unset is unset again; an empty string would leave it present in the
        // environment.
        unsetenv(name.c_str());
      }
    }
    fs::remove_all(tmp_);
  }
  // Copies the value into a string, because the pointer from getenv may not survive a later setenv
  // or unsetenv of the same name.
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
  // An absolute runtime directory wins over the temporary one, even though keyferry-UID exists by
  // now. It need not exist itself, since the path is only put together here.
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
         // The target belongs to this user, yet the name counts as taken: the lookup uses lstat,
         // which sees the link and not the directory behind it.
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
    // Clears the private directory left by the previous case too; otherwise the scan would find
    // that one and the creation path would go untested.
    fs::remove_all(tmp_);
    fs::create_directory(tmp_);
    if (!c.take(usual_)) {
      std::printf("[ SKIPPED  ] %s: needs root to give the name to another user\n", c.name);
      continue;
    }
    const std::string dir = PrivateRuntimeDirPath();
    EXPECT_NE(dir, usual_.string());
    // rfind from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(dir.rfind(usual_.string() + ".", 0), 0u) << dir;
    struct stat st;
    ASSERT_EQ(lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, getuid());
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The second call must find the directory by scanning for the prefix plus six characters,
    // where another mkdtemp would give a different name.
    EXPECT_EQ(PrivateRuntimeDirPath(), dir);
    std::string error;
    EXPECT_TRUE(EnsureDirectory(dir, true, &error)) << error;
  }
}

class EnsureDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = (std::filesystem::temp_directory_path() / "kf-user-dirs-XXXXXX").string();
    ASSERT_NE(mkdtemp(name.data()), nullptr) << std::strerror(errno);
    dir_ = name;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string dir_;
};

// The config directory as a dotfile manager leaves it: a link to where the
// files are kept.
TEST_F(EnsureDirectoryTest, ALinkToAPrivateDirectoryOfTheUserIsTaken) {
  const std::string kept = dir_ + "/dotfiles/keyferry";
  std::filesystem::create_directories(kept);
  // create_directories follows the umask, which commonly leaves 0755; the link is accepted only if
  // the target's mode has no bits in 077.
  ASSERT_EQ(chmod(kept.c_str(), 0700), 0);
  const std::string link = dir_ + "/keyferry";
  ASSERT_EQ(symlink(kept.c_str(), link.c_str()), 0);
  // The link rules apply before must_be_private is looked at, so both values must give the same
  // result.
  for (bool must_be_private : {false, true}) {
    std::string error;
    EXPECT_TRUE(EnsureDirectory(link, must_be_private, &error)) << error;
  }
}

TEST_F(EnsureDirectoryTest, ALinkElsewhereIsRefusedWithTheReason) {
  const std::string open_dir = dir_ + "/open", file = dir_ + "/file", link = dir_ + "/keyferry";
  ASSERT_EQ(mkdir(open_dir.c_str(), 0755), 0);
  // The umask may have narrowed the mode given to mkdir, and the expected message names exactly
  // 0755.
  ASSERT_EQ(chmod(open_dir.c_str(), 0755), 0);
  std::ofstream(file) << "x";
  const std::string other_user = dir_ + "/other";
  ASSERT_EQ(mkdir(other_user.c_str(), 0700), 0);
  // Giving a directory away normally needs root. Without it the expected error stays empty, which
  // marks the case to be skipped.
  const bool can_chown = chown(other_user.c_str(), 65534, 65534) == 0;
  const struct {
    std::string target;
    std::string error;
  } cases[] = {
      {open_dir, link + " is a symbolic link to a directory that other users can enter (mode 0755); "
                        "make it private with: chmod 700 " + link + "/"},
      {file, link + " is a symbolic link to something that is not a directory"},
      {dir_ + "/missing", link + " is a symbolic link that leads nowhere usable: No such file or directory"},
      {other_user, can_chown ? link + " is a symbolic link to a directory owned by another user" : ""},
  };
  for (const auto& c : cases) {
    if (c.error.empty()) continue;  // not root: no directory of another user to link to
    SCOPED_TRACE(c.target);
    // Removes the link itself, not its target, so that symlink does not fail with EEXIST on the
    // next case.
    std::filesystem::remove(link);
    ASSERT_EQ(symlink(c.target.c_str(), link.c_str()), 0);
    std::string error;
    // Refused even without must_be_private. For the dangling link, mkdir reports EEXIST, which is
    // tolerated, and the later stat through the link yields the error.
    EXPECT_FALSE(EnsureDirectory(link, false, &error));
    EXPECT_EQ(error, c.error);
  }
}

// Neither a nor b exists, so this relies on make_parents defaulting to true: a is made first, then
// b.
TEST_F(EnsureDirectoryTest, MissingDirectoryIsMadePrivate) {
  const std::string path = dir_ + "/a/b";
  std::string error;
  ASSERT_TRUE(EnsureDirectory(path, true, &error)) << error;
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

}  // namespace
}  // namespace keyferry

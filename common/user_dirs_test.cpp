#include "common/user_dirs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace keyferry {
namespace {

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
  ASSERT_EQ(chmod(kept.c_str(), 0700), 0);
  const std::string link = dir_ + "/keyferry";
  ASSERT_EQ(symlink(kept.c_str(), link.c_str()), 0);
  for (bool must_be_private : {false, true}) {
    std::string error;
    EXPECT_TRUE(EnsureDirectory(link, must_be_private, &error)) << error;
  }
}

TEST_F(EnsureDirectoryTest, ALinkElsewhereIsRefusedWithTheReason) {
  const std::string open_dir = dir_ + "/open", file = dir_ + "/file", link = dir_ + "/keyferry";
  ASSERT_EQ(mkdir(open_dir.c_str(), 0755), 0);
  ASSERT_EQ(chmod(open_dir.c_str(), 0755), 0);
  std::ofstream(file) << "x";
  const std::string other_user = dir_ + "/other";
  ASSERT_EQ(mkdir(other_user.c_str(), 0700), 0);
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
    std::filesystem::remove(link);
    ASSERT_EQ(symlink(c.target.c_str(), link.c_str()), 0);
    std::string error;
    EXPECT_FALSE(EnsureDirectory(link, false, &error));
    EXPECT_EQ(error, c.error);
  }
}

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

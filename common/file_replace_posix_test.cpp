// Which directories the file layer writes into and which links it follows:
// only those that no other user could have made or changed. The cases with
// a second user need root (a directory or link of nobody's).
#include "common/file_replace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace keyferry {
namespace {

namespace fs = std::filesystem;
constexpr uid_t kNobody = 65534;

class FileLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kf-file-layer-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  static std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // A directory `name` with `mode`, owned by `owner`.
  fs::path Dir(const std::string& name, mode_t mode, uid_t owner) {
    const fs::path p = dir_ / name;
    EXPECT_EQ(mkdir(p.c_str(), 0700), 0);
    EXPECT_EQ(chown(p.c_str(), owner, owner == 0 ? 0 : owner), 0);
    EXPECT_EQ(chmod(p.c_str(), mode), 0);
    return p;
  }
  fs::path dir_;
};

std::string Me() { return getuid() == 0 ? "root (uid 0)" : "uid " + std::to_string(getuid()); }

TEST_F(FileLayerTest, WritesOnlyIntoDirectoriesNoOtherUserCanChange) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to make directories of another user";
  const struct {
    const char* name;
    mode_t mode;
    uid_t owner;
    std::string refusal;  // empty: written
  } cases[] = {
      {"own-private", 0700, 0, ""},
      {"own-readable", 0755, 0, ""},
      {"own-sticky-but-open", 01777, 0, "can be written by other users (mode 1777, owner root (uid 0))"},
      {"own-open", 0777, 0, "can be written by other users (mode 0777, owner root (uid 0))"},
      {"own-group-writable", 0770, 0, ""},  // root's group is root's alone to give
      {"another-users", 0755, kNobody, "is owned by nobody (uid 65534), not by " + Me()},
      {"another-users-private", 0700, kNobody, "is owned by nobody (uid 65534)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path d = Dir(c.name, c.mode, c.owner);
    const std::string file = (d / "VR30WlanConfig.xml").string();
    std::string error;
    const bool written = ReplaceFileContent(file, "<Root/>", 0600, &error);
    std::string check_error;
    EXPECT_EQ(CheckDirectoryForWriting(d.string(), &check_error), c.refusal.empty());
    if (c.refusal.empty()) {
      EXPECT_TRUE(written) << error;
      EXPECT_EQ(Read(file), "<Root/>");
      ASSERT_NE(FileLock::Acquire(file, &error), nullptr) << error;
    } else {
      EXPECT_FALSE(written);
      // The directory and its owner first, then what to do.
      EXPECT_EQ(error.rfind(d.string() + " " + c.refusal, 0), 0u) << error;
      EXPECT_NE(error.find("; refusing to write there ("), std::string::npos) << error;
      EXPECT_EQ(check_error, error);
      EXPECT_EQ(FileLock::Acquire(file, &error), nullptr);
      EXPECT_FALSE(fs::exists(fs::symlink_status(file))) << "nothing was made there";
      EXPECT_FALSE(fs::exists(file + ".lock"));
    }
  }
}

// The attack, in the file layer: another user links the name of a
// file the tool writes to a file of root's. Neither the link nor a link on
// the way to the directory is followed, to read or to write; root's file
// keeps its content and mode.
TEST_F(FileLayerTest, LinksAnotherUserCouldHaveMadeAreNotFollowed) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to make links of another user";
  const fs::path mine = Dir("mine", 0700, 0);
  const fs::path secret = mine / "secret";
  std::ofstream(secret) << "root's";
  ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
  const fs::path other = Dir("other", 0755, kNobody);
  const fs::path sticky = Dir("sticky", 01777, 0);
  auto link_of = [](const fs::path& target, const fs::path& link, uid_t owner) {
    fs::create_symlink(target, link);
    ASSERT_EQ(lchown(link.c_str(), owner, owner), 0);
  };
  link_of(secret, other / "KX57ServerIpSetting.bmp", kNobody);
  link_of(mine, other / "keyferry", kNobody);
  link_of(secret, sticky / "nobodys", kNobody);
  link_of(secret, sticky / "roots", 0);

  const struct {
    const char* name;
    fs::path path;
    bool readable;  // the link may be followed
  } cases[] = {
      {"the file's name, in the other user's directory", other / "KX57ServerIpSetting.bmp", false},
      {"a directory on the way", other / "keyferry" / "secret", false},
      {"another user's link in a sticky directory", sticky / "nobodys", false},
      {"root's own link in a sticky directory", sticky / "roots", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string content, error;
    const FileReadResult read = ReadWholeFile(c.path.string(), &content, &error);
    if (c.readable) {
      EXPECT_EQ(read, FileReadResult::kRead) << error;
      EXPECT_EQ(content, "root's");
    } else {
      EXPECT_EQ(read, FileReadResult::kFailed);
      EXPECT_NE(error.find(" is a symbolic link in a directory that other users can change (owner "),
                std::string::npos)
          << error;
      EXPECT_NE(error.find("; it is not followed"), std::string::npos) << error;
    }
    error.clear();
    EXPECT_FALSE(WriteFileContent(c.path.string(), "planted", 0644, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(Read(secret), "root's");
    struct stat st;
    ASSERT_EQ(stat(secret.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
  // Removing takes the link itself, whoever made it.
  std::string error;
  EXPECT_EQ(RemoveFile((other / "KX57ServerIpSetting.bmp").string(), &error), FileRemoveResult::kRemoved);
  EXPECT_TRUE(fs::exists(secret));
}

// A link of the user's own, in the user's own directory, is followed, to a
// directory that passes too: a dotfile manager's link keeps working.
TEST_F(FileLayerTest, OwnLinksAreFollowedIntoDirectoriesThatPass) {
  const fs::path store = dir_ / "store";
  fs::create_directory(store);
  fs::create_directory_symlink(store, dir_ / "linked-dir");
  fs::create_symlink("store/kept.xml", dir_ / "kept-link");
  std::string error;
  ASSERT_TRUE(ReplaceFileContent((dir_ / "linked-dir/a.xml").string(), "a", 0600, &error)) << error;
  ASSERT_TRUE(ReplaceFileContent((dir_ / "kept-link").string(), "b", 0600, &error)) << error;
  EXPECT_EQ(Read(store / "a.xml"), "a");
  EXPECT_EQ(Read(store / "kept.xml"), "b");
  EXPECT_TRUE(fs::is_symlink(dir_ / "kept-link"));

  // A link of the user's own that leads into a directory others may write
  // is not written through.
  const fs::path open = dir_ / "open";
  fs::create_directory(open);
  ASSERT_EQ(chmod(open.c_str(), 0777), 0);
  fs::create_symlink(open / "x.xml", dir_ / "to-open");
  EXPECT_FALSE(ReplaceFileContent((dir_ / "to-open").string(), "c", 0600, &error));
  EXPECT_NE(error.find(open.string() + " can be written by other users (mode 0777"), std::string::npos) << error;
  EXPECT_FALSE(fs::exists(open / "x.xml"));
}

TEST_F(FileLayerTest, AFileLargerThanTheLimitIsRefusedUnread) {
  const fs::path big = dir_ / "big";
  // Sparse: the size is what counts, and nothing of it may be read.
  { std::ofstream(big) << ""; }
  fs::resize_file(big, (std::size_t{16} << 20) + 1);
  std::string content = "unchanged", error;
  EXPECT_EQ(ReadWholeFile(big.string(), &content, &error, std::size_t{16} << 20), FileReadResult::kFailed);
  EXPECT_EQ(error, big.string() + " is larger than 16 MiB (the most this file may be); it is left as it is");
  EXPECT_EQ(content, "unchanged");
  fs::resize_file(big, std::size_t{16} << 20);
  EXPECT_EQ(ReadWholeFile(big.string(), &content, &error, std::size_t{16} << 20), FileReadResult::kRead);
  EXPECT_EQ(content.size(), std::size_t{16} << 20);
  EXPECT_EQ(SizeText(1000), "1000 bytes");
}

TEST_F(FileLayerTest, AMissingDirectoryIsMissingNotAFailure) {
  std::string content, error;
  EXPECT_EQ(ReadWholeFile((dir_ / "no/such/file").string(), &content, &error), FileReadResult::kMissing);
  EXPECT_EQ(RemoveFile((dir_ / "no/such/file").string(), &error), FileRemoveResult::kMissing);
  EXPECT_FALSE(ReplaceFileContent((dir_ / "no/such/file").string(), "x", 0600, &error));
  EXPECT_EQ(error, "cannot create a temporary file beside " + (dir_ / "no/such/file").string() +
                       ": No such file or directory");
  EXPECT_FALSE(fs::exists(dir_ / "no"));
}

}  // namespace
}  // namespace keyferry

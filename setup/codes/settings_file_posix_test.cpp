// The settings file where only POSIX can show it: file modes, FIFOs,
// symbolic links, many processes at once, a writer killed mid-save, no
// /proc, a full disk, and the per-user key file's protection (the fixture:
// settings_file_testing.h).
#include "setup/codes/settings_file.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>

#include "setup/codes/settings_file_testing.h"

namespace keyferry {
namespace {

TEST_F(SettingsFileTest, ANewSettingsFileIsPrivate) {
  EXPECT_EQ(CreateDefaultWlanConfig(path_), 1);
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "a new settings file is private";
}

TEST_F(SettingsFileTest, UpdateKeepsTheFileMode) {
  CreateDefaultWlanConfig(path_);
  ASSERT_EQ(chmod(path_.c_str(), 0640), 0);
  const std::u16string address = u"10.0.0.1";
  ASSERT_TRUE(UpdateWlanConfig(path_, &address, nullptr, u"", protection_));
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(DirectoryEntries(), FileAndLock());
}

// Runs `body` in a child process, which must end within `seconds` (it is
// killed then) and exit 0. What it prints to stderr shows in a failure.
void InChild(unsigned seconds, const std::function<int()>& body) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0) << std::strerror(errno);
  if (pid == 0) {
    alarm(seconds);
    _exit(body());
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child was killed (signal " << WTERMSIG(status)
                                 << "): it blocked or crashed";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(SettingsFileTest, AFifoIsRefusedWithoutBlocking) {
  ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0) << std::strerror(errno);
  InChild(10, [&] {
    WlanConfig config;
    std::string load_error, update_error;
    const std::u16string address = u"10.0.0.1";
    const bool loaded = LoadWlanConfig(path_, &config, protection_, &load_error);
    const bool updated = UpdateWlanConfig(path_, &address, nullptr, u"", protection_, &update_error);
    const std::string expected = path_ + " is not a regular file; it is left as it is";
    if (loaded || updated || load_error != expected ||
        update_error != "the settings were not saved: " + expected) {
      std::fprintf(stderr, "load: %s\nupdate: %s\n", load_error.c_str(), update_error.c_str());
      return 1;
    }
    return 0;
  });
  struct stat st;
  ASSERT_EQ(lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(SettingsFileTest, SixteenProcessesAtOnceAllKeepTheirNetwork) {
  // Each does what a --generate does to the file: create it when missing,
  // then update it; all start together on a directory without a file.
  constexpr int kWriters = 16;
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kWriters; ++i) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(go[1]);
      char byte;
      if (read(go[0], &byte, 1) != 0) _exit(3);  // wait for the start (the write end closing)
      if (!std::filesystem::exists(path_)) CreateDefaultWlanConfig(path_);
      const std::u16string address = u"10.0.0." + Utf8ToUtf16(std::to_string(i));
      const std::u16string ssid = u"net-" + Utf8ToUtf16(std::to_string(i));
      std::string error;
      _exit(UpdateWlanConfig(path_, &address, &ssid, u"key", protection_, &error) ? 0 : 1);
    }
    children.push_back(pid);
  }
  close(go[0]);
  close(go[1]);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  WlanConfig config;
  ASSERT_TRUE(LoadWlanConfig(path_, &config, protection_));
  EXPECT_EQ(config.savedNetworks.size(), static_cast<std::size_t>(kWriters)) << Describe(config);
  EXPECT_EQ(DirectoryEntries(), FileAndLock());
}

TEST_F(SettingsFileTest, ASymbolicLinkIsWrittenThroughToItsTarget) {
  // As a dotfile manager leaves it: the file lives elsewhere, the link is
  // where the tool looks; once with an absolute target, once relative.
  const std::string store = dir_ + "/dotfiles";
  ASSERT_EQ(mkdir(store.c_str(), 0700), 0);
  const std::string target = store + "/" + kSettingsFileName;
  // The second time the kept file is 0644, as a git checkout makes it: it
  // comes out private too.
  const struct {
    std::string link;
    mode_t mode;
  } cases[] = {{target, 0600}, {std::string("dotfiles/") + kSettingsFileName, 0644}};
  for (const auto& [link, mode] : cases) {
    SCOPED_TRACE(link);
    std::filesystem::remove(path_);
    { std::ofstream(target, std::ios::trunc) << kDefaultDocument; }
    ASSERT_EQ(chmod(target.c_str(), mode), 0);
    ASSERT_EQ(symlink(link.c_str(), path_.c_str()), 0);

    const std::u16string address = u"10.0.0.1", ssid = u"office";
    std::string error;
    ASSERT_TRUE(UpdateWlanConfig(path_, &address, &ssid, u"k", protection_, &error)) << error;
    struct stat st;
    ASSERT_EQ(lstat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays";
    ASSERT_EQ(lstat(target.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "the target stays private";
    WlanConfig config;
    ASSERT_TRUE(LoadWlanConfig(target, &config, protection_));
    EXPECT_EQ(config.savedNetworks.count(ssid), 1u);
    EXPECT_EQ(EntriesOf(store), std::vector<std::string>{kSettingsFileName}) << "no temporary file left";
  }
}

TEST_F(SettingsFileTest, ADanglingLinkGetsItsTargetMade) {
  const std::string target = dir_ + "/elsewhere.xml";
  ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0);
  CreateDefaultWlanConfig(path_);
  struct stat st;
  ASSERT_EQ(lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(Read(), kDefaultDocument);
}

TEST_F(SettingsFileTest, AReadOnlyFileIsLeftAndSaysSo) {
  Write(kDefaultDocument);
  ASSERT_EQ(chmod(path_.c_str(), 0400), 0);
  const std::u16string address = u"10.0.0.1";
  std::string error;
  EXPECT_FALSE(UpdateWlanConfig(path_, &address, nullptr, u"", protection_, &error));
  EXPECT_EQ(error, "the settings were not saved: " + path_ +
                       " is read-only; it is left as it is (make it writable to save)");
  EXPECT_EQ(Read(), kDefaultDocument);
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0400u);
}

TEST_F(SettingsFileTest, LeftoversOfAnInterruptedSaveAreRemoved) {
  Write(kDefaultDocument);
  const std::string leftover = path_ + ".saving-Ab3xZ9";
  // A user's copies, and names that are not of the form, stay.
  const std::string others[] = {path_ + ".backup", path_ + ".Ab3xZ9", dir_ + "/notes.txt.saving-Ab3xZ9",
                                path_ + ".saving-Ab3xZ9.x", path_ + ".saving-Ab3"};
  std::ofstream(leftover) << "<Root>";
  for (const std::string& name : others) std::ofstream(name) << "<Root>";
  const std::u16string address = u"10.0.0.1";
  ASSERT_TRUE(UpdateWlanConfig(path_, &address, nullptr, u"", protection_));
  EXPECT_FALSE(std::filesystem::exists(leftover));
  for (const std::string& name : others) EXPECT_TRUE(std::filesystem::exists(name)) << name;

  // A start that only reads takes leftovers too, once they are old enough
  // not to be another copy's save under way.
  const std::string old_leftover = path_ + ".saving-Old123", young_leftover = path_ + ".saving-New456";
  std::ofstream(old_leftover) << "<Root>";
  std::ofstream(young_leftover) << "<Root>";
  const struct timespec two_minutes_ago[2] = {{time(nullptr) - 120, 0}, {time(nullptr) - 120, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, old_leftover.c_str(), two_minutes_ago, 0), 0);
  WlanConfig config;
  ASSERT_TRUE(LoadWlanConfig(path_, &config, protection_));
  EXPECT_FALSE(std::filesystem::exists(old_leftover));
  EXPECT_TRUE(std::filesystem::exists(young_leftover));
}

// A child writes a large file and is killed while it writes: nothing of
// the new file may be left, and the old content stays.
TEST_F(SettingsFileTest, AWriterKilledBeforeItsFileIsWholeLeavesNothing) {
  const int probe = open(dir_.c_str(), O_TMPFILE | O_WRONLY, 0600);
  if (probe < 0) GTEST_SKIP() << "no O_TMPFILE on this file system: " << std::strerror(errno);
  close(probe);
  Write(kDefaultDocument);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const std::string huge(512 << 20, 'x');  // long enough to be caught writing
    std::string error;
    ReplaceFileContent(path_, huge, 0600, &error);
    _exit(0);
  }
  // Killed once it holds an unnamed file in the directory open, which is
  // after it has begun and before the file could get a name.
  bool caught = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!caught && std::chrono::steady_clock::now() < deadline) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code ignored;
    for (const auto& e : std::filesystem::directory_iterator(fds, ignored)) {
      const std::string to = std::filesystem::read_symlink(e.path(), ignored).string();
      if (to.rfind(dir_ + "/#", 0) == 0 && to.find("(deleted)") != std::string::npos) caught = true;
    }
    if (!caught) usleep(100);
  }
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(caught) << "the writer was not seen writing";
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended before it was killed";
  EXPECT_EQ(Read(), kDefaultDocument);
  EXPECT_EQ(DirectoryEntries(), std::vector<std::string>{kSettingsFileName});
}

TEST_F(SettingsFileTest, WithoutProcTheNamedWayIsTaken) {
  // No /proc (a bare container): an unnamed file cannot get its name, so a
  // named temporary file is written instead, and none is left.
  InChild(30, [&]() -> int {
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/proc", "tmpfs", 0, "size=16k") != 0) {
      std::fprintf(stderr, "no private mount namespace: %s\n", std::strerror(errno));
      return 0;  // not a failure of ours; said on stderr
    }
    CreateDefaultWlanConfig(path_);
    const std::u16string address = u"10.0.0.1";
    std::string error;
    const bool saved = UpdateWlanConfig(path_, &address, nullptr, u"", protection_, &error);
    const bool clean = DirectoryEntries() == FileAndLock();
    const bool recorded = Read().find("<ServerIp>10.0.0.1</ServerIp>") != std::string::npos;
    umount("/proc");
    if (!saved || !clean || !recorded) {
      std::fprintf(stderr, "saved=%d clean=%d recorded=%d error=%s\n", saved, clean, recorded, error.c_str());
      return 1;
    }
    return 0;
  });
}

TEST_F(SettingsFileTest, AFullDiskIsReported) {
  // A small tmpfs over the test's directory, in a mount namespace of the
  // child's own, filled up before the save.
  InChild(30, [&]() -> int {
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
      std::fprintf(stderr, "no private tmpfs: %s\n", std::strerror(errno));
      return 0;  // not a failure of ours; said on stderr
    }
    CreateDefaultWlanConfig(path_);
    {
      std::ofstream filler(dir_ + "/filler", std::ios::binary);
      const std::string block(4096, 'f');
      while (filler.write(block.data(), block.size())) {
      }
    }
    const std::u16string address = u"10.0.0.1", ssid = u"office";
    std::string error;
    const bool saved = UpdateWlanConfig(path_, &address, &ssid, std::u16string(60, u'k'), protection_, &error);
    const bool untouched = Read() == kDefaultDocument;
    const bool said = error.rfind("the settings were not saved: ", 0) == 0 &&
                      error.find("No space left on device") != std::string::npos;
    std::vector<std::string> names = DirectoryEntries();
    std::vector<std::string> expected = FileAndLock();
    expected.push_back("filler");
    const bool clean = names == expected;
    umount(dir_.c_str());
    if (saved || !untouched || !said || !clean) {
      std::fprintf(stderr, "saved=%d untouched=%d error=%s entries=%zu\n", saved, untouched, error.c_str(),
                   names.size());
      return 1;
    }
    return 0;
  });
}

// The real per-user protection, through the file.
class SettingsFileProtectionTest : public SettingsFileTest {
 protected:
  void SetUp() override {
    SettingsFileTest::SetUp();
    std::string error;
    real_ = OpenUserDataProtection(dir_ + "/keys", &error);
    ASSERT_NE(real_, nullptr) << error;
  }
  std::unique_ptr<DataProtection> real_;
};

TEST_F(SettingsFileProtectionTest, KeyIsNotStoredInClear) {
  CreateDefaultWlanConfig(path_);
  const std::u16string ssid = u"office";
  const std::u16string key = u"correct horse battery staple";
  ASSERT_TRUE(UpdateWlanConfig(path_, nullptr, &ssid, key, *real_));
  const std::string file = Read();
  EXPECT_EQ(file.find("correct horse"), std::string::npos) << file;
  EXPECT_NE(file.find("password=\"kf1:"), std::string::npos) << file;

  WlanConfig config;
  ASSERT_TRUE(LoadWlanConfig(path_, &config, *real_));
  EXPECT_EQ(config.savedNetworks[ssid], key);
}

TEST_F(SettingsFileProtectionTest, HandEnteredPasswordIsTheKey) {
  Write("<Root><WirelessConfig><WirelessNetworkList>"
        "<Network ssid=\"home\" password=\"hunter2\"/>"
        "<Network ssid=\"fake\" password=\"kf1:AAAA\"/>"
        "</WirelessNetworkList></WirelessConfig></Root>");
  WlanConfig config;
  ASSERT_TRUE(LoadWlanConfig(path_, &config, *real_));
  EXPECT_EQ(config.savedNetworks[u"home"], u"hunter2");
  EXPECT_EQ(config.savedNetworks[u"fake"], u"kf1:AAAA");
}

}  // namespace
}  // namespace keyferry

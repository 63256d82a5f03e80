/*
 * Tests user data protection through its public calls and through what it leaves on disk. A
 * fixture gives each test a new temporary directory; opening protection on a directory makes or
 * loads the key file there, and the resulting object turns secrets into "kf1:" text and back. The
 * first tests change the text or the key, the later ones prepare the key file or its directory
 * before opening and compare the exact refusal. The FIFO and concurrency tests fork, and their
 * children report to the parent by exit status or pipe.
 */
#include "common/data_protection.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace keyferry {
namespace {

// Must equal the file name the implementation uses: tests plant files under this name and expect
// it in error messages.
constexpr char kKeyFile[] = "keyferry-secret.key";

class DataProtectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the path has to sit in a writable
    // string.
    std::string name = (std::filesystem::temp_directory_path() / "kf-protect-XXXXXX").string();
    ASSERT_NE(mkdtemp(name.data()), nullptr) << std::strerror(errno);
    dir_ = name;
  }
  void TearDown() override {
    // The error_code overload keeps a failed removal from throwing during teardown.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Opens where success is expected, and checks that success leaves the error text empty. A
  // function returning a value cannot use ASSERT, so a failed open is recorded and null comes
  // back; callers assert before dereferencing.
  std::unique_ptr<DataProtection> Open(const std::string& dir) {
    std::string error;
    auto protection = OpenUserDataProtection(dir, &error);
    EXPECT_NE(protection, nullptr) << error;
    EXPECT_EQ(error, "");
    return protection;
  }
  // A file that cannot be opened reads as an empty string, so comparing two missing files would
  // find them equal.
  std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  std::string dir_;
};

TEST_F(DataProtectionTest, RoundTrip) {
  auto protection = Open(dir_);
  ASSERT_NE(protection, nullptr);
  // The last entry passes its length, 4 + 1 + 4 = 9, because construction from a plain literal
  // would stop at the zero byte and test only "with".
  const std::string secrets[] = {
      "",
      "hunter2",
      std::string(64, 'f'),
      "\xE5\xAF\x86\xE7\xA0\x81 caf\xC3\xA9 \xF0\x9F\x94\x91",  // 密码 café and a key emoji
      std::string("with\0zero", 9),
  };
  for (const std::string& secret : secrets) {
    SCOPED_TRACE("secret \"" + secret + "\"");
    std::string blob;
    ASSERT_TRUE(protection->Protect(secret, &blob));
    EXPECT_EQ(blob.rfind("kf1:", 0), 0u) << blob;
    // The text stays printable ASCII without spaces, double quotes, < or &. Where char is signed,
    // bytes above 127 are negative and fail the first comparison.
    for (char c : blob) EXPECT_TRUE(c > ' ' && c < 127 && c != '"' && c != '<' && c != '&') << blob;
    // An empty string is found at position 0 of any text, so the empty secret has to be left out
    // here.
    if (secret.size() >= 4) {
      EXPECT_EQ(blob.find(secret), std::string::npos) << blob;
    }
    // Starts non-empty so that the empty secret passes only if Unprotect really writes its result.
    std::string back = "unchanged";
    ASSERT_TRUE(protection->Unprotect(blob, &back));
    EXPECT_EQ(back, secret);

    // A fresh nonce each time: the same secret never gives the same text.
    std::string again;
    ASSERT_TRUE(protection->Protect(secret, &again));
    EXPECT_NE(again, blob);
  }
}

TEST_F(DataProtectionTest, WhatWasNotProtectedHereDoesNotUnprotect) {
  auto protection = Open(dir_);
  ASSERT_NE(protection, nullptr);
  std::string blob;
  ASSERT_TRUE(protection->Protect("hunter2", &blob));
  std::string flipped_body = blob;
  // Index 10 is the seventh character after the four of "kf1:". Switching between A and B always
  // changes the character yet keeps it valid base64, so decoding alone cannot explain the refusal.
  flipped_body[10] = flipped_body[10] == 'A' ? 'B' : 'A';
  std::string flipped_last = blob;
  // Base64 padding takes at most two characters, so the third from the end carries data.
  flipped_last[blob.size() - 3] = flipped_last[blob.size() - 3] == 'A' ? 'B' : 'A';

  // Each entry breaks one thing. Cutting four characters removes a whole base64 group, which
  // leaves a well-formed length, and "AAAA" decodes to just three bytes.
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"plain text", "hunter2"},
      {"empty", ""},
      {"prefix only", "kf1:"},
      {"other version", "kf2:" + blob.substr(4)},
      {"no prefix", blob.substr(4)},
      {"changed in the nonce", flipped_body},
      {"changed in the ciphertext", flipped_last},
      {"cut short", blob.substr(0, blob.size() - 4)},
      {"trailing junk", blob + "x"},
      {"trailing newline", blob + "\n"},
      {"too short for a box", "kf1:AAAA"},
      {"not base64", "kf1:!!!!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A failed Unprotect must leave the caller's string as it was.
    std::string secret = "unchanged";
    EXPECT_FALSE(protection->Unprotect(c.text, &secret));
    EXPECT_EQ(secret, "unchanged");
  }
}

TEST_F(DataProtectionTest, AnotherKeyFileDoesNotUnprotect) {
  auto mine = Open(dir_ + "/mine");
  auto theirs = Open(dir_ + "/theirs");
  ASSERT_NE(mine, nullptr);
  ASSERT_NE(theirs, nullptr);
  std::string blob, secret;
  ASSERT_TRUE(theirs->Protect("their key", &blob));
  EXPECT_FALSE(mine->Unprotect(blob, &secret));
  EXPECT_NE(ReadFile(dir_ + "/mine/" + kKeyFile), ReadFile(dir_ + "/theirs/" + kKeyFile));
}

TEST_F(DataProtectionTest, KeyFileIsPrivateAndKept) {
  const std::string keys = dir_ + "/config/keyferry";  // neither exists yet
  std::string blob;
  {
    // This object is gone before the second open, so the later success has to come from the key
    // stored on disk.
    auto first = Open(keys);
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(first->Protect("kept across runs", &blob));
  }
  const std::string key_file = keys + "/" + kKeyFile;
  struct stat st;
  ASSERT_EQ(stat(key_file.c_str(), &st), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so those must be
  // clear too.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(stat(keys.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(stat((dir_ + "/config").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  const std::string key_bytes = ReadFile(key_file);

  auto second = Open(keys);
  ASSERT_NE(second, nullptr);
  std::string secret;
  ASSERT_TRUE(second->Unprotect(blob, &secret));
  EXPECT_EQ(secret, "kept across runs");
  EXPECT_EQ(ReadFile(key_file), key_bytes);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(keys), {}), 1) << "no temporary file left";
}

TEST_F(DataProtectionTest, UnfitKeyFileIsRefused) {
  const std::string key_file = dir_ + "/" + kKeyFile;
  // Entries with a wrong mode have the right size and the reverse, so one check is tested at a
  // time; 31 and 33 are the nearest sizes on either side of 32.
  const struct {
    const char* name;
    mode_t mode;
    std::size_t size;
    std::string expected;
  } cases[] = {
      {"world-readable", 0644, 32,
       "the protection key file " + key_file +
           " is open to group or others (mode 0644, must be 0600); refusing to use it"},
      {"group-readable", 0640, 32,
       "the protection key file " + key_file +
           " is open to group or others (mode 0640, must be 0600); refusing to use it"},
      {"too short", 0600, 31,
       "the protection key file " + key_file +
           " is damaged (not 32 bytes); remove it to make a new one (keys saved under it are then lost)"},
      {"too long", 0600, 33,
       "the protection key file " + key_file +
           " is damaged (not 32 bytes); remove it to make a new one (keys saved under it are then lost)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(key_file);
    {
      std::ofstream out(key_file, std::ios::binary);
      out << std::string(c.size, 'k');
    }
    // Creation through a stream is subject to the umask; chmod sets the exact mode.
    ASSERT_EQ(chmod(key_file.c_str(), c.mode), 0);
    std::string error;
    EXPECT_EQ(OpenUserDataProtection(dir_, &error), nullptr);
    EXPECT_EQ(error, c.expected);
    EXPECT_EQ(ReadFile(key_file), std::string(c.size, 'k')) << "a refused key file is left alone";
  }
}

TEST_F(DataProtectionTest, SymbolicLinkAsKeyFileIsRefused) {
  // The target would pass as a key file by size and mode, which leaves the link itself as the
  // reason for refusal.
  const std::string target = dir_ + "/elsewhere";
  {
    std::ofstream out(target, std::ios::binary);
    out << std::string(32, 'k');
  }
  chmod(target.c_str(), 0600);
  ASSERT_EQ(symlink(target.c_str(), (dir_ + "/" + kKeyFile).c_str()), 0);
  std::string error;
  EXPECT_EQ(OpenUserDataProtection(dir_, &error), nullptr);
  // Compares only the beginning, since the system's own reason follows the colon.
  EXPECT_EQ(error.rfind("cannot open the protection key file " + dir_ + "/" + kKeyFile + ": ", 0), 0u)
      << error;
}

TEST_F(DataProtectionTest, FifoAsKeyFileIsRefusedWithoutBlocking) {
  const std::string key_file = dir_ + "/" + kKeyFile;
  ASSERT_EQ(mkfifo(key_file.c_str(), 0600), 0) << std::strerror(errno);
  // Opening a FIFO for reading normally waits for a writer. Doing it in a child means a hang costs
  // that process and not the whole test run.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(10);  // a blocked open ends the child by SIGALRM
    std::string error;
    // The left side of && runs first, so error is filled before it is compared.
    const bool refused = OpenUserDataProtection(dir_, &error) == nullptr &&
                         error == "the protection key file " + key_file +
                                      " is not a regular file; refusing to use it";
    // _exit skips the test framework's cleanup and the fixture's teardown, which belong to the
    // parent; the exit status carries the verdict.
    _exit(refused ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "blocked on the FIFO (signal " << WTERMSIG(status) << ")";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(DataProtectionTest, KeyFileOfAnotherUserIsRefused) {
  // Being root here also fixes the "uid 0" in the expected message.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the key file to another user";
  const std::string key_file = dir_ + "/" + kKeyFile;
  {
    std::ofstream out(key_file, std::ios::binary);
    out << std::string(32, 'k');
  }
  ASSERT_EQ(chmod(key_file.c_str(), 0600), 0);
  ASSERT_EQ(chown(key_file.c_str(), 65534, 65534), 0) << std::strerror(errno);
  std::string error;
  EXPECT_EQ(OpenUserDataProtection(dir_, &error), nullptr);
  EXPECT_EQ(error, "the protection key file " + key_file +
                       " is owned by uid 65534, not by uid 0; refusing to use it");
}

TEST_F(DataProtectionTest, KeyDirectoryThatCannotBeMade) {
  // A regular file as parent makes directory creation fail even for root, whom permission bits
  // would not stop.
  const std::string file = dir_ + "/plain-file";
  { std::ofstream out(file); }
  std::string error;
  EXPECT_EQ(OpenUserDataProtection(file + "/keys", &error), nullptr);
  EXPECT_EQ(error, "cannot create " + file + "/keys: Not a directory");
}

// Processes that start at the same moment on a directory without a key all
// end up with one and the same key.
TEST_F(DataProtectionTest, ConcurrentFirstOpensAgreeOnOneKey) {
  constexpr int kProcesses = 8;
  std::vector<std::string> blobs;
  for (int round = 0; round < 5; ++round) {
    // A new path per round, not yet created, so the children also compete to make the directory.
    const std::string keys = dir_ + "/round" + std::to_string(round);
    std::vector<pid_t> children;
    std::vector<int> pipes;
    for (int i = 0; i < kProcesses; ++i) {
      int fds[2];
      ASSERT_EQ(pipe(fds), 0);
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        close(fds[0]);
        std::string error, blob;
        auto protection = OpenUserDataProtection(keys, &error);
        // On failure the child sends its error text instead; that does not unprotect in the
        // parent, and the trace there shows it.
        const std::string out =
            protection && protection->Protect("shared", &blob) ? blob : "error: " + error;
        (void)!write(fds[1], out.data(), out.size());
        _exit(0);
      }
      // The parent must drop its write end, or the read loop below would never see end of file.
      // Closing it before the next fork also keeps later children from inheriting it.
      close(fds[1]);
      children.push_back(pid);
      pipes.push_back(fds[0]);
    }
    std::vector<std::string> round_blobs;
    // Each pipe is drained before its child is waited for, so a child cannot stay stuck on a full
    // pipe while the parent waits.
    for (int i = 0; i < kProcesses; ++i) {
      std::string text;
      char buffer[256];
      ssize_t n;
      while ((n = read(pipes[i], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
      close(pipes[i]);
      int status = 0;
      waitpid(children[i], &status, 0);
      round_blobs.push_back(text);
    }
    // Opened after the children have exited, so it loads the key that remained on disk. A child
    // that had used a different key would give a blob this reader refuses.
    auto reader = Open(keys);
    ASSERT_NE(reader, nullptr);
    for (const std::string& blob : round_blobs) {
      SCOPED_TRACE("round " + std::to_string(round) + ": " + blob);
      std::string secret;
      EXPECT_TRUE(reader->Unprotect(blob, &secret));
      EXPECT_EQ(secret, "shared");
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(keys), {}), 1) << "no temporary file left";
  }
}

}  // namespace
}  // namespace keyferry

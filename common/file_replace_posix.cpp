// Keyferry's file operations on POSIX.
//
// Replacing: the new content goes into an unnamed file (O_TMPFILE) in the
// target's directory, is fchmod'ed, written and fsync'ed, and only then gets
// a name, through linkat(2) of /proc/self/fd/N, under which it is renamed
// over the target; a kill at any moment before the link leaves nothing, and
// between link and rename only a whole file. Where O_TMPFILE is not
// supported (not Linux, an old kernel, a file system without it) the file is
// made with mkostemp instead, and a crash may leave it: the next writer
// removes such leftovers (RemoveLeftoverTempFiles). The directory is
// fsync'ed last so that the rename itself survives a power cut.
//
// Opening to read uses O_NONBLOCK, then fstat: a FIFO planted in place of a
// file would otherwise block open(2) until a writer comes, forever.
#include "common/file_replace.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace keyferry {
namespace {

// The one place where an OS error becomes text.
std::string PosixError(const std::string& what, int err) {
  return what + ": " + std::system_category().message(err);
}

std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  int get() const { return fd_; }
  // The result of close(2): 0, or -1 with errno.
  int Close() {
    const int fd = fd_;
    fd_ = -1;
    return fd >= 0 ? close(fd) : 0;
  }

 private:
  int fd_;
};

bool WriteAll(int fd, const std::string& content) {
  const char* data = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    const ssize_t n = write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

// The file that `path` leads to once every symbolic link on the way (the
// last component's, repeatedly) is followed; relative link targets count
// from the link's directory. The result may not exist yet (a dangling link
// names the file it is to become).
bool FollowLinks(const std::string& path, std::string* target, std::string* error) {
  std::string current = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (lstat(current.c_str(), &st) != 0) {
      if (errno == ENOENT) break;
      *error = PosixError("cannot examine " + current, errno);
      return false;
    }
    if (!S_ISLNK(st.st_mode)) break;
    std::vector<char> buffer(PATH_MAX + 1);
    const ssize_t n = readlink(current.c_str(), buffer.data(), buffer.size() - 1);
    if (n < 0) {
      *error = PosixError("cannot read the link " + current, errno);
      return false;
    }
    const std::string link(buffer.data(), static_cast<std::size_t>(n));
    current = !link.empty() && link[0] == '/' ? link : DirectoryOf(current) + "/" + link;
    if (hops == 39) {
      *error = PosixError("cannot follow " + path, ELOOP);
      return false;
    }
  }
  *target = current;
  return true;
}

// A temporary file is named NAME.saving-XXXXXX: a form no one gives a file
// of their own (NAME.backup is a user's copy, and must survive the
// clean-up), and which says what it is to a user who finds one. The six
// characters come from mkstemp's alphabet, so that both ways of writing
// leave names of one form.
constexpr char kTempInfix[] = ".saving-";
constexpr std::size_t kTempInfixSize = sizeof kTempInfix - 1;
constexpr char kNameChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

bool IsTempNameOf(const std::string& name, const std::string& base) {
  if (name.size() != base.size() + kTempInfixSize + 6 || name.compare(0, base.size(), base) != 0 ||
      name.compare(base.size(), kTempInfixSize, kTempInfix) != 0) {
    return false;
  }
  for (std::size_t i = base.size() + kTempInfixSize; i < name.size(); ++i) {
    if (std::string_view(kNameChars).find(name[i]) == std::string_view::npos) return false;
  }
  return true;
}

std::string TempNameBeside(const std::string& target) {
  static thread_local std::mt19937 random{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kNameChars - 2);
  std::string name = target + kTempInfix;
  for (int i = 0; i < 6; ++i) name += kNameChars[pick(random)];
  return name;
}

void SyncDirectory(const std::string& dir) {
  // The new content is in place; a directory that cannot be flushed (some
  // file systems refuse fsync on directories) does not undo that.
  const int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    fsync(dir_fd);
    close(dir_fd);
  }
}

// Fills `fd` and flushes it; an error names `what`.
std::string Fill(int fd, mode_t mode, const std::string& content, const std::string& what) {
  if (fchmod(fd, mode) != 0) return PosixError("cannot set the mode of " + what, errno);
  if (!WriteAll(fd, content)) return PosixError("cannot write " + what, errno);
  if (fsync(fd) != 0) return PosixError("cannot flush " + what + " to the disk", errno);
  return "";
}

bool Replace(const std::string& path, const std::string& content, unsigned mode_bits, bool keep_mode,
             std::string* error) {
  std::string target;
  if (!FollowLinks(path, &target, error)) return false;
  mode_t mode = static_cast<mode_t>(mode_bits & 07777);
  struct stat old_st;
  if (lstat(target.c_str(), &old_st) == 0) {
    if (!S_ISREG(old_st.st_mode)) {
      *error = target + " is not a regular file; it is left as it is";
      return false;
    }
    if (keep_mode) {
      // Checked on the mode, not with access(2): root may write anything,
      // and a file its owner made read-only is meant to stay as it is.
      if ((old_st.st_mode & S_IWUSR) == 0) {
        *error = target + " is read-only; it is left as it is (make it writable to save)";
        return false;
      }
      mode = old_st.st_mode & 07777;
      // Reached through a link, the file is usually kept by a dotfile
      // manager (often a git checkout, which makes every file 0644): the
      // mode is then no choice of the user's, and a file of the tool's
      // (the settings hold the protected keys) stays private to its owner.
      if (target != path) mode &= ~static_cast<mode_t>(077);
    }
  } else if (errno != ENOENT) {
    *error = PosixError("cannot examine " + target, errno);
    return false;
  }
  const std::string dir = DirectoryOf(target);

#ifdef O_TMPFILE
  {
    Fd fd(open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (fd.get() >= 0) {
      std::string failure = Fill(fd.get(), mode, content, "a new file in " + dir);
      const std::string proc = "/proc/self/fd/" + std::to_string(fd.get());
      std::string temp;
      bool linked = false, no_proc = false;
      for (int attempt = 0; failure.empty() && !linked && !no_proc; ++attempt) {
        temp = TempNameBeside(target);
        linked = linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) == 0;
        // ENOENT: no /proc (a bare container); the named way below works.
        if (!linked && errno == ENOENT && access("/proc/self/fd", F_OK) != 0) {
          no_proc = true;
        } else if (!linked && (errno != EEXIST || attempt == 15)) {
          failure = PosixError("cannot name the new file " + temp, errno);
        }
      }
      if (fd.Close() != 0 && failure.empty()) failure = PosixError("cannot write " + temp, errno);
      if (!failure.empty()) {
        if (linked) unlink(temp.c_str());
        *error = failure;
        return false;
      }
      if (!no_proc) {
        if (rename(temp.c_str(), target.c_str()) != 0) {
          *error = PosixError("cannot rename " + temp + " to " + target, errno);
          unlink(temp.c_str());
          return false;
        }
        SyncDirectory(dir);
        return true;
      }
    }
    // EOPNOTSUPP, EISDIR or EINVAL: no O_TMPFILE here. Any other error will
    // come again below, with a message.
  }
#endif

  std::string temp = target + kTempInfix + "XXXXXX";
  std::vector<char> name(temp.begin(), temp.end());
  name.push_back('\0');
  Fd fd(mkostemp(name.data(), O_CLOEXEC));
  if (fd.get() < 0) {
    *error = PosixError("cannot create a temporary file beside " + target, errno);
    return false;
  }
  temp.assign(name.data());
  std::string failure = Fill(fd.get(), mode, content, temp);
  if (fd.Close() != 0 && failure.empty()) failure = PosixError("cannot write " + temp, errno);
  if (failure.empty() && rename(temp.c_str(), target.c_str()) != 0) {
    failure = PosixError("cannot rename " + temp + " to " + target, errno);
  }
  if (!failure.empty()) {
    unlink(temp.c_str());
    *error = failure;
    return false;
  }
  SyncDirectory(dir);
  return true;
}

class FlockFileLock : public FileLock {
 public:
  explicit FlockFileLock(int fd) : fd_(fd) {}
  ~FlockFileLock() override { close(fd_); }  // closing releases the lock

 private:
  int fd_;
};

}  // namespace

FileReadResult ReadWholeFile(const std::string& path, std::string* content, std::string* error) {
  Fd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) {
    if (errno == ENOENT) return FileReadResult::kMissing;
    *error = PosixError("cannot open " + path, errno);
    return FileReadResult::kFailed;
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0) {
    *error = PosixError("cannot examine " + path, errno);
    return FileReadResult::kFailed;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = path + " is not a regular file; it is left as it is";
    return FileReadResult::kFailed;
  }
  std::string bytes;
  char buffer[8192];
  for (;;) {
    const ssize_t n = read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = PosixError("cannot read " + path, errno);
      return FileReadResult::kFailed;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  *content = std::move(bytes);
  return FileReadResult::kRead;
}

bool ReplaceFileContent(const std::string& path, const std::string& content, unsigned new_mode,
                        std::string* error) {
  return Replace(path, content, new_mode, true, error);
}

bool WriteFileContent(const std::string& path, const std::string& content, unsigned mode,
                      std::string* error) {
  return Replace(path, content, mode, false, error);
}

void RemoveLeftoverTempFiles(const std::string& path, unsigned min_age_seconds) {
  std::string target, ignored;
  if (!FollowLinks(path, &target, &ignored)) return;
  const std::string dir = DirectoryOf(target);
  const std::string base = BaseName(target);
  DIR* listing = opendir(dir.c_str());
  if (listing == nullptr) return;
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  std::vector<std::string> stale;
  while (const dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (!IsTempNameOf(name, base)) continue;
    struct stat st;
    const std::string full = dir + "/" + name;
    if (lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) continue;
    if (st.st_mtim.tv_sec + static_cast<time_t>(min_age_seconds) > now.tv_sec) continue;
    stale.push_back(full);
  }
  closedir(listing);
  for (const std::string& full : stale) unlink(full.c_str());
}

std::unique_ptr<FileLock> FileLock::Acquire(const std::string& path, std::string* error) {
  const std::string lock_path = path + ".lock";
  const int fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) {
    *error = PosixError("cannot open the lock file " + lock_path, errno);
    return nullptr;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = lock_path + " is not a regular file";
    close(fd);
    return nullptr;
  }
  while (flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    *error = PosixError("cannot lock " + lock_path, errno);
    close(fd);
    return nullptr;
  }
  return std::make_unique<FlockFileLock>(fd);
}

bool PathExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

FileRemoveResult RemoveFile(const std::string& path, std::string* error) {
  if (unlink(path.c_str()) == 0) return FileRemoveResult::kRemoved;
  if (errno == ENOENT) return FileRemoveResult::kMissing;
  *error = PosixError("cannot remove " + path, errno);
  return FileRemoveResult::kFailed;
}

}  // namespace keyferry

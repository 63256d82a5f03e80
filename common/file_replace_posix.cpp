// Keyferry's file operations on POSIX.
//
// Replacing: the new content goes into an unnamed file (O_TMPFILE) in the
// target's directory, is fchmod'ed, written and fsync'ed, and only then gets
// a name, through linkat(2) of /proc/self/fd/N, under which it is renamed
// over the target; a kill at any moment before the link leaves nothing, and
// between link and rename only a whole file. Where O_TMPFILE is not
// supported (not Linux, an old kernel, a file system without it) the file is
// made under a temporary name (O_EXCL) instead, and a crash may leave it:
// the next writer removes such leftovers (RemoveLeftoverTempFiles). The
// directory is fsync'ed last so that the rename itself survives a power cut.
//
// Finding the file: its directory is opened one component at a time, each
// relative to the last (openat with O_NOFOLLOW), so that no symbolic link is
// followed that another user could have made; the file is then made,
// renamed and removed relative to that one descriptor, so that a directory
// swapped on the way after the checks changes nothing. Root runs the setup
// tool with its places in a user's directory (sudo -E keeps XDG_*_HOME):
// that user must not be able to have root write through a link of theirs.
//
// Opening to read uses O_NONBLOCK, then fstat: a FIFO planted in place of a
// file would otherwise block open(2) until a writer comes, forever.
#include "common/file_replace.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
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
  void Reset(int fd) {
    Close();
    fd_ = fd;
  }
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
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

// Whether `gid` is this user's own group: a group that bears the user's name
// and has no other member, as Debian's user private groups are.
bool IsUsersOwnGroup(gid_t gid) {
  if (gid != getegid()) return false;
  const passwd* user = getpwuid(geteuid());
  const group* grp = getgrgid(gid);
  if (user == nullptr || grp == nullptr || std::strcmp(user->pw_name, grp->gr_name) != 0) return false;
  for (char** member = grp->gr_mem; *member != nullptr; ++member) {
    if (std::strcmp(*member, user->pw_name) != 0) return false;
  }
  return true;
}

std::string UserName(uid_t uid) {
  const passwd* user = getpwuid(uid);
  const std::string id = "uid " + std::to_string(uid);
  return user != nullptr ? std::string(user->pw_name) + " (" + id + ")" : id;
}

std::string ModeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Whether only this user or root could have made or changed an entry of the
// directory `dir` (its status): its owner is this user or root, and neither
// others nor a group other than the user's own (root's, for a directory of
// root's) may write to it. False with *why naming the directory, its owner
// and what to do.
bool IsTrustedDirectory(const std::string& dir, const struct stat& st, std::string* why) {
  const uid_t me = geteuid();
  if (st.st_uid != me && st.st_uid != 0) {
    *why = dir + " is owned by " + UserName(st.st_uid) + ", not by " + UserName(me) +
           "; refusing to write there (use a directory of your own)";
    return false;
  }
  if ((st.st_mode & S_IWOTH) != 0) {
    *why = dir + " can be written by other users (mode " + ModeText(st.st_mode) + ", owner " +
           UserName(st.st_uid) + "); refusing to write there (use a directory of your own, or chmod o-w " +
           dir + ")";
    return false;
  }
  const bool group_ok = st.st_uid == me ? IsUsersOwnGroup(st.st_gid) : st.st_gid == 0;
  if ((st.st_mode & S_IWGRP) != 0 && !group_ok) {
    const group* grp = getgrgid(st.st_gid);
    *why = dir + " can be written by the group " +
           (grp != nullptr ? std::string(grp->gr_name) : "gid " + std::to_string(st.st_gid)) +
           " (mode " + ModeText(st.st_mode) + ", owner " + UserName(st.st_uid) +
           "); refusing to write there (use a directory of your own, or chmod g-w " + dir + ")";
    return false;
  }
  return true;
}

// Whether the symbolic link `link` (its status) in a directory (`dir_st`)
// may be followed: only this user or root could have made it. That holds
// in a trusted directory, and in a sticky one (/tmp) for a link of this
// user's or root's own, which no one else may rename or remove.
bool MayFollowLink(const struct stat& dir_st, const struct stat& link_st) {
  std::string ignored;
  if (IsTrustedDirectory("", dir_st, &ignored)) return true;
  return (dir_st.st_mode & S_ISVTX) != 0 && (link_st.st_uid == geteuid() || link_st.st_uid == 0);
}

#ifdef O_PATH
constexpr int kDirOpenFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#else
constexpr int kDirOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#endif

bool ReadLinkAt(int dir_fd, const std::string& name, std::string* target) {
  std::vector<char> buffer(PATH_MAX + 1);
  const ssize_t n = readlinkat(dir_fd, name.c_str(), buffer.data(), buffer.size() - 1);
  if (n < 0) return false;
  target->assign(buffer.data(), static_cast<std::size_t>(n));
  return true;
}

void PushComponents(const std::string& path, std::vector<std::string>* stack) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (at <= path.size()) {
    const std::size_t slash = std::min(path.find('/', at), path.size());
    if (slash > at) parts.push_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) stack->push_back(*it);
}

constexpr int kMaxLinks = 40;

// Opens the directory `path` one component after the other, each relative
// to the one before and never through a symbolic link that another user
// could have made (MayFollowLink). Fills *opened (an fd good for the *at
// calls) and *walked (the path as followed, for messages). On failure
// *err is the errno (ENOENT: a component is missing) and *error says why.
bool OpenDirectory(const std::string& path, Fd* opened, std::string* walked, int* err,
                   std::string* error) {
  std::vector<std::string> todo;
  PushComponents(path, &todo);
  const bool absolute = !path.empty() && path[0] == '/';
  Fd fd(open(absolute ? "/" : ".", kDirOpenFlags));
  std::string here = absolute ? "" : ".";
  int links = 0;
  auto fail = [&](const std::string& what, int code) {
    *err = code;
    *error = what;
    return false;
  };
  if (fd.get() < 0) return fail(PosixError("cannot open " + (absolute ? std::string("/") : "."), errno), errno);
  while (!todo.empty()) {
    const std::string name = todo.back();
    todo.pop_back();
    if (name == ".") continue;
    const std::string next = here + "/" + name;
    struct stat st;
    if (fstatat(fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return fail(PosixError("cannot examine " + next, errno), errno);
    }
    if (S_ISLNK(st.st_mode)) {
      struct stat dir_st;
      if (fstat(fd.get(), &dir_st) != 0) return fail(PosixError("cannot examine " + here, errno), errno);
      if (!MayFollowLink(dir_st, st)) {
        return fail(next + " is a symbolic link in a directory that other users can change (owner " +
                        UserName(dir_st.st_uid) + ", mode " + ModeText(dir_st.st_mode) +
                        "); it is not followed",
                    EPERM);
      }
      std::string target;
      if (!ReadLinkAt(fd.get(), name, &target)) return fail(PosixError("cannot read the link " + next, errno), errno);
      if (++links > kMaxLinks) return fail(PosixError("cannot follow " + path, ELOOP), ELOOP);
      PushComponents(target, &todo);
      if (!target.empty() && target[0] == '/') {
        Fd root(open("/", kDirOpenFlags));
        if (root.get() < 0) return fail(PosixError("cannot open /", errno), errno);
        fd.Reset(root.Release());
        here = "";
      }
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return fail(next + " is not a directory", ENOTDIR);
    Fd child(openat(fd.get(), name.c_str(), kDirOpenFlags));
    if (child.get() < 0) return fail(PosixError("cannot open " + next, errno), errno);
    fd.Reset(child.Release());
    if (name == "..") {
      const std::size_t slash = here.rfind('/');
      here = slash == std::string::npos || here.substr(slash + 1) == ".." ? here + "/.." : here.substr(0, slash);
    } else {
      here = next;
    }
  }
  *walked = here.empty() ? "/" : here;
  opened->Reset(fd.Release());
  return true;
}

// A file of ours as found: the directory that holds it, open, and its name
// there, after every symbolic link on the way was followed (where
// MayFollowLink allows it).
struct PlacedFile {
  Fd dir;
  std::string dirPath;  // as followed, for messages
  std::string name;
  bool viaLink = false;
  bool exists = false;
  struct stat st {};  // of the file itself, when it exists
  std::string Path() const { return JoinPath(dirPath, name); }
};

// Finds the file `path` leads to. With `writing`, every directory on the way
// from the last component on (the one that holds `path`, and those its
// links lead to) must be trusted (IsTrustedDirectory). *missing_dir tells a
// directory that is not there (ENOENT) from other failures.
bool PlaceFile(const std::string& path, bool writing, PlacedFile* file, bool* missing_dir,
               std::string* error) {
  *missing_dir = false;
  std::string dir = DirectoryOf(path), name = BaseName(path);
  for (int links = 0;; ++links) {
    if (name.empty() || name == "." || name == "..") {
      *error = path + " names no file";
      return false;
    }
    int err = 0;
    if (!OpenDirectory(dir, &file->dir, &file->dirPath, &err, error)) {
      *missing_dir = err == ENOENT;
      return false;
    }
    struct stat dir_st;
    if (fstat(file->dir.get(), &dir_st) != 0) {
      *error = PosixError("cannot examine " + file->dirPath, errno);
      return false;
    }
    if (writing && !IsTrustedDirectory(file->dirPath, dir_st, error)) return false;
    file->name = name;
    if (fstatat(file->dir.get(), name.c_str(), &file->st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) {
        *error = PosixError("cannot examine " + file->Path(), errno);
        return false;
      }
      file->exists = false;
      return true;
    }
    if (!S_ISLNK(file->st.st_mode)) {
      file->exists = true;
      return true;
    }
    if (!MayFollowLink(dir_st, file->st)) {
      *error = file->Path() + " is a symbolic link in a directory that other users can change (owner " +
               UserName(dir_st.st_uid) + ", mode " + ModeText(dir_st.st_mode) + "); it is not followed";
      return false;
    }
    std::string target;
    if (!ReadLinkAt(file->dir.get(), name, &target)) {
      *error = PosixError("cannot read the link " + file->Path(), errno);
      return false;
    }
    if (links == kMaxLinks) {
      *error = PosixError("cannot follow " + path, ELOOP);
      return false;
    }
    const std::string next = !target.empty() && target[0] == '/' ? target : file->dirPath + "/" + target;
    dir = DirectoryOf(next);
    name = BaseName(next);
    file->viaLink = true;
  }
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

std::string TempName(const std::string& base) {
  static thread_local std::mt19937 random{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kNameChars - 2);
  std::string name = base + kTempInfix;
  for (int i = 0; i < 6; ++i) name += kNameChars[pick(random)];
  return name;
}

void SyncDirectory(int dir_fd) {
  // The new content is in place; a directory that cannot be flushed (some
  // file systems refuse fsync on directories) does not undo that.
  Fd fd(openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) fsync(fd.get());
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
  PlacedFile file;
  bool missing_dir = false;
  if (!PlaceFile(path, /*writing=*/true, &file, &missing_dir, error)) {
    if (missing_dir) *error = PosixError("cannot create a temporary file beside " + path, ENOENT);
    return false;
  }
  const std::string target = file.Path();
  const int dir = file.dir.get();
  mode_t mode = static_cast<mode_t>(mode_bits & 07777);
  if (file.exists) {
    const struct stat& old_st = file.st;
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
      if (file.viaLink) mode &= ~static_cast<mode_t>(077);
    }
  }

#ifdef O_TMPFILE
  {
    Fd fd(openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (fd.get() >= 0) {
      std::string failure = Fill(fd.get(), mode, content, "a new file in " + file.dirPath);
      const std::string proc = "/proc/self/fd/" + std::to_string(fd.get());
      std::string temp;
      bool linked = false, no_proc = false;
      for (int attempt = 0; failure.empty() && !linked && !no_proc; ++attempt) {
        temp = TempName(file.name);
        linked = linkat(AT_FDCWD, proc.c_str(), dir, temp.c_str(), AT_SYMLINK_FOLLOW) == 0;
        // ENOENT: no /proc (a bare container); the named way below works.
        if (!linked && errno == ENOENT && access("/proc/self/fd", F_OK) != 0) {
          no_proc = true;
        } else if (!linked && (errno != EEXIST || attempt == 15)) {
          failure = PosixError("cannot name the new file " + JoinPath(file.dirPath, temp), errno);
        }
      }
      if (fd.Close() != 0 && failure.empty()) failure = PosixError("cannot write " + temp, errno);
      if (!failure.empty()) {
        if (linked) unlinkat(dir, temp.c_str(), 0);
        *error = failure;
        return false;
      }
      if (!no_proc) {
        if (renameat(dir, temp.c_str(), dir, file.name.c_str()) != 0) {
          *error = PosixError("cannot rename " + JoinPath(file.dirPath, temp) + " to " + target, errno);
          unlinkat(dir, temp.c_str(), 0);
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

  std::string temp;
  Fd fd;
  for (int attempt = 0; fd.get() < 0; ++attempt) {
    temp = TempName(file.name);
    fd.Reset(openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0 && (errno != EEXIST || attempt == 15)) {
      *error = PosixError("cannot create a temporary file beside " + target, errno);
      return false;
    }
  }
  const std::string temp_path = JoinPath(file.dirPath, temp);
  std::string failure = Fill(fd.get(), mode, content, temp_path);
  if (fd.Close() != 0 && failure.empty()) failure = PosixError("cannot write " + temp_path, errno);
  if (failure.empty() && renameat(dir, temp.c_str(), dir, file.name.c_str()) != 0) {
    failure = PosixError("cannot rename " + temp_path + " to " + target, errno);
  }
  if (!failure.empty()) {
    unlinkat(dir, temp.c_str(), 0);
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

FileReadResult ReadWholeFile(const std::string& path, std::string* content, std::string* error,
                             std::size_t max_bytes) {
  PlacedFile file;
  bool missing_dir = false;
  if (!PlaceFile(path, /*writing=*/false, &file, &missing_dir, error)) {
    return missing_dir ? FileReadResult::kMissing : FileReadResult::kFailed;
  }
  if (!file.exists) return FileReadResult::kMissing;
  const std::string where = file.Path();
  Fd fd(openat(file.dir.get(), file.name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) {
    if (errno == ENOENT) return FileReadResult::kMissing;
    *error = PosixError("cannot open " + where, errno);
    return FileReadResult::kFailed;
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0) {
    *error = PosixError("cannot examine " + where, errno);
    return FileReadResult::kFailed;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = where + " is not a regular file; it is left as it is";
    return FileReadResult::kFailed;
  }
  auto too_large = [&] {
    *error = where + " is larger than " + SizeText(max_bytes) + " (the most this file may be); it is left as it is";
    return FileReadResult::kFailed;
  };
  if (static_cast<unsigned long long>(st.st_size) > max_bytes) return too_large();
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[8192];
  for (;;) {
    const ssize_t n = read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = PosixError("cannot read " + where, errno);
      return FileReadResult::kFailed;
    }
    if (n == 0) break;
    // It may grow while it is read.
    if (bytes.size() + static_cast<std::size_t>(n) > max_bytes) return too_large();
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
  PlacedFile file;
  bool missing_dir = false;
  std::string ignored;
  if (!PlaceFile(path, /*writing=*/false, &file, &missing_dir, &ignored)) return;
  const int dir_fd = openat(file.dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return;
  DIR* listing = fdopendir(dir_fd);
  if (listing == nullptr) {
    close(dir_fd);
    return;
  }
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  std::vector<std::string> stale;
  while (const dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (!IsTempNameOf(name, file.name)) continue;
    struct stat st;
    if (fstatat(file.dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != geteuid()) {
      continue;
    }
    if (st.st_mtim.tv_sec + static_cast<time_t>(min_age_seconds) > now.tv_sec) continue;
    stale.push_back(name);
  }
  for (const std::string& name : stale) unlinkat(file.dir.get(), name.c_str(), 0);
  closedir(listing);
}

std::unique_ptr<FileLock> FileLock::Acquire(const std::string& path, std::string* error) {
  const std::string lock_path = path + ".lock";
  // The lock lies beside the name the callers use, links or not.
  Fd dir;
  std::string dir_path;
  int err = 0;
  if (!OpenDirectory(DirectoryOf(lock_path), &dir, &dir_path, &err, error)) return nullptr;
  struct stat dir_st;
  if (fstat(dir.get(), &dir_st) != 0) {
    *error = PosixError("cannot examine " + dir_path, errno);
    return nullptr;
  }
  if (!IsTrustedDirectory(dir_path, dir_st, error)) return nullptr;
  const int fd = openat(dir.get(), BaseName(lock_path).c_str(),
                        O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600);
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

bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

FileRemoveResult RemoveFile(const std::string& path, std::string* error) {
  // Removing a name never touches another file, so the directory need not
  // be trusted; it is reached without following another user's links.
  Fd dir;
  std::string dir_path;
  int err = 0;
  if (!OpenDirectory(DirectoryOf(path), &dir, &dir_path, &err, error)) {
    return err == ENOENT ? FileRemoveResult::kMissing : FileRemoveResult::kFailed;
  }
  if (unlinkat(dir.get(), BaseName(path).c_str(), 0) == 0) return FileRemoveResult::kRemoved;
  if (errno == ENOENT) return FileRemoveResult::kMissing;
  *error = PosixError("cannot remove " + path, errno);
  return FileRemoveResult::kFailed;
}

bool CheckDirectoryForWriting(const std::string& path, std::string* error) {
  Fd dir;
  std::string dir_path;
  int err = 0;
  if (!OpenDirectory(path, &dir, &dir_path, &err, error)) return false;
  struct stat st;
  if (fstat(dir.get(), &st) != 0) {
    *error = PosixError("cannot examine " + path, errno);
    return false;
  }
  return IsTrustedDirectory(path, st, error);
}

}  // namespace keyferry

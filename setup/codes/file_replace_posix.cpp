// ReplaceFileContent on POSIX: mkstemp beside the file, fchmod to the old
// file's mode, write, fsync, rename(2) over the old name, fsync the directory
// so that the rename itself survives a power cut.
#include "setup/codes/file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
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

}  // namespace

bool ReplaceFileContent(const std::string& path, const std::string& content, unsigned new_mode,
                        std::string* error) {
  mode_t mode = static_cast<mode_t>(new_mode & 07777);
  struct stat old_st;
  if (stat(path.c_str(), &old_st) == 0) {
    mode = old_st.st_mode & 07777;
  } else if (errno != ENOENT) {
    *error = PosixError("cannot examine " + path, errno);
    return false;
  }

  std::string temp = path + ".XXXXXX";
  std::vector<char> name(temp.begin(), temp.end());
  name.push_back('\0');
  const int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    *error = PosixError("cannot create a temporary file beside " + path, errno);
    return false;
  }
  temp.assign(name.data());

  std::string failure;
  if (fchmod(fd, mode) != 0) {
    failure = PosixError("cannot set the mode of " + temp, errno);
  } else if (!WriteAll(fd, content)) {
    failure = PosixError("cannot write " + temp, errno);
  } else if (fsync(fd) != 0) {
    failure = PosixError("cannot flush " + temp + " to the disk", errno);
  }
  if (close(fd) != 0 && failure.empty()) failure = PosixError("cannot write " + temp, errno);
  if (failure.empty() && rename(temp.c_str(), path.c_str()) != 0) {
    failure = PosixError("cannot rename " + temp + " to " + path, errno);
  }
  if (!failure.empty()) {
    unlink(temp.c_str());
    *error = failure;
    return false;
  }

  // The new content is in place; a directory that cannot be flushed (some
  // file systems refuse fsync on directories) does not undo that.
  const int dir_fd = open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    fsync(dir_fd);
    close(dir_fd);
  }
  return true;
}

}  // namespace keyferry

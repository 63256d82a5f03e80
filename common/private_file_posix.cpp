/*
 * Reads a file under a size limit, and replaces one through a temporary file that is renamed into
 * place. The order in the replacement matters: the data is synced before the rename, or a power
 * loss could leave the new name on incomplete content, and the directory is synced after it.
 * Failures before the rename takes effect remove the temporary file.
 */
#include "common/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

namespace keyferry {
namespace {

std::string PosixError(const std::string& what, int err) {
  return what + ": " + std::system_category().message(err);
}

std::string DirectoryOf(const std::string& path) {
  // "a/b" gives "a", "/b" gives "/" and a bare "b" gives ".".
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool WriteAll(int fd, const std::string& content) {
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // A write may take only part: if 4096 of 10000 bytes went out, the next call starts at offset
    // 4096.
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

ReadResult ReadPrivateFile(const std::string& path, std::size_t max_bytes, std::string* content,
                           std::string* error) {
  // O_NOFOLLOW makes a symbolic link as the last component fail, so it is reported as kFailed,
  // even when its target is missing.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return ReadResult::kMissing;
    *error = PosixError("cannot open " + path, errno);
    return ReadResult::kFailed;
  }
  content->clear();
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = PosixError("cannot read " + path, errno);
      close(fd);
      return ReadResult::kFailed;
    }
    if (n == 0) break;
    content->append(buffer, static_cast<std::size_t>(n));
    // Counted from the bytes read, so a file that grows meanwhile is caught too. With a limit of
    // 10, 10 bytes pass and 11 fail, leaving content partly filled.
    if (content->size() > max_bytes) {
      *error = path + " is larger than " + std::to_string(max_bytes) + " bytes";
      close(fd);
      return ReadResult::kFailed;
    }
  }
  close(fd);
  return ReadResult::kRead;
}

bool ReplacePrivateFile(const std::string& path, const std::string& content, std::string* error) {
  // Same directory, hence normally the same file system, which rename requires.
  std::string temp = path + ".XXXXXX";
  std::vector<char> name(temp.begin(), temp.end());
  name.push_back('\0');
  int fd = mkostemp(name.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) {
    *error = PosixError("cannot create a file beside " + path, errno);
    return false;
  }
  temp = name.data();
  if (!WriteAll(fd, content) || fsync(fd) != 0) {
    *error = PosixError("cannot write " + temp, errno);
    close(fd);
    unlink(temp.c_str());
    return false;
  }
  close(fd);
  if (rename(temp.c_str(), path.c_str()) != 0) {
    *error = PosixError("cannot replace " + path, errno);
    unlink(temp.c_str());
    return false;
  }
  // The rename itself must reach the disk too, or a power loss could bring
  // back the old list.
  int dir = open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Failures here are not reported: the new content is already in place, and false would promise
  // the old file.
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return true;
}

}  // namespace keyferry

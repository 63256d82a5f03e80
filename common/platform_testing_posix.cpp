/*
 * Gives tests their platform-dependent pieces over POSIX calls: expected socket error codes,
 * scoped directories and environment values, socket tuning, and a pipe whose two ends sit in one
 * process. The scoped types acquire in the constructor and undo in the destructor, which first
 * checks what was really acquired. Text written to the pipe's stream sits in a buffer of 4096
 * bytes, so it has to be flushed before ReadAvailable can return it.
 */
#include "common/platform_testing.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace keyferry::testing {

const SocketErrorCodes& PlatformSocketErrors() {
  static const SocketErrorCodes codes{EADDRINUSE, ECONNREFUSED, ECONNRESET, EPIPE, EBADF};
  return codes;
}

std::size_t CurrentThreadStackBytes() {
  std::size_t stack = 0;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
  }
  return stack;
}

TempDir::TempDir(const char* prefix) {
  std::error_code ignored;
  std::string pattern = (std::filesystem::temp_directory_path(ignored) / prefix).string() +
                        "-XXXXXX";
  // mkdtemp fills in the X's in place, so the pattern then holds the real name. On failure path_
  // stays empty and the destructor removes nothing.
  if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

std::optional<unsigned> PermissionBits(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  // Drops the file type: a regular file's 0100600 becomes 0600.
  return static_cast<unsigned>(st.st_mode & 07777);
}

ScopedEnv::ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
  // Copied at once, since the pointer from getenv may not survive the setenv below.
  if (const char* old = getenv(name)) old_ = old;
  if (value) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

void ResetOnClose(SocketHandle s) {
  // Lingering for zero seconds makes close send a reset instead of a normal end.
  linger hard{1, 0};
  setsockopt(static_cast<int>(s), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

void SetSendBufferSize(SocketHandle s, int bytes) {
  setsockopt(static_cast<int>(s), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

bool WaitWritable(SocketHandle s, int timeout_ms) {
  pollfd out{static_cast<int>(s), POLLOUT, 0};
  return poll(&out, 1, timeout_ms) > 0;
}

BufferedPipe::BufferedPipe() {
  int fds[2];
  if (pipe(fds) != 0) return;
  // Lets ReadAvailable stop at an empty pipe instead of waiting while the writer is open.
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  reader_ = fds[0];
  writer_ = fdopen(fds[1], "w");
  if (writer_ == nullptr) {
    close(fds[1]);
    return;
  }
  setvbuf(writer_, nullptr, _IOFBF, 4096);
}

BufferedPipe::~BufferedPipe() {
  if (writer_ != nullptr) std::fclose(writer_);
  if (reader_ >= 0) close(static_cast<int>(reader_));
}

std::string BufferedPipe::ReadAvailable() {
  std::string text;
  char buffer[512];
  ssize_t n;
  while ((n = read(static_cast<int>(reader_), buffer, sizeof buffer)) > 0) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace keyferry::testing

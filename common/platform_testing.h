// The few facts and helpers that the shared tests of the platform ports and
// of the portable core need and that differ from one platform to the other.
// One file per platform (platform_testing_posix.cpp,
// platform_testing_win32.cpp), compiled into the test programs themselves;
// the Windows one also starts Winsock for the whole test run, as a program
// does before its first socket.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "common/socket.h"

namespace keyferry::testing {

// The codes the socket port reports for these conditions here (errno
// values on POSIX, WSA codes on Windows).
struct SocketErrorCodes {
  int address_in_use;
  int connection_refused;
  int connection_reset;
  int broken_pipe;  // a send after the peer closed, besides connection_reset
  int bad_handle;   // a closed socket handle
};
const SocketErrorCodes& PlatformSocketErrors();

// The size of the calling thread's stack, as the system reserved it.
std::size_t CurrentThreadStackBytes();

// A new directory of this user's own in the system's temporary directory,
// named PREFIX-XXXXXX; it goes with everything in it when the object does.
// Empty path() when it could not be made.
class TempDir {
 public:
  explicit TempDir(const char* prefix);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The POSIX permission bits of what is at `path` (07777 of st_mode); none
// on Windows, where the access list decides, or when nothing is there.
std::optional<unsigned> PermissionBits(const std::string& path);

// Sets the environment variable `name` (or, with no value, removes it) for
// the object's life, and puts back what it was.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Makes the close of `s` reset the connection instead of ending it in order
// (SO_LINGER with no time).
void ResetOnClose(SocketHandle s);
// Shrinks (or grows) the socket's send buffer, so that TCP holds a sender
// back after fewer bytes.
void SetSendBufferSize(SocketHandle s, int bytes);
// Waits up to `timeout_ms` until `s` has room for more bytes.
bool WaitWritable(SocketHandle s, int timeout_ms);

// A pipe whose write end is a fully buffered binary FILE*, and whose read
// end gives what has been written through, without waiting: a test sees
// exactly what a writer has flushed.
class BufferedPipe {
 public:
  BufferedPipe();
  ~BufferedPipe();
  BufferedPipe(const BufferedPipe&) = delete;
  BufferedPipe& operator=(const BufferedPipe&) = delete;
  // Null when the pipe could not be made.
  std::FILE* writer() const { return writer_; }
  // Everything flushed into the pipe and not read yet.
  std::string ReadAvailable();

 private:
  std::FILE* writer_ = nullptr;
  std::intptr_t reader_ = -1;  // a descriptor on POSIX, a HANDLE on Windows
};

}  // namespace keyferry::testing

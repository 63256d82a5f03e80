/*
 * Offers the same test helpers over Win32 and Winsock calls, and registers a test environment that
 * keeps the socket library started while the tests run. Names and values are UTF-8 at the
 * interface and converted to UTF-16 for each system call that takes a path or variable. ScopedEnv
 * reads through GetEnv and both sets and restores through PutEnv. BufferedPipe's stream has to be
 * flushed before ReadAvailable can see its text.
 */
#include "common/platform_testing.h"

#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "common/socket.h"
#include "common/text.h"

namespace keyferry::testing {

namespace {

class WinsockEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(SocketsStartup(&error)) << error;
  }
  void TearDown() override { SocketsCleanup(); }
};

// Initialized before main, so the environment is registered before the tests run. GoogleTest takes
// ownership of the object and deletes it.
[[maybe_unused]] ::testing::Environment* const kWinsock =
    ::testing::AddGlobalTestEnvironment(new WinsockEnvironment);

}  // namespace

const SocketErrorCodes& PlatformSocketErrors() {
  // The order matches the POSIX list: WSAECONNABORTED takes the place of EPIPE, and WSAENOTSOCK
  // that of EBADF.
  static const SocketErrorCodes codes{WSAEADDRINUSE, WSAECONNREFUSED, WSAECONNRESET,
                                      WSAECONNABORTED, WSAENOTSOCK};
  return codes;
}

std::size_t CurrentThreadStackBytes() {
  ULONG_PTR low = 0, high = 0;
  GetCurrentThreadStackLimits(&low, &high);
  // The limits span the whole reserved stack, not just the pages committed so far.
  return static_cast<std::size_t>(high - low);
}

TempDir::TempDir(const char* prefix) {
  // Wide paths throughout: the temporary directory may hold any character.
  std::error_code error;
  const std::filesystem::path base = std::filesystem::temp_directory_path(error);
  if (error) return;
  std::random_device random;
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = std::string(prefix) + "-";
    for (int i = 0; i < 6; ++i) name += kLetters[random() % 36];
    const std::filesystem::path dir = base / std::filesystem::path(Utf8ToUtf16(name));
    // A name already taken returns false, and the loop draws another. After 100 failures path_
    // stays empty, which the destructor reads as nothing to remove.
    if (std::filesystem::create_directory(dir, error)) {
      path_ = Utf16ToUtf8(dir.u16string());
      return;
    }
  }
}

TempDir::~TempDir() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(std::filesystem::path(Utf8ToUtf16(path_)), ignored);
}

std::optional<unsigned> PermissionBits(const std::string& /*path*/) { return std::nullopt; }

namespace {

std::optional<std::string> GetEnv(const std::string& name) {
  const std::u16string wide = Utf8ToUtf16(name);
  const auto* w = reinterpret_cast<const wchar_t*>(wide.c_str());
  // With no buffer the call returns the size needed, terminator included: "abc" gives 4, and a
  // variable set to nothing gives 1, so 0 means it could not be read.
  const DWORD n = GetEnvironmentVariableW(w, nullptr, 0);
  if (n == 0) return std::nullopt;
  std::u16string value(n, u'\0');
  const DWORD got = GetEnvironmentVariableW(w, reinterpret_cast<wchar_t*>(value.data()), n);
  // The second call counts without the terminator, so "abc" shrinks from 4 units to 3.
  value.resize(got);
  return Utf16ToUtf8(value);
}

// Both the C runtime's copy (getenv) and the process's own block.
void PutEnv(const std::string& name, const std::optional<std::string>& value) {
  const std::u16string wide_name = Utf8ToUtf16(name);
  const std::u16string wide_value = value ? Utf8ToUtf16(*value) : u"";
  _wputenv_s(reinterpret_cast<const wchar_t*>(wide_name.c_str()),
             reinterpret_cast<const wchar_t*>(wide_value.c_str()));
  // Has to come second: _wputenv_s removes a variable given an empty value, and this call then
  // sets it to empty in the process's block. Only a missing value, passed as null, removes it
  // here.
  SetEnvironmentVariableW(reinterpret_cast<const wchar_t*>(wide_name.c_str()),
                          value ? reinterpret_cast<const wchar_t*>(wide_value.c_str()) : nullptr);
}

}  // namespace

ScopedEnv::ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
  old_ = GetEnv(name_);
  PutEnv(name_, value);
}

ScopedEnv::~ScopedEnv() { PutEnv(name_, old_); }

void ResetOnClose(SocketHandle s) {
  linger hard{1, 0};
  setsockopt(static_cast<SOCKET>(s), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard),
             sizeof hard);
}

void SetSendBufferSize(SocketHandle s, int bytes) {
  setsockopt(static_cast<SOCKET>(s), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&bytes),
             sizeof bytes);
}

bool WaitWritable(SocketHandle s, int timeout_ms) {
  WSAPOLLFD out{static_cast<SOCKET>(s), POLLWRNORM, 0};
  return WSAPoll(&out, 1, timeout_ms) > 0;
}

BufferedPipe::BufferedPipe() {
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, nullptr, 64 * 1024)) return;
  reader_ = reinterpret_cast<std::intptr_t>(read_end);
  // Binary: the bytes arrive as written, without "\r" before each "\n".
  const int fd = _open_osfhandle(reinterpret_cast<std::intptr_t>(write_end), _O_BINARY);
  // Ownership moves outward: once this succeeds the descriptor owns the write handle, and after
  // _fdopen the stream owns the descriptor. Each failure path therefore closes only the current
  // owner.
  if (fd < 0) {
    CloseHandle(write_end);
    return;
  }
  writer_ = _fdopen(fd, "wb");
  if (writer_ == nullptr) {
    _close(fd);
    return;
  }
  setvbuf(writer_, nullptr, _IOFBF, 4096);
}

BufferedPipe::~BufferedPipe() {
  if (writer_ != nullptr) std::fclose(writer_);
  if (reader_ != -1) CloseHandle(reinterpret_cast<HANDLE>(reader_));
}

std::string BufferedPipe::ReadAvailable() {
  std::string text;
  const HANDLE pipe = reinterpret_cast<HANDLE>(reader_);
  DWORD available = 0;
  // ReadFile would block on an empty pipe, so the loop asks first and requests no more than is
  // there. With 1300 bytes waiting it takes up to 512, 512 and 276.
  while (PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
    char buffer[512];
    DWORD n = 0;
    if (!ReadFile(pipe, buffer, available < sizeof buffer ? available : sizeof buffer, &n, nullptr) ||
        n == 0) {
      break;
    }
    text.append(buffer, n);
  }
  return text;
}

}  // namespace keyferry::testing

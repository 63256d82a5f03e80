// The per-user places on Windows. Every one of them is Keyferry's folder in
// the user's local application data (%LOCALAPPDATA%\Keyferry, from
// SHGetKnownFolderPath, so that a redirected profile is followed): the
// system gives that folder an access list of the user, SYSTEM and the
// administrators alone, and a folder made inside it inherits that list. So
// a directory here is private by where it lies, not by a mode; there is no
// mode that the user could open to others by mistake and mend with chmod.
// Paths are UTF-8 with backslashes, and become UTF-16 here.
#include "common/user_dirs.h"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <cstdlib>
#include <string>

namespace keyferry {
namespace {

std::wstring Wide(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
  return wide;
}

std::string Utf8(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), n, nullptr,
                      nullptr);
  return utf8;
}

// The one place where an OS error becomes text.
std::string WindowsError(const std::string& what, DWORD err) {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, err, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message = n > 0 && text != nullptr ? std::wstring(text, n) : L"";
  if (text != nullptr) LocalFree(text);
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' ')) {
    message.pop_back();
  }
  return what + ": " + (message.empty() ? "error " + std::to_string(err) : Utf8(message));
}

std::wstring LocalAppData() {
  PWSTR path = nullptr;
  std::wstring dir;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &path))) dir = path;
  CoTaskMemFree(path);
  if (dir.empty()) {
    const wchar_t* variable = _wgetenv(L"LOCALAPPDATA");
    if (variable != nullptr) dir = variable;
  }
  return dir;
}

bool MakeDirs(const std::wstring& path, std::string* error) {
  if (path.empty()) return true;
  if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  const std::size_t slash = path.find_last_of(L"\\/");
  // Stops at the drive ("C:") or a share's root, which cannot be made.
  if (slash != std::wstring::npos && slash > 2 && !MakeDirs(path.substr(0, slash), error)) return false;
  if (!CreateDirectoryW(path.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    *error = WindowsError("cannot create " + Utf8(path), GetLastError());
    return false;
  }
  return true;
}

// The folder of the running program, without a trailing backslash.
std::string ProgramDirectory() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) {
      buffer.resize(n);
      const std::size_t slash = buffer.find_last_of(L"\\/");
      return slash == std::wstring::npos ? std::string() : Utf8(buffer.substr(0, slash));
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace

std::string PrivateRuntimeDirPath() {
  const std::wstring base = LocalAppData();
  return base.empty() ? std::string() : Utf8(base + L"\\Keyferry");
}

std::string ConfigDirPath() { return PrivateRuntimeDirPath(); }
std::string CacheDirPath() { return PrivateRuntimeDirPath(); }

std::string SettingsDirPath() {
  const std::string program = ProgramDirectory();
  return !program.empty() && IsWritableDirectory(program) ? program : PrivateRuntimeDirPath();
}

bool EnsureDirectory(const std::string& path, bool /*must_be_private*/, std::string* error) {
  if (path.empty()) {
    *error = "the user's local application data folder (%LOCALAPPDATA%) is not known";
    return false;
  }
  const std::wstring wide = Wide(path);
  if (!MakeDirs(wide, error)) return false;
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    *error = WindowsError("cannot examine " + path, GetLastError());
    return false;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    *error = path + " is not a folder";
    return false;
  }
  return true;
}

bool IsOwnDirectoryOpenToOthers(const std::string& /*path*/, std::string* /*mode*/) { return false; }

// The access list decides, and only a try tells what it allows this user:
// a file made and removed at once (it never outlives the handle).
bool IsWritableDirectory(const std::string& path) {
  const std::wstring probe = Wide(path) + L"\\.keyferry-write-test";
  HANDLE file = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE,
                            nullptr);
  if (file == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_EXISTS;
  CloseHandle(file);
  return true;
}

}  // namespace keyferry

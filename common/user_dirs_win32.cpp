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

#include "common/file_replace.h"
#include "common/text_win32.h"

namespace keyferry {
namespace {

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
    *error = WindowsError("cannot create " + WideToUtf8(path), GetLastError());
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
      return slash == std::wstring::npos ? std::string() : WideToUtf8(buffer.substr(0, slash));
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace

std::string PrivateRuntimeDirPath() {
  const std::wstring base = LocalAppData();
  return base.empty() ? std::string() : WideToUtf8(base + L"\\Keyferry");
}

std::string ConfigDirPath() { return PrivateRuntimeDirPath(); }
std::string CacheDirPath() { return PrivateRuntimeDirPath(); }

std::string SettingsDirPath() {
  const std::string program = ProgramDirectory();
  // A folder that other users may write to is theirs as much as the user's:
  // a settings file there could be swapped, so it is not "beside the
  // program" for this user.
  std::string ignored;
  return !program.empty() && IsWritableDirectory(program) && CheckDirectoryForWriting(program, &ignored)
             ? program
             : PrivateRuntimeDirPath();
}

bool EnsureDirectory(const std::string& path, bool /*must_be_private*/, std::string* error,
                     bool make_parents) {
  if (path.empty()) {
    *error = "the user's local application data folder (%LOCALAPPDATA%) is not known";
    return false;
  }
  const std::wstring wide = Utf8ToWide(path);
  if (make_parents) {
    if (!MakeDirs(wide, error)) return false;
  } else if (!CreateDirectoryW(wide.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    const DWORD err = GetLastError();
    *error = WindowsError("cannot create " + path, err);
    if (err == ERROR_PATH_NOT_FOUND) *error += " (its parent folder is not there; only the last level is made)";
    return false;
  }
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    *error = WindowsError("cannot examine " + path, GetLastError());
    return false;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    *error = path + " is not a folder";
    return false;
  }
  return CheckDirectoryForWriting(path, error);
}

bool IsOwnDirectoryOpenToOthers(const std::string& /*path*/, std::string* /*mode*/) { return false; }

// The access list decides, and only a try tells what it allows this user:
// a file made and removed at once (it never outlives the handle).
bool IsWritableDirectory(const std::string& path) {
  const std::wstring probe = Utf8ToWide(path) + L"\\.keyferry-write-test";
  HANDLE file = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE,
                            nullptr);
  if (file == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_EXISTS;
  CloseHandle(file);
  return true;
}

}  // namespace keyferry

// ReplaceFileContent on Windows: a uniquely named file beside the target,
// written, FlushFileBuffers, then MoveFileExW with MOVEFILE_REPLACE_EXISTING
// and MOVEFILE_WRITE_THROUGH. Paths are UTF-8 and become UTF-16 here.
#include "setup/codes/file_replace.h"

#include <windows.h>

#include <string>

namespace keyferry {
namespace {

// The one place where an OS error becomes text.
std::string WindowsError(const std::string& what, DWORD err) {
  char* text = nullptr;
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, err, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message = n > 0 && text != nullptr ? std::string(text, n) : "error " + std::to_string(err);
  if (text != nullptr) LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
    message.pop_back();
  }
  return what + ": " + message;
}

std::wstring Wide(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
  return wide;
}

}  // namespace

bool ReplaceFileContent(const std::string& path, const std::string& content, unsigned /*new_mode*/,
                        std::string* error) {
  const std::wstring target = Wide(path);
  std::wstring temp;
  HANDLE file = INVALID_HANDLE_VALUE;
  // CREATE_NEW fails when the name is taken; a few tries with other names
  // get past a leftover of an earlier run.
  for (unsigned attempt = 0; attempt < 16 && file == INVALID_HANDLE_VALUE; ++attempt) {
    temp = target + L"." + std::to_wstring(GetCurrentProcessId()) + L"-" +
           std::to_wstring(GetTickCount() + attempt) + L".tmp";
    file = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (file == INVALID_HANDLE_VALUE) {
    *error = WindowsError("cannot create a temporary file beside " + path, GetLastError());
    return false;
  }

  std::string failure;
  DWORD written = 0;
  if (!content.empty() &&
      (!WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr) ||
       written != content.size())) {
    failure = WindowsError("cannot write the temporary file beside " + path, GetLastError());
  } else if (!FlushFileBuffers(file)) {
    failure = WindowsError("cannot flush the temporary file beside " + path, GetLastError());
  }
  CloseHandle(file);
  if (failure.empty() &&
      !MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    failure = WindowsError("cannot move the temporary file over " + path, GetLastError());
  }
  if (!failure.empty()) {
    DeleteFileW(temp.c_str());
    *error = failure;
    return false;
  }
  return true;
}

}  // namespace keyferry

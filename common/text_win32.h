// Text for the Windows backends: UTF-8 to and from the wide strings of the
// Win32 API, and the one place where a Windows error code becomes text.
// Windows only, beside text_win32.cpp. Defined here, inline, so that the file
// layer in kf_common may use them as well as the platform layer.
#pragma once

#include <windows.h>

#include <string>

#include "common/text.h"

namespace keyferry {

// UTF-8 <-> UTF-16 as wchar_t, with the conversions of text.h.
inline std::wstring Utf8ToWide(const std::string& utf8) {
  const std::u16string text = Utf8ToUtf16(utf8);
  return std::wstring(text.begin(), text.end());
}

inline std::string WideToUtf8(const std::wstring& wide) {
  return Utf16ToUtf8(std::u16string(wide.begin(), wide.end()));
}

// What the system says of the error `code` (a GetLastError or a WSA code),
// without its line end and full stop: "Access is denied". "error N" when it
// has no text for it.
inline std::string SystemErrorText(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message = n > 0 && text != nullptr ? std::wstring(text, n) : std::wstring();
  if (text != nullptr) LocalFree(text);
  while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n' ||
                              message.back() == L' ' || message.back() == L'.')) {
    message.pop_back();
  }
  return message.empty() ? "error " + std::to_string(code) : WideToUtf8(message);
}

// "WHAT: the system's text for `code`".
inline std::string WindowsError(const std::string& what, DWORD code) {
  return what + ": " + SystemErrorText(code);
}

}  // namespace keyferry

// Windows backend of the ANSI conversions: the ANSI code page itself
// (CP_ACP). WC_NO_BEST_FIT_CHARS keeps Windows from replacing a character
// the code page lacks by a look-alike ("a" for "ā"), which would put a
// different SSID or key into a setting code; such a character becomes "?".
#include <windows.h>

#include "common/text.h"

namespace keyferry {

std::string WideToAnsi(const std::u16string& text) {
  const std::u16string source = FieldText(text, text.size());
  if (source.empty()) return {};
  const auto* wide = reinterpret_cast<const wchar_t*>(source.data());
  const int units = static_cast<int>(source.size());
  // UTF-8 as the ANSI code page (a Windows 10 option) takes neither the flag
  // nor a default character; it writes U+FFFD for a lone surrogate.
  const bool utf8 = GetACP() == CP_UTF8;
  const DWORD flags = utf8 ? 0 : WC_NO_BEST_FIT_CHARS;
  const char* fallback = utf8 ? nullptr : "?";
  const int size = WideCharToMultiByte(CP_ACP, flags, wide, units, nullptr, 0, fallback, nullptr);
  if (size <= 0) return std::string(source.size(), '?');
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_ACP, flags, wide, units, out.data(), size, fallback, nullptr);
  return out;
}

std::u16string AnsiToWide(const std::string& text) {
  const std::size_t end = text.find('\0');
  const std::string source = end == std::string::npos ? text : text.substr(0, end);
  if (source.empty()) return {};
  const int bytes = static_cast<int>(source.size());
  const int size = MultiByteToWideChar(CP_ACP, 0, source.data(), bytes, nullptr, 0);
  if (size <= 0) return std::u16string(source.size(), u'\uFFFD');
  std::u16string out(static_cast<std::size_t>(size), u'\0');
  MultiByteToWideChar(CP_ACP, 0, source.data(), bytes, reinterpret_cast<wchar_t*>(out.data()),
                      size);
  return out;
}

}  // namespace keyferry

// Windows backend of the ANSI conversions: the ANSI code page itself
// (CP_ACP). WC_NO_BEST_FIT_CHARS keeps Windows from replacing a character
// the code page lacks by a look-alike ("a" for "ā"), which would put a
// different SSID or key into a setting code; such a character becomes "?".
#include <windows.h>

#include <string>

#include "common/text.h"

namespace keyferry {

std::string LocaleCharsetName() {
  const UINT page = GetACP();
  if (page == CP_UTF8) return "UTF-8";
  if (page == 936) return "GBK";
  return "CP" + std::to_string(page);
}

bool TryWideToAnsi(const std::u16string& text, std::string* out) {
  out->clear();
  if (text.find(u'\0') != std::u16string::npos) return false;
  if (text.empty()) return true;
  const auto* wide = reinterpret_cast<const wchar_t*>(text.data());
  const int units = static_cast<int>(text.size());
  // UTF-8 refuses a lone surrogate by its own flag; any other code page
  // tells through the default character it had to use.
  const bool utf8 = GetACP() == CP_UTF8;
  const DWORD flags = utf8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS;
  BOOL defaulted = FALSE;
  BOOL* used_default = utf8 ? nullptr : &defaulted;
  const int size = WideCharToMultiByte(CP_ACP, flags, wide, units, nullptr, 0, nullptr,
                                       used_default);
  if (size <= 0 || defaulted) return false;
  std::string bytes(static_cast<std::size_t>(size), '\0');
  if (WideCharToMultiByte(CP_ACP, flags, wide, units, bytes.data(), size, nullptr,
                          used_default) != size ||
      defaulted) {
    return false;
  }
  // A lone surrogate is no character, whatever the code page made of it.
  std::u16string back;
  if (!TryAnsiToWide(bytes, &back) || back != text) return false;
  *out = std::move(bytes);
  return true;
}

bool TryAnsiToWide(const std::string& text, std::u16string* out) {
  out->clear();
  if (text.find('\0') != std::string::npos) return false;
  if (text.empty()) return true;
  const int bytes = static_cast<int>(text.size());
  const int size = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text.data(), bytes, nullptr, 0);
  if (size <= 0) return false;
  std::u16string wide(static_cast<std::size_t>(size), u'\0');
  if (MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text.data(), bytes,
                          reinterpret_cast<wchar_t*>(wide.data()), size) != size) {
    return false;
  }
  *out = std::move(wide);
  return true;
}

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

std::string WideToGbk(const std::u16string& text) {
  const std::u16string source = FieldText(text, text.size());
  if (source.empty()) return {};
  constexpr UINT kGbk = 936;
  const auto* wide = reinterpret_cast<const wchar_t*>(source.data());
  const int units = static_cast<int>(source.size());
  const int size = WideCharToMultiByte(kGbk, WC_NO_BEST_FIT_CHARS, wide, units, nullptr, 0, "?", nullptr);
  if (size <= 0) return std::string(source.size(), '?');
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(kGbk, WC_NO_BEST_FIT_CHARS, wide, units, out.data(), size, "?", nullptr);
  return out;
}

}  // namespace keyferry

// Text conversions. Inside both programs text is UTF-16 (std::u16string);
// the barcode library and the scanner take the bytes of the locale's
// character set, which stands in for the ANSI code page (UTF-8 on most
// systems, which is also what a Wi-Fi SSID's bytes usually are).
#pragma once

#include <string>

namespace keyferry {

// UTF-8 <-> UTF-16. Portable. Invalid input becomes U+FFFD (to UTF-16) or
// the UTF-8 of U+FFFD (from unpaired surrogates).
std::u16string Utf8ToUtf16(const std::string& utf8);
std::string Utf16ToUtf8(const std::u16string& utf16);

// UTF-16 <-> the locale's character set (LC_CTYPE; the program calls
// setlocale(LC_ALL, "") at start). Characters the set lacks come out as "?",
// bytes it does not define as U+FFFD: fit for showing text, not for values
// that must arrive unchanged. Platform backend: text_posix.cpp (iconv).
std::string WideToAnsi(const std::u16string& text);
std::u16string AnsiToWide(const std::string& text);

// The same conversions for values that must arrive unchanged: false (and
// *out unspecified) when a character has no form in the locale's set, when
// the bytes are not valid text in it, or when the text holds a zero. Nothing
// is substituted.
bool TryWideToAnsi(const std::u16string& text, std::string* out);
bool TryAnsiToWide(const std::string& text, std::u16string* out);

// The name of the locale's character set, for messages ("UTF-8", "GBK",
// "ANSI_X3.4-1968" in the C locale).
std::string LocaleCharsetName();

// UTF-16 -> GBK (code page 936), whatever the locale: the encoding of the
// Chinese font every PDF reader provides, for the printed sheet's text.
// Characters GBK lacks come out as "?". Backends as above.
std::string WideToGbk(const std::u16string& text);

// The text up to its first zero unit, cut to at most `max_units` units:
// what a fixed-size field of max_units + 1 units holds.
std::u16string FieldText(const std::u16string& text, std::size_t max_units);

}  // namespace keyferry

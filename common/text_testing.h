// For tests that compare text: bytes and UTF-16 units as hex, so that a
// mismatch reads well, and a scoped LC_CTYPE.
#pragma once

#include <clocale>
#include <string>

namespace keyferry::testing {

inline std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

inline std::string Hex(const std::u16string& units) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (char16_t u : units) {
    if (!out.empty()) out += ' ';
    for (int shift = 12; shift >= 0; shift -= 4) out += kDigits[(u >> shift) & 15];
  }
  return out;
}

// Sets LC_CTYPE for one test and puts the previous one back.
class CtypeLocale {
 public:
  explicit CtypeLocale(const char* name) {
    const char* previous = std::setlocale(LC_CTYPE, nullptr);
    previous_ = previous ? previous : "C";
    ok_ = std::setlocale(LC_CTYPE, name) != nullptr;
  }
  ~CtypeLocale() { std::setlocale(LC_CTYPE, previous_.c_str()); }
  CtypeLocale(const CtypeLocale&) = delete;
  CtypeLocale& operator=(const CtypeLocale&) = delete;
  bool ok() const { return ok_; }

 private:
  std::string previous_;
  bool ok_ = false;
};

}  // namespace keyferry::testing

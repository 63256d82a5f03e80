// For tests that compare text: bytes and UTF-16 units as hex, so that a
// mismatch reads well, and a scoped LC_CTYPE.
#pragma once

#include <stdlib.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <optional>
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

// A GBK locale for tests that need one (Debian installs none): zh_CN.GBK
// compiled with localedef, once per process, into a private directory that
// is returned. A test points LOCPATH at it while it uses the locale, and
// hands a child program the same. Empty, with *why, when it cannot be made.
inline std::string PrivateGbkLocaleDir(std::string* why) {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/kf-locales-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return std::string();
    const std::string command = std::string("localedef -i zh_CN -f GBK ") + tmpl +
                                "/zh_CN.GBK >/dev/null 2>&1";
    // localedef reports warnings with status 1 yet writes the locale.
    std::system(command.c_str());
    if (!std::filesystem::exists(std::string(tmpl) + "/zh_CN.GBK/LC_CTYPE")) {
      std::filesystem::remove_all(tmpl);
      return std::string();
    }
    return std::string(tmpl);
  }();
  if (dir.empty() && why != nullptr) {
    *why = "no zh_CN.GBK locale: localedef -i zh_CN -f GBK failed (package locales missing?)";
  }
  return dir;
}

// LC_CTYPE zh_CN.GBK for one test, from PrivateGbkLocaleDir through LOCPATH;
// both are put back afterwards.
class GbkLocale {
 public:
  GbkLocale() {
    dir_ = PrivateGbkLocaleDir(&why_);
    if (dir_.empty()) return;
    const char* old = std::getenv("LOCPATH");
    hadLocpath_ = old != nullptr;
    if (hadLocpath_) oldLocpath_ = old;
    setenv("LOCPATH", dir_.c_str(), 1);
    locale_.emplace("zh_CN.GBK");
    if (!locale_->ok()) why_ = "zh_CN.GBK was compiled into " + dir_ + " but does not load";
  }
  ~GbkLocale() {
    locale_.reset();
    if (dir_.empty()) return;
    if (hadLocpath_) {
      setenv("LOCPATH", oldLocpath_.c_str(), 1);
    } else {
      unsetenv("LOCPATH");
    }
  }
  GbkLocale(const GbkLocale&) = delete;
  GbkLocale& operator=(const GbkLocale&) = delete;
  bool ok() const { return locale_ && locale_->ok(); }
  const std::string& why() const { return why_; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_, why_, oldLocpath_;
  bool hadLocpath_ = false;
  std::optional<CtypeLocale> locale_;
};

}  // namespace keyferry::testing

// For tests that run under a GBK locale, the character set of a Chinese
// Windows: Debian ships the locale's sources (package locales) but no
// compiled zh_CN.GBK, so it is compiled once per test program into a
// temporary directory, and LOCPATH points there while a test uses it.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "common/text_testing.h"

namespace keyferry::testing {

// LC_CTYPE zh_CN.GBK for one scope; ok() false when the locale cannot be
// compiled here (localedef or the locale sources missing).
class GbkLocale {
 public:
  GbkLocale() {
    const std::string& dir = CompiledDir();
    if (dir.empty()) return;
    const char* previous = std::getenv("LOCPATH");
    hadLocpath_ = previous != nullptr;
    if (hadLocpath_) previousLocpath_ = previous;
    setenv("LOCPATH", dir.c_str(), 1);
    const char* before = std::setlocale(LC_CTYPE, nullptr);
    previousCtype_ = before ? before : "C";
    ok_ = std::setlocale(LC_CTYPE, "zh_CN.GBK") != nullptr;
  }
  ~GbkLocale() {
    if (CompiledDir().empty()) return;
    if (hadLocpath_) {
      setenv("LOCPATH", previousLocpath_.c_str(), 1);
    } else {
      unsetenv("LOCPATH");
    }
    std::setlocale(LC_CTYPE, previousCtype_.c_str());
  }
  GbkLocale(const GbkLocale&) = delete;
  GbkLocale& operator=(const GbkLocale&) = delete;
  bool ok() const { return ok_; }

 private:
  // The directory that holds zh_CN.GBK, or empty; left for the system's
  // temporary-file cleaning, as other test programs may share it.
  static const std::string& CompiledDir() {
    static const std::string dir = [] {
      char pattern[] = "/tmp/kf-locale-XXXXXX";
      if (mkdtemp(pattern) == nullptr) return std::string();
      const std::string made = pattern;
      const std::string command =
          "localedef --quiet -i zh_CN -f GBK " + made + "/zh_CN.GBK >/dev/null 2>&1";
      // localedef exits non-zero for warnings too: the compiled files decide.
      (void)std::system(command.c_str());
      struct stat st;
      if (stat((made + "/zh_CN.GBK/LC_CTYPE").c_str(), &st) != 0) return std::string();
      return made;
    }();
    return dir;
  }

  bool ok_ = false;
  bool hadLocpath_ = false;
  std::string previousLocpath_, previousCtype_;
};

}  // namespace keyferry::testing

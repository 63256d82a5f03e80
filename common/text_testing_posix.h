// A GBK locale for the tests that need one, compiled with glibc's localedef:
// a POSIX test helper (on Windows the ANSI code page is the system's, not
// the program's to choose).
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "common/text_testing.h"

namespace keyferry::testing {

// A private directory, for LOCPATH, with the locales `names` ("zh_CN.GBK",
// "en_US.UTF-8": language and character set) compiled with localedef
// (Debian installs none), or empty when one cannot be made. A directory
// made by the process that made it goes when that process ends (a forked
// child that exits leaves it to its parent).
class PrivateLocaleDir {
 public:
  explicit PrivateLocaleDir(std::initializer_list<const char*> names) {
    char tmpl[] = "/tmp/kf-locales-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    const std::string dir = tmpl;
    for (const std::string name : names) {
      const std::size_t dot = name.find('.');
      // An absolute target: a bare name would go into the system's archive.
      const std::string command = "localedef -i " + name.substr(0, dot) + " -f " +
                                  name.substr(dot + 1) + " " + dir + "/" + name +
                                  " >/dev/null 2>&1";
      std::system(command.c_str());  // status 1 for warnings, the locale written
      if (!std::filesystem::exists(dir + "/" + name + "/LC_CTYPE")) {
        std::filesystem::remove_all(dir);
        return;
      }
    }
    path_ = dir;
  }
  ~PrivateLocaleDir() {
    std::error_code ignored;
    if (!path_.empty() && getpid() == maker_) std::filesystem::remove_all(path_, ignored);
  }
  PrivateLocaleDir(const PrivateLocaleDir&) = delete;
  PrivateLocaleDir& operator=(const PrivateLocaleDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  const pid_t maker_ = getpid();
};

// A GBK locale for tests that need one: zh_CN.GBK, made once per process. A
// test points LOCPATH at the directory while it uses the locale, and hands a
// child program the same. Empty, with *why, when it cannot be made.
inline std::string PrivateGbkLocaleDir(std::string* why) {
  static const PrivateLocaleDir made({"zh_CN.GBK"});
  if (made.path().empty() && why != nullptr) {
    *why = "no zh_CN.GBK locale: localedef -i zh_CN -f GBK failed (package locales missing?)";
  }
  return made.path();
}

// The UTF-8 locales under which Wine takes the ANSI code page of a Chinese
// Windows (zh_CN.UTF-8: 936) and of a Western one (en_US.UTF-8: 1252), made
// once per process. Empty, with *why, when they cannot be made.
inline std::string PrivateUtf8LocalesDir(std::string* why) {
  static const PrivateLocaleDir made({"zh_CN.UTF-8", "en_US.UTF-8"});
  if (made.path().empty() && why != nullptr) {
    *why = "no zh_CN.UTF-8 and en_US.UTF-8 locales: localedef failed (package locales missing?)";
  }
  return made.path();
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

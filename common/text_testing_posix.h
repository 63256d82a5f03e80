// A GBK locale for the tests that need one, compiled with glibc's localedef:
// a POSIX test helper (on Windows the ANSI code page is the system's, not
// the program's to choose).
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "common/text_testing.h"

namespace keyferry::testing {

// A GBK locale for tests that need one (Debian installs none): zh_CN.GBK
// compiled with localedef, once per process, into a private directory that
// is returned. A test points LOCPATH at it while it uses the locale, and
// hands a child program the same. Empty, with *why, when it cannot be made.
// The directory goes when the process that made it ends (a forked child
// that exits leaves it to its parent).
inline std::string PrivateGbkLocaleDir(std::string* why) {
  struct MadeDir {
    explicit MadeDir(std::string made) : path(std::move(made)) {}
    MadeDir(const MadeDir&) = delete;
    MadeDir& operator=(const MadeDir&) = delete;
    ~MadeDir() {
      std::error_code ignored;
      if (!path.empty() && getpid() == maker) std::filesystem::remove_all(path, ignored);
    }
    const std::string path;
    const pid_t maker = getpid();
  };
  static const MadeDir made([] {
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
  }());
  const std::string& dir = made.path;
  if (dir.empty() && why != nullptr) {
    *why = "no zh_CN.GBK locale: localedef -i zh_CN -f GBK failed (package locales missing?)";
  }
  return dir;
}

// The UTF-8 locales under which Wine takes the ANSI code page of a Chinese
// Windows (zh_CN.UTF-8: 936) and of a Western one (en_US.UTF-8: 1252),
// compiled with localedef, once per process, into a private directory that
// is returned, for LOCPATH (Debian installs neither). Empty, with *why, when
// they cannot be made. The directory goes when the process that made it
// ends.
inline std::string PrivateUtf8LocalesDir(std::string* why) {
  struct MadeDir {
    explicit MadeDir(std::string made) : path(std::move(made)) {}
    MadeDir(const MadeDir&) = delete;
    MadeDir& operator=(const MadeDir&) = delete;
    ~MadeDir() {
      std::error_code ignored;
      if (!path.empty() && getpid() == maker) std::filesystem::remove_all(path, ignored);
    }
    const std::string path;
    const pid_t maker = getpid();
  };
  static const MadeDir made([] {
    char tmpl[] = "/tmp/kf-locales-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return std::string();
    const std::string dir = tmpl;
    for (const char* language : {"zh_CN", "en_US"}) {
      // An absolute target: a bare name would go into the system's archive.
      const std::string command = std::string("localedef -i ") + language + " -f UTF-8 " + dir +
                                  "/" + language + ".UTF-8 >/dev/null 2>&1";
      std::system(command.c_str());  // status 1 for warnings, the locale written
      if (!std::filesystem::exists(dir + "/" + language + ".UTF-8/LC_CTYPE")) {
        std::filesystem::remove_all(dir);
        return std::string();
      }
    }
    return dir;
  }());
  if (made.path.empty() && why != nullptr) {
    *why = "no zh_CN.UTF-8 and en_US.UTF-8 locales: localedef failed (package locales missing?)";
  }
  return made.path;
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

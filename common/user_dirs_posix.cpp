#include "common/user_dirs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace keyferry {
namespace {

std::string PosixError(const std::string& what, int err) {
  return what + ": " + std::system_category().message(err);
}

// An absolute value of the variable, else $HOME followed by `fallback`.
std::string XdgBase(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  if (value != nullptr && value[0] == '/') return value;
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr && home[0] == '/' ? home : "/") + fallback;
}

bool MakeDirs(const std::string& path, std::string* error) {
  if (path.empty()) return true;
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return true;
  std::size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0 && !MakeDirs(path.substr(0, slash), error)) {
    return false;
  }
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = PosixError("cannot create " + path, errno);
    return false;
  }
  return true;
}

}  // namespace

std::string PrivateRuntimeDirPath() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // A relative runtime dir is to be ignored, like an unset one.
  if (runtime != nullptr && runtime[0] == '/') return std::string(runtime) + "/keyferry";
  const char* tmp = std::getenv("TMPDIR");
  std::string base = (tmp != nullptr && tmp[0] == '/') ? tmp : "/tmp";
  return base + "/keyferry-" + std::to_string(getuid());
}

std::string ConfigDirPath() { return XdgBase("XDG_CONFIG_HOME", "/.config") + "/keyferry"; }
std::string CacheDirPath() { return XdgBase("XDG_CACHE_HOME", "/.cache") + "/keyferry"; }

std::string ModeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

bool EnsureDirectory(const std::string& path, bool must_be_private, std::string* error) {
  if (!MakeDirs(path, error)) return false;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    *error = PosixError("cannot examine " + path, errno);
    return false;
  }
  if (S_ISLNK(st.st_mode)) {
    // A dotfile manager links the directory to where it keeps it. Taken when
    // it leads to a directory of this user that only this user can enter:
    // whoever else could change the link's target could read or plant files.
    if (stat(path.c_str(), &st) != 0) {
      *error = PosixError(path + " is a symbolic link that leads nowhere usable", errno);
      return false;
    }
    if (!S_ISDIR(st.st_mode)) {
      *error = path + " is a symbolic link to something that is not a directory";
      return false;
    }
    if (st.st_uid != getuid()) {
      *error = path + " is a symbolic link to a directory owned by another user";
      return false;
    }
    if ((st.st_mode & 077) != 0) {
      *error = path + " is a symbolic link to a directory that other users can enter (mode " +
               ModeText(st.st_mode) + "); make it private with: chmod 700 " + path + "/";
      return false;
    }
    return true;
  }
  if (!S_ISDIR(st.st_mode)) {
    *error = path + " is not a directory";
    return false;
  }
  if (!must_be_private) return true;
  if (st.st_uid != getuid()) {
    *error = path + " is owned by another user";
    return false;
  }
  if ((st.st_mode & 077) != 0) {
    *error = path + " can be entered by other users (mode " + ModeText(st.st_mode) +
             "); make it private with: chmod 700 " + path;
    return false;
  }
  return true;
}

}  // namespace keyferry

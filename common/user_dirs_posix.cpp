#include "common/user_dirs.h"

#include "common/file_replace.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <vector>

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

// Whether `path` is a real directory (not a symlink) of this user, closed
// to group and others.
bool IsOwnPrivateDirectory(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid() &&
         (st.st_mode & 077) == 0;
}

// The runtime directory without XDG_RUNTIME_DIR: ${TMPDIR:-/tmp}/keyferry-UID,
// unless someone else has taken that name (another user's directory, a
// file, a symlink). Then the first private keyferry-UID.XXXXXX directory of
// this user in the same place, made now if there is none, so that every
// program of the user finds the same one.
std::string TemporaryRuntimeDir() {
  const char* tmp = std::getenv("TMPDIR");
  const std::string base = (tmp != nullptr && tmp[0] == '/') ? tmp : "/tmp";
  const std::string name = "keyferry-" + std::to_string(getuid());
  const std::string usual = base + "/" + name;
  struct stat st;
  if (lstat(usual.c_str(), &st) != 0) return usual;  // missing: the caller makes it
  if (S_ISDIR(st.st_mode) && st.st_uid == getuid()) return usual;  // ours; its mode is checked where used

  std::vector<std::string> ours;
  if (DIR* dir = opendir(base.c_str())) {
    const std::string prefix = name + ".";
    while (const dirent* entry = readdir(dir)) {
      const std::string entryName = entry->d_name;
      if (entryName.size() == prefix.size() + 6 && entryName.compare(0, prefix.size(), prefix) == 0 &&
          IsOwnPrivateDirectory(base + "/" + entryName)) {
        ours.push_back(base + "/" + entryName);
      }
    }
    closedir(dir);
  }
  if (!ours.empty()) return *std::min_element(ours.begin(), ours.end());
  std::string tmpl = usual + ".XXXXXX";
  if (mkdtemp(tmpl.data()) != nullptr) return tmpl;
  return usual;  // nothing better: its users report why it cannot be used
}

}  // namespace

std::string PrivateRuntimeDirPath() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // A relative runtime dir is to be ignored, like an unset one.
  if (runtime != nullptr && runtime[0] == '/') return std::string(runtime) + "/keyferry";
  return TemporaryRuntimeDir();
}

std::string ConfigDirPath() { return XdgBase("XDG_CONFIG_HOME", "/.config") + "/keyferry"; }
std::string CacheDirPath() { return XdgBase("XDG_CACHE_HOME", "/.cache") + "/keyferry"; }
std::string SettingsDirPath() { return ConfigDirPath(); }

std::string ModeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

bool EnsureDirectory(const std::string& path, bool must_be_private, std::string* error,
                     bool make_parents) {
  if (make_parents) {
    if (!MakeDirs(path, error)) return false;
  } else if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    const int err = errno;
    *error = PosixError("cannot create " + path, err);
    if (err == ENOENT) {
      const std::size_t slash = path.rfind('/');
      *error += " (" + (slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash)) +
                " is not there; only the last level is made)";
    }
    return false;
  }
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
    return CheckDirectoryForWriting(path, error);
  }
  if (!S_ISDIR(st.st_mode)) {
    *error = path + " is not a directory";
    return false;
  }
  if (!CheckDirectoryForWriting(path, error)) return false;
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

bool IsOwnDirectoryOpenToOthers(const std::string& path, std::string* mode) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() ||
      (st.st_mode & 077) == 0) {
    return false;
  }
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  *mode = text;
  return true;
}

bool IsWritableDirectory(const std::string& path) { return access(path.c_str(), W_OK | X_OK) == 0; }

}  // namespace keyferry

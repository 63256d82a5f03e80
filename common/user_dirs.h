// The per-user places of Keyferry's files.
#pragma once

#include <string>

namespace keyferry {

// Keyferry's private runtime directory: $XDG_RUNTIME_DIR/keyferry, or
// ${TMPDIR:-/tmp}/keyferry-UID without a runtime dir. Where another user (or
// a file or symlink) has taken that name, a private keyferry-UID.XXXXXX
// beside it, the same one for every program of this user; only that one is
// made by this call. The exit event and the setup tool's key code live there.
std::string PrivateRuntimeDirPath();

// $XDG_CONFIG_HOME/keyferry and $XDG_CACHE_HOME/keyferry, with the usual
// defaults under $HOME.
std::string ConfigDirPath();
std::string CacheDirPath();

// Creates `path` with mode 0700 when it is missing (its parents with the
// usual mode). With `must_be_private`, an existing directory must be a real
// directory owned by this user and closed to group and others. A symbolic
// link in place of the directory is taken, either way, when it leads to a
// directory owned by this user and closed to group and others. False with
// *error saying which path and why.
bool EnsureDirectory(const std::string& path, bool must_be_private, std::string* error);

// Whether `path` is a directory of this user that group or others can
// enter, with *mode its permission bits as four octal digits ("0755"):
// the one fault of a private directory that the user can mend with chmod.
bool IsOwnDirectoryOpenToOthers(const std::string& path, std::string* mode);

// Whether this user may create files in the directory `path`.
bool IsWritableDirectory(const std::string& path);

}  // namespace keyferry

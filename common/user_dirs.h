// The per-user places of Keyferry's files. Backends: user_dirs_posix.cpp
// (the XDG directories, as below), user_dirs_win32.cpp (all of them
// %LOCALAPPDATA%\Keyferry, private by the folder's access list; no mode is
// ever open to others there).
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

// Where the setup tool's settings, and beside them the server's trusted
// scanners, live when no data directory is named: the config dir on Linux;
// on Windows the folder of the running program when this user may write
// there (a copy unpacked into a folder of the user's own, where both
// programs lie side by side), else %LOCALAPPDATA%\Keyferry.
std::string SettingsDirPath();

// Creates `path` with mode 0700 when it is missing (its parents too, with
// `make_parents`; else a missing parent is an error). The directory must
// pass CheckDirectoryForWriting (file_replace.h): this user's or root's, and
// writable by no one else. With `must_be_private`, an existing directory must be a real
// directory owned by this user and closed to group and others. A symbolic
// link in place of the directory is taken, either way, when it leads to a
// directory owned by this user and closed to group and others. False with
// *error saying which path and why.
bool EnsureDirectory(const std::string& path, bool must_be_private, std::string* error,
                     bool make_parents = true);

// Whether `path` is a directory of this user that group or others can
// enter, with *mode its permission bits as four octal digits ("0755"):
// the one fault of a private directory that the user can mend with chmod.
bool IsOwnDirectoryOpenToOthers(const std::string& path, std::string* mode);

// Whether this user may create files in the directory `path`.
bool IsWritableDirectory(const std::string& path);

}  // namespace keyferry

// The file operations of Keyferry's own files (the setup tool's settings
// file and setting-code bitmaps, the server's list of trusted scanners):
// reading one whole without ever blocking on it,
// replacing one's content in one step, so that a reader (or a crash at any
// moment) sees either the old content or the new one, never a mix or a
// truncated file, and a lock that makes a read-modify-write of one file
// exclusive among Keyferry's processes.
//
// Paths are UTF-8. Errors name the path and the step, with the system's
// reason. Backends: file_replace_posix.cpp, file_replace_win32.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace keyferry {

// `name` in the directory `dir`, joined with the separator the directory
// already uses: "\\" for a Windows path that has only backslashes, else "/".
inline std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  const bool windows = dir.find('\\') != std::string::npos && dir.find('/') == std::string::npos;
  const char separator = windows ? '\\' : '/';
  return dir.back() == separator ? dir + name : dir + separator + name;
}

enum class FileReadResult { kRead, kMissing, kFailed };

// "16 MiB" for a whole number of MiB, else the number of bytes.
inline std::string SizeText(std::size_t bytes) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

// Reads the whole file at `path` into *content. A path that is not a regular
// file (a directory, a FIFO, a device) is refused without being read and
// without blocking on it, and so is a file larger than `max_bytes`, before
// anything of it is read. A symbolic link is followed only where no other
// user could have made it: in a directory that only this user or root can
// change (see CheckDirectoryForWriting), or one of this user's own (or
// root's) in a sticky directory such as /tmp; any other is refused, on the
// way to the file as well as in its place. kMissing when nothing is there
// (nor the directory); kFailed with *error otherwise.
FileReadResult ReadWholeFile(const std::string& path, std::string* content, std::string* error,
                             std::size_t max_bytes = SIZE_MAX);

// Whether this user may write files into the directory `path`: it must be
// owned by this user or by root, and neither other users nor a group other
// than the user's own may write to it (anyone who could would plant a
// symbolic link under the name of a file and have it written elsewhere).
// Symbolic links on the way are followed as for ReadWholeFile. False with
// *error naming the directory, its owner and what to do.
bool CheckDirectoryForWriting(const std::string& path, std::string* error);

// Replaces the content of the file at `path` by `content`: written in full
// to a new file beside it (the same directory, so that the final rename
// stays on one file system), flushed to the disk, then renamed over it.
// Where the platform allows, the new file has no name until it is whole
// (O_TMPFILE on Linux), so a crash leaves no half-written file behind.
//
// Every directory written into must pass CheckDirectoryForWriting, and it is
// opened once and used by its descriptor from then on, so that it cannot be
// swapped under the write. A symbolic link is written through (where
// ReadWholeFile would follow it, and into a directory that passes too): the
// file it leads to is replaced, in its own directory, and the link stays. The new file takes the mode of the
// file it replaces, or `new_mode` when there is none (POSIX permission
// bits; ignored on Windows, where the file inherits the directory's ACL);
// a file replaced through a link loses what group and others had, as it
// is the tool's own file kept elsewhere, not one whose mode its user chose. A
// file there that is not a regular file, or that its owner may not write
// (read-only), is left as it is and refused. On failure the file at `path`
// is untouched and *error says which step failed and why.
bool ReplaceFileContent(const std::string& path, const std::string& content, unsigned new_mode,
                        std::string* error);

// As ReplaceFileContent, but the file always gets `mode`, whatever the mode
// of the one it replaces, and a read-only file there is replaced as well.
bool WriteFileContent(const std::string& path, const std::string& content, unsigned mode,
                      std::string* error);

// Removes the temporary files that an interrupted ReplaceFileContent or
// WriteFileContent of `path` may have left beside the file it writes (names
// of the form "NAME.saving-XXXXXX", which is all they ever make; a user's
// "NAME.backup" is never touched), when this user owns them and they are at
// least `min_age_seconds` old. A caller that holds the file's FileLock may
// pass 0: no write of the file is under way then. Failures are ignored.
void RemoveLeftoverTempFiles(const std::string& path, unsigned min_age_seconds);

// Whether anything (a file, a directory, a dangling link) is at `path`.
bool PathExists(const std::string& path);

// Whether `path` is a directory (or a link to one).
bool IsDirectory(const std::string& path);

enum class FileRemoveResult { kRemoved, kMissing, kFailed };

// Removes the file at `path` (a symbolic link itself, not its target),
// reaching its directory as ReadWholeFile does. kMissing also when the
// directory is not there.
// kFailed with *error naming the path and the system's reason.
FileRemoveResult RemoveFile(const std::string& path, std::string* error);

// An exclusive lock on "PATH.lock", a file made beside `path` (mode 0600,
// never through a symbolic link, in a directory that passes
// CheckDirectoryForWriting) and left there. Held from Acquire until destruction; Acquire waits while
// another process holds it. The lock is advisory: it orders the processes
// that take it, nothing else.
class FileLock {
 public:
  virtual ~FileLock() = default;
  // Null with *error when the lock file cannot be made or locked.
  static std::unique_ptr<FileLock> Acquire(const std::string& path, std::string* error);
};

}  // namespace keyferry

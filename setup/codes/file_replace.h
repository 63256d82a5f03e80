// Replacing a small file's whole content in one step, so that a reader (or a
// crash at any moment) sees either the old content or the new one, never a
// mix or a truncated file. Used for the settings file.
#pragma once

#include <string>

namespace keyferry {

// Writes `content` to a new file beside `path` (same directory, so the final
// rename stays on one file system), flushes it to the disk and renames it
// over `path`. The new file takes the mode of the file it replaces, or
// `new_mode` when there is none (POSIX permission bits; ignored on Windows,
// where the file inherits the directory's ACL). On failure the file at
// `path` is untouched, the temporary file is gone, and *error says which step
// failed and why. Backends: file_replace_posix.cpp, file_replace_win32.cpp.
bool ReplaceFileContent(const std::string& path, const std::string& content, unsigned new_mode,
                        std::string* error);

}  // namespace keyferry

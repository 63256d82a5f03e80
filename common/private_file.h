// Small private files of this user that another process may read at any
// moment and that a crash must never leave half-written: the server's list
// of trusted scanners. (The setup tool has its own, more defensive writer
// for its settings under setup/codes; the server does not link that.)
//
// Backend: private_file_posix.cpp.
#pragma once

#include <string>

namespace keyferry {

enum class ReadResult { kRead, kMissing, kFailed };

// Reads the whole file (at most `max_bytes`; a longer one fails). kMissing
// when it does not exist; kFailed with *error saying which path and why.
ReadResult ReadPrivateFile(const std::string& path, std::size_t max_bytes, std::string* content,
                           std::string* error);

// Replaces `path` with `content`, mode 0600: written to a new file beside
// it, flushed to disk, then renamed over it, so a reader or a crash (kill
// -9, power loss) sees the old content or the new, never a mix. False with
// *error when it could not; the old file is then left as it was.
bool ReplacePrivateFile(const std::string& path, const std::string& content, std::string* error);

}  // namespace keyferry

// For the tests of what the setup tool does with a saved key that no longer
// unprotects (its protection key was lost or replaced): such a key, made
// with the platform's own protection.
#pragma once

#include <string>

#include "common/data_protection.h"
#include "common/file_replace.h"

namespace keyferry::testing {

// `secret` protected so that this user's protection for the settings in
// `dir` can no longer unprotect it, as after its key was lost: protected
// with a key kept elsewhere, and where the protection is one per user
// rather than per key file (DPAPI), damaged as well. Empty when it cannot
// be made.
inline std::string KeyProtectedElsewhere(const std::string& dir, const std::string& secret) {
  std::string error, blob, back;
  auto other = OpenUserDataProtection(JoinPath(dir, "elsewhere"), &error);
  auto ours = OpenUserDataProtection(dir, &error);
  if (!other || !ours || !other->Protect(secret, &blob)) return "";
  // Not every byte of a blob is checked (under Wine one in the middle may
  // be changed and still unprotect): the first damaged character from the
  // end, in the cipher text, that makes it fail.
  for (std::size_t at = blob.size() - 3; ours->Unprotect(blob, &back) && at > blob.size() / 2; --at) {
    const std::string before = blob;
    blob[at] = blob[at] == 'A' ? 'B' : 'A';
    if (ours->Unprotect(blob, &back)) blob = before;
  }
  return ours->Unprotect(blob, &back) ? "" : blob;
}

}  // namespace keyferry::testing

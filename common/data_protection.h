// Per-user protection of secrets at rest: the network keys the setup tool
// keeps in its settings file. What one user protects only that user can
// unprotect. Linux backend (data_protection_sodium.cpp): libsodium's
// secretbox under a random per-user key kept in a 0600 file.
#pragma once

#include <memory>
#include <string>

namespace keyferry {

class DataProtection {
 public:
  virtual ~DataProtection() = default;
  // Returns false when the secret cannot be protected (*blob unchanged).
  virtual bool Protect(const std::string& secret, std::string* blob) = 0;
  // Returns false when `blob` is not something this user protected.
  virtual bool Unprotect(const std::string& blob, std::string* secret) = 0;
};

// Whether `value` has the form of a protected value, whoever protected it
// and whether or not it still unprotects: a saved key that looks protected
// but does not unprotect was protected under a key that is gone, and is no
// key in plain text.
bool LooksProtected(const std::string& value);

// The protection of the current user. The key file lies in `key_dir` (the
// config home's keyferry directory, or --data-dir), created 0700/0600 on
// first use; without `create` (a command that only reads) nothing is made,
// and a missing key file gives null. Null with *error when the key cannot
// be read or made.
std::unique_ptr<DataProtection> OpenUserDataProtection(const std::string& key_dir,
                                                       std::string* error, bool create = true);

}  // namespace keyferry

// Keyferry's file operations on Windows. Replacing: a uniquely named
// file beside the target (NAME.saving-XXXXXX, as on POSIX), written,
// FlushFileBuffers, then MoveFileExW with MOVEFILE_REPLACE_EXISTING and
// MOVEFILE_WRITE_THROUGH. Windows has no unnamed files, so a crash may leave
// the temporary file; the next writer removes it (RemoveLeftoverTempFiles).
// A symbolic link is resolved with GetFinalPathNameByHandleW, so that the
// file it leads to is replaced and the link stays. The lock is LockFileEx on
// the lock file. Whether a folder may be written into is its access list's
// say: no one but the user, SYSTEM, the administrators and TrustedInstaller
// may add or change what is in it. Paths are UTF-8 and become UTF-16 here.
#include "common/file_replace.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "common/text_win32.h"

namespace keyferry {
namespace {

// Owns one Win32 handle and closes it when the scope ends, so the early returns in the functions
// below do not leak it. Copying is deleted because two owners would close the same handle twice.
class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (valid()) CloseHandle(h_);
  }
  // Both values count as no handle: CreateFileW reports failure with INVALID_HANDLE_VALUE, other
  // Win32 calls with null.
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

constexpr wchar_t kTempInfix[] = L".saving-";
// Leaves out the terminating null: the array has 9 elements, the infix 8 characters.
// RemoveLeftoverTempFiles relies on this for its length arithmetic.
constexpr std::size_t kTempInfixSize = std::size(kTempInfix) - 1;
constexpr wchar_t kNameChars[] = L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// The file that `target` leads to when it is a link; `target` itself when
// it is none or nothing is there yet.
std::wstring FinalPath(const std::wstring& target) {
  // Access 0 asks for no read or write right, only enough to query the path. Without
  // FILE_FLAG_BACKUP_SEMANTICS a directory does not open, so it comes back unresolved and Replace
  // turns it down by its attributes.
  Handle file(CreateFileW(target.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return target;
  std::vector<wchar_t> buffer(32768);
  const DWORD n = GetFinalPathNameByHandleW(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()),
                                            FILE_NAME_NORMALIZED);
  // On success n excludes the terminating null. When the buffer is too small, n is the size
  // needed, so n >= buffer.size() means the buffer holds no usable path.
  if (n == 0 || n >= buffer.size()) return target;
  return std::wstring(buffer.data(), n);
}

// Shared body of ReplaceFileContent and WriteFileContent. Content goes to a new file in the same
// folder as the resolved target and is moved over it as the last step, so a failure before that
// leaves the target as it was. With keep_attributes a read-only target is refused before anything
// is created.
bool Replace(const std::string& path, const std::string& content, bool keep_attributes, std::string* error) {
  const std::wstring target = FinalPath(Utf8ToWide(path));
  const DWORD attributes = GetFileAttributesW(target.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      *error = path + " is not a regular file; it is left as it is";
      return false;
    }
    if (keep_attributes && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
      *error = path + " is read-only; it is left as it is (make it writable to save)";
      return false;
    }
  }
  std::mt19937 random{std::random_device{}()};
  // The bounds are inclusive: the array has 63 elements with its null, so 61 is the index of the
  // last real character, '9'.
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kNameChars) - 2);
  std::wstring temp;
  HANDLE raw = INVALID_HANDLE_VALUE;
  // CREATE_NEW fails when the name is taken; a few tries with other names
  // get past a leftover of an earlier run.
  for (unsigned attempt = 0; attempt < 16 && raw == INVALID_HANDLE_VALUE; ++attempt) {
    temp = target + kTempInfix;
    for (int i = 0; i < 6; ++i) temp += kNameChars[pick(random)];
    // Share mode 0 keeps others from opening the file while it is written.
    raw = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    // Only a name collision is worth another try; a missing folder or denied access would fail the
    // same way with each name.
    if (raw == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (raw == INVALID_HANDLE_VALUE) {
    *error = WindowsError("cannot create a temporary file beside " + path, GetLastError());
    return false;
  }

  std::string failure;
  {
    // This inner scope closes the file before the move below. The handle was opened without
    // FILE_SHARE_DELETE, so moving the file while it is still open would fail.
    Handle file(raw);
    DWORD written = 0;
    // Empty content skips the write but is still flushed and moved, giving an empty target.
    // Comparing written with the full size also catches content too long for a DWORD, where the
    // cast shortens the request.
    if (!content.empty() &&
        (!WriteFile(file.get(), content.data(), static_cast<DWORD>(content.size()), &written, nullptr) ||
         written != content.size())) {
      failure = WindowsError("cannot write the temporary file beside " + path, GetLastError());
    } else if (!FlushFileBuffers(file.get())) {
      failure = WindowsError("cannot flush the temporary file beside " + path, GetLastError());
    }
  }
  if (failure.empty() &&
      !MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    failure = WindowsError("cannot move the temporary file over " + path, GetLastError());
  }
  if (!failure.empty()) {
    // The handle is closed by now, so the temporary file can be deleted, whether the write, the
    // flush or the move failed.
    DeleteFileW(temp.c_str());
    *error = failure;
    return false;
  }
  return true;
}

// Holds a lock that Acquire has already taken, and owns the raw handle from then on. Destroying
// the object releases both; the lock file itself stays on disk.
class LockFileExLock : public FileLock {
 public:
  explicit LockFileExLock(HANDLE file) : file_(file) {}
  ~LockFileExLock() override {
    OVERLAPPED at = {};
    // The range must match the one locked in Acquire: one byte at offset 0.
    UnlockFileEx(file_, 0, 1, 0, &at);
    CloseHandle(file_);
  }

 private:
  HANDLE file_;
};

}  // namespace

// Fills *content only on kRead; on the other results the caller's string is untouched. kMissing
// also leaves *error alone, since an absent file or folder is not treated as an error.
FileReadResult ReadWholeFile(const std::string& path, std::string* content, std::string* error,
                             std::size_t max_bytes) {
  // Sharing read, write and delete lets another process write, replace or remove the file while it
  // is being read here.
  Handle file(CreateFileW(Utf8ToWide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return FileReadResult::kMissing;
    *error = WindowsError("cannot open " + path, err);
    return FileReadResult::kFailed;
  }
  // A path can also open a device or a pipe, which has no fixed size and might block or never end.
  if (GetFileType(file.get()) != FILE_TYPE_DISK) {
    *error = path + " is not a regular file; it is left as it is";
    return FileReadResult::kFailed;
  }
  auto too_large = [&] {
    *error = path + " is larger than " + SizeText(max_bytes) + " (the most this file may be); it is left as it is";
    return FileReadResult::kFailed;
  };
  LARGE_INTEGER size;
  // Refuses by size before reading a byte. A file of exactly max_bytes passes. If the size cannot
  // be had, the check inside the loop still enforces the limit.
  if (GetFileSizeEx(file.get(), &size) && static_cast<unsigned long long>(size.QuadPart) > max_bytes) {
    return too_large();
  }
  std::string bytes;
  char buffer[8192];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr)) {
      *error = WindowsError("cannot read " + path, GetLastError());
      return FileReadResult::kFailed;
    }
    if (n == 0) break;
    // It may grow while it is read.
    if (bytes.size() + n > max_bytes) return too_large();
    bytes.append(buffer, n);
  }
  *content = std::move(bytes);
  return FileReadResult::kRead;
}

// The mode is unused here, as access follows from the folder's access list. A read-only target is
// reported, not replaced.
bool ReplaceFileContent(const std::string& path, const std::string& content, unsigned /*new_mode*/,
                        std::string* error) {
  return Replace(path, content, true, error);
}

// Same path as ReplaceFileContent, but without the early check for a read-only target.
bool WriteFileContent(const std::string& path, const std::string& content, unsigned /*mode*/,
                      std::string* error) {
  return Replace(path, content, false, error);
}

// Deletes files beside the target that match the name pattern of Replace and were last written at
// least min_age_seconds ago. The age spares a writer that is still between creating its file and
// moving it. Failures are silent, as this is only tidying up.
void RemoveLeftoverTempFiles(const std::string& path, unsigned min_age_seconds) {
  // Resolved the same way as in Replace, since the temporary files lie beside the file a link
  // leads to, not beside the link.
  const std::wstring target = FinalPath(Utf8ToWide(path));
  const std::size_t slash = target.find_last_of(L"\\/");
  const std::wstring dir = slash == std::wstring::npos ? L"." : target.substr(0, slash);
  const std::wstring base = slash == std::wstring::npos ? target : target.substr(slash + 1);
  WIN32_FIND_DATAW found;
  // The pattern is only a first filter: a trailing ? also matches no character, and the search
  // looks at short 8.3 names too. The loop therefore checks each name exactly.
  HANDLE search = FindFirstFileW((target + kTempInfix + L"??????").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  FILETIME now_time;
  GetSystemTimeAsFileTime(&now_time);
  auto ticks = [](const FILETIME& t) { return (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
  // For example, 60 seconds become 600,000,000 ticks. The ULL factor makes the multiplication
  // 64-bit, so a large age does not wrap.
  const unsigned long long now = ticks(now_time), age = 10000000ULL * min_age_seconds;  // 100 ns units
  std::vector<std::wstring> stale;
  do {
    const std::wstring name = found.cFileName;
    // For a base of "a.xml" the length must be 5 + 8 + 6 = 19, which also makes the two compares
    // and the suffix loop stay within the name.
    if (name.size() != base.size() + kTempInfixSize + 6 || name.compare(0, base.size(), base) != 0 ||
        name.compare(base.size(), kTempInfixSize, kTempInfix) != 0) {
      continue;
    }
    bool ours = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    for (std::size_t i = base.size() + kTempInfixSize; ours && i < name.size(); ++i) {
      ours = std::wstring_view(kNameChars).find(name[i]) != std::wstring_view::npos;
    }
    // Adding the age to the file's time, instead of subtracting times, avoids unsigned wraparound:
    // a file dated in the future is simply kept.
    if (ours && ticks(found.ftLastWriteTime) + age <= now) stale.push_back(dir + L"\\" + name);
  } while (FindNextFileW(search, &found));
  FindClose(search);
  // Deleting waits until the search is closed, so the folder is not changed while it is being
  // listed.
  for (const std::wstring& name : stale) DeleteFileW(name.c_str());
}

// Locks a separate file, because Replace swaps the target for a new file and a lock on the old one
// would no longer cover it. Returns null with *error set on failure; otherwise the lock lasts as
// long as the returned object.
std::unique_ptr<FileLock> FileLock::Acquire(const std::string& path, std::string* error) {
  const std::string lock_path = path + ".lock";
  HANDLE file = CreateFileW(Utf8ToWide(lock_path).c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    *error = WindowsError("cannot open the lock file " + lock_path, GetLastError());
    return nullptr;
  }
  OVERLAPPED at = {};
  // Without LOCKFILE_FAIL_IMMEDIATELY this call blocks until the present holder lets go. Locking a
  // byte beyond the end is allowed, so an empty lock file will do.
  if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at)) {
    *error = WindowsError("cannot lock " + lock_path, GetLastError());
    CloseHandle(file);
    return nullptr;
  }
  return std::make_unique<LockFileExLock>(file);
}

// Looks at the name itself, so a link whose target is gone still exists here. False also covers a
// path whose attributes cannot be read.
bool PathExists(const std::string& path) {
  return GetFileAttributesW(Utf8ToWide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool IsDirectory(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(Utf8ToWide(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// DeleteFileW removes a symbolic link, not the file it leads to, and fails on a directory.
FileRemoveResult RemoveFile(const std::string& path, std::string* error) {
  if (DeleteFileW(Utf8ToWide(path).c_str())) return FileRemoveResult::kRemoved;
  const DWORD err = GetLastError();
  if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return FileRemoveResult::kMissing;
  *error = WindowsError("cannot remove " + path, err);
  return FileRemoveResult::kFailed;
}

namespace {

struct LocalFreer {
  void operator()(void* p) const { LocalFree(p); }
};

// The current user's SID, in a buffer of its own.
std::vector<unsigned char> CurrentUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  // This first call is expected to fail; it only reports the buffer size that the second call
  // needs.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  const bool ok = size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  CloseHandle(token);
  if (!ok) return {};
  const PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  // The SID found above points into the local buffer, so it is copied out before that buffer goes
  // away. An empty result means the user could not be determined.
  std::vector<unsigned char> out(GetLengthSid(sid));
  CopySid(static_cast<DWORD>(out.size()), out.data(), sid);
  return out;
}

std::string SidText(PSID sid) {
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "an unknown account";
  // The converted text is allocated by Windows and must be released with LocalFree, which the
  // guard does after the return value is built.
  std::unique_ptr<wchar_t, LocalFreer> guard(text);
  return WideToUtf8(text);
}

// "DOMAIN\name (S-1-...)", or the SID alone when it has no name here.
std::string AccountName(PSID sid) {
  wchar_t name[256], domain[256];
  DWORD name_size = 256, domain_size = 256;
  SID_NAME_USE use;
  if (!LookupAccountSidW(nullptr, sid, name, &name_size, domain, &domain_size, &use)) return SidText(sid);
  const std::wstring account = domain_size > 0 && domain[0] != L'\0' ? std::wstring(domain) + L"\\" + name : name;
  return WideToUtf8(account) + " (" + SidText(sid) + ")";
}

// Accounts that may write anywhere all the same, or are the user.
bool IsTrustedAccount(PSID sid, PSID user) {
  return (user != nullptr && EqualSid(sid, user)) || IsWellKnownSid(sid, WinLocalSystemSid) ||
         IsWellKnownSid(sid, WinBuiltinAdministratorsSid) || IsWellKnownSid(sid, WinCreatorOwnerSid) ||
         SidText(sid) == "S-1-5-80-956008885-3418522649-1831038044-1850292599-2271942345";  // TrustedInstaller
}

}  // namespace

// Judges the folder by its owner first, then by each entry that grants access, and stops at the
// first account outside IsTrustedAccount. Deny entries are not weighed against grants, so the
// answer leans towards refusing.
bool CheckDirectoryForWriting(const std::string& path, std::string* error) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD rc = GetNamedSecurityInfoW(Utf8ToWide(path).c_str(), SE_FILE_OBJECT,
                                         OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                         nullptr, &dacl, nullptr, &descriptor);
  if (rc != ERROR_SUCCESS) {
    *error = WindowsError("cannot read the access list of " + path, rc);
    return false;
  }
  // owner and dacl point into this descriptor, so the guard has to live until the function
  // returns.
  std::unique_ptr<void, LocalFreer> guard(descriptor);
  std::vector<unsigned char> user_sid = CurrentUserSid();
  // If the user's SID is unknown, even a folder the user owns is refused.
  const PSID user = user_sid.empty() ? nullptr : static_cast<PSID>(user_sid.data());
  // The owner matters even when no entry names it, because an owner can normally rewrite the
  // access list.
  if (owner != nullptr && !IsTrustedAccount(owner, user)) {
    *error = path + " is owned by " + AccountName(owner) + ", not by you; refusing to write there "
             "(use a folder of your own)";
    return false;
  }
  // A null list grants everyone full access. An empty list is the opposite: it grants nothing, has
  // no entries to loop over, and passes.
  if (dacl == nullptr) {
    *error = path + " has no access list, so every user may write there; refusing to write there "
             "(use a folder of your own)";
    return false;
  }
  // What lets an account plant or change a file there.
  constexpr DWORD kWriteRights = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD | DELETE |
                                 WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    const ACE_HEADER* header = static_cast<ACE_HEADER*>(ace);
    // Inherit-only entries apply to what is created inside, not to the folder itself.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    const ACCESS_ALLOWED_ACE* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    // One of these rights is enough: an entry that lets a group read and list is skipped, while
    // one that adds FILE_ADD_FILE goes on to the account check.
    if ((allowed->Mask & kWriteRights) == 0) continue;
    // The SID is stored inside the entry, beginning at SidStart, so it is valid only as long as
    // the descriptor.
    const PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    if (IsTrustedAccount(sid, user)) continue;
    *error = path + " can be written by " + AccountName(sid) + "; refusing to write there "
             "(use a folder of your own)";
    return false;
  }
  return true;
}

}  // namespace keyferry

// Per-user data protection with libsodium.
//
// The user's secret is 32 random bytes in `keyferry-secret.key` inside the
// key directory, mode 0600, owned by the user; a key file that others could
// read, or that another user owns, is refused rather than used. It is made
// the first time it is missing: written in full to a file without a name
// (O_TMPFILE; where that is missing, a private temporary file), then
// linked to its name, which fails if the name exists. Two processes
// starting at once thus agree on one key: the loser of the race reads the
// winner's file.
//
// A protected value is ASCII text, so that it can stand in an XML attribute:
//
//   "kf1:" base64(nonce || crypto_secretbox_easy(secret))
//
// base64 in the ORIGINAL alphabet with padding; a fresh random nonce per
// value. "kf1" names the format and its version. Anything that does not parse
// or does not verify under the user's key does not unprotect.
#include "common/data_protection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sodium.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/file_replace.h"

namespace keyferry {
namespace {

constexpr char kKeyFileName[] = "keyferry-secret.key";
constexpr std::string_view kBlobPrefix = "kf1:";
constexpr std::size_t kKeyBytes = crypto_secretbox_KEYBYTES;
static_assert(kKeyBytes == 32);

// The one place where an OS error becomes text.
std::string PosixError(const std::string& what, int err) {
  return what + ": " + std::system_category().message(err);
}

std::string ModeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  ~FdCloser() {
    if (fd_ >= 0) close(fd_);
  }

 private:
  int fd_;
};

class SodiumDataProtection : public DataProtection {
 public:
  explicit SodiumDataProtection(const std::array<unsigned char, kKeyBytes>& key) : key_(key) {}
  ~SodiumDataProtection() override { sodium_memzero(key_.data(), key_.size()); }

  bool Protect(const std::string& secret, std::string* blob) override {
    std::vector<unsigned char> box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES +
                                   secret.size());
    unsigned char* nonce = box.data();
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    if (crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES,
                              reinterpret_cast<const unsigned char*>(secret.data()), secret.size(),
                              nonce, key_.data()) != 0) {
      return false;
    }
    const int variant = sodium_base64_VARIANT_ORIGINAL;
    std::string text(sodium_base64_encoded_len(box.size(), variant), '\0');
    sodium_bin2base64(text.data(), text.size(), box.data(), box.size(), variant);
    text.resize(std::strlen(text.c_str()));
    *blob = std::string(kBlobPrefix) + text;
    return true;
  }

  bool Unprotect(const std::string& blob, std::string* secret) override {
    if (blob.compare(0, kBlobPrefix.size(), kBlobPrefix) != 0) return false;
    const std::string_view text = std::string_view(blob).substr(kBlobPrefix.size());
    std::vector<unsigned char> box(text.size() / 4 * 3 + 3);
    std::size_t box_size = 0;
    const char* end = nullptr;
    if (sodium_base642bin(box.data(), box.size(), text.data(), text.size(), nullptr, &box_size, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
      return false;
    }
    constexpr std::size_t kOverhead = crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES;
    if (box_size < kOverhead) return false;
    std::string plain(box_size - kOverhead, '\0');
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                   box.data() + crypto_secretbox_NONCEBYTES,
                                   box_size - crypto_secretbox_NONCEBYTES, box.data(),
                                   key_.data()) != 0) {
      return false;
    }
    *secret = std::move(plain);
    return true;
  }

 private:
  std::array<unsigned char, kKeyBytes> key_;
};

// Creates the missing components of `dir`, each 0700. An existing directory
// is left as it is: the checks that matter are made on the key file.
bool MakeKeyDirectory(const std::string& dir, std::string* error) {
  struct stat st;
  if (dir.empty() || stat(dir.c_str(), &st) == 0) return true;
  const std::size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !MakeKeyDirectory(dir.substr(0, slash), error)) {
    return false;
  }
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = PosixError("cannot create " + dir, errno);
    return false;
  }
  return true;
}

enum class ReadResult { kRead, kMissing, kFailed };

// Reads the key file at `path`, which must be a regular file of this user,
// closed to group and others, of exactly kKeyBytes. Symbolic links are not
// followed: whoever could plant one could point it at a key of their own.
// O_NONBLOCK: a FIFO in its place would block open(2) forever; it is then
// refused by the fstat below.
ReadResult ReadKeyFile(const std::string& path, std::array<unsigned char, kKeyBytes>* key,
                       std::string* error) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return ReadResult::kMissing;
    *error = PosixError("cannot open the protection key file " + path, errno);
    return ReadResult::kFailed;
  }
  FdCloser closer(fd);
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *error = PosixError("cannot examine the protection key file " + path, errno);
    return ReadResult::kFailed;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = "the protection key file " + path + " is not a regular file; refusing to use it";
    return ReadResult::kFailed;
  }
  if (st.st_uid != geteuid()) {
    *error = "the protection key file " + path + " is owned by uid " + std::to_string(st.st_uid) +
             ", not by uid " + std::to_string(geteuid()) + "; refusing to use it";
    return ReadResult::kFailed;
  }
  if ((st.st_mode & 077) != 0) {
    *error = "the protection key file " + path + " is open to group or others (mode " +
             ModeText(st.st_mode) + ", must be 0600); refusing to use it";
    return ReadResult::kFailed;
  }
  std::size_t got = 0;
  unsigned char extra = 0;
  while (got < key->size()) {
    const ssize_t n = read(fd, key->data() + got, key->size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = PosixError("cannot read the protection key file " + path, errno);
      return ReadResult::kFailed;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got != key->size() || read(fd, &extra, 1) != 0) {
    *error = "the protection key file " + path + " is damaged (not " + std::to_string(kKeyBytes) +
             " bytes); remove it to make a new one (keys saved under it are then lost)";
    return ReadResult::kFailed;
  }
  return ReadResult::kRead;
}

bool WriteKey(int fd, const std::string& what, std::string* failure) {
  std::array<unsigned char, kKeyBytes> key;
  randombytes_buf(key.data(), key.size());
  std::size_t put = 0;
  while (failure->empty() && put < key.size()) {
    const ssize_t n = write(fd, key.data() + put, key.size() - put);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) *failure = PosixError("cannot write " + what, errno);
    else put += static_cast<std::size_t>(n);
  }
  sodium_memzero(key.data(), key.size());
  if (failure->empty() && fsync(fd) != 0) *failure = PosixError("cannot flush " + what, errno);
  return failure->empty();
}

// Writes a new random key into a file without a name (O_TMPFILE) and links
// it to `path`, so that a crash leaves no copy of a key behind; without
// O_TMPFILE, under a temporary name first. False with *error on a failure;
// true also when another process linked its key first (EEXIST), which the
// caller then reads.
bool CreateKeyFile(const std::string& dir, const std::string& path, std::string* error) {
  std::string failure;
#ifdef O_TMPFILE
  const int unnamed = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (unnamed >= 0) {
    const std::string proc = "/proc/self/fd/" + std::to_string(unnamed);
    if (WriteKey(unnamed, "a new protection key file in " + dir, &failure) &&
        linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0 && errno != EEXIST) {
      failure = PosixError("cannot create the protection key file " + path, errno);
    }
    close(unnamed);
    if (!failure.empty()) *error = failure;
    return failure.empty();
  }
#endif
  std::string temp = dir + "/." + kKeyFileName + ".XXXXXX";
  std::vector<char> name(temp.begin(), temp.end());
  name.push_back('\0');
  const int fd = mkostemp(name.data(), O_CLOEXEC);  // mode 0600 whatever the umask
  if (fd < 0) {
    *error = PosixError("cannot create a protection key file in " + dir, errno);
    return false;
  }
  temp.assign(name.data());
  WriteKey(fd, temp, &failure);
  if (close(fd) != 0 && failure.empty()) failure = PosixError("cannot write " + temp, errno);
  if (failure.empty() && link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
    failure = PosixError("cannot create the protection key file " + path, errno);
  }
  unlink(temp.c_str());
  if (!failure.empty()) {
    *error = failure;
    return false;
  }
  return true;
}

bool InitSodium(std::string* error) {
  // Once per process; the initialisation of a static is thread-safe.
  static const int result = sodium_init();
  if (result < 0) {
    *error = "libsodium cannot be initialised";
    return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<DataProtection> OpenUserDataProtection(const std::string& key_dir,
                                                       std::string* error, bool create) {
  if (!InitSodium(error)) return nullptr;
  if (create && !MakeKeyDirectory(key_dir, error)) return nullptr;
  // A key made in a directory someone else can change could be swapped for
  // theirs, and every key protected after that would be theirs to read.
  if (create && !CheckDirectoryForWriting(key_dir, error)) return nullptr;
  const std::string path = key_dir + "/" + kKeyFileName;
  std::array<unsigned char, kKeyBytes> key;
  ReadResult result = ReadKeyFile(path, &key, error);
  if (result == ReadResult::kMissing && !create) {
    *error = "there is no protection key file at " + path + " yet";
    return nullptr;
  }
  if (result == ReadResult::kMissing) {
    if (!CreateKeyFile(key_dir, path, error)) return nullptr;
    result = ReadKeyFile(path, &key, error);
    if (result == ReadResult::kMissing) {
      *error = "the protection key file " + path + " vanished while it was being made";
      return nullptr;
    }
  }
  if (result != ReadResult::kRead) return nullptr;
  auto protection = std::make_unique<SodiumDataProtection>(key);
  sodium_memzero(key.data(), key.size());
  return protection;
}

}  // namespace keyferry

namespace keyferry {

bool LooksProtected(const std::string& value) {
  if (value.compare(0, kBlobPrefix.size(), kBlobPrefix) != 0) return false;
  const std::string_view text = std::string_view(value).substr(kBlobPrefix.size());
  constexpr std::size_t kOverhead = crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES;
  std::vector<unsigned char> box(text.size() / 4 * 3 + 3);
  std::size_t size = 0;
  const char* end = nullptr;
  return sodium_base642bin(box.data(), box.size(), text.data(), text.size(), nullptr, &size, &end,
                           sodium_base64_VARIANT_ORIGINAL) == 0 &&
         end == text.data() + text.size() && size >= kOverhead;
}

}  // namespace keyferry

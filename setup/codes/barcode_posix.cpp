// The barcode layer on POSIX: our Code 128 encoder (code128.h) and picture
// (barcode_image.h); the Windows bitmap is written here, so that the file
// gets its mode from the start and appears only whole (see WriteWhole).
//
// State: the parameters and the picture of the code last set, for the
// process. Not thread-safe; the setup tool renders on one thread.
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "setup/codes/barcode.h"
#include "setup/codes/barcode_image.h"
#include "setup/codes/code128.h"

namespace keyferry {

namespace {

struct Renderer {
  bool ready = false;  // InitBCDll has run
  bool haveBase = false;
  std::string text;  // our copy of the base record's bytes
  BarcodeBaseParam base;
  BarcodeEachParam each;
  bool generated = false;  // picture holds the code last set
  BarcodePicture picture;
  std::string error;
};

Renderer& TheRenderer() {
  static Renderer renderer;
  return renderer;
}

int Fail(std::string message) {
  TheRenderer().error = std::move(message);
  return 0;
}

// The one place an OS error becomes text.
int FailErrno(const std::string& what, const std::string& path, int error) {
  return Fail(what + " " + path + ": " + std::strerror(error));
}

std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseNameOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether `name` is one of our temp names for `base`: base, a dot and the
// six letters or digits mkstemp puts in place of XXXXXX.
bool IsTempNameOf(const std::string& name, const std::string& base) {
  if (name.size() != base.size() + 7 || name.compare(0, base.size(), base) != 0 ||
      name[base.size()] != '.') {
    return false;
  }
  for (std::size_t i = base.size() + 1; i < name.size(); ++i) {
    const char c = name[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// Removes what an earlier run that was killed while saving this code left
// beside it: our regular files named as its temp files. Others' files, and
// anything that is not a plain file, stay.
void RemoveLeftovers(const std::string& path) {
  const std::string dir = DirectoryOf(path), base = BaseNameOf(path);
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (const dirent* e = readdir(d)) {
    if (!IsTempNameOf(e->d_name, base)) continue;
    struct stat st;
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        st.st_uid == geteuid()) {
      unlinkat(dirfd(d), e->d_name, 0);
    }
  }
  closedir(d);
}

bool WriteAll(int fd, const std::vector<unsigned char>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Gives the unnamed file `fd` (O_TMPFILE) a unique temp name beside `path`,
// written into *temp. False with errno set.
bool LinkTemp(int fd, const std::string& path, std::string* temp) {
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static std::mt19937_64 random{std::random_device{}()};
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = path + ".";
    for (int i = 0; i < 6; ++i) name.push_back(kLetters[random() % 62]);
    if (linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      *temp = std::move(name);
      return true;
    }
    if (errno != EEXIST) return false;
  }
  errno = EEXIST;
  return false;
}

// Writes `bytes` to `path` so that the file exists only whole and with
// `mode` from its first moment, and a crash at any point leaves no half-
// written file: an unnamed file in the same directory (O_TMPFILE), filled
// and synced, then linked under a temp name and renamed over the old one.
// Only a crash between that link and the rename leaves a temp file behind,
// a whole one, which the next save of the code removes. Where the file
// system has no O_TMPFILE, or there is no /proc, a named temp file
// (mkostemp) stands in for it.
// A failure leaves the old file as it was.
int WriteWhole(const std::string& path, const std::vector<unsigned char>& bytes, unsigned mode) {
  RemoveLeftovers(path);
  const std::string dir = DirectoryOf(path);
  std::string temp;
  bool named = false;  // the file has a name from the start (the fallback)
  // The unnamed file is linked through /proc/self/fd; without /proc it
  // could never get a name, so the named temp file serves.
  int fd = -1;
  errno = EOPNOTSUPP;
  if (access("/proc/self/fd", F_OK) == 0)
    fd = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    temp = path + ".XXXXXX";
    fd = mkostemp(temp.data(), O_CLOEXEC);  // created 0600: never open to others
    named = true;
  }
  if (fd < 0) return FailErrno("cannot create a file beside", path, errno);
  auto abandon = [&](const char* what) {
    const int error = errno;
    close(fd);
    if (!temp.empty()) unlink(temp.c_str());
    return FailErrno(what, path, error);
  };
  if (fchmod(fd, mode & 07777) != 0) return abandon("cannot set the mode of");
  if (!WriteAll(fd, bytes) || fsync(fd) != 0) return abandon("cannot write");
  // Another save of the same code may remove our temp name as a leftover
  // between link and rename; the unnamed file is still ours to link again.
  for (int attempt = 0;; ++attempt) {
    if (!named && !LinkTemp(fd, path, &temp)) return abandon("cannot write");
    if (rename(temp.c_str(), path.c_str()) == 0) break;
    if (errno == ENOENT && !named && attempt < 3) continue;
    return abandon("cannot replace");
  }
  temp.clear();
  if (close(fd) != 0) return FailErrno("cannot write", path, errno);
  // Make the rename itself durable; a directory that refuses fsync does not
  // undo a file already in place.
  const int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    fsync(dirFd);
    close(dirFd);
  }
  return 1;
}

}  // namespace

int InitBCDll() {
  TheRenderer().ready = true;
  return 1;
}

int SetBCBaseParam(const BarcodeBaseParam* param) {
  Renderer& r = TheRenderer();
  r.generated = false;
  r.haveBase = false;
  if (param == nullptr) return Fail("no base parameters");
  if (param->type != kBarcodeTypeCode128) {
    return Fail("barcode type " + std::to_string(param->type) + " is not supported");
  }
  if (param->length < 0 || (param->text == nullptr && param->length > 0)) {
    return Fail("the code text is missing");
  }
  r.base = *param;
  r.text.assign(param->text == nullptr ? "" : param->text, static_cast<std::size_t>(param->length));
  r.base.text = nullptr;  // the caller's buffer need not outlive this call
  r.haveBase = true;
  return 1;
}

int SetBCEachParam(const BarcodeEachParam* param, std::int32_t type) {
  Renderer& r = TheRenderer();
  r.generated = false;
  if (param == nullptr) return Fail("no drawing parameters");
  if (type != kBarcodeTypeCode128) {
    return Fail("barcode type " + std::to_string(type) + " is not supported");
  }
  if (param->moduleWidth < 1 || param->moduleWidth > 20 || param->barHeight < 1 ||
      param->barHeight > 2000) {
    return Fail("module width " + std::to_string(param->moduleWidth) + " or bar height " +
                std::to_string(param->barHeight) + " is out of range");
  }
  if (param->rotation != 0 && param->rotation != 90 && param->rotation != 180 &&
      param->rotation != 270) {
    return Fail("rotation " + std::to_string(param->rotation) + " is not a multiple of 90");
  }
  r.each = *param;
  return 1;
}

int GenBarCode() {
  Renderer& r = TheRenderer();
  r.generated = false;
  r.error.clear();
  if (!r.ready) return Fail("the barcode layer is not initialised");
  if (!r.haveBase) return Fail("no code text has been set");
  if (r.text.empty()) return Fail("the code text is empty");

  const std::vector<bool> modules = Code128Modules(Code128SymbolValues(r.text));
  BarcodeDrawing drawing;
  drawing.moduleWidth = r.each.moduleWidth;
  drawing.barHeight = r.each.barHeight;
  drawing.quietModules = r.each.quietZones != 0 ? 10 : 0;
  drawing.rotation = r.each.rotation;
  const int wide = static_cast<int>(modules.size()) + 2 * 10;  // judged with quiet zones
  if (wide > kMaxBarcodeModules) {
    return Fail("its bar code would be " + std::to_string(wide) + " modules wide; at most " +
                std::to_string(kMaxBarcodeModules) + " can be scanned off a screen");
  }
  r.picture = DrawBarcode(modules, r.base.showText ? std::string_view(r.text) : std::string_view(),
                          drawing);
  r.generated = true;
  return 1;
}

int BCSaveTo(const char* path, const char* format, unsigned mode) {
  Renderer& r = TheRenderer();
  r.error.clear();
  if (path == nullptr || *path == '\0') return Fail("no file to save the code to");
  if (format == nullptr || strcasecmp(format, "bmp") != 0) {
    return Fail(std::string("format ") + (format ? format : "(none)") + " is not supported");
  }
  if (!r.generated) return Fail("no code has been generated");
  return WriteWhole(path, EncodeBmp(r.picture), mode);
}

std::string BCLastError() { return TheRenderer().error; }

}  // namespace keyferry

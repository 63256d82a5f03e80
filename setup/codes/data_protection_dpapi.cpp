// Per-user data protection on Windows: the system's own (DPAPI,
// CryptProtectData and CryptUnprotectData), under the user's logon
// credentials. There is no key file: `key_dir` is not used, and a value
// unprotects only for the user who protected it, on the PC where it was
// protected (or where the user's roaming profile follows).
//
// A protected value is ASCII text, so that it can stand in an XML attribute:
//
//   "dpapi1:" base64(CryptProtectData(secret, entropy "Keyferry settings"))
//
// base64 in the standard alphabet with padding. The entropy keeps another
// program's DPAPI blob of this user from unprotecting as one of ours, and
// ours from being unprotected by a program that only knows DPAPI. A value in
// the Linux form ("kf1:", data_protection_sodium.cpp) looks protected here
// too, so that a settings file copied from Linux is never read as keys in
// plain text; it does not unprotect.
#include "common/data_protection.h"

#include <windows.h>
#include <wincrypt.h>

#include <string>
#include <string_view>

namespace keyferry {
namespace {

constexpr std::string_view kBlobPrefix = "dpapi1:";
constexpr std::string_view kLinuxBlobPrefix = "kf1:";
constexpr char kEntropy[] = "Keyferry settings";
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64(const BYTE* data, std::size_t size) {
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  for (std::size_t i = 0; i < size; i += 3) {
    const unsigned n = static_cast<unsigned>(data[i]) << 16 |
                       (i + 1 < size ? static_cast<unsigned>(data[i + 1]) << 8 : 0) |
                       (i + 2 < size ? data[i + 2] : 0);
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += i + 1 < size ? kAlphabet[n >> 6 & 63] : '=';
    out += i + 2 < size ? kAlphabet[n & 63] : '=';
  }
  return out;
}

// Strict: whole groups of four, padding only at the end, no other characters.
bool FromBase64(std::string_view text, std::string* bytes) {
  if (text.empty() || text.size() % 4 != 0) return false;
  bytes->clear();
  for (std::size_t i = 0; i < text.size(); i += 4) {
    unsigned n = 0;
    int padding = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      unsigned value = 0;
      if (c == '=' && i + 4 == text.size() && j >= 2) {
        ++padding;
      } else {
        const char* at = padding == 0 && c != '\0' ? std::char_traits<char>::find(kAlphabet, 64, c) : nullptr;
        if (at == nullptr) return false;
        value = static_cast<unsigned>(at - kAlphabet);
      }
      n = n << 6 | value;
    }
    bytes->push_back(static_cast<char>(n >> 16));
    if (padding < 2) bytes->push_back(static_cast<char>(n >> 8 & 255));
    if (padding < 1) bytes->push_back(static_cast<char>(n & 255));
  }
  return true;
}

DATA_BLOB Blob(const std::string& bytes) {
  DATA_BLOB blob;
  blob.cbData = static_cast<DWORD>(bytes.size());
  blob.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()));
  return blob;
}

DATA_BLOB EntropyBlob() {
  DATA_BLOB blob;
  blob.cbData = sizeof kEntropy - 1;
  blob.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(kEntropy));
  return blob;
}

class DpapiDataProtection : public DataProtection {
 public:
  bool Protect(const std::string& secret, std::string* blob) override {
    DATA_BLOB in = Blob(secret), entropy = EntropyBlob(), out{};
    if (!CryptProtectData(&in, L"Keyferry network key", &entropy, nullptr, nullptr,
                          CRYPTPROTECT_UI_FORBIDDEN, &out)) {
      return false;
    }
    *blob = std::string(kBlobPrefix) + Base64(out.pbData, out.cbData);
    LocalFree(out.pbData);
    return true;
  }

  bool Unprotect(const std::string& blob, std::string* secret) override {
    std::string bytes;
    if (blob.compare(0, kBlobPrefix.size(), kBlobPrefix) != 0 ||
        !FromBase64(std::string_view(blob).substr(kBlobPrefix.size()), &bytes)) {
      return false;
    }
    DATA_BLOB in = Blob(bytes), entropy = EntropyBlob(), out{};
    if (!CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
      return false;
    }
    secret->assign(reinterpret_cast<const char*>(out.pbData), out.cbData);
    SecureZeroMemory(out.pbData, out.cbData);
    LocalFree(out.pbData);
    return true;
  }
};

}  // namespace

bool LooksProtected(const std::string& value) {
  std::string bytes;
  for (std::string_view prefix : {kBlobPrefix, kLinuxBlobPrefix}) {
    if (value.compare(0, prefix.size(), prefix) == 0) {
      return FromBase64(std::string_view(value).substr(prefix.size()), &bytes);
    }
  }
  return false;
}

std::unique_ptr<DataProtection> OpenUserDataProtection(const std::string& /*key_dir*/,
                                                       std::string* /*error*/, bool /*create*/) {
  return std::make_unique<DpapiDataProtection>();
}

}  // namespace keyferry

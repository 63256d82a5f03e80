// ParseWlanProfile on arbitrary documents (the input's bytes read as UTF-8),
// with a protection that unprotects blobs beginning "K:". Checks what a
// caller relies on: an accepted entry keeps to its field widths, holds no
// zero unit, is never marked connected, and a second read gives the same.
#include <clocale>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/data_protection.h"
#include "common/text.h"
#include "setup/netinfo/wlan_networks.h"

namespace {

class FakeProtection : public keyferry::DataProtection {
 public:
  bool Protect(const std::string& secret, std::string* blob) override {
    *blob = "K:" + secret;
    return true;
  }
  bool Unprotect(const std::string& blob, std::string* secret) override {
    if (blob.compare(0, 2, "K:") != 0) return false;
    *secret = blob.substr(2);
    return true;
  }
};

bool Fits(const std::u16string& text, std::size_t units) {
  return text.size() <= units && text.find(u'\0') == std::u16string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A multi-byte locale, so that keys go through a real conversion.
  std::setlocale(LC_ALL, "C.UTF-8");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::u16string document =
      keyferry::Utf8ToUtf16(std::string(reinterpret_cast<const char*>(data), size));
  FakeProtection protection;
  keyferry::WlanNetworkEntry entry;
  const bool ok = keyferry::ParseWlanProfile(&document, &entry, protection);
  if (!ok) return 0;
  if (!Fits(entry.ssid, keyferry::kSsidUnits) ||
      !Fits(entry.authentication, keyferry::kWlanFieldUnits) ||
      !Fits(entry.encryption, keyferry::kWlanFieldUnits) || !Fits(entry.key, keyferry::kKeyUnits) ||
      entry.connected) {
    std::abort();
  }
  keyferry::WlanNetworkEntry again;
  if (!keyferry::ParseWlanProfile(&document, &again, protection) || again.ssid != entry.ssid ||
      again.authentication != entry.authentication || again.encryption != entry.encryption ||
      again.key != entry.key) {
    std::abort();
  }
  return 0;
}

// The settings file reader on arbitrary file contents: LoadWlanConfig, then
// ApplyWlanConfig onto small lists, then (for a loadable file) one update
// whose result must be well-formed and load again with the key it recorded;
// a file that does not load must come out of an update byte for byte.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/data_protection.h"
#include "setup/codes/settings_file.h"
#include "setup/xml/xml_well_formed.h"

namespace {

// "P(" secret ")" protects; anything else does not unprotect.
class FakeProtection : public keyferry::DataProtection {
 public:
  bool Protect(const std::string& secret, std::string* blob) override {
    *blob = "P(" + secret + ")";
    return true;
  }
  bool Unprotect(const std::string& blob, std::string* secret) override {
    if (blob.size() < 3 || blob.compare(0, 2, "P(") != 0 || blob.back() != ')') return false;
    *secret = blob.substr(2, blob.size() - 3);
    return true;
  }
};

// One private directory for the whole run, removed at exit; tmpfs when there
// is one, so the flush of each save costs nothing.
std::string g_dir;
std::string g_path;

void RemoveDirectory() {
  unlink(g_path.c_str());
  unlink((g_path + ".lock").c_str());
  rmdir(g_dir.c_str());
}

const std::string& FilePath() {
  if (g_path.empty()) {
    g_dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm/kf-fuzz-XXXXXX" : "/tmp/kf-fuzz-XXXXXX";
    if (mkdtemp(g_dir.data()) == nullptr) std::abort();
    g_path = g_dir + "/VR30WlanConfig.xml";
    std::atexit(RemoveDirectory);
  }
  return g_path;
}

std::string ReadBack(const std::string& path) {
  std::string bytes;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) std::abort();
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.append(buffer, n);
  std::fclose(file);
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& path = FilePath();
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
  std::fclose(file);

  FakeProtection protection;
  keyferry::WlanConfig config;
  if (!keyferry::LoadWlanConfig(path, &config, protection)) {
    // A failed load leaves the record as it was, and an update the file.
    if (!config.serverAddress.empty() || !config.extraServerAddresses.empty() ||
        !config.savedNetworks.empty()) {
      std::abort();
    }
    const std::u16string address = u"10.0.0.1";
    if (keyferry::UpdateWlanConfig(path, &address, nullptr, u"", protection)) std::abort();
    if (ReadBack(path) != std::string(reinterpret_cast<const char*>(data), size)) std::abort();
    return 0;
  }

  if (config.extraServerAddresses.size() <= 64 && config.savedNetworks.size() <= 64) {
    std::vector<keyferry::AdapterEntry> addresses(2);
    addresses[0].ipAddress = u"192.168.1.20";
    std::vector<keyferry::WlanNetworkEntry> networks;
    keyferry::ApplyWlanConfig(config, addresses, networks);
    // Every extra address is offered, once; every saved network is offered.
    if (addresses.size() > 2 + config.extraServerAddresses.size()) std::abort();
    for (std::size_t i = 0; i < addresses.size(); ++i) {
      if (addresses[i].ipAddress.size() > keyferry::kAdapterFieldUnits) std::abort();
      for (std::size_t j = i < 2 ? 2 : i + 1; j < addresses.size(); ++j) {
        if (addresses[i].ipAddress == addresses[j].ipAddress) std::abort();
      }
    }
    if (networks.size() != config.savedNetworks.size()) std::abort();

    std::vector<keyferry::WlanNetworkEntry> discovered(1);
    discovered[0].ssid = u"office";
    keyferry::ApplyWlanConfig(config, addresses, discovered);
    if (discovered.size() != 1) std::abort();
  }

  // What the tool saves, it can read back: the SSID's key included.
  const std::u16string address = u"10.0.0.1", ssid = u"fuzz \u00e9 &<\"", key = u"k\u5bc6&\"";
  if (!keyferry::UpdateWlanConfig(path, &address, &ssid, key, protection)) std::abort();
  keyferry::XmlEncoding encoding;
  std::string error;
  if (!keyferry::CheckXmlDocument(ReadBack(path), &encoding, &error)) std::abort();
  keyferry::WlanConfig again;
  if (!keyferry::LoadWlanConfig(path, &again, protection)) std::abort();
  const auto saved = again.savedNetworks.find(ssid);
  if (saved != again.savedNetworks.end() && saved->second != key) std::abort();
  return 0;
}

// The settings file's tests: a fake protection, the default document, the
// records described as text, and the fixture with a directory of the
// test's own; for settings_file_test.cpp (every platform) and
// settings_file_posix_test.cpp (modes, links, processes and mounts).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "common/data_protection.h"
#include "common/platform_testing.h"
#include "common/text.h"
#include "common/file_replace.h"
#include "setup/codes/settings_file.h"

namespace keyferry {

// Protects a key as "P(" key ")"; unprotects only that shape, as a real
// protection unprotects only what it made. `fail_protect` stands for a
// protection that cannot protect (no key file).
class FakeProtection : public DataProtection {
 public:
  bool Protect(const std::string& secret, std::string* blob) override {
    if (fail_protect) return false;
    *blob = "P(" + secret + ")";
    return true;
  }
  bool Unprotect(const std::string& blob, std::string* secret) override {
    if (blob.size() < 3 || blob.compare(0, 2, "P(") != 0 || blob.back() != ')') return false;
    *secret = blob.substr(2, blob.size() - 3);
    return true;
  }
  bool fail_protect = false;
};

inline constexpr char kDefaultDocument[] =
    "<Root><WorkingMode/><ServerConfig><ServerIp/><ExtraSvrIpList><ServerIp/></ExtraSvrIpList>"
    "</ServerConfig><WirelessConfig><WirelessNetworkList/></WirelessConfig></Root>";

inline std::string U8(const std::u16string& text) { return Utf16ToUtf8(text); }

inline std::string Describe(const WlanConfig& config) {
  std::ostringstream out;
  out << "server=\"" << U8(config.serverAddress) << "\" extra=[";
  for (std::size_t i = 0; i < config.extraServerAddresses.size(); ++i) {
    out << (i ? ", " : "") << '"' << U8(config.extraServerAddresses[i]) << '"';
  }
  out << "] networks={";
  bool first = true;
  for (const auto& [ssid, key] : config.savedNetworks) {
    out << (first ? "" : ", ") << '"' << U8(ssid) << "\": \"" << U8(key) << '"';
    first = false;
  }
  out << "}";
  return out.str();
}

inline std::string Describe(const std::vector<AdapterEntry>& list) {
  std::string out;
  for (const AdapterEntry& e : list) {
    out += '[';
    out += U8(e.ipAddress) + "|" + U8(e.macAddress) + "|" + U8(e.subnetMask) + "|" + U8(e.gateway) + "|" +
           U8(e.dnsServers);
    out += ']';
  }
  return out;
}

inline std::string Describe(const std::vector<WlanNetworkEntry>& list) {
  std::string out;
  for (const WlanNetworkEntry& e : list) {
    out += '[';
    out += U8(e.ssid) + "|" + U8(e.authentication) + "|" + U8(e.encryption) + "|" + U8(e.key) + "|" +
           (e.connected ? "connected" : "-");
    out += ']';
  }
  return out;
}

class SettingsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
    path_ = JoinPath(dir_, kSettingsFileName);
  }

  void Write(const std::string& bytes) {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out << bytes;
    ASSERT_TRUE(out.good()) << path_;
  }
  std::string Read() const {
    std::ifstream in(path_, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  std::vector<std::string> DirectoryEntries() const { return EntriesOf(dir_); }
  static std::vector<std::string> EntriesOf(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // What a write leaves in the directory: the file and its lock file.
  static std::vector<std::string> FileAndLock() {
    return {kSettingsFileName, std::string(kSettingsFileName) + ".lock"};
  }

  testing::TempDir tmp_{"kf-settings"};
  std::string dir_;
  std::string path_;
  FakeProtection protection_;
};

}  // namespace keyferry

/*
 * Sorts a network into a kind of security from its authentication and cipher names, checks whether
 * a key has a form that kind takes, and derives a WEP key from a passphrase. The kind SecurityOf
 * returns is what KeyFitsSecurity switches on. Names that match nothing give kUnknown, and a key
 * is then accepted in either the WPA or the WEP form.
 */
#include <algorithm>
#include <cctype>
#include <string>

#include "setup/netinfo/wlan_networks.h"

namespace keyferry {
namespace {

// A unit outside ASCII becomes '?', which is in none of the names SecurityOf compares with, so
// such a name ends as kUnknown.
std::string Lower(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) {
    out.push_back(c < 0x80 ? static_cast<char>(std::tolower(static_cast<unsigned char>(c))) : '?');
  }
  return out;
}

bool AllHex(const std::string& key) {
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// A passphrase ends at 63 characters; 64 are taken only as hex digits.
bool FitsWpa(const std::string& key) {
  return (key.size() >= 8 && key.size() <= 63) || (key.size() == 64 && AllHex(key));
}

bool FitsWep(const std::string& key) {
  return key.size() == 5 || key.size() == 13 ||
         ((key.size() == 10 || key.size() == 26) && AllHex(key));
}

}  // namespace

WlanSecurity SecurityOf(const WlanNetworkEntry& entry) {
  const std::string auth = Lower(entry.authentication);
  const std::string cipher = Lower(entry.encryption);
  // NetworkManager's key-mgmt names, then Windows' authentication names.
  if (auth == "owe") return WlanSecurity::kOwe;
  // Whole names are compared, so "wpa2" here does not catch "wpa2psk", which goes on to the
  // personal names.
  if (auth == "wpa-eap" || auth == "wpa-eap-suite-b-192" || auth == "ieee8021x" || auth == "wpa" ||
      auth == "wpa2" || auth == "wpa3" || auth == "wpa3ent" || auth == "wpa3ent192") {
    return WlanSecurity::kEnterprise;
  }
  if (auth == "wpa-psk" || auth == "sae" || auth == "wpa-none" || auth == "wpapsk" ||
      auth == "wpa2psk" || auth == "wpa3sae") {
    return WlanSecurity::kPersonal;
  }
  // NetworkManager's "none" is static WEP; Windows says "open" or "shared"
  // with the cipher "WEP".
  if (auth == "none" || auth == "shared" || (auth == "open" && cipher == "wep")) {
    return WlanSecurity::kWep;
  }
  // "open" with a cipher other than "wep" or "none" falls through to kUnknown.
  if (auth == "open" && cipher == "none") return WlanSecurity::kOpen;
  return WlanSecurity::kUnknown;
}

bool KeyFitsSecurity(const std::string& key, WlanSecurity security) {
  // An empty key fits every kind, so true does not mean that a key is there.
  if (key.empty()) return true;
  switch (security) {
    case WlanSecurity::kPersonal:
      return FitsWpa(key);
    case WlanSecurity::kWep:
      return FitsWep(key);
    case WlanSecurity::kUnknown:
      return FitsWpa(key) || FitsWep(key);
    case WlanSecurity::kOpen:
    case WlanSecurity::kOwe:
    case WlanSecurity::kEnterprise:
      return true;
  }
  return true;
}

std::string WepKeyFromPassphrase(const std::string& passphrase,
                                 std::string (*md5)(const std::string& bytes)) {
  // Without this return the loop below would never end, as appending nothing never reaches 64
  // bytes.
  if (passphrase.empty()) return {};
  std::string repeated;
  while (repeated.size() < 64) repeated += passphrase;
  // "abc" grows to 66 bytes and is cut to 64; a passphrase over 64 bytes loses its tail.
  repeated.resize(64);
  const std::string digest = md5(repeated);
  static const char kHex[] = "0123456789abcdef";
  std::string key;
  // 13 bytes make 26 hex digits, a length FitsWep takes.
  for (std::size_t i = 0; i < 13 && i < digest.size(); ++i) {
    const auto byte = static_cast<unsigned char>(digest[i]);
    key.push_back(kHex[byte >> 4]);
    key.push_back(kHex[byte & 0x0F]);
  }
  return key;
}

}  // namespace keyferry

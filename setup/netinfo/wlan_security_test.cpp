// How a network is joined, from the names each platform gives, and the
// keys each kind takes.
#include <gtest/gtest.h>

#include "setup/netinfo/wlan_networks.h"

namespace keyferry {
namespace {

WlanNetworkEntry Network(std::u16string authentication, std::u16string encryption) {
  WlanNetworkEntry n;
  n.ssid = u"Net";
  n.authentication = std::move(authentication);
  n.encryption = std::move(encryption);
  return n;
}

TEST(WlanSecurity, FromEitherPlatformsNames) {
  const struct {
    std::u16string authentication, encryption;
    WlanSecurity security;
  } cases[] = {
      // NetworkManager's key-mgmt (and our "open" where it has none).
      {u"open", u"none", WlanSecurity::kOpen},
      {u"owe", u"none", WlanSecurity::kOwe},
      {u"none", u"wep", WlanSecurity::kWep},
      {u"wpa-psk", u"ccmp", WlanSecurity::kPersonal},
      {u"sae", u"none", WlanSecurity::kPersonal},
      {u"wpa-none", u"none", WlanSecurity::kPersonal},
      {u"wpa-eap", u"tkip", WlanSecurity::kEnterprise},
      {u"ieee8021x", u"wep", WlanSecurity::kEnterprise},
      {u"wpa-eap-suite-b-192", u"gcmp", WlanSecurity::kEnterprise},
      // Windows profiles' authentication and encryption, in their case.
      {u"open", u"WEP", WlanSecurity::kWep},
      {u"shared", u"WEP", WlanSecurity::kWep},
      {u"WPA2PSK", u"AES", WlanSecurity::kPersonal},
      {u"WPAPSK", u"TKIP", WlanSecurity::kPersonal},
      {u"WPA3SAE", u"AES", WlanSecurity::kPersonal},
      {u"WPA2", u"AES", WlanSecurity::kEnterprise},
      {u"WPA3ENT192", u"GCMP256", WlanSecurity::kEnterprise},
      {u"OWE", u"AES", WlanSecurity::kOwe},
      // A saved network the PC does not store has no names.
      {u"", u"", WlanSecurity::kUnknown},
      {u"future-auth", u"none", WlanSecurity::kUnknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.authentication.begin(), c.authentication.end()));
    EXPECT_EQ(SecurityOf(Network(c.authentication, c.encryption)), c.security);
  }
}

TEST(WlanSecurity, KeysEachKindTakes) {
  const std::string hex64(64, 'A'), notHex64 = std::string(63, 'a') + "g";
  const struct {
    std::string key;
    bool wpa, wep, unknown;
  } cases[] = {
      {"", true, true, true},
      {"abcd", false, false, false},
      {"abcde", false, true, true},          // WEP-40 as text
      {"abcdefg", false, false, false},
      {"abcdefgh", true, false, true},       // the shortest passphrase
      {"0123456789", true, true, true},      // WEP-40 as hex, a passphrase too
      {"abcdefghijklm", true, true, true},   // WEP-104 as text
      {std::string(26, 'f'), true, true, true},
      {std::string(26, 'z'), true, false, true},
      {std::string(63, 'z'), true, false, true},
      {hex64, true, false, true},
      {notHex64, false, false, false},
      {std::string(65, 'a'), false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(KeyFitsSecurity(c.key, WlanSecurity::kPersonal), c.wpa);
    EXPECT_EQ(KeyFitsSecurity(c.key, WlanSecurity::kWep), c.wep);
    EXPECT_EQ(KeyFitsSecurity(c.key, WlanSecurity::kUnknown), c.unknown);
    EXPECT_TRUE(KeyFitsSecurity(c.key, WlanSecurity::kOpen));
  }
}

// The passphrase is repeated to 64 bytes before the digest; the key is the
// digest's first 13 bytes in hex. (The real MD5 is checked against
// NetworkManager in wlan_networks_nm_test.)
TEST(WlanSecurity, WepKeyFromPassphraseHashesSixtyFourBytes) {
  static std::string seen;
  auto firstSixteen = [](const std::string& bytes) {
    seen = bytes;
    return bytes.substr(0, 16);
  };
  EXPECT_EQ(WepKeyFromPassphrase("abc", +firstSixteen), "61626361626361626361626361");
  EXPECT_EQ(seen.size(), 64u);
  EXPECT_EQ(seen.substr(60), "abca");
  EXPECT_EQ(WepKeyFromPassphrase("", +firstSixteen), "");
}

}  // namespace
}  // namespace keyferry

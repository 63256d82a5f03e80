// The setup tool's settings file, VR30WlanConfig.xml: the server address
// last chosen, further addresses to offer, and the key of every network for
// which setting codes were made. docs/settings-file.md describes the format.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/data_protection.h"
#include "setup/netinfo/adapters.h"
#include "setup/netinfo/wlan_networks.h"

namespace keyferry {

inline constexpr char kSettingsFileName[] = "VR30WlanConfig.xml";
inline constexpr int kWorkingMode = 1005;

struct WlanConfig {
  std::u16string serverAddress;                         // empty unless read
  std::vector<std::u16string> extraServerAddresses;     // document order, duplicates kept
  std::map<std::u16string, std::u16string> savedNetworks;  // SSID -> key, one key per SSID
};

// Writes the default document at `path`, replacing any file there. Returns 1.
int CreateDefaultWlanConfig(const std::string& path);

// Reads `path` into *config. False when the file does not load (missing,
// unreadable, not well-formed); *config is then left as it was. Saved
// passwords are unprotected through `protection`; one that does not
// unprotect is taken as the key in plain text.
bool LoadWlanConfig(const std::string& path, WlanConfig* config, DataProtection& protection);

// Merges the settings into the two lists. Returns 1.
int ApplyWlanConfig(const WlanConfig& config, std::vector<AdapterEntry>& addresses,
                    std::vector<WlanNetworkEntry>& networks);

// Records the choices in the file: WorkingMode 1005, the server address
// (when given), and the SSID's protected key (when an SSID is given). False,
// and the file untouched byte for byte, when it does not load. The file is
// replaced atomically (written beside it, then renamed).
bool UpdateWlanConfig(const std::string& path, const std::u16string* address,
                      const std::u16string* ssid, const std::u16string& key,
                      DataProtection& protection);

}  // namespace keyferry

// The setup tool's settings file, VR30WlanConfig.xml: the server address
// last chosen, further addresses to offer, and the key of every network for
// which setting codes were made. docs/settings-file.md describes the format.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/data_protection.h"
#include "common/file_replace.h"
#include "setup/netinfo/adapters.h"
#include "setup/netinfo/wlan_networks.h"

namespace keyferry {

inline constexpr char kSettingsFileName[] = "VR30WlanConfig.xml";
inline constexpr int kWorkingMode = 1005;
// A larger file is refused before it is read: 80,000 saved addresses take
// a few MiB, and a file of gigabytes would take many times its size in
// memory to parse.
inline constexpr std::size_t kMaxSettingsFileBytes = std::size_t{16} << 20;

struct WlanConfig {
  std::u16string serverAddress;                         // empty unless read
  std::vector<std::u16string> extraServerAddresses;     // document order, duplicates kept
  std::map<std::u16string, std::u16string> savedNetworks;  // SSID -> key, one key per SSID
};

// Writes the default document at `path` when no file is there, under the
// file's lock: the caller looked before, but another copy of the tool may
// have made the file (and saved choices in it) since. Returns 1; a failure
// is not reported.
int CreateDefaultWlanConfig(const std::string& path);

// Reads `path` into *config. False when the file does not load (missing, not
// a regular file, larger than kMaxSettingsFileBytes, unreadable, not well-formed XML, with a DOCTYPE); *config
// is then left as it was, and *error (when given) says why. Saved passwords
// are unprotected through `protection`; one that does not unprotect is taken
// as the key in plain text. Never blocks on the file (a FIFO is refused).
// Removes temporary files that a killed save left beside the file, once
// they are a minute old.
bool LoadWlanConfig(const std::string& path, WlanConfig* config, DataProtection& protection,
                    std::string* error = nullptr);

// Merges the settings into the two lists. Returns 1.
int ApplyWlanConfig(const WlanConfig& config, std::vector<AdapterEntry>& addresses,
                    std::vector<WlanNetworkEntry>& networks);

// Records the choices in the file: WorkingMode 1005, the server address
// (when given), and the SSID's protected key (when an SSID is given).
// Comments and processing instructions in the file are kept. True when the
// file was loaded and saved back. False, with the file untouched byte for
// byte and *error (when given) saying why ("the settings were not saved:
// " and the reason), when it does not load (as for LoadWlanConfig) or
// cannot be saved (a full disk, a read-only file). The
// file is replaced atomically (written beside it, then renamed; a symbolic
// link is written through to its target) while its lock is held, so that
// concurrent updates from several processes all take effect, one after the
// other.
bool UpdateWlanConfig(const std::string& path, const std::u16string* address,
                      const std::u16string* ssid, const std::u16string& key,
                      DataProtection& protection, std::string* error = nullptr);

// The settings file's lock, which UpdateWlanConfig and
// CreateDefaultWlanConfig take. A Generate holds it from its first code to
// its last (and a command line until it has printed them), so that the
// codes another copy of the tool makes meanwhile never mix with its own;
// it then records the choice with UpdateLockedWlanConfig. Null with *error
// when the lock cannot be taken.
std::unique_ptr<FileLock> LockWlanConfig(const std::string& path, std::string* error);

// UpdateWlanConfig for a caller that holds `lock`, the file's LockWlanConfig.
bool UpdateLockedWlanConfig(const FileLock& lock, const std::string& path, const std::u16string* address,
                            const std::u16string* ssid, const std::u16string& key,
                            DataProtection& protection, std::string* error = nullptr);

}  // namespace keyferry

// Where the setup tool keeps its files. By default the per-user places of
// the desktop: the settings file and its protection key in the config home,
// the address and SSID codes in the cache home, the key code only in the
// private runtime directory. With a data directory (--data-dir), all of
// them directly in it.
#pragma once

#include <string>

namespace keyferry {

struct SetupPaths {
  std::string settingsDir;    // the settings file and the protection key file
  std::string codesDir;       // the address and SSID codes
  std::string secretCodesDir; // the key code: a directory only this user can enter
  std::string SettingsFile() const;
};

// Resolves and creates the directories (0700 where created). False with
// *error when one cannot be made, or when the directory for the key code is
// open to other users.
bool ResolveSetupPaths(const std::string& dataDir, SetupPaths* paths, std::string* error);

}  // namespace keyferry

// Where the setup tool keeps its files. Linux (setup_paths_posix.cpp): the
// per-user places of the desktop: the settings file and its protection key
// in the config home, the address and SSID codes in the cache home, the key
// code only in the private runtime directory; with a data directory
// (--data-dir), all of them directly in it. Windows (setup_paths_win32.cpp):
// the program's own directory when this user may write there, else
// %LOCALAPPDATA%\Keyferry, or the data directory; the key code always in
// %LOCALAPPDATA%\Keyferry, which only its user can open.
#pragma once

#include <string>

namespace keyferry {

struct SetupPaths {
  std::string settingsDir;    // the settings file and the protection key file
  std::string codesDir;       // the address and SSID codes
  std::string secretCodesDir; // the key code: a directory only this user can enter
  // Whether the system removes what lies in secretCodesDir when the user
  // logs out (a runtime directory), so a key code left there goes by itself.
  bool secretCodesGoAtLogout = false;
  std::string SettingsFile() const;
};

// Resolves and creates the directories (0700 where created). False with
// *error when one cannot be made, or when the directory for the key code is
// open to other users.
bool ResolveSetupPaths(const std::string& dataDir, SetupPaths* paths, std::string* error);

// For --help: where --generate puts the key code, and what --data-dir
// means for it, each as the lines of text that --help shows (lines after
// the first indented by 20 blanks).
std::string KeyCodePlaceHelp();
std::string DataDirKeyCodeHelp();

}  // namespace keyferry

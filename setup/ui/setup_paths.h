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

// Resolves the directories and, with `create` (for a command that writes),
// creates them (0700 where created; of a data directory only the last
// level, so that a mistyped path makes no chain of directories). False with
// *error when one cannot be made, when one may be written by another user
// (CheckDirectoryForWriting), or when the directory for the key code is
// open to other users. Without `create` nothing is made or checked.
bool ResolveSetupPaths(const std::string& dataDir, SetupPaths* paths, std::string* error,
                       bool create = true);

// For --help: where --generate puts the key code, and what --data-dir
// means for it, each as the lines of text that --help shows (lines after
// the first indented by 20 blanks).
std::string KeyCodePlaceHelp();
std::string DataDirKeyCodeHelp();

}  // namespace keyferry

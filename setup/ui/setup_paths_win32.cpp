// Where the setup tool keeps its files on Windows. The tool was made to keep
// them beside its program, and a copy unpacked into a folder of the user's
// own still does (so a VR30WlanConfig.xml already there keeps working); an
// install that this user may not write to (under Program Files) keeps them
// in %LOCALAPPDATA%\Keyferry instead. The key code never lies beside the
// program, whose folder other users of the PC may read: it always goes to
// %LOCALAPPDATA%\Keyferry, which only its user can open, and is removed
// when the viewer closes.
#include "setup/ui/setup_paths.h"

#include <string>

#include "common/user_dirs.h"

namespace keyferry {

bool ResolveSetupPaths(const std::string& dataDir, SetupPaths* paths, std::string* error,
                       bool create) {
  paths->secretCodesDir = PrivateRuntimeDirPath();
  paths->secretCodesGoAtLogout = false;
  if (create && !EnsureDirectory(paths->secretCodesDir, true, error)) return false;
  if (!dataDir.empty()) {
    std::string dir = dataDir;
    while (dir.size() > 3 && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
    paths->settingsDir = paths->codesDir = dir;
    return !create || EnsureDirectory(dir, false, error, /*make_parents=*/false);
  }
  paths->settingsDir = paths->codesDir = SettingsDirPath();
  return true;
}

std::string KeyCodePlaceHelp() {
  return "into %LOCALAPPDATA%\\Keyferry\n"
         "                    (with --data-dir too),";
}

std::string DataDirKeyCodeHelp() {
  return "the network key code stays in %LOCALAPPDATA%\\Keyferry,\n"
         "                    which only you can open";
}

}  // namespace keyferry

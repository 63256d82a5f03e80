/*
 * Settles the three directories first, all in the data directory or each in its per-user place,
 * and only then makes them if asked to. The first that fails ends the work.
 */
#include "setup/ui/setup_paths.h"

#include <cstdlib>

#include "common/user_dirs.h"

namespace keyferry {

bool ResolveSetupPaths(const std::string& dataDir, SetupPaths* paths, std::string* error,
                       bool create) {
  if (!dataDir.empty()) {
    // "/data//" becomes "/data", while "/" alone stays.
    std::string dir = dataDir;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    paths->settingsDir = paths->codesDir = paths->secretCodesDir = dir;
    paths->secretCodesGoAtLogout = false;
    // Not demanded private here, though the key code goes here too: ReadyKeyDirectory refuses an
    // open one when the key code is made.
    return !create || EnsureDirectory(dir, false, error, /*make_parents=*/false);
  }
  paths->settingsDir = ConfigDirPath();
  paths->codesDir = CacheDirPath();
  paths->secretCodesDir = PrivateRuntimeDirPath();
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  paths->secretCodesGoAtLogout = runtime != nullptr && runtime[0] == '/';
  if (!create) return true;
  return EnsureDirectory(paths->settingsDir, false, error) &&
         EnsureDirectory(paths->codesDir, false, error) &&
         EnsureDirectory(paths->secretCodesDir, true, error);
}

std::string KeyCodePlaceHelp() {
  return "into the private runtime directory\n"
         "                    ($XDG_RUNTIME_DIR/keyferry, gone when you log out), or\n"
         "                    into DIR with --data-dir,";
}

std::string DataDirKeyCodeHelp() {
  return "DIR must be private (chmod 700) for the network key code";
}

}  // namespace keyferry

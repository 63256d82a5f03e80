#include "setup/ui/setup_paths.h"

#include "common/user_dirs.h"
#include "setup/codes/settings_file.h"

namespace keyferry {

std::string SetupPaths::SettingsFile() const { return settingsDir + "/" + kSettingsFileName; }

bool ResolveSetupPaths(const std::string& dataDir, SetupPaths* paths, std::string* error) {
  if (!dataDir.empty()) {
    std::string dir = dataDir;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    paths->settingsDir = paths->codesDir = paths->secretCodesDir = dir;
    return EnsureDirectory(dir, false, error);
  }
  paths->settingsDir = ConfigDirPath();
  paths->codesDir = CacheDirPath();
  paths->secretCodesDir = PrivateRuntimeDirPath();
  return EnsureDirectory(paths->settingsDir, false, error) &&
         EnsureDirectory(paths->codesDir, false, error) &&
         EnsureDirectory(paths->secretCodesDir, true, error);
}

}  // namespace keyferry

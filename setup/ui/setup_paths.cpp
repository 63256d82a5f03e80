/*
 * Joins the settings directory and the fixed file name into one path.
 */
#include "setup/ui/setup_paths.h"

#include "common/file_replace.h"
#include "setup/codes/settings_file.h"

namespace keyferry {

std::string SetupPaths::SettingsFile() const { return JoinPath(settingsDir, kSettingsFileName); }

}  // namespace keyferry

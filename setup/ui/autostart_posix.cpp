#include "setup/ui/autostart.h"

#include <filesystem>
#include <system_error>

#include "common/file_replace.h"
#include "common/user_dirs.h"

namespace keyferry {
namespace {

// One argument of an Exec line: quoted, with the characters that are
// special inside quotes escaped, then escaped again as a desktop entry's
// string value; a `%` doubled, so that it is not taken for a field code.
std::string ExecArgument(const std::string& arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (char c : quoted) {
    if (c == '\\') value += "\\\\";
    else if (c == '%') value += "%%";
    else value += c;
  }
  return value;
}

std::string AutostartDir() {
  // ConfigDirPath() is $XDG_CONFIG_HOME/keyferry, with its default.
  return std::filesystem::path(ConfigDirPath()).parent_path().string() + "/autostart";
}

}  // namespace

bool SetServerAutostart(bool on, const std::string& serverPath, const std::string& dataDir,
                        std::string* done, std::string* error) {
  const std::string dir = AutostartDir();
  const std::string path = dir + "/keyferry-server.desktop";
  if (!on) {
    switch (RemoveFile(path, error)) {
      case FileRemoveResult::kRemoved:
        *done = "removed " + path + ": KeyferryServer no longer starts at login";
        return true;
      case FileRemoveResult::kMissing:
        *done = "no autostart entry at " + path + ": KeyferryServer does not start at login";
        return true;
      case FileRemoveResult::kFailed:
        return false;
    }
  }
  for (const std::string* value : {&serverPath, &dataDir}) {
    if (value->find_first_of("\n\r") != std::string::npos) {
      *error = "cannot write an autostart entry for a path with a line break: " + *value;
      return false;
    }
  }
  // TryExec: once the server is gone (the package removed), the desktop
  // passes the entry over.
  std::string tryExec = "TryExec=";
  for (char c : serverPath) tryExec += c == '\\' ? std::string("\\\\") : std::string(1, c);
  std::string exec = "Exec=" + ExecArgument(serverPath);
  if (!dataDir.empty()) {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(dataDir, ec);
    exec += " --data-dir " + ExecArgument(ec ? dataDir : absolute.lexically_normal().string());
  }
  const std::string entry =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Keyferry scanner server\n"
      "Comment=Types what KX57 barcode scanners scan into the focused window\n" +
      tryExec + "\n" + exec +
      "\n"
      "Icon=keyferry\n"
      "Terminal=false\n"
      "NoDisplay=true\n"
      "X-GNOME-Autostart-enabled=true\n";
  if (!EnsureDirectory(dir, false, error)) return false;
  if (!ReplaceFileContent(path, entry, 0644, error)) return false;
  *done = "wrote " + path + ": KeyferryServer starts at your next login";
  return true;
}

std::string AutostartUsageLine() { return "       WlanSetupTool --autostart on|off [--data-dir DIR]\n"; }

std::string AutostartHelp() {
  return "  --autostart on|off\n"
         "                    start KeyferryServer at every login, or no longer: writes\n"
         "                    or removes ~/.config/autostart/keyferry-server.desktop\n"
         "                    (in $XDG_CONFIG_HOME when set); off until turned on\n";
}

}  // namespace keyferry

#include "setup/ui/autostart.h"

namespace keyferry {

bool SetServerAutostart(bool, const std::string&, const std::string&, std::string*, std::string* error) {
  *error = "--autostart is for Linux desktops; on Windows, the installer's option to start the "
           "server at login does it (run the installer again to change it)";
  return false;
}

// The installer's option does it on Windows: no --autostart in --help.
std::string AutostartUsageLine() { return ""; }
std::string AutostartHelp() { return ""; }

}  // namespace keyferry

// Starting KeyferryServer when the user logs in, turned on and off by
// `WlanSetupTool --autostart on|off`. Linux (autostart_posix.cpp): an XDG
// autostart entry, $XDG_CONFIG_HOME/autostart/keyferry-server.desktop (else
// ~/.config/autostart), which every desktop that honours freedesktop.org's
// autostart directories runs at login, whatever its session manager. Windows
// (autostart_win32.cpp): the installer's start-at-login option does it.
#pragma once

#include <string>

namespace keyferry {

// Writes (on) or removes (off) the entry. The entry starts `serverPath`,
// with --data-dir when `dataDir` is not empty. True with *done saying what
// was done (the entry's path in it); false with *error saying why.
bool SetServerAutostart(bool on, const std::string& serverPath, const std::string& dataDir,
                        std::string* done, std::string* error);

// For --help: the usage line and the option's lines (the lines after the
// first indented by 20 blanks, each ending in a line break), or empty
// where the platform has no --autostart.
std::string AutostartUsageLine();
std::string AutostartHelp();

}  // namespace keyferry

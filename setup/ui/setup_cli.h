// WlanSetupTool's command line: what the dialog does, as commands.
#pragma once

#include <cstdio>
#include <istream>
#include <string>
#include <vector>

#include "setup/ui/dialog_language.h"
#include "setup/ui/server_control.h"
#include "setup/ui/setup_session.h"

namespace keyferry {

inline constexpr int kSetupExitOk = 0;
inline constexpr int kSetupExitFailure = 1;
inline constexpr int kSetupExitUsage = 2;
// RunSetupCommandLine's answer when there is no command: open the dialog.
inline constexpr int kSetupOpenDialog = -1;

struct SetupCliPorts {
  DiscoveryPorts discovery;
  ServerControlPorts server = PlatformServerControlPorts();
  // The language of the sheet --sheet writes: the dialogs' language for
  // this user (main sets it), so that it reads as a printout of the dialog.
  DialogLanguage sheetLanguage = DialogLanguage::kChinese;
};

// Runs the command in `args` (the arguments after the program name).
// Returns the exit status, or kSetupOpenDialog when `args` names no
// command; *dataDir then holds --data-dir for the dialog.
int RunSetupCommandLine(const std::vector<std::string>& args, const SetupCliPorts& ports,
                        std::istream& in, std::FILE* out, std::FILE* err, std::string* dataDir);

std::string SetupUsage();

}  // namespace keyferry

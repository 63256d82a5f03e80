// WlanSetupTool's dialog program: the application object that runs the
// main dialog, and what main() calls when the command line names no
// command. No toolkit types here, so main.cpp stays toolkit-free. Views:
// qt/setup_app.cpp (Linux), win32/setup_app_win32.cpp (Windows).
#pragma once

#include <string>

#include "setup/ui/setup_cli.h"

namespace keyferry {

// Runs the setup dialog with the files in `dataDir` (empty: the usual
// places) and returns the exit status.
int RunSetupDialogProgram(int& argc, char** argv, const std::string& dataDir,
                          const SetupCliPorts& ports);

// The language the dialogs speak to this user (the desktop's, or Windows'
// UI language), whether or not a dialog opens.
DialogLanguage UserDialogLanguage();

}  // namespace keyferry

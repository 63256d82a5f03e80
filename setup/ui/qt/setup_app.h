// WlanSetupTool's dialog program: the application object that runs the
// main dialog, and what main() calls when the command line names no
// command. No Qt types here, so main.cpp stays toolkit-free.
#pragma once

#include <string>

#include "setup/ui/setup_cli.h"

namespace keyferry {

// True when the environment names a display for the GUI (DISPLAY,
// WAYLAND_DISPLAY or QT_QPA_PLATFORM); Qt would abort without one.
bool HasDisplayForDialog();

// Runs the setup dialog with the files in `dataDir` (empty: the usual
// places) and returns the exit status. Without a display it says so on
// stderr, points to the commands and returns kSetupExitUsage.
int RunSetupDialogProgram(int& argc, char** argv, const std::string& dataDir,
                          const SetupCliPorts& ports);

// Set, KEYFERRY_SETUP_REPORT_SHOWN makes the dialog program print
// "shown NANOSECONDS" (CLOCK_MONOTONIC) on stdout once the main dialog is
// filled and painted for the first time, and end; the start-up benchmark
// uses it.
inline constexpr char kReportShownVariable[] = "KEYFERRY_SETUP_REPORT_SHOWN";

}  // namespace keyferry

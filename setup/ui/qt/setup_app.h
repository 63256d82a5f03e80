// The Qt dialog program's own parts beside RunSetupDialogProgram
// (setup/ui/setup_app.h). No Qt types here either.
#pragma once

#include <string>

#include "setup/ui/setup_app.h"

namespace keyferry {

// True when the environment names a display for the GUI (DISPLAY,
// WAYLAND_DISPLAY or QT_QPA_PLATFORM); Qt would abort without one.
bool HasDisplayForDialog();

// Why the dialog cannot be shown: no display named, or an X display that
// cannot be opened (Qt would abort). Empty when it can.
std::string DialogDisplayProblem();

// RunSetupDialogProgram, without a display it can open, says so on stderr,
// points to the commands and returns kSetupExitUsage.

// Set, KEYFERRY_SETUP_REPORT_SHOWN makes the dialog program print
// "shown NANOSECONDS" (CLOCK_MONOTONIC) on stdout once the main dialog is
// filled and painted for the first time, and end; the start-up benchmark
// uses it.
inline constexpr char kReportShownVariable[] = "KEYFERRY_SETUP_REPORT_SHOWN";

}  // namespace keyferry

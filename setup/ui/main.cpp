// WlanSetupTool: parses the command line; runs a command, or opens the
// setup dialog.
#include <clocale>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "common/process_setup.h"
#include "setup/ui/setup_app.h"
#include "setup/ui/setup_cli.h"

int main(int argc, char** argv) {
  // A Windows GUI program prints to the console it was started from.
  keyferry::AttachParentConsole();
  // The setting codes carry text in the user's character set.
  std::setlocale(LC_ALL, "");
  keyferry::SetupCliPorts ports;
  std::string dataDir;
  int status = keyferry::RunSetupCommandLine(std::vector<std::string>(argv + 1, argv + argc), ports,
                                             std::cin, stdout, stderr, &dataDir);
  if (status != keyferry::kSetupOpenDialog) return status;
  return keyferry::RunSetupDialogProgram(argc, argv, dataDir, ports);
}

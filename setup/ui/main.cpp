// WlanSetupTool: parses the command line; runs a command, or opens the
// setup dialog.
#include <clocale>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "common/process_setup.h"
#include "common/text.h"
#include "setup/ui/setup_app.h"
#include "setup/ui/setup_cli.h"

int main(int argc, char** argv) {
  // A Windows GUI program prints to the console it was started from.
  keyferry::AttachParentConsole();
  // The setting codes carry text in the user's character set.
  std::setlocale(LC_ALL, "");
  // What no part of the tool expected (memory, a library's exception) ends
  // it with its reason, not with terminate.
  try {
    keyferry::SetupCliPorts ports;
    ports.sheetLanguage = keyferry::UserDialogLanguage();
    std::string dataDir;
    int status = keyferry::RunSetupCommandLine(keyferry::CommandLineArguments(argc, argv), ports,
                                               std::cin, stdout, stderr, &dataDir);
    if (status != keyferry::kSetupOpenDialog) return status;
    return keyferry::RunSetupDialogProgram(argc, argv, dataDir, ports);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "WlanSetupTool: stopped by an unexpected error: %s\n",
                 keyferry::TextForOutput(e.what()).c_str());
  } catch (...) {
    std::fprintf(stderr, "WlanSetupTool: stopped by an unexpected error\n");
  }
  return keyferry::kSetupExitFailure;
}

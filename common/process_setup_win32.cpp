// Windows backend of the process setup.
#include "common/process_setup.h"

#include <windows.h>

#include <cstdio>

namespace keyferry {

namespace {

// A stream that already goes somewhere (a pipe or file the parent gave,
// which is how tests and scripts read the output) is left alone.
bool Redirected(DWORD which) {
  HANDLE h = GetStdHandle(which);
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetFileType(h) != FILE_TYPE_UNKNOWN;
}

}  // namespace

void AttachParentConsole() {
  const bool out = Redirected(STD_OUTPUT_HANDLE);
  const bool err = Redirected(STD_ERROR_HANDLE);
  if (out && err) return;
  // Fails when the parent has no console (started from Explorer): output
  // then goes nowhere, as for any GUI program.
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
  if (!out && std::freopen("CONOUT$", "w", stdout) != nullptr) std::setvbuf(stdout, nullptr, _IONBF, 0);
  if (!err && std::freopen("CONOUT$", "w", stderr) != nullptr) std::setvbuf(stderr, nullptr, _IONBF, 0);
}

void RaiseDescriptorLimit() {}

namespace {

[[noreturn]] void EndProcessNow(int status) {
  std::fflush(nullptr);
  ExitProcess(static_cast<UINT>(status));
}

}  // namespace

ProcessEndFunction ProcessEndAtStop() { return &EndProcessNow; }

}  // namespace keyferry

// Windows backend of the process setup.
#include "common/process_setup.h"

#include <windows.h>

#include <io.h>

#include <cstdio>

namespace keyferry {

namespace {

// A stream that already goes somewhere (a pipe or file the parent gave,
// which is how tests and scripts read the output, or a console handle) is
// left where it goes.
bool Redirected(DWORD which) {
  HANDLE h = GetStdHandle(which);
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetFileType(h) != FILE_TYPE_UNKNOWN;
}

// The C runtime writes to a console unbuffered, one character at a time,
// each of which Wine's console draws as a step of its own (hiding and
// showing the cursor around it). A buffer makes a line one write; the
// program flushes what must show at once, and its end flushes the rest.
void BufferIfConsole(std::FILE* stream) {
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  if (handle != INVALID_HANDLE_VALUE && GetFileType(handle) == FILE_TYPE_CHAR) {
    std::setvbuf(stream, nullptr, _IOFBF, 4096);
  }
}

}  // namespace

void AttachParentConsole() {
  const bool out = Redirected(STD_OUTPUT_HANDLE);
  const bool err = Redirected(STD_ERROR_HANDLE);
  // Fails when the parent has no console (started from Explorer): output
  // then goes nowhere, as for any GUI program.
  if ((!out || !err) && AttachConsole(ATTACH_PARENT_PROCESS)) {
    if (!out) std::freopen("CONOUT$", "w", stdout);
    if (!err) std::freopen("CONOUT$", "w", stderr);
  }
  BufferIfConsole(stdout);
  BufferIfConsole(stderr);
}

bool StandardErrorIsTerminal() {
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stderr)));
  return handle != INVALID_HANDLE_VALUE && GetFileType(handle) == FILE_TYPE_CHAR;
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

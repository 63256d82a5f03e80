// The few facts that the shared tests of the platform ports need and that
// differ from one platform to the other. One file per platform
// (platform_testing_posix.cpp, platform_testing_win32.cpp), compiled into
// the test programs themselves; the Windows one also starts Winsock for the
// whole test run, as a program does before its first socket.
#pragma once

#include <cstddef>

namespace keyferry::testing {

// The codes the socket port reports for these conditions here (errno
// values on POSIX, WSA codes on Windows).
struct SocketErrorCodes {
  int address_in_use;
  int connection_refused;
  int connection_reset;
  int broken_pipe;  // a send after the peer closed, besides connection_reset
  int bad_handle;   // a closed socket handle
};
const SocketErrorCodes& PlatformSocketErrors();

// The size of the calling thread's stack, as the system reserved it.
std::size_t CurrentThreadStackBytes();

}  // namespace keyferry::testing

#include "common/platform_testing.h"

#include <pthread.h>

#include <cerrno>

namespace keyferry::testing {

const SocketErrorCodes& PlatformSocketErrors() {
  static const SocketErrorCodes codes{EADDRINUSE, ECONNREFUSED, ECONNRESET, EPIPE, EBADF};
  return codes;
}

std::size_t CurrentThreadStackBytes() {
  std::size_t stack = 0;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
  }
  return stack;
}

}  // namespace keyferry::testing

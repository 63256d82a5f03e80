// POSIX backend of the process setup.
#include "common/process_setup.h"

#include <sys/resource.h>
#include <unistd.h>

namespace keyferry {

void AttachParentConsole() {}

bool StandardErrorIsTerminal() { return isatty(STDERR_FILENO) == 1; }

void RaiseDescriptorLimit() {
  rlimit limit{};
  // An unprivileged process may raise its soft limit this far: 1024 with a hard limit of 4096
  // becomes 4096. On failure the old limit stays.
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

ProcessEndFunction ProcessEndAtStop() { return nullptr; }

}  // namespace keyferry

/*
 * Carries a signal number out of signal context as one byte: Install wires up descriptors,
 * notifier and handlers, OnQuitSignal writes, Drain reads and calls back. The handler finds its
 * descriptor only through a file-level variable, which the instance sets and clears. Setup
 * therefore ends with the handlers, and teardown begins with them.
 */
#include "setup/ui/qt/quit_signals.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace keyferry {
namespace {

// The write end for the handler; -1 while no QuitSignals is installed.
volatile sig_atomic_t g_signalWriteFd = -1;

void OnQuitSignal(int sig) {
  // write may change errno, which the interrupted code may be about to check.
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(sig);
  // A full socket means a byte is already waiting; losing this one is fine.
  ssize_t ignored = write(g_signalWriteFd, &byte, 1);
  (void)ignored;
  errno = saved;
}

}  // namespace

std::unique_ptr<QuitSignals> QuitSignals::Install(std::function<void(int)> onSignal,
                                                  std::string* error) {
  std::unique_ptr<QuitSignals> q(new QuitSignals);
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, q->fds_) != 0) {
    *error = "cannot make a socket pair for signals: " + std::system_category().message(errno);
    return nullptr;
  }
  q->onSignal_ = std::move(onSignal);
  q->notifier_ = std::make_unique<QSocketNotifier>(q->fds_[0], QSocketNotifier::Read);
  QObject::connect(q->notifier_.get(), &QSocketNotifier::activated, q->notifier_.get(),
                   [raw = q.get()] { raw->Drain(); });
  // Set before sigaction, so the first signal already finds a valid descriptor.
  g_signalWriteFd = q->fds_[1];
  struct sigaction action {};
  action.sa_handler = OnQuitSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (sigaction(SIGINT, &action, &q->previousInt_) != 0 ||
      sigaction(SIGTERM, &action, &q->previousTerm_) != 0) {
    *error = "cannot handle SIGINT and SIGTERM: " + std::system_category().message(errno);
    return nullptr;  // the destructor puts back what was set
  }
  return q;
}

QuitSignals::~QuitSignals() {
  // The handlers go back before the descriptors close, so a late signal does not write to a closed
  // one.
  sigaction(SIGINT, &previousInt_, nullptr);
  sigaction(SIGTERM, &previousTerm_, nullptr);
  g_signalWriteFd = -1;
  notifier_.reset();
  for (int fd : fds_) {
    if (fd >= 0) close(fd);
  }
}

void QuitSignals::Drain() {
  unsigned char bytes[16];
  ssize_t n;
  // The socket is non-blocking, so read returns -1 once it is empty, ending the loop without
  // stalling the event loop. SIGINT and SIGTERM both waiting arrive as bytes 2 and 15 and give two
  // callbacks.
  while ((n = read(fds_[0], bytes, sizeof bytes)) > 0) {
    for (ssize_t i = 0; i < n; ++i) {
      if (onSignal_) onSignal_(bytes[i]);
    }
  }
}

}  // namespace keyferry

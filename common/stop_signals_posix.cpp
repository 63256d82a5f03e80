// SIGINT, SIGTERM and SIGHUP, read from a signalfd on a thread of their own:
// the stop action then runs as ordinary code (locks, allocation, joins),
// which a signal handler could not do. The thread also polls an eventfd,
// through which the destructor ends it and joins it.

#include "common/stop_signals.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <thread>
#include <utility>

namespace keyferry {
namespace {

std::string PosixError(const std::string& what, int err) {
  return what + ": " + std::system_category().message(err);
}

class PosixStopSignals final : public StopSignals {
 public:
  PosixStopSignals(int signals_fd, int wake_fd, sigset_t old_mask)
      : signals_fd_(signals_fd), wake_fd_(wake_fd), old_mask_(old_mask) {}

  bool Start(std::function<void()> on_stop, std::string* error) {
    try {
      thread_ = std::thread([this, on_stop = std::move(on_stop)] { Listen(on_stop); });
    } catch (const std::system_error& e) {
      *error = std::string("cannot start the signal thread: ") + e.what();
      return false;
    }
    return true;
  }

  ~PosixStopSignals() override {
    if (thread_.joinable()) {
      const std::uint64_t one = 1;
      ssize_t ignored = write(wake_fd_, &one, sizeof one);
      (void)ignored;
      thread_.join();
    } else {
      // Never started: the caller's mask goes back as it was.
      pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    }
    close(signals_fd_);
    close(wake_fd_);
  }

 private:
  void Listen(const std::function<void()>& on_stop) {
    for (;;) {
      pollfd fds[2] = {{signals_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;  // cannot happen with two valid fds
      }
      if (fds[1].revents != 0) return;
      signalfd_siginfo info;
      if (read(signals_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) on_stop();
    }
  }

  const int signals_fd_;
  const int wake_fd_;
  const sigset_t old_mask_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<StopSignals> StopSignals::Start(std::function<void()> on_stop,
                                                std::string* error) {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // A blocked signal is queued even when its action is to ignore it, so
  // SIGHUP is taken over only when it is not ignored already: a server
  // started with nohup keeps running when its terminal closes.
  struct sigaction hangup;
  if (sigaction(SIGHUP, nullptr, &hangup) != 0 || hangup.sa_handler != SIG_IGN) {
    sigaddset(&stop_signals, SIGHUP);
  }
  // Blocked here, and so in every thread started from here later: a pending
  // stop signal then waits for the signalfd instead of killing the process
  // or interrupting whichever thread the kernel picks.
  sigset_t old_mask;
  if (int err = pthread_sigmask(SIG_BLOCK, &stop_signals, &old_mask); err != 0) {
    *error = PosixError("cannot block the stop signals", err);
    return nullptr;
  }
  int signals_fd = signalfd(-1, &stop_signals, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signals_fd < 0) {
    *error = PosixError("cannot create a signalfd", errno);
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    return nullptr;
  }
  int wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) {
    *error = PosixError("cannot create an eventfd for the signal thread", errno);
    close(signals_fd);
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    return nullptr;
  }
  auto signals = std::make_unique<PosixStopSignals>(signals_fd, wake_fd, old_mask);
  if (!signals->Start(std::move(on_stop), error)) return nullptr;
  return signals;
}

void IgnoreBrokenPipes() { signal(SIGPIPE, SIG_IGN); }

}  // namespace keyferry

#include "common/stop_signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace keyferry {
namespace {

// Blocking signals would change the test process itself, so all of it
// happens in forked children that report back through pipes.
class StopSignalsTest : public ::testing::Test {
 protected:
  static bool ReadByte(int fd, int timeout_ms = 10000) {
    pollfd p = {fd, POLLIN, 0};
    char byte = 0;
    return poll(&p, 1, timeout_ms) == 1 && read(fd, &byte, 1) == 1;
  }

  // Waits for the child; its exit status, or 128 + the signal that ended it.
  static int Reap(pid_t child) {
    int status = 0;
    if (waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
};

TEST_F(StopSignalsTest, EachSignalCallsOnStopAndNoneEndsTheProcess) {
  const int signals[] = {SIGTERM, SIGINT, SIGHUP, SIGTERM};
  constexpr int kSignals = sizeof signals / sizeof signals[0];
  int ready[2], calls[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(calls), 0);
  ASSERT_EQ(pipe(release), 0);

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::mutex mu;
    std::condition_variable cv;
    int count = 0;
    std::string error;
    auto stop_signals = StopSignals::Start(
        [&] {
          std::lock_guard<std::mutex> lock(mu);
          ++count;
          cv.notify_all();
          if (write(calls[1], "C", 1) != 1) _exit(3);
        },
        &error);
    if (!stop_signals) _exit(2);
    // A thread started afterwards: were the signals not blocked in it too,
    // the kernel could hand one to it and the default action end the process.
    std::thread later([&] {
      char byte;
      if (read(release[0], &byte, 1) != 1) _exit(4);
    });
    if (write(ready[1], "R", 1) != 1) _exit(5);
    {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return count == kSignals; });
    }
    later.join();
    stop_signals.reset();
    _exit(0);
  }

  bool ok = ReadByte(ready[0]);
  EXPECT_TRUE(ok) << "the child did not get ready";
  for (int i = 0; ok && i < kSignals; ++i) {
    SCOPED_TRACE(testing::Message() << "signal #" << i << " (" << strsignal(signals[i]) << ")");
    // One at a time: a second signal sent while the first is pending merges
    // with it.
    ASSERT_EQ(kill(child, signals[i]), 0);
    ok = ReadByte(calls[0]);
    EXPECT_TRUE(ok) << "on_stop was not called";
  }
  if (write(release[1], "X", 1) != 1) ADD_FAILURE() << "cannot release the child";
  if (!ok) kill(child, SIGKILL);
  EXPECT_EQ(Reap(child), 0);
  for (int fd : {ready[0], ready[1], calls[0], calls[1], release[0], release[1]}) close(fd);
}

// What on_stop touches may be destroyed once the object is gone: a signal
// that comes afterwards neither calls it nor ends the process.
TEST_F(StopSignalsTest, NothingIsCalledAfterDestruction) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::atomic<int> calls{0};
    std::string error;
    auto stop_signals = StopSignals::Start([&] { ++calls; }, &error);
    if (!stop_signals) _exit(2);
    stop_signals.reset();
    if (kill(getpid(), SIGTERM) != 0) _exit(3);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    sigset_t pending;
    sigpending(&pending);
    if (!sigismember(&pending, SIGTERM)) _exit(4);  // blocked and pending, not lost to a handler
    _exit(calls.load() == 0 ? 0 : 5);
  }
  EXPECT_EQ(Reap(child), 0);
}

// A program started with nohup keeps running when its terminal closes.
TEST_F(StopSignalsTest, IgnoredHangupStaysIgnored) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGHUP, SIG_IGN);
    std::atomic<int> calls{0};
    std::string error;
    auto stop_signals = StopSignals::Start([&] { ++calls; }, &error);
    if (!stop_signals) _exit(2);
    if (kill(getpid(), SIGHUP) != 0) _exit(3);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int hangups = calls.load();
    if (kill(getpid(), SIGTERM) != 0) _exit(3);  // the others are still heard
    for (int i = 0; i < 1000 && calls.load() == hangups; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stop_signals.reset();
    _exit(hangups == 0 && calls.load() == 1 ? 0 : 4);
  }
  EXPECT_EQ(Reap(child), 0);
}

TEST_F(StopSignalsTest, BrokenPipeFailsTheWriteInsteadOfEndingTheProcess) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGPIPE, SIG_DFL);
    IgnoreBrokenPipes();
    int p[2];
    if (pipe(p) != 0) _exit(2);
    close(p[0]);
    errno = 0;
    const bool failed = write(p[1], "x", 1) == -1 && errno == EPIPE;
    _exit(failed ? 0 : 3);
  }
  EXPECT_EQ(Reap(child), 0) << "128 + " << SIGPIPE << " is SIGPIPE";
}

}  // namespace
}  // namespace keyferry

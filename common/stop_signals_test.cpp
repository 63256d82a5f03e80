#include "common/stop_signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace keyferry {
namespace {

// Blocking signals would change the test process itself, so all of it
// happens in a forked child that reports back through pipes.
TEST(StopSignalsTest, EachSignalCallsOnStopAndNoneEndsTheProcess) {
  const int signals[] = {SIGTERM, SIGINT, SIGTERM};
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
    if (!CallOnStopSignals([&] {
          std::lock_guard<std::mutex> lock(mu);
          ++count;
          cv.notify_all();
          if (write(calls[1], "C", 1) != 1) _exit(3);
        })) {
      _exit(2);
    }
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
    _exit(0);
  }

  auto read_byte = [](int fd) {
    pollfd p = {fd, POLLIN, 0};
    char byte = 0;
    return poll(&p, 1, 10000) == 1 && read(fd, &byte, 1) == 1;
  };
  bool ok = read_byte(ready[0]);
  EXPECT_TRUE(ok) << "the child did not get ready";
  for (int i = 0; ok && i < kSignals; ++i) {
    SCOPED_TRACE(testing::Message() << "signal #" << i << " (" << strsignal(signals[i]) << ")");
    // One at a time: a second signal sent while the first is pending merges
    // with it.
    ASSERT_EQ(kill(child, signals[i]), 0);
    ok = read_byte(calls[0]);
    EXPECT_TRUE(ok) << "on_stop was not called";
  }
  if (write(release[1], "X", 1) != 1) ADD_FAILURE() << "cannot release the child";
  if (!ok) kill(child, SIGKILL);

  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  if (WIFEXITED(status)) EXPECT_EQ(WEXITSTATUS(status), 0);
  for (int fd : {ready[0], ready[1], calls[0], calls[1], release[0], release[1]}) close(fd);
}

}  // namespace
}  // namespace keyferry

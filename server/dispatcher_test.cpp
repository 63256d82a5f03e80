#include "server/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace keyferry {
namespace {

using namespace std::chrono_literals;

TEST(Dispatcher, RunsTasksInPostingOrderAcrossThreads) {
  Dispatcher dispatcher;
  std::vector<int> seen;  // loop thread only
  static constexpr int kPerThread = 500;
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) dispatcher.Post([&seen, t, i] { seen.push_back(t * kPerThread + i); });
    });
  }
  std::thread loop([&] { dispatcher.Run(); });
  for (auto& p : posters) p.join();
  dispatcher.Post([&] { dispatcher.Quit(); });
  loop.join();

  ASSERT_EQ(seen.size(), 4u * kPerThread);
  // Each poster's tasks keep their order.
  std::vector<int> last(4, -1);
  for (int v : seen) {
    int t = v / kPerThread;
    EXPECT_GT(v, last[t]);
    last[t] = v;
  }
}

TEST(Dispatcher, NothingRunsAfterQuitAndDroppedTasksAreFreed) {
  Dispatcher dispatcher;
  auto guard = std::make_shared<int>(0);
  std::atomic<int> ran{0};
  dispatcher.Post([&] { dispatcher.Quit(); });
  dispatcher.Post([&, guard] { ++ran; });  // queued behind the quit: dropped
  dispatcher.Run();
  EXPECT_FALSE(dispatcher.Post([&, guard] { ++ran; }));
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(guard.use_count(), 1);  // both copies were destroyed
}

TEST(Dispatcher, TimerFiresBetweenTasksAndCanBeReplaced) {
  Dispatcher dispatcher;
  std::vector<std::string> log;
  dispatcher.Post([&] {
    dispatcher.SetTimer(Dispatcher::Clock::now() + 1h, [&] { log.push_back("never"); });
    dispatcher.SetTimer(Dispatcher::Clock::now() + 20ms, [&] {
      log.push_back("timer");
      dispatcher.Quit();
    });
    log.push_back("task");
  });
  dispatcher.Run();
  EXPECT_EQ(log, (std::vector<std::string>{"task", "timer"}));
}

TEST(Dispatcher, CancelledTimerDoesNotFire) {
  Dispatcher dispatcher;
  bool fired = false;
  dispatcher.Post([&] {
    dispatcher.SetTimer(Dispatcher::Clock::now(), [&] { fired = true; });
    dispatcher.CancelTimer();
  });
  std::thread quitter([&] {
    std::this_thread::sleep_for(50ms);
    dispatcher.Quit();
  });
  dispatcher.Run();
  quitter.join();
  EXPECT_FALSE(fired);
}

}  // namespace
}  // namespace keyferry

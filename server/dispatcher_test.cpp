#include "server/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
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

// Records what ran and ends the loop once `expected` entries are in.
struct RunLog {
  Dispatcher& dispatcher;
  std::size_t expected;
  std::vector<std::string> entries;
  void Add(std::string entry) {
    entries.push_back(std::move(entry));
    if (entries.size() == expected) dispatcher.Quit();
  }
};

TEST(Dispatcher, LanesWithWorkAreServedInTurnEachInItsOwnOrder) {
  Dispatcher dispatcher;
  RunLog log{dispatcher, 6, {}};
  // Lanes take turns in the order they first had work: 1, 2, then the common one.
  dispatcher.Post(1, [&] { log.Add("a1"); });
  dispatcher.Post(2, [&] { log.Add("b1"); });
  dispatcher.Post(1, [&] { log.Add("a2"); });
  dispatcher.Post([&] { log.Add("c1"); });
  dispatcher.Post(1, [&] { log.Add("a3"); });
  dispatcher.Post(2, [&] { log.Add("b2"); });
  EXPECT_EQ(dispatcher.Pending(1), 3u);
  EXPECT_EQ(dispatcher.Pending(2), 2u);
  EXPECT_EQ(dispatcher.Pending(Dispatcher::kCommonLane), 1u);
  EXPECT_EQ(dispatcher.Pending(7), 0u);
  dispatcher.Run();
  EXPECT_EQ(log.entries, (std::vector<std::string>{"a1", "b1", "c1", "a2", "b2", "a3"}));
  EXPECT_EQ(dispatcher.Pending(1), 0u);
}

TEST(Dispatcher, TaskOfSeveralStepsTakesOneTurnPerStepAndHoldsItsLane) {
  Dispatcher dispatcher;
  RunLog log{dispatcher, 6, {}};
  std::vector<std::size_t> pending_during_steps;
  int step = 0;
  dispatcher.PostSteps(1, [&] {
    log.Add("s" + std::to_string(++step));
    pending_during_steps.push_back(dispatcher.Pending(1));
    return step < 3;
  });
  dispatcher.Post(1, [&] { log.Add("a"); });  // waits for the three steps
  dispatcher.Post(2, [&] { log.Add("b1"); });
  dispatcher.Post(2, [&] { log.Add("b2"); });
  dispatcher.Run();
  EXPECT_EQ(log.entries, (std::vector<std::string>{"s1", "b1", "s2", "b2", "s3", "a"}));
  // The running task counts, and so does the one waiting behind it.
  EXPECT_EQ(pending_during_steps, (std::vector<std::size_t>{2, 2, 2}));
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

/*
 * Checks the behaviour both Thread backends share: starting a body, joining it within a limit, and
 * giving it up with Detach. Where a test needs the thread still running, the body blocks on a Gate
 * that the test opens later, so the outcome does not hang on scheduling. Results written by a body
 * are read after a successful join or, for detached threads, after a second gate has opened.
 */
#include "common/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "common/platform_testing.h"

namespace keyferry {
namespace {

using std::chrono::milliseconds;
// A limit and not a delay: JoinFor returns as soon as the thread ends, so only a hang costs the
// ten seconds.
constexpr milliseconds kGenerous{10000};

// A gate the test opens to let a thread body finish.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    // Notified with the mutex held, so a waiter cannot return from Wait before the notify is done.
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  // Never goes back to false, so a Wait that comes after Open returns at once.
  bool open_ = false;
};

TEST(ThreadTest, RunsTheBodyAndJoins) {
  Thread thread;
  EXPECT_FALSE(thread.started());
  EXPECT_TRUE(thread.JoinFor(milliseconds(0))) << "nothing to wait for";
  std::atomic<int> runs{0};
  ASSERT_TRUE(thread.Start([&] { runs++; }));
  EXPECT_TRUE(thread.started());
  EXPECT_TRUE(thread.JoinFor(kGenerous));
  EXPECT_EQ(runs.load(), 1);
  EXPECT_TRUE(thread.JoinFor(milliseconds(0))) << "a second join finds it joined";
}

TEST(ThreadTest, JoinForTimesOutWhileTheBodyRuns) {
  Thread thread;
  Gate gate;
  ASSERT_TRUE(thread.Start([&] { gate.Wait(); }));
  EXPECT_FALSE(thread.JoinFor(milliseconds(20)));
  gate.Open();
  EXPECT_TRUE(thread.JoinFor(kGenerous));
}

TEST(ThreadTest, JoinedMeansTheBodysCapturesAreReleased) {
  auto shared = std::make_shared<int>(7);
  Thread thread;
  ASSERT_TRUE(thread.Start([shared] { (void)*shared; }));
  ASSERT_TRUE(thread.JoinFor(kGenerous));
  // The body's copy is destroyed before the thread reports its end, which leaves only the test's
  // own reference.
  EXPECT_EQ(shared.use_count(), 1);
}

TEST(ThreadTest, StackSizeIsTheOneAskedFor) {
  struct Case {
    std::size_t asked;
    std::size_t at_least;
  };
  // The odd sizes exercise the rounding in the POSIX backend: with 4096-byte pages 131073 becomes
  // 135168, and 1 is first raised to PTHREAD_STACK_MIN.
  const Case cases[] = {{256 * 1024, 256 * 1024}, {128 * 1024 + 1, 128 * 1024 + 1}, {1, 1}};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    Thread thread;
    std::size_t stack = 0;
    ASSERT_TRUE(thread.Start(
        [&] { stack = testing::CurrentThreadStackBytes(); },
        cases[i].asked))
        << "case " << i;
    ASSERT_TRUE(thread.JoinFor(kGenerous)) << "case " << i;
    EXPECT_GE(stack, cases[i].at_least) << "case " << i;
    // Not the multi-megabyte default (the C library may hand out a somewhat
    // larger cached stack; Wine reserves at least 1 MB).
    EXPECT_LE(stack, std::size_t{1024 * 1024}) << "case " << i;
  }
}

TEST(ThreadTest, StartFailsWhenTheStackCannotBeHad) {
  Thread thread;
  EXPECT_FALSE(thread.Start([] {}, SIZE_MAX / 2));
  EXPECT_FALSE(thread.started());
}

TEST(ThreadTest, IsCurrentOnlyOnTheThreadItself) {
  Thread thread;
  EXPECT_FALSE(thread.IsCurrent());
  std::atomic<bool> inside{false};
  Gate gate;
  ASSERT_TRUE(thread.Start([&] {
    // Start holds the state's mutex until the new thread is recorded, so this call waits for that
    // even if the body runs first.
    inside = thread.IsCurrent();
    gate.Wait();
  }));
  EXPECT_FALSE(thread.IsCurrent());
  gate.Open();
  ASSERT_TRUE(thread.JoinFor(kGenerous));
  EXPECT_TRUE(inside.load());
}

TEST(ThreadTest, JoinForOnItselfReturnsAtOnce) {
  Thread thread;
  std::atomic<int> result{-1};
  ASSERT_TRUE(thread.Start([&] { result = thread.JoinFor(kGenerous) ? 1 : 0; }));
  ASSERT_TRUE(thread.JoinFor(kGenerous));
  EXPECT_EQ(result.load(), 0);
}

// The case the server depends on: a thread left behind after its wait, and
// its Thread object destroyed, goes on with its own references only.
TEST(ThreadTest, DetachedThreadOutlivesItsThreadObject) {
  // Both gates are shared with the body, because the thread may still be inside Open when the
  // test's Wait returns and the test ends.
  auto shared = std::make_shared<Gate>();
  auto done = std::make_shared<Gate>();
  {
    Thread thread;
    ASSERT_TRUE(thread.Start([shared, done] {
      shared->Wait();
      done->Open();
    }));
    EXPECT_FALSE(thread.JoinFor(milliseconds(10)));
    thread.Detach();
    EXPECT_FALSE(thread.JoinFor(milliseconds(0))) << "a detached thread cannot be joined";
  }
  shared->Open();
  done->Wait();
}

// A thread may detach itself and drop the last reference to the record
// that holds its own Thread object.
TEST(ThreadTest, ThreadCanDetachAndDestroyItsOwnThreadObject) {
  struct Record {
    Thread thread;
  };
  auto record = std::make_shared<Record>();
  auto done = std::make_shared<Gate>();
  Gate go;
  ASSERT_TRUE(record->thread.Start([record, done, &go]() mutable {
    go.Wait();
    record->thread.Detach();
    // Runs ~Thread on its own thread. The body lives in the start block, not in the Thread, so it
    // can go on to open the gate.
    record.reset();
    done->Open();
  }));
  std::weak_ptr<Record> weak = record;
  // Must come before go.Open, so that the reference the body drops is the last one.
  record.reset();
  go.Open();
  done->Wait();
  EXPECT_TRUE(weak.expired());
}

TEST(ThreadTest, StartsAgainAfterAJoin) {
  Thread thread;
  std::atomic<int> runs{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(thread.Start([&] { runs++; })) << "start " << i;
    // The join is what lets the next Start succeed; until then it would return false.
    ASSERT_TRUE(thread.JoinFor(kGenerous)) << "start " << i;
  }
  EXPECT_EQ(runs.load(), 3);
}

TEST(ThreadTest, RefusesASecondStartWhileRunning) {
  Thread thread;
  Gate gate;
  ASSERT_TRUE(thread.Start([&] { gate.Wait(); }));
  EXPECT_FALSE(thread.Start([] {}));
  gate.Open();
  EXPECT_TRUE(thread.JoinFor(kGenerous));
}

}  // namespace
}  // namespace keyferry

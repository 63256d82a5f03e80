// The Windows exit event: the named event itself, within one process (the
// server program's tests show it between processes).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "common/exit_event.h"

namespace keyferry {
namespace {

using std::chrono::milliseconds;

std::unique_ptr<ExitEventHolder> CreateHolder(ExitEventHolder::CreateResult* result) {
  std::string error;
  auto holder = ExitEventHolder::Create(result, &error);
  EXPECT_TRUE(error.empty()) << error;
  return holder;
}

TEST(ExitEventWin32Test, OneHolderAtATimeAndNothingLeftBehind) {
  ExitEventHolder::CreateResult result;
  std::string error;
  ASSERT_EQ(ProbeExitEvent(&error), EventPresence::kAbsent) << error;
  {
    auto holder = CreateHolder(&result);
    ASSERT_EQ(result, ExitEventHolder::CreateResult::kCreated);
    ASSERT_NE(holder, nullptr);
    EXPECT_EQ(ProbeExitEvent(&error), EventPresence::kPresent) << error;

    auto second = CreateHolder(&result);
    EXPECT_EQ(result, ExitEventHolder::CreateResult::kAlreadyExists);
    EXPECT_EQ(second, nullptr);
    EXPECT_FALSE(holder->IsSet()) << "a refused second holder sets nothing";
  }
  EXPECT_EQ(ProbeExitEvent(&error), EventPresence::kAbsent) << error;
  auto again = CreateHolder(&result);
  EXPECT_EQ(result, ExitEventHolder::CreateResult::kCreated);
}

TEST(ExitEventWin32Test, SetFromOutsideWakesTheWaiterAndStaysSet) {
  ExitEventHolder::CreateResult result;
  auto holder = CreateHolder(&result);
  ASSERT_NE(holder, nullptr);
  std::thread waiter([&] { holder->Wait(); });
  std::string error;
  EXPECT_EQ(SetExitEvent(&error), EventPresence::kPresent) << error;
  waiter.join();
  EXPECT_TRUE(holder->IsSet());
  holder->Wait();  // returns at once
  EXPECT_TRUE(holder->IsSet()) << "manual reset: a wait does not clear it";
}

TEST(ExitEventWin32Test, SetWithoutAServerDoesNothing) {
  std::string error;
  EXPECT_EQ(SetExitEvent(&error), EventPresence::kAbsent) << error;
  EXPECT_EQ(ProbeExitEvent(&error), EventPresence::kAbsent) << error;
}

TEST(ExitEventWin32Test, WaitForGoneSeesTheHolderEnd) {
  ExitEventHolder::CreateResult result;
  auto holder = CreateHolder(&result);
  ASSERT_NE(holder, nullptr);
  std::string error;
  EXPECT_EQ(WaitForExitEventGone(milliseconds(50), &error), EventPresence::kPresent) << error;
  std::thread ender([&] {
    std::this_thread::sleep_for(milliseconds(100));
    holder.reset();
  });
  EXPECT_EQ(WaitForExitEventGone(milliseconds(10000), &error), EventPresence::kAbsent) << error;
  ender.join();
}

}  // namespace
}  // namespace keyferry

// The exit event as both backends must show it, within one process (the
// server program's tests show it between processes). Each backend's own
// file adds what only it has: exit_event_posix_test.cpp (the private place,
// other users, killed holders), exit_event_win32_test.cpp (the request
// pipe's name).
#include "common/exit_event.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/exit_event_testing.h"
#include "common/platform_testing.h"

namespace keyferry {
namespace {

using std::chrono::milliseconds;
using testing::MustCreateHolder;
using testing::MustProbe;
using testing::MustSet;

constexpr auto kGenerous = std::chrono::seconds(10);

// Every test gets a place of its own where the backend looks for one in the
// environment (the user's runtime dir, else the temporary directory); where
// it does not, these change nothing.
class ExitEventTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(place_.path().empty()) << "no temporary directory"; }

  testing::TempDir place_{"kf-exit-event"};
  testing::ScopedEnv runtime_dir_{"XDG_RUNTIME_DIR", place_.path()};
  testing::ScopedEnv tmpdir_{"TMPDIR", place_.path()};
};

TEST_F(ExitEventTest, OneHolderAtATimeAndGoneWithIt) {
  ASSERT_EQ(MustProbe(), EventPresence::kAbsent);
  auto holder = MustCreateHolder();
  ASSERT_NE(holder, nullptr);
  EXPECT_EQ(MustProbe(), EventPresence::kPresent);

  ExitEventHolder::CreateResult result;
  std::string error;
  EXPECT_EQ(ExitEventHolder::Create(&result, &error), nullptr);
  EXPECT_EQ(result, ExitEventHolder::CreateResult::kAlreadyExists);
  EXPECT_EQ(MustProbe(), EventPresence::kPresent)
      << "the refused second holder took the event away";
  EXPECT_FALSE(holder->IsSet()) << "a refused second holder sets nothing";

  holder.reset();
  EXPECT_EQ(MustProbe(), EventPresence::kAbsent);
  EXPECT_EQ(MustSet(), EventPresence::kAbsent);
  holder = MustCreateHolder();
  ASSERT_NE(holder, nullptr);
  EXPECT_FALSE(holder->IsSet()) << "a new event starts unset";
}

TEST_F(ExitEventTest, SetWithoutAServerDoesNothing) {
  EXPECT_EQ(MustSet(), EventPresence::kAbsent);
  EXPECT_EQ(MustProbe(), EventPresence::kAbsent);
}

TEST_F(ExitEventTest, SettingWakesWaitAndStaysSet) {
  struct Case {
    const char* name;
    std::function<void(ExitEventHolder*)> set;
  };
  const Case cases[] = {
      {"SetExitEvent, as another process would",
       [](ExitEventHolder*) { EXPECT_EQ(MustSet(), EventPresence::kPresent); }},
      {"Set, from within the holder's process", [](ExitEventHolder* h) { h->Set(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto holder = MustCreateHolder();
    ASSERT_NE(holder, nullptr);
    ASSERT_FALSE(holder->IsSet());
    std::promise<void> woke;
    std::thread waiter([&] {
      holder->Wait();
      woke.set_value();
    });
    c.set(holder.get());
    const bool woken = woke.get_future().wait_for(kGenerous) == std::future_status::ready;
    EXPECT_TRUE(woken) << "Wait() did not return";
    if (!woken) holder->Set();  // let the waiter go so the test can end
    waiter.join();

    EXPECT_TRUE(holder->IsSet());
    holder->Wait();  // returns at once: the event stays set
    EXPECT_TRUE(holder->IsSet()) << "manual reset: a wait does not clear it";
    EXPECT_EQ(MustSet(), EventPresence::kPresent) << "a set event can be set again";
    EXPECT_TRUE(holder->IsSet());
    EXPECT_EQ(MustProbe(), EventPresence::kPresent) << "setting does not remove the event";
  }
}

TEST_F(ExitEventTest, TheServersOwnRequestsReachItsHandler) {
  std::string answer, error;
  EXPECT_EQ(RequestPairing(std::chrono::minutes(10), &answer, &error), EventPresence::kAbsent)
      << error;
  EXPECT_EQ(RequestServerReport(&answer, &error), EventPresence::kAbsent) << error;

  auto holder = MustCreateHolder();
  ASSERT_NE(holder, nullptr);
  // A server that has not installed its handler yet says so.
  EXPECT_EQ(RequestPairing(std::chrono::minutes(10), &answer, &error), EventPresence::kFailed);
  EXPECT_NE(error.find("does not take this request"), std::string::npos) << error;

  std::vector<long long> asked;
  ServerRequestHandler handler;
  handler.openPairing = [&](std::chrono::seconds duration) {
    asked.push_back(duration.count());
    return "pairing: open for " + std::to_string(duration.count()) + " s";
  };
  // Longer than the answer's bound, and than one read of the channel.
  handler.report = [] { return "refused: 192.168.1.77\n" + std::string(100000, 'x'); };
  holder->SetRequestHandler(handler);

  EXPECT_EQ(RequestPairing(std::chrono::minutes(10), &answer, &error), EventPresence::kPresent)
      << error;
  EXPECT_EQ(answer, "pairing: open for 600 s");
  EXPECT_EQ(RequestPairing(std::chrono::seconds(0), &answer, &error), EventPresence::kPresent)
      << error;
  // A time no server could reckon with (another process of the user's may
  // send any number) is cut to a day; one below zero closes the window.
  EXPECT_EQ(RequestPairing(std::chrono::seconds(INT64_MAX), &answer, &error), EventPresence::kPresent)
      << error;
  EXPECT_EQ(RequestPairing(std::chrono::seconds(-5), &answer, &error), EventPresence::kPresent) << error;
  EXPECT_EQ(asked, (std::vector<long long>{600, 0, 24 * 60 * 60, 0}));
  EXPECT_EQ(RequestServerReport(&answer, &error), EventPresence::kPresent) << error;
  EXPECT_EQ(answer.rfind("refused: 192.168.1.77\n", 0), 0u);
  EXPECT_EQ(answer.size(), 64u * 1024) << "cut at the answer's bound";
  EXPECT_FALSE(holder->IsSet()) << "a request of the server's own is not a stop";

  // Once the handler is taken away, its owner may go: nothing reaches it.
  holder->SetRequestHandler({});
  EXPECT_EQ(RequestServerReport(&answer, &error), EventPresence::kFailed);
  EXPECT_EQ(SetExitEvent(&error), EventPresence::kPresent) << error;
  EXPECT_TRUE(holder->IsSet());
}

// Clients that ask at once are served one after the other, each with its
// own answer; the holder goes while one more keeps asking, and that one
// learns that no server runs any more, or gets its answer, never hangs.
TEST_F(ExitEventTest, ManyClientsAtOnceAndAHolderThatGoes) {
  auto holder = MustCreateHolder();
  ASSERT_NE(holder, nullptr);
  ServerRequestHandler handler;
  handler.openPairing = [](std::chrono::seconds duration) {
    return std::to_string(duration.count());
  };
  holder->SetRequestHandler(handler);
  std::vector<std::thread> clients;
  std::vector<std::string> answers(8), errors(8);
  std::vector<EventPresence> presences(8, EventPresence::kFailed);
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&, i] {
      presences[i] = RequestPairing(std::chrono::seconds(i + 1), &answers[i], &errors[i]);
    });
  }
  for (std::thread& client : clients) client.join();
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(presences[i], EventPresence::kPresent) << i << ": " << errors[i];
    EXPECT_EQ(answers[i], std::to_string(i + 1)) << i;
  }

  std::atomic<bool> going{true};
  std::thread asker([&] {
    while (going) {
      std::string answer, error;
      const EventPresence presence = RequestPairing(std::chrono::seconds(1), &answer, &error);
      if (presence == EventPresence::kFailed) {
        ADD_FAILURE() << error;
        return;
      }
      if (presence == EventPresence::kAbsent) return;
    }
  });
  std::this_thread::sleep_for(milliseconds(50));
  holder.reset();
  going = false;
  asker.join();
  EXPECT_EQ(MustProbe(), EventPresence::kAbsent);
}

TEST_F(ExitEventTest, WaitForExitEventGone) {
  std::string error;
  EXPECT_EQ(WaitForExitEventGone(milliseconds(0), &error), EventPresence::kAbsent) << error;

  auto holder = MustCreateHolder();
  ASSERT_NE(holder, nullptr);
  EXPECT_EQ(WaitForExitEventGone(milliseconds(50), &error), EventPresence::kPresent)
      << "still held at the time-out";

  // A stand-in server: ends when the event is set.
  std::thread server([h = std::move(holder)]() mutable {
    h->Wait();
    h.reset();
  });
  EXPECT_EQ(MustSet(), EventPresence::kPresent);
  EXPECT_EQ(WaitForExitEventGone(kGenerous, &error), EventPresence::kAbsent) << error;
  server.join();
  EXPECT_TRUE(error.empty()) << error;

  // A holder that ends on its own, a while after the wait began.
  holder = MustCreateHolder();
  ASSERT_NE(holder, nullptr);
  std::thread ender([&] {
    std::this_thread::sleep_for(milliseconds(100));
    holder.reset();
  });
  EXPECT_EQ(WaitForExitEventGone(kGenerous, &error), EventPresence::kAbsent) << error;
  ender.join();
}

}  // namespace
}  // namespace keyferry

// The Windows exit event: the named event itself and the request pipe
// beside it, within one process (the server program's tests show them
// between processes).
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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

TEST(ExitEventWin32Test, TheServersOwnRequestsReachItsHandler) {
  std::string answer, error;
  EXPECT_EQ(RequestPairing(std::chrono::minutes(10), &answer, &error), EventPresence::kAbsent)
      << error;
  EXPECT_EQ(RequestServerReport(&answer, &error), EventPresence::kAbsent) << error;

  ExitEventHolder::CreateResult result;
  auto holder = CreateHolder(&result);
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
  // Longer than the answer's bound, and than one read of the pipe.
  handler.report = [] { return "refused: 192.168.1.77\n" + std::string(100000, 'x'); };
  holder->SetRequestHandler(handler);

  EXPECT_EQ(RequestPairing(std::chrono::minutes(10), &answer, &error), EventPresence::kPresent)
      << error;
  EXPECT_EQ(answer, "pairing: open for 600 s");
  EXPECT_EQ(RequestPairing(std::chrono::seconds(0), &answer, &error), EventPresence::kPresent)
      << error;
  EXPECT_EQ(asked, (std::vector<long long>{600, 0}));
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
TEST(ExitEventWin32Test, ManyClientsAtOnceAndAHolderThatGoes) {
  ExitEventHolder::CreateResult result;
  auto holder = CreateHolder(&result);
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
  std::string error;
  EXPECT_EQ(ProbeExitEvent(&error), EventPresence::kAbsent) << error;
}

// A pipe of the request pipe's name that is there already, and not the
// server's, keeps the server from starting, with the reason: no server
// may run whose requests someone else would take.
TEST(ExitEventWin32Test, ARequestPipeTakenByAnotherIsReported) {
  DWORD session = 0;
  ProcessIdToSessionId(GetCurrentProcessId(), &session);
  const std::wstring name = L"\\\\.\\pipe\\KEYFERRY_Exit_Event-" + std::to_wstring(session);
  // Another's pipe: one instance at most, so no second one can be made.
  HANDLE taken = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 0, 0, 0,
                                  nullptr);
  ASSERT_NE(taken, INVALID_HANDLE_VALUE);
  ExitEventHolder::CreateResult result;
  std::string error;
  auto holder = ExitEventHolder::Create(&result, &error);
  EXPECT_EQ(holder, nullptr);
  EXPECT_EQ(result, ExitEventHolder::CreateResult::kFailed);
  EXPECT_EQ(error.rfind("cannot create the request pipe \\\\.\\pipe\\KEYFERRY_Exit_Event-", 0),
            0u)
      << error;
  CloseHandle(taken);
  EXPECT_EQ(ProbeExitEvent(&error), EventPresence::kAbsent) << "the event went with the failure";
  holder = CreateHolder(&result);
  EXPECT_EQ(result, ExitEventHolder::CreateResult::kCreated);
}

}  // namespace
}  // namespace keyferry

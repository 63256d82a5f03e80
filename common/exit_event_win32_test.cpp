// What only the Windows exit event has: the request pipe's name, which
// another may have taken. The shared cases are in exit_event_test.cpp.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "common/exit_event.h"
#include "common/exit_event_testing.h"

namespace keyferry {
namespace {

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
  holder = testing::MustCreateHolder();
}

}  // namespace
}  // namespace keyferry

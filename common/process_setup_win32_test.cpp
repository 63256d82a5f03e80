// The Windows process setup: the process end the server takes at its stop,
// and standard streams that already go somewhere are left there, taking
// the program's UTF-8 in the ANSI code page.
#include "common/process_setup.h"

#include <windows.h>
#include <io.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "common/text.h"

namespace keyferry {
namespace {

// What was written before is out, whatever buffer it sat in, and a thread
// that waits for ever does not hold the end up.
TEST(ProcessSetupDeathTest, ProcessEndEndsAtOnceWithItsStatusAndTheOutputOut) {
  ProcessEndFunction end = ProcessEndAtStop();
  ASSERT_NE(end, nullptr);
  EXPECT_EXIT(
      {
        static char buffer[4096];
        std::setvbuf(stderr, buffer, _IOFBF, sizeof buffer);
        std::fputs("written before the end", stderr);
        std::thread([] {
          std::mutex mutex;
          std::condition_variable never;
          std::unique_lock<std::mutex> lock(mutex);
          never.wait(lock, [] { return false; });
        }).detach();
        end(7);
      },
      ::testing::ExitedWithCode(7), "written before the end");
}

// Run by ctest, the test's output goes to pipes: no console is taken on, and what the program prints in
// UTF-8 reaches them in the ANSI code page, all of it by the process's end.
TEST(ProcessSetupDeathTest, RedirectedStreamsGetTheTextInTheAnsiCodePage) {
  // The child that runs the statement below passes this test again on its
  // way there, with its own handles.
  if (!::testing::internal::InDeathTestChild() &&
      (GetFileType(GetStdHandle(STD_OUTPUT_HANDLE)) != FILE_TYPE_PIPE ||
       GetFileType(GetStdHandle(STD_ERROR_HANDLE)) != FILE_TYPE_PIPE)) {
    GTEST_SKIP() << "the standard streams are not pipes here";
  }
  // "Café" as the code page writes it: one byte for é in 1252, two in 936.
  const std::string expected = "\\[" + WideToAnsi(u"Caf\u00e9") + "\\]";
  EXPECT_EXIT(
      {
        AttachParentConsole();
        if (GetConsoleWindow() != nullptr) std::exit(3);
        std::fputs("[Caf\xc3", stderr);
        std::fflush(stderr);  // a character cut in two by the writes
        std::fputs("\xa9]\n", stderr);
        ProcessEndAtStop()(5);
      },
      ::testing::ExitedWithCode(5), expected);
}

}  // namespace
}  // namespace keyferry

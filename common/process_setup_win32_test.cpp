// The Windows process setup: the process end the server takes at its stop,
// and standard streams that already go somewhere are left there.
#include "common/process_setup.h"

#include <windows.h>
#include <io.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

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

// Run by ctest, the test's output goes to pipes: they stay its standard
// streams, and no console is taken on.
TEST(ProcessSetup, RedirectedStreamsStayWhereTheyGo) {
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (GetFileType(out) != FILE_TYPE_PIPE || GetFileType(err) != FILE_TYPE_PIPE) {
    GTEST_SKIP() << "the standard streams are not pipes here";
  }
  AttachParentConsole();
  EXPECT_EQ(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stdout))), out);
  EXPECT_EQ(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stderr))), err);
  EXPECT_EQ(GetStdHandle(STD_OUTPUT_HANDLE), out);
}

}  // namespace
}  // namespace keyferry

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "common/platform_testing.h"
#include "server/key_injector_backends.h"
#include "server/key_typing.h"

namespace keyferry {
namespace {

// A fully buffered FILE* over a pipe, so the test sees exactly what has been
// flushed and nothing that still sits in the buffer.
class LogPipe : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(out_, nullptr) << "no pipe"; }
  std::string Flushed() { return pipe_.ReadAvailable(); }

  testing::BufferedPipe pipe_;
  std::FILE* const out_ = pipe_.writer();
};

TEST_F(LogPipe, PrintsOneLinePerEvent) {
  auto log = CreateLogInjector(out_);
  log->SendKeyEvent(0x41, false, false, 0);
  log->SendKeyEvent(0x41, true, false, 0);
  log->SendKeyEvent(0x10, false, true, 0);
  log->SendKeyEvent(0xba, true, true, 0);
  log->SendKeyEvent(0x09, false, true, 0);
  log->Flush();
  EXPECT_EQ(Flushed(),
            "down 0x41\n"
            "up 0x41\n"
            "down 0x10 extended\n"
            "up 0xba extended\n"
            "down 0x09 extended\n");
}

TEST_F(LogPipe, FlushPushesTheLinesOut) {
  auto log = CreateLogInjector(out_);
  log->SendKeyEvent(0x41, false, false, 0);
  EXPECT_EQ(Flushed(), "");
  log->Flush();
  EXPECT_EQ(Flushed(), "down 0x41\n");
}

TEST_F(LogPipe, TypedTextAppearsAfterTheFrame) {
  auto log = CreateLogInjector(out_);
  const std::string text = "a:\r";
  TypeText(*log, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  EXPECT_EQ(Flushed(),
            "down 0x41\n"
            "up 0x41\n"
            "down 0x10 extended\n"
            "down 0xba extended\n"
            "up 0xba extended\n"
            "up 0x10 extended\n"
            "down 0x0d extended\n"
            "up 0x0d extended\n");
}

TEST(LogInjectorTest, ReportsNothingHeldAndCapsLockOff) {
  auto log = CreateLogInjector(stdout);
  const ModifierState s = log->ReadModifierState();
  EXPECT_FALSE(s.capsLockOn);
  EXPECT_FALSE(s.shiftDown);
  EXPECT_FALSE(s.ctrlDown);
  EXPECT_FALSE(s.altDown);
}

}  // namespace
}  // namespace keyferry

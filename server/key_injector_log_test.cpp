#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "server/key_injector_backends.h"
#include "server/key_typing.h"

namespace keyferry {
namespace {

// A fully buffered FILE* over a pipe, so the test sees exactly what has been
// flushed and nothing that still sits in the buffer.
class LogPipe : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    read_fd_ = fds[0];
    ASSERT_EQ(fcntl(read_fd_, F_SETFL, O_NONBLOCK), 0);
    out_ = fdopen(fds[1], "w");
    ASSERT_NE(out_, nullptr);
    ASSERT_EQ(setvbuf(out_, nullptr, _IOFBF, 4096), 0);
  }
  void TearDown() override {
    if (out_) std::fclose(out_);
    if (read_fd_ >= 0) close(read_fd_);
  }

  // Everything the pipe holds now, without waiting.
  std::string Flushed() {
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = read(read_fd_, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    return text;
  }

  int read_fd_ = -1;
  std::FILE* out_ = nullptr;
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

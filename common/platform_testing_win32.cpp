#include "common/platform_testing.h"

#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>

#include <string>

#include "common/socket.h"

namespace keyferry::testing {

namespace {

class WinsockEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(SocketsStartup(&error)) << error;
  }
  void TearDown() override { SocketsCleanup(); }
};

[[maybe_unused]] ::testing::Environment* const kWinsock =
    ::testing::AddGlobalTestEnvironment(new WinsockEnvironment);

}  // namespace

const SocketErrorCodes& PlatformSocketErrors() {
  static const SocketErrorCodes codes{WSAEADDRINUSE, WSAECONNREFUSED, WSAECONNRESET,
                                      WSAECONNABORTED, WSAENOTSOCK};
  return codes;
}

std::size_t CurrentThreadStackBytes() {
  ULONG_PTR low = 0, high = 0;
  GetCurrentThreadStackLimits(&low, &high);
  return static_cast<std::size_t>(high - low);
}

}  // namespace keyferry::testing

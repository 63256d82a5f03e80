// What only the POSIX backend of the socket port promises.
#include <gtest/gtest.h>

#include <cerrno>

#include "common/connection_owner.h"
#include "common/socket.h"

namespace keyferry {
namespace {

TEST(SocketPosixTest, ErrorTextIsTheSystemText) {
  EXPECT_EQ(SocketErrorText(EADDRINUSE), "Address already in use");
  EXPECT_EQ(SocketErrorText(ECONNREFUSED), "Connection refused");
  EXPECT_EQ(SocketErrorText(0), "Success");
}

// The kernel's socket table has no connection between these ends: whose it
// is cannot be told, which the server takes for a refusal.
TEST(ConnectionOwnerLinuxTest, AConnectionThatIsNotThereCannotBeTold) {
  bool own = true;
  std::string error;
  EXPECT_FALSE(IsOwnUsersConnection(0x7f000001, 1, 0x7f000001, 2, &own, &error));
  EXPECT_FALSE(own);
  EXPECT_EQ(error, "its connecting socket is no longer there");
}

}  // namespace
}  // namespace keyferry

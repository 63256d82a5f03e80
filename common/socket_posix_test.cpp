// What only the POSIX backend of the socket port promises.
#include <gtest/gtest.h>

#include <cerrno>

#include "common/socket.h"

namespace keyferry {
namespace {

TEST(SocketPosixTest, ErrorTextIsTheSystemText) {
  EXPECT_EQ(SocketErrorText(EADDRINUSE), "Address already in use");
  EXPECT_EQ(SocketErrorText(ECONNREFUSED), "Connection refused");
  EXPECT_EQ(SocketErrorText(0), "Success");
}

}  // namespace
}  // namespace keyferry

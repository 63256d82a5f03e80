// The socket port on real loopback sockets.
#include "common/socket.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "common/connection_owner.h"
#include "common/platform_testing.h"

namespace keyferry {
namespace {

constexpr std::uint32_t kLoopback = 0x7f000001;
// Upper bound for waits that are expected to end early. They return as soon as the event arrives,
// so the full ten seconds pass only when a test is failing.
constexpr int kGenerousMs = 10000;
// Error numbers differ between Winsock and POSIX, so the tests compare against this table instead
// of naming errno or WSA constants.
const testing::SocketErrorCodes& kErrors = testing::PlatformSocketErrors();

// A connected pair over loopback: the connecting end and the accepted end.
struct Pair {
  // Each handle starts invalid, so the destructor closes only what Connect got as far as opening.
  // A test that closes one early must set its field back to kInvalidSocket, or the destructor
  // would close that number a second time, when it may already belong to another socket.
  SocketHandle listener = kInvalidSocket;
  SocketHandle client = kInvalidSocket;
  SocketHandle server = kInvalidSocket;
  std::uint32_t peer_address = 0;
  std::uint16_t peer_port = 0;

  ~Pair() {
    for (SocketHandle s : {listener, client, server}) {
      if (s != kInvalidSocket) CloseSocket(s);
    }
  }
};

// Fills `pair`; ASSERTs inside, so call through ASSERT_NO_FATAL_FAILURE.
void Connect(Pair* pair) {
  int error = 0;
  // Port 0 lets the system pick a free port, which LocalPort then reads back, so tests need no
  // fixed port number.
  pair->listener = ListenTcp4(0, 8, &error);
  ASSERT_NE(pair->listener, kInvalidSocket) << SocketErrorText(error);
  std::uint16_t port = LocalPort(pair->listener);
  ASSERT_NE(port, 0);
  // Connecting before accepting works on a single thread because the system completes the
  // handshake into the listener's queue.
  pair->client = ConnectTcp4(kLoopback, port, &error);
  ASSERT_NE(pair->client, kInvalidSocket) << SocketErrorText(error);
  // A signal that is not set here, so the wait can end only by the socket or the timeout. Waiting
  // first matters because a listener may be non-blocking, and an accept with nothing queued would
  // then fail.
  WakeSignal never;
  ASSERT_EQ(WaitReadable(pair->listener, never, kGenerousMs, &error), WaitResult::kReadable);
  pair->server = AcceptTcp4(pair->listener, &pair->peer_address, &pair->peer_port, &error);
  ASSERT_NE(pair->server, kInvalidSocket) << SocketErrorText(error);
}

TEST(SocketTest, ParseAndFormatLoopback) {
  std::uint32_t address = 0;
  ASSERT_TRUE(ParseIpv4("127.0.0.1", &address));
  EXPECT_EQ(address, kLoopback);
  EXPECT_EQ(FormatIpv4(kLoopback), "127.0.0.1");
}

TEST(SocketTest, ConnectAcceptAndExchangeBytes) {
  Pair pair;
  ASSERT_NO_FATAL_FAILURE(Connect(&pair));
  EXPECT_EQ(pair.peer_address, kLoopback);
  EXPECT_EQ(pair.peer_port, LocalPort(pair.client));

  int error = 0;
  // The literal is split because a, b and c are hex digits and would otherwise be read as part of
  // the \x26 escape. The array holds six bytes with its terminator; only the first five are sent.
  const char hello[] = "\x05\x26" "abc";
  ASSERT_EQ(Send(pair.client, hello, 5, &error), 5) << SocketErrorText(error);
  char buffer[16] = {};
  ASSERT_EQ(Receive(pair.server, buffer, sizeof buffer, &error), 5) << SocketErrorText(error);
  EXPECT_EQ(std::memcmp(buffer, hello, 5), 0);

  ASSERT_EQ(Send(pair.server, "1", 1, &error), 1) << SocketErrorText(error);
  ASSERT_EQ(Receive(pair.client, buffer, sizeof buffer, &error), 1);
  EXPECT_EQ(buffer[0], '1');
}

// The server's question about a loopback peer, asked of this process's own
// connection: its user is ours.
TEST(ConnectionOwnerTest, ThisProcesssOwnConnectionIsItsUsers) {
  Pair pair;
  ASSERT_NO_FATAL_FAILURE(Connect(&pair));
  std::uint32_t local_address = 0;
  std::uint16_t local_port = 0;
  ASSERT_TRUE(LocalEndpoint(pair.server, &local_address, &local_port));
  EXPECT_EQ(local_address, kLoopback);
  EXPECT_EQ(local_port, LocalPort(pair.listener));
  bool own = false;
  std::string error;
  // The connecting end goes first and the accepting end second, as seen from the server: the peer
  // from the accept, then the server socket's own endpoint.
  ASSERT_TRUE(IsOwnUsersConnection(pair.peer_address, pair.peer_port, local_address, local_port,
                                   &own, &error))
      << error;
  EXPECT_TRUE(own);
}

TEST(SocketTest, NonBlockingReceiveWithNothingPendingWouldBlock) {
  Pair pair;
  ASSERT_NO_FATAL_FAILURE(Connect(&pair));
  int error = 0;
  // An accepted socket blocks by default, so without this the Receive below would hang, as the
  // client sends nothing.
  ASSERT_TRUE(SetNonBlocking(pair.server, &error)) << SocketErrorText(error);
  char buffer[4];
  EXPECT_EQ(Receive(pair.server, buffer, sizeof buffer, &error), -1);
  EXPECT_TRUE(IsWouldBlock(error)) << SocketErrorText(error);
  EXPECT_FALSE(IsWouldBlock(kErrors.connection_reset));
}

TEST(SocketTest, PeerCloseReadsAsZeroAndSendFailsWithoutSigpipe) {
  Pair pair;
  ASSERT_NO_FATAL_FAILURE(Connect(&pair));
  CloseSocket(pair.client);
  pair.client = kInvalidSocket;

  int error = 0;
  WakeSignal never;
  ASSERT_EQ(WaitReadable(pair.server, never, kGenerousMs, &error), WaitResult::kReadable);
  char buffer[4];
  EXPECT_EQ(Receive(pair.server, buffer, sizeof buffer, &error), 0);
  // The first send may still be taken; a later one fails. A SIGPIPE would
  // end this test binary instead.
  long result = 0;
  // Stops at the first negative result. Sending to a closed peer draws a reset, and a send after
  // its arrival reports it; the bound keeps the loop finite if no send fails.
  for (int i = 0; i < 100 && result >= 0; ++i) result = Send(pair.server, "1", 1, &error);
  EXPECT_EQ(result, -1);
  EXPECT_TRUE(error == kErrors.broken_pipe || error == kErrors.connection_reset) << SocketErrorText(error);
}

TEST(SocketTest, ShutdownWakesAWaitingThread) {
  Pair pair;
  ASSERT_NO_FATAL_FAILURE(Connect(&pair));
  WakeSignal never;
  WaitResult result = WaitResult::kTimeout;
  std::thread waiter([&] {
    int error = 0;
    result = WaitReadable(pair.server, never, kGenerousMs, &error);
  });
  // This may run before or after the waiter has begun to wait. Both orders must give kReadable, so
  // a shutdown has to stay visible to waits that start later.
  ShutdownSocket(pair.server);
  waiter.join();
  EXPECT_EQ(result, WaitResult::kReadable);
  int error = 0;
  char buffer[4];
  EXPECT_EQ(Receive(pair.server, buffer, sizeof buffer, &error), 0);
}

TEST(SocketTest, ConnectToAClosedPortIsRefused) {
  int error = 0;
  SocketHandle listener = ListenTcp4(0, 8, &error);
  ASSERT_NE(listener, kInvalidSocket);
  std::uint16_t port = LocalPort(listener);
  CloseSocket(listener);
  EXPECT_EQ(ConnectTcp4(kLoopback, port, &error), kInvalidSocket);
  EXPECT_EQ(error, kErrors.connection_refused) << SocketErrorText(error);
}

TEST(SocketTest, ListenFailsWhileAnotherSocketListensOnThePort) {
  int error = 0;
  SocketHandle first = ListenTcp4(0, 8, &error);
  ASSERT_NE(first, kInvalidSocket) << SocketErrorText(error);
  std::uint16_t port = LocalPort(first);
  // Cleared so that the code checked below can only come from the second listen.
  error = 0;
  EXPECT_EQ(ListenTcp4(port, 8, &error), kInvalidSocket);
  EXPECT_EQ(error, kErrors.address_in_use) << SocketErrorText(error);
  CloseSocket(first);
}

// The server side closes first, so its end of the connection lingers in
// TIME_WAIT on the listening port: a restarted server must still bind.
TEST(SocketTest, ListenAgainRightAfterAClosedListenerWithConnections) {
  // Declared outside the block because the pair's destructor must close the listener and client
  // before the port is bound again.
  std::uint16_t port = 0;
  {
    Pair pair;
    ASSERT_NO_FATAL_FAILURE(Connect(&pair));
    port = LocalPort(pair.listener);
    CloseSocket(pair.server);
    pair.server = kInvalidSocket;
    int error = 0;
    char buffer[4];
    WakeSignal never;
    // Waits for the server's close to reach the client, so that the client's own close surely
    // comes second.
    ASSERT_EQ(WaitReadable(pair.client, never, kGenerousMs, &error), WaitResult::kReadable);
    ASSERT_EQ(Receive(pair.client, buffer, sizeof buffer, &error), 0);
  }
  int error = 0;
  SocketHandle again = ListenTcp4(port, 8, &error);
  EXPECT_NE(again, kInvalidSocket) << SocketErrorText(error);
  if (again != kInvalidSocket) CloseSocket(again);
}

TEST(WakeSignalTest, IsManualReset) {
  WakeSignal signal;
  ASSERT_TRUE(signal.ok());
  EXPECT_FALSE(signal.IsSet());
  signal.Set();
  signal.Set();
  EXPECT_TRUE(signal.IsSet());
  EXPECT_TRUE(signal.IsSet()) << "looking must not consume the signal";
  // Two calls of Set are undone by one Reset: the signal is a state, not a count.
  signal.Reset();
  EXPECT_FALSE(signal.IsSet());
  signal.Reset();
  EXPECT_FALSE(signal.IsSet());
}

TEST(WaitReadableTest, TimesOutWhenNothingHappens) {
  Pair pair;
  ASSERT_NO_FATAL_FAILURE(Connect(&pair));
  WakeSignal signal;
  int error = 0;
  EXPECT_EQ(WaitReadable(pair.server, signal, 0, &error), WaitResult::kTimeout);
  EXPECT_EQ(WaitReadable(pair.server, signal, 20, &error), WaitResult::kTimeout);
}

TEST(WaitReadableTest, SetSignalWinsOverReadableSocket) {
  Pair pair;
  ASSERT_NO_FATAL_FAILURE(Connect(&pair));
  int error = 0;
  ASSERT_EQ(Send(pair.client, "x", 1, &error), 1);
  WakeSignal signal;
  // Makes sure the byte has arrived, so that the next wait finds both conditions true. Nobody
  // reads it, which is why the socket is readable again after the Reset.
  ASSERT_EQ(WaitReadable(pair.server, signal, kGenerousMs, &error), WaitResult::kReadable);
  signal.Set();
  EXPECT_EQ(WaitReadable(pair.server, signal, kGenerousMs, &error), WaitResult::kSignalled);
  signal.Reset();
  EXPECT_EQ(WaitReadable(pair.server, signal, kGenerousMs, &error), WaitResult::kReadable);
}

TEST(WaitReadableTest, SignalFromAnotherThreadWakesEveryWaiter) {
  Pair pair;
  ASSERT_NO_FATAL_FAILURE(Connect(&pair));
  WakeSignal signal;
  constexpr int kWaiters = 4;
  WaitResult results[kWaiters];
  std::thread waiters[kWaiters];
  for (int i = 0; i < kWaiters; ++i) {
    // `i` is captured by value because the loop changes it while the threads run. Each thread
    // writes only its own element of `results`, read after the joins, so no lock is needed.
    waiters[i] = std::thread([&, i] {
      int error = 0;
      // One waits on the signal alone.
      results[i] = WaitReadable(i == 0 ? kInvalidSocket : pair.server, signal, -1, &error);
    });
  }
  // Some waiters may not be waiting yet; they still see the signal because it stays set.
  signal.Set();
  for (std::thread& t : waiters) t.join();
  for (int i = 0; i < kWaiters; ++i) EXPECT_EQ(results[i], WaitResult::kSignalled) << "waiter " << i;
}

TEST(WaitReadableTest, ClosedDescriptorIsAnError) {
  WakeSignal signal;  // made first, so it cannot take the closed number
  int error = 0;
  SocketHandle s = ListenTcp4(0, 8, &error);
  ASSERT_NE(s, kInvalidSocket);
  CloseSocket(s);
  EXPECT_EQ(WaitReadable(s, signal, kGenerousMs, &error), WaitResult::kError);
  EXPECT_EQ(error, kErrors.bad_handle) << SocketErrorText(error);
}

}  // namespace
}  // namespace keyferry

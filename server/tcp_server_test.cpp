// TcpServer on real sockets with loopback peers.
#include "server/tcp_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/platform_testing.h"
#include "server/tcp_server_testing.h"

namespace keyferry {
namespace {

using namespace std::chrono_literals;
using namespace tcp_testing;

// A peer that leaves without sending must cause two callbacks, connect and close, and then lose
// its record. The callback and the loss of the record are each waited for, because both happen on
// the connection's thread and not at the moment of peer.Close().
TEST_F(TcpServerTest, PeerThatClosesWithoutSendingIsConnectedThenClosedThenGone) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Peer peer;
  ClientId id = ConnectRegistered(&peer);
  EXPECT_EQ(recorder_.Peer(id).first, "127.0.0.1");
  EXPECT_EQ(recorder_.Peer(id).second, LocalPort(peer.handle()));

  peer.Close();
  EXPECT_TRUE(recorder_.WaitFor([&](const auto& events) {
    return !events.empty() && events.back().kind == Recorder::kClose;
  }));
  EXPECT_TRUE(Eventually([&] { return !g_ClientList.Contains(id); }));
  EXPECT_EQ(recorder_.KindsOf(id), (std::vector<Recorder::Kind>{Recorder::kConnect, Recorder::kClose}));
  // Counts the events of all ids, so a callback reported under a different id would show here
  // although KindsOf(id) looks right.
  EXPECT_EQ(recorder_.events().size(), 2u);
}

TEST_F(TcpServerTest, ReadsDeliverEveryByteInOrderInPiecesOfAtMost1024) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Peer peer;
  ClientId id = ConnectRegistered(&peer);

  std::string sent;
  // The sizes sit around the 1024-byte receive buffer: 1023 and 1024 fit one read, 1025 needs at
  // least two, 65536 at least 64. TCP keeps no message borders, so the test compares the 72714
  // bytes as one stream and not piece by piece.
  for (std::size_t chunk : {1u, 2u, 1023u, 1024u, 1025u, 4096u, 65536u, 7u}) {
    std::string piece;
    for (std::size_t i = 0; i < chunk; ++i) {
      // The value depends on the byte's offset n in the whole stream, as n * 7 + n / 251 cut to a
      // byte. The first term alone repeats every 256 bytes; the second shifts it, so a lost or
      // swapped buffer is noticed: offset 0 gives 0, while offset 1024 gives 7168 + 4, which is 4.
      piece.push_back(static_cast<char>((sent.size() + i) * 7 + (sent.size() + i) / 251));
    }
    ASSERT_TRUE(peer.SendAll(piece));
    sent += piece;
  }
  ASSERT_TRUE(recorder_.WaitForReceived(id, sent.size()));
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of over 70000 bytes.
  EXPECT_TRUE(recorder_.Received(id) == sent) << "bytes changed or reordered";
  EXPECT_LE(recorder_.largest_read(), kReceiveBufferSize);
  EXPECT_EQ(recorder_.Received(id).size(), sent.size()) << "bytes delivered twice";
}

TEST_F(TcpServerTest, TwoConnectionsFromOnePeerAreIndependent) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Peer a, b;
  ClientId id_a = ConnectRegistered(&a);
  ClientId id_b = ConnectRegistered(&b);
  ASSERT_NE(id_a, id_b);
  // Both peers share one address and differ in port alone, so the address cannot tell connections
  // apart; the id does.
  EXPECT_EQ(recorder_.Peer(id_a).first, recorder_.Peer(id_b).first);
  EXPECT_NE(recorder_.Peer(id_a).second, recorder_.Peer(id_b).second);

  ASSERT_TRUE(a.SendAll("from a"));
  ASSERT_TRUE(b.SendAll("from b"));
  ASSERT_TRUE(recorder_.WaitForReceived(id_a, 6));
  ASSERT_TRUE(recorder_.WaitForReceived(id_b, 6));
  EXPECT_EQ(recorder_.Received(id_a), "from a");
  EXPECT_EQ(recorder_.Received(id_b), "from b");

  a.Close();
  ASSERT_TRUE(Eventually([&] { return !g_ClientList.Contains(id_a); }));
  EXPECT_TRUE(g_ClientList.Contains(id_b));
  ASSERT_TRUE(b.SendAll(" again"));
  // Received counts from the start of the connection: 6 bytes of "from b" and 6 of " again" make
  // 12.
  ASSERT_TRUE(recorder_.WaitForReceived(id_b, 12));
  EXPECT_EQ(recorder_.Received(id_b), "from b again");

  // The acknowledgement path: look the record up, send on it.
  std::shared_ptr<TcpClient> record = g_ClientList.Find(id_b);
  ASSERT_NE(record, nullptr);
  int error = 0;
  EXPECT_EQ(ClientSend(*record, "1", 1, &error), 1) << SocketErrorText(error);
  char ack = 0;
  // Nothing sets this signal, so the wait ends by data, an error or the 20000 ms limit.
  WakeSignal never;
  ASSERT_EQ(WaitReadable(b.handle(), never, 20000, &error), WaitResult::kReadable);
  EXPECT_EQ(Receive(b.handle(), &ack, 1, &error), 1);
  EXPECT_EQ(ack, '1');
  // Exactly two reads, because the second message was sent after the first had been received and
  // TCP could not join them. The server's own send adds no event.
  EXPECT_EQ(recorder_.KindsOf(id_b),
            (std::vector<Recorder::Kind>{Recorder::kConnect, Recorder::kRead, Recorder::kRead}));
}

TEST_F(TcpServerTest, PeerResetIsAnErrorThenAClose) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Peer peer;
  ClientId id = ConnectRegistered(&peer);
  peer.Reset();
  ASSERT_TRUE(Eventually([&] { return !g_ClientList.Contains(id); }));
  auto events = recorder_.events();
  // Must be an ASSERT: the next line indexes events[1], which is the error because this test has a
  // single connection and connect comes first.
  ASSERT_EQ(recorder_.KindsOf(id),
            (std::vector<Recorder::Kind>{Recorder::kConnect, Recorder::kError, Recorder::kClose}));
  EXPECT_EQ(events[1].code, testing::PlatformSocketErrors().connection_reset) << SocketErrorText(events[1].code);
}

TEST_F(TcpServerTest, ManyConnectionsStopAtOnceWithoutCallbacks) {
  ASSERT_NO_FATAL_FAILURE(Start());
  constexpr int kConnections = 200;
  std::vector<Peer> peers;
  std::vector<ClientId> ids;
  for (int i = 0; i < kConnections; ++i) {
    peers.push_back(Connect());
    ids.push_back(recorder_.ConnectedId(i));
  }
  // ConnectedId tells that OnClientConnect ran, which does not prove that the record is in the
  // list already, so registration is waited for separately before the stop.
  ASSERT_TRUE(Eventually([&] {
    for (ClientId id : ids) {
      if (!g_ClientList.Contains(id)) return false;
    }
    return true;
  }));

  // Comes before ServerStop, so that any callback made during the stop carries during_stop and
  // fails the check below.
  recorder_.BeginStop();
  auto started = std::chrono::steady_clock::now();
  ServerStop(server_);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  RecordProperty("stop_ms", static_cast<int>(took.count()));

  for (ClientId id : ids) EXPECT_FALSE(g_ClientList.Contains(id)) << "client " << id;
  for (const auto& e : recorder_.events()) EXPECT_FALSE(e.during_stop) << "callback for " << e.id;
  for (std::size_t i = 0; i < peers.size(); ++i) {
    EXPECT_TRUE(peers[i].ReadUntilClosed()) << "peer " << i << " not closed";
  }
  // One connect event for each of the 200 connections uses up the whole count, which leaves no
  // room for a read, error or close.
  EXPECT_EQ(recorder_.events().size(), static_cast<std::size_t>(kConnections));
}

// With a bound of pending reads the connection reads no further until the
// owner takes one: the peer is held back by TCP, and each read taken lets
// one more in, every byte in order.
TEST_F(TcpServerTest, ConnectionReadsNoFurtherWhileItsPendingReadsAreAtTheBound) {
  constexpr std::size_t kBound = 3;
  // Set before Start, as the connection threads rely on the server's settings from their first
  // read on.
  server_.maxPendingReads = kBound;
  ASSERT_NO_FATAL_FAILURE(Start());
  Peer peer;
  ClientId id = ConnectRegistered(&peer);
  std::shared_ptr<TcpClient> record = g_ClientList.Find(id);
  ASSERT_NE(record, nullptr);
  // A small send buffer keeps what TCP holds, and so the test, short.
  testing::SetSendBufferSize(peer.handle(), 32 * 1024);

  std::string sent;
  // The peer sends until TCP takes no more. Three pending reads hold at most 3 * 1024 = 3072
  // bytes, so the rest has to stay in the socket buffers, which the EXPECT_LT below confirms.
  ASSERT_NO_FATAL_FAILURE(peer.SendUntilHeldBack(&sent));
  ASSERT_TRUE(recorder_.WaitForReads(id, kBound));
  EXPECT_EQ(recorder_.Reads(id), kBound) << "read past the bound";
  EXPECT_EQ(ClientPendingReads(*record), kBound);
  EXPECT_LT(recorder_.ReceivedSize(id), sent.size());

  std::size_t taken = 0;
  // Each pass keeps reads == taken + kBound. At first 3 reads are pending; taking one leaves 2,
  // the thread reads once more, and there are 4 reads with 1 taken and 3 pending again. While
  // bytes are missing another read must come, since TCP has already accepted all of them from the
  // peer.
  while (recorder_.ReceivedSize(id) < sent.size()) {
    const std::size_t reads = recorder_.Reads(id);
    ClientReadTaken(*record);
    ++taken;
    ASSERT_TRUE(recorder_.WaitForReads(id, reads + 1)) << "no read after a read was taken";
    ASSERT_EQ(recorder_.Reads(id), taken + kBound);
    // Checked without polling, so a read has to be counted as pending before its callback is made,
    // not after.
    ASSERT_EQ(ClientPendingReads(*record), kBound);
  }
  EXPECT_TRUE(recorder_.Received(id) == sent) << "bytes changed or reordered";
  // Four calls for three pending reads. The count is unsigned, so a decrement at zero would wrap
  // to a huge value and block the connection for good.
  for (std::size_t i = 0; i < kBound + 1; ++i) ClientReadTaken(*record);  // one more than pending: ignored
  EXPECT_EQ(ClientPendingReads(*record), 0u);
}

// A stop wakes a connection that waits for its owner at once: its thread
// ends within the stop instead of being given up on after its wait.
TEST_F(TcpServerTest, StopEndsConnectionsWaitingForTheirOwnerAtOnce) {
  server_.maxPendingReads = 1;
  ASSERT_NO_FATAL_FAILURE(Start());
  // Five threads left to their 1.1 s waits would take the stop past 5 s.
  constexpr int kPeers = 5;
  std::vector<Peer> peers(kPeers);
  std::vector<std::shared_ptr<TcpClient>> records;
  for (Peer& peer : peers) {
    ClientId id = ConnectRegistered(&peer);
    records.push_back(g_ClientList.Find(id));
    ASSERT_NE(records.back(), nullptr);
    // 8192 bytes need at least eight reads, and nobody takes the first, so each thread still has
    // data to read when it reaches the bound.
    ASSERT_TRUE(peer.SendAll(std::string(8 * kReceiveBufferSize, 'f')));
  }
  for (const auto& record : records) {
    ASSERT_TRUE(Eventually([&] { return ClientPendingReads(*record) == 1; }));
  }

  recorder_.BeginStop();
  auto started = std::chrono::steady_clock::now();
  ServerStop(server_);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  for (std::size_t i = 0; i < records.size(); ++i) {
    // The held shared_ptr keeps the record readable after the stop has unlinked it; threadRunning
    // is guarded by socketMutex even then.
    std::lock_guard<std::mutex> lock(records[i]->socketMutex);
    EXPECT_FALSE(records[i]->threadRunning) << "connection " << i << " was left behind";
  }
  for (Peer& peer : peers) EXPECT_TRUE(peer.ReadUntilClosed());
  for (const auto& e : recorder_.events()) EXPECT_FALSE(e.during_stop) << "callback for " << e.id;
}

// All servers share g_ClientList, so a stop must pick out the records whose server is the one
// being stopped.
TEST_F(TcpServerTest, StopLeavesAnotherServersConnectionsAlone) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Recorder other_recorder;
  TcpServer other;
  Wire(other, other_recorder);
  ASSERT_EQ(ServerStart(other), 1);
  Peer mine;
  ClientId my_id = ConnectRegistered(&mine);
  Peer theirs = Peer::Connect(other.boundPort);
  ClientId their_id = other_recorder.ConnectedId(0);
  ASSERT_TRUE(Eventually([&] { return g_ClientList.Contains(their_id); }));

  ServerStop(server_);
  EXPECT_FALSE(g_ClientList.Contains(my_id));
  EXPECT_TRUE(g_ClientList.Contains(their_id));
  ASSERT_TRUE(theirs.SendAll("still here"));
  EXPECT_TRUE(other_recorder.WaitForReceived(their_id, 10));
  // Both the second server and its recorder are locals here, so its threads have to end before the
  // test returns.
  ServerStop(other);
  EXPECT_FALSE(g_ClientList.Contains(their_id));
}

TEST_F(TcpServerTest, SecondStopFindsNothingAndRestartWorksOnTheSamePort) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Peer peer;
  ClientId first = ConnectRegistered(&peer);
  std::uint16_t port = server_.boundPort;
  ServerStop(server_);
  ServerStop(server_);
  EXPECT_TRUE(peer.ReadUntilClosed());
  EXPECT_FALSE(g_ClientList.Contains(first));
  int error = 0;
  EXPECT_EQ(ConnectTcp4(kLoopback, port, &error), kInvalidSocket) << "listener still open";

  // The stopped server's side of the connection lingers in TIME_WAIT.
  server_.port = port;
  // The same TcpServer object starts again, so the quit signals raised by the last stop must be
  // down by now; otherwise the new threads would end at once and the read below would never come.
  ASSERT_EQ(ServerStart(server_), 1) << SocketErrorText(server_.lastError);
  EXPECT_EQ(server_.boundPort, port);
  Peer again;
  ClientId second = ConnectRegistered(&again);
  EXPECT_GT(second, first) << "ids are never reused";
  ASSERT_TRUE(again.SendAll("x"));
  EXPECT_TRUE(recorder_.WaitForReceived(second, 1));
}

TEST_F(TcpServerTest, PortInUseFailsWithTheOsError) {
  int error = 0;
  SocketHandle taken = ListenTcp4(0, 8, &error);
  ASSERT_NE(taken, kInvalidSocket);
  server_.port = LocalPort(taken);
  // -3 stands for a failed bind or listen; -1 would mean the socket library or the accept thread.
  EXPECT_EQ(ServerStart(server_), -3);
  EXPECT_EQ(server_.lastError, testing::PlatformSocketErrors().address_in_use) << SocketErrorText(server_.lastError);
  ServerStop(server_);  // nothing to stop
  CloseSocket(taken);
}

TEST_F(TcpServerTest, RefusedPeerIsClosedBeforeAnyByteIsRead) {
  server_.allowedPeers = AddressFilter();
  std::string error;
  ASSERT_TRUE(server_.allowedPeers.Add("10.0.0.0/8", &error)) << error;
  ASSERT_NO_FATAL_FAILURE(Start());
  std::size_t before = g_ClientList.size();

  Peer peer = Connect();
  // Connecting succeeds even for a refused peer: the kernel completes the handshake before the
  // accept thread sees the address.
  ASSERT_TRUE(peer.ok());
  peer.SendAll("\x05\x26" "abc");  // may fail once the close has arrived
  std::string answer;
  EXPECT_TRUE(peer.ReadUntilClosed(&answer));
  EXPECT_EQ(answer, "");
  EXPECT_TRUE(recorder_.events().empty());
  EXPECT_EQ(g_ClientList.size(), before);
}

// The owner's check of a peer may wait (a neighbour look-up): it waits on
// that connection's own thread, and a connection after it is checked and
// served meanwhile. A peer the check refuses gets no read.
TEST_F(TcpServerTest, APeerCheckThatWaitsHoldsUpNoOtherConnection) {
  struct Checks {
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    int seen = 0;
  } checks;
  // OnPeerCheck is a plain function pointer, so the lambda cannot capture; it reaches the test's
  // state through this static.
  static Checks* current = nullptr;
  current = &checks;
  server_.OnPeerCheck = [](void*, TcpClient* client) {
    EXPECT_EQ(client->peerAddress, kLoopback);
    EXPECT_EQ(client->localAddress, kLoopback);
    std::unique_lock<std::mutex> lock(current->mutex);
    const int n = ++current->seen;
    if (n == 1) {
      // Waiting releases the mutex. Were it held, the second connection's check would block on it
      // and the test itself would cause the delay it looks for.
      current->released.wait_for(lock, kGenerous, [] { return current->release; });
    }
    return n != 3;  // the third is refused
  };
  ASSERT_NO_FATAL_FAILURE(Start());
  Peer first, second;
  const ClientId first_id = ConnectRegistered(&first);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lock(checks.mutex);
    return checks.seen == 1;
  }));
  ASSERT_TRUE(first.SendAll("waits"));
  const ClientId second_id = ConnectRegistered(&second);
  ASSERT_TRUE(second.SendAll("served"));
  EXPECT_TRUE(recorder_.WaitForReceived(second_id, 6)) << "held up by the first one's check";
  // The first peer's bytes have been sent, yet none may be read before its check has answered.
  EXPECT_EQ(recorder_.Reads(first_id), 0u);
  {
    std::lock_guard<std::mutex> lock(checks.mutex);
    checks.release = true;
  }
  checks.released.notify_all();
  EXPECT_TRUE(recorder_.WaitForReceived(first_id, 5));
  EXPECT_EQ(recorder_.Received(first_id), "waits");

  // The refused one may be gone before it could be seen registered.
  Peer third = Connect();
  const ClientId third_id = recorder_.ConnectedId(connections_++);
  third.SendAll("refused");  // may fail once the close has arrived
  EXPECT_TRUE(third.ReadUntilClosed());
  EXPECT_EQ(recorder_.Reads(third_id), 0u);
  EXPECT_TRUE(Eventually([&] { return !g_ClientList.Contains(third_id); }));
  // Stopped before current is cleared and checks goes out of scope, since a connection thread may
  // use both inside its check.
  ServerStop(server_);
  current = nullptr;
}

// A peer keeps at most maxConnectionsPerPeer connections: a new one closes
// its connection idle the longest, and one that has a read waiting for the
// owner is not taken for idle.
TEST_F(TcpServerTest, ANewConnectionBeyondThePeersBoundClosesItsIdlestOne) {
  server_.maxConnectionsPerPeer = 3;
  // Also makes pending reads count at all: with 0 the owner is done with a read when the callback
  // returns, and no connection would be busy.
  server_.maxPendingReads = 1;
  ASSERT_NO_FATAL_FAILURE(Start());
  std::vector<Peer> peers(5);
  std::vector<ClientId> ids;
  for (std::size_t i = 0; i < 3; ++i) {
    ids.push_back(ConnectRegistered(&peers[i]));
    std::this_thread::sleep_for(5ms);  // "idle the longest" is well defined
  }
  // The oldest has a read its owner has not taken: busy, not idle.
  ASSERT_TRUE(peers[0].SendAll("busy"));
  ASSERT_TRUE(recorder_.WaitForReceived(ids[0], 4));
  // Four connections exceed the bound of 3. Connection 0 is busy, so 1, the longest inactive of
  // the others, goes. The fifth then meets 0, 2 and 3, and 2 goes, leaving 0, 3 and 4.
  ids.push_back(ConnectRegistered(&peers[3]));
  EXPECT_TRUE(peers[1].ReadUntilClosed()) << "the idlest one stays";
  EXPECT_TRUE(Eventually([&] { return !g_ClientList.Contains(ids[1]); }));
  for (std::size_t i : {0u, 2u, 3u}) EXPECT_TRUE(g_ClientList.Contains(ids[i])) << i;
  ids.push_back(ConnectRegistered(&peers[4]));
  EXPECT_TRUE(peers[2].ReadUntilClosed());
  for (std::size_t i : {0u, 3u, 4u}) EXPECT_TRUE(g_ClientList.Contains(ids[i])) << i;
}

// Both ways the owner ends a connection from another thread while its peer
// keeps sending.
TEST_F(TcpServerTest, CloseOrRemoveFromAnotherThreadWhileThePeerSends) {
  for (bool remove : {false, true}) {
    SCOPED_TRACE(remove ? "ClientRemove" : "ClientClose then ClientRemove");
    // Ends the server of the previous pass; in the first pass there is nothing to stop.
    ServerStop(server_);
    ASSERT_NO_FATAL_FAILURE(Start());
    Peer peer;
    ClientId id = ConnectRegistered(&peer);
    std::atomic<bool> sender_failed{false};
    std::thread sender([&] {
      std::string chunk(512, 'k');
      auto deadline = std::chrono::steady_clock::now() + kGenerous;
      while (std::chrono::steady_clock::now() < deadline) {
        if (!peer.SendAll(chunk)) {
          sender_failed = true;
          return;
        }
      }
    });
    ASSERT_TRUE(recorder_.WaitForReceived(id, 8192));

    std::shared_ptr<TcpClient> record = g_ClientList.Find(id);
    ASSERT_NE(record, nullptr);
    if (remove) {
      ClientRemove(*record);
      EXPECT_FALSE(g_ClientList.Contains(id));
    } else {
      ClientClose(*record);
      EXPECT_TRUE(g_ClientList.Contains(id)) << "a closed record stays registered";
    }
    // Taken right after the call returns: from then on the connection's thread must deliver
    // nothing, although the peer goes on sending until it notices the end.
    std::size_t delivered = recorder_.Received(id).size();
    int error = -1;
    EXPECT_EQ(ClientSend(*record, "1", 1, &error), -1);
    // error starts at -1, so 0 shows that ClientSend set it, and that the socket was closed rather
    // than the send failing.
    EXPECT_EQ(error, 0);

    sender.join();
    EXPECT_TRUE(sender_failed.load()) << "the peer never saw its connection end";
    EXPECT_EQ(recorder_.Received(id).size(), delivered) << "read after the connection ended";
    // An end brought about by the owner is not reported back to it: neither kClose nor kError may
    // appear.
    for (Recorder::Kind kind : recorder_.KindsOf(id)) {
      EXPECT_TRUE(kind == Recorder::kConnect || kind == Recorder::kRead) << "kind " << kind;
    }

    // Repeated calls on a record that is already unlinked and closed must do nothing; the
    // shared_ptr keeps it allocated for them.
    ClientRemove(*record);
    ClientRemove(*record);
    ClientClose(*record);
    EXPECT_FALSE(g_ClientList.Contains(id));
  }
}

TEST_F(TcpServerTest, ConnectionMayRemoveItselfFromItsReadCallback) {
  // Runs on the connection's own thread, where ClientClose is forbidden, so ClientRemove must not
  // wait there for the thread to end.
  recorder_.after_read = [](TcpClient* client) { ClientRemove(*client); };
  ASSERT_NO_FATAL_FAILURE(Start());
  Peer peer;
  ClientId id = ConnectRegistered(&peer);
  ASSERT_TRUE(peer.SendAll("bye"));
  EXPECT_TRUE(peer.ReadUntilClosed());
  // No polling here: the record has to be unlinked before the peer can see the connection end.
  EXPECT_FALSE(g_ClientList.Contains(id));
  EXPECT_EQ(recorder_.KindsOf(id), (std::vector<Recorder::Kind>{Recorder::kConnect, Recorder::kRead}));
}

// A callback that blocks past the stop's wait: the stop gives up on that
// thread, which later ends on its own; the socket is closed only then.
TEST_F(TcpServerTest, StopLeavesABlockedCallbackBehindSafely) {
  std::mutex mutex;
  std::condition_variable cv;
  bool entered = false, release = false;
  recorder_.after_read = [&](TcpClient*) {
    std::unique_lock<std::mutex> lock(mutex);
    entered = true;
    cv.notify_all();
    cv.wait_for(lock, kGenerous, [&] { return release; });
  };
  ASSERT_NO_FATAL_FAILURE(Start());
  Peer peer;
  ClientId id = ConnectRegistered(&peer);
  std::shared_ptr<TcpClient> record = g_ClientList.Find(id);
  ASSERT_NE(record, nullptr);
  ASSERT_TRUE(peer.SendAll("x"));
  {
    std::unique_lock<std::mutex> lock(mutex);
    // The stop may begin only when the callback is known to be blocked; otherwise the thread could
    // see the quit signal first and end normally.
    ASSERT_TRUE(cv.wait_for(lock, kGenerous, [&] { return entered; }));
  }

  recorder_.BeginStop();
  ServerStop(server_);
  EXPECT_FALSE(g_ClientList.Contains(id));
  EXPECT_TRUE(peer.ReadUntilClosed()) << "the stop shuts the connection down at once";
  {
    std::lock_guard<std::mutex> lock(record->socketMutex);
    // With socket invalid, sends fail at once, while the handle lives on in deferredClose until
    // the thread itself closes it.
    EXPECT_EQ(record->socket, kInvalidSocket);
    EXPECT_NE(record->deferredClose, kInvalidSocket) << "closed under a running thread";
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
    cv.notify_all();
  }
  // The thread's reference goes once it has ended.
  EXPECT_TRUE(Eventually([&] { return record.use_count() == 1; }));
  {
    std::lock_guard<std::mutex> lock(record->socketMutex);
    EXPECT_EQ(record->deferredClose, kInvalidSocket);
    EXPECT_FALSE(record->threadRunning);
  }
  // The blocked callback began before BeginStop and is not counted; after its release the thread
  // must end without reporting a close.
  for (const auto& e : recorder_.events()) EXPECT_FALSE(e.during_stop) << "callback for " << e.id;
}

}  // namespace
}  // namespace keyferry

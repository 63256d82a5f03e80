// TcpServer on real sockets: loopback peers, and a peer with a public source
// address from a network namespace joined to the host by a veth pair.
#include "server/tcp_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <thread>
#include <vector>

namespace keyferry {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kLoopback = 0x7f000001;
constexpr auto kGenerous = 20s;

// Polls a condition that no callback announces (list membership, say).
template <typename Predicate>
bool Eventually(Predicate predicate, std::chrono::milliseconds timeout = kGenerous) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// What the callbacks saw, in the order they ran.
class Recorder {
 public:
  enum Kind { kConnect, kRead, kClose, kError };
  struct Event {
    Kind kind;
    ClientId id;
    int code;
    bool during_stop;  // ran after the test began a stop
  };

  void Add(Kind kind, TcpClient* client, int code = 0, const std::uint8_t* bytes = nullptr,
           std::size_t count = 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back({kind, client->id, code, stopping_});
    if (kind == kConnect) peers_[client->id] = {client->address, client->port};
    if (kind == kRead) {
      ++reads_[client->id];
      received_[client->id].append(reinterpret_cast<const char*>(bytes), count);
      if (count > largest_read_) largest_read_ = count;
    }
    cv_.notify_all();
  }

  // Waits until `predicate` holds over the events; false on time-out.
  bool WaitFor(const std::function<bool(const std::vector<Event>&)>& predicate) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kGenerous, [&] { return predicate(events_); });
  }
  bool WaitForReceived(ClientId id, std::size_t bytes) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kGenerous, [&] { return received_[id].size() >= bytes; });
  }
  bool WaitForReads(ClientId id, std::size_t reads) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kGenerous, [&] { return reads_[id] >= reads; });
  }
  std::size_t Reads(ClientId id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return reads_[id];
  }
  std::size_t ReceivedSize(ClientId id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_[id].size();
  }
  // The id of the n-th connection (from 0), waiting for it.
  ClientId ConnectedId(std::size_t n) {
    ClientId id = 0;
    WaitFor([&](const std::vector<Event>& events) {
      std::size_t seen = 0;
      for (const Event& e : events) {
        if (e.kind == kConnect && seen++ == n) {
          id = e.id;
          return true;
        }
      }
      return false;
    });
    return id;
  }

  std::vector<Event> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::vector<Kind> KindsOf(ClientId id) {
    std::vector<Kind> kinds;
    for (const Event& e : events()) {
      if (e.id == id) kinds.push_back(e.kind);
    }
    return kinds;
  }
  std::string Received(ClientId id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_[id];
  }
  std::pair<std::string, std::uint32_t> Peer(ClientId id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return peers_[id];
  }
  std::size_t largest_read() {
    std::lock_guard<std::mutex> lock(mutex_);
    return largest_read_;
  }
  void BeginStop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }

  // Runs on the connection thread after a read is recorded.
  std::function<void(TcpClient*)> after_read;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  std::map<ClientId, std::string> received_;
  std::map<ClientId, std::size_t> reads_;
  std::map<ClientId, std::pair<std::string, std::uint32_t>> peers_;
  std::size_t largest_read_ = 0;
  bool stopping_ = false;
};

void Wire(TcpServer& server, Recorder& recorder) {
  server.userData = &recorder;
  server.OnClientConnect = [](void* user, TcpClient* client) {
    static_cast<Recorder*>(user)->Add(Recorder::kConnect, client);
  };
  server.OnClientRead = [](void* user, TcpClient* client, const std::uint8_t* bytes,
                           std::size_t count) {
    auto* recorder = static_cast<Recorder*>(user);
    recorder->Add(Recorder::kRead, client, 0, bytes, count);
    if (recorder->after_read) recorder->after_read(client);
  };
  server.OnClientClose = [](void* user, TcpClient* client) {
    static_cast<Recorder*>(user)->Add(Recorder::kClose, client);
  };
  server.OnClientError = [](void* user, TcpClient* client, int code) {
    static_cast<Recorder*>(user)->Add(Recorder::kError, client, code);
  };
  server.OnServerError = [](void*, TcpServer*, int code) {
    ADD_FAILURE() << "listener failed: " << SocketErrorText(code);
  };
}

// A scanner's end of a connection.
class Peer {
 public:
  Peer() = default;
  explicit Peer(SocketHandle s) : s_(s) {}
  Peer(Peer&& other) noexcept : s_(std::exchange(other.s_, kInvalidSocket)) {}
  Peer& operator=(Peer&& other) noexcept {
    if (this != &other) {
      Close();
      s_ = std::exchange(other.s_, kInvalidSocket);
    }
    return *this;
  }
  ~Peer() { Close(); }

  static Peer Connect(std::uint16_t port) {
    int error = 0;
    SocketHandle s = ConnectTcp4(kLoopback, port, &error);
    EXPECT_NE(s, kInvalidSocket) << SocketErrorText(error);
    return Peer(s);
  }

  SocketHandle handle() const { return s_; }
  bool ok() const { return s_ != kInvalidSocket; }

  // Switches to non-blocking and sends numbered bytes until TCP holds the
  // peer back (the server has stopped reading); `sent` collects them.
  void SendUntilHeldBack(std::string* sent) {
    int error = 0;
    ASSERT_TRUE(SetNonBlocking(s_, &error)) << SocketErrorText(error);
    std::string chunk(4096, 0);
    for (;;) {
      for (std::size_t i = 0; i < chunk.size(); ++i) {
        chunk[i] = static_cast<char>((sent->size() + i) % 251);
      }
      long n = Send(s_, chunk.data(), chunk.size(), &error);
      if (n < 0) {
        ASSERT_TRUE(IsWouldBlock(error)) << SocketErrorText(error);
        return;
      }
      sent->append(chunk, 0, static_cast<std::size_t>(n));
    }
  }

  bool SendAll(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      int error = 0;
      long n = Send(s_, bytes.data() + sent, bytes.size() - sent, &error);
      if (n < 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Reads until the server closes the connection (true) or time runs out;
  // `bytes` collects what came before the close.
  bool ReadUntilClosed(std::string* bytes = nullptr) {
    auto deadline = std::chrono::steady_clock::now() + kGenerous;
    WakeSignal never;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      int error = 0;
      if (WaitReadable(s_, never, static_cast<int>(left.count()), &error) !=
          WaitResult::kReadable) {
        return false;
      }
      char buffer[512];
      long n = Receive(s_, buffer, sizeof buffer, &error);
      if (n == 0 || (n < 0 && error == ECONNRESET)) return true;
      if (n < 0) return false;
      if (bytes != nullptr) bytes->append(buffer, static_cast<std::size_t>(n));
    }
  }

  // Ends the connection with a reset instead of an orderly close.
  void Reset() {
    linger hard{1, 0};
    setsockopt(static_cast<int>(s_), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    Close();
  }

  void Close() {
    if (s_ != kInvalidSocket) CloseSocket(s_);
    s_ = kInvalidSocket;
  }

 private:
  SocketHandle s_ = kInvalidSocket;
};

class TcpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Wire(server_, recorder_);
    server_.port = 0;
  }
  void TearDown() override { ServerStop(server_); }

  void Start() {
    ASSERT_EQ(ServerStart(server_), 1) << SocketErrorText(server_.lastError);
    ASSERT_NE(server_.boundPort, 0);
  }
  Peer Connect() { return Peer::Connect(server_.boundPort); }
  // Connects and waits until the server has registered the connection.
  ClientId ConnectRegistered(Peer* peer) {
    *peer = Connect();
    ClientId id = recorder_.ConnectedId(connections_++);
    EXPECT_NE(id, 0u) << "no OnClientConnect";
    EXPECT_TRUE(Eventually([&] { return g_ClientList.Contains(id); })) << "client " << id;
    return id;
  }

  Recorder recorder_;  // outlives the server's threads
  TcpServer server_;
  std::size_t connections_ = 0;
};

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
  EXPECT_EQ(recorder_.events().size(), 2u);
}

TEST_F(TcpServerTest, ReadsDeliverEveryByteInOrderInPiecesOfAtMost1024) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Peer peer;
  ClientId id = ConnectRegistered(&peer);

  std::string sent;
  for (std::size_t chunk : {1u, 2u, 1023u, 1024u, 1025u, 4096u, 65536u, 7u}) {
    std::string piece;
    for (std::size_t i = 0; i < chunk; ++i) {
      piece.push_back(static_cast<char>((sent.size() + i) * 7 + (sent.size() + i) / 251));
    }
    ASSERT_TRUE(peer.SendAll(piece));
    sent += piece;
  }
  ASSERT_TRUE(recorder_.WaitForReceived(id, sent.size()));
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
  ASSERT_TRUE(recorder_.WaitForReceived(id_b, 12));
  EXPECT_EQ(recorder_.Received(id_b), "from b again");

  // The acknowledgement path: look the record up, send on it.
  std::shared_ptr<TcpClient> record = g_ClientList.Find(id_b);
  ASSERT_NE(record, nullptr);
  int error = 0;
  EXPECT_EQ(ClientSend(*record, "1", 1, &error), 1) << SocketErrorText(error);
  char ack = 0;
  WakeSignal never;
  ASSERT_EQ(WaitReadable(b.handle(), never, 20000, &error), WaitResult::kReadable);
  EXPECT_EQ(Receive(b.handle(), &ack, 1, &error), 1);
  EXPECT_EQ(ack, '1');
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
  ASSERT_EQ(recorder_.KindsOf(id),
            (std::vector<Recorder::Kind>{Recorder::kConnect, Recorder::kError, Recorder::kClose}));
  EXPECT_EQ(events[1].code, ECONNRESET) << SocketErrorText(events[1].code);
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
  ASSERT_TRUE(Eventually([&] {
    for (ClientId id : ids) {
      if (!g_ClientList.Contains(id)) return false;
    }
    return true;
  }));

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
  EXPECT_EQ(recorder_.events().size(), static_cast<std::size_t>(kConnections));
}

// Scanners reconnecting together after an access point restarts: every
// connect of the burst is taken at once, none has its SYN dropped and
// retried a second later.
TEST_F(TcpServerTest, BurstOfSimultaneousConnectsIsAllAcceptedWithoutRetries) {
  ASSERT_NO_FATAL_FAILURE(Start());
  constexpr int kBurst = 200;
  {
    // Linux reports a listener's backlog as its tcpi_sacked.
    std::lock_guard<std::mutex> lock(server_.listenMutex);
    tcp_info listener{};
    socklen_t size = sizeof listener;
    ASSERT_EQ(getsockopt(static_cast<int>(server_.listenSocket), IPPROTO_TCP, TCP_INFO, &listener,
                         &size),
              0);
    EXPECT_GE(listener.tcpi_sacked, static_cast<unsigned>(kBurst)) << "listen backlog";
  }

  std::vector<Peer> peers;
  std::vector<pollfd> waits;
  for (int i = 0; i < kBurst; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    peers.emplace_back(fd);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(server_.boundPort);
    to.sin_addr.s_addr = htonl(kLoopback);
    int rc = connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    ASSERT_TRUE(rc == 0 || errno == EINPROGRESS) << SocketErrorText(errno);
    waits.push_back({fd, POLLOUT, 0});
  }
  auto deadline = std::chrono::steady_clock::now() + kGenerous;
  for (pollfd& w : waits) {
    while (w.revents == 0 && std::chrono::steady_clock::now() < deadline) poll(&w, 1, 100);
    int error = -1;
    socklen_t size = sizeof error;
    getsockopt(w.fd, SOL_SOCKET, SO_ERROR, &error, &size);
    EXPECT_EQ(error, 0) << SocketErrorText(error);
  }
  ClientId last = recorder_.ConnectedId(kBurst - 1);
  EXPECT_NE(last, 0u) << "not every connect was accepted";
  for (std::size_t i = 0; i < peers.size(); ++i) {
    tcp_info peer{};
    socklen_t size = sizeof peer;
    ASSERT_EQ(getsockopt(static_cast<int>(peers[i].handle()), IPPROTO_TCP, TCP_INFO, &peer, &size), 0);
    EXPECT_EQ(peer.tcpi_total_retrans, 0u) << "peer " << i << " had to send its SYN again";
  }
}

// With a bound of pending reads the connection reads no further until the
// owner takes one: the peer is held back by TCP, and each read taken lets
// one more in, every byte in order.
TEST_F(TcpServerTest, ConnectionReadsNoFurtherWhileItsPendingReadsAreAtTheBound) {
  constexpr std::size_t kBound = 3;
  server_.maxPendingReads = kBound;
  ASSERT_NO_FATAL_FAILURE(Start());
  Peer peer;
  ClientId id = ConnectRegistered(&peer);
  std::shared_ptr<TcpClient> record = g_ClientList.Find(id);
  ASSERT_NE(record, nullptr);
  // A small send buffer keeps what TCP holds, and so the test, short.
  int small = 32 * 1024;
  setsockopt(static_cast<int>(peer.handle()), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);

  std::string sent;
  ASSERT_NO_FATAL_FAILURE(peer.SendUntilHeldBack(&sent));
  ASSERT_TRUE(recorder_.WaitForReads(id, kBound));
  EXPECT_EQ(recorder_.Reads(id), kBound) << "read past the bound";
  EXPECT_EQ(ClientPendingReads(*record), kBound);
  EXPECT_LT(recorder_.ReceivedSize(id), sent.size());

  std::size_t taken = 0;
  while (recorder_.ReceivedSize(id) < sent.size()) {
    const std::size_t reads = recorder_.Reads(id);
    ClientReadTaken(*record);
    ++taken;
    ASSERT_TRUE(recorder_.WaitForReads(id, reads + 1)) << "no read after a read was taken";
    ASSERT_EQ(recorder_.Reads(id), taken + kBound);
    ASSERT_EQ(ClientPendingReads(*record), kBound);
  }
  EXPECT_TRUE(recorder_.Received(id) == sent) << "bytes changed or reordered";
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
    std::lock_guard<std::mutex> lock(records[i]->socketMutex);
    EXPECT_FALSE(records[i]->threadRunning) << "connection " << i << " was left behind";
  }
  for (Peer& peer : peers) EXPECT_TRUE(peer.ReadUntilClosed());
  for (const auto& e : recorder_.events()) EXPECT_FALSE(e.during_stop) << "callback for " << e.id;
}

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
  EXPECT_EQ(ServerStart(server_), -3);
  EXPECT_EQ(server_.lastError, EADDRINUSE) << SocketErrorText(server_.lastError);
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
  ASSERT_TRUE(peer.ok());
  peer.SendAll("\x05\x26" "abc");  // may fail once the close has arrived
  std::string answer;
  EXPECT_TRUE(peer.ReadUntilClosed(&answer));
  EXPECT_EQ(answer, "");
  EXPECT_TRUE(recorder_.events().empty());
  EXPECT_EQ(g_ClientList.size(), before);
}

// Both ways the owner ends a connection from another thread while its peer
// keeps sending.
TEST_F(TcpServerTest, CloseOrRemoveFromAnotherThreadWhileThePeerSends) {
  for (bool remove : {false, true}) {
    SCOPED_TRACE(remove ? "ClientRemove" : "ClientClose then ClientRemove");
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
    std::size_t delivered = recorder_.Received(id).size();
    int error = -1;
    EXPECT_EQ(ClientSend(*record, "1", 1, &error), -1);
    EXPECT_EQ(error, 0);

    sender.join();
    EXPECT_TRUE(sender_failed.load()) << "the peer never saw its connection end";
    EXPECT_EQ(recorder_.Received(id).size(), delivered) << "read after the connection ended";
    for (Recorder::Kind kind : recorder_.KindsOf(id)) {
      EXPECT_TRUE(kind == Recorder::kConnect || kind == Recorder::kRead) << "kind " << kind;
    }

    ClientRemove(*record);
    ClientRemove(*record);
    ClientClose(*record);
    EXPECT_FALSE(g_ClientList.Contains(id));
  }
}

TEST_F(TcpServerTest, ConnectionMayRemoveItselfFromItsReadCallback) {
  recorder_.after_read = [](TcpClient* client) { ClientRemove(*client); };
  ASSERT_NO_FATAL_FAILURE(Start());
  Peer peer;
  ClientId id = ConnectRegistered(&peer);
  ASSERT_TRUE(peer.SendAll("bye"));
  EXPECT_TRUE(peer.ReadUntilClosed());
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
    ASSERT_TRUE(cv.wait_for(lock, kGenerous, [&] { return entered; }));
  }

  recorder_.BeginStop();
  ServerStop(server_);
  EXPECT_FALSE(g_ClientList.Contains(id));
  EXPECT_TRUE(peer.ReadUntilClosed()) << "the stop shuts the connection down at once";
  {
    std::lock_guard<std::mutex> lock(record->socketMutex);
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
  for (const auto& e : recorder_.events()) EXPECT_FALSE(e.during_stop) << "callback for " << e.id;
}

// A peer with a public source address, which only a real second network can
// give: a namespace holding one end of a veth pair, the host the other.
class VethNamespace {
 public:
  VethNamespace() {
    int pid = static_cast<int>(getpid());
    name_ = "kf-tcp-" + std::to_string(pid);
    host_if_ = "kfh" + std::to_string(pid);
    peer_if_ = "kfp" + std::to_string(pid);
    // A /30 of its own inside 203.0.113.0/24 (documentation range, never
    // routed beyond this pair), so concurrent test processes do not clash.
    int base = 4 * (pid % 64);
    host_address_ = "203.0.113." + std::to_string(base + 1);
    peer_address_ = "203.0.113." + std::to_string(base + 2);
  }
  ~VethNamespace() {
    // Deleting the namespace deletes the veth end inside it, and with it the
    // pair; the link delete covers a failure half-way through creation.
    Run("ip netns del " + name_);
    Run("ip link del " + host_if_);
  }

  // Empty on success, else why the namespace cannot be had.
  std::string Create() {
    if (geteuid() != 0) return "needs root to create a network namespace";
    if (std::system("command -v ip >/dev/null 2>&1") != 0) return "the ip tool (iproute2) is missing";
    const std::string steps[] = {
        "ip netns add " + name_,
        "ip link add " + host_if_ + " type veth peer name " + peer_if_ + " netns " + name_,
        "ip addr add " + host_address_ + "/30 dev " + host_if_,
        "ip link set " + host_if_ + " up",
        "ip -n " + name_ + " addr add " + peer_address_ + "/30 dev " + peer_if_,
        "ip -n " + name_ + " link set " + peer_if_ + " up",
        "ip -n " + name_ + " link set lo up",
    };
    for (const std::string& step : steps) {
      if (!Run(step)) return "\"" + step + "\" failed (no network namespaces here?)";
    }
    return "";
  }

  // Connects from inside the namespace. setns changes only the calling
  // thread's namespace, so a short-lived thread does it; the socket keeps
  // its namespace wherever it is used afterwards.
  SocketHandle ConnectToHost(std::uint16_t port, int* error) {
    SocketHandle s = kInvalidSocket;
    std::thread inside([&] {
      int fd = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
        *error = errno;
        if (fd >= 0) close(fd);
        return;
      }
      close(fd);
      std::uint32_t host = 0;
      ParseIpv4(host_address_, &host);
      s = ConnectTcp4(host, port, error);
    });
    inside.join();
    return s;
  }

  const std::string& peer_address() const { return peer_address_; }

 private:
  static bool Run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
  }

  std::string name_, host_if_, peer_if_, host_address_, peer_address_;
};

TEST_F(TcpServerTest, PublicPeerIsRefusedByDefaultAndAcceptedWhenItsNetworkIsAllowed) {
  VethNamespace ns;
  std::string why = ns.Create();
  if (!why.empty()) GTEST_SKIP() << why;

  struct Case {
    const char* allowed;  // added to the default filter; null: default only
    bool accepted;
  };
  const Case cases[] = {{nullptr, false}, {"203.0.113.0/24", true}};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    ServerStop(server_);
    server_.allowedPeers = AddressFilter::LocalNetworks();
    if (cases[i].allowed != nullptr) {
      std::string error;
      ASSERT_TRUE(server_.allowedPeers.Add(cases[i].allowed, &error)) << error;
    }
    std::size_t events_before = recorder_.events().size();
    ASSERT_NO_FATAL_FAILURE(Start());

    int error = 0;
    Peer peer(ns.ConnectToHost(server_.boundPort, &error));
    ASSERT_TRUE(peer.ok()) << SocketErrorText(error);
    ASSERT_TRUE(peer.SendAll("\x05\x26" "abc") || !cases[i].accepted);
    if (!cases[i].accepted) {
      std::string answer;
      EXPECT_TRUE(peer.ReadUntilClosed(&answer));
      EXPECT_EQ(answer, "");
      EXPECT_EQ(recorder_.events().size(), events_before) << "a refused peer reached a callback";
      continue;
    }
    ClientId id = recorder_.ConnectedId(connections_++);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(recorder_.Peer(id).first, ns.peer_address());
    ASSERT_TRUE(recorder_.WaitForReceived(id, 5));
    EXPECT_EQ(recorder_.Received(id), "\x05\x26" "abc");
  }
}

}  // namespace
}  // namespace keyferry

// The shared pieces of the TcpServer tests (tcp_server_test.cpp, and the
// POSIX-only ones in tcp_server_posix_test.cpp): callbacks that record what
// they saw, a scanner's end of a connection, and the fixture.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/platform_testing.h"
#include "common/socket.h"
#include "server/tcp_server.h"

namespace keyferry::tcp_testing {

using namespace std::chrono_literals;

inline constexpr std::uint32_t kLoopback = 0x7f000001;
// An upper bound and not a delay: the waits below return as soon as their condition holds, so the
// full 20 seconds pass only when a wait fails.
inline constexpr auto kGenerous = 20s;

// Polls a condition that no callback announces (list membership, say).
template <typename Predicate>
bool Eventually(Predicate predicate, std::chrono::milliseconds timeout = kGenerous) {
  // The steady clock keeps a change of the system time from stretching or cutting the wait. The
  // predicate is tried before the deadline is looked at, so it runs at least once, and once more
  // after the last sleep. It is called with no lock held, so it may take locks of its own.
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

  // Called from the server's callbacks, while the test thread waits or reads through the methods
  // below. One lock covers the event and the per-client maps, so a waiter that sees a kRead event
  // also sees its bytes. The bytes are copied into received_, and `bytes` and `count` matter for
  // kRead alone.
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
    // The predicate runs with mutex_ held. It must look at the events it is given and not call
    // back into this recorder, because the mutex is not recursive and the thread would block on
    // itself.
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kGenerous, [&] { return predicate(events_); });
  }
  bool WaitForReceived(ClientId id, std::size_t bytes) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Counts bytes over all reads of the client, since TCP may split or join what the peer sent.
    // Looking up an id not seen yet adds an empty entry, so waiting may begin before the client's
    // first read.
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
    // Stays 0 if the wait times out, and ConnectRegistered takes 0 to mean that no connection was
    // reported.
    ClientId id = 0;
    WaitFor([&](const std::vector<Event>& events) {
      std::size_t seen = 0;
      for (const Event& e : events) {
        // The kind is tested first, so `seen` moves on connects alone. With n = 1 and the events
        // connect 5, read 5, connect 6, the result is 6. The count restarts at each wake-up
        // because the whole event list is scanned again.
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
    // Works on the copy that events() returns. Taking mutex_ here as well would deadlock inside
    // events().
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
  // Marks events added from now on; those already recorded keep during_stop false. Call it before
  // the stop itself, or callbacks run by the stop may be recorded as earlier ones.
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

// Connects the callbacks to the recorder through a plain pointer in userData, so the recorder must
// stay alive as long as the server can call back. A listener error has no client to be recorded
// under and fails the running test directly.
inline void Wire(TcpServer& server, Recorder& recorder) {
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
  // The source is left with kInvalidSocket, so exactly one of the two objects closes the handle.
  // Declaring the moves also rules out copies, which would close it twice.
  Peer(Peer&& other) noexcept : s_(std::exchange(other.s_, kInvalidSocket)) {}
  Peer& operator=(Peer&& other) noexcept {
    if (this != &other) {
      Close();
      s_ = std::exchange(other.s_, kInvalidSocket);
    }
    return *this;
  }
  ~Peer() { Close(); }

  // A failed connect is reported as a non-fatal failure and still returns a Peer, one whose ok()
  // is false.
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
    // The socket stays non-blocking afterwards, so a later SendAll on this peer returns false when
    // the send buffer is full.
    ASSERT_TRUE(SetNonBlocking(s_, &error)) << SocketErrorText(error);
    std::string chunk(4096, 0);
    for (;;) {
      for (std::size_t i = 0; i < chunk.size(); ++i) {
        // Each byte's value depends on its offset in the whole stream, not in the chunk. If a
        // first send takes 1000 of 4096 bytes, the next chunk starts with 1000 % 251 = 247, which
        // continues the pattern, so lost or repeated data shows up.
        chunk[i] = static_cast<char>((sent->size() + i) % 251);
      }
      long n = Send(s_, chunk.data(), chunk.size(), &error);
      if (n < 0) {
        ASSERT_TRUE(IsWouldBlock(error)) << SocketErrorText(error);
        return;
      }
      // A send may take part of the chunk; the part that was accepted is recorded and the rest is
      // built anew in the next round.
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
      // The time left is worked out anew each round, so a server that keeps sending small pieces
      // cannot extend the wait past the one deadline.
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
      // An orderly close reads as 0 bytes, and a reset counts as closed too. Other receive errors
      // return false.
      if (n == 0 || (n < 0 && error == testing::PlatformSocketErrors().connection_reset)) return true;
      if (n < 0) return false;
      if (bytes != nullptr) bytes->append(buffer, static_cast<std::size_t>(n));
    }
  }

  // Ends the connection with a reset instead of an orderly close.
  void Reset() {
    // The option must be set while the handle is still open; the Close that follows then sends the
    // reset.
    testing::ResetOnClose(s_);
    Close();
  }

  void Close() {
    if (s_ != kInvalidSocket) CloseSocket(s_);
    // Forgetting the handle makes a second Close, or the destructor after it, do nothing.
    s_ = kInvalidSocket;
  }

 private:
  SocketHandle s_ = kInvalidSocket;
};

class TcpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Wire(server_, recorder_);
    // Port 0 lets the system pick a free port, so tests do not collide; Start checks that the real
    // one is in boundPort, which Connect uses.
    server_.port = 0;
  }
  // Runs even when a fatal assertion ended the test body early, so the server is stopped before
  // the members are destroyed.
  void TearDown() override { ServerStop(server_); }

  void Start() {
    ASSERT_EQ(ServerStart(server_), 1) << SocketErrorText(server_.lastError);
    ASSERT_NE(server_.boundPort, 0);
  }
  Peer Connect() { return Peer::Connect(server_.boundPort); }
  // Connects and waits until the server has registered the connection.
  ClientId ConnectRegistered(Peer* peer) {
    *peer = Connect();
    // The n-th call takes the n-th connect event. connections_ counts calls of this method alone,
    // so a plain Connect() made earlier in the same test would shift the match.
    ClientId id = recorder_.ConnectedId(connections_++);
    EXPECT_NE(id, 0u) << "no OnClientConnect";
    // The connect callback alone is not taken as proof that the client is in the list, so
    // membership is polled for separately.
    EXPECT_TRUE(Eventually([&] { return g_ClientList.Contains(id); })) << "client " << id;
    return id;
  }

  Recorder recorder_;  // outlives the server's threads
  TcpServer server_;
  std::size_t connections_ = 0;
};

}  // namespace keyferry::tcp_testing

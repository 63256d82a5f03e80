// The server's window thread and program shell against real sockets on
// loopback, with a recording injector in place of the keyboard.
#include "server/server_app.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/platform_testing.h"
#include "server/recording_injector.h"

namespace keyferry {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Each test gets its own per-user place for the exit event (where the
// platform keeps it in the user's runtime directory).
class RuntimeDir {
 public:
  RuntimeDir() : dir_("kf-app-test"), env_("XDG_RUNTIME_DIR", dir_.path()) {}

 private:
  testing::TempDir dir_;
  testing::ScopedEnv env_;
};

// A scanner's side of one connection.
class Scanner {
 public:
  explicit Scanner(std::uint16_t port) {
    int error = 0;
    socket_ = ConnectTcp4(0x7F000001, port, &error);
    EXPECT_NE(socket_, kInvalidSocket) << SocketErrorText(error);
  }
  ~Scanner() { Close(); }
  void Close() {
    if (socket_ != kInvalidSocket) CloseSocket(socket_);
    socket_ = kInvalidSocket;
  }
  void Write(const Bytes& bytes) {
    int error = 0;
    ASSERT_EQ(Send(socket_, bytes.data(), bytes.size(), &error), static_cast<long>(bytes.size()));
  }
  // The receipts that come within `wait`.
  std::string Receipts(std::size_t expected, std::chrono::milliseconds wait = 5s) {
    std::string got;
    WakeSignal never;
    auto until = std::chrono::steady_clock::now() + wait;
    while (got.size() < expected && std::chrono::steady_clock::now() < until) {
      int error = 0;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (WaitReadable(socket_, never, static_cast<int>(left.count()) + 1, &error) != WaitResult::kReadable) break;
      char buf[64];
      long n = Receive(socket_, buf, sizeof buf, &error);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }
  // Whatever else arrives within `wait` (to show that nothing more does).
  std::string More(std::chrono::milliseconds wait) { return Receipts(1000, wait); }
  // Whether the connection stays open, with nothing to read, for `wait`.
  bool QuietFor(std::chrono::milliseconds wait) {
    WakeSignal never;
    int error = 0;
    return WaitReadable(socket_, never, static_cast<int>(wait.count()), &error) ==
           WaitResult::kTimeout;
  }

 private:
  SocketHandle socket_ = kInvalidSocket;
};

// A running dialog on a free port; Stop() ends it as the exit event does,
// after which the injector and status text may be read.
class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override { StartServer(keys_); }
  // `onConnect` is plugged into the listener (the dialog itself plugs none).
  void StartServer(KeyInjector& keys, void (*onConnect)(void*, TcpClient*) = nullptr) {
    ExitEventHolder::CreateResult result;
    std::string error;
    exitEvent_ = ExitEventHolder::Create(&result, &error);
    ASSERT_TRUE(exitEvent_) << error;
    options_.port = 0;
    dlg_ = std::make_unique<CKeyferryServerDlg>(keys, *exitEvent_, options_, nullptr);
    dlg_->server().OnClientConnect = onConnect;
    ASSERT_TRUE(dlg_->OnInitDialog(&error)) << error;
    port_ = dlg_->server().boundPort;
    window_ = std::thread([this] { dlg_->DoModal(); });
  }
  void TearDown() override { Stop(); }
  void Stop() {
    if (!window_.joinable()) return;
    exitEvent_->Set();
    window_.join();
  }

  RuntimeDir runtimeDir_;
  RecordingInjector keys_;
  ServerOptions options_;
  std::unique_ptr<ExitEventHolder> exitEvent_;
  std::unique_ptr<CKeyferryServerDlg> dlg_;
  std::thread window_;
  std::uint16_t port_ = 0;
};

const char kAbc[] = "down 0x41, up 0x41, down 0x42, up 0x42, down 0x43, up 0x43";

TEST_F(ServerFixture, TypesAndAcknowledgesTheWorkedExample) {
  Scanner scanner(port_);
  scanner.Write({0x05, 0x26, 'a', 'b', 'c'});
  EXPECT_EQ(scanner.Receipts(1), "1");
  Stop();
  EXPECT_EQ(keys_.Events(), kAbc);
  EXPECT_EQ(dlg_->statusText(), "5,5,38,abc");
}

TEST_F(ServerFixture, RejectedFrameIsAcknowledgedButNotTyped) {
  Scanner scanner(port_);
  scanner.Write({0x05, 0x27, 'a', 'b', 'c'});
  EXPECT_EQ(scanner.Receipts(1), "1");
  Stop();
  EXPECT_EQ(keys_.Events(), "");
  EXPECT_EQ(dlg_->statusText(), "5,5,39,abc");
}

TEST_F(ServerFixture, TwoFramesInOneWriteAreTwoScans) {
  Scanner scanner(port_);
  scanner.Write({0x05, 0x26, 'a', 'b', 'c', 0x03, '1', '1'});
  EXPECT_EQ(scanner.Receipts(2), "11");
  EXPECT_EQ(scanner.More(100ms), "");
  Stop();
  EXPECT_EQ(keys_.Events(), std::string(kAbc) + ", down 0x31, up 0x31");
}

TEST_F(ServerFixture, FrameSplitOverWritesIsOneScanWithOneReceipt) {
  Scanner scanner(port_);
  scanner.Write({0x05, 0x26, 'a'});
  std::this_thread::sleep_for(100ms);  // lets the first piece arrive as a read of its own
  scanner.Write({'b', 'c'});
  EXPECT_EQ(scanner.Receipts(1), "1");
  EXPECT_EQ(scanner.More(100ms), "");
  Stop();
  EXPECT_EQ(keys_.Events(), kAbc);
}

TEST_F(ServerFixture, IncompleteFrameTimesOutWithOneReceipt) {
  Scanner scanner(port_);
  scanner.Write({0x05, 0x26, 'a'});
  EXPECT_EQ(scanner.Receipts(1), "1");  // after the time-out
  EXPECT_EQ(scanner.More(200ms), "");
  // The connection goes on with the next frame.
  scanner.Write({0x05, 0x26, 'a', 'b', 'c'});
  EXPECT_EQ(scanner.Receipts(1), "1");
  Stop();
  EXPECT_EQ(keys_.Events(), kAbc);
}

TEST_F(ServerFixture, ByteThatCannotStartAFrameRejectsTheRestOfTheRead) {
  Scanner scanner(port_);
  scanner.Write({0x90, 0x05, 0x26, 'a', 'b', 'c'});
  EXPECT_EQ(scanner.Receipts(1), "1");
  EXPECT_EQ(scanner.More(100ms), "");
  Stop();
  EXPECT_EQ(keys_.Events(), "");
  EXPECT_EQ(dlg_->statusText(), "-112,6,5,&abc");
}

TEST_F(ServerFixture, FramesOfTwoConnectionsAreTypedWholeAndInOrder) {
  Scanner first(port_), second(port_);
  for (int i = 0; i < 20; ++i) {
    first.Write(EncodeScanFrame("aaaa"));
    second.Write(EncodeScanFrame("bbbb"));
  }
  EXPECT_EQ(first.Receipts(20), std::string(20, '1'));
  EXPECT_EQ(second.Receipts(20), std::string(20, '1'));
  Stop();
  // Every frame's four letters come as one block.
  ASSERT_EQ(keys_.events.size(), 40u * 8);
  for (std::size_t frame = 0; frame < 40; ++frame) {
    const std::string& first_event = keys_.events[frame * 8];
    for (std::size_t k = 0; k < 8; k += 2) EXPECT_EQ(keys_.events[frame * 8 + k], first_event);
  }
}

// A dialog made by the test itself, with an exit event of its own.
class ServerDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    ExitEventHolder::CreateResult result;
    std::string error;
    exitEvent_ = ExitEventHolder::Create(&result, &error);
    ASSERT_TRUE(exitEvent_) << error;
  }

  RuntimeDir runtimeDir_;
  std::unique_ptr<ExitEventHolder> exitEvent_;
  RecordingInjector keys_;
};

TEST_F(ServerDialog, FrameOfAConnectionGoneMeanwhileIsTypedWithoutReceipt) {
  // Not started: this thread is its window thread.
  CKeyferryServerDlg dlg(keys_, *exitEvent_, ServerOptions(), nullptr);
  ClientId never_registered = 0xFFFFFFFFFFFFull;
  dlg.OnRecvPacket(MakeRecvPacket(EncodeScanFrame("abc").data(), 5), never_registered);
  EXPECT_EQ(keys_.Events(), kAbc);
  EXPECT_EQ(dlg.statusText(), "5,5,38,abc");
}

TEST_F(ServerFixture, NothingIsTypedOnceTheExitEventIsSet) {
  Stop();  // the window thread is ours now
  dlg_->OnRecvPacket(MakeRecvPacket(EncodeScanFrame("abc").data(), 5), 0xFFFFFFFFFFFFull);
  EXPECT_EQ(keys_.Events(), "");
}

TEST_F(ServerDialog, CharactersTheLayoutLacksAreAcknowledgedAndReported) {
  keys_.untypable = "b";
  CKeyferryServerDlg dlg(keys_, *exitEvent_, ServerOptions(), nullptr);
  ::testing::internal::CaptureStderr();
  dlg.OnRecvPacket(MakeRecvPacket(EncodeScanFrame("abcb").data(), 6), 0xFFFFFFFFFFFFull);
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(keys_.characters, "ac");
  EXPECT_EQ(dlg.statusText(),
            "6,6,-120,abcb [not typed: \"b\" (the keyboard layout in force has no key for it)]");
  EXPECT_EQ(errors,
            "KeyferryServer: a scan was not typed in full: not typed: \"b\" (the keyboard layout in "
            "force has no key for it)\n");
}

// The --verbose line: the frame's own status text, then what became of it.
TEST_F(ServerDialog, VerboseLineSaysWhatBecameOfTheFrame) {
  const struct {
    const char* name;
    Bytes frame;
    const char* line;
  } cases[] = {
      {"valid", {0x05, 0x26, 'a', 'b', 'c'}, "5,5,38,abc [typed]"},
      {"checksum", {0x05, 0x26, 'a', 'b', 'd'}, "5,5,38,abd [checksum mismatch, not typed]"},
      {"length", {0x06, 0x26, 'a', 'b', 'c'}, "6,5,38,abc [length mismatch, not typed]"},
      {"both wrong", {0x06, 0x27, 'a', 'b', 'c'}, "6,5,39,abc [length mismatch, not typed]"},
      {"untypable", {0x06, 0x88, 'a', 'b', 'c', 'b'},
       "6,6,-120,abcb [typed in part] [not typed: \"b\" (the keyboard layout in force has no key "
       "for it)]"},
      {"keyboard gone", {0x05, 0x26, 'a', 'b', 'c'},
       "5,5,38,abc [not typed] [the keyboard is gone; not acknowledged]"},
      {"in doubt", {0x05, 0x26, 'a', 'b', 'c'},
       "5,5,38,abc [typed, in doubt] [the keyboard layout changed while the scan before was "
       "typed; not acknowledged]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    keys_.untypable = std::string(c.name) == "untypable" ? "b" : "";
    keys_.failure = std::string(c.name) == "keyboard gone" ? "the X display :9 went away" : "";
    keys_.doubt = std::string(c.name) == "in doubt"
                      ? "the keyboard layout changed while the scan before was typed"
                      : "";
    std::FILE* status = std::tmpfile();
    ASSERT_NE(status, nullptr);
    CKeyferryServerDlg dlg(keys_, *exitEvent_, ServerOptions(), status);
    ::testing::internal::CaptureStderr();
    dlg.OnRecvPacket(MakeRecvPacket(c.frame.data(), c.frame.size()), 0xFFFFFFFFFFFFull);
    ::testing::internal::GetCapturedStderr();
    std::rewind(status);
    char line[512] = {};
    ASSERT_TRUE(std::fgets(line, sizeof line, status));
    EXPECT_EQ(std::string(line), std::string(c.line) + "\n");
    std::fclose(status);
  }
}

TEST_F(ServerFixture, LostKeyboardEndsTheServerWithItsReasonAndNoReceipt) {
  keys_.failure = "the X display :9 went away";
  Scanner scanner(port_);
  ::testing::internal::CaptureStderr();
  scanner.Write(EncodeScanFrame("x"));
  // The scanner keeps a scan that got no receipt and sends it again later.
  EXPECT_EQ(scanner.More(2s), "");
  window_.join();  // the dialog ended by itself
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(errors,
            "KeyferryServer: a scan could not be typed and was not acknowledged: the X display :9 "
            "went away\n");
  EXPECT_EQ(dlg_->failure(), "the X display :9 went away");
  EXPECT_TRUE(exitEvent_->IsSet());
}

// Keys that may have given other characters get no receipt, so that the
// scanner sends the scan again; the server goes on serving.
TEST_F(ServerFixture, AFrameInDoubtIsNotAcknowledgedAndTheServerGoesOn) {
  keys_.doubt = "the keyboard layout changed while the scan before was typed";
  Scanner scanner(port_);
  ::testing::internal::CaptureStderr();
  scanner.Write(EncodeScanFrame("x"));
  EXPECT_EQ(scanner.More(1s), "");
  EXPECT_FALSE(exitEvent_->IsSet());  // the dialog did not end by itself
  Stop();
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(errors,
            "KeyferryServer: a scan may have been typed wrong and was not acknowledged, so the "
            "scanner sends it again: the keyboard layout changed while the scan before was "
            "typed\n");
  EXPECT_EQ(dlg_->failure(), "");
}

TEST_F(ServerFixture, ExitEventEndsTheDialogAndClosesConnections) {
  Scanner scanner(port_);
  scanner.Write(EncodeScanFrame("x"));
  EXPECT_EQ(scanner.Receipts(1), "1");
  Stop();
  EXPECT_EQ(scanner.More(2s), "");  // the server closed the connection: no more bytes, no hang
  int error = 0;
  SocketHandle late = ConnectTcp4(0x7F000001, port_, &error);
  EXPECT_EQ(late, kInvalidSocket);  // nobody listens any more
  if (late != kInvalidSocket) CloseSocket(late);
}

// Where the process's end is to close the connections, the exit event
// ends the typing and the listener alone: a connection stays open, what it
// sends then is not typed, and no scanner gets in any more; the dialog's
// destructor stops the rest.
TEST_F(ServerDialog, StopLeftToTheProcessEndClosesTheListenerAndTypesNoMore) {
  std::string error;
  ServerOptions options;
  options.port = 0;
  auto dlg = std::make_unique<CKeyferryServerDlg>(keys_, *exitEvent_, options, nullptr);
  dlg->LeaveConnectionsToProcessEnd();
  ASSERT_TRUE(dlg->OnInitDialog(&error)) << error;
  const std::uint16_t port = dlg->server().boundPort;
  std::thread window([&] { dlg->DoModal(); });
  Scanner scanner(port);
  scanner.Write(EncodeScanFrame("x"));
  EXPECT_EQ(scanner.Receipts(1), "1");

  exitEvent_->Set();
  window.join();
  int connect_error = 0;
  SocketHandle late = ConnectTcp4(0x7F000001, port, &connect_error);
  EXPECT_EQ(late, kInvalidSocket) << "nobody listens any more";
  if (late != kInvalidSocket) CloseSocket(late);
  scanner.Write(EncodeScanFrame("y"));
  EXPECT_TRUE(scanner.QuietFor(300ms)) << "the connection is left open, and unanswered";
  EXPECT_EQ(keys_.characters, "x");

  dlg.reset();
  EXPECT_FALSE(scanner.QuietFor(5s)) << "the dialog's end closes the connection";
  EXPECT_EQ(scanner.More(1s), "");
  EXPECT_EQ(keys_.characters, "x");
}

// Keeps only the typed characters (a flood's record stays small) and can
// hold the window thread inside a key press until released.
class HoldingInjector : public KeyInjector {
 public:
  ModifierState ReadModifierState() override { return {}; }
  bool SendKeyEvent(std::uint16_t, bool keyUp, bool, char character) override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (holding_) {
      held_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !holding_; });
    }
    if (!keyUp && character != 0) characters_ += character;
    return true;
  }

  void Hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    holding_ = true;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    holding_ = false;
    changed_.notify_all();
  }
  // Until the window thread waits inside a key press; false on time-out.
  bool WaitUntilHeld() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return held_; });
  }
  std::string characters() {
    std::lock_guard<std::mutex> lock(mutex_);
    return characters_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool holding_ = false, held_ = false;
  std::string characters_;
};

// The ids of the connections in the order they were accepted.
struct AcceptedIds {
  static void Record(void*, TcpClient* client) {
    std::lock_guard<std::mutex> lock(mutex);
    ids.push_back(client->id);
    accepted.notify_all();
  }
  static ClientId Nth(std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    if (!accepted.wait_for(lock, 20s, [&] { return ids.size() > n; })) return 0;
    return ids[n];
  }
  static inline std::mutex mutex;
  static inline std::condition_variable accepted;
  static inline std::vector<ClientId> ids;
};

// A flooding peer: numbered six-digit frames ("000000", "000001", ...),
// sent as fast as TCP takes them.
class Flooder {
 public:
  explicit Flooder(std::uint16_t port) {
    int error = 0;
    socket_ = ConnectTcp4(0x7F000001, port, &error);
    EXPECT_NE(socket_, kInvalidSocket) << SocketErrorText(error);
    // A small send buffer keeps what TCP holds back, and so the tests, short.
    testing::SetSendBufferSize(socket_, 32 * 1024);
  }
  ~Flooder() {
    if (socket_ != kInvalidSocket) CloseSocket(socket_);
  }
  SocketHandle socket() const { return socket_; }

  static std::string Frame(long number) {
    char digits[8];
    std::snprintf(digits, sizeof digits, "%06ld", number);
    const Bytes frame = EncodeScanFrame(digits);
    return std::string(frame.begin(), frame.end());
  }
  // Sends frames without blocking until TCP holds the peer back; the
  // frame sent only in part is left in unsent().
  void SendUntilHeldBack() {
    int error = 0;
    ASSERT_TRUE(SetNonBlocking(socket_, &error));
    for (;;) {
      while (unsent_.size() < 1024) unsent_ += Frame(frames_++);
      long n = Send(socket_, unsent_.data(), unsent_.size(), &error);
      if (n < 0) {
        ASSERT_TRUE(IsWouldBlock(error)) << SocketErrorText(error);
        return;
      }
      unsent_.erase(0, static_cast<std::size_t>(n));
    }
  }
  // Sends the rest, waiting as long as it takes; returns the frames sent in all.
  long SendRest() {
    WakeSignal never;
    while (!unsent_.empty()) {
      int error = 0;
      long n = Send(socket_, unsent_.data(), unsent_.size(), &error);
      if (n < 0 && !IsWouldBlock(error)) {
        ADD_FAILURE() << SocketErrorText(error);
        break;
      }
      if (n > 0) unsent_.erase(0, static_cast<std::size_t>(n));
      if (!unsent_.empty()) {
        testing::WaitWritable(socket_, 1000);
      }
    }
    return frames_;
  }
  // Until the server has closed the connection (true), reading what comes;
  // false when it stays open for 20 s.
  bool WaitClosed() {
    WakeSignal never;
    auto give_up = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < give_up) {
      int error = 0;
      if (WaitReadable(socket_, never, 100, &error) != WaitResult::kReadable) continue;
      char buffer[4096];
      long n = Receive(socket_, buffer, sizeof buffer, &error);
      if (n == 0 || (n < 0 && !IsWouldBlock(error))) return true;
    }
    return false;
  }
  // Reads receipts until `count` have come in all, or nothing comes for 20 s.
  long ReadReceipts(long count) {
    WakeSignal never;
    while (receipts_ < count) {
      int error = 0;
      if (WaitReadable(socket_, never, 20000, &error) != WaitResult::kReadable) break;
      char buffer[4096];
      long n = Receive(socket_, buffer, sizeof buffer, &error);
      if (n < 0 && IsWouldBlock(error)) continue;
      if (n <= 0) break;
      receipts_ += std::count(buffer, buffer + n, '1');
    }
    return receipts_;
  }

 private:
  SocketHandle socket_ = kInvalidSocket;
  std::string unsent_;
  long frames_ = 0;
  long receipts_ = 0;
};

// Checks typed text made of the flooder's six-digit frames, in order from
// 000000 on, with single `other` characters between them; returns the
// flooder frames found and the positions (in frames of the flood) where
// each `other` came.
std::pair<long, std::vector<long>> ParseFlood(const std::string& typed, char other) {
  long frames = 0;
  std::vector<long> others;
  for (std::size_t at = 0; at < typed.size();) {
    if (typed[at] == other) {
      others.push_back(frames);
      ++at;
      continue;
    }
    char expected[8];
    std::snprintf(expected, sizeof expected, "%06ld", frames);
    if (typed.compare(at, 6, expected) != 0) {
      ADD_FAILURE() << "flood frame " << frames << " lost or out of order at character " << at
                    << ": \"" << typed.substr(at, 12) << "\"";
      break;
    }
    at += 6;
    ++frames;
  }
  return {frames, others};
}

class FloodFixture : public ServerFixture {
 protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> lock(AcceptedIds::mutex);
      AcceptedIds::ids.clear();
    }
    StartServer(keys_, &AcceptedIds::Record);
  }
  void TearDown() override {
    keys_.Release();
    Stop();
  }
  HoldingInjector keys_;
};

// The window thread is held while a flooder fills its lane and another
// scanner sends one frame: once let go, the scanner's frame comes right
// after the flood's current frame, not behind everything the flood sent.
TEST_F(FloodFixture, ScannerIsServedBetweenTwoFramesOfAFlood) {
  keys_.Hold();
  Flooder flood(port_);
  const ClientId flood_id = AcceptedIds::Nth(0);
  ASSERT_NO_FATAL_FAILURE(flood.SendUntilHeldBack());
  ASSERT_TRUE(keys_.WaitUntilHeld());
  Scanner scanner(port_);
  const ClientId scanner_id = AcceptedIds::Nth(1);
  scanner.Write(EncodeScanFrame("b"));
  for (int i = 0; i < 20000 && (dlg_->PendingReads(scanner_id) == 0 ||
                                 dlg_->PendingReads(flood_id) < kMaxPendingReads);
       ++i) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(dlg_->PendingReads(scanner_id), 1u);
  // TCP holds the flood back; the server holds no more of it than its bound.
  EXPECT_EQ(dlg_->PendingReads(flood_id), kMaxPendingReads);

  keys_.Release();
  EXPECT_EQ(scanner.Receipts(1), "1");
  const long sent = flood.SendRest();
  EXPECT_EQ(flood.ReadReceipts(sent), sent) << "flood frames without a receipt";
  Stop();
  auto [frames, others] = ParseFlood(keys_.characters(), 'b');
  EXPECT_EQ(frames, sent);
  EXPECT_EQ(others, std::vector<long>{1}) << "the scanner waited behind the flood";
}

// The exit event while the flood is held back at its bound: the stop ends
// the flood's connection at once, its thread included, though the window
// thread is still busy with the flood's frame.
TEST_F(FloodFixture, StopEndsAConnectionHeldBackByItsBoundAtOnce) {
  keys_.Hold();
  Flooder flood(port_);
  const ClientId flood_id = AcceptedIds::Nth(0);
  ASSERT_NO_FATAL_FAILURE(flood.SendUntilHeldBack());
  ASSERT_TRUE(keys_.WaitUntilHeld());
  for (int i = 0; i < 20000 && dlg_->PendingReads(flood_id) < kMaxPendingReads; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(dlg_->PendingReads(flood_id), kMaxPendingReads);
  std::shared_ptr<TcpClient> record = g_ClientList.Find(flood_id);
  ASSERT_NE(record, nullptr);

  const auto started = std::chrono::steady_clock::now();
  exitEvent_->Set();
  EXPECT_TRUE(flood.WaitClosed());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  keys_.Release();
  Stop();  // the exit-wait thread has finished stopping the listener
  std::lock_guard<std::mutex> lock(record->socketMutex);
  EXPECT_FALSE(record->threadRunning) << "the held-back connection's thread was left behind";
}

// A live flood: another scanner's frames, one after the other, are all
// answered while the flood still goes on.
TEST_F(FloodFixture, ScannerIsAnsweredWhileAFloodGoesOn) {
  Flooder flood(port_);
  constexpr long kFloodCap = 200000;  // frames; far more than the scanner needs time for
  std::atomic<bool> stop_flood{false};
  std::atomic<long> flood_sent{0};
  std::thread flooding([&] {
    std::string chunk;
    long number = 0;
    while (!stop_flood && number < kFloodCap) {
      chunk.clear();
      for (int i = 0; i < 64 && number < kFloodCap; ++i) chunk += Flooder::Frame(number++);
      std::size_t done = 0;
      while (done < chunk.size()) {
        int error = 0;
        long n = Send(flood.socket(), chunk.data() + done, chunk.size() - done, &error);
        if (n < 0) return;
        done += static_cast<std::size_t>(n);
      }
      flood_sent = number;
    }
  });
  std::atomic<long> flood_receipts{0};
  // Whatever way the test ends, the flood ends with it.
  struct EndFlood {
    std::atomic<bool>& stop;
    SocketHandle socket;
    std::thread& sending;
    std::thread& counting;
    void Join() {
      stop = true;
      if (sending.joinable()) sending.join();
      if (counting.joinable()) counting.join();
    }
    ~EndFlood() {
      stop = true;
      ShutdownSocket(socket);
      Join();
    }
  };
  std::thread receipts;
  EndFlood end_flood{stop_flood, flood.socket(), flooding, receipts};
  receipts = std::thread([&] {
    WakeSignal never;
    auto give_up = std::chrono::steady_clock::now() + 20s;  // after the last receipt
    while (!(stop_flood && flood_receipts == flood_sent)) {
      int error = 0;
      WaitResult waited = WaitReadable(flood.socket(), never, 100, &error);
      if (waited == WaitResult::kTimeout && std::chrono::steady_clock::now() < give_up) continue;
      if (waited != WaitResult::kReadable) return;
      char buffer[4096];
      long n = Receive(flood.socket(), buffer, sizeof buffer, &error);
      if (n <= 0) return;
      flood_receipts += std::count(buffer, buffer + n, '1');
      give_up = std::chrono::steady_clock::now() + 20s;
    }
  });
  // The flood is under way before the scanner starts.
  for (int i = 0; i < 20000 && flood_receipts < 1000; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_GE(flood_receipts, 1000) << "the flood is not answered";

  Scanner scanner(port_);
  constexpr int kScans = 20;
  for (int i = 0; i < kScans; ++i) {
    scanner.Write(EncodeScanFrame("b"));
    ASSERT_EQ(scanner.Receipts(1, 20s), "1") << "scan " << i;
  }
  const long flood_sent_meanwhile = flood_sent;
  end_flood.Join();
  EXPECT_LT(flood_sent_meanwhile, kFloodCap) << "the flood ended before the scanner was answered";
  EXPECT_EQ(flood_receipts, flood_sent.load());
  Stop();
  auto [frames, others] = ParseFlood(keys_.characters(), 'b');
  EXPECT_EQ(frames, flood_sent.load());
  EXPECT_EQ(others.size(), static_cast<std::size_t>(kScans));
}

TEST(ServerApp, SecondInstanceEndsAtOnceSilently) {
  RuntimeDir dir;
  ExitEventHolder::CreateResult result;
  std::string error;
  auto first = ExitEventHolder::Create(&result, &error);
  ASSERT_TRUE(first) << error;
  CKeyferryServerApp app;
  bool injectorOpened = false;
  std::FILE* errors = std::tmpfile();
  int status = app.InitInstance(ServerOptions(), [&](std::string*) {
    injectorOpened = true;
    return std::unique_ptr<KeyInjector>(new RecordingInjector);
  }, errors);
  EXPECT_EQ(status, kExitAlreadyRunning);
  EXPECT_FALSE(injectorOpened);
  EXPECT_EQ(std::ftell(errors), 0);
  std::fclose(errors);
}

// Started by hand (a terminal, or --verbose), a second server says why it
// ends and how to stop the first; the exit status stays the silent one's.
TEST(ServerApp, SecondInstanceSaysSoWhenAsked) {
  RuntimeDir dir;
  ExitEventHolder::CreateResult result;
  std::string error;
  auto first = ExitEventHolder::Create(&result, &error);
  ASSERT_TRUE(first) << error;
  CKeyferryServerApp app;
  app.SayWhenAnotherRuns(true);
  std::FILE* errors = std::tmpfile();
  int status = app.InitInstance(ServerOptions(), [&](std::string*) {
    return std::unique_ptr<KeyInjector>(new RecordingInjector);
  }, errors);
  EXPECT_EQ(status, kExitAlreadyRunning);
  std::rewind(errors);
  char text[512] = {};
  const std::size_t n = std::fread(text, 1, sizeof text - 1, errors);
  EXPECT_EQ(std::string(text, n),
            "KeyferryServer: a server of this user is already running; stop it with "
            "'KeyferryServer --stop'\n");
  std::fclose(errors);
}

TEST(ServerApp, PortTakenReportsListenFailureAndReleasesTheEvent) {
  RuntimeDir dir;
  int error = 0;
  SocketHandle taken = ListenTcp4(0, 8, &error);
  ASSERT_NE(taken, kInvalidSocket);
  ServerOptions options;
  options.port = LocalPort(taken);
  CKeyferryServerApp app;
  std::FILE* errors = std::tmpfile();
  int status = app.InitInstance(options, [](std::string*) {
    return std::unique_ptr<KeyInjector>(new RecordingInjector);
  }, errors);
  EXPECT_EQ(status, kExitFailure);
  std::rewind(errors);
  char line[256] = {};
  ASSERT_TRUE(std::fgets(line, sizeof line, errors));
  EXPECT_EQ(std::string(line).rfind("KeyferryServer: 监听失败 (listening failed): port ", 0), 0u) << line;
  std::fclose(errors);
  std::string why;
  EXPECT_EQ(ProbeExitEvent(&why), EventPresence::kAbsent);
  CloseSocket(taken);
}

TEST(ServerApp, InjectorFailureIsReportedAndReleasesTheEvent) {
  RuntimeDir dir;
  CKeyferryServerApp app;
  std::FILE* errors = std::tmpfile();
  int status = app.InitInstance(ServerOptions(), [](std::string* why) {
    *why = "no keyboard access";
    return std::unique_ptr<KeyInjector>();
  }, errors);
  EXPECT_EQ(status, kExitFailure);
  std::rewind(errors);
  char line[256] = {};
  ASSERT_TRUE(std::fgets(line, sizeof line, errors));
  EXPECT_STREQ(line, "KeyferryServer: no keyboard access\n");
  std::fclose(errors);
  std::string why;
  EXPECT_EQ(ProbeExitEvent(&why), EventPresence::kAbsent);
}

// The process's end is called once the dialog has ended, with the status,
// and not where no dialog ran.
TEST(ServerApp, ProcessEndComesAfterTheDialogWithItsStatus) {
  RuntimeDir dir;
  static std::vector<int> ended;
  ended.clear();
  const auto record = [](int status) { ended.push_back(status); };
  const auto open = [](std::string*) { return std::unique_ptr<KeyInjector>(new RecordingInjector); };
  ServerOptions options;
  options.port = 0;
  {
    CKeyferryServerApp app;
    app.RequestStop();
    EXPECT_EQ(app.InitInstance(options, open, stderr, record), kExitOk);
    EXPECT_EQ(ended, std::vector<int>{kExitOk});
  }
  int error = 0;
  SocketHandle taken = ListenTcp4(0, 8, &error);
  ASSERT_NE(taken, kInvalidSocket);
  options.port = LocalPort(taken);
  std::FILE* errors = std::tmpfile();
  CKeyferryServerApp app;
  EXPECT_EQ(app.InitInstance(options, open, errors, record), kExitFailure);
  EXPECT_EQ(ended, std::vector<int>{kExitOk}) << "no dialog ran, so nothing was left to the end";
  std::fclose(errors);
  CloseSocket(taken);
}

TEST(ServerApp, StopRequestedBeforeStartEndsTheServerAtOnce) {
  RuntimeDir dir;
  CKeyferryServerApp app;
  app.RequestStop();
  ServerOptions options;
  options.port = 0;
  int status = app.InitInstance(options, [](std::string*) {
    return std::unique_ptr<KeyInjector>(new RecordingInjector);
  }, stderr);
  EXPECT_EQ(status, kExitOk);
}

}  // namespace
}  // namespace keyferry

// The server's window thread and program shell against real sockets on
// loopback, with a recording injector in place of the keyboard.
#include "server/server_app.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "server/recording_injector.h"

namespace keyferry {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Each test gets its own per-user place for the exit event.
class RuntimeDir {
 public:
  RuntimeDir() {
    char tmpl[] = "/tmp/kf-app-test-XXXXXX";
    path_ = mkdtemp(tmpl);
    old_ = getenv("XDG_RUNTIME_DIR") ? getenv("XDG_RUNTIME_DIR") : "";
    setenv("XDG_RUNTIME_DIR", path_.c_str(), 1);
  }
  ~RuntimeDir() {
    if (old_.empty()) {
      unsetenv("XDG_RUNTIME_DIR");
    } else {
      setenv("XDG_RUNTIME_DIR", old_.c_str(), 1);
    }
    std::filesystem::remove_all(path_);
  }

 private:
  std::string path_, old_;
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

 private:
  SocketHandle socket_ = kInvalidSocket;
};

// A running dialog on a free port; Stop() ends it as the exit event does,
// after which the injector and status text may be read.
class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ExitEventHolder::CreateResult result;
    std::string error;
    exitEvent_ = ExitEventHolder::Create(&result, &error);
    ASSERT_TRUE(exitEvent_) << error;
    options_.port = 0;
    dlg_ = std::make_unique<CKeyferryServerDlg>(keys_, *exitEvent_, options_, nullptr);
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

TEST(ServerDialog, FrameOfAConnectionGoneMeanwhileIsTypedWithoutReceipt) {
  RuntimeDir runtimeDir;
  ExitEventHolder::CreateResult result;
  std::string error;
  auto exitEvent = ExitEventHolder::Create(&result, &error);
  ASSERT_TRUE(exitEvent) << error;
  RecordingInjector keys;
  // Not started: this thread is its window thread.
  CKeyferryServerDlg dlg(keys, *exitEvent, ServerOptions(), nullptr);
  ClientId never_registered = 0xFFFFFFFFFFFFull;
  dlg.OnRecvPacket(MakeRecvPacket(EncodeScanFrame("abc").data(), 5), never_registered);
  EXPECT_EQ(keys.Events(), kAbc);
  EXPECT_EQ(dlg.statusText(), "5,5,38,abc");
}

TEST_F(ServerFixture, NothingIsTypedOnceTheExitEventIsSet) {
  Stop();  // the window thread is ours now
  dlg_->OnRecvPacket(MakeRecvPacket(EncodeScanFrame("abc").data(), 5), 0xFFFFFFFFFFFFull);
  EXPECT_EQ(keys_.Events(), "");
}

TEST(ServerDialog, CharactersTheLayoutLacksAreAcknowledgedAndReported) {
  RuntimeDir runtimeDir;
  ExitEventHolder::CreateResult result;
  std::string error;
  auto exitEvent = ExitEventHolder::Create(&result, &error);
  ASSERT_TRUE(exitEvent) << error;
  RecordingInjector keys;
  keys.untypable = "b";
  CKeyferryServerDlg dlg(keys, *exitEvent, ServerOptions(), nullptr);
  ::testing::internal::CaptureStderr();
  dlg.OnRecvPacket(MakeRecvPacket(EncodeScanFrame("abcb").data(), 6), 0xFFFFFFFFFFFFull);
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(keys.characters, "ac");
  EXPECT_EQ(dlg.statusText(),
            "6,6,-120,abcb [not typed: \"b\" (the keyboard layout in force has no key for it)]");
  EXPECT_EQ(errors,
            "KeyferryServer: a scan was not typed in full: not typed: \"b\" (the keyboard layout in "
            "force has no key for it)\n");
}

TEST_F(ServerFixture, LostKeyboardEndsTheServerWithItsReason) {
  keys_.failure = "the X display :9 went away";
  Scanner scanner(port_);
  scanner.Write(EncodeScanFrame("x"));
  EXPECT_EQ(scanner.Receipts(1), "1");
  window_.join();  // the dialog ended by itself
  EXPECT_EQ(dlg_->failure(), "the X display :9 went away");
  EXPECT_TRUE(exitEvent_->IsSet());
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
  EXPECT_EQ(std::string(line).rfind("KeyferryServer: 监听失败: port ", 0), 0u) << line;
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

// KeyferryServer.exe end to end, as a Windows user has it: the real program
// started with CreateProcessW, a scanner's frames sent to it over loopback,
// and the keys it presses read back from a Win32 EDIT control that has the
// focus. Runs under Wine on a private X server (see CMakeLists.txt), one
// prefix and display for the whole program.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common/socket.h"
#include "server/scan_frame.h"
#include "server/server_options.h"
#include "tests/win32/edit_window.h"

namespace keyferry {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using testing::EditWindow;
using testing::SetCapsLock;

constexpr std::uint32_t kLoopback = 0x7f000001;
constexpr milliseconds kGenerous{10000};

std::wstring ProgramDir() {
  wchar_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring dir(path, n);
  return dir.substr(0, dir.find_last_of(L"\\/"));
}

// build-mingw/bin/KeyferryServer.exe, beside this program's tests/ folder.
std::wstring ServerPath() { return ProgramDir() + L"\\..\\bin\\KeyferryServer.exe"; }

// A process of the server program, ended (killed if it must be) with this.
class ServerProcess {
 public:
  explicit ServerProcess(const std::wstring& args) {
    std::wstring command = L"\"" + ServerPath() + L"\" " + args;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    ok_ = CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                         &startup, &info_) != 0;
    if (ok_) CloseHandle(info_.hThread);
  }
  ~ServerProcess() {
    if (!ok_) return;
    if (WaitForSingleObject(info_.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(info_.hProcess, 99);
    WaitForSingleObject(info_.hProcess, INFINITE);
    CloseHandle(info_.hProcess);
  }
  bool ok() const { return ok_; }
  // The exit status once it has ended within `timeout`, else -1.
  long WaitExit(milliseconds timeout) {
    if (WaitForSingleObject(info_.hProcess, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) {
      return -1;
    }
    DWORD code = 0;
    GetExitCodeProcess(info_.hProcess, &code);
    return static_cast<long>(code);
  }

 private:
  bool ok_ = false;
  PROCESS_INFORMATION info_{};
};

long RunServerCommand(const std::wstring& args) {
  ServerProcess process(args);
  if (!process.ok()) return -2;
  return process.WaitExit(kGenerous);
}

// A scanner's connection: connects (retrying while the server starts),
// sends frames, reads receipts.
class Scanner {
 public:
  ~Scanner() {
    if (s_ != kInvalidSocket) CloseSocket(s_);
  }
  // From `source`, a loopback address (0: the system's choice).
  bool Connect(std::uint32_t source = 0) {
    const auto deadline = Clock::now() + kGenerous;
    while (Clock::now() < deadline) {
      int error = 0;
      s_ = ConnectTcp4(kLoopback, kServerPort, &error, source);
      if (s_ != kInvalidSocket) return true;
      std::this_thread::sleep_for(milliseconds(50));
    }
    return false;
  }
  // Sends one scan and returns its receipt byte, or 0 when none came.
  char Scan(const std::string& text) {
    std::vector<std::uint8_t> frame = EncodeScanFrame(text);
    int error = 0;
    if (Send(s_, frame.data(), frame.size(), &error) != static_cast<long>(frame.size())) return 0;
    WakeSignal never;
    if (WaitReadable(s_, never, static_cast<int>(kGenerous.count()), &error) !=
        WaitResult::kReadable) {
      return 0;
    }
    char receipt = 0;
    return Receive(s_, &receipt, 1, &error) == 1 ? receipt : 0;
  }
  SocketHandle handle() const { return s_; }

 private:
  SocketHandle s_ = kInvalidSocket;
};

// A duration worth seeing in the log, not a pass mark (Wine is not Windows;
// bench/ holds the figures that are watched).
void Report(const char* what, Clock::time_point since) {
  const auto ms = std::chrono::duration_cast<milliseconds>(Clock::now() - since).count();
  ::testing::Test::RecordProperty(what, static_cast<int>(ms));
  std::printf("%s: %lld ms\n", what, static_cast<long long>(ms));
}

class ServerWineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    ASSERT_TRUE(SocketsStartup(&error)) << error;
  }
  static void TearDownTestSuite() { SocketsCleanup(); }

  void TearDown() override {
    // A server a test left running would hold port 7757 for the next one.
    RunServerCommand(L"--stop");
  }
};

std::wstring Widen(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

// Scans `printable` with Caps Lock off and then on: the target gets it as
// it was sent both times. Caps Lock is off again afterwards, unless a step
// failed.
void ExpectTypedWithCapsLockOffAndOn(const std::string& printable, Scanner* scanner,
                                     EditWindow* target) {
  for (bool caps : {false, true}) {
    SCOPED_TRACE(caps ? "Caps Lock on" : "Caps Lock off");
    ASSERT_TRUE(SetCapsLock(caps, kGenerous));
    target->Clear();
    ASSERT_EQ(scanner->Scan(printable), '1');
    EXPECT_EQ(target->WaitForText(Widen(printable), kGenerous), Widen(printable));
  }
  SetCapsLock(false, kGenerous);
}

// Every printable ASCII character, with Caps Lock off and on: Caps Lock
// must change no character the scanner sent.
TEST_F(ServerWineTest, TypesEveryPrintableAsciiCharacterWithCapsLockOffAndOn) {
  EditWindow target;
  ASSERT_TRUE(target.ok());
  ServerProcess server(L"");
  ASSERT_TRUE(server.ok());
  Scanner scanner;
  ASSERT_TRUE(scanner.Connect());

  std::string printable;
  for (char c = 0x20; c < 0x7f; ++c) printable += c;
  ExpectTypedWithCapsLockOffAndOn(printable, &scanner, &target);
}

// Caps Lock toggled between scans, after the server started: each scan is
// typed for the state the window has then, not for the one the server's
// thread saw last.
TEST_F(ServerWineTest, FollowsCapsLockToggledBetweenScans) {
  EditWindow target;
  ASSERT_TRUE(target.ok());
  ServerProcess server(L"");
  ASSERT_TRUE(server.ok());
  Scanner scanner;
  ASSERT_TRUE(scanner.Connect());
  for (bool caps : {false, true, false, true, true, false}) {
    SCOPED_TRACE(caps ? "Caps Lock on" : "Caps Lock off");
    ASSERT_TRUE(SetCapsLock(caps, kGenerous));
    target.Clear();
    ASSERT_EQ(scanner.Scan("aB.7"), '1');
    EXPECT_EQ(target.WaitForText(L"aB.7", kGenerous), L"aB.7");
  }
  SetCapsLock(false, kGenerous);
}

// A Shift or Ctrl the user holds is lifted for the scan and pressed again
// after it: the letters keep their case, and no key becomes a shortcut.
TEST_F(ServerWineTest, AHeldShiftOrCtrlChangesNothing) {
  EditWindow target;
  ASSERT_TRUE(target.ok());
  ServerProcess server(L"");
  ASSERT_TRUE(server.ok());
  Scanner scanner;
  ASSERT_TRUE(scanner.Connect());
  for (BYTE held : {VK_SHIFT, VK_CONTROL}) {
    SCOPED_TRACE(held == VK_SHIFT ? "Shift held" : "Ctrl held");
    target.Clear();
    keybd_event(held, 0, 0, 0);
    const auto deadline = Clock::now() + kGenerous;
    while ((GetAsyncKeyState(held) & 0x8000) == 0 && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(scanner.Scan("abZ9"), '1');
    EXPECT_EQ(target.WaitForText(L"abZ9", kGenerous), L"abZ9");
    keybd_event(held, 0, KEYEVENTF_KEYUP, 0);
  }
}

// A UTF-8 scan arrives as its characters (KEYEVENTF_UNICODE), ASCII and
// Chinese, an umlaut, the Euro sign and one beyond U+FFFF alike.
TEST_F(ServerWineTest, TypesAUtf8ScanAsItsCharacters) {
  EditWindow target;
  ASSERT_TRUE(target.ok());
  ServerProcess server(L"");
  ASSERT_TRUE(server.ok());
  Scanner scanner;
  ASSERT_TRUE(scanner.Connect());
  const std::string scan = "\xe5\x93\x81\xe5\x90\x8d:\xe7\xbb\xbf\xe8\x8c\xb6 500ml "
                           "Gr\xc3\xb6\xc3\x9f" "e \xe2\x82\xac" "3,50 \xe2\x84\x96" "7 "
                           "\xf0\x9f\x93\xa6";
  const std::wstring expected = L"\u54c1\u540d:\u7eff\u8336 500ml Gr\u00f6\u00dfe \u20ac3,50 "
                                L"\u21167 \xD83D\xDCE6";
  target.Clear();
  ASSERT_EQ(scanner.Scan(scan), '1');
  EXPECT_EQ(target.WaitForText(expected, kGenerous), expected);
}

TEST_F(ServerWineTest, SecondServerEndsAtOnceAndStopEndsTheFirst) {
  ServerProcess first(L"");
  ASSERT_TRUE(first.ok());
  Scanner scanner;
  ASSERT_TRUE(scanner.Connect()) << "the first server listens";
  EXPECT_EQ(RunServerCommand(L"--status"), kExitOk);

  ServerProcess second(L"");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second.WaitExit(kGenerous), kExitAlreadyRunning);
  EXPECT_EQ(first.WaitExit(milliseconds(0)), -1) << "the first still runs";

  EXPECT_EQ(RunServerCommand(L"--stop"), kExitOk);
  EXPECT_EQ(first.WaitExit(kGenerous), kExitOk);
  EXPECT_EQ(RunServerCommand(L"--status"), kExitFailure);
  EXPECT_EQ(RunServerCommand(L"--stop"), kExitFailure) << "no server to stop";
}

// Every connection's thread waits on its socket; the stop must end them all
// (each scanner sees its connection closed), not wait for a scanner to send.
TEST_F(ServerWineTest, StopEndsAThousandIdleConnections) {
  ServerProcess server(L"");
  ASSERT_TRUE(server.ok());
  std::vector<Scanner> scanners(1000);
  const auto connecting = Clock::now();
  // Each connection is served (an empty scan answered) before the next one
  // comes, so that none waits in a full backlog for a retried handshake.
  // Sixteen come from each loopback address, as many as the server keeps
  // of one peer.
  for (std::size_t i = 0; i < scanners.size(); ++i) {
    ASSERT_TRUE(scanners[i].Connect(kLoopback + 1 + static_cast<std::uint32_t>(i / 16))) << i;
    ASSERT_EQ(scanners[i].Scan(""), '1') << i;
  }
  Report("connecting_1000_scanners_ms", connecting);

  // The stop itself, from the exit event being set (as --stop sets it, but
  // without the start of a second program under Wine) to the server's end.
  HANDLE exit_event = OpenEventW(EVENT_MODIFY_STATE, FALSE, L"KEYFERRY_Exit_Event");
  ASSERT_NE(exit_event, nullptr) << "the server holds its exit event";
  const auto started = Clock::now();
  EXPECT_TRUE(SetEvent(exit_event));
  CloseHandle(exit_event);
  EXPECT_EQ(server.WaitExit(kGenerous), kExitOk);
  Report("stop_with_1000_connections_ms", started);
  std::size_t closed = 0;
  for (Scanner& scanner : scanners) {
    char byte;
    int error = 0;
    WakeSignal never;
    if (WaitReadable(scanner.handle(), never, 0, &error) == WaitResult::kReadable &&
        Receive(scanner.handle(), &byte, 1, &error) <= 0) {
      ++closed;
    }
  }
  EXPECT_EQ(closed, scanners.size());
}

// A console of this test program's own while it lives, shared with the
// servers it starts (they inherit it), so that a console control event
// reaches them and this program only; this program ignores the events.
class OwnConsole {
 public:
  // The console's handles are the standard ones while it lives (the C
  // runtime keeps writing the test's output where it went); FreeConsole
  // closes them, and then the old ones come back.
  OwnConsole() {
    for (DWORD which : kStd) saved_.push_back(GetStdHandle(which));
    FreeConsole();
    ok_ = AllocConsole() != 0;
    SetConsoleCtrlHandler(&Ignore, TRUE);
  }
  // The handler stays: an event may still be on its way to this program.
  ~OwnConsole() {
    FreeConsole();
    Restore();
  }
  bool ok() const { return ok_; }

 private:
  static BOOL WINAPI Ignore(DWORD) { return TRUE; }
  void Restore() {
    for (std::size_t i = 0; i < saved_.size(); ++i) SetStdHandle(kStd[i], saved_[i]);
  }
  static constexpr DWORD kStd[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  std::vector<HANDLE> saved_;
  bool ok_ = false;
};

// Ctrl+C and Ctrl+Break on the console the server was started from stop it
// as the exit event does. They go to the whole console: Windows delivers
// no Ctrl+C to one process group. Wine 8 cannot send a Ctrl+Break at all
// (GenerateConsoleCtrlEvent fails with ERROR_INVALID_HANDLE, to a group
// as to the console), so that case is skipped there.
void ExpectConsoleEventStopsTheServer(DWORD event, const char* figure) {
  OwnConsole console;
  ASSERT_TRUE(console.ok());
  ServerProcess server(L"");
  ASSERT_TRUE(server.ok());
  Scanner scanner;
  ASSERT_TRUE(scanner.Connect()) << "the server listens";
  const auto started = Clock::now();
  if (!GenerateConsoleCtrlEvent(event, 0)) {
    const DWORD error = GetLastError();
    if (event == CTRL_BREAK_EVENT && error == ERROR_INVALID_HANDLE) {
      GTEST_SKIP() << "this system sends no Ctrl+Break (Wine)";
    }
    FAIL() << "GenerateConsoleCtrlEvent failed with error " << error;
  }
  EXPECT_EQ(server.WaitExit(kGenerous), kExitOk);
  Report(figure, started);
  EXPECT_EQ(RunServerCommand(L"--status"), kExitFailure) << "the exit event is gone";
}

TEST_F(ServerWineTest, CtrlCStopsTheServer) {
  ExpectConsoleEventStopsTheServer(CTRL_C_EVENT, "stop_by_ctrl_c_ms");
}

TEST_F(ServerWineTest, CtrlBreakStopsTheServer) {
  ExpectConsoleEventStopsTheServer(CTRL_BREAK_EVENT, "stop_by_ctrl_break_ms");
}

// On a German layout (the display's keyboard is set to "de" before Wine
// starts; see CMakeLists.txt) the same virtual keys give other characters:
// Shift+2 is '"', Shift+7 is '/', '@' and the braces need AltGr, and
// '^' and '`' are dead keys, which the server sends as Unicode instead. The
// window must still show exactly what was scanned, Shift put right around
// each key. Wine drops the characters typed with AltGr (Ctrl+Alt) from
// injected keys, where Windows types them; they are left out here.
class ServerWineLayoutTest : public ServerWineTest {};

TEST_F(ServerWineLayoutTest, GermanLayoutGetsEveryPrintableAsciiCharacterRight) {
  EditWindow target;
  ASSERT_TRUE(target.ok());
  // Wine names the layout after the locale (US here) but takes its keys
  // from the X server: the server must go by the keys, not by the name.
  const HKL layout = GetKeyboardLayout(0);
  ASSERT_EQ(VkKeyScanExW(L'@', layout), 0x600 | 'Q') << "the display's keyboard is not German";
  // What makes this layout a test of each way of typing.
  EXPECT_EQ(VkKeyScanExW(L'"', layout), 0x100 | '2') << "'\"' is Shift+2";
  const SHORT caret = VkKeyScanExW(L'^', layout);
  EXPECT_TRUE(caret == -1 ||
              (MapVirtualKeyExW(LOBYTE(caret), MAPVK_VK_TO_CHAR, layout) & 0x80000000u) != 0)
      << "'^' is a dead key";

  ServerProcess server(L"");
  ASSERT_TRUE(server.ok());
  Scanner scanner;
  ASSERT_TRUE(scanner.Connect());
  std::string printable;
  for (char c = 0x20; c < 0x7f; ++c) {
    const SHORT scan = VkKeyScanExW(static_cast<wchar_t>(c), layout);
    if (scan != -1 && (HIBYTE(scan) & 6) == 6) continue;  // AltGr
    printable += c;
  }
  ExpectTypedWithCapsLockOffAndOn(printable, &scanner, &target);
}

}  // namespace
}  // namespace keyferry

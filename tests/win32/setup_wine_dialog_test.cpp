// WlanSetupTool.exe end to end, as a Windows user has it: the real program
// beside the real KeyferryServer.exe in build-mingw/bin, its dialog driven
// from this process through the Win32 API (its buttons' clicks, its fields'
// texts, its message boxes and viewer found among its windows), and its
// commands run with their output read from pipes. Runs under Wine on a
// private X server (see CMakeLists.txt), one prefix and display for the
// whole program.
#include <winsock2.h>
#include <windows.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/platform_testing.h"
#include "common/socket.h"
#include "common/text.h"
#include "common/user_dirs.h"
#include "server/scan_frame.h"
#include "server/server_options.h"
#include "common/file_replace.h"

namespace keyferry {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kLoopback = 0x7f000001;
constexpr milliseconds kGenerous{10000};
constexpr char kDialogCaption[] = "KX57无线扫描配置工具   v1.1.0";
constexpr wchar_t kExitEventName[] = L"KEYFERRY_Exit_Event";

std::wstring W(const std::string& utf8) {
  const std::u16string text = Utf8ToUtf16(utf8);
  return std::wstring(text.begin(), text.end());
}

std::string Utf8(const std::wstring& text) { return Utf16ToUtf8(std::u16string(text.begin(), text.end())); }

fs::path PathOf(const std::string& utf8) { return fs::path(Utf8ToUtf16(utf8)); }

std::wstring ProgramDir() {
  wchar_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring dir(path, n);
  return dir.substr(0, dir.find_last_of(L"\\/"));
}

// build-mingw/bin, beside this program's tests/ folder.
std::wstring BinDir() { return ProgramDir() + L"\\..\\bin"; }
std::wstring SetupToolPath() { return BinDir() + L"\\WlanSetupTool.exe"; }

std::string TextOf(HWND window) {
  const int length = GetWindowTextLengthW(window);
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  text.resize(static_cast<std::size_t>(GetWindowTextW(window, text.data(), length + 1)));
  return Utf8(text);
}

std::string ClassOf(HWND window) {
  wchar_t name[64] = {};
  GetClassNameW(window, name, 64);
  return Utf8(name);
}

bool Enabled(HWND dialog, int id) { return IsWindowEnabled(GetDlgItem(dialog, id)) != FALSE; }

// Waits up to kGenerous for `done`.
bool WaitFor(const std::function<bool()>& done) {
  const auto deadline = Clock::now() + kGenerous;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return true;
}

// The visible top-level windows of process `pid`.
std::vector<HWND> WindowsOf(DWORD pid) {
  struct Search {
    DWORD pid;
    std::vector<HWND> found;
  } search{pid, {}};
  EnumWindows(
      [](HWND window, LPARAM data) -> BOOL {
        auto* s = reinterpret_cast<Search*>(data);
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        if (owner == s->pid && IsWindowVisible(window)) s->found.push_back(window);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// The visible dialog of `pid` whose title is `title`, once it is there.
HWND FindDialog(DWORD pid, const std::string& title) {
  HWND found = nullptr;
  WaitFor([&] {
    for (HWND w : WindowsOf(pid)) {
      if (ClassOf(w) == "#32770" && TextOf(w) == title) found = w;
    }
    return found != nullptr;
  });
  return found;
}

// The ids of the running processes of `image` (a file name).
std::vector<DWORD> ProcessesNamed(const wchar_t* image) {
  std::vector<DWORD> ids;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return ids;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (_wcsicmp(entry.szExeFile, image) == 0) ids.push_back(entry.th32ProcessID);
  }
  CloseHandle(snapshot);
  return ids;
}

std::wstring ImageOf(DWORD pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return L"";
  wchar_t path[MAX_PATH] = {};
  DWORD size = MAX_PATH;
  std::wstring image = QueryFullProcessImageNameW(process, 0, path, &size) ? std::wstring(path, size) : L"";
  CloseHandle(process);
  return image;
}

// Whether the server's exit event exists, found without making it.
bool ExitEventExists() {
  HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, kExitEventName);
  if (event == nullptr) return false;
  CloseHandle(event);
  return true;
}

// A process of this test, with its output read from pipes when asked.
class Process {
 public:
  Process(const std::wstring& program, const std::wstring& args, const std::wstring& dir, bool pipes) {
    std::wstring command = L"\"" + program + L"\" " + args;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    HANDLE outWrite = nullptr, errWrite = nullptr;
    if (pipes) {
      SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
      CreatePipe(&out_, &outWrite, &inherit, 0);
      CreatePipe(&err_, &errWrite, &inherit, 0);
      SetHandleInformation(out_, HANDLE_FLAG_INHERIT, 0);
      SetHandleInformation(err_, HANDLE_FLAG_INHERIT, 0);
      startup.dwFlags = STARTF_USESTDHANDLES;
      startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
      startup.hStdOutput = outWrite;
      startup.hStdError = errWrite;
    }
    ok_ = CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, pipes, 0, nullptr,
                         dir.empty() ? nullptr : dir.c_str(), &startup, &info_) != 0;
    if (outWrite != nullptr) CloseHandle(outWrite);
    if (errWrite != nullptr) CloseHandle(errWrite);
    if (ok_) CloseHandle(info_.hThread);
  }
  ~Process() {
    if (ok_) {
      if (WaitForSingleObject(info_.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(info_.hProcess, 99);
      WaitForSingleObject(info_.hProcess, INFINITE);
      CloseHandle(info_.hProcess);
    }
    if (out_ != nullptr) CloseHandle(out_);
    if (err_ != nullptr) CloseHandle(err_);
  }
  bool ok() const { return ok_; }
  DWORD pid() const { return info_.dwProcessId; }
  // The exit status once it has ended within kGenerous, else -1; then its
  // output (lines end in CR LF on Windows, LF here).
  long Wait() {
    if (WaitForSingleObject(info_.hProcess, static_cast<DWORD>(kGenerous.count())) != WAIT_OBJECT_0) return -1;
    out = ReadAvailable(out_);
    err = ReadAvailable(err_);
    DWORD code = 0;
    GetExitCodeProcess(info_.hProcess, &code);
    return static_cast<long>(code);
  }
  // Whether some other process still holds the write end of its output
  // pipes (one it started inherited them).
  bool OutputHeldOpen() const { return !AtEnd(out_) || !AtEnd(err_); }
  std::string out, err;

 private:
  static std::string ReadAvailable(HANDLE pipe) {
    std::string text;
    DWORD available = 0;
    while (pipe != nullptr && PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
      std::string chunk(available, '\0');
      DWORD n = 0;
      if (!ReadFile(pipe, chunk.data(), available, &n, nullptr)) break;
      text.append(chunk, 0, n);
    }
    std::string lines;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) lines += text[i];
    }
    return lines;
  }
  static bool AtEnd(HANDLE pipe) {
    DWORD available = 0;
    return pipe == nullptr || (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) &&
                               GetLastError() == ERROR_BROKEN_PIPE);
  }
  bool ok_ = false;
  PROCESS_INFORMATION info_{};
  HANDLE out_ = nullptr, err_ = nullptr;
};

// A click as the button reports it to its dialog, from another process:
// sent (returns when the handler has run) or posted (the handler may show
// a message box that this process must answer).
bool SendClick(HWND dialog, int id) {
  DWORD_PTR result = 0;
  // A click on Start returns after the tool has started the server and waited
  // for its exit event: under Wine on a busy machine starting a process alone
  // can take most of kGenerous.
  return SendMessageTimeoutW(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
                             reinterpret_cast<LPARAM>(GetDlgItem(dialog, id)), SMTO_NORMAL,
                             static_cast<UINT>(3 * kGenerous.count()), &result) != 0;
}
void PostClick(HWND dialog, int id) {
  PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(dialog, id)));
}

// A scanner's frame with a checksum that does not match: the server
// acknowledges it and types nothing. The receipt byte, or 0.
char ScanReceipt() {
  int error = 0;
  SocketHandle s = kInvalidSocket;
  WaitFor([&] { return (s = ConnectTcp4(kLoopback, kServerPort, &error)) != kInvalidSocket; });
  if (s == kInvalidSocket) return 0;
  std::vector<std::uint8_t> frame = EncodeScanFrame("ok");
  frame.back() ^= 0x55;
  char receipt = 0;
  WakeSignal never;
  if (Send(s, frame.data(), frame.size(), &error) == static_cast<long>(frame.size()) &&
      WaitReadable(s, never, static_cast<int>(kGenerous.count()), &error) == WaitResult::kReadable &&
      Receive(s, &receipt, 1, &error) != 1) {
    receipt = 0;
  }
  CloseSocket(s);
  return receipt;
}

class SetupWineDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_FALSE(ExitEventExists()) << "a server runs already";
  }
  void TearDown() override {
    // A server a test left running would hold the port for the next one.
    if (ExitEventExists()) Tool(L"--stop").Wait();
    EXPECT_TRUE(WaitFor([] { return ProcessesNamed(L"KeyferryServer.exe").empty(); })) << "a server was left running";
  }

  std::wstring DataDir() const { return W(dir_.path()) + L"\\data"; }
  // The setup tool's dialog, on the test's data folder.
  std::unique_ptr<Process> OpenDialog(const std::wstring& program = SetupToolPath(), const std::wstring& dir = L"") {
    return std::make_unique<Process>(program, L"--data-dir \"" + DataDir() + L"\"", dir, false);
  }
  Process Tool(const std::wstring& args) {
    return Process(SetupToolPath(), args + L" --data-dir \"" + DataDir() + L"\"", L"", true);
  }
  // Ends the dialog by its close box and expects the program to end.
  static void Close(Process& tool, HWND dialog) {
    PostMessageW(dialog, WM_CLOSE, 0, 0);
    EXPECT_EQ(tool.Wait(), 0);
  }

  testing::TempDir dir_{"kf-setup-wine-dialog"};
};

TEST_F(SetupWineDialogTest, StartRunsTheRealServerBesideTheToolAndStopEndsIt) {
  auto tool = OpenDialog();
  ASSERT_TRUE(tool->ok());
  HWND dialog = FindDialog(tool->pid(), kDialogCaption);
  ASSERT_NE(dialog, nullptr) << "the dialog did not show";
  EXPECT_TRUE(Enabled(dialog, 1014));
  EXPECT_FALSE(Enabled(dialog, 1012));

  ASSERT_TRUE(SendClick(dialog, 1014));
  EXPECT_FALSE(Enabled(dialog, 1014));
  EXPECT_TRUE(Enabled(dialog, 1012));
  EXPECT_TRUE(ExitEventExists());
  const std::vector<DWORD> servers = ProcessesNamed(L"KeyferryServer.exe");
  ASSERT_EQ(servers.size(), 1u);
  const std::wstring image = ImageOf(servers[0]);
  EXPECT_TRUE(image.ends_with(L"\\bin\\KeyferryServer.exe")) << Utf8(image);
  EXPECT_TRUE(WindowsOf(servers[0]).empty()) << "the server shows a window";
  EXPECT_EQ(ScanReceipt(), '1');

  // A second copy of the tool sees it running.
  {
    auto second = OpenDialog();
    HWND other = nullptr;
    WaitFor([&] {
      for (HWND w : WindowsOf(second->pid())) {
        if (TextOf(w) == kDialogCaption) other = w;
      }
      return other != nullptr;
    });
    ASSERT_NE(other, nullptr);
    EXPECT_FALSE(Enabled(other, 1014));
    EXPECT_TRUE(Enabled(other, 1012));
    Close(*second, other);
  }

  ASSERT_TRUE(SendClick(dialog, 1012));
  EXPECT_TRUE(Enabled(dialog, 1014));
  EXPECT_FALSE(Enabled(dialog, 1012));
  HANDLE server = OpenProcess(SYNCHRONIZE, FALSE, servers[0]);
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(WaitForSingleObject(server, static_cast<DWORD>(kGenerous.count())), WAIT_OBJECT_0)
      << "the server did not end";
  CloseHandle(server);
  EXPECT_FALSE(ExitEventExists());
  Close(*tool, dialog);
}

TEST_F(SetupWineDialogTest, StartWithoutAServerBesideTheToolSaysSoInAMessageBox) {
  // A copy of the tool alone in a folder, started there.
  const fs::path lonely = PathOf(dir_.path()) / "lonely";
  fs::create_directory(lonely);
  fs::copy_file(fs::path(SetupToolPath()), lonely / "WlanSetupTool.exe");
  auto tool = OpenDialog(lonely.wstring() + L"\\WlanSetupTool.exe", lonely.wstring());
  ASSERT_TRUE(tool->ok());
  HWND dialog = FindDialog(tool->pid(), kDialogCaption);
  ASSERT_NE(dialog, nullptr);
  const auto clicked = Clock::now();
  PostClick(dialog, 1014);
  HWND box = FindDialog(tool->pid(), "WlanSetupTool");
  ASSERT_NE(box, nullptr) << "no message box";
  EXPECT_GE(Clock::now() - clicked, milliseconds(500)) << "the server gets its half second";
  EXPECT_EQ(GetWindow(box, GW_OWNER), dialog);
  std::vector<std::string> texts, buttons;
  for (HWND c = GetWindow(box, GW_CHILD); c != nullptr; c = GetWindow(c, GW_HWNDNEXT)) {
    if (!IsWindowVisible(c)) continue;
    if (ClassOf(c) == "Button") buttons.push_back(TextOf(c));
    if (ClassOf(c) == "Static" && !TextOf(c).empty()) texts.push_back(TextOf(c));
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"启动服务失败"}));
  EXPECT_EQ(buttons, (std::vector<std::string>{"OK"}));
  PostMessageW(box, WM_COMMAND, IDOK, 0);
  EXPECT_TRUE(WaitFor([&] { return !IsWindow(box); }));
  EXPECT_TRUE(Enabled(dialog, 1014));
  EXPECT_FALSE(Enabled(dialog, 1012));
  EXPECT_FALSE(ExitEventExists());
  Close(*tool, dialog);
}

TEST_F(SetupWineDialogTest, GenerateShowsTheCodesAndTheKeyCodeGoesWhenTheViewerCloses) {
  fs::create_directory(PathOf(dir_.path()) / "data");
  // A saved address that no adapter has is offered, and preselected.
  std::ofstream(PathOf(dir_.path()) / "data" / "VR30WlanConfig.xml", std::ios::binary)
      << "<Root><WorkingMode/><ServerConfig><ServerIp>10.9.8.7</ServerIp><ExtraSvrIpList><ServerIp>10.9.8.7"
         "</ServerIp></ExtraSvrIpList></ServerConfig><WirelessConfig><WirelessNetworkList/></WirelessConfig>"
         "</Root>";
  auto tool = OpenDialog();
  ASSERT_TRUE(tool->ok());
  HWND dialog = FindDialog(tool->pid(), kDialogCaption);
  ASSERT_NE(dialog, nullptr);
  SetDlgItemTextW(dialog, 1002, L"Lager 2");
  SetDlgItemTextW(dialog, 1003, L"staple-42");
  PostClick(dialog, 1000);
  HWND viewer = FindDialog(tool->pid(), "IP设置码");
  ASSERT_NE(viewer, nullptr) << "the viewer did not open";
  const fs::path keyCode = PathOf(JoinPath(PrivateRuntimeDirPath(), "KX57WlanPasswdSetting.bmp"));
  EXPECT_TRUE(fs::exists(keyCode));
  EXPECT_TRUE(fs::exists(PathOf(dir_.path()) / "data" / "KX57ServerIpSetting.bmp"));
  EXPECT_TRUE(fs::exists(PathOf(dir_.path()) / "data" / "KX57WlanSSIDSetting.bmp"));
  ASSERT_TRUE(SendClick(viewer, 1024));
  ASSERT_TRUE(SendClick(viewer, 1024));
  EXPECT_EQ(TextOf(viewer), "wifi密钥 设置码");
  EXPECT_FALSE(Enabled(viewer, 1024));
  PostMessageW(viewer, WM_CLOSE, 0, 0);
  EXPECT_TRUE(WaitFor([&] { return !IsWindow(viewer); }));
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(keyCode); })) << "the key code stayed";
  EXPECT_TRUE(fs::exists(PathOf(dir_.path()) / "data" / "KX57WlanSSIDSetting.bmp"));
  std::ifstream settings(PathOf(dir_.path()) / "data" / "VR30WlanConfig.xml", std::ios::binary);
  const std::string saved((std::istreambuf_iterator<char>(settings)), std::istreambuf_iterator<char>());
  EXPECT_NE(saved.find("<Network ssid=\"Lager 2\" password=\"dpapi1:"), std::string::npos) << saved;
  Close(*tool, dialog);
}

TEST_F(SetupWineDialogTest, CommandsStartAndStopTheServerBesideTheTool) {
  Process status = Tool(L"--status");
  EXPECT_EQ(status.Wait(), 1);
  EXPECT_EQ(status.out, "stopped\n");
  EXPECT_EQ(status.err, "");

  Process start = Tool(L"--start");
  ASSERT_EQ(start.Wait(), 0) << start.err;
  EXPECT_EQ(start.out, "running\n");
  EXPECT_FALSE(start.OutputHeldOpen()) << "the server holds the output of the command that started it";
  const std::vector<DWORD> servers = ProcessesNamed(L"KeyferryServer.exe");
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_TRUE(ImageOf(servers[0]).ends_with(L"\\bin\\KeyferryServer.exe"));
  Process running = Tool(L"--status");
  EXPECT_EQ(running.Wait(), 0);
  EXPECT_EQ(running.out, "running\n");
  // A second start finds it running and starts nothing.
  Process again = Tool(L"--start");
  EXPECT_EQ(again.Wait(), 0);
  EXPECT_EQ(ProcessesNamed(L"KeyferryServer.exe").size(), 1u);
  EXPECT_EQ(ScanReceipt(), '1');

  Process stop = Tool(L"--stop");
  EXPECT_EQ(stop.Wait(), 0);
  EXPECT_EQ(stop.out, "stopped\n");
  EXPECT_TRUE(WaitFor([] { return ProcessesNamed(L"KeyferryServer.exe").empty(); }));
  Process stopped = Tool(L"--status");
  EXPECT_EQ(stopped.Wait(), 1);
  EXPECT_EQ(stopped.out, "stopped\n");
}

}  // namespace
}  // namespace keyferry

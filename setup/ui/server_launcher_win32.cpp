// Starting KeyferryServer.exe on Windows. It is looked for as WinExec with
// the bare name would find it: beside the setup tool first, then by the
// system's search (the current folder, the system folders, PATH). It is
// started with CreateProcessW rather than WinExec so that its error output
// can go to the server log, as on Linux: detached from any console and in a
// process group of its own (a Ctrl+C meant for the setup tool's console
// does not reach it), its window hidden; it is a GUI program and opens no
// console window of its own.
#include "setup/ui/server_launcher.h"

#include <windows.h>

#include <string>
#include <vector>

#include "common/file_replace.h"
#include "common/text.h"
#include "common/text_win32.h"
#include "common/user_dirs.h"

namespace keyferry {
namespace {

constexpr wchar_t kServerFileName[] = L"KeyferryServer.exe";

bool IsFile(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::wstring OwnDirectory() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) {
      std::wstring path(buffer.data(), n);
      const std::size_t slash = path.find_last_of(L"\\/");
      return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
    }
    buffer.resize(buffer.size() * 2);
  }
}

// `argument` as the C runtime's command-line parser reads it back: in
// double quotes, with the backslashes before a quote (and before the
// closing quote) doubled and each quote escaped.
std::wstring QuotedArgument(const std::wstring& argument) {
  std::wstring quoted = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    quoted.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(2 * backslashes, L'\\');
  return quoted + L"\"";
}

}  // namespace

std::string ServerLogPath() { return JoinPath(PrivateRuntimeDirPath(), "KeyferryServer.log"); }

std::string ReadServerLog(std::size_t max_bytes) {
  std::string text, error;
  if (ReadWholeFile(ServerLogPath(), &text, &error) != FileReadResult::kRead) return "";
  if (text.size() > max_bytes) text.resize(max_bytes);
  // The server wrote its error output to the file in the ANSI code page;
  // the tool's texts are UTF-8.
  return Utf16ToUtf8(AnsiToWide(text));
}

std::string FindServerProgram() {
  const std::wstring own = OwnDirectory();
  if (!own.empty() && IsFile(own + L"\\" + kServerFileName)) return WideToUtf8(own + L"\\" + kServerFileName);
  std::vector<wchar_t> found(MAX_PATH);
  for (;;) {
    const DWORD n = SearchPathW(nullptr, kServerFileName, nullptr, static_cast<DWORD>(found.size()),
                                found.data(), nullptr);
    if (n == 0) return "";
    if (n < found.size()) return WideToUtf8(std::wstring(found.data(), n));
    found.resize(n + 1);
  }
}

bool LaunchServer(const std::string& dataDir, std::string* error) {
  const std::string program = FindServerProgram();
  if (program.empty()) {
    *error = "KeyferryServer.exe was found neither beside this program nor on the system's search path";
    return false;
  }
  // The server's error output, for a start that fails; without a folder
  // for it, it goes nowhere.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE log = INVALID_HANDLE_VALUE;
  std::string why;
  if (EnsureDirectory(PrivateRuntimeDirPath(), true, &why)) {
    log = CreateFileW(Utf8ToWide(ServerLogPath()).c_str(), GENERIC_WRITE,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit, CREATE_ALWAYS,
                      FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  HANDLE null = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                            OPEN_EXISTING, 0, nullptr);
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
  startup.StartupInfo.wShowWindow = SW_HIDE;
  startup.StartupInfo.hStdInput = null;
  startup.StartupInfo.hStdOutput = null;
  startup.StartupInfo.hStdError = log != INVALID_HANDLE_VALUE ? log : null;
  // The server inherits these two handles and no other: an inheritable
  // handle of ours (the pipe a script reads `--start`'s output from) held
  // by the long-lived server would keep that reader waiting until the
  // server ends.
  HANDLE inherited[2] = {null, log};
  const DWORD inheritedCount = log != INVALID_HANDLE_VALUE ? 2 : 1;
  SIZE_T listSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &listSize);
  std::vector<unsigned char> list(listSize);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list.data());
  bool limited = InitializeProcThreadAttributeList(attributes, 1, 0, &listSize) != 0;
  if (limited && !UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                            inheritedCount * sizeof(HANDLE), nullptr, nullptr)) {
    DeleteProcThreadAttributeList(attributes);
    limited = false;
  }
  if (limited) startup.lpAttributeList = attributes;
  const std::wstring path = Utf8ToWide(program);
  std::wstring command = QuotedArgument(path);
  if (!dataDir.empty()) command += L" --data-dir " + QuotedArgument(Utf8ToWide(dataDir));
  PROCESS_INFORMATION process{};
  const BOOL started =
      null != INVALID_HANDLE_VALUE && limited &&
      CreateProcessW(path.c_str(), command.data(), nullptr, nullptr, TRUE,
                     DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT |
                         EXTENDED_STARTUPINFO_PRESENT,
                     nullptr, nullptr, &startup.StartupInfo, &process);
  const DWORD err = GetLastError();
  if (limited) DeleteProcThreadAttributeList(attributes);
  if (log != INVALID_HANDLE_VALUE) CloseHandle(log);
  if (null != INVALID_HANDLE_VALUE) CloseHandle(null);
  if (!started) {
    *error = WindowsError("cannot start " + program, err);
    return false;
  }
  // Not tracked: the server outlives the setup tool.
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return true;
}

}  // namespace keyferry

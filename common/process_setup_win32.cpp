// Windows backend of the process setup.
#include "common/process_setup.h"

#include <windows.h>
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>

#include "common/text_win32.h"

namespace keyferry {

namespace {

// A stream that already goes somewhere (a pipe or file the parent gave,
// which is how tests and scripts read the output, or a console handle) is
// left where it goes.
bool Redirected(DWORD which) {
  HANDLE h = GetStdHandle(which);
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetFileType(h) != FILE_TYPE_UNKNOWN;
}

HANDLE StreamHandle(std::FILE* stream) {
  const int fd = _fileno(stream);
  return fd < 0 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

bool IsConsole(HANDLE handle) {
  DWORD mode = 0;
  return GetFileType(handle) == FILE_TYPE_CHAR && GetConsoleMode(handle, &mode);
}

// The length of the longest start of `bytes` that ends with a whole UTF-8
// sequence: a character cut between two reads waits for its other bytes.
std::size_t WholeUtf8Prefix(const std::string& bytes) {
  const std::size_t size = bytes.size();
  for (std::size_t back = 1; back <= 3 && back <= size; ++back) {
    const auto c = static_cast<unsigned char>(bytes[size - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return length > back ? size - back : size;
  }
  return size;
}

// Everything the program prints is UTF-8 (its paths and texts are). A
// relay stands between each standard stream and where it goes, and writes
// it there as Windows programs are read: to a console as UTF-16, which
// shows every character whatever the console's code page; to a pipe or a
// file in the ANSI code page, in which scripts read a program's output and
// in which --password-stdin reads the key ("?" for what the page lacks).
// The stream's descriptor is the relay pipe's end; the relay thread owns
// the pipe's other end and the destination.
class OutputRelay {
 public:
  // Puts a relay in front of `stream`. Leaves the stream as it is when it
  // goes nowhere or no relay can be made.
  void Start(std::FILE* stream, DWORD which) {
    const HANDLE original = StreamHandle(stream);
    if (original == INVALID_HANDLE_VALUE || original == nullptr ||
        GetFileType(original) == FILE_TYPE_UNKNOWN) {
      return;
    }
    if (!DuplicateHandle(GetCurrentProcess(), original, GetCurrentProcess(), &target_, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
      return;
    }
    console_ = IsConsole(target_);
    HANDLE read = nullptr, write = nullptr;
    if (!CreatePipe(&read, &write, nullptr, 0)) return Undo();
    read_ = read;
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(write), _O_WRONLY | _O_TEXT);
    if (fd < 0) {
      CloseHandle(write);
      return Undo();
    }
    thread_ = CreateThread(nullptr, 64 * 1024, &OutputRelay::Run, this, 0, nullptr);
    if (thread_ == nullptr) {
      _close(fd);
      return Undo();
    }
    std::fflush(stream);
    const bool moved = _dup2(fd, _fileno(stream)) == 0;
    _close(fd);
    if (!moved) return;  // the pipe's last writer is gone: the relay ends by itself
    stream_ = stream;
    // Whoever asks the system for the standard handle writes to the
    // destination itself, as before.
    SetStdHandle(which, target_);
    // The C runtime writes an unbuffered stream a character at a time; a
    // buffer makes a line one piece on the console. The program flushes
    // what must show at once, and its end flushes the rest.
    if (console_) std::setvbuf(stream, nullptr, _IOFBF, 4096);
  }

  // Flushes the stream, closes its end of the pipe and waits (boundedly)
  // until the relay has written everything out. Later output to the
  // stream is lost.
  void Finish() {
    if (stream_ != nullptr) {
      std::fflush(stream_);
      _close(_fileno(stream_));
      stream_ = nullptr;
    }
    if (thread_ != nullptr) {
      // Bounded, so that a reader that stopped reading cannot hold the end
      // of the program; on a busy machine the relay may need seconds.
      WaitForSingleObject(thread_, 10000);
      CloseHandle(thread_);
      thread_ = nullptr;
    }
  }

 private:
  void Undo() {
    if (read_ != nullptr) CloseHandle(read_);
    read_ = nullptr;
    CloseHandle(target_);
    target_ = nullptr;
  }

  static DWORD WINAPI Run(void* self) {
    static_cast<OutputRelay*>(self)->Relay();
    return 0;
  }

  void Relay() {
    std::string pending;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(read_, buffer, sizeof buffer, &got, nullptr) && got > 0) {
      pending.append(buffer, got);
      const std::size_t whole = WholeUtf8Prefix(pending);
      Write(pending.substr(0, whole));
      pending.erase(0, whole);
    }
    Write(pending);
    CloseHandle(read_);
    CloseHandle(target_);
  }

  void Write(const std::string& utf8) {
    if (utf8.empty()) return;
    const std::wstring wide = Utf8ToWide(utf8);
    if (console_) {
      for (std::size_t at = 0; at < wide.size();) {
        DWORD written = 0;
        const DWORD n = static_cast<DWORD>(wide.size() - at);
        if (!WriteConsoleW(target_, wide.data() + at, n, &written, nullptr) || written == 0) return;
        at += written;
      }
      return;
    }
    const std::string bytes = WideToAnsi(std::u16string(wide.begin(), wide.end()));
    for (std::size_t at = 0; at < bytes.size();) {
      DWORD written = 0;
      const DWORD n = static_cast<DWORD>(bytes.size() - at);
      if (!WriteFile(target_, bytes.data() + at, n, &written, nullptr) || written == 0) return;
      at += written;
    }
  }

  std::FILE* stream_ = nullptr;
  HANDLE target_ = nullptr;
  HANDLE read_ = nullptr;
  HANDLE thread_ = nullptr;
  bool console_ = false;
};

OutputRelay g_out, g_err;

void FinishOutput() {
  g_out.Finish();
  g_err.Finish();
}

}  // namespace

void AttachParentConsole() {
  const bool out = Redirected(STD_OUTPUT_HANDLE);
  const bool err = Redirected(STD_ERROR_HANDLE);
  // Fails when the parent has no console (started from Explorer): output
  // then goes nowhere, as for any GUI program.
  if ((!out || !err) && AttachConsole(ATTACH_PARENT_PROCESS)) {
    if (!out) std::freopen("CONOUT$", "w", stdout);
    if (!err) std::freopen("CONOUT$", "w", stderr);
  }
  g_out.Start(stdout, STD_OUTPUT_HANDLE);
  g_err.Start(stderr, STD_ERROR_HANDLE);
  std::atexit(&FinishOutput);
}

std::vector<std::string> CommandLineArguments(int /*argc*/, char** /*argv*/) {
  std::vector<std::string> args;
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return args;
  for (int i = 1; i < count; ++i) args.push_back(WideToUtf8(wide[i]));
  LocalFree(wide);
  return args;
}

bool StandardErrorIsTerminal() {
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stderr)));
  return handle != INVALID_HANDLE_VALUE && GetFileType(handle) == FILE_TYPE_CHAR;
}

void RaiseDescriptorLimit() {}

namespace {

[[noreturn]] void EndProcessNow(int status) {
  std::fflush(nullptr);
  FinishOutput();
  ExitProcess(static_cast<UINT>(status));
}

}  // namespace

ProcessEndFunction ProcessEndAtStop() { return &EndProcessNow; }

}  // namespace keyferry

// Windows backend of the exit event: the named manual-reset event
// "KEYFERRY_Exit_Event" itself (CreateEventW). A name without a "Global\"
// prefix lives in the session's own namespace, so the users of other
// sessions neither see it nor set it. The event exists while any handle to
// it is open: the server's, and for a moment that of a probe or a stop.
//
// The server's own requests (pairing, report) travel on a named pipe beside
// it, \\.\pipe\KEYFERRY_Exit_Event-SESSION: pipe names are not per session,
// so the session's number is in the name, and the pipe's access list admits
// this user alone (no instance of it can be made or opened by another), and
// no client from another PC. The holder makes the first instance before it
// counts as created and closes it before the event, so while the event
// exists the pipe does too, save for a moment at either end, which a client
// rides out by trying again. A request is its kind, the client's deadline
// on the steady clock (QueryPerformanceCounter, one clock for the whole
// machine) and an argument; the holder serves one client at a time,
// answers only while the client still waits, and lets the client read the
// whole answer before it disconnects (a disconnect throws away what is
// unread).
//
// Errors become text in WinError, the one place this file does that.
#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/exit_event.h"
#include "common/text.h"

namespace keyferry {

namespace {

using Clock = std::chrono::steady_clock;

constexpr wchar_t kEventName[] = L"KEYFERRY_Exit_Event";
constexpr wchar_t kRequestPipePrefix[] = L"\\\\.\\pipe\\KEYFERRY_Exit_Event-";

constexpr char kPairingRequest = 'P';  // argument: seconds the window stays open; 0 closes it
constexpr char kReportRequest = 'R';   // argument unused
constexpr char kNotServedAnswer = '?';  // a request the holder has no handler for (yet)
// kind, deadline (steady_clock nanoseconds), argument; host byte order.
constexpr std::size_t kRequestSize = 1 + 2 * sizeof(std::int64_t);
constexpr std::uint32_t kMaxAnswerText = 64 * 1024;
// The pipe's buffers hold a whole answer.
constexpr DWORD kPipeBufferBytes = kMaxAnswerText + 64;

// How long a client waits for the holder to answer, and how long the holder
// waits for a connected client's request.
constexpr std::chrono::milliseconds kRequestWait{2000};
constexpr std::chrono::milliseconds kReadRequestWait{1000};
// The holder takes a request only while at least this much of the client's
// time is left, so that its answer arrives before the client gives up.
constexpr std::chrono::milliseconds kAnswerMargin{250};
constexpr std::chrono::milliseconds kRetryPause{10};

std::string WinError(const std::string& what, DWORD code) {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::u16string wide = n > 0 ? std::u16string(reinterpret_cast<char16_t*>(text), n) : u"";
  if (text != nullptr) LocalFree(text);
  while (!wide.empty() && (wide.back() == u'\r' || wide.back() == u'\n' || wide.back() == u'.')) {
    wide.pop_back();
  }
  return what + ": " + (wide.empty() ? "error " + std::to_string(code) : Utf16ToUtf8(wide));
}

std::int64_t SteadyNanoseconds(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

DWORD MillisecondsUntil(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<DWORD>(std::clamp<long long>(left, 0, 0x7fffffff));
}

std::wstring RequestPipeName() {
  DWORD session = 0;
  ProcessIdToSessionId(GetCurrentProcessId(), &session);
  return kRequestPipePrefix + std::to_wstring(session);
}

std::string PipeNameText() {
  const std::wstring name = RequestPipeName();
  return Utf16ToUtf8(std::u16string(name.begin(), name.end()));
}

// An owned handle; `null` is the value that means none (INVALID_HANDLE_VALUE
// for files and pipes, nullptr for the rest).
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  UniqueHandle(UniqueHandle&& other) noexcept : h_(other.h_) { other.h_ = nullptr; }
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) {
      Reset();
      h_ = other.h_;
      other.h_ = nullptr;
    }
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { Reset(); }
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr; }
  void Reset() {
    if (h_ != nullptr) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

enum class IoResult { kDone, kBroken, kTimedOut, kStopped, kFailed };

// Waits for the overlapped operation `io` on `file` to finish by `deadline`
// or until `stop` (when not null) is set. An operation that does not finish
// is cancelled and waited for, so `io` and its buffer may go afterwards.
IoResult FinishIo(HANDLE file, OVERLAPPED* io, BOOL started, HANDLE stop,
                  Clock::time_point deadline, DWORD* bytes) {
  *bytes = 0;
  if (!started) {
    const DWORD code = GetLastError();
    if (code == ERROR_BROKEN_PIPE || code == ERROR_NO_DATA || code == ERROR_PIPE_NOT_CONNECTED) {
      return IoResult::kBroken;
    }
    if (code != ERROR_IO_PENDING) return IoResult::kFailed;
    const HANDLE waits[2] = {io->hEvent, stop};
    const DWORD woke =
        WaitForMultipleObjects(stop != nullptr ? 2 : 1, waits, FALSE, MillisecondsUntil(deadline));
    if (woke != WAIT_OBJECT_0) {
      CancelIoEx(file, io);
      GetOverlappedResult(file, io, bytes, TRUE);
      return woke == WAIT_OBJECT_0 + 1 ? IoResult::kStopped : IoResult::kTimedOut;
    }
  }
  if (GetOverlappedResult(file, io, bytes, FALSE)) return IoResult::kDone;
  const DWORD code = GetLastError();
  return code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED ? IoResult::kBroken
                                                                       : IoResult::kFailed;
}

// Reads or writes all of `data` on the pipe by `deadline`.
IoResult ReadAll(HANDLE pipe, HANDLE io_event, HANDLE stop, char* data, std::size_t size,
                 Clock::time_point deadline) {
  std::size_t done = 0;
  while (done < size) {
    OVERLAPPED io{};
    io.hEvent = io_event;
    const BOOL started =
        ReadFile(pipe, data + done, static_cast<DWORD>(size - done), nullptr, &io);
    DWORD n = 0;
    const IoResult result = FinishIo(pipe, &io, started, stop, deadline, &n);
    if (result != IoResult::kDone) return result;
    if (n == 0) return IoResult::kBroken;
    done += n;
  }
  return IoResult::kDone;
}

IoResult WriteAll(HANDLE pipe, HANDLE io_event, HANDLE stop, const char* data, std::size_t size,
                  Clock::time_point deadline) {
  std::size_t done = 0;
  while (done < size) {
    OVERLAPPED io{};
    io.hEvent = io_event;
    const BOOL started =
        WriteFile(pipe, data + done, static_cast<DWORD>(size - done), nullptr, &io);
    DWORD n = 0;
    const IoResult result = FinishIo(pipe, &io, started, stop, deadline, &n);
    if (result != IoResult::kDone) return result;
    done += n;
  }
  return IoResult::kDone;
}

// The security descriptor that admits this user alone, for the pipe.
// Null with *error when this process's user cannot be told.
PSECURITY_DESCRIPTOR OwnUserOnly(std::string* error) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    *error = WinError("cannot read this process's user", GetLastError());
    return nullptr;
  }
  alignas(TOKEN_USER) char buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD size = 0;
  const BOOL read = GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size);
  const DWORD code = GetLastError();
  CloseHandle(token);
  wchar_t* sid = nullptr;
  if (!read || !ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &sid)) {
    *error = WinError("cannot read this process's user", read ? GetLastError() : code);
    return nullptr;
  }
  // Protected (no inherited entries), one entry: all access for this user.
  const std::wstring sddl = std::wstring(L"D:P(A;;GA;;;") + sid + L")";
  LocalFree(sid);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    *error = WinError("cannot make the access list of the request pipe", GetLastError());
    return nullptr;
  }
  return descriptor;
}

// An instance of the request pipe, open for overlapped I/O; one client at
// a time.
UniqueHandle CreateRequestPipe(std::string* error) {
  PSECURITY_DESCRIPTOR descriptor = OwnUserOnly(error);
  if (descriptor == nullptr) return UniqueHandle();
  SECURITY_ATTRIBUTES security{sizeof security, descriptor, FALSE};
  const std::wstring name = RequestPipeName();
  UniqueHandle pipe(CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
      PIPE_UNLIMITED_INSTANCES, kPipeBufferBytes, kPipeBufferBytes, 0, &security));
  const DWORD code = GetLastError();
  LocalFree(descriptor);
  if (!pipe.valid()) {
    // Access denied: the name is taken by a pipe that another user made.
    *error = WinError("cannot create the request pipe " + PipeNameText(), code);
  }
  return pipe;
}

class Win32ExitEventHolder final : public ExitEventHolder {
 public:
  Win32ExitEventHolder(UniqueHandle event, UniqueHandle pipe, UniqueHandle io_event,
                       UniqueHandle stop)
      : event_(std::move(event)),
        pipe_(std::move(pipe)),
        io_event_(std::move(io_event)),
        stop_(std::move(stop)),
        requests_thread_([this] { ServeRequests(); }) {}

  // The pipe goes before the event: a client that finds the event finds
  // the pipe too, or no server at all soon after.
  ~Win32ExitEventHolder() override {
    SetEvent(stop_.get());
    requests_thread_.join();
    pipe_.Reset();
  }

  void Wait() override { WaitForSingleObject(event_.get(), INFINITE); }
  void Set() override { SetEvent(event_.get()); }
  bool IsSet() const override { return WaitForSingleObject(event_.get(), 0) == WAIT_OBJECT_0; }

  void SetRequestHandler(ServerRequestHandler handler) override {
    std::lock_guard<std::mutex> lock(handler_mu_);
    handler_ = std::move(handler);
  }

 private:
  // Runs on requests_thread_ until stop_ is set: one client after the
  // other on the one instance of the pipe.
  void ServeRequests() {
    for (;;) {
      OVERLAPPED io{};
      io.hEvent = io_event_.get();
      const BOOL started = ConnectNamedPipe(pipe_.get(), &io);
      DWORD unused = 0;
      IoResult connected = IoResult::kDone;
      if (started || GetLastError() != ERROR_PIPE_CONNECTED) {
        connected = FinishIo(pipe_.get(), &io, started, stop_.get(), Clock::time_point::max(),
                             &unused);
      }
      if (connected == IoResult::kStopped) return;
      if (connected == IoResult::kDone) Answer();
      DisconnectNamedPipe(pipe_.get());
      if (connected == IoResult::kFailed &&
          WaitForSingleObject(stop_.get(), 100) == WAIT_OBJECT_0) {
        return;  // not expected of a valid pipe; pause rather than spin
      }
    }
  }

  // One client: its request, the answer while it still waits, and then the
  // wait for it to hang up, so that it has read all of the answer.
  void Answer() {
    char request[kRequestSize];
    if (ReadAll(pipe_.get(), io_event_.get(), stop_.get(), request, sizeof request,
                Clock::now() + kReadRequestWait) != IoResult::kDone) {
      return;
    }
    std::int64_t deadline_ns, argument;
    std::memcpy(&deadline_ns, request + 1, sizeof deadline_ns);
    std::memcpy(&argument, request + 1 + sizeof deadline_ns, sizeof argument);
    const Clock::time_point deadline{std::chrono::nanoseconds(deadline_ns)};
    if (Clock::now() > deadline - kAnswerMargin) return;  // its client has given up, or will
    char kind = request[0];
    if (kind != kPairingRequest && kind != kReportRequest) return;
    std::string text;
    {
      // Held during the call: SetRequestHandler waits for it, so its owner
      // may go away once that returns.
      std::lock_guard<std::mutex> lock(handler_mu_);
      if (kind == kPairingRequest && handler_.openPairing) {
        text = handler_.openPairing(std::chrono::seconds(std::max<std::int64_t>(argument, 0)));
      } else if (kind == kReportRequest && handler_.report) {
        text = handler_.report();
      } else {
        kind = kNotServedAnswer;
      }
    }
    std::string answer(1, kind);
    if (kind != kNotServedAnswer) {
      if (text.size() > kMaxAnswerText) text.resize(kMaxAnswerText);
      const std::uint32_t length = static_cast<std::uint32_t>(text.size());
      answer.append(reinterpret_cast<const char*>(&length), sizeof length);
      answer += text;
    }
    if (WriteAll(pipe_.get(), io_event_.get(), stop_.get(), answer.data(), answer.size(),
                 deadline) != IoResult::kDone) {
      return;
    }
    char ignored;
    ReadAll(pipe_.get(), io_event_.get(), stop_.get(), &ignored, 1, deadline);
  }

  const UniqueHandle event_;
  UniqueHandle pipe_;
  const UniqueHandle io_event_;  // manual reset; the pipe's overlapped I/O
  const UniqueHandle stop_;      // manual reset; set by the destructor
  std::mutex handler_mu_;
  ServerRequestHandler handler_;  // guarded by handler_mu_
  std::thread requests_thread_;   // last: starts once the rest is made
};

// Opens the event with `access`: the handle, or null with *absent telling
// whether it simply does not exist.
HANDLE OpenExitEvent(DWORD access, bool* absent, std::string* error) {
  HANDLE event = OpenEventW(access, FALSE, kEventName);
  *absent = false;
  if (event != nullptr) return event;
  const DWORD code = GetLastError();
  if (code == ERROR_FILE_NOT_FOUND) {
    *absent = true;
  } else {
    *error = WinError("cannot open the exit event " + std::string(kExitEventName), code);
  }
  return nullptr;
}

}  // namespace

std::unique_ptr<ExitEventHolder> ExitEventHolder::Create(CreateResult* result,
                                                         std::string* error) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, kEventName);
  const DWORD code = GetLastError();
  if (event == nullptr) {
    // Access denied: a server of another user of this session holds it.
    *result = code == ERROR_ACCESS_DENIED ? CreateResult::kAlreadyExists : CreateResult::kFailed;
    if (*result == CreateResult::kFailed) {
      *error = WinError("cannot create the exit event " + std::string(kExitEventName), code);
    }
    return nullptr;
  }
  if (code == ERROR_ALREADY_EXISTS) {
    CloseHandle(event);
    *result = CreateResult::kAlreadyExists;
    return nullptr;
  }
  UniqueHandle owned_event(event);
  *result = CreateResult::kFailed;
  UniqueHandle pipe = CreateRequestPipe(error);
  if (!pipe.valid()) return nullptr;
  UniqueHandle io_event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  UniqueHandle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!io_event.valid() || !stop.valid()) {
    *error = WinError("cannot create the events of the request pipe", GetLastError());
    return nullptr;
  }
  auto holder = std::make_unique<Win32ExitEventHolder>(std::move(owned_event), std::move(pipe),
                                                       std::move(io_event), std::move(stop));
  *result = CreateResult::kCreated;
  return holder;
}

EventPresence ProbeExitEvent(std::string* error) {
  bool absent = false;
  HANDLE event = OpenExitEvent(SYNCHRONIZE, &absent, error);
  if (event == nullptr) return absent ? EventPresence::kAbsent : EventPresence::kFailed;
  CloseHandle(event);
  return EventPresence::kPresent;
}

EventPresence SetExitEvent(std::string* error) {
  bool absent = false;
  HANDLE event = OpenExitEvent(EVENT_MODIFY_STATE, &absent, error);
  if (event == nullptr) return absent ? EventPresence::kAbsent : EventPresence::kFailed;
  const bool set = SetEvent(event) != 0;
  const DWORD code = GetLastError();
  CloseHandle(event);
  if (!set) {
    *error = WinError("cannot set the exit event " + std::string(kExitEventName), code);
    return EventPresence::kFailed;
  }
  return EventPresence::kPresent;
}

namespace {

enum class AskResult { kAnswered, kHungUp, kFailed };

// One exchange with the holder on an open client end of the pipe.
AskResult Exchange(HANDLE pipe, char kind, std::int64_t argument, Clock::time_point deadline,
                   std::string* text, std::string* error) {
  UniqueHandle io_event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!io_event.valid()) {
    *error = WinError("cannot create an event to reach the server", GetLastError());
    return AskResult::kFailed;
  }
  char request[kRequestSize];
  request[0] = kind;
  const std::int64_t deadline_ns = SteadyNanoseconds(deadline);
  std::memcpy(request + 1, &deadline_ns, sizeof deadline_ns);
  std::memcpy(request + 1 + sizeof deadline_ns, &argument, sizeof argument);
  auto failed = [&](IoResult result, const char* step) {
    if (result == IoResult::kBroken) return AskResult::kHungUp;
    *error = result == IoResult::kTimedOut
                 ? "no answer from the server on " + PipeNameText() + " within " +
                       std::to_string(kRequestWait.count()) + " ms"
                 : WinError(std::string("cannot ") + step + " the server on " + PipeNameText(),
                            GetLastError());
    return AskResult::kFailed;
  };
  IoResult result = WriteAll(pipe, io_event.get(), nullptr, request, sizeof request, deadline);
  if (result != IoResult::kDone) return failed(result, "send the request to");
  char answer = 0;
  result = ReadAll(pipe, io_event.get(), nullptr, &answer, 1, deadline);
  if (result != IoResult::kDone) return failed(result, "read the answer of");
  if (answer == kNotServedAnswer) {
    *error = "the server on " + PipeNameText() + " does not take this request (yet)";
    return AskResult::kFailed;
  }
  std::uint32_t length = 0;
  if (answer != kind ||
      ReadAll(pipe, io_event.get(), nullptr, reinterpret_cast<char*>(&length), sizeof length,
              deadline) != IoResult::kDone ||
      length > kMaxAnswerText) {
    *error = "the server on " + PipeNameText() + " sent a broken answer";
    return AskResult::kFailed;
  }
  text->assign(length, '\0');
  result = ReadAll(pipe, io_event.get(), nullptr, text->data(), length, deadline);
  if (result != IoResult::kDone) {
    *error = "the server on " + PipeNameText() + " sent a broken answer";
    return AskResult::kFailed;
  }
  return AskResult::kAnswered;
}

// Sends the request to the holder of the event, trying again while the
// pipe is between two clients or a holder is just starting or ending.
EventPresence AskHolder(char kind, std::int64_t argument, std::string* text, std::string* error) {
  const std::wstring name = RequestPipeName();
  const auto deadline = Clock::now() + kRequestWait;
  for (;;) {
    const EventPresence presence = ProbeExitEvent(error);
    if (presence != EventPresence::kPresent) return presence;
    // Identification only: whoever serves the pipe cannot act as this user.
    UniqueHandle pipe(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING,
                                  FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT |
                                      SECURITY_IDENTIFICATION,
                                  nullptr));
    if (pipe.valid()) {
      switch (Exchange(pipe.get(), kind, argument, deadline, text, error)) {
        case AskResult::kAnswered:
          return EventPresence::kPresent;
        case AskResult::kFailed:
          return EventPresence::kFailed;
        case AskResult::kHungUp:
          break;  // an ending holder, or a request it did not take in time; look again
      }
    } else {
      const DWORD code = GetLastError();
      if (code == ERROR_PIPE_BUSY) {
        WaitNamedPipeW(name.c_str(), std::max<DWORD>(MillisecondsUntil(deadline), 1));
      } else if (code != ERROR_FILE_NOT_FOUND) {
        *error = WinError("cannot open the request pipe " + PipeNameText(), code);
        return EventPresence::kFailed;
      }
    }
    if (Clock::now() >= deadline) {
      *error = "a server holds the exit event " + std::string(kExitEventName) +
               " but does not answer on " + PipeNameText();
      return EventPresence::kFailed;
    }
    std::this_thread::sleep_for(kRetryPause);
  }
}

}  // namespace

EventPresence RequestPairing(std::chrono::seconds duration, std::string* answer,
                             std::string* error) {
  return AskHolder(kPairingRequest, duration.count(), answer, error);
}

EventPresence RequestServerReport(std::string* report, std::string* error) {
  return AskHolder(kReportRequest, 0, report, error);
}

EventPresence WaitForExitEventGone(std::chrono::milliseconds timeout, std::string* error) {
  // Nothing signals the end of a named object, so this looks now and then.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const EventPresence presence = ProbeExitEvent(error);
    if (presence != EventPresence::kPresent) return presence;
    if (std::chrono::steady_clock::now() >= deadline) return EventPresence::kPresent;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace keyferry

// Windows backend of the exit event: the named manual-reset event
// "KEYFERRY_Exit_Event" itself (CreateEventW). A name without a "Global\"
// prefix lives in the session's own namespace, so the users of other
// sessions neither see it nor set it. The event exists while any handle to
// it is open: the server's, and for a moment that of a probe or a stop.
// Errors become text in WinError, the one place this file does that.
#include <windows.h>

#include <thread>

#include "common/exit_event.h"
#include "common/text.h"

namespace keyferry {

namespace {

constexpr wchar_t kEventName[] = L"KEYFERRY_Exit_Event";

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

class Win32ExitEventHolder final : public ExitEventHolder {
 public:
  explicit Win32ExitEventHolder(HANDLE event) : event_(event) {}
  ~Win32ExitEventHolder() override { CloseHandle(event_); }

  void Wait() override { WaitForSingleObject(event_, INFINITE); }
  void Set() override { SetEvent(event_); }
  bool IsSet() const override { return WaitForSingleObject(event_, 0) == WAIT_OBJECT_0; }

 private:
  const HANDLE event_;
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
  *result = CreateResult::kCreated;
  return std::make_unique<Win32ExitEventHolder>(event);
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

// What the Windows end-to-end tests type into: a top-level window whose
// EDIT control has the keyboard focus, on a thread of its own with a
// message loop, as the application a user scans into. It also keeps the
// keyboard messages its loop takes (key downs and ups, characters), for
// tests that look at the keys rather than the text.
#pragma once

#include <windows.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace keyferry::testing {

struct KeyMessage {
  UINT message;  // WM_KEYDOWN, WM_KEYUP, WM_SYSKEYDOWN, WM_SYSKEYUP or WM_CHAR
  WPARAM wParam;  // the virtual key, or the character
  bool extended;  // the extended-key bit of lParam
  bool operator==(const KeyMessage&) const = default;
};

class EditWindow {
 public:
  EditWindow();
  ~EditWindow();
  EditWindow(const EditWindow&) = delete;
  EditWindow& operator=(const EditWindow&) = delete;

  bool ok() const { return edit_ != nullptr; }
  std::wstring Text() const;
  void Clear();
  // Waits until the text is `expected`, or `timeout` has passed; the text.
  std::wstring WaitForText(const std::wstring& expected, std::chrono::milliseconds timeout) const;
  // Waits until the text has `length` characters at least, or `timeout`
  // has passed; the text.
  std::wstring WaitForLength(std::size_t length, std::chrono::milliseconds timeout) const;

  // The keyboard messages taken since the last call.
  std::vector<KeyMessage> TakeMessages();

 private:
  static LRESULT CALLBACK FrameProc(HWND window, UINT message, WPARAM w, LPARAM l);
  void Run();

  HANDLE ready_;
  HWND frame_ = nullptr;
  HWND edit_ = nullptr;
  std::mutex mutex_;
  std::vector<KeyMessage> messages_;  // guarded by mutex_
  std::thread thread_;
};

// Sets Caps Lock to `on` with the key itself, as a user would, and waits
// until this thread's keyboard state shows it; false when it does not
// within `timeout`.
bool SetCapsLock(bool on, std::chrono::milliseconds timeout);
bool CapsLockOn();

}  // namespace keyferry::testing

/*
 * Runs a window with a multiline edit control on a thread of its own, so that a test can compare
 * the text that arrives there and the key messages behind it. The window's thread creates both
 * windows and pumps their messages, noting key messages under a mutex before dispatching them. The
 * caller's thread reads the control's text, which that loop must be running to answer, and takes
 * the noted messages. Separate helpers read and switch Caps Lock.
 */
#include "tests/win32/edit_window.h"

#include <utility>

namespace keyferry::testing {

namespace {

using Clock = std::chrono::steady_clock;

bool IsKeyMessage(UINT message) {
  return message == WM_KEYDOWN || message == WM_KEYUP || message == WM_SYSKEYDOWN ||
         message == WM_SYSKEYUP || message == WM_CHAR;
}

}  // namespace

// Waits until Run has finished creating the windows, so that frame_ and edit_ are set before
// another method reads them.
EditWindow::EditWindow() : ready_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
  thread_ = std::thread([this] { Run(); });
  WaitForSingleObject(ready_, INFINITE);
}

// A window can be destroyed only by its own thread, hence the posted WM_CLOSE: its default
// handling destroys the frame, WM_DESTROY posts the quit message, and Run's loop ends for the
// join.
EditWindow::~EditWindow() {
  PostMessageW(frame_, WM_CLOSE, 0, 0);
  thread_.join();
  CloseHandle(ready_);
}

std::wstring EditWindow::Text() const {
  const int n = GetWindowTextLengthW(edit_);
  // One character more for the terminating null, which the count from GetWindowTextW leaves out.
  std::wstring text(static_cast<std::size_t>(n) + 1, L'\0');
  text.resize(static_cast<std::size_t>(GetWindowTextW(edit_, text.data(), n + 1)));
  return text;
}

void EditWindow::Clear() { SetWindowTextW(edit_, L""); }

std::wstring EditWindow::WaitForText(const std::wstring& expected,
                                     std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  std::wstring text = Text();
  while (text != expected && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    text = Text();
  }
  return text;
}

std::wstring EditWindow::WaitForLength(std::size_t length,
                                       std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  std::wstring text = Text();
  // Longer text ends the wait too; on timeout the caller gets what has arrived.
  while (text.size() < length && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    text = Text();
  }
  return text;
}

std::vector<KeyMessage> EditWindow::TakeMessages() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::exchange(messages_, {});
}

LRESULT CALLBACK EditWindow::FrameProc(HWND window, UINT message, WPARAM w, LPARAM l) {
  if (message == WM_SETFOCUS) {
    auto* self = reinterpret_cast<EditWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self != nullptr && self->edit_ != nullptr) SetFocus(self->edit_);
    return 0;
  }
  if (message == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(window, message, w, l);
}

void EditWindow::Run() {
  WNDCLASSW wc{};
  wc.lpfnWndProc = FrameProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"KeyferryTestScanTarget";
  RegisterClassW(&wc);
  frame_ = CreateWindowExW(0, wc.lpszClassName, L"Scan target", WS_OVERLAPPEDWINDOW | WS_VISIBLE,
                           0, 0, 900, 200, nullptr, nullptr, wc.hInstance, nullptr);
  if (frame_ != nullptr) {
    edit_ = CreateWindowExW(0, L"EDIT", L"",
                            WS_CHILD | WS_VISIBLE | ES_MULTILINE | ES_AUTOHSCROLL | ES_WANTRETURN,
                            0, 0, 880, 180, frame_, nullptr, wc.hInstance, nullptr);
    SetWindowLongPtrW(frame_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    SetForegroundWindow(frame_);
    SetFocus(edit_);
  }
  // Signalled even if no window was made, or the constructor would wait forever.
  SetEvent(ready_);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (IsKeyMessage(msg.message)) {
      std::lock_guard<std::mutex> lock(mutex_);
      // Bit 24 of lParam marks an extended key, such as the right Ctrl.
      messages_.push_back({msg.message, msg.wParam, (msg.lParam & (1 << 24)) != 0});
    }
    // Posts the WM_CHAR for a key press, which then passes through this loop and is noted after
    // its WM_KEYDOWN.
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

// The low bit is the toggle state; the high bit would say whether the key is held down.
bool CapsLockOn() { return (GetKeyState(VK_CAPITAL) & 1) != 0; }

bool SetCapsLock(bool on, std::chrono::milliseconds timeout) {
  // A key press flips the state, so none is sent when it is already right.
  if (CapsLockOn() == on) return true;
  keybd_event(VK_CAPITAL, 0, 0, 0);
  keybd_event(VK_CAPITAL, 0, KEYEVENTF_KEYUP, 0);
  const auto deadline = Clock::now() + timeout;
  while (CapsLockOn() != on && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return CapsLockOn() == on;
}

}  // namespace keyferry::testing

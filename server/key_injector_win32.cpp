// The Windows key injector: keybd_event with the typing logic's virtual
// keys, GetKeyState for the modifiers, and CreateKeyInjector's choice on
// Windows ("auto" is this backend; "log" prints the events instead).
//
// On a US layout every event is exactly keybd_event(vk, 0, flags, 0), as the
// typing logic decided it. On any other layout (or one that only bears the
// US layout's name) the same virtual key may give
// another character ("Z" is "Y" on a German layout, Shift+2 is '"'), so a
// key that stands for a character is pressed as the virtual key and shift
// state that give that character in the keyboard layout of the window in
// focus (VkKeyScanExW with the layout of the foreground window's thread):
// the Shift the typing logic pressed is put right for the key's duration,
// AltGr (Ctrl+Alt) added where the layout needs it. A character the layout
// has no plain key for (or only a dead key) is sent as itself with
// KEYEVENTF_UNICODE, which every window takes as typed text; so is each
// character of a UTF-8 scan beyond ASCII.
//
// The state is the receiving window's: Caps Lock as the foreground
// window's thread sees it (a thread's GetKeyState follows only the input
// that thread has read, so our own would miss a Caps Lock pressed since).
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "server/key_injector.h"
#include "server/key_injector_backends.h"

namespace keyferry {
namespace {

constexpr std::uintptr_t kUsLayout = 0x04090409;

void Key(BYTE vk, bool up, bool extended = false) {
  keybd_event(vk, 0, (up ? KEYEVENTF_KEYUP : 0) | (extended ? KEYEVENTF_EXTENDEDKEY : 0), 0);
}

bool KeyDown(int vk) { return (GetAsyncKeyState(vk) & 0x8000) != 0; }

bool IsUsLayout(HKL layout) {
  return (reinterpret_cast<std::uintptr_t>(layout) & 0xFFFFFFFF) == kUsLayout;
}

// The characters that take Shift on the US layout, besides the capitals.
bool ShiftedOnUsLayout(char c) {
  return (c >= 'A' && c <= 'Z') || std::strchr("~!@#$%^&*()_+{}|:\"<>?", c) != nullptr;
}

// Whether the keyboard's key scan for `character` is the US layout's: the
// typing logic's virtual key, with Shift exactly where the US layout has it.
// A layout named US whose keys are another's (Wine names the layout after
// the locale, and takes the keys from the X server) is not taken as US.
bool GivesOnUsLayout(SHORT scan, std::uint16_t vk, char character) {
  return scan != -1 && LOBYTE(scan) == vk &&
         (HIBYTE(scan) & 7) == (ShiftedOnUsLayout(character) ? 1 : 0);
}

// Caps Lock as the foreground window's thread has it: our thread shares
// that thread's input state for the moment of the reading.
bool ForegroundCapsLock() {
  HWND window = GetForegroundWindow();
  const DWORD thread = window != nullptr ? GetWindowThreadProcessId(window, nullptr) : 0;
  const DWORD self = GetCurrentThreadId();
  const bool attached = thread != 0 && thread != self && AttachThreadInput(self, thread, TRUE);
  const bool on = (GetKeyState(VK_CAPITAL) & 1) != 0;
  if (attached) AttachThreadInput(self, thread, FALSE);
  return on;
}

HKL FocusedLayout() {
  HWND window = GetForegroundWindow();
  DWORD thread = window != nullptr ? GetWindowThreadProcessId(window, nullptr) : 0;
  return GetKeyboardLayout(thread);
}

class Win32KeyInjector final : public KeyInjector {
 public:
  ModifierState ReadModifierState() override {
    ModifierState state;
    // Sharing the other thread's input state in the middle of our own key
    // events would mix its view of our Shift into ours: Caps Lock is read
    // once, before the frame's first key.
    if (!in_frame_) caps_lock_ = ForegroundCapsLock();
    state.capsLockOn = caps_lock_;
    // The keys the user holds, as the keyboard has them now, at the first
    // reading of a frame, before any key of ours (the typing logic lifts
    // them); later readings as this thread's queue has them, where our own
    // presses and releases count only once the queue has read them.
    auto down = [this](int vk) {
      return ((first_reading_ ? GetAsyncKeyState(vk) : GetKeyState(vk)) & 0x8000) != 0;
    };
    state.shiftDown = down(VK_SHIFT);
    state.ctrlDown = down(VK_CONTROL);
    state.altDown = down(VK_MENU);
    state.superDown = down(VK_LWIN) || down(VK_RWIN);
    first_reading_ = false;
    return state;
  }

  void BeginFrame(const std::u32string& /*characters*/) override {
    caps_lock_ = ForegroundCapsLock();
    in_frame_ = true;
    first_reading_ = true;
  }
  void EndFrame() override { in_frame_ = false; }

  // As itself, in UTF-16 units (a pair for a character beyond U+FFFF).
  bool TypeCharacter(char32_t character) override {
    wchar_t units[2];
    int count = 1;
    if (character >= 0x10000) {
      units[0] = static_cast<wchar_t>(0xD800 + ((character - 0x10000) >> 10));
      units[1] = static_cast<wchar_t>(0xDC00 + ((character - 0x10000) & 0x3FF));
      count = 2;
    } else {
      units[0] = static_cast<wchar_t>(character);
    }
    for (int i = 0; i < count; ++i) {
      if (!SendUnicodeEvent(units[i], false) || !SendUnicodeEvent(units[i], true)) return false;
    }
    return true;
  }

  bool SendKeyEvent(std::uint16_t vk, bool keyUp, bool extended, char character) override {
    if (keyUp) return Release(vk, extended);
    pressed_ = Pressed{};
    pressed_.vk = vk;
    const HKL layout = FocusedLayout();
    const wchar_t wanted = static_cast<unsigned char>(character);
    const SHORT scan = character == 0 ? -1 : VkKeyScanExW(wanted, layout);
    if (character == 0 || (IsUsLayout(layout) && GivesOnUsLayout(scan, vk, character))) {
      Key(static_cast<BYTE>(vk), false, extended);
      pressed_.how = How::kAsIs;
      return true;
    }
    const BYTE key = LOBYTE(scan);
    const BYTE shifts = HIBYTE(scan);
    const bool dead = scan != -1 && (MapVirtualKeyExW(key, MAPVK_VK_TO_CHAR, layout) & 0x80000000u);
    // 1 Shift, 2 Ctrl, 4 Alt; Ctrl+Alt is AltGr. Anything else (Kana, a
    // lone Ctrl or Alt) is not a way to type text.
    const bool plain = scan != -1 && !dead && (shifts & ~7) == 0 && (shifts & 6) != 2 &&
                       (shifts & 6) != 4;
    if (!plain) return SendUnicode(wanted);

    const bool altgr = (shifts & 6) == 6;
    bool want_shift = (shifts & 1) != 0;
    // Caps Lock shifts the letters; the key scan names the state without it.
    if (caps_lock_ && IsCharAlphaW(wanted) && !altgr) want_shift = !want_shift;
    const bool shift_now = KeyDown(VK_SHIFT);
    if (want_shift != shift_now) {
      pressed_.shift_changed = true;
      pressed_.shift_was_down = shift_now;
      // With the very event the typing logic presses and releases Shift
      // with (VK_SHIFT, extended), so that its own release afterwards
      // meets the Shift it pressed, as Windows and Wine map it to a side.
      Key(VK_SHIFT, shift_now, true);
    }
    if (altgr) {
      // Ctrl+Alt, which is what the key scan's 6 stands for and what
      // Windows takes as AltGr. (Wine, which reads AltGr from the X
      // server's own modifier, types nothing for it.)
      Key(VK_CONTROL, false);
      Key(VK_MENU, false);
      pressed_.altgr = true;
    }
    // The table's own key keeps the table's extended flag.
    Key(key, false, key == vk && extended);
    pressed_.extended = key == vk && extended;
    pressed_.how = How::kLayoutKey;
    pressed_.layout_vk = key;
    return true;
  }

  std::string WhyNotTyped(char32_t /*character*/) const override {
    return "Windows refused the key press (SendInput: " + std::to_string(last_error_) +
           "; a window of a program run as administrator takes no keys from one that is not)";
  }

 private:
  enum class How { kNone, kAsIs, kLayoutKey, kUnicode };
  struct Pressed {
    std::uint16_t vk = 0;
    How how = How::kNone;
    BYTE layout_vk = 0;
    wchar_t unicode = 0;
    bool shift_changed = false;
    bool shift_was_down = false;
    bool altgr = false;
    bool extended = false;
  };

  bool Release(std::uint16_t vk, bool extended) {
    if (vk != pressed_.vk || pressed_.how == How::kNone || pressed_.how == How::kAsIs) {
      // A modifier, a key pressed as it is, or one the press failed for
      // (then nothing is sent, as the port asks).
      if (pressed_.vk == vk && pressed_.how == How::kNone) return false;
      Key(static_cast<BYTE>(vk), true, extended);
      return true;
    }
    bool ok = true;
    if (pressed_.how == How::kUnicode) {
      ok = SendUnicodeEvent(pressed_.unicode, true);
    } else {
      Key(pressed_.layout_vk, true, pressed_.extended);
      if (pressed_.altgr) {
        Key(VK_MENU, true);
        Key(VK_CONTROL, true);
      }
      if (pressed_.shift_changed) Key(VK_SHIFT, !pressed_.shift_was_down, true);
    }
    pressed_ = Pressed{};
    return ok;
  }

  bool SendUnicode(wchar_t c) {
    if (!SendUnicodeEvent(c, false)) return false;  // pressed_.how stays kNone
    pressed_.how = How::kUnicode;
    pressed_.unicode = c;
    return true;
  }

  bool SendUnicodeEvent(wchar_t c, bool up) {
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wScan = c;
    input.ki.dwFlags = KEYEVENTF_UNICODE | (up ? KEYEVENTF_KEYUP : 0);
    if (SendInput(1, &input, sizeof input) == 1) return true;
    last_error_ = GetLastError();
    return false;
  }

  Pressed pressed_;
  DWORD last_error_ = 0;
  bool caps_lock_ = false;  // as last read, for the character being typed
  bool in_frame_ = false;
  bool first_reading_ = false;  // the next reading is a frame's first
};

}  // namespace

std::unique_ptr<KeyInjector> CreateWin32KeyInjector() { return std::make_unique<Win32KeyInjector>(); }

// The layout is always that of the window in focus, looked up at each key:
// --layout is for the Linux backend that cannot ask the desktop.
std::unique_ptr<KeyInjector> CreateKeyInjector(const std::string& name,
                                               const KeyboardChoice& keyboard, std::string* error) {
  if (name == "log") return CreateLogInjector(stdout);
  if (name == "auto") {
    if (!keyboard.layout.empty()) {
      *error = "--layout is for the uinput injector on Linux; on Windows the keys are typed "
               "for the keyboard layout of the window in focus: leave --layout out";
      return nullptr;
    }
    if (keyboard.notes != nullptr) {
      std::fprintf(keyboard.notes,
                   "KeyferryServer: typing for the keyboard layout of the window in focus\n");
      std::fflush(keyboard.notes);
    }
    return CreateWin32KeyInjector();
  }
  *error = "the injector '" + name + "' exists on Linux only: choose auto or log";
  return nullptr;
}

}  // namespace keyferry

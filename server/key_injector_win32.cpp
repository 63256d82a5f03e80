// The Windows key injector: keybd_event for the keys the keyboard model
// (keyboard_model.h) plans on the layout of the window in focus,
// GetKeyState for the modifiers, and CreateKeyInjector's choice on Windows
// ("auto" is this backend; "log" prints the events instead).
//
// The layout is the foreground window's thread's (GetKeyboardLayout),
// looked up at each key; its key map is built from its key scans
// (key_scan_map.h: VkKeyScanExW, MapVirtualKeyExW for the dead keys, and
// ToUnicodeEx for what each key gives with Caps Lock on, which the layout
// decides key by key) for printable ASCII and the frame's other
// characters, and kept until the layout changes or a character comes that
// it was not built for. The model plans each character with the typing logic's key and Shift
// preferred, so on a US layout every event is exactly keybd_event(vk, 0,
// flags, 0) as the typing logic decided it (but for the keypad's * + - . /,
// which the key scans put on the main keys). Elsewhere (or on a layout
// that only bears the US layout's name: Wine names the layout after the
// locale and takes the keys from the X server) the same virtual key may
// give another character ("Z" is "Y" on a German layout, Shift+2 is '"'),
// and the model's key is pressed instead: the Shift the typing logic
// pressed is put right for the key's duration, AltGr (Ctrl+Alt) added
// where the layout needs it. A character the layout has no plain key for
// (or only a dead key) is sent as itself with KEYEVENTF_UNICODE, which
// every window takes as typed text; a character of a UTF-8 scan beyond
// ASCII goes the same two ways.
//
// The state is the receiving window's: Caps Lock as the foreground
// window's thread sees it (a thread's GetKeyState follows only the input
// that thread has read, so our own would miss a Caps Lock pressed since).
// Under Wine, attaching to that thread's input clears its key state, Caps
// Lock among it: the window then types as with Caps Lock off, and so do we.
#include <windows.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/key_injector.h"
#include "server/key_injector_backends.h"
#include "server/key_scan_map.h"
#include "server/keyboard_model.h"

namespace keyferry {
namespace {

void Key(BYTE vk, bool up, bool extended = false) {
  keybd_event(vk, 0, (up ? KEYEVENTF_KEYUP : 0) | (extended ? KEYEVENTF_EXTENDEDKEY : 0), 0);
}

bool KeyDown(int vk) { return (GetAsyncKeyState(vk) & 0x8000) != 0; }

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

// A character's small and capital forms as Windows has them; itself twice
// when it is not one of a case pair.
std::pair<char32_t, char32_t> WindowsCaseForms(char32_t c) {
  if (c > 0xFFFF) return {c, c};
  wchar_t small = static_cast<wchar_t>(c), capital = static_cast<wchar_t>(c);
  CharLowerBuffW(&small, 1);
  CharUpperBuffW(&capital, 1);
  if (small == capital || (small != c && capital != c)) return {c, c};
  return {small, capital};
}

// What the key `vk` gives on `layout` at the level `mods` (KM_SHIFT,
// KM_LEVEL3: Ctrl+Alt) with Caps Lock as `capsLock` says, asked of a
// keyboard state of our own with flag 4, which leaves the system's alone
// (Windows 10 1607 and later): a dead key the user has pressed stays
// pending. 0 for no one character; nullopt when the key has no scan code
// to ask with.
std::optional<char32_t> KeyCharacter(HKL layout, std::uint8_t vk, std::uint8_t mods,
                                     bool capsLock) {
  const UINT scan = MapVirtualKeyExW(vk, MAPVK_VK_TO_VSC, layout);
  if (scan == 0) return std::nullopt;
  BYTE state[256] = {};
  if (capsLock) state[VK_CAPITAL] = 1;
  if ((mods & KM_SHIFT) != 0) state[VK_SHIFT] = state[VK_LSHIFT] = 0x80;
  if ((mods & KM_LEVEL3) != 0) {
    state[VK_CONTROL] = state[VK_LCONTROL] = 0x80;
    state[VK_MENU] = state[VK_RMENU] = 0x80;
  }
  wchar_t text[4];
  const int count = ToUnicodeEx(vk, scan, state, text, 4, 4, layout);
  if (count != 1 || (text[0] >= 0xD800 && text[0] < 0xE000)) return char32_t{0};
  return static_cast<char32_t>(text[0]);
}

// What `layout` answers, for its key map.
KeyScanFacts FactsOf(HKL layout) {
  KeyScanFacts facts;
  facts.keyScan = [layout](char32_t c) {
    return static_cast<std::int16_t>(VkKeyScanExW(static_cast<wchar_t>(c), layout));
  };
  facts.isDeadKey = [layout](std::uint8_t vk) {
    return (MapVirtualKeyExW(vk, MAPVK_VK_TO_CHAR, layout) & 0x80000000u) != 0;
  };
  facts.isAlphabetic = [](char32_t c) {
    return c <= 0xFFFF && IsCharAlphaW(static_cast<wchar_t>(c));
  };
  facts.caseForms = WindowsCaseForms;
  facts.keyCharacter = [layout](std::uint8_t vk, std::uint8_t mods, bool capsLock) {
    return KeyCharacter(layout, vk, mods, capsLock);
  };
  return facts;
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

  void BeginFrame(const std::u32string& characters) override {
    caps_lock_ = ForegroundCapsLock();
    in_frame_ = true;
    first_reading_ = true;
    // The frame's characters beyond the ones every map has, so that its
    // map is built once, before its first key.
    frame_characters_.clear();
    bool covered = true;
    for (char32_t c : characters) {
      if (KeyScansCover(frame_characters_, c)) continue;
      frame_characters_ += c;
      covered = covered && KeyScansCover(map_characters_, c);
    }
    if (!covered) model_.reset();
    ModelFor(FocusedLayout(), 0);
  }
  void EndFrame() override { in_frame_ = false; }

  bool TypeCharacter(char32_t character) override {
    const Stroke stroke = ModelFor(FocusedLayout(), character).StrokeFor(character, State());
    if (stroke.kind == Stroke::kKey) {
      pressed_ = Pressed{};
      Press(stroke, 0, false);
      ReleasePressed();
      return true;
    }
    // As itself, in UTF-16 units (a pair for a character beyond U+FFFF).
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
    if (character == 0) {
      Key(static_cast<BYTE>(vk), false, extended);
      pressed_.how = How::kAsIs;
      return true;
    }
    const char32_t wanted = static_cast<unsigned char>(character);
    // The typing logic's own key and Shift first, where they give it.
    const Stroke stroke = ModelFor(FocusedLayout(), wanted)
                              .StrokeFor(wanted, State(), vk, KeyDown(VK_SHIFT) ? KM_SHIFT : 0);
    if (stroke.kind != Stroke::kKey) return SendUnicode(static_cast<wchar_t>(wanted));
    Press(stroke, vk, extended);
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

  KeyboardState State() const {
    KeyboardState state;
    state.capsLock = caps_lock_;
    return state;
  }

  // The model for `layout`, its map built again (for the frame's characters
  // and `c`) when the layout changed or `c` (0: none) is a character it was
  // not built for.
  const KeyboardModel& ModelFor(HKL layout, char32_t c) {
    if (model_ == nullptr || layout != layout_ || (c != 0 && !KeyScansCover(map_characters_, c))) {
      std::u32string characters = frame_characters_;
      if (c != 0 && !KeyScansCover(characters, c)) characters += c;
      model_ = std::make_unique<KeyboardModel>(
          KeyMapFromKeyScans(FactsOf(layout), characters,
                             "the keyboard layout of the window in focus"),
          std::vector<std::uint32_t>{}, false);
      layout_ = layout;
      map_characters_ = std::move(characters);
    }
    return *model_;
  }

  // Presses the stroke's key with Shift put right and AltGr where it needs
  // it, into pressed_. `vk` and `extended` are the typing logic's key and
  // flag: the table's own key keeps the table's extended flag.
  void Press(const Stroke& stroke, std::uint16_t vk, bool extended) {
    const bool want_shift = (stroke.mods & KM_SHIFT) != 0;
    const bool altgr = (stroke.mods & KM_LEVEL3) != 0;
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
      // Ctrl+Alt, which Windows takes as AltGr. (Wine, which reads AltGr
      // from the X server's own modifier, types nothing for it.)
      Key(VK_CONTROL, false);
      Key(VK_MENU, false);
      pressed_.altgr = true;
    }
    const BYTE key = static_cast<BYTE>(stroke.key);
    pressed_.extended = key == vk && extended;
    Key(key, false, pressed_.extended);
    pressed_.how = How::kLayoutKey;
    pressed_.layout_vk = key;
  }

  bool Release(std::uint16_t vk, bool extended) {
    if (vk != pressed_.vk || pressed_.how == How::kNone || pressed_.how == How::kAsIs) {
      // A modifier, a key pressed as it is, or one the press failed for
      // (then nothing is sent, as the port asks).
      if (pressed_.vk == vk && pressed_.how == How::kNone) return false;
      Key(static_cast<BYTE>(vk), true, extended);
      return true;
    }
    return ReleasePressed();
  }

  // Releases what pressed_ holds, and the modifiers put right around it.
  bool ReleasePressed() {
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
  // The current frame's characters beyond those every map has.
  std::u32string frame_characters_;
  // The key map of layout_ as a model, and the characters it was built for
  // besides those every map has.
  HKL layout_ = nullptr;
  std::u32string map_characters_;
  std::unique_ptr<KeyboardModel> model_;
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

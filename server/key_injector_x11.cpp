// The x11 injector: XTest key events on an X display, the modifier state
// from XKB.
//
// A virtual key is pressed as the key that the display's current keymap
// gives the key's US keysym (VK_OEM_1 is the key that carries "semicolon",
// and so on), so the receiving client sees a real key of its own keymap and
// translates it the way it translates the user's typing. The typing logic
// has already decided Shift; this file only presses keys.
//
// Keypad keys are the exception, because their keysym depends on Num Lock:
// on the keymaps xkeyboard-config builds, the keypad full stop gives
// KP_Delete and not KP_Decimal while Num Lock is off, and Shift does not
// help either (the KEYPAD key type maps only NumLock to the digit level
// unless the "numpad:microsoft" option is set). Toggling Num Lock around the
// key would flip the user's lock state and LED and race with their typing.
// So before pressing a keypad key we ask XKB what it gives under the
// modifiers in force; when that is not the wanted keysym, we press a spare
// keycode (one without symbols) that we bound to the keysym alone, on one
// level, which gives it under any modifiers. A spare keycode also stands in
// for a key whose keysym the keymap lacks altogether, bound to that key's US
// pair (grave and asciitilde, say) so that Shift and Caps Lock still act as
// the typing logic expects. Bindings are made once and kept
// until the injector is destroyed: a client that read the keymap between
// our binding and a press must still find the binding when it translates
// that press.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "server/key_injector.h"
#include "server/key_injector_backends.h"

namespace keyferry {
namespace {

// Windows virtual-key codes the key table names, besides letters and digits.
enum : std::uint16_t {
  kVkTab = 0x09,
  kVkReturn = 0x0D,
  kVkSpace = 0x20,
  kVkUp = 0x26,
  kVkDown = 0x28,
  kVkMultiply = 0x6A,
  kVkAdd = 0x6B,
  kVkSubtract = 0x6D,
  kVkDecimal = 0x6E,
  kVkDivide = 0x6F,
  kVkOem1 = 0xBA,
  kVkOemPlus = 0xBB,
  kVkOemComma = 0xBC,
  kVkOemMinus = 0xBD,
  kVkOemPeriod = 0xBE,
  kVkOem2 = 0xBF,
  kVkOem3 = 0xC0,
  kVkOem4 = 0xDB,
  kVkOem5 = 0xDC,
  kVkOem6 = 0xDD,
  kVkOem7 = 0xDE,
};

// The keysyms a virtual key carries on the US layout, without and with
// Shift; base NoSymbol for a key the typing logic never sends. The key is
// found by `base`; `shifted` matters only when a spare keycode has to stand
// in for a key the keymap lacks, so that Shift still gives what it gives on
// a US keyboard.
struct UsKey {
  KeySym base;
  KeySym shifted;
};

UsKey UsKeyOf(std::uint16_t vk) {
  if (vk >= 'A' && vk <= 'Z') {
    return {static_cast<KeySym>(XK_a + (vk - 'A')), static_cast<KeySym>(XK_A + (vk - 'A'))};
  }
  if (vk >= '0' && vk <= '9') {
    static constexpr KeySym kShiftedDigits[10] = {
        XK_parenright, XK_exclam,     XK_at,       XK_numbersign, XK_dollar,
        XK_percent,    XK_asciicircum, XK_ampersand, XK_asterisk,   XK_parenleft};
    return {static_cast<KeySym>(XK_0 + (vk - '0')), kShiftedDigits[vk - '0']};
  }
  switch (vk) {
    case kVkTab: return {XK_Tab, NoSymbol};
    case kVkReturn: return {XK_Return, NoSymbol};
    case kVkSpace: return {XK_space, NoSymbol};
    case kVkUp: return {XK_Up, NoSymbol};
    case kVkDown: return {XK_Down, NoSymbol};
    // The keypad's symbol keys give the same keysym on every level.
    case kVkMultiply: return {XK_KP_Multiply, NoSymbol};
    case kVkAdd: return {XK_KP_Add, NoSymbol};
    case kVkSubtract: return {XK_KP_Subtract, NoSymbol};
    case kVkDecimal: return {XK_KP_Decimal, NoSymbol};
    case kVkDivide: return {XK_KP_Divide, NoSymbol};
    case kVkOem1: return {XK_semicolon, XK_colon};
    case kVkOemPlus: return {XK_equal, XK_plus};
    case kVkOemComma: return {XK_comma, XK_less};
    case kVkOemMinus: return {XK_minus, XK_underscore};
    case kVkOemPeriod: return {XK_period, XK_greater};
    case kVkOem2: return {XK_slash, XK_question};
    case kVkOem3: return {XK_grave, XK_asciitilde};
    case kVkOem4: return {XK_bracketleft, XK_braceleft};
    case kVkOem5: return {XK_backslash, XK_bar};
    case kVkOem6: return {XK_bracketright, XK_braceright};
    case kVkOem7: return {XK_apostrophe, XK_quotedbl};
    case VK_SHIFT_KEY: return {XK_Shift_L, NoSymbol};
    case VK_CONTROL_KEY: return {XK_Control_L, NoSymbol};
    case VK_MENU_KEY: return {XK_Alt_L, NoSymbol};
    default: return {NoSymbol, NoSymbol};
  }
}

bool IsKeypadVk(std::uint16_t vk) {
  return vk == kVkMultiply || vk == kVkAdd || vk == kVkSubtract || vk == kVkDecimal ||
         vk == kVkDivide;
}

std::string DisplayName(const char* display) {
  if (display != nullptr) return display;
  const char* env = std::getenv("DISPLAY");
  return env != nullptr ? env : "";
}

// Xlib reports protocol errors to one process-wide handler whose default
// ends the process. The only request of ours that can fail for reasons
// outside our control is the rebinding of a keycode (another client may
// have grabbed or changed the keymap), so we trap errors around it alone.
// Used on the injector's thread only.
int g_trapped_error = 0;
int TrapXError(Display*, XErrorEvent* event) {
  g_trapped_error = event->error_code;
  return 0;
}

// When the connection breaks (the X server ended), Xlib calls the process's
// I/O error handler and then the display's exit handler, and the defaults of
// both end the process. Ours return instead, which leaves the Display dead
// but the program alive; the injector then drops every further event. A
// display of someone else's keeps its default exit handler, which still
// ends the process.
int ReturnFromIOError(Display*) { return 0; }
void NoteDisplayLost(Display*, void* lost_flag) { *static_cast<bool*>(lost_flag) = true; }

class X11KeyInjector final : public KeyInjector {
 public:
  X11KeyInjector(Display* display, int xkb_event_base, std::string name)
      : display_(display), xkb_event_base_(xkb_event_base), name_(std::move(name)) {
    XSetIOErrorHandler(ReturnFromIOError);
    XSetIOErrorExitHandler(display_, NoteDisplayLost, &lost_);
    XkbSelectEvents(display_, XkbUseCoreKbd, XkbMapNotifyMask | XkbNewKeyboardNotifyMask,
                    XkbMapNotifyMask | XkbNewKeyboardNotifyMask);
    LoadKeymap();
  }

  ~X11KeyInjector() override {
    if (!lost_) {
      // Keys of ours still down (an interrupted frame) would stay stuck.
      for (KeyCode& keycode : down_keycode_) {
        if (keycode != 0) XTestFakeKeyEvent(display_, keycode, False, CurrentTime);
        keycode = 0;
      }
      XSync(display_, False);
      for (const SpareBinding& binding : spare_bindings_) {
        ChangeKeycodeMapping(binding.keycode, UsKey{NoSymbol, NoSymbol});
      }
    }
    if (keymap_ != nullptr) XkbFreeKeyboard(keymap_, 0, True);
    XCloseDisplay(display_);
  }

  std::string Failure() const override {
    if (!lost_) return std::string();
    return "the X display " + name_ + " went away (the session ended?); start the server again in the new session";
  }

  ModifierState ReadModifierState() override {
    ModifierState result;
    if (lost_) return result;
    XkbStateRec state;
    if (XkbGetState(display_, XkbUseCoreKbd, &state) != Success || lost_) return result;
    // Down means held (base) or latched for the next key; Caps Lock is on
    // when Lock is locked.
    const unsigned held = state.base_mods | state.latched_mods;
    result.capsLockOn = (state.locked_mods & LockMask) != 0;
    result.shiftDown = (held & ShiftMask) != 0;
    result.ctrlDown = (held & ControlMask) != 0;
    result.altDown = (held & alt_mask_) != 0;
    HandleQueuedEvents();
    return result;
  }

  // `extended` has no X counterpart: the keysym already names the key.
  bool SendKeyEvent(std::uint16_t vk, bool keyUp, bool /*extended*/, char /*character*/) override {
    if (lost_) return true;  // Failure() tells the server
    HandleQueuedEvents();
    const UsKey key = UsKeyOf(vk);
    const KeySym keysym = key.base;
    if (keysym == NoSymbol) return true;
    KeyCode& down = down_keycode_[vk & 0xFF];
    if (keyUp) {
      // Release the key we pressed, even if the keymap changed since.
      const KeyCode keycode = down != 0 ? down : KeycodeFor(keysym);
      down = 0;
      if (keycode != 0) XTestFakeKeyEvent(display_, keycode, False, CurrentTime);
      return true;
    }
    KeyCode keycode = KeycodeFor(keysym);
    if (keycode == 0 || (IsKeypadVk(vk) && !TypesNow(keycode, keysym))) {
      keycode = SpareKeycodeFor(key);
    }
    if (keycode == 0) return false;
    down = keycode;
    XTestFakeKeyEvent(display_, keycode, True, CurrentTime);
    return true;
  }

  std::string WhyNotTyped(char /*character*/) const override {
    return "the X keyboard layout has no key for it and no spare keycode could be bound";
  }

  // Returns once the X server has taken every event sent so far.
  void Flush() override {
    if (!lost_) XSync(display_, False);
  }

 private:
  struct SpareBinding {
    KeySym keysym;
    KeyCode keycode;
  };

  void LoadKeymap() {
    if (keymap_ != nullptr) XkbFreeKeyboard(keymap_, 0, True);
    keymap_ = XkbGetMap(display_, XkbKeyTypesMask | XkbKeySymsMask | XkbModifierMapMask,
                        XkbUseCoreKbd);
    keycode_of_.fill(kNotLookedUp);
    alt_mask_ = XkbKeysymToModifiers(display_, XK_Alt_L);
    if (alt_mask_ == 0) alt_mask_ = Mod1Mask;
    // Someone else may have rebound one of our spare keycodes.
    std::erase_if(spare_bindings_, [this](const SpareBinding& b) {
      return keymap_ == nullptr || XkbKeyNumSyms(keymap_, b.keycode) == 0 ||
             XkbKeySymEntry(keymap_, b.keycode, 0, 0) != b.keysym;
    });
  }

  // Reads the events that round trips left in the queue; a keymap change
  // makes us look every key up again.
  void HandleQueuedEvents() {
    bool keymap_changed = false;
    while (XEventsQueued(display_, QueuedAlready) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == MappingNotify) {
        XRefreshKeyboardMapping(&event.xmapping);
        keymap_changed = true;
      } else if (event.type == xkb_event_base_) {
        const int xkb_type = reinterpret_cast<XkbAnyEvent*>(&event)->xkb_type;
        if (xkb_type == XkbMapNotify || xkb_type == XkbNewKeyboardNotify) keymap_changed = true;
      }
    }
    if (keymap_changed) LoadKeymap();
  }

  // The keycode that carries `keysym`, preferring a key where it is on the
  // first level (the order XKeysymToKeycode searches in); 0 when none does.
  KeyCode KeycodeFor(KeySym keysym) {
    const std::size_t slot = SlotOf(keysym);
    if (slot < keycode_of_.size() && keycode_of_[slot] != kNotLookedUp) return keycode_of_[slot];
    KeyCode found = 0;
    if (keymap_ != nullptr) {
      int widest = 0;
      for (int kc = keymap_->min_key_code; kc <= keymap_->max_key_code; ++kc) {
        widest = std::max(widest, static_cast<int>(XkbKeyNumSyms(keymap_, kc)));
      }
      for (int column = 0; column < widest && found == 0; ++column) {
        for (int kc = keymap_->min_key_code; kc <= keymap_->max_key_code; ++kc) {
          if (column < XkbKeyNumSyms(keymap_, kc) && XkbKeySymsPtr(keymap_, kc)[column] == keysym) {
            found = static_cast<KeyCode>(kc);
            break;
          }
        }
      }
    }
    if (slot < keycode_of_.size()) keycode_of_[slot] = found;
    return found;
  }

  // True when pressing `keycode` now gives `keysym` under the modifiers and
  // group in force.
  bool TypesNow(KeyCode keycode, KeySym keysym) {
    if (keymap_ == nullptr) return false;
    XkbStateRec state;
    if (XkbGetState(display_, XkbUseCoreKbd, &state) != Success || lost_) return false;
    unsigned consumed = 0;
    KeySym result = NoSymbol;
    XkbTranslateKeyCode(keymap_, keycode, XkbBuildCoreState(state.lookup_mods, state.group),
                        &consumed, &result);
    return result == keysym;
  }

  // A keycode bound to `key` alone; binds a free one on first use. 0 when
  // the keymap has no free keycode or the server refused.
  KeyCode SpareKeycodeFor(const UsKey& key) {
    for (const SpareBinding& binding : spare_bindings_) {
      if (binding.keysym == key.base) return binding.keycode;
    }
    if (keymap_ == nullptr) return 0;
    for (int kc = keymap_->max_key_code; kc >= keymap_->min_key_code; --kc) {
      if (XkbKeyNumSyms(keymap_, kc) != 0 || IsSpareInUse(static_cast<KeyCode>(kc))) continue;
      if (!ChangeKeycodeMapping(static_cast<KeyCode>(kc), key)) return 0;
      spare_bindings_.push_back({key.base, static_cast<KeyCode>(kc)});
      return static_cast<KeyCode>(kc);
    }
    return 0;
  }

  bool IsSpareInUse(KeyCode keycode) const {
    for (const SpareBinding& binding : spare_bindings_) {
      if (binding.keycode == keycode) return true;
    }
    return false;
  }

  // Binds `keycode` to the key's keysyms, one level or two (NoSymbol
  // empties it); the server gives it the matching key type (ONE_LEVEL,
  // TWO_LEVEL, ALPHABETIC for a letter pair). Waits for the server's answer
  // so that a refusal is seen here.
  bool ChangeKeycodeMapping(KeyCode keycode, const UsKey& key) {
    KeySym keysyms[2] = {key.base, key.shifted};
    const int levels = key.shifted == NoSymbol ? 1 : 2;
    XSync(display_, False);
    g_trapped_error = 0;
    XErrorHandler previous = XSetErrorHandler(TrapXError);
    XChangeKeyboardMapping(display_, keycode, levels, keysyms, 1);
    XSync(display_, False);
    XSetErrorHandler(previous);
    return g_trapped_error == 0 && !lost_;
  }

  // Keysyms of the keys we send fall in 0x00..0xFF (Latin-1) and
  // 0xFF00..0xFFFF (function keys); both map to a slot of the cache.
  static std::size_t SlotOf(KeySym keysym) {
    if (keysym <= 0xFF) return keysym;
    if (keysym >= 0xFF00 && keysym <= 0xFFFF) return 0x100 + (keysym - 0xFF00);
    return SIZE_MAX;
  }
  // No keycode lies below 8; 0 in the cache means "no key carries it".
  static constexpr KeyCode kNotLookedUp = 1;

  Display* const display_;
  const int xkb_event_base_;
  const std::string name_;
  bool lost_ = false;
  XkbDescPtr keymap_ = nullptr;
  unsigned alt_mask_ = Mod1Mask;
  std::array<KeyCode, 0x200> keycode_of_{};   // by SlotOf(keysym)
  std::array<KeyCode, 0x100> down_keycode_{};  // by vk: the keycode pressed, 0 when up
  std::vector<SpareBinding> spare_bindings_;
};

}  // namespace

std::unique_ptr<KeyInjector> OpenX11Injector(const char* display, std::string* error) {
  const std::string name = DisplayName(display);
  if (name.empty()) {
    *error = "no X display: DISPLAY is not set";
    return nullptr;
  }
  int event_base = 0, error_base = 0, major = XkbMajorVersion, minor = XkbMinorVersion, reason = 0;
  Display* dpy = XkbOpenDisplay(name.c_str(), &event_base, &error_base, &major, &minor, &reason);
  if (dpy == nullptr) {
    switch (reason) {
      case XkbOD_ConnectionRefused:
        *error = "cannot open X display \"" + name +
                 "\" (is the X server running, and may this user use it?)";
        break;
      case XkbOD_NonXkbServer:
        *error = "X display \"" + name + "\" has no XKEYBOARD extension";
        break;
      default:
        *error = "X display \"" + name +
                 "\": XKEYBOARD version mismatch between Xlib and the server";
        break;
    }
    return nullptr;
  }
  int xtest_event = 0, xtest_error = 0, xtest_major = 0, xtest_minor = 0;
  if (!XTestQueryExtension(dpy, &xtest_event, &xtest_error, &xtest_major, &xtest_minor)) {
    XCloseDisplay(dpy);
    *error = "X display \"" + name + "\" has no XTEST extension, which synthesized keys need";
    return nullptr;
  }
  return std::make_unique<X11KeyInjector>(dpy, event_base, name);
}

}  // namespace keyferry

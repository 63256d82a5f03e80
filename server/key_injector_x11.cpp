// The x11 injector: XTest key events on an X display, planned by the
// keyboard model (keyboard_model.h) on the X server's own keymap, which we
// fetch through libxkbcommon-x11 and fetch again whenever it changes.
//
// A client translates a key press with its copy of the keymap and with the
// state the event carries (or, with XKB, the state events before it), at
// the time it reads the event — for a busy client, long after the press. So
// everything a frame needs is settled before its first key and holds until
// the client can have read it:
//  - A character the user's group lacks but another group has (the Latin
//    letters on us,ru with ru active) is typed in that group: we lock it
//    around the key, and the group is part of the key event's state, so
//    even a late reader gets it. The user's group is locked again at the end
//    of the frame.
//  - A character no group has (Latin letters on ru, `^` where it is a dead
//    key, a UTF-8 scan's 品) is typed through a spare keycode, one without
//    symbols, bound before the frame's first key: two pairs of characters
//    per keycode (a small and a capital letter, or two without case; the
//    second of a pair with Shift, the second pair with level three), one
//    pair where the keymap has no level three. A binding stays until a
//    later frame needs its keycode for something else, the longest unused
//    first; a frame never rebinds a keycode it presses itself, and what
//    does not fit is reported as not typed.
//  - The modifiers the user holds (Shift, Ctrl, Alt, AltGr, Super) are
//    released for the frame and pressed again after it; the locks stay.
//
// The state and the keymap are looked at again at the start of a frame (one
// round trip, which also lets the notices of a layout switch arrive), so the
// first scan after a switch is typed with the new keymap. Our own rebinding
// notices are known by their serials and cause no reload. A frame's events
// are written out at its end and not waited for, so the X server handles
// one frame while the next comes; a frame that comes while it is still at
// the one before skips the round trip and starts from the state that one
// started from. The fence checks that: at the end of each frame we ask,
// without waiting, for the state once the X server is through it, and a
// frame planned on a state the fence then contradicts (the user switched
// the group or the layout, or pressed a key, in between) is in doubt
// (FrameInDoubt): the server sends it no receipt.
#include <X11/XKBlib.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <xcb/xcbext.h>
// xcb/xkb.h names a field `explicit`, which C++ keeps for itself.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "server/key_injector.h"
#include "server/key_injector_backends.h"
#include "server/keyboard_model.h"
#include "server/xkb_key_map.h"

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


// The keysym a spare keycode is bound to for `c`.
KeySym KeysymOf(char32_t c) {
  switch (c) {
    case 0x1E: return XK_Up;
    case 0x1F: return XK_Down;
    default: return xkb_utf32_to_keysym(c);
  }
}

// Case pairs as the X server takes them when it gives a keycode of two
// keysyms its type (ALPHABETIC for a small and a capital letter).
std::pair<char32_t, char32_t> X11CaseForms(char32_t c) {
  KeySym lower = NoSymbol, upper = NoSymbol;
  XConvertCase(KeysymOf(c), &lower, &upper);
  const char32_t small = xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(lower));
  const char32_t capital = xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(upper));
  if (small == 0 || capital == 0 || small == capital) return {c, c};
  return {small, capital};
}

// Whether two key maps give the same characters on the same keys.
bool SameKeys(const KeyMap& a, const KeyMap& b) {
  return a.entries == b.entries && a.groups == b.groups && a.shiftKey == b.shiftKey &&
         a.level3Key == b.level3Key && a.spaceKey == b.spaceKey;
}

// How far back we look for the serials of our own rebinding requests.
constexpr std::size_t kOwnMappingSerials = 64;

class X11KeyInjector final : public KeyInjector {
 public:
  X11KeyInjector(Display* display, int xkb_event_base, std::string name)
      : display_(display), xkb_event_base_(xkb_event_base), name_(std::move(name)) {
    XSetIOErrorHandler(ReturnFromIOError);
    XSetIOErrorExitHandler(display_, NoteDisplayLost, &lost_);
    const unsigned events = XkbMapNotifyMask | XkbNewKeyboardNotifyMask;
    XkbSelectEvents(display_, XkbUseCoreKbd, events, events);
    xcb_ = XGetXCBConnection(display_);
    context_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (context_ != nullptr) xkb_context_set_log_level(context_, XKB_LOG_LEVEL_CRITICAL);
    std::uint16_t major = 0, minor = 0;
    std::uint8_t base_event = 0, base_error = 0;
    if (xcb_ != nullptr && context_ != nullptr &&
        xkb_x11_setup_xkb_extension(xcb_, XKB_X11_MIN_MAJOR_XKB_VERSION,
                                    XKB_X11_MIN_MINOR_XKB_VERSION,
                                    XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, &major, &minor,
                                    &base_event, &base_error)) {
      device_ = xkb_x11_get_core_keyboard_device_id(xcb_);
    }
    LoadKeymap();
  }

  ~X11KeyInjector() override {
    if (!lost_) {
      // Keys of ours still down (an interrupted frame) would stay stuck.
      for (auto& [vk, pressed] : pressed_) Release(pressed);
      for (KeyCode keycode : own_modifiers_) XTestFakeKeyEvent(display_, keycode, False, CurrentTime);
      EndFrame();
      XSync(display_, False);
      for (const auto& [keycode, binding] : bound_) Bind(keycode, NoSymbol, NoSymbol);
      XSync(display_, False);
    }
    if (keymap_ != nullptr) xkb_keymap_unref(keymap_);
    if (context_ != nullptr) xkb_context_unref(context_);
    XCloseDisplay(display_);
  }

  std::string Failure() const override {
    if (!lost_) return std::string();
    return "the X display " + name_ + " went away (the session ended?); start the server again in the new session";
  }

  // Outside a frame the state as the server has it now; inside one the
  // locks read at its start, the user's modifiers released, and the
  // modifiers the typing logic holds.
  ModifierState ReadModifierState() override {
    ModifierState result;
    if (lost_) return result;
    if (!in_frame_) {
      XkbStateRec state;
      if (XkbGetState(display_, XkbUseCoreKbd, &state) != Success || lost_) return result;
      const unsigned held = state.base_mods | state.latched_mods;
      result.capsLockOn = (state.locked_mods & LockMask) != 0;
      result.shiftDown = (held & ShiftMask) != 0 || logical_shift_;
      result.ctrlDown = (held & ControlMask) != 0;
      result.altDown = (held & Mod1Mask) != 0;
      result.superDown = (held & Mod4Mask) != 0;
      return result;
    }
    result.capsLockOn = state_.capsLock;
    result.shiftDown = logical_shift_;
    return result;
  }

  void BeginFrame(const std::u32string& characters) override {
    if (lost_) return;
    doubt_.clear();
    XkbStateRec state;
    if (fence_ && StillTyping(*fence_) && NothingHeld(frame_start_)) {
      // The X server is still at the frame before, and starts this one
      // from the state that one started from (it gave back the user's
      // group and keys at its end), unless the user changed it meanwhile:
      // Flush learns that from the fence and puts this frame in doubt.
      state = frame_start_;
      check_ = fence_;
      fence_.reset();
    } else {
      // The X server has done our requests (or a modifier is held, which
      // takes asking the keyboard anyway): the state as it is now. The
      // round trip also lets every keymap notice that the server sent
      // before its reply arrive; a layout switched since the last frame is
      // loaded now, and the state read is the one after the switch.
      DropFence();
      if (XkbGetState(display_, XkbUseCoreKbd, &state) != Success || lost_) return;
    }
    HandleQueuedEvents();
    if (lost_ || model_ == nullptr) return;
    frame_start_ = state;
    user_group_ = state.group;
    user_locked_group_ = state.locked_group;
    group_ = user_group_;
    state_.group = user_group_;
    state_.capsLock = (state.locked_mods & LockMask) != 0;
    state_.numLock = num_lock_mask_ != 0 && (state.locked_mods & num_lock_mask_) != 0;
    // Without a modifier in the state no modifier key is down: the keyboard
    // need not be asked which.
    if ((state.base_mods | state.latched_mods) & ~(LockMask | num_lock_mask_)) {
      ReleaseHeldModifiers();
    }
    const FramePlan plan = model_->PlanFrame(characters, state_);
    for (const SpareBinding& binding : plan.bind) {
      if (!Bind(binding)) {
        model_->ForgetBinding(binding.key);
        bound_.erase(static_cast<KeyCode>(binding.key));
      } else {
        bound_[static_cast<KeyCode>(binding.key)] = binding;
      }
    }
    if (!plan.bind.empty()) XSync(display_, False);
    in_frame_ = true;
  }

  void EndFrame() override {
    if (lost_) return;
    if (group_ != user_group_) {
      XkbLockGroup(display_, XkbUseCoreKbd, user_locked_group_);
      group_ = user_group_;
    }
    for (KeyCode keycode : released_) XTestFakeKeyEvent(display_, keycode, True, CurrentTime);
    released_.clear();
    in_frame_ = false;
    // The fence: the state once the X server has done this frame, asked
    // without waiting for the answer.
    DropFence();
    if (xcb_ != nullptr) {
      fence_ = xcb_xkb_get_state(xcb_, XCB_XKB_ID_USE_CORE_KBD).sequence;
    }
  }

  // `extended` has no X counterpart: the keysym already names the key.
  bool SendKeyEvent(std::uint16_t vk, bool keyUp, bool /*extended*/, char character) override {
    if (lost_) return true;  // Failure() tells the server
    if (vk == VK_SHIFT_KEY) {
      // Shift is pressed with the key that needs it (the model decides);
      // the typing logic's Shift only tells which US key it means.
      logical_shift_ = !keyUp;
      return true;
    }
    if (vk == VK_CONTROL_KEY || vk == VK_MENU_KEY || vk == VK_LWIN_KEY) {
      const KeySym keysym = vk == VK_CONTROL_KEY ? XK_Control_L
                            : vk == VK_MENU_KEY  ? XK_Alt_L
                                                 : XK_Super_L;
      const KeyCode keycode = XKeysymToKeycode(display_, keysym);
      if (keycode == 0) return true;
      XTestFakeKeyEvent(display_, keycode, keyUp ? False : True, CurrentTime);
      if (keyUp) {
        std::erase(own_modifiers_, keycode);
      } else {
        own_modifiers_.push_back(keycode);
      }
      return true;
    }
    if (keyUp) {
      const auto found = pressed_.find(vk);
      if (found != pressed_.end()) {
        Release(found->second);
        pressed_.erase(found);
      }
      return true;
    }
    if (model_ == nullptr) {
      why_ = "the X server's keymap could not be read";
      return false;
    }
    const bool framed = in_frame_;
    if (!framed) BeginFrame(std::u32string(1, static_cast<unsigned char>(character)));
    const UsKey us = UsKeyOf(vk);
    const std::uint32_t preferred = PreferredKey(us.base);
    Stroke stroke;
    if (character == 0) {
      stroke.kind = preferred != 0 ? Stroke::kKey : Stroke::kNotTypable;
      stroke.key = preferred;
      stroke.group = group_;
      stroke.mods = logical_shift_ ? KM_SHIFT : 0;
    } else {
      stroke = model_->StrokeFor(static_cast<unsigned char>(character), state_, preferred,
                                 logical_shift_ ? KM_SHIFT : 0);
    }
    if (stroke.kind == Stroke::kNotTypable) {
      why_ = stroke.why.empty() ? "the X keyboard layout has no key for it" : stroke.why;
      if (!framed) EndFrame();
      return false;
    }
    Pressed pressed = Press(stroke);
    if (!framed) {
      Release(pressed);
      EndFrame();
    } else {
      pressed_[vk] = pressed;
    }
    return true;
  }

  bool TypeCharacter(char32_t character) override {
    if (lost_) return true;
    if (model_ == nullptr) {
      why_ = "the X server's keymap could not be read";
      return false;
    }
    const bool framed = in_frame_;
    if (!framed) BeginFrame(std::u32string(1, character));
    const Stroke stroke = model_->StrokeFor(character, state_);
    bool typed = false;
    if (stroke.kind == Stroke::kNotTypable) {
      why_ = stroke.why;
    } else {
      Pressed pressed = Press(stroke);
      Release(pressed);
      typed = true;
    }
    if (!framed) EndFrame();
    return typed;
  }

  std::string WhyNotTyped(char32_t /*character*/) const override { return why_; }

  // Writes every event sent so far to the X server's connection, without
  // waiting for the server to have handled them: the scanner gets its
  // receipt while the X server still works through the frame, and the next
  // frame's state round trip (BeginFrame) is what waits for it. A display
  // that has gone fails the write, and then Failure() says so.
  void Flush() override {
    if (lost_) return;
    XFlush(display_);
    if (!check_) return;
    // The frame started from the state the one before started from: it
    // holds when the X server's state after that one is the same, and no
    // one else changed the keymap meanwhile. The answer comes once the
    // X server is through the frame before; this frame's keys are queued
    // behind it already, so the server goes on with them at once.
    const unsigned sequence = *check_;
    check_.reset();
    xcb_generic_error_t* error = nullptr;
    xcb_xkb_get_state_reply_t* after =
        xcb_xkb_get_state_reply(xcb_, xcb_xkb_get_state_cookie_t{sequence}, &error);
    free(error);
    if (after == nullptr) {
      // Without an answer the display has gone (Failure() then says so), or
      // the X server refused to say.
      if (xcb_connection_has_error(xcb_) != 0) {
        lost_ = true;
      } else {
        doubt_ = "the X server did not say which state the keyboard was in";
      }
      return;
    }
    const bool same = after->group == frame_start_.group &&
                      after->lockedGroup == frame_start_.locked_group &&
                      after->lockedMods == frame_start_.locked_mods &&
                      after->baseMods == frame_start_.base_mods &&
                      after->latchedMods == frame_start_.latched_mods;
    free(after);
    if (!same) {
      doubt_ = "the keyboard's group, locks or held keys changed while the scan before was typed";
    } else if (HandleQueuedEvents()) {
      doubt_ = "the keyboard layout changed while the scan before was typed";
    }
    // The next frame must not start from this one's start: it asks.
    if (!doubt_.empty()) DropFence();
  }

  std::string FrameInDoubt() override { return doubt_; }

 private:
  // What one press pressed, to be released with the key.
  struct Pressed {
    KeyCode keycode = 0;
    std::vector<KeyCode> modifiers;
  };

  // ---- The keymap.

  // Fetches the X server's keymap; true when it is another than the one we
  // had. The X server also sends its notice of a new keyboard when only the
  // device that typed last changed (our XTest keys after the user's own),
  // with the same keymap: that one changes nothing here.
  bool LoadKeymap() {
    if (device_ < 0 || context_ == nullptr) return false;
    xkb_keymap* keymap =
        xkb_x11_keymap_new_from_device(context_, xcb_, device_, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (keymap == nullptr) return false;
    if (keymap_ != nullptr) xkb_keymap_unref(keymap_);
    keymap_ = keymap;
    // Keycodes we bound that still carry our binding stay spares; one that
    // someone else has rebound is theirs now.
    std::set<std::uint32_t> ours;
    const std::size_t bound_before = bound_.size();
    for (auto it = bound_.begin(); it != bound_.end();) {
      const xkb_keysym_t* syms = nullptr;
      const bool kept = xkb_keymap_num_layouts_for_key(keymap_, it->first) > 0 &&
                        xkb_keymap_key_get_syms_by_level(keymap_, it->first, 0, 0, &syms) == 1 &&
                        syms[0] == KeysymOf(it->second.level1);
      if (kept) {
        ours.insert(it->first);
        ++it;
      } else {
        it = bound_.erase(it);
      }
    }
    std::vector<std::uint32_t> spares;
    for (xkb_keycode_t kc = std::max<xkb_keycode_t>(8, xkb_keymap_min_keycode(keymap_));
         kc <= std::min<xkb_keycode_t>(255, xkb_keymap_max_keycode(keymap_)); ++kc) {
      if (ours.count(kc) != 0 || xkb_keymap_num_layouts_for_key(keymap_, kc) == 0) {
        spares.push_back(kc);
      }
    }
    KeyMap map = KeyMapFromXkb(keymap_, "the X keyboard layout", ours);
    if (model_ != nullptr && bound_.size() == bound_before && SameKeys(map, model_->map())) {
      // The same keymap, our bindings in it: nothing to do.
      std::vector<std::uint32_t> before;
      for (const SpareBinding& spare : model_->spares()) before.push_back(spare.key);
      if (before == spares) return false;
    }
    FindFourLevelTypes();
    const unsigned pairs = four_level_type_ >= 0 && four_level_alphabetic_type_ >= 0 ? 2 : 1;
    model_ = std::make_unique<KeyboardModel>(std::move(map), std::move(spares), true,
                                             X11CaseForms, pairs);
    for (const auto& [keycode, binding] : bound_) model_->KeepBinding(binding);
    // The keys that hold a modifier while down (Shift, Ctrl, Alt, AltGr,
    // Super), for releasing the user's; the locks set none while held.
    modifier_keys_.clear();
    const xkb_mod_index_t lock = xkb_keymap_mod_get_index(keymap_, XKB_MOD_NAME_CAPS);
    xkb_state* probe = xkb_state_new(keymap_);
    for (xkb_keycode_t kc = 8; probe != nullptr && kc <= 255; ++kc) {
      if (ours.count(kc) != 0 || xkb_keymap_num_layouts_for_key(keymap_, kc) == 0) continue;
      xkb_state_update_key(probe, kc, XKB_KEY_DOWN);
      xkb_mod_mask_t mods = xkb_state_serialize_mods(probe, XKB_STATE_MODS_DEPRESSED);
      xkb_state_update_key(probe, kc, XKB_KEY_UP);
      if (lock != XKB_MOD_INVALID) mods &= ~(1u << lock);
      if (mods != 0) modifier_keys_.insert(static_cast<KeyCode>(kc));
    }
    if (probe != nullptr) xkb_state_unref(probe);
    num_lock_mask_ = XkbKeysymToModifiers(display_, XK_Num_Lock);
    preferred_.clear();
    return true;
  }

  // The keycode that carries `keysym` on the first level of the user's
  // group (of the first group when none does), for the US key the typing
  // logic names; 0 when none.
  std::uint32_t PreferredKey(KeySym keysym) {
    if (keysym == NoSymbol || keymap_ == nullptr) return 0;
    const auto cached = preferred_.find({keysym, state_.group});
    if (cached != preferred_.end()) return cached->second;
    std::uint32_t found = 0;
    for (unsigned group : {state_.group, 0u}) {
      for (xkb_keycode_t kc = 8; kc <= 255 && found == 0; ++kc) {
        if (bound_.count(static_cast<KeyCode>(kc)) != 0) continue;
        if (group >= xkb_keymap_num_layouts_for_key(keymap_, kc)) continue;
        const xkb_keysym_t* syms = nullptr;
        if (xkb_keymap_key_get_syms_by_level(keymap_, kc, group, 0, &syms) >= 1 &&
            syms[0] == keysym) {
          found = kc;
        }
      }
      if (found != 0) break;
    }
    preferred_[{keysym, state_.group}] = found;
    return found;
  }

  // ---- Pressing.

  Pressed Press(const Stroke& stroke) {
    Pressed pressed;
    const KeyMap& map = model_->map();
    if (stroke.kind != Stroke::kSpare && stroke.group != group_) {
      // The group goes with the key events' state: a client that reads the
      // press late still translates it in this group.
      XkbLockGroup(display_, XkbUseCoreKbd, stroke.group);
      group_ = stroke.group;
    }
    if ((stroke.mods & KM_SHIFT) && map.shiftKey != 0) {
      pressed.modifiers.push_back(static_cast<KeyCode>(map.shiftKey));
    }
    if ((stroke.mods & KM_LEVEL3) && map.level3Key != 0) {
      pressed.modifiers.push_back(static_cast<KeyCode>(map.level3Key));
    }
    for (KeyCode keycode : pressed.modifiers) XTestFakeKeyEvent(display_, keycode, True, CurrentTime);
    pressed.keycode = static_cast<KeyCode>(stroke.key);
    XTestFakeKeyEvent(display_, pressed.keycode, True, CurrentTime);
    if (stroke.kind == Stroke::kDeadKey) {
      // A dead key waits for the next key to put its accent on; the space
      // bar makes it give the bare character.
      Release(pressed);
      pressed = Pressed{};
      pressed.keycode = static_cast<KeyCode>(map.spaceKey);
      XTestFakeKeyEvent(display_, pressed.keycode, True, CurrentTime);
    }
    return pressed;
  }

  void Release(Pressed& pressed) {
    if (pressed.keycode == 0) return;
    XTestFakeKeyEvent(display_, pressed.keycode, False, CurrentTime);
    for (auto it = pressed.modifiers.rbegin(); it != pressed.modifiers.rend(); ++it) {
      XTestFakeKeyEvent(display_, *it, False, CurrentTime);
    }
    pressed = Pressed{};
  }

  // Releases the modifier keys that are down now (the user's), to be
  // pressed again by EndFrame.
  void ReleaseHeldModifiers() {
    char keys[32];
    XQueryKeymap(display_, keys);
    if (lost_) return;
    for (int kc = 8; kc < 256; ++kc) {
      if ((keys[kc / 8] & (1 << (kc % 8))) == 0) continue;
      if (modifier_keys_.count(static_cast<KeyCode>(kc)) == 0) continue;
      if (std::find(own_modifiers_.begin(), own_modifiers_.end(), kc) != own_modifiers_.end()) {
        continue;
      }
      XTestFakeKeyEvent(display_, static_cast<KeyCode>(kc), False, CurrentTime);
      released_.push_back(static_cast<KeyCode>(kc));
    }
  }

  // ---- Spare keycodes.

  // The indices of the key types a spare of two pairs takes: FOUR_LEVEL for
  // characters without case, FOUR_LEVEL_ALPHABETIC for letters (Caps Lock
  // acts on both pairs as on a letter key). -1 when the keymap lacks one.
  void FindFourLevelTypes() {
    four_level_type_ = four_level_alphabetic_type_ = -1;
    XkbDescPtr xkb = XkbGetMap(display_, XkbKeyTypesMask, XkbUseCoreKbd);
    if (xkb == nullptr) return;
    if (XkbGetNames(display_, XkbKeyTypeNamesMask, xkb) == Success) {
      for (int i = 0; i < xkb->map->num_types; ++i) {
        const Atom atom = xkb->map->types[i].name;
        if (atom == 0) continue;
        char* name = XGetAtomName(display_, atom);
        if (name == nullptr) continue;
        const std::string type = name;
        XFree(name);
        if (type == "FOUR_LEVEL") four_level_type_ = i;
        if (type == "FOUR_LEVEL_ALPHABETIC") four_level_alphabetic_type_ = i;
      }
    }
    XkbFreeKeyboard(xkb, 0, True);
  }

  // Binds a spare as the model planned it: one pair through the core
  // protocol (the server gives it ONE_LEVEL, TWO_LEVEL or ALPHABETIC), two
  // pairs through XKB with a four-level type.
  bool Bind(const SpareBinding& binding) {
    const auto keysym = [](char32_t c) { return c != 0 ? KeysymOf(c) : NoSymbol; };
    const KeyCode keycode = static_cast<KeyCode>(binding.key);
    if (binding.level3 == 0) return Bind(keycode, keysym(binding.level1), keysym(binding.level2));
    const auto [small, capital] = X11CaseForms(binding.level1);
    const int type = small != capital ? four_level_alphabetic_type_ : four_level_type_;
    // With the actions: XkbChangeTypesOfKey resizes those of the key too.
    XkbDescPtr xkb = XkbGetMap(display_, XkbKeyTypesMask | XkbKeySymsMask | XkbKeyActionsMask,
                               XkbUseCoreKbd);
    if (xkb == nullptr || type < 0) {
      if (xkb != nullptr) XkbFreeKeyboard(xkb, 0, True);
      return false;
    }
    XkbMapChangesRec changes{};
    int types[1] = {type};
    bool ok = XkbChangeTypesOfKey(xkb, keycode, 1, XkbGroup1Mask, types, &changes) == Success;
    KeySym* syms = ok ? XkbResizeKeySyms(xkb, keycode, 4) : nullptr;
    if (syms != nullptr) {
      syms[0] = keysym(binding.level1);
      syms[1] = keysym(binding.level2);
      syms[2] = keysym(binding.level3);
      syms[3] = keysym(binding.level4);
      changes.changed |= XkbKeySymsMask;
      changes.first_key_sym = keycode;
      changes.num_key_syms = 1;
      g_trapped_error = 0;
      XErrorHandler previous = XSetErrorHandler(TrapXError);
      XkbChangeMap(display_, xkb, &changes);
      NoteOwnRequest();
      XSync(display_, False);
      XSetErrorHandler(previous);
      ok = g_trapped_error == 0 && !lost_;
    } else {
      ok = false;
    }
    XkbFreeKeyboard(xkb, 0, True);
    return ok;
  }

  // Binds `keycode` to `level1` and `level2` (NoSymbol: one level; both
  // NoSymbol empties it); the server gives it the matching key type
  // (ONE_LEVEL, TWO_LEVEL, ALPHABETIC for a letter pair). The XSync makes a
  // refusal show here. The server's notices of this change carry the
  // request's serial; we know them for ours and do not reload the keymap.
  bool Bind(KeyCode keycode, KeySym level1, KeySym level2) {
    KeySym keysyms[2] = {level1, level2};
    const int levels = level2 == NoSymbol ? 1 : 2;
    g_trapped_error = 0;
    XErrorHandler previous = XSetErrorHandler(TrapXError);
    XChangeKeyboardMapping(display_, keycode, levels, keysyms, 1);
    NoteOwnRequest();
    XSync(display_, False);
    XSetErrorHandler(previous);
    return g_trapped_error == 0 && !lost_;
  }

  // Notes the serial of the request just made as one of our rebindings.
  // Taken after the request, not before: the fence's requests go through
  // the connection's XCB side, which Xlib counts only when it next sends.
  void NoteOwnRequest() {
    own_serials_[own_serial_count_++ % own_serials_.size()] = NextRequest(display_) - 1;
  }

  bool IsOwnMappingChange(unsigned long serial, int first, int count) const {
    if (count <= 0 || std::find(own_serials_.begin(), own_serials_.end(), serial) ==
                          own_serials_.end()) {
      return false;
    }
    for (int kc = first; kc < first + count; ++kc) {
      if (bound_.count(static_cast<KeyCode>(kc)) == 0 && !WasSpare(kc)) return false;
    }
    return true;
  }

  bool WasSpare(int keycode) const {
    if (model_ == nullptr) return false;
    for (const SpareBinding& spare : model_->spares()) {
      if (static_cast<int>(spare.key) == keycode) return true;
    }
    return false;
  }

  // ---- The fence.

  // Whether the X server has yet to answer the request `sequence`, that is,
  // is still at the requests before it.
  bool StillTyping(unsigned sequence) {
    void* reply = nullptr;
    xcb_generic_error_t* error = nullptr;
    if (xcb_poll_for_reply(xcb_, sequence, &reply, &error) == 0) return true;
    free(reply);
    free(error);
    fence_.reset();  // answered and taken
    return false;
  }

  // Whether no key but the locks is down or latched in `state`: held keys
  // need the keyboard asked which they are (a round trip), and the frame
  // that found them did.
  bool NothingHeld(const XkbStateRec& state) const {
    return ((state.base_mods | state.latched_mods) & ~(LockMask | num_lock_mask_)) == 0 &&
           state.latched_group == 0;
  }

  // Takes the answer to a fence that is no longer needed.
  void DropFence() {
    if (!fence_) return;
    xcb_discard_reply(xcb_, *fence_);
    fence_.reset();
  }

  // Handles the events that came in, without waiting: a keymap change of
  // someone else's (a layout switch) makes us load the keymap again, and
  // then true.
  bool HandleQueuedEvents() {
    bool keymap_changed = false;
    while (!lost_ && XEventsQueued(display_, QueuedAfterReading) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == MappingNotify) {
        if (event.xmapping.request == MappingKeyboard &&
            IsOwnMappingChange(event.xmapping.serial, event.xmapping.first_keycode,
                               event.xmapping.count)) {
          continue;
        }
        XRefreshKeyboardMapping(&event.xmapping);
        keymap_changed = true;
      } else if (event.type == xkb_event_base_) {
        const XkbEvent& xkb = reinterpret_cast<const XkbEvent&>(event);
        if (xkb.any.xkb_type == XkbMapNotify) {
          const XkbMapNotifyEvent& map = xkb.map;
          const bool own = IsOwnMappingChange(map.serial, map.first_key_sym, map.num_key_syms);
          if (!own) keymap_changed = true;
        } else if (xkb.any.xkb_type == XkbNewKeyboardNotify) {
          keymap_changed = true;
        }
      }
    }
    return keymap_changed && !lost_ && LoadKeymap();
  }

  Display* const display_;
  const int xkb_event_base_;
  const std::string name_;
  bool lost_ = false;

  xcb_connection_t* xcb_ = nullptr;
  xkb_context* context_ = nullptr;
  std::int32_t device_ = -1;
  xkb_keymap* keymap_ = nullptr;
  std::unique_ptr<KeyboardModel> model_;
  std::map<KeyCode, SpareBinding> bound_;  // the spares that hold a binding of ours
  std::set<KeyCode> modifier_keys_;
  unsigned num_lock_mask_ = 0;
  int four_level_type_ = -1;
  int four_level_alphabetic_type_ = -1;
  std::map<std::pair<KeySym, unsigned>, std::uint32_t> preferred_;
  std::array<unsigned long, kOwnMappingSerials> own_serials_{};
  std::size_t own_serial_count_ = 0;

  // The frame's state: the user's group (and locked group) and locks as
  // found, the group locked now, the user's modifier keys we released.
  bool in_frame_ = false;
  KeyboardState state_;
  unsigned user_group_ = 0;
  unsigned user_locked_group_ = 0;
  unsigned group_ = 0;
  std::vector<KeyCode> released_;

  // The state the current frame (or, between frames, the last one) was
  // planned in; the fence after the last frame (the sequence of our request
  // for the state after it); the fence the current frame, planned in the
  // state the last one started from, is to be checked against; why it is in
  // doubt.
  XkbStateRec frame_start_{};
  std::optional<unsigned> fence_;
  std::optional<unsigned> check_;
  std::string doubt_;

  bool logical_shift_ = false;           // the typing logic holds Shift
  std::vector<KeyCode> own_modifiers_;   // Ctrl, Alt, Super the typing logic holds
  std::map<std::uint16_t, Pressed> pressed_;  // by vk
  std::string why_ = "the X keyboard layout has no key for it";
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

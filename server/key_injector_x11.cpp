// The x11 injector: XTest key events on an X display, the modifier state
// from XKB.
//
// The typing logic decides keys and Shift as a US keyboard needs them and
// tells us the character each key stands for. We press what gives that
// character on the keymap and group in force, so the receiving client,
// which translates the key with its own copy of the keymap, shows it:
//  1. The key the US approach names, the key that carries the virtual key's
//     US keysym (VK_OEM_1 is the key that carries "semicolon"), when XKB
//     says that it gives the character under the modifiers the typing logic
//     has produced. On a US layout that is every key, so the events there
//     are those of a US keyboard.
//  2. Otherwise the key and shift level that give the character on this
//     layout, from a table built once per keymap change (and per group and
//     set of modifiers the user has locked or holds): character -> keycode
//     and the Shift / level three (AltGr) state the level needs. We press
//     the modifiers that level needs and lift a Shift of ours that it must
//     not have (released around the key and pressed again after it, so the
//     typing logic's next events still match). `@` is AltGr+Q on de, the
//     digits are Shift+key on fr. Locked modifiers (Caps Lock, Num Lock) and
//     modifiers the user holds are never touched: the table is built with
//     them in force. Before a key is pressed, XkbTranslateKeyCode checks that
//     it gives the character under the full state we are about to produce,
//     Caps Lock's effect on a level that does not consume Lock included
//     (Xlib and xkbcommon capitalise then).
//  3. Only a character the layout lacks (the Latin letters on ru, `^` where
//     it is a dead key) goes through a spare keycode, one without symbols,
//     that we bind to it: to the key's US pair (grave and asciitilde, say)
//     when that pair gives it under the modifiers in force, so that Shift
//     and Caps Lock act as the typing logic expects, else to the keysym
//     alone. A keymap has few spare keycodes (about 19 on Xvfb's), so they
//     are reused, least recently used first. A client translates a key press
//     with the keymap it has when it handles the event, and on the notice of
//     a binding it fetches the keymap as it is by then: rebound too early, a
//     keycode gives the new binding's character for the old one's press. So
//     a binding is kept until its last press has been delivered: we wait for
//     the X server to have handled our events (XSync) before rebinding, and
//     since that does not tell when the client has handled them, we rebind
//     no keycode pressed in the last kSpareRebindAge (without that wait, the
//     key sink on Xvfb got most rebound letters wrong). Only text with more
//     distinct missing characters than there are spares waits for it.
//
// Keypad keys keep a rule of their own, because their keysym depends on Num
// Lock: on the keymaps xkeyboard-config builds, the keypad full stop gives
// KP_Delete and not KP_Decimal while Num Lock is off, and Shift does not
// help either (the KEYPAD key type maps only NumLock to the digit level
// unless the "numpad:microsoft" option is set); on de it gives KP_Separator
// (a comma) under Num Lock. Toggling Num Lock around the key would flip the
// user's lock state and LED and race with their typing. So when the keypad
// key does not give its keypad keysym under the modifiers in force, we press
// a spare keycode bound to that keysym alone, on one level, which gives it
// under any modifiers.
//
// The modifier state is not fetched for every key: a round trip per
// character costs more than the typing itself. We fetch it for the first
// character of a frame (the first read after a Flush, or after a read with
// no key typed since) and keep it for the rest of the frame, following only
// what our typing never changes, the locks and the group, through XKB state
// events, looked for once a millisecond. So a Shift the user presses in the
// middle of a frame counts from the next frame on. A state event carries the
// whole state, our own modifier presses included; its serial tells which of
// our requests the server had handled when it sent it, so we know which
// modifiers were ours then and take the rest as the user's. A modifier the
// typing logic presses while the user holds it already is left to the
// user's hold: pressing and releasing the same key again would end it.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <thread>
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

// The character a keysym types in a client (XLookupString's text), for the
// characters the key table has keys for; 0 for any other keysym. The
// record and unit separators stand for the arrow keys the table gives them.
char CharacterOf(KeySym keysym) {
  if (keysym >= 0x20 && keysym <= 0x7E) return static_cast<char>(keysym);
  switch (keysym) {
    case XK_Tab: return '\t';
    case XK_Return: return '\r';
    case XK_Up: return 0x1E;
    case XK_Down: return 0x1F;
    default: return 0;
  }
}

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// How often ReadModifierState looks for new events on the connection while
// we type.
constexpr std::chrono::milliseconds kEventLookInterval(1);

// How long a spare keycode keeps its binding after its last press before we
// rebind it, for the clients that handle their events late.
constexpr std::chrono::milliseconds kSpareRebindAge(50);

class X11KeyInjector final : public KeyInjector {
 public:
  X11KeyInjector(Display* display, int xkb_event_base, std::string name)
      : display_(display), xkb_event_base_(xkb_event_base), name_(std::move(name)) {
    XSetIOErrorHandler(ReturnFromIOError);
    XSetIOErrorExitHandler(display_, NoteDisplayLost, &lost_);
    const unsigned events = XkbMapNotifyMask | XkbNewKeyboardNotifyMask;
    XkbSelectEvents(display_, XkbUseCoreKbd, events, events);
    // State events only for what our typing never changes: an event for
    // each modifier press of ours would cost the X server more than the
    // press itself.
    const unsigned long state_details = XkbModifierLockMask | XkbGroupStateMask;
    XkbSelectEventDetails(display_, XkbUseCoreKbd, XkbStateNotify, state_details, state_details);
    LoadKeymap();
  }

  ~X11KeyInjector() override {
    if (!lost_) {
      // Keys of ours still down (an interrupted frame) would stay stuck.
      for (PressedKey& key : pressed_) {
        if (key.keycode != 0) ReleasePressedKey(&key);
      }
      while (!own_held_.empty()) ReleaseModifierKey(own_held_.back().keycode);
      XSync(display_, False);
      for (const SpareKeycode& spare : spares_) {
        if (spare.base != NoSymbol) ChangeKeycodeMapping(spare.keycode, NoSymbol, NoSymbol);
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
    // One fetch per frame, lock and group events between (see the top).
    // The record of our modifier changes is emptied by each fetch and by
    // state events; a long frame typed with no lock or group change would
    // grow it without end, so it is also fetched when the record is full
    // (a round trip every few hundred characters).
    const auto now = std::chrono::steady_clock::now();
    if (state_stale_ || !typed_since_fetch_ || own_changes_.size() >= kOwnChangesKept) {
      FetchState();
      last_look_ = now;
    } else if (now - last_look_ >= kEventLookInterval) {
      HandleQueuedEvents(QueuedAfterReading);
      last_look_ = now;
    }
    HandleQueuedEvents(QueuedAlready);
    if (lost_) return result;
    // Down means held (base) or latched for the next key; Caps Lock is on
    // when Lock is locked.
    const unsigned held = user_held_ | OwnMods();
    result.capsLockOn = (locked_ & LockMask) != 0;
    result.shiftDown = (held & ShiftMask) != 0;
    result.ctrlDown = (held & ControlMask) != 0;
    result.altDown = (held & alt_mask_) != 0;
    return result;
  }

  // `extended` has no X counterpart: the keysym already names the key.
  bool SendKeyEvent(std::uint16_t vk, bool keyUp, bool /*extended*/, char character) override {
    if (lost_) return true;  // Failure() tells the server
    if (IsModifierVk(vk)) {
      KeyCode& pressed_modifier = modifier_pressed_[vk - VK_SHIFT_KEY];
      if (keyUp) {
        // Release what we pressed, even if the keymap changed since.
        if (pressed_modifier != 0) ReleaseModifierKey(pressed_modifier);
        pressed_modifier = 0;
        return true;
      }
      const KeyCode keycode = KeycodeFor(UsKeyOf(vk).base);
      if (keycode == 0 || pressed_modifier != 0) return true;
      // A modifier the user holds already is left to the user's hold:
      // pressing the key again and releasing it would end that hold too (the
      // X server keeps one state per key), and the modifier is on either way.
      if (keymap_ != nullptr && (user_held_ & keymap_->map->modmap[keycode]) != 0) return true;
      PressModifierKey(keycode);
      pressed_modifier = keycode;
      return true;
    }
    PressedKey& pressed = pressed_[vk & 0xFF];
    if (keyUp) {
      // Release what we pressed, even if the keymap changed since.
      if (pressed.keycode != 0) ReleasePressedKey(&pressed);
      return true;
    }
    // ReadModifierState has read what came in; this takes what arrived
    // with replies since (a keymap change seen while rebinding).
    HandleQueuedEvents(QueuedAlready);
    if (lost_) return true;
    if (pressed.keycode != 0) ReleasePressedKey(&pressed);  // a press without its release
    if (!PlanPress(vk, character, &pressed)) return false;
    if (pressed.keycode == 0) return true;  // a virtual key without an X key
    CarryOutPress(&pressed);
    typed_since_fetch_ = true;
    return true;
  }

  std::string WhyNotTyped(char /*character*/) const override { return why_not_typed_; }

  // Returns once the X server has taken every event sent so far. The next
  // frame starts with a fresh look at the modifier state.
  void Flush() override {
    if (!lost_) XSync(display_, False);
    state_stale_ = true;
  }

 private:
  // What one table key press consists of: the key, the modifier keys we
  // press around it, and the modifier keys of ours (a Shift the typing logic
  // pressed) that we lift around it.
  struct PressedKey {
    KeyCode keycode = 0;
    std::vector<KeyCode> added;
    std::vector<KeyCode> lifted;
  };
  // A key of the layout and the Shift / level-three state it needs to give
  // a character; keycode 0 when the layout has none.
  struct KeyChoice {
    KeyCode keycode = 0;
    unsigned level_mods = 0;
  };
  // The keys of every character for one group and one set of modifiers
  // that stay as they are (locked, held by the user, or ours apart from
  // Shift and level three).
  struct CharacterKeys {
    unsigned group;
    unsigned fixed_mods;
    std::array<KeyChoice, 128> of;
  };
  struct SpareKeycode {
    KeyCode keycode;
    KeySym base = NoSymbol;  // NoSymbol: not bound by us
    KeySym shifted = NoSymbol;
    std::uint64_t last_use = 0;
    std::chrono::steady_clock::time_point last_press{};
  };
  struct HeldModifier {
    KeyCode keycode;
    unsigned mask;
  };
  // Which modifiers of ours were down once the server had handled the
  // request `serial` (and until the next change).
  struct OwnModsChange {
    unsigned long serial;
    unsigned mods;
  };

  static bool IsModifierVk(std::uint16_t vk) {
    return vk == VK_SHIFT_KEY || vk == VK_CONTROL_KEY || vk == VK_MENU_KEY;
  }

  // ---- The keymap.

  void LoadKeymap() {
    if (keymap_ != nullptr) XkbFreeKeyboard(keymap_, 0, True);
    keymap_ = XkbGetMap(display_, XkbKeyTypesMask | XkbKeySymsMask | XkbModifierMapMask,
                        XkbUseCoreKbd);
    keycode_of_.fill(kNotLookedUp);
    character_keys_.clear();
    UpdateSpares();
    if (keymap_ == nullptr) return;
    const KeyCode alt = KeycodeFor(XK_Alt_L);
    alt_mask_ = alt != 0 && keymap_->map->modmap[alt] != 0 ? keymap_->map->modmap[alt] : Mod1Mask;
    shift_key_ = KeycodeFor(XK_Shift_L);
    // The level-three key whose modifier the key types name (Mod5 on the
    // keymaps xkeyboard-config builds); layouts without one have no level
    // three for us.
    level3_key_ = 0;
    level3_mask_ = 0;
    for (int kc = keymap_->min_key_code; kc <= keymap_->max_key_code; ++kc) {
      if (IsSpare(kc) || XkbKeyNumSyms(keymap_, kc) == 0) continue;
      if (XkbKeySymEntry(keymap_, kc, 0, 0) == XK_ISO_Level3_Shift &&
          keymap_->map->modmap[kc] != 0) {
        level3_key_ = static_cast<KeyCode>(kc);
        level3_mask_ = keymap_->map->modmap[kc];
        break;
      }
    }
  }

  // Spare keycodes: those without symbols, and those we bound that still
  // hold our binding. One that someone else has rebound is no longer ours.
  void UpdateSpares() {
    if (keymap_ == nullptr) {
      spares_.clear();
      spare_mask_.reset();
      return;
    }
    std::erase_if(spares_, [this](SpareKeycode& spare) {
      const int syms = XkbKeyNumSyms(keymap_, spare.keycode);
      if (syms == 0) {
        spare.base = spare.shifted = NoSymbol;
        return false;
      }
      return spare.base == NoSymbol || XkbKeySymEntry(keymap_, spare.keycode, 0, 0) != spare.base;
    });
    spare_mask_.reset();
    for (const SpareKeycode& spare : spares_) spare_mask_.set(spare.keycode);
    for (int kc = keymap_->max_key_code; kc >= keymap_->min_key_code; --kc) {
      if (XkbKeyNumSyms(keymap_, kc) != 0 || spare_mask_.test(kc)) continue;
      spares_.push_back({static_cast<KeyCode>(kc)});
      spare_mask_.set(kc);
    }
  }

  bool IsSpare(int keycode) const {
    return keycode >= 0 && keycode < 256 && spare_mask_.test(keycode);
  }

  // The keycode that carries `keysym`, preferring a key where it is on the
  // first level (the order XKeysymToKeycode searches in); 0 when none does.
  // Our spare keycodes do not count.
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
          if (IsSpare(kc)) continue;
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

  // The keysym a client gets for `keycode` under `mods` in `group`: the
  // level XKB picks, capitalised when Lock is on and the level does not
  // consume it, as Xlib's and xkbcommon's lookups do.
  KeySym Translate(KeyCode keycode, unsigned mods, unsigned group) const {
    if (keymap_ == nullptr) return NoSymbol;
    unsigned consumed = 0;
    KeySym keysym = NoSymbol;
    if (!XkbTranslateKeyCode(keymap_, keycode, XkbBuildCoreState(mods, group), &consumed,
                             &keysym)) {
      return NoSymbol;
    }
    if ((mods & LockMask) != 0 && (consumed & LockMask) == 0) {
      KeySym lower = NoSymbol, upper = NoSymbol;
      XConvertCase(keysym, &lower, &upper);
      keysym = upper;
    }
    return keysym;
  }

  unsigned LevelMask() const { return ShiftMask | level3_mask_; }

  // The table for the current group and fixed modifiers, built on first use
  // after a keymap change. For each character the first key found with the
  // fewest level modifiers: none, Shift, level three, both.
  const CharacterKeys& KeysForState(unsigned fixed_mods) {
    for (const CharacterKeys& keys : character_keys_) {
      if (keys.group == group_ && keys.fixed_mods == fixed_mods) return keys;
    }
    // A handful of states occur in practice; a user who tries many only
    // costs us a rebuild.
    if (character_keys_.size() >= 8) character_keys_.clear();
    CharacterKeys& keys = character_keys_.emplace_back(CharacterKeys{group_, fixed_mods, {}});
    std::vector<unsigned> level_sets = {0, ShiftMask};
    if (level3_key_ != 0) {
      level_sets.insert(level_sets.end(), {level3_mask_, ShiftMask | level3_mask_});
    }
    if (keymap_ == nullptr) return keys;
    for (unsigned level_mods : level_sets) {
      for (int kc = keymap_->min_key_code; kc <= keymap_->max_key_code; ++kc) {
        if (IsSpare(kc) || XkbKeyNumSyms(keymap_, kc) == 0) continue;
        const KeySym keysym = Translate(static_cast<KeyCode>(kc), fixed_mods | level_mods, group_);
        const char c = CharacterOf(keysym);
        if (c != 0 && keys.of[static_cast<unsigned char>(c)].keycode == 0) {
          keys.of[static_cast<unsigned char>(c)] = {static_cast<KeyCode>(kc), level_mods};
        }
      }
    }
    return keys;
  }

  // ---- Choosing what to press.

  // The modifiers a key press would be translated with now: the user's
  // (locks included) and ours.
  unsigned ModsInForce() const { return user_lookup_ | OwnMods(); }

  bool Gives(KeyCode keycode, unsigned mods, char character) const {
    return keycode != 0 && CharacterOf(Translate(keycode, mods, group_)) == character;
  }

  // Decides the key, and the modifiers around it, that give `character`
  // (0: unknown, the US key as it is). False, with why_not_typed_ set, when
  // nothing can give it.
  bool PlanPress(std::uint16_t vk, char character, PressedKey* plan) {
    plan->added.clear();
    plan->lifted.clear();
    plan->keycode = 0;
    const UsKey us = UsKeyOf(vk);
    if (us.base == NoSymbol) return true;  // a key the typing logic never sends
    const unsigned mods = ModsInForce();
    const KeyCode us_keycode = KeycodeFor(us.base);
    if (IsKeypadVk(vk)) {
      plan->keycode = us_keycode != 0 && Translate(us_keycode, mods, group_) == us.base
                          ? us_keycode
                          : SpareKeycodeFor(us.base, NoSymbol);
      return plan->keycode != 0;
    }
    if (us_keycode != 0 && (character == 0 || Gives(us_keycode, mods, character))) {
      plan->keycode = us_keycode;
      return true;
    }
    if (character != 0 && PlanLayoutKey(character, plan)) return true;
    // The layout lacks the character: a spare keycode bound to the US pair
    // when that pair gives it under the modifiers in force, else to the
    // character alone.
    KeySym base = us.base, shifted = us.shifted;
    if (character != 0 && !PairGives(us, mods, character)) {
      if (IsLetter(character)) {
        // Only a Shift the user holds gets here: the letter takes the case
        // it gives, as the US key would.
        if (us_keycode != 0) {
          plan->keycode = us_keycode;
          return true;
        }
      } else {
        base = static_cast<KeySym>(static_cast<unsigned char>(character));
        shifted = NoSymbol;
      }
    }
    plan->keycode = SpareKeycodeFor(base, shifted);
    return plan->keycode != 0;
  }

  // A key of the layout that gives `character` with the level modifiers it
  // needs: our Shift lifted if the level must not have it, Shift or level
  // three pressed if it needs them. False when the layout has no such key
  // in the current state.
  bool PlanLayoutKey(char character, PressedKey* plan) {
    const unsigned own = OwnMods();
    const unsigned fixed = user_lookup_ | (own & ~LevelMask());
    const KeyChoice choice = KeysForState(fixed).of[static_cast<unsigned char>(character)];
    if (choice.keycode == 0) return false;
    unsigned final_mods = user_lookup_ | own;
    for (const HeldModifier& held : own_held_) {
      if ((held.mask & LevelMask() & ~choice.level_mods) != 0) {
        plan->lifted.push_back(held.keycode);
        final_mods &= ~held.mask;
      }
    }
    final_mods |= user_lookup_;  // what the user holds stays
    const unsigned missing = choice.level_mods & ~final_mods;
    if ((missing & ShiftMask) != 0) {
      if (shift_key_ == 0) return false;
      plan->added.push_back(shift_key_);
      final_mods |= ShiftMask;
    }
    if ((missing & level3_mask_) != 0) {
      plan->added.push_back(level3_key_);
      final_mods |= level3_mask_;
    }
    if (!Gives(choice.keycode, final_mods, character)) {
      plan->added.clear();
      plan->lifted.clear();
      return false;
    }
    plan->keycode = choice.keycode;
    return true;
  }

  // Whether a spare keycode bound to the US pair `key` gives `character`
  // under `mods`: the server gives a letter pair the ALPHABETIC type (Shift
  // or Lock picks the capital, both the small letter), any other pair
  // TWO_LEVEL, a single keysym ONE_LEVEL.
  static bool PairGives(const UsKey& key, unsigned mods, char character) {
    const bool shift = (mods & ShiftMask) != 0;
    const bool lock = (mods & LockMask) != 0;
    KeySym keysym = key.base;
    if (key.shifted != NoSymbol) {
      const bool letter = key.base >= XK_a && key.base <= XK_z;
      keysym = (letter ? shift != lock : shift) ? key.shifted : key.base;
    }
    return CharacterOf(keysym) == character;
  }

  // ---- Pressing.

  void CarryOutPress(PressedKey* pressed) {
    for (KeyCode keycode : pressed->lifted) ReleaseModifierKey(keycode);
    for (KeyCode keycode : pressed->added) PressModifierKey(keycode);
    XTestFakeKeyEvent(display_, pressed->keycode, True, CurrentTime);
    NoteSparePressed(pressed->keycode);
  }

  void ReleasePressedKey(PressedKey* pressed) {
    XTestFakeKeyEvent(display_, pressed->keycode, False, CurrentTime);
    for (auto it = pressed->added.rbegin(); it != pressed->added.rend(); ++it) {
      ReleaseModifierKey(*it);
    }
    for (KeyCode keycode : pressed->lifted) PressModifierKey(keycode);
    pressed->keycode = 0;
    pressed->added.clear();
    pressed->lifted.clear();
  }

  // Modifier keys of ours go through these two, which keep the record of
  // which modifiers are ours at which request.
  void PressModifierKey(KeyCode keycode) {
    const unsigned mask = keymap_ != nullptr ? keymap_->map->modmap[keycode] : 0;
    own_held_.push_back({keycode, mask});
    NoteOwnModsChange();
    XTestFakeKeyEvent(display_, keycode, True, CurrentTime);
  }

  void ReleaseModifierKey(KeyCode keycode) {
    for (auto it = own_held_.begin(); it != own_held_.end(); ++it) {
      if (it->keycode == keycode) {
        own_held_.erase(it);
        break;
      }
    }
    NoteOwnModsChange();
    XTestFakeKeyEvent(display_, keycode, False, CurrentTime);
  }

  // Called before the request that makes the change.
  void NoteOwnModsChange() { own_changes_.push_back({NextRequest(display_), OwnMods()}); }

  unsigned OwnMods() const {
    unsigned mods = 0;
    for (const HeldModifier& held : own_held_) mods |= held.mask;
    return mods;
  }

  // ---- Spare keycodes.

  // A keycode bound to `base` (and `shifted` on the Shift level); binds the
  // least recently used spare on first use. 0, with why_not_typed_ set,
  // when the keymap has no spare keycode or the server refused.
  KeyCode SpareKeycodeFor(KeySym base, KeySym shifted) {
    SpareKeycode* victim = nullptr;
    for (SpareKeycode& spare : spares_) {
      if (spare.base == base && spare.shifted == shifted) {
        spare.last_use = ++use_clock_;
        return spare.keycode;
      }
      if (IsDown(spare.keycode)) continue;
      if (victim == nullptr || (victim->base != NoSymbol && spare.base == NoSymbol) ||
          ((victim->base == NoSymbol) == (spare.base == NoSymbol) &&
           spare.last_use < victim->last_use)) {
        victim = &spare;
      }
    }
    if (victim == nullptr) {
      why_not_typed_ =
          "the X keyboard layout has no key for it and the keymap has no spare keycode to bind "
          "it to";
      return 0;
    }
    if (victim->base != NoSymbol) {
      const auto age = std::chrono::steady_clock::now() - victim->last_press;
      if (age < kSpareRebindAge) std::this_thread::sleep_for(kSpareRebindAge - age);
    }
    if (!ChangeKeycodeMapping(victim->keycode, base, shifted)) {
      // The binding is unknown now; the next keymap load tells.
      victim->base = victim->shifted = NoSymbol;
      why_not_typed_ =
          "the X keyboard layout has no key for it and the X server refused to bind it to a "
          "spare keycode";
      return 0;
    }
    victim->base = base;
    victim->shifted = shifted;
    victim->last_use = ++use_clock_;
    return victim->keycode;
  }

  bool IsDown(KeyCode keycode) const {
    for (const PressedKey& key : pressed_) {
      if (key.keycode == keycode) return true;
    }
    return false;
  }

  // A press of a spare keycode goes out at once: the binding's age counts
  // from when the client can see the press. (One left in our buffer until
  // the next rebinding would reach the client together with the rebinding's
  // notice, and Xlib applies a notice as soon as it has read it.)
  void NoteSparePressed(KeyCode keycode) {
    if (!IsSpare(keycode)) return;
    XFlush(display_);
    for (SpareKeycode& spare : spares_) {
      if (spare.keycode == keycode) spare.last_press = std::chrono::steady_clock::now();
    }
  }

  // Binds `keycode` to `base` and `shifted`, one level or two (NoSymbol
  // empties it); the server gives it the matching key type (ONE_LEVEL,
  // TWO_LEVEL, ALPHABETIC for a letter pair). The XSync before it makes the
  // server handle our presses of the old binding first; the one after makes
  // a refusal show here. The server's notices of this change carry the
  // request's serial; we know them for ours and do not reload the keymap.
  bool ChangeKeycodeMapping(KeyCode keycode, KeySym base, KeySym shifted) {
    KeySym keysyms[2] = {base, shifted};
    const int levels = shifted == NoSymbol ? 1 : 2;
    XSync(display_, False);
    g_trapped_error = 0;
    XErrorHandler previous = XSetErrorHandler(TrapXError);
    own_mapping_serials_[own_mapping_count_++ % own_mapping_serials_.size()] =
        NextRequest(display_);
    XChangeKeyboardMapping(display_, keycode, levels, keysyms, 1);
    XSync(display_, False);
    XSetErrorHandler(previous);
    return g_trapped_error == 0 && !lost_;
  }

  // True when a keymap notice with `serial` covers only spare keycodes
  // (first .. first + count - 1) and comes from our own rebinding.
  bool IsOwnMappingChange(unsigned long serial, int first, int count) const {
    if (count <= 0 ||
        std::find(own_mapping_serials_.begin(), own_mapping_serials_.end(), serial) ==
            own_mapping_serials_.end()) {
      return false;
    }
    for (int kc = first; kc < first + count; ++kc) {
      if (!IsSpare(kc)) return false;
    }
    return true;
  }

  // ---- The modifier state.

  // One round trip: the server's state after every request we sent, so no
  // modifier change of ours is in flight.
  void FetchState() {
    const unsigned long serial = NextRequest(display_);
    XkbStateRec state;
    if (XkbGetState(display_, XkbUseCoreKbd, &state) != Success || lost_) return;
    own_changes_.clear();
    own_mods_before_ = OwnMods();
    state_serial_ = serial;
    NoteUserState(state.base_mods | state.latched_mods, state.locked_mods, state.mods, state.group,
                  own_mods_before_);
    state_stale_ = false;
    typed_since_fetch_ = false;
  }

  void NoteStateEvent(const XkbStateNotifyEvent& event) {
    // Events the server sent before the state we fetched are older than it.
    if (event.serial < state_serial_) return;
    NoteUserState(event.base_mods | event.latched_mods, event.locked_mods, event.mods, event.group,
                  OwnModsAt(event.serial));
  }

  // Which modifiers were ours once the server had handled request `serial`;
  // forgets the changes before it (events come in serial order).
  unsigned OwnModsAt(unsigned long serial) {
    while (!own_changes_.empty() && own_changes_.front().serial <= serial) {
      own_mods_before_ = own_changes_.front().mods;
      own_changes_.pop_front();
    }
    return own_mods_before_;
  }

  // `mods` are the effective modifiers, the ones a key press is translated
  // with. (The lookup modifiers in XkbGetState's answer have been seen to
  // leave out a Shift held through XTest.)
  void NoteUserState(unsigned held, unsigned locked, unsigned mods, unsigned group,
                     unsigned ours) {
    user_held_ = held & ~ours;
    locked_ = locked;
    user_lookup_ = (mods & ~ours) | locked;
    group_ = group;
  }

  // Handles the events that came in so far, without waiting; with
  // QueuedAfterReading also those waiting on the connection. Keymap changes
  // make us look every key up again, state events update the user's state.
  void HandleQueuedEvents(int mode = QueuedAfterReading) {
    bool keymap_changed = false;
    while (!lost_ && XEventsQueued(display_, mode) > 0) {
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
        if (xkb.any.xkb_type == XkbStateNotify) {
          NoteStateEvent(xkb.state);
        } else if (xkb.any.xkb_type == XkbMapNotify) {
          const XkbMapNotifyEvent& map = xkb.map;
          const bool own = (map.changed & XkbKeyTypesMask) == 0 &&
                           IsOwnMappingChange(map.serial, map.first_key_sym, map.num_key_syms);
          if (!own) keymap_changed = true;
        } else if (xkb.any.xkb_type == XkbNewKeyboardNotify) {
          keymap_changed = true;
        }
      }
    }
    if (keymap_changed && !lost_) LoadKeymap();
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
  static constexpr std::size_t kOwnChangesKept = 1024;

  Display* const display_;
  const int xkb_event_base_;
  const std::string name_;
  bool lost_ = false;

  XkbDescPtr keymap_ = nullptr;
  unsigned alt_mask_ = Mod1Mask;
  KeyCode shift_key_ = 0;
  KeyCode level3_key_ = 0;
  unsigned level3_mask_ = 0;
  std::array<KeyCode, 0x200> keycode_of_{};  // by SlotOf(keysym)
  std::vector<CharacterKeys> character_keys_;

  std::vector<SpareKeycode> spares_;
  std::bitset<256> spare_mask_;
  std::uint64_t use_clock_ = 0;
  // The serials of our last few rebinding requests.
  std::array<unsigned long, 4> own_mapping_serials_{};
  std::size_t own_mapping_count_ = 0;
  std::string why_not_typed_ = "the X keyboard layout in force has no key for it";

  // The user's state as last learnt: modifiers held or latched, locked, the
  // lookup modifiers a key press is translated with (locks included), and
  // the group.
  unsigned user_held_ = 0;
  unsigned locked_ = 0;
  unsigned user_lookup_ = 0;
  unsigned group_ = 0;
  bool state_stale_ = true;
  unsigned long state_serial_ = 0;
  std::chrono::steady_clock::time_point last_look_{};
  bool typed_since_fetch_ = false;

  std::vector<HeldModifier> own_held_;
  // By vk - VK_SHIFT_KEY: the modifier key we pressed for the typing logic,
  // 0 when none (or when we left it to the user's own hold).
  std::array<KeyCode, 3> modifier_pressed_{};
  std::deque<OwnModsChange> own_changes_;  // not yet seen handled by the server
  unsigned own_mods_before_ = 0;           // ours before the first of own_changes_

  std::array<PressedKey, 0x100> pressed_{};  // by vk: what its press pressed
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

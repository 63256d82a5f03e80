// The keyboard model: which key, level and group give a character on the
// layout in force, and what to do when no key does. Each platform supplies
// its layout as a KeyMap (x11: the X server's XKB keymap; uinput: the
// layout compiled with libxkbcommon; see xkb_key_map.h) and presses the
// positions the model names; no backend decides Shift or AltGr itself.
//
// A frame is planned before its first key (PlanFrame): every character of it
// gets its stroke, and the characters no key gives are bound to spare keys
// (X keycodes without symbols) all at once, so that no spare is rebound
// while the frame's presses of it may still be waiting in a slow
// application's queue. A frame that needs more than the spares can hold at
// once gets the rest reported as not typed.
//
// Portable; one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace keyferry {

// Level modifiers a stroke holds around its key.
inline constexpr unsigned KM_SHIFT = 1;
inline constexpr unsigned KM_LEVEL3 = 2;

// Where a key sits, in the order the model takes keys that give the same
// character: the keys every PC keyboard has before those some lack, and
// the keypad last. The platform that builds the key map knows its keys'
// places (Linux: from the XKB key names, xkb_key_map.h); a platform that
// does not tell leaves every key in the main block.
enum class KeyBlock : std::uint8_t {
  // The typing block of a pc105 keyboard: the key left of 1 (XKB TLDE), the
  // rows of digits and letters (AE01-AE12, AD01-AD12, AC01-AC11 and the
  // key right of them, BKSL), the key right of Left Shift (LSGT), the space
  // bar, Tab and Enter.
  kMain = 0,
  // The other keys every PC keyboard has: Escape, F1-F12, the editing and
  // arrow keys, the modifiers and locks.
  kOther = 1,
  // Keys of some keyboards only: national ones (the Japanese AB11 and AE13,
  // the keypad's comma and equals sign), multimedia keys, F13 and above.
  // Applications and other keyboards' keymaps may lack them.
  kExtra = 2,
  // The numeric keypad (its digits, point, + - * /, Enter): Num Lock turns
  // most of it into editing keys, and applications may take its keys apart
  // from the main block's (a terminal's keypad mode).
  kKeypad = 3,
};

// What one key gives in one state: `key` (the platform's position: an XKB
// keycode on Linux) pressed in `group` with the level modifiers `mods`
// while Caps Lock and Num Lock are as given, gives `character` — as a dead
// key when `dead` (then `character` is its spacing form: '^' for
// dead_circumflex). Characters are Unicode; tab is '\t', Enter '\r', the
// Up and Down arrows 0x1E and 0x1F (the record and unit separators).
// `block` is where the key sits; every entry of a key has the same.
struct KeyMapEntry {
  std::uint32_t key = 0;
  std::uint8_t group = 0;
  std::uint8_t mods = 0;
  bool capsLock = false;
  bool numLock = false;
  char32_t character = 0;
  bool dead = false;
  KeyBlock block = KeyBlock::kMain;

  bool operator==(const KeyMapEntry&) const = default;
};

struct KeyMap {
  std::vector<KeyMapEntry> entries;
  unsigned groups = 1;
  // The keys that hold Shift and level three (AltGr); 0 when the layout has
  // none, and then no entry needs it.
  std::uint32_t shiftKey = 0;
  std::uint32_t level3Key = 0;
  // Pressed after a dead key to give its spacing form.
  std::uint32_t spaceKey = 0;
  // For messages: "the keyboard layout ru", "the X keyboard layout".
  std::string name = "the keyboard layout";
};

// The locks and the group as the user left them.
struct KeyboardState {
  unsigned group = 0;
  bool capsLock = false;
  bool numLock = false;
};

struct Stroke {
  enum Kind { kKey, kDeadKey, kSpare, kNotTypable };
  Kind kind = kNotTypable;
  std::uint32_t key = 0;
  unsigned group = 0;  // kKey, kDeadKey: the group to press it in
  unsigned mods = 0;   // KM_SHIFT / KM_LEVEL3 to hold around the key
  std::string why;     // kNotTypable: for the user
};

// A spare key's levels: the first without Shift, the second with it, the
// third and fourth the same with level three (where the keymap has it). A
// pair of levels is a case pair ('q', 'Q': the capital with Shift or Caps
// Lock, not both, as the X server types a pair of a small and a capital
// letter) or two characters without case; both pairs of a key are of one
// kind. 0: the level is not bound.
struct SpareBinding {
  std::uint32_t key = 0;
  char32_t level1 = 0;
  char32_t level2 = 0;
  char32_t level3 = 0;
  char32_t level4 = 0;
};

// (small, capital) of a character; both the character itself when it has
// no case. The backend's own rule, so that pairs are those its platform
// takes as case pairs.
using CaseForms = std::function<std::pair<char32_t, char32_t>(char32_t)>;

// The case forms of ASCII letters; every other character has none.
std::pair<char32_t, char32_t> AsciiCaseForms(char32_t c);

struct FramePlan {
  // The spare keys to bind before the frame's first key (and only those:
  // the others keep their bindings).
  std::vector<SpareBinding> bind;
};

class KeyboardModel {
 public:
  // How characters no plain key gives are typed. With `bindsSpares` (x11)
  // through the spare keys `spareKeys` the backend binds, a dead key
  // followed by the space bar only when no spare is left (a client without
  // an input method types nothing for a dead key); without (uinput), a dead
  // key and the space bar, and no spares.
  // `pairsPerSpare` is 2 where a spare key can take four levels (the keymap
  // has level three and its four-level key types), else 1.
  KeyboardModel(KeyMap map, std::vector<std::uint32_t> spareKeys, bool bindsSpares,
                CaseForms caseForms = AsciiCaseForms, unsigned pairsPerSpare = 1);

  const KeyMap& map() const { return map_; }

  // Plans the frame whose characters are `text` in `state`: the spares to
  // bind for what no key gives. Bindings of earlier frames that this one
  // needs are kept; a spare is taken for a new binding free ones first,
  // then the one the longest unused. Afterwards StrokeFor answers for each
  // character of `text`.
  FramePlan PlanFrame(const std::u32string& text, const KeyboardState& state);

  // The stroke that gives `c` in `state`. With `preferredKey` (non-zero),
  // that key with `preferredMods` in the user's group comes first when it
  // gives `c` (the key a US keyboard would press, so that a US layout gets
  // exactly the US keys). Then a key of the main block (KeyBlock) in any
  // group; only then the other keys, by their block (the keypad last, and
  // that only where it gives `c` under the state's Num Lock). Within each
  // of the two, a key of the user's group before one of another group, a
  // plain key before a dead one, then fewest level modifiers, then the
  // lowest key. Where the model binds spares, a dead key comes only after
  // a spare bound for the current frame. Not typable: `why` says so, and
  // names the lock whose other state would give `c` where one would.
  Stroke StrokeFor(char32_t c, const KeyboardState& state, std::uint32_t preferredKey = 0,
                   unsigned preferredMods = 0) const;

  // The spares' bindings as planned so far, by key (level1 0: unbound).
  const std::vector<SpareBinding>& spares() const { return spares_; }

  // Forgets a binding (the backend could not make it, or someone else
  // changed the key): the key counts as free again.
  void ForgetBinding(std::uint32_t key);
  // Takes over a binding the backend made before (under an earlier key
  // map); `binding.key` must be one of the spare keys.
  void KeepBinding(const SpareBinding& binding);

 private:
  const KeyMapEntry* FindEntry(char32_t c, const KeyboardState& state, bool allowDead) const;
  bool Gives(const KeyMapEntry& e, const KeyboardState& state) const;
  // The key map has the keys that press `e`.
  bool Pressable(const KeyMapEntry& e, bool allowDead) const;
  // "Num Lock is on": the locks to change for a key to give `c`, where
  // none does in `state`; empty when no lock state gives it.
  std::string OtherLocks(char32_t c, const KeyboardState& state, bool allowDead) const;
  // The spare stroke for `c`, kind kNotTypable when none is bound.
  Stroke SpareStroke(char32_t c, const KeyboardState& state) const;

  KeyMap map_;
  bool bindsSpares_;
  CaseForms caseForms_;
  std::unordered_map<char32_t, std::vector<std::size_t>> byCharacter_;  // entry indices
  std::vector<SpareBinding> spares_;
  unsigned pairsPerSpare_;
  // By spare index and pair: the frame that last needed it.
  std::vector<std::array<std::uint64_t, 2>> lastUse_;
  std::uint64_t frame_ = 0;
  // Why the current frame's characters that got no spare are not typed.
  std::map<char32_t, std::string> untypable_;
};

}  // namespace keyferry

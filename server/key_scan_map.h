// The keyboard model's key map (keyboard_model.h) from what a Windows
// keyboard layout says about itself when asked one character at a time:
// VkKeyScanExW's virtual key and shift state for each character, which
// virtual keys are dead keys, and what a key gives with Caps Lock on
// (ToUnicodeEx). Portable: the Windows injector
// (key_injector_win32.cpp) answers the questions with the real calls for
// the foreground window's layout; the tests answer them from tables.
//
// The map's keys are virtual keys; `shiftKey` is VK_SHIFT, `level3Key` is
// kAltGrKey (no virtual key: the injector presses Ctrl+Alt for it, which is
// Windows' AltGr), `spaceKey` VK_SPACE. Dead keys are left out: Windows
// types a character no plain key gives as itself (KEYEVENTF_UNICODE), which
// needs no dead key, so the model never plans one there.
//
// Caps Lock: a Windows layout decides per key whether Caps Lock acts on it
// (as Shift on the letters' keys, on the digits' row too on French AZERTY,
// on none of a key's characters on some letter keys), which the key scans
// do not show. So the layout is asked what each key and level the map uses
// gives with Caps Lock on (`keyCharacter` below), and the map holds that:
// with Caps Lock on French the '&' key gives '1', and with Shift '&'. For a
// key and level the layout tells nothing about, the map takes Caps Lock as
// Shift for a letter whose other case the same key gives with the other
// Shift state (every Latin letter on the usual layouts), and as changing
// nothing for characters that are not letters, nor with AltGr; a letter
// whose key does not give its other case then (ß, é over 2 on French) has
// no entry under Caps Lock and is typed as itself. On the US layout the
// layout's word and this rule agree.
//
// Portable; no state.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "server/keyboard_model.h"

namespace keyferry {

// A key map's level three: pressed as Ctrl+Alt. Above every virtual key.
inline constexpr std::uint32_t kAltGrKey = 0x100;

// The questions a key map is built from, for one layout.
struct KeyScanFacts {
  // What VkKeyScanExW answers for `c` (asked for characters up to U+FFFF
  // only): the virtual key in the low byte, the shift state in the high
  // byte (1 Shift, 2 Ctrl, 4 Alt; Ctrl+Alt is AltGr), -1 for no key. Any
  // other shift state (Kana, a lone Ctrl or Alt) is no way to type text,
  // and the character counts as without a key.
  std::function<std::int16_t(char32_t)> keyScan;
  // Whether `vk` is a dead key (MapVirtualKeyExW(vk, MAPVK_VK_TO_CHAR) has
  // its high bit set). Every character on such a key is left out.
  std::function<bool(std::uint8_t)> isDeadKey;
  // Whether `c` is a letter (IsCharAlphaW), and its small and capital forms
  // ({c, c} without case), for the Caps Lock rule above.
  std::function<bool(char32_t)> isAlphabetic;
  CaseForms caseForms;
  // What the virtual key `vk` gives at the level `mods` (KM_SHIFT,
  // KM_LEVEL3: with Shift, with AltGr) with Caps Lock as `capsLock` says:
  // ToUnicodeEx. 0 when it gives no one character (nothing, a dead key,
  // several characters); nullopt when the layout cannot tell. Asked with
  // Caps Lock on once for each key and level a map uses (both Shift states
  // of each key, AltGr's where the key has a character with AltGr), and
  // with Caps Lock off for those where the key scans put a character, to
  // see that the two agree; never for a dead key. Where it cannot tell or
  // disagrees with the key scans, the rule above decides for that key and
  // level. Empty: never asked (the rule everywhere).
  std::function<std::optional<char32_t>(std::uint8_t vk, std::uint8_t mods, bool capsLock)>
      keyCharacter;
};

// The key map of the layout `facts` describes, for tab, Enter, printable
// ASCII, the characters of `extra` (control characters among them are
// skipped) and the other case of each letter among them; plus the Up and
// Down arrows (0x1E and 0x1F), which are the same virtual keys on every
// layout. Entries for each Caps Lock state (as above; with Caps Lock on,
// only for the characters the layout was asked for) and each Num Lock
// state (the same: a virtual key's character does not depend on it). A
// character the layout has no plain key for has no entry. `name` is the
// map's name for messages.
KeyMap KeyMapFromKeyScans(const KeyScanFacts& facts, const std::u32string& extra,
                          const std::string& name);

// Whether a map built with KeyMapFromKeyScans(…, `extra`, …) holds what the
// layout says about `c` (it was asked for it).
bool KeyScansCover(const std::u32string& extra, char32_t c);

}  // namespace keyferry

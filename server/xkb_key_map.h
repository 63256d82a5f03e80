// The keyboard model's key map (keyboard_model.h) from an XKB keymap as
// libxkbcommon holds it: the X server's (x11 backend), or a layout compiled
// from its rule names (uinput backend, and the model's tests).
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "server/keyboard_model.h"

struct xkb_keymap;

namespace keyferry {

// What every key of `keymap` gives, in each of its groups, with Shift and
// level three (the key that gives ISO_Level3_Shift) held or not, under each
// Caps Lock and Num Lock state, as a client translating the key with the
// same keymap gets it (libxkbcommon's capitalisation under Caps Lock
// included). Each entry's block comes from its key's XKB name (AE01 and
// BKSL the main block, KP1 the keypad, I129 and AB11 extra keys). Keys in
// `skip` are left out (spare keycodes the x11 backend has bound itself).
// `name` is the key map's name for messages.
KeyMap KeyMapFromXkb(xkb_keymap* keymap, const std::string& name,
                     const std::set<std::uint32_t>& skip = {});

// Compiles the layouts ("de", "us,ru") with their variants, the keyboard
// model (empty: pc105) and XKB options (empty: none) with the XKB data of
// this machine and builds their key map; false with *error when they do
// not compile.
bool CompileKeyMap(const std::string& layouts, const std::string& variants, KeyMap* map,
                   std::string* error, const std::string& model = "",
                   const std::string& options = "");

}  // namespace keyferry

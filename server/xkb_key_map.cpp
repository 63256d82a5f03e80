#include "server/xkb_key_map.h"

#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <memory>
#include <string_view>
#include <vector>

namespace keyferry {

namespace {

// The spacing character a dead key gives when followed by the space bar.
char32_t DeadCharacter(xkb_keysym_t sym) {
  switch (sym) {
    case XKB_KEY_dead_circumflex: return U'^';
    case XKB_KEY_dead_grave: return U'`';
    case XKB_KEY_dead_tilde: return U'~';
    case XKB_KEY_dead_acute: return U'\'';
    case XKB_KEY_dead_diaeresis: return U'"';
    default: return 0;
  }
}

// The character a key types, as the typing logic names it: tab, Enter and
// the arrows stand for the control characters the key table gives them;
// other control characters (BackSpace, Escape, Delete) type nothing a scan
// has.
char32_t CharacterOf(xkb_state* state, xkb_keycode_t key, xkb_keysym_t sym) {
  switch (sym) {
    case XKB_KEY_Tab: return U'\t';
    case XKB_KEY_Return: return U'\r';
    case XKB_KEY_Up: return 0x1E;
    case XKB_KEY_Down: return 0x1F;
    default: break;
  }
  const std::uint32_t c = xkb_state_key_get_utf32(state, key);
  if (c < 0x20 || c == 0x7F) return 0;
  return c;
}

// The modifier mask a key sets while held down.
xkb_mod_mask_t MaskOfKey(xkb_keymap* keymap, xkb_keycode_t key) {
  xkb_state* state = xkb_state_new(keymap);
  if (state == nullptr) return 0;
  xkb_state_update_key(state, key, XKB_KEY_DOWN);
  const xkb_mod_mask_t mask = xkb_state_serialize_mods(state, XKB_STATE_MODS_DEPRESSED);
  xkb_state_unref(state);
  return mask;
}

// The first key whose first level is `sym`.
xkb_keycode_t KeyWithSym(xkb_keymap* keymap, xkb_keysym_t sym) {
  for (xkb_keycode_t key = xkb_keymap_min_keycode(keymap); key <= xkb_keymap_max_keycode(keymap);
       ++key) {
    const xkb_keysym_t* syms = nullptr;
    if (xkb_keymap_num_layouts_for_key(keymap, key) == 0) continue;
    if (xkb_keymap_key_get_syms_by_level(keymap, key, 0, 0, &syms) == 1 && syms[0] == sym) {
      return key;
    }
  }
  return 0;
}

// Where a key sits, by its XKB name: the names of the evdev and xfree86
// keycode sets (which the X servers and compositors use) for the keys of a
// pc105 keyboard; every other name (I-codes, AE13, AB11, KPEQ) is a key of
// some keyboards only.
KeyBlock BlockOf(xkb_keymap* keymap, xkb_keycode_t key) {
  const char* found = xkb_keymap_key_get_name(keymap, key);
  if (found == nullptr) return KeyBlock::kExtra;
  const std::string_view name(found);
  // The rows by their letter (E: digits, D, C, B: letters) and their keys'
  // count on a pc105 keyboard: AC12 is an alias of BKSL.
  if (name.size() == 4 && name[0] == 'A' && std::isdigit(static_cast<unsigned char>(name[2])) &&
      std::isdigit(static_cast<unsigned char>(name[3]))) {
    const int column = (name[2] - '0') * 10 + (name[3] - '0');
    const char row = name[1];
    const int last = row == 'E' || row == 'D' || row == 'C' ? 12 : row == 'B' ? 10 : 0;
    return column >= 1 && column <= last ? KeyBlock::kMain : KeyBlock::kExtra;
  }
  static constexpr std::string_view kMain[] = {"TLDE", "BKSL", "LSGT", "SPCE", "TAB", "RTRN"};
  static constexpr std::string_view kKeypad[] = {
      "KP0",  "KP1",  "KP2",  "KP3",  "KP4",  "KP5",  "KP6",  "KP7", "KP8",
      "KP9",  "KPDL", "KPDC", "KPEN", "KPAD", "KPSU", "KPMU", "KPDV", "NMLK"};
  static constexpr std::string_view kOther[] = {
      "ESC",  "FK01", "FK02", "FK03", "FK04", "FK05", "FK06", "FK07", "FK08", "FK09",
      "FK10", "FK11", "FK12", "PRSC", "SCLK", "PAUS", "INS",  "HOME", "PGUP", "DELE",
      "END",  "PGDN", "UP",   "LEFT", "DOWN", "RGHT", "BKSP", "CAPS", "LFSH", "RTSH",
      "LCTL", "RCTL", "LALT", "RALT", "LWIN", "RWIN", "COMP", "MENU"};
  auto in = [&](const auto& names) {
    return std::find(std::begin(names), std::end(names), name) != std::end(names);
  };
  if (in(kMain)) return KeyBlock::kMain;
  if (in(kKeypad)) return KeyBlock::kKeypad;
  if (in(kOther)) return KeyBlock::kOther;
  return KeyBlock::kExtra;
}

xkb_mod_mask_t ModMask(xkb_keymap* keymap, const char* name) {
  const xkb_mod_index_t index = xkb_keymap_mod_get_index(keymap, name);
  return index == XKB_MOD_INVALID ? 0 : (1u << index);
}

}  // namespace

KeyMap KeyMapFromXkb(xkb_keymap* keymap, const std::string& name,
                     const std::set<std::uint32_t>& skip) {
  KeyMap map;
  map.name = name;
  map.groups = xkb_keymap_num_layouts(keymap);
  map.shiftKey = KeyWithSym(keymap, XKB_KEY_Shift_L);
  if (map.shiftKey == 0) map.shiftKey = KeyWithSym(keymap, XKB_KEY_Shift_R);
  // The right Alt where it is AltGr (a real key, which a virtual keyboard
  // can press too), else any key that gives level three.
  const xkb_keycode_t ralt = xkb_keymap_key_by_name(keymap, "RALT");
  const xkb_keysym_t* ralt_syms = nullptr;
  if (ralt != XKB_KEYCODE_INVALID && xkb_keymap_num_layouts_for_key(keymap, ralt) > 0 &&
      xkb_keymap_key_get_syms_by_level(keymap, ralt, 0, 0, &ralt_syms) == 1 &&
      ralt_syms[0] == XKB_KEY_ISO_Level3_Shift) {
    map.level3Key = ralt;
  } else {
    map.level3Key = KeyWithSym(keymap, XKB_KEY_ISO_Level3_Shift);
  }
  map.spaceKey = KeyWithSym(keymap, XKB_KEY_space);
  const xkb_mod_mask_t shift = map.shiftKey != 0 ? MaskOfKey(keymap, map.shiftKey) : 0;
  const xkb_mod_mask_t level3 = map.level3Key != 0 ? MaskOfKey(keymap, map.level3Key) : 0;
  if (level3 == 0 || level3 == shift) map.level3Key = 0;
  const xkb_mod_mask_t caps = ModMask(keymap, XKB_MOD_NAME_CAPS);
  xkb_mod_mask_t num = ModMask(keymap, XKB_MOD_NAME_NUM);
  const xkb_keycode_t numKey = KeyWithSym(keymap, XKB_KEY_Num_Lock);
  if (numKey != 0) {
    // The real modifier Num Lock locks (Mod2 on the usual keymaps).
    xkb_state* state = xkb_state_new(keymap);
    if (state != nullptr) {
      xkb_state_update_key(state, numKey, XKB_KEY_DOWN);
      xkb_state_update_key(state, numKey, XKB_KEY_UP);
      const xkb_mod_mask_t locked = xkb_state_serialize_mods(state, XKB_STATE_MODS_LOCKED);
      if (locked != 0) num = locked;
      xkb_state_unref(state);
    }
  }

  std::unique_ptr<xkb_state, decltype(&xkb_state_unref)> state(xkb_state_new(keymap),
                                                              &xkb_state_unref);
  if (!state) return map;
  const xkb_keycode_t minKey = xkb_keymap_min_keycode(keymap);
  std::vector<KeyBlock> blocks;
  for (xkb_keycode_t key = minKey; key <= xkb_keymap_max_keycode(keymap); ++key) {
    blocks.push_back(BlockOf(keymap, key));
  }
  for (unsigned group = 0; group < map.groups; ++group) {
    for (unsigned mods = 0; mods < 4; ++mods) {
      if ((mods & KM_SHIFT) && shift == 0) continue;
      if ((mods & KM_LEVEL3) && level3 == 0) continue;
      for (int locks = 0; locks < 4; ++locks) {
        const bool capsOn = (locks & 1) != 0, numOn = (locks & 2) != 0;
        const xkb_mod_mask_t depressed =
            ((mods & KM_SHIFT) ? shift : 0) | ((mods & KM_LEVEL3) ? level3 : 0);
        const xkb_mod_mask_t locked = (capsOn ? caps : 0) | (numOn ? num : 0);
        xkb_state_update_mask(state.get(), depressed, 0, locked, 0, 0, group);
        for (xkb_keycode_t key = xkb_keymap_min_keycode(keymap);
             key <= xkb_keymap_max_keycode(keymap); ++key) {
          if (skip.count(key) != 0 || xkb_keymap_num_layouts_for_key(keymap, key) == 0) continue;
          // A key with fewer groups than the keymap wraps; its entries count
          // for the group it is pressed in all the same.
          const xkb_keysym_t sym = xkb_state_key_get_one_sym(state.get(), key);
          KeyMapEntry entry;
          entry.key = key;
          entry.group = static_cast<std::uint8_t>(group);
          entry.mods = static_cast<std::uint8_t>(mods);
          entry.capsLock = capsOn;
          entry.numLock = numOn;
          entry.block = blocks[key - minKey];
          if (const char32_t dead = DeadCharacter(sym)) {
            entry.character = dead;
            entry.dead = true;
          } else {
            entry.character = CharacterOf(state.get(), key, sym);
          }
          if (entry.character == 0) continue;
          // A level that Shift or level three does not reach is the same
          // entry as the one without them: keep the one with fewer.
          map.entries.push_back(entry);
        }
      }
    }
  }
  return map;
}

bool CompileKeyMap(const std::string& layouts, const std::string& variants, KeyMap* map,
                   std::string* error, const std::string& model, const std::string& options) {
  xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
  if (context == nullptr) {
    *error = "cannot start libxkbcommon";
    return false;
  }
  xkb_context_set_log_level(context, XKB_LOG_LEVEL_CRITICAL);
  xkb_rule_names names{};
  names.rules = "evdev";
  names.layout = layouts.c_str();
  names.variant = variants.empty() ? nullptr : variants.c_str();
  names.model = model.empty() ? nullptr : model.c_str();
  names.options = options.empty() ? nullptr : options.c_str();
  xkb_keymap* keymap = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
  if (keymap == nullptr) {
    xkb_context_unref(context);
    *error = "the keyboard layout " + layouts + " does not compile";
    return false;
  }
  *map = KeyMapFromXkb(keymap, "the keyboard layout " + layouts);
  xkb_keymap_unref(keymap);
  xkb_context_unref(context);
  return true;
}

}  // namespace keyferry

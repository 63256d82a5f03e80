// What the uinput backend knows of the keyboard layout: which layout the
// desktop uses (the rule below), and that layout compiled with
// libxkbcommon into the keyboard model's key map.
//
// A virtual keyboard sends key positions; the compositor (or the X server)
// turns them into characters with its own keymap, which a uinput client
// cannot read. So we compile the same layout ourselves and press what gives
// the character there. Only the first layout of a multi-layout setting
// ("us,ru") is used, since the group the desktop has switched to cannot be
// seen either; --layout names another one.
#pragma once

#include <functional>
#include <string>

#include "server/keyboard_model.h"

namespace keyferry {

// A layout by its XKB rule names, and where the choice came from.
struct KeyboardLayoutName {
  std::string layout;   // one layout, e.g. "de"
  std::string variant;  // e.g. "nodeadkeys"; empty for the basic one
  std::string model;    // empty: pc105
  std::string options;  // XKB options, comma-separated, e.g. "lv3:ralt_switch"
  std::string source;   // for the user: "from /etc/default/keyboard"

  // "de" or "de(nodeadkeys)", as XKB writes it.
  std::string Name() const;
};

// Where ChooseKeyboardLayout looks, in this order. Tests pass their own.
struct KeyboardConfigSources {
  std::string layoutOption;   // --layout's layout, empty when not given
  std::string variantOption;  // --layout's variant
  // Looks up an environment variable; null or empty when unset.
  std::function<const char*(const char*)> getenv;
  std::string keyboardFile;  // /etc/default/keyboard
  // The output of `localectl status`, empty when it cannot run.
  std::function<std::string()> localectl;
};

// The sources of this machine, with --layout's layout and variant.
KeyboardConfigSources SystemKeyboardConfig(const std::string& layoutOption,
                                           const std::string& variantOption);

// The layout the desktop types with: --layout, else XKB_DEFAULT_LAYOUT (with
// XKB_DEFAULT_VARIANT, _MODEL, _OPTIONS), else the keyboard file's XKBLAYOUT
// (with XKBVARIANT, XKBMODEL, XKBOPTIONS), else localectl's "X11 Layout"
// (and its variant, model and options), else us. Of a list ("us,ru" with
// variants ",phonetic") the first layout and its variant are taken.
KeyboardLayoutName ChooseKeyboardLayout(const KeyboardConfigSources& sources);

// The key map of the layout `name` for the keyboard model (keyboard_model.h),
// compiled with the XKB data of this machine (environment variables play
// no part), as a virtual keyboard presses it: level three is the right
// Alt's where that is AltGr, and none where it is a plain Alt (us), which
// would reach the application as a shortcut; keys whose XKB keycode is
// above 255 are left out, as X clients cannot get them, and so are the
// groups after the first. On failure false with *error
// naming the layout and saying how to choose another.
bool CompileLayoutKeyMap(const KeyboardLayoutName& name, KeyMap* map, std::string* error);

}  // namespace keyferry

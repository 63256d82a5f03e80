// What the uinput backend knows of the keyboard layout: which layout the
// desktop uses (the rule below), and, from that layout compiled with
// libxkbcommon, which evdev keys and modifiers give each character.
//
// A virtual keyboard sends key positions; the compositor (or the X server)
// turns them into characters with its own keymap, which a uinput client
// cannot read. So we compile the same layout ourselves and press what gives
// the character there. Only the first layout of a multi-layout setting
// ("us,ru") is used, since the group the desktop has switched to cannot be
// seen either; --layout names another one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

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

// The keys that give each character on one compiled layout. Built once;
// after that read-only, so any thread may use it.
class TypingLayout {
 public:
  // What to press for one character: `key` (an evdev code) with Left Shift
  // and/or AltGr (Right Alt, level 3) held; with `dead`, the key gives the
  // character as a dead key, so it is followed by a tap of the space bar.
  struct Stroke {
    std::uint16_t key = 0;
    bool shift = false;
    bool altGr = false;
    bool dead = false;
  };

  // Compiles `name` with the XKB data of this machine (environment
  // variables play no part). On failure returns null with *error naming the
  // layout and saying how to choose another.
  static std::unique_ptr<TypingLayout> Compile(const KeyboardLayoutName& name, std::string* error);

  ~TypingLayout();
  TypingLayout(const TypingLayout&) = delete;
  TypingLayout& operator=(const TypingLayout&) = delete;

  const KeyboardLayoutName& name() const { return name_; }

  // True when `key` with Shift and AltGr as given gives `character`
  // (printable ASCII, tab, carriage return, or 0x1E / 0x1F for the Up and
  // Down arrows), with Caps Lock as given and Num Lock on or off alike.
  // `shift` is the Shift that will be down, whoever holds it.
  bool Gives(std::uint16_t key, bool shift, bool altGr, bool capsLock, char character) const;

  // The best stroke that gives `character` with this Caps Lock state and
  // with Shift held by the user (userShift) or not. With the user's Shift
  // down, a stroke that gives the character in spite of it comes first;
  // failing that, one that would give it without. Null when none does;
  // *why then says so for the user.
  const Stroke* Find(char character, bool capsLock, bool userShift, std::string* why) const;

  // Every key a stroke of this layout may press, the modifiers and the
  // space bar included, in ascending order: what the virtual keyboard must
  // declare.
  std::vector<std::uint16_t> Keys() const;

 private:
  struct Xkb;
  explicit TypingLayout(KeyboardLayoutName name);
  bool StrokeGives(const Stroke& stroke, bool userShift, bool capsLock, char character) const;

  KeyboardLayoutName name_;
  std::unique_ptr<Xkb> xkb_;
  // By character (0..127): the strokes that give it with Caps Lock off or on,
  // best first.
  std::vector<Stroke> strokes_[128];
};

}  // namespace keyferry

#include "server/xkb_layout.h"

#include <linux/input-event-codes.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <tuple>
#include <utility>

namespace keyferry {

namespace {

constexpr char kKeyboardFile[] = "/etc/default/keyboard";

// evdev codes are XKB keycodes minus 8.
constexpr xkb_keycode_t kEvdevOffset = 8;

std::string Trim(const std::string& text) {
  const auto begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return std::string();
  const auto end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

// "us,ru" -> "us"; ",phonetic" -> "".
std::string FirstOfList(const std::string& list) { return Trim(list.substr(0, list.find(','))); }

// The KEY=VALUE lines of a shell fragment like /etc/default/keyboard, with
// their quotes removed. A missing file has none.
std::map<std::string, std::string> ReadAssignments(const std::string& path) {
  std::map<std::string, std::string> values;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    line = Trim(line);
    if (line.rfind("export ", 0) == 0) line = Trim(line.substr(7));
    if (line.empty() || line[0] == '#') continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = Trim(line.substr(0, eq));
    std::string value = line.substr(eq + 1);
    if (!value.empty() && (value[0] == '"' || value[0] == '\'')) {
      const auto close = value.find(value[0], 1);
      value = value.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    } else {
      value = value.substr(0, value.find_first_of(" \t#"));
    }
    values[key] = value;
  }
  return values;
}

// The "X11 Layout: de" lines of `localectl status`.
std::map<std::string, std::string> ReadLocalectl(const std::string& output) {
  std::map<std::string, std::string> values;
  std::size_t start = 0;
  while (start < output.size()) {
    auto end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(start, end - start);
    start = end + 1;
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string value = Trim(line.substr(colon + 1));
    if (value != "n/a") values[Trim(line.substr(0, colon))] = value;
  }
  return values;
}

std::string RunLocalectl() {
  // localectl asks systemd-localed over D-Bus; where neither runs it fails
  // at once, and the time limit covers a bus that does not answer.
  std::FILE* pipe = popen("exec 2>/dev/null; LC_ALL=C timeout 2 localectl status", "r");
  if (pipe == nullptr) return std::string();
  std::string output;
  char buffer[512];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  pclose(pipe);
  return output;
}

// The keys a stroke may use: those of a pc105 keyboard's main block and
// keypad, and the Up and Down arrows. Keys beyond (the keypad's parentheses,
// media keys) carry ASCII characters on some layouts too, but real
// keyboards lack them and applications may treat them apart.
bool IsTypingKey(std::uint16_t key) {
  return (key >= KEY_ESC && key <= KEY_KPDOT) || key == KEY_102ND || key == KEY_KPENTER ||
         key == KEY_KPSLASH || key == KEY_UP || key == KEY_DOWN;
}

bool IsKeypadKey(std::uint16_t key) {
  return key == KEY_KPASTERISK || (key >= KEY_KP7 && key <= KEY_KPDOT) || key == KEY_KPENTER ||
         key == KEY_KPSLASH;
}

// The character a key's keysym types, as TypingLayout names characters.
bool SymGives(xkb_keysym_t sym, char character) {
  if (character == 0x1E) return sym == XKB_KEY_Up;
  if (character == 0x1F) return sym == XKB_KEY_Down;
  return xkb_keysym_to_utf32(sym) == static_cast<std::uint32_t>(character);
}

// The ASCII character a dead key followed by the space bar gives, as the
// usual Compose tables (en_US.UTF-8 and the locales built on it) say; or 0.
char DeadChar(xkb_keysym_t sym) {
  switch (sym) {
    case XKB_KEY_dead_circumflex: return '^';
    case XKB_KEY_dead_grave: return '`';
    case XKB_KEY_dead_tilde: return '~';
    case XKB_KEY_dead_acute: return '\'';
    case XKB_KEY_dead_diaeresis: return '"';
    default: return 0;
  }
}

// Order of preference: a plain key before a dead one; the main block before
// the keypad; fewer modifiers (none, Shift, AltGr, both); the lower code.
int Rank(const TypingLayout::Stroke& s) { return (s.shift ? 1 : 0) + (s.altGr ? 2 : 0); }
bool Better(const TypingLayout::Stroke& a, const TypingLayout::Stroke& b) {
  const auto key = [](const TypingLayout::Stroke& s) {
    return std::make_tuple(s.dead, IsKeypadKey(s.key), Rank(s), s.key);
  };
  return key(a) < key(b);
}

}  // namespace

struct TypingLayout::Xkb {
  xkb_context* context = nullptr;
  xkb_keymap* keymap = nullptr;
  // [Caps Lock][Num Lock][Shift][AltGr]: the state after pressing those keys
  // on a keyboard of this layout.
  xkb_state* states[2][2][2][2] = {};
  bool hasAltGr = false;

  ~Xkb() {
    for (auto& a : states)
      for (auto& b : a)
        for (auto& c : b)
          for (xkb_state* s : c)
            if (s) xkb_state_unref(s);
    if (keymap) xkb_keymap_unref(keymap);
    if (context) xkb_context_unref(context);
  }

  xkb_keysym_t Sym(std::uint16_t key, bool caps, bool num, bool shift, bool altGr) const {
    return xkb_state_key_get_one_sym(states[caps][num][shift][altGr], key + kEvdevOffset);
  }
};

std::string KeyboardLayoutName::Name() const {
  return variant.empty() ? layout : layout + "(" + variant + ")";
}

KeyboardConfigSources SystemKeyboardConfig(const std::string& layoutOption,
                                           const std::string& variantOption) {
  KeyboardConfigSources sources;
  sources.layoutOption = layoutOption;
  sources.variantOption = variantOption;
  sources.getenv = [](const char* name) -> const char* { return std::getenv(name); };
  sources.keyboardFile = kKeyboardFile;
  sources.localectl = RunLocalectl;
  return sources;
}

KeyboardLayoutName ChooseKeyboardLayout(const KeyboardConfigSources& sources) {
  KeyboardLayoutName name;
  if (!sources.layoutOption.empty()) {
    name.layout = sources.layoutOption;
    name.variant = sources.variantOption;
    name.source = "from --layout";
    return name;
  }
  auto env = [&](const char* variable) {
    const char* value = sources.getenv ? sources.getenv(variable) : nullptr;
    return std::string(value ? value : "");
  };
  if (!FirstOfList(env("XKB_DEFAULT_LAYOUT")).empty()) {
    name.layout = FirstOfList(env("XKB_DEFAULT_LAYOUT"));
    name.variant = FirstOfList(env("XKB_DEFAULT_VARIANT"));
    name.model = env("XKB_DEFAULT_MODEL");
    name.options = env("XKB_DEFAULT_OPTIONS");
    name.source = "from XKB_DEFAULT_LAYOUT";
    return name;
  }
  if (!sources.keyboardFile.empty()) {
    auto file = ReadAssignments(sources.keyboardFile);
    if (!FirstOfList(file["XKBLAYOUT"]).empty()) {
      name.layout = FirstOfList(file["XKBLAYOUT"]);
      name.variant = FirstOfList(file["XKBVARIANT"]);
      name.model = file["XKBMODEL"];
      name.options = file["XKBOPTIONS"];
      name.source = "from " + sources.keyboardFile;
      return name;
    }
  }
  if (sources.localectl) {
    auto status = ReadLocalectl(sources.localectl());
    if (!FirstOfList(status["X11 Layout"]).empty()) {
      name.layout = FirstOfList(status["X11 Layout"]);
      name.variant = FirstOfList(status["X11 Variant"]);
      name.model = status["X11 Model"];
      name.options = status["X11 Options"];
      name.source = "from localectl";
      return name;
    }
  }
  name.layout = "us";
  name.source = "the default: no keyboard layout is configured";
  return name;
}

TypingLayout::TypingLayout(KeyboardLayoutName name)
    : name_(std::move(name)), xkb_(std::make_unique<Xkb>()) {}

TypingLayout::~TypingLayout() = default;

std::unique_ptr<TypingLayout> TypingLayout::Compile(const KeyboardLayoutName& name,
                                                    std::string* error) {
  std::unique_ptr<TypingLayout> layout(new TypingLayout(name));
  Xkb& xkb = *layout->xkb_;
  // The names are ours alone: libxkbcommon would otherwise fill empty ones
  // from XKB_DEFAULT_*, which the choice has already weighed.
  xkb.context = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
  if (xkb.context == nullptr) {
    *error = "cannot start libxkbcommon to compile the keyboard layout";
    return nullptr;
  }
  // Its own messages on stderr would only repeat ours.
  xkb_context_set_log_level(xkb.context, XKB_LOG_LEVEL_CRITICAL);
  xkb_rule_names names{};
  names.rules = "evdev";
  names.model = name.model.empty() ? nullptr : name.model.c_str();
  names.layout = name.layout.c_str();
  names.variant = name.variant.empty() ? nullptr : name.variant.c_str();
  names.options = name.options.empty() ? nullptr : name.options.c_str();
  xkb.keymap = xkb_keymap_new_from_names(xkb.context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
  if (xkb.keymap == nullptr) {
    *error = "the keyboard layout " + name.Name() +
             (name.options.empty() ? "" : " with options " + name.options) + " (" + name.source +
             ") does not exist in this machine's XKB data. Name the layout of your desktop with "
             "--layout LAYOUT[:VARIANT], for example --layout de or --layout de:nodeadkeys";
    return nullptr;
  }
  // The states below come from key presses, as the compositor's would, so
  // that Caps Lock, Num Lock and AltGr act exactly as this keymap says.
  for (int caps = 0; caps < 2; ++caps) {
    for (int num = 0; num < 2; ++num) {
      for (int shift = 0; shift < 2; ++shift) {
        for (int altGr = 0; altGr < 2; ++altGr) {
          xkb_state* state = xkb_state_new(xkb.keymap);
          if (state == nullptr) {
            *error = "cannot make a keyboard state for the layout " + name.Name();
            return nullptr;
          }
          xkb.states[caps][num][shift][altGr] = state;
          auto tap = [state](std::uint16_t key) {
            xkb_state_update_key(state, key + kEvdevOffset, XKB_KEY_DOWN);
            xkb_state_update_key(state, key + kEvdevOffset, XKB_KEY_UP);
          };
          if (caps) tap(KEY_CAPSLOCK);
          if (num) tap(KEY_NUMLOCK);
          if (shift) xkb_state_update_key(state, KEY_LEFTSHIFT + kEvdevOffset, XKB_KEY_DOWN);
          if (altGr) xkb_state_update_key(state, KEY_RIGHTALT + kEvdevOffset, XKB_KEY_DOWN);
        }
      }
    }
  }
  // Right Alt is AltGr only where the layout makes it the level-3 shift; on
  // us it is a plain Alt, which would open menus instead of typing.
  xkb.hasAltGr = xkb.Sym(KEY_RIGHTALT, false, false, false, false) == XKB_KEY_ISO_Level3_Shift;

  // Each key's levels tell which characters it carries at all; the states
  // then tell which modifiers really give each one.
  xkb_keymap_key_for_each(
      xkb.keymap,
      [](xkb_keymap* keymap, xkb_keycode_t keycode, void* data) {
        auto* self = static_cast<TypingLayout*>(data);
        if (keycode < kEvdevOffset) return;
        const auto key = static_cast<std::uint16_t>(keycode - kEvdevOffset);
        if (!IsTypingKey(key) || xkb_keymap_num_layouts_for_key(keymap, keycode) == 0) return;
        std::set<std::pair<char, bool>> carried;  // (character, as a dead key)
        const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(keymap, keycode, 0);
        for (xkb_level_index_t level = 0; level < levels; ++level) {
          const xkb_keysym_t* syms = nullptr;
          const int count = xkb_keymap_key_get_syms_by_level(keymap, keycode, 0, level, &syms);
          for (int i = 0; i < count; ++i) {
            const std::uint32_t u = xkb_keysym_to_utf32(syms[i]);
            if (u > 0 && u < 128) carried.emplace(static_cast<char>(u), false);
            if (syms[i] == XKB_KEY_Up) carried.emplace('\x1e', false);
            if (syms[i] == XKB_KEY_Down) carried.emplace('\x1f', false);
            if (const char dead = DeadChar(syms[i])) carried.emplace(dead, true);
          }
        }
        for (const auto& [character, dead] : carried) {
          for (int rank = 0; rank < 4; ++rank) {
            const Stroke stroke{key, (rank & 1) != 0, (rank & 2) != 0, dead};
            if (stroke.altGr && !self->xkb_->hasAltGr) continue;
            if (self->StrokeGives(stroke, false, false, character) ||
                self->StrokeGives(stroke, false, true, character)) {
              self->strokes_[static_cast<unsigned char>(character)].push_back(stroke);
            }
          }
        }
      },
      layout.get());
  for (auto& strokes : layout->strokes_) std::sort(strokes.begin(), strokes.end(), Better);
  return layout;
}

bool TypingLayout::StrokeGives(const Stroke& stroke, bool userShift, bool capsLock,
                               char character) const {
  const bool shift = stroke.shift || userShift;
  for (int num = 0; num < 2; ++num) {
    const xkb_keysym_t sym = xkb_->Sym(stroke.key, capsLock, num, shift, stroke.altGr);
    if (stroke.dead ? DeadChar(sym) != character : !SymGives(sym, character)) return false;
  }
  // The dead key's own modifiers are released before the space bar.
  if (stroke.dead) return StrokeGives(Stroke{KEY_SPACE}, userShift, capsLock, ' ');
  return true;
}

bool TypingLayout::Gives(std::uint16_t key, bool shift, bool altGr, bool capsLock,
                         char character) const {
  if (altGr && !xkb_->hasAltGr) return false;
  return StrokeGives(Stroke{key, shift, altGr, false}, false, capsLock, character);
}

const TypingLayout::Stroke* TypingLayout::Find(char character, bool capsLock, bool userShift,
                                               std::string* why) const {
  const auto index = static_cast<unsigned char>(character);
  if (index >= 128 || strokes_[index].empty()) {
    *why = "the keyboard layout " + name_.Name() + " has no key for it";
    return nullptr;
  }
  const std::vector<Stroke>& strokes = strokes_[index];
  for (const Stroke& s : strokes) {
    if (StrokeGives(s, userShift, capsLock, character)) return &s;
  }
  // The user's own Shift changes what any stroke gives; typing the stroke
  // that would be right without it is all that is left to do, as on a US
  // layout.
  if (userShift) {
    for (const Stroke& s : strokes) {
      if (StrokeGives(s, false, capsLock, character)) return &s;
    }
  }
  *why = "the keyboard layout " + name_.Name() + " cannot give it while Caps Lock is " +
         (capsLock ? "on" : "off");
  return nullptr;
}

std::vector<std::uint16_t> TypingLayout::Keys() const {
  std::set<std::uint16_t> keys = {KEY_LEFTSHIFT, KEY_RIGHTALT, KEY_SPACE};
  for (const auto& strokes : strokes_) {
    for (const Stroke& s : strokes) keys.insert(s.key);
  }
  return std::vector<std::uint16_t>(keys.begin(), keys.end());
}

}  // namespace keyferry

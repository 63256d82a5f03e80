/*
 * Picks the one layout to type with and turns it into a key map cut down to what a virtual
 * keyboard can press. ChooseKeyboardLayout asks its sources in order and returns at the first that
 * names a layout, so variant, model and options come from the same source as the layout.
 * SystemKeyboardConfig fills those sources with the real ones; the file and localectl are read
 * only once the search gets to them. CompileLayoutKeyMap then has CompileKeyMap build the whole
 * map and removes keys and groups from it.
 */
#include "server/xkb_layout.h"

#include <linux/input-event-codes.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <vector>

#include "server/xkb_key_map.h"

namespace keyferry {

namespace {

constexpr char kKeyboardFile[] = "/etc/default/keyboard";

// evdev codes are XKB keycodes minus 8.
constexpr std::uint32_t kEvdevOffset = 8;
constexpr std::uint32_t kLastXKeycode = 255;

std::string Trim(const std::string& text) {
  const auto begin = text.find_first_not_of(" \t\r\n");
  // Text of blanks only must stop here: substr throws when its start is npos.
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
    // With position 0, rfind can match only at the start of the line, so this is a prefix test.
    // The 7 is the length of "export " with its blank.
    if (line.rfind("export ", 0) == 0) line = Trim(line.substr(7));
    if (line.empty() || line[0] == '#') continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = Trim(line.substr(0, eq));
    std::string value = line.substr(eq + 1);
    if (!value.empty() && (value[0] == '"' || value[0] == '\'')) {
      // Only the same kind of quote closes the value, and what follows it is dropped. For 'de' the
      // closing quote is at 3, so substr(1, 2) gives de. Without a closing quote the rest of the
      // line is the value.
      const auto close = value.find(value[0], 1);
      value = value.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    } else {
      value = value.substr(0, value.find_first_of(" \t#"));
    }
    // A key assigned twice keeps its last value, as in a shell.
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
    // A last line without a newline ends at the end of the output; start then passes the size and
    // the loop stops.
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(start, end - start);
    start = end + 1;
    // Splitting at the first colon keeps those inside a value, such as grp:alt_shift_toggle.
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string value = Trim(line.substr(colon + 1));
    // A value of n/a is left out, so the caller finds it empty, just like a line that is absent.
    if (value != "n/a") values[Trim(line.substr(0, colon))] = value;
  }
  return values;
}

std::string RunLocalectl() {
  // localectl asks systemd-localed over D-Bus; where neither runs it fails
  // at once, and the time limit covers a bus that does not answer.
  std::FILE* pipe = popen("exec 2>/dev/null; LC_ALL=C timeout 2 localectl status", "r");
  // Failing to start gives the same empty text as a command that prints nothing, which
  // ReadLocalectl turns into an empty map. LC_ALL=C matters because the labels are matched in
  // English.
  if (pipe == nullptr) return std::string();
  std::string output;
  char buffer[512];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  pclose(pipe);
  return output;
}

}  // namespace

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
  // Stored, not called: the process starts only if the choice gets as far as localectl.
  sources.localectl = RunLocalectl;
  return sources;
}

KeyboardLayoutName ChooseKeyboardLayout(const KeyboardConfigSources& sources) {
  KeyboardLayoutName name;
  // The option is taken as given, without FirstOfList; groups after the first are dropped in
  // CompileLayoutKeyMap. A variant without a layout has no effect.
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
  // The first item decides: ",ru" counts as no layout and the search goes on.
  if (!FirstOfList(env("XKB_DEFAULT_LAYOUT")).empty()) {
    name.layout = FirstOfList(env("XKB_DEFAULT_LAYOUT"));
    name.variant = FirstOfList(env("XKB_DEFAULT_VARIANT"));
    name.model = env("XKB_DEFAULT_MODEL");
    name.options = env("XKB_DEFAULT_OPTIONS");
    name.source = "from XKB_DEFAULT_LAYOUT";
    return name;
  }
  if (!sources.keyboardFile.empty()) {
    // Not const, because operator[] adds an empty string for a key the file lacks.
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

bool CompileLayoutKeyMap(const KeyboardLayoutName& name, KeyMap* map, std::string* error) {
  // CompileKeyMap's own message is dropped for one that also gives variant, options and source. It
  // writes *map only on success, so a failure leaves the caller's map as it was.
  std::string why;
  if (!CompileKeyMap(name.layout, name.variant, map, &why, name.model, name.options)) {
    *error = "the keyboard layout " + name.Name() +
             (name.options.empty() ? "" : " with options " + name.options) + " (" + name.source +
             ") does not exist in this machine's XKB data. Name the layout of your desktop with "
             "--layout LAYOUT[:VARIANT], for example --layout de or --layout de:nodeadkeys";
    return false;
  }
  map->name = "the keyboard layout " + name.Name();
  // X clients (an X session's, and Xwayland's under a compositor) get no
  // keycode above 255: a key beyond it (KEY_DOLLAR, where ru has its only
  // '$') would type nothing there.
  // Nor can a virtual keyboard switch groups: it types in the first.
  std::erase_if(map->entries, [](const KeyMapEntry& e) {
    return e.key > kLastXKeycode || e.group != 0;
  });
  // Only entries of group 0 are left, so the count has to follow.
  map->groups = 1;
  // The virtual keyboard holds level three with the right Alt only.
  if (map->level3Key != static_cast<std::uint32_t>(KEY_RIGHTALT + kEvdevOffset)) {
    // On de the key is 100 + 8 = 108 and stays. Entries with KM_LEVEL3 are not erased here; only
    // the key is cleared.
    map->level3Key = 0;
  }
  return true;
}

}  // namespace keyferry

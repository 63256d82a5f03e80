/*
 * Checks the choice of a layout and the key map compiled from it. The choice tests fill
 * KeyboardConfigSources with a temporary file and lambdas, so the machine's own settings do not
 * affect them. The compile tests run the real libxkbcommon and need the us, de and ru layouts in
 * the machine's XKB data. They look at the result mostly through KeyboardModel, asking which
 * stroke types a character; expected keys are evdev codes plus 8.
 */
#include "server/xkb_layout.h"

#include <linux/input-event-codes.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

namespace keyferry {
namespace {

// A keyboard configuration file in a directory of its own, removed after.
class KeyboardFile {
 public:
  explicit KeyboardFile(const char* contents) {
    // A writable array, because mkdtemp puts the directory's real name over the X's.
    char dir_template[] = "/tmp/kf-keyboard-XXXXXX";
    dir_ = mkdtemp(dir_template);
    path_ = dir_ + "/keyboard";
    // The temporary stream closes at the end of the statement, so the contents are written out
    // before a test reads them. With null contents path() names a file that does not exist.
    if (contents != nullptr) std::ofstream(path_) << contents;
  }
  ~KeyboardFile() {
    // The file goes first, since rmdir removes only an empty directory. Where no file was written,
    // unlink just fails and rmdir still works.
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
};

// Model, options and source stay empty, so CompileKeyMap gets its defaults for the first two.
KeyboardLayoutName Named(const std::string& layout, const std::string& variant = "") {
  KeyboardLayoutName name;
  name.layout = layout;
  name.variant = variant;
  return name;
}

TEST(ChooseKeyboardLayout, OptionThenEnvironmentThenFileThenLocalectlThenUs) {
  // One file covers several parsing rules: a comment line, blank lines, both kinds of quotes, a
  // comment after a closing quote, and lists. Its first items pair up as de with nodeadkeys.
  const char kDebianFile[] =
      "# KEYBOARD CONFIGURATION FILE\n"
      "\n"
      "XKBMODEL=\"pc105\"\n"
      "XKBLAYOUT=\"de,us\"\n"
      "XKBVARIANT='nodeadkeys,'\n"
      "XKBOPTIONS=\"lv3:ralt_switch\"  # AltGr\n"
      "\n"
      "BACKSPACE=\"guess\"\n";
  // The labels are indented as localectl aligns them, so a match depends on trimming. There is no
  // X11 Options line, hence the empty options in the rows that expect fr.
  const char kLocalectl[] =
      "   System Locale: LANG=fr_FR.UTF-8\n"
      "       VC Keymap: fr-latin9\n"
      "      X11 Layout: fr\n"
      "       X11 Model: pc105\n"
      "     X11 Variant: oss\n";
  // The expected values follow the field order of KeyboardLayoutName: layout, variant, model,
  // options, source.
  const struct {
    const char* name;
    const char* layoutOption;
    const char* variantOption;
    std::map<std::string, std::string> env;
    const char* file;       // null: no file
    const char* localectl;  // its output; "" when it cannot run
    KeyboardLayoutName want;  // source "FILE" stands for the file's path
  } cases[] = {
      {"the option beats everything", "ch", "fr", {{"XKB_DEFAULT_LAYOUT", "ru"}}, kDebianFile,
       kLocalectl, {"ch", "fr", "", "", "from --layout"}},
      {"the environment beats the file, first of its lists", "", "",
       {{"XKB_DEFAULT_LAYOUT", "us,ru"}, {"XKB_DEFAULT_VARIANT", ",phonetic"},
        {"XKB_DEFAULT_OPTIONS", "grp:alt_shift_toggle"}},
       kDebianFile, kLocalectl, {"us", "", "", "grp:alt_shift_toggle", "from XKB_DEFAULT_LAYOUT"}},
      {"an empty variable counts as unset", "", "", {{"XKB_DEFAULT_LAYOUT", ""}}, kDebianFile,
       kLocalectl, {"de", "nodeadkeys", "pc105", "lv3:ralt_switch", "FILE"}},
      {"the file beats localectl", "", "", {}, kDebianFile, kLocalectl,
       {"de", "nodeadkeys", "pc105", "lv3:ralt_switch", "FILE"}},
      {"a file without XKBLAYOUT leaves it to localectl", "", "", {},
       "XKBMODEL=pc105\nXKBLAYOUT=\n", kLocalectl, {"fr", "oss", "pc105", "", "from localectl"}},
      {"no file", "", "", {}, nullptr, kLocalectl, {"fr", "oss", "pc105", "", "from localectl"}},
      {"unquoted values and export", "", "", {}, "export XKBLAYOUT=gb\nXKBVARIANT=extd\n", "",
       {"gb", "extd", "", "", "FILE"}},
      {"localectl without an X11 layout", "", "", {}, nullptr,
       "   System Locale: LANG=C.UTF-8\n       VC Keymap: n/a\n      X11 Layout: n/a\n",
       {"us", "", "", "", "the default: no keyboard layout is configured"}},
      {"nothing at all", "", "", {}, nullptr, "",
       {"us", "", "", "", "the default: no keyboard layout is configured"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each row and removed at its end, so no row sees another's file.
    KeyboardFile file(c.file);
    KeyboardConfigSources sources;
    sources.layoutOption = c.layoutOption;
    sources.variantOption = c.variantOption;
    // The pointer returned goes into the row's own map, which outlives the call. A name not in the
    // map gives null, as getenv does for an unset variable.
    sources.getenv = [&c](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    sources.keyboardFile = file.path();
    const std::string localectl = c.localectl;
    sources.localectl = [localectl] { return localectl; };

    const KeyboardLayoutName got = ChooseKeyboardLayout(sources);
    EXPECT_EQ(got.layout, c.want.layout);
    EXPECT_EQ(got.variant, c.want.variant);
    EXPECT_EQ(got.model, c.want.model);
    EXPECT_EQ(got.options, c.want.options);
    // The directory name differs on each run, so the table cannot hold the path and FILE is
    // replaced here.
    EXPECT_EQ(got.source, c.want.source == std::string("FILE") ? "from " + file.path()
                                                               : c.want.source);
  }
}

TEST(ChooseKeyboardLayout, LocalectlRunsOnlyWhenNeeded) {
  KeyboardFile file("XKBLAYOUT=de\n");
  int runs = 0;
  // getenv is left empty, which ChooseKeyboardLayout takes as every variable being unset, so the
  // file is the first source to name a layout.
  KeyboardConfigSources sources;
  sources.keyboardFile = file.path();
  sources.localectl = [&runs] {
    ++runs;
    return std::string();
  };
  EXPECT_EQ(ChooseKeyboardLayout(sources).layout, "de");
  EXPECT_EQ(runs, 0);
}

TEST(KeyboardLayoutName, NameIsWrittenAsXkbDoes) {
  EXPECT_EQ(Named("de", "nodeadkeys").Name(), "de(nodeadkeys)");
  EXPECT_EQ(Named("fr").Name(), "fr");
}

// The environment plays no part in compiling: a stray XKB_DEFAULT_LAYOUT
// must not turn the chosen us into something else.
TEST(CompileLayoutKeyMap, CompilesTheNamedLayoutOnly) {
  const char* saved = std::getenv("XKB_DEFAULT_LAYOUT");
  // Copied before setenv, which may make the pointer from getenv invalid.
  const std::string saved_value = saved ? saved : "";
  setenv("XKB_DEFAULT_LAYOUT", "de", 1);
  KeyMap map;
  std::string error;
  const bool compiled = CompileLayoutKeyMap(Named("us"), &map, &error);
  // The variable is restored before ASSERT_TRUE, which leaves the test at once on failure and
  // would otherwise pass "de" on to later tests.
  if (saved) {
    setenv("XKB_DEFAULT_LAYOUT", saved_value.c_str(), 1);
  } else {
    unsetenv("XKB_DEFAULT_LAYOUT");
  }
  ASSERT_TRUE(compiled) << error;
  EXPECT_EQ(map.name, "the keyboard layout us");
  KeyboardModel model(map, {}, false);
  // Both characters tell us from de: there z is on KEY_Y, and @ is level three of KEY_Q instead of
  // Shift+2.
  const Stroke z = model.StrokeFor(U'z', KeyboardState());
  EXPECT_EQ(z.key, KEY_Z + 8u);
  EXPECT_EQ(z.mods, 0u);
  const Stroke at = model.StrokeFor(U'@', KeyboardState());
  EXPECT_EQ(at.key, KEY_2 + 8u);
  EXPECT_EQ(at.mods, KM_SHIFT);
}

// Level three is the right Alt's where that is AltGr (de); on us it is a
// plain Alt, and Alt+2 would reach the application as a shortcut, so no
// stroke holds level three there. Keys X clients cannot get (ru's KEY_DOLLAR)
// are not in the map, nor groups the virtual keyboard cannot switch to.
TEST(CompileLayoutKeyMap, AsTheVirtualKeyboardPressesIt) {
  KeyMap us, de, ru, us_ru;
  std::string error;
  ASSERT_TRUE(CompileLayoutKeyMap(Named("us"), &us, &error)) << error;
  ASSERT_TRUE(CompileLayoutKeyMap(Named("de"), &de, &error)) << error;
  ASSERT_TRUE(CompileLayoutKeyMap(Named("ru"), &ru, &error)) << error;
  // The list goes in whole, so ru is compiled as a second group and the cut to the first group is
  // really tested.
  ASSERT_TRUE(CompileLayoutKeyMap(Named("us,ru"), &us_ru, &error)) << error;
  EXPECT_EQ(us_ru.groups, 1u);
  // This letter is only in the ru group, so it must not be typable once that group is gone.
  EXPECT_EQ(KeyboardModel(us_ru, {}, false).StrokeFor(U'ф', KeyboardState()).kind,
            Stroke::kNotTypable);
  EXPECT_EQ(de.level3Key, KEY_RIGHTALT + 8u);
  const Stroke at = KeyboardModel(de, {}, false).StrokeFor(U'@', KeyboardState());
  EXPECT_EQ(at.key, KEY_Q + 8u);
  EXPECT_EQ(at.mods, KM_LEVEL3);
  EXPECT_EQ(us.level3Key, 0u);
  KeyboardModel us_model(us, {}, false);
  // The printable ASCII characters, from space to the tilde at 0x7E.
  for (char32_t c = 0x20; c < 0x7F; ++c) {
    EXPECT_EQ(us_model.StrokeFor(c, KeyboardState()).mods & KM_LEVEL3, 0u) << static_cast<char>(c);
  }
  // KEY_DOLLAR is 434, so its XKB keycode would be 442, beyond the limit.
  for (const KeyMapEntry& e : ru.entries) EXPECT_LE(e.key, 255u);
  // The text begins with the map's name, so this also depends on the wording CompileLayoutKeyMap
  // gives it.
  EXPECT_EQ(KeyboardModel(ru, {}, false).StrokeFor(U'$', KeyboardState()).why,
            "the keyboard layout ru has no key for it");
}

}  // namespace
}  // namespace keyferry

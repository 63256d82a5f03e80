#include "server/keyboard_model.h"

#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon.h>

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "server/xkb_key_map.h"

namespace keyferry {
namespace {

// A real layout compiled with this machine's XKB data, and its keys' names.
class Layout {
 public:
  Layout(const char* layouts) {
    context_ = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
    xkb_rule_names names{};
    names.rules = "evdev";
    names.layout = layouts;
    keymap_ = xkb_keymap_new_from_names(context_, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
  }
  ~Layout() {
    if (keymap_ != nullptr) xkb_keymap_unref(keymap_);
    xkb_context_unref(context_);
  }
  bool ok() const { return keymap_ != nullptr; }
  KeyMap Map() const { return KeyMapFromXkb(keymap_, "the keyboard layout"); }

  // "AC01", "Shift+AE01", "AltGr+AD01", "dead TLDE", "AC01 in group 1",
  // "spare 300", "not typable: WHY".
  std::string Describe(const Stroke& stroke, unsigned user_group = 0) const {
    if (stroke.kind == Stroke::kNotTypable) return "not typable: " + stroke.why;
    std::string text;
    if (stroke.mods & KM_SHIFT) text += "Shift+";
    if (stroke.mods & KM_LEVEL3) text += "AltGr+";
    if (stroke.kind == Stroke::kSpare) return text + "spare " + std::to_string(stroke.key);
    const char* name = xkb_keymap_key_get_name(keymap_, stroke.key);
    text += name != nullptr ? name : std::to_string(stroke.key);
    if (stroke.kind == Stroke::kDeadKey) text = "dead " + text;
    if (stroke.group != user_group) text += " in group " + std::to_string(stroke.group + 1);
    return text;
  }

  std::uint32_t Key(const char* name) const { return xkb_keymap_key_by_name(keymap_, name); }
  std::string Name(std::uint32_t key) const {
    const char* name = xkb_keymap_key_get_name(keymap_, key);
    return name != nullptr ? name : std::to_string(key);
  }

 private:
  xkb_context* context_ = nullptr;
  xkb_keymap* keymap_ = nullptr;
};

KeyboardState In(unsigned group, bool caps, bool num = false) {
  KeyboardState state;
  state.group = group;
  state.capsLock = caps;
  state.numLock = num;
  return state;
}

// The spare keycodes of the tests: beyond every key of the layouts.
const std::vector<std::uint32_t> kTwoSpares = {300, 301};

TEST(KeyboardModelTest, StrokesOnRealLayouts) {
  struct Case {
    const char* layouts;
    unsigned group;
    bool caps;
    char32_t character;
    bool binds_spares;
    std::string stroke;
  };
  const std::string no_key = "not typable: the keyboard layout has no key for it";
  const Case cases[] = {
      // US: the letters' case by Shift against Caps Lock, symbols by Shift.
      {"us", 0, false, U'a', false, "AC01"},
      {"us", 0, false, U'A', false, "Shift+AC01"},
      {"us", 0, true, U'a', false, "Shift+AC01"},
      {"us", 0, true, U'A', false, "AC01"},
      {"us", 0, false, U'!', false, "Shift+AE01"},
      {"us", 0, true, U'1', false, "AE01"},
      {"us", 0, false, U'\r', false, "RTRN"},
      {"us", 0, false, U'\t', false, "TAB"},
      {"us", 0, false, 0x1E, false, "UP"},
      {"us", 0, false, 0x1F, false, "DOWN"},
      // The main block before the keypad: Shift+8, not the keypad's *.
      {"us", 0, false, U'*', false, "Shift+AE08"},
      {"us", 0, false, U'ö', false, no_key},
      // German: Z and Y change places, @ and { are on level three (AltGr),
      // ^ only a dead key, typed so where no spare can be bound.
      {"de", 0, false, U'z', false, "AD06"},
      {"de", 0, false, U'@', false, "AltGr+AD01"},
      {"de", 0, false, U'{', false, "AltGr+AE07"},
      {"de", 0, false, U'ö', false, "AC10"},
      {"de", 0, true, U'ö', false, "Shift+AC10"},
      {"de", 0, false, U'€', false, "AltGr+AD03"},
      {"de", 0, false, U'^', false, "dead TLDE"},
      // Where spares are bound, a dead key only when no spare is left.
      {"de", 0, false, U'^', true, "dead TLDE"},
      // French: the digits take Shift.
      {"fr", 0, false, U'1', false, "Shift+AE01"},
      {"fr", 0, false, U'a', false, "AD01"},
      {"fr", 0, true, U'1', false, "Shift+AE01"},
      // Russian: no Latin letter at all.
      {"ru", 0, false, U'ф', false, "AC01"},
      {"ru", 0, true, U'ф', false, "Shift+AC01"},
      {"ru", 0, false, U'a', false, no_key},
      {"ru", 0, false, U'7', false, "AE07"},
      // Two groups, Russian active: Latin comes from the US group.
      {"us,ru", 1, false, U'a', false, "AC01 in group 1"},
      {"us,ru", 1, false, U'Q', false, "Shift+AD01 in group 1"},
      {"us,ru", 1, false, U'ф', false, "AC01"},
      {"us,ru", 1, false, U'1', false, "AE01"},
      {"us,ru", 0, false, U'ж', false, "AC10 in group 2"},
      // ru's own $ sits only on I442, a key no keyboard has: the US group's
      // main block comes first.
      {"us,ru", 1, false, U'$', false, "Shift+AE04 in group 1"},
      {"ru", 0, false, U'$', false, "I442"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE("row " + std::to_string(i) + ": " + c.layouts + " U+" +
                 std::to_string(static_cast<unsigned>(c.character)));
    Layout layout(c.layouts);
    ASSERT_TRUE(layout.ok());
    KeyboardModel model(layout.Map(), {}, c.binds_spares);
    EXPECT_EQ(layout.Describe(model.StrokeFor(c.character, In(c.group, c.caps)), c.group),
              c.stroke);
  }
}

// The US key the typing logic names comes first when it gives the
// character with the Shift the logic holds; otherwise the model's choice.
TEST(KeyboardModelTest, PrefersTheNamedKeyWhereItGivesTheCharacter) {
  Layout us("us"), de("de");
  ASSERT_TRUE(us.ok() && de.ok());
  KeyboardModel us_model(us.Map(), {}, false);
  // '*' on Shift+8 where the logic names it so, though the keypad needs less.
  EXPECT_EQ(us.Describe(us_model.StrokeFor(U'*', In(0, false), us.Key("AE08"), KM_SHIFT)),
            "Shift+AE08");
  // The keypad's full stop gives Delete without Num Lock: the main block's.
  EXPECT_EQ(us.Describe(us_model.StrokeFor(U'.', In(0, false), us.Key("KPDL"), 0)), "AB09");
  EXPECT_EQ(us.Describe(us_model.StrokeFor(U'.', In(0, false, true), us.Key("KPDL"), 0)), "KPDL");
  // The US key of @ is Shift+2, which gives " on de.
  KeyboardModel de_model(de.Map(), {}, false);
  EXPECT_EQ(de.Describe(de_model.StrokeFor(U'@', In(0, false), de.Key("AE02"), KM_SHIFT)),
            "AltGr+AD01");
}

// The keys of a pc105 keyboard's typing block, by their XKB names: the keys
// every keyboard has.
bool OnTheMainBlock(const std::string& name) {
  static const std::set<std::string> names = [] {
    std::set<std::string> all = {"TLDE", "BKSL", "LSGT", "SPCE", "TAB", "RTRN"};
    const std::pair<const char*, int> rows[] = {{"AE", 12}, {"AD", 12}, {"AC", 11}, {"AB", 10}};
    for (const auto& [row, keys] : rows) {
      for (int i = 1; i <= keys; ++i) {
        all.insert(row + std::string(i < 10 ? "0" : "") + std::to_string(i));
      }
    }
    return all;
  }();
  return names.count(name) != 0;
}

const std::string kUpper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
const std::string kLower = "abcdefghijklmnopqrstuvwxyz";

// Every printable ASCII character that a layout gives on its main block is
// typed from there, under every state of the locks; what the model types
// from elsewhere, it does because no key of the main block gives it.
TEST(KeyboardModelTest, TypesFromTheMainBlockWhatItGives) {
  struct Case {
    const char* layouts;
    unsigned group;
    std::string elsewhere;  // "c=stroke" of what is typed off the main block
    std::string untypable;
  };
  const Case cases[] = {
      {"us", 0, "", ""},
      {"de", 0, "", ""},
      {"fr", 0, "", ""},
      // ru's only $ is on I442, beyond every real keyboard (and beyond X's
      // keycodes: the uinput backend leaves it out, xkb_layout.h).
      {"ru", 0, "$=I442", "#&'<>@" + kUpper + "[]^`" + kLower + "{}~"},
      {"us,ru", 0, "", ""},
      // ru active: its digits and signs, and the rest from the US group.
      {"us,ru", 1, "", ""},
      {"ch", 0, "", ""},
      {"be", 0, "", ""},
      // Keys of Japanese keyboards only, as nothing else gives \ and _ (|
      // is LSGT's at level three, before Shift+AE13).
      {"jp", 0, "\\=AB11 _=Shift+AB11", ""},
      {"gr", 0, "", kUpper + kLower},
      {"ara", 0, "", ";?" + kUpper + kLower},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    Layout layout(c.layouts);
    ASSERT_TRUE(layout.ok()) << c.layouts;
    const KeyMap map = layout.Map();
    KeyboardModel model(map, {}, false);
    for (const bool caps : {false, true}) {
      for (const bool num : {false, true}) {
        SCOPED_TRACE("row " + std::to_string(i) + ": " + c.layouts + " group " +
                     std::to_string(c.group + 1) + (caps ? ", Caps Lock" : "") +
                     (num ? ", Num Lock" : ""));
        const KeyboardState state = In(c.group, caps, num);
        std::string elsewhere, untypable;
        for (char32_t ch = 0x20; ch < 0x7F; ++ch) {
          const Stroke stroke = model.StrokeFor(ch, state);
          if (stroke.kind == Stroke::kNotTypable) {
            untypable += static_cast<char>(ch);
          } else if (!OnTheMainBlock(layout.Name(stroke.key))) {
            if (!elsewhere.empty()) elsewhere += " ";
            elsewhere +=
                std::string(1, static_cast<char>(ch)) + "=" + layout.Describe(stroke, c.group);
          } else {
            continue;
          }
          // No key of the main block gives it, in any group.
          for (const KeyMapEntry& e : map.entries) {
            if (e.character != ch || e.capsLock != caps || e.numLock != num) continue;
            if ((e.mods & KM_LEVEL3) && map.level3Key == 0) continue;
            EXPECT_FALSE(OnTheMainBlock(layout.Name(e.key)))
                << static_cast<char>(ch) << " on " << layout.Name(e.key);
          }
        }
        EXPECT_EQ(elsewhere, c.elsewhere);
        EXPECT_EQ(untypable, c.untypable);
      }
    }
  }
}

// The keypad, and keys some keyboards have, only where nothing else gives
// the character; the keypad's digits only with Num Lock on.
TEST(KeyboardModelTest, TheKeypadOnlyWhereNothingElseGivesIt) {
  struct Case {
    const char* layouts;
    unsigned group;
    bool num;
    char32_t character;
    std::string stroke;
  };
  const Case cases[] = {
      // us has them all on the main block, with Num Lock on too.
      {"us", 0, true, U'1', "AE01"},
      {"us", 0, true, U'.', "AB09"},
      {"us", 0, true, U'+', "Shift+AE12"},
      {"us", 0, true, U'/', "AB10"},
      // Bengali has its own digits on the main block: ASCII's are the
      // keypad's, which gives them with Num Lock on only.
      {"bd", 0, true, U'1', "KP1"},
      {"bd", 0, false, U'1',
       "not typable: the keyboard layout gives it only while Num Lock is on"},
      // ... and with a US group, that group's main block comes first.
      {"us,bd", 1, true, U'1', "AE01 in group 1"},
      // Keypad keys that give their character whatever Num Lock.
      {"bg", 0, false, U'*', "KPMU"},
      {"np", 0, false, U'+', "KPAD"},
      // The keypad's equals sign and comma are keys of some keyboards only.
      {"np", 0, false, U'=', "KPEQ"},
      {"am", 0, false, U'.', "I129"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE("row " + std::to_string(i) + ": " + c.layouts + " '" +
                 static_cast<char>(c.character) + "'" + (c.num ? " with Num Lock" : ""));
    Layout layout(c.layouts);
    ASSERT_TRUE(layout.ok());
    KeyboardModel model(layout.Map(), {}, false);
    EXPECT_EQ(layout.Describe(model.StrokeFor(c.character, In(c.group, false, c.num)), c.group),
              c.stroke);
  }
}

std::string Bindings(const KeyboardModel& model) {
  std::string text;
  for (const SpareBinding& spare : model.spares()) {
    if (!text.empty()) text += " ";
    text += std::to_string(spare.key) + ":";
    for (char32_t c : {spare.level1, spare.level2, spare.level3, spare.level4}) {
      if (c == 0) continue;
      text += c < 0x80 ? std::string(1, static_cast<char>(c)) : "U+" + std::to_string(c);
    }
  }
  return text;
}

TEST(KeyboardModelTest, BindsWhatNoKeyGivesBeforeTheFrame) {
  Layout ru("ru");
  ASSERT_TRUE(ru.ok());
  KeyboardModel model(ru.Map(), kTwoSpares, true);
  // q and Q share one keycode as a case pair; the digits and ф are ru's.
  const FramePlan plan = model.PlanFrame(U"qQ1ф w", In(0, false));
  ASSERT_EQ(plan.bind.size(), 2u);
  EXPECT_EQ(Bindings(model), "300:qQ 301:wW");
  struct Case {
    bool caps;
    char32_t character;
    std::string stroke;
  };
  const Case cases[] = {
      {false, U'q', "spare 300"},        {false, U'Q', "Shift+spare 300"},
      {true, U'q', "Shift+spare 300"},   {true, U'Q', "spare 300"},
      {false, U'w', "spare 301"},        {false, U'1', "AE01"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ru.Describe(model.StrokeFor(c.character, In(0, c.caps))), c.stroke)
        << static_cast<char>(c.character) << (c.caps ? " with Caps Lock" : "");
  }
}

TEST(KeyboardModelTest, PairsCharactersWithoutCaseOnOneSpare) {
  Layout us("us");
  ASSERT_TRUE(us.ok());
  KeyboardModel model(us.Map(), kTwoSpares, true);
  model.PlanFrame(U"品名:绿茶", In(0, false));
  EXPECT_EQ(Bindings(model), "300:U+21697U+21517 301:U+32511U+33590");
  EXPECT_EQ(us.Describe(model.StrokeFor(U'名', In(0, false))), "Shift+spare 300");
  // Caps Lock does not touch characters without case.
  EXPECT_EQ(us.Describe(model.StrokeFor(U'绿', In(0, true))), "spare 301");
}

// A frame never rebinds a keycode it presses itself: what does not fit is
// reported. Later frames keep the bindings they need and take the one
// unused longest.
TEST(KeyboardModelTest, KeepsBindingsAFrameUsesAndReportsWhatDoesNotFit) {
  Layout ru("ru");
  ASSERT_TRUE(ru.ok());
  KeyboardModel model(ru.Map(), kTwoSpares, true);
  model.PlanFrame(U"qwe", In(0, false));
  EXPECT_EQ(Bindings(model), "300:qQ 301:wW");
  const Stroke e = model.StrokeFor(U'e', In(0, false));
  EXPECT_EQ(e.kind, Stroke::kNotTypable);
  EXPECT_EQ(e.why,
            "the keyboard layout has no key for it, and the scan has more such characters than "
            "the keymap has spare keycodes to bind them to at once (2 keycodes, two characters "
            "each)");

  EXPECT_TRUE(model.PlanFrame(U"q", In(0, false)).bind.empty());
  const FramePlan plan = model.PlanFrame(U"e", In(0, false));
  ASSERT_EQ(plan.bind.size(), 1u);
  EXPECT_EQ(plan.bind[0].key, 301u);  // w's, unused since the first frame
  EXPECT_EQ(Bindings(model), "300:qQ 301:eE");
  EXPECT_EQ(model.StrokeFor(U'w', In(0, false)).kind, Stroke::kNotTypable);
}

// Where the keymap has level three, a spare holds two pairs of one kind:
// the second pair with level three held.
TEST(KeyboardModelTest, FourLevelsPerSpareWhereTheKeymapHasLevelThree) {
  Layout ru("ru");
  ASSERT_TRUE(ru.ok());
  ASSERT_NE(ru.Map().level3Key, 0u);
  KeyboardModel model(ru.Map(), kTwoSpares, true, AsciiCaseForms, 2);
  model.PlanFrame(U"qwe[]", In(0, false));
  // [ and ] have no case: they would not act as one type with a letter pair
  // on one key, and both keys hold letters.
  EXPECT_EQ(Bindings(model), "300:qQwW 301:eE");
  EXPECT_EQ(model.StrokeFor(U'[', In(0, false)).kind, Stroke::kNotTypable);
  struct Case {
    bool caps;
    char32_t character;
    std::string stroke;
  };
  const Case cases[] = {
      {false, U'q', "spare 300"},        {false, U'W', "Shift+AltGr+spare 300"},
      {false, U'w', "AltGr+spare 300"},  {true, U'w', "Shift+AltGr+spare 300"},
      {true, U'W', "AltGr+spare 300"},   {false, U'E', "Shift+spare 301"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ru.Describe(model.StrokeFor(c.character, In(0, c.caps))), c.stroke)
        << static_cast<char>(c.character) << (c.caps ? " with Caps Lock" : "");
  }
  EXPECT_EQ(model.StrokeFor(U'e', In(0, false)).why, "");
}

TEST(KeyboardModelTest, WithoutSparesSaysSo) {
  Layout ru("ru");
  ASSERT_TRUE(ru.ok());
  KeyboardModel model(ru.Map(), {}, true);
  model.PlanFrame(U"a", In(0, false));
  EXPECT_EQ(model.StrokeFor(U'a', In(0, false)).why,
            "the keyboard layout has no key for it and the keymap has no spare keycode to bind "
            "it to");
}

// Every printable ASCII character on the layouts the tests type on, under
// each Caps Lock state: a key of the layout, or (ru) a spare of 26.
TEST(KeyboardModelTest, EveryPrintableCharacterHasAStroke) {
  std::vector<std::uint32_t> spares;
  for (std::uint32_t key = 300; key < 340; ++key) spares.push_back(key);
  for (const char* layouts : {"us", "de", "fr", "ru"}) {
    Layout layout(layouts);
    ASSERT_TRUE(layout.ok());
    for (bool caps : {false, true}) {
      KeyboardModel model(layout.Map(), spares, true);
      std::u32string text;
      for (char32_t c = 0x20; c <= 0x7E; ++c) text += c;
      model.PlanFrame(text, In(0, caps));
      for (char32_t c : text) {
        EXPECT_NE(model.StrokeFor(c, In(0, caps)).kind, Stroke::kNotTypable)
            << layouts << " " << static_cast<char>(c) << (caps ? " Caps Lock" : "");
      }
    }
  }
}

}  // namespace
}  // namespace keyferry

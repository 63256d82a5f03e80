#include "server/key_typing.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "server/recording_injector.h"

namespace keyferry {
namespace {

// Shorthands for the expected event lines.
const std::string kShiftDown = "down 0x10 extended";
const std::string kShiftUp = "up 0x10 extended";

std::string Tap(const std::string& vk, const std::string& suffix = "") {
  return "down " + vk + suffix + ", up " + vk + suffix;
}
std::string Shifted(const std::string& tap) { return kShiftDown + ", " + tap + ", " + kShiftUp; }

ModifierState Held(bool caps, bool shift, bool ctrl, bool alt) {
  ModifierState s;
  s.capsLockOn = caps;
  s.shiftDown = shift;
  s.ctrlDown = ctrl;
  s.altDown = alt;
  return s;
}
const ModifierState kNothing;
const ModifierState kCaps = Held(true, false, false, false);
const ModifierState kShift = Held(false, true, false, false);
const ModifierState kCtrl = Held(false, false, true, false);
const ModifierState kAlt = Held(false, false, false, true);
const ModifierState kSuper = [] {
  ModifierState s;
  s.superDown = true;
  return s;
}();

// `events` framed by the release of the modifiers `held` has down and, after
// them, their presses in the reverse order.
std::string Lifted(const ModifierState& held, const std::string& events) {
  struct Modifier {
    bool down;
    const char* vk;
  };
  const Modifier modifiers[] = {{held.shiftDown, "0x10"},
                                {held.ctrlDown, "0x11"},
                                {held.altDown, "0x12"},
                                {held.superDown, "0x5b"}};
  std::string before, after;
  for (const Modifier& m : modifiers) {
    if (!m.down) continue;
    before += std::string("up ") + m.vk + " extended, ";
    after = std::string(", down ") + m.vk + " extended" + after;
  }
  return before + events + after;
}

std::string Type(const std::string& text, const ModifierState& state) {
  RecordingInjector keys;
  keys.state = state;
  TypeText(keys, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  return keys.Events();
}

std::string Printable(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    char buf[8];
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

struct TextCase {
  std::string text;
  ModifierState state;
  std::string events;
};

TEST(TypeTextTest, EventSequences) {
  const std::vector<TextCase> cases = {
      // Letters: Shift when the wanted case and Caps Lock disagree.
      {"a", kNothing, Tap("0x41")},
      {"a", kCaps, Shifted(Tap("0x41"))},
      {"A", kNothing, Shifted(Tap("0x41"))},
      {"A", kCaps, Tap("0x41")},
      {"z", kNothing, Tap("0x5a")},
      {"Z", kCaps, Tap("0x5a")},
      // Modifiers the user holds are lifted for the frame and pressed again
      // after it; in between the keys are those of an idle keyboard.
      {"a", kShift, Lifted(kShift, Tap("0x41"))},
      {"A", kShift, Lifted(kShift, Shifted(Tap("0x41")))},
      {"a", kCtrl, Lifted(kCtrl, Tap("0x41"))},
      {"A", kCtrl, Lifted(kCtrl, Shifted(Tap("0x41")))},
      {"A", kAlt, Lifted(kAlt, Shifted(Tap("0x41")))},
      {"a", Held(true, true, true, true), Lifted(Held(true, true, true, true), Shifted(Tap("0x41")))},
      {"a", kSuper, Lifted(kSuper, Tap("0x41"))},
      {"ab", kShift, Lifted(kShift, Tap("0x41") + ", " + Tap("0x42"))},
      // Digits and shifted symbols.
      {"7", kNothing, Tap("0x37")},
      {"7", kCaps, Tap("0x37")},
      {"!", kNothing, Shifted(Tap("0x31"))},
      {"!", kShift, Lifted(kShift, Shifted(Tap("0x31")))},
      {"!", kCaps, Shifted(Tap("0x31"))},
      {"!", kCtrl, Lifted(kCtrl, Shifted(Tap("0x31")))},
      {"!", kAlt, Lifted(kAlt, Shifted(Tap("0x31")))},
      {"@", kNothing, Shifted(Tap("0x32"))},
      {":", kNothing, Shifted(Tap("0xba", " extended"))},
      {":", kShift, Lifted(kShift, Shifted(Tap("0xba", " extended")))},
      {":", kCtrl, Lifted(kCtrl, Shifted(Tap("0xba", " extended")))},
      {";", kNothing, Tap("0xba", " extended")},
      {";", kShift, Lifted(kShift, Tap("0xba", " extended"))},
      {"\"", kNothing, Shifted(Tap("0xde", " extended"))},
      {"_", kNothing, Shifted(Tap("0xbd", " extended"))},
      {"~", kNothing, Shifted(Tap("0xc0", " extended"))},
      // Keys of the numeric keypad.
      {"*", kNothing, Tap("0x6a", " extended")},
      {"+", kNothing, Tap("0x6b", " extended")},
      {"-", kNothing, Tap("0x6d", " extended")},
      {".", kNothing, Tap("0x6e", " extended")},
      {"/", kNothing, Tap("0x6f", " extended")},
      // Control characters with keys.
      {"\r", kNothing, Tap("0x0d", " extended")},
      {"\t", kNothing, Tap("0x09", " extended")},
      {" ", kNothing, Tap("0x20", " extended")},
      {"\x1e", kNothing, Tap("0x26")},
      {"\x1f", kNothing, Tap("0x28")},
      // The apostrophe: the double quote's key without Shift.
      {"'", kNothing, Tap("0xde", " extended")},
      {"'", kShift, Lifted(kShift, Tap("0xde", " extended"))},
      // Characters without keys, alone and between typed ones.
      {"\n", kNothing, ""},
      {"a\nb", kNothing, Tap("0x41") + ", " + Tap("0x42")},
      {"", kNothing, ""},
      // Bytes that are not UTF-8 are skipped; the bytes around them are
      // typed. A UTF-8 character is typed as itself.
      {"\x80", kNothing, ""},
      {"a\x80" "b\xff" "C", kNothing,
       Tap("0x41") + ", " + Tap("0x42") + ", " + Shifted(Tap("0x43"))},
      {"a\xc3\xb6", kNothing, Tap("0x41") + ", char U+00F6"},
      {"\xc3\xb6", kShift, Lifted(kShift, "char U+00F6")},
      // A whole scan: one character after the other, in order.
      {"Ab1\r\n", kNothing,
       Shifted(Tap("0x41")) + ", " + Tap("0x42") + ", " + Tap("0x31") + ", " +
           Tap("0x0d", " extended")},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const TextCase& c = cases[i];
    SCOPED_TRACE("row " + std::to_string(i) + ": \"" + Printable(c.text) + "\" caps=" +
                 std::to_string(c.state.capsLockOn) + " shift=" + std::to_string(c.state.shiftDown) +
                 " ctrl=" + std::to_string(c.state.ctrlDown) + " alt=" + std::to_string(c.state.altDown));
    EXPECT_EQ(Type(c.text, c.state), c.events);
  }
}

TEST(TypeTextTest, UntypedBytesProduceNothingAndReadNoState) {
  std::vector<int> untyped;
  for (int b = 0x00; b <= 0x08; ++b) untyped.push_back(b);
  for (int b = 0x0A; b <= 0x0C; ++b) untyped.push_back(b);
  for (int b = 0x0E; b <= 0x1D; ++b) untyped.push_back(b);
  for (int b = 0x7F; b <= 0xFF; ++b) untyped.push_back(b);
  for (int b : untyped) {
    SCOPED_TRACE("byte " + std::to_string(b));
    RecordingInjector keys;
    const std::uint8_t byte = static_cast<std::uint8_t>(b);
    TypeText(keys, &byte, 1);
    EXPECT_EQ(keys.Events(), "");
    EXPECT_EQ(keys.modifier_reads, 0);
  }
}

TEST(TypeTextTest, ReadsModifierStateOncePerTypedCharacter) {
  RecordingInjector keys;
  const std::string text = "aB\n'!\x90:";
  TypeText(keys, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  EXPECT_EQ(keys.modifier_reads, 5);  // a, B, ', !, :
}

TEST(TypeTextTest, StateIsReadAnewForEachCharacter) {
  // Caps Lock changes between two characters (the user pressed it).
  class TogglingCaps : public RecordingInjector {
   public:
    ModifierState ReadModifierState() override {
      ModifierState s = RecordingInjector::ReadModifierState();
      state.capsLockOn = !state.capsLockOn;
      return s;
    }
  } keys;
  const std::string text = "aa";
  TypeText(keys, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  EXPECT_EQ(keys.Events(), Tap("0x41") + ", " + Shifted(Tap("0x41")));
}

TEST(TypeTextTest, FlushesOnceAtTheEndWithoutDelay) {
  RecordingInjector keys;
  const std::string text = "aB";
  TypeText(keys, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  EXPECT_EQ(keys.flushes, (std::vector<std::size_t>{6}));

  RecordingInjector empty;
  TypeText(empty, nullptr, 0);
  EXPECT_EQ(empty.flushes, (std::vector<std::size_t>{0}));
}

TEST(TypeTextTest, FlushesAfterEachTypedCharacterWithDelay) {
  RecordingInjector keys;
  const std::string text = "a\n\xc3" "B";
  TypingOptions options;
  options.keyDelay = std::chrono::milliseconds(1);
  TypeText(keys, reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), options);
  // After "a" (2 events), after "B" (4 more), and the final flush.
  EXPECT_EQ(keys.flushes, (std::vector<std::size_t>{2, 6, 6}));
}

TEST(TypeTextTest, TellsTheInjectorWhichCharacterEachKeyStandsFor) {
  RecordingInjector keys;
  keys.state = kCaps;
  const std::string text = "aZ7@'\"\r\n\x80~";
  TypeText(keys, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  EXPECT_EQ(keys.characters, "aZ7@'\"\r~");
}

// A layout that lacks characters: the rest is typed, the report names each
// missing character once with the injector's reason, and no modifier that
// was pressed for a missing character stays down.
TEST(TypeTextTest, ReportsCharactersTheLayoutCannotGive) {
  RecordingInjector keys;
  keys.untypable = "s@";
  const std::string text = "as@sb";
  const TypingReport report =
      TypeText(keys, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  EXPECT_EQ(report.untyped, "s@");
  EXPECT_EQ(report.why, "the keyboard layout in force has no key for it");
  EXPECT_FALSE(report.interrupted);
  EXPECT_EQ(keys.characters, "ab");
  EXPECT_EQ(keys.Events(), Tap("0x41") + ", " + kShiftDown + ", " + kShiftUp + ", " + Tap("0x42"));
}

// Bytes without a key type nothing and are named in the report, so that a
// scan the window did not get in full is never taken for a whole one; the
// line feed of a CR LF line end is not missed.
TEST(TypeTextTest, ReportsBytesThatHaveNoKey) {
  const std::string kNotUtf8 = "bytes that are not valid UTF-8 are not typed";
  const std::string kControl = "no key stands for this control character";
  struct Case {
    std::string text;
    std::string untyped;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"abc\r", "", ""},
      {"abc\r\n", "", ""},
      {"a\r\nb\r\n", "", ""},
      {"a\nb", "\n", kControl},
      {"\n", "\n", kControl},
      {"\n\r", "\n", kControl},
      {"W\xc3\xb6rld", "", ""},
      {"\xb6\xb6\xb6", "\xb6", kNotUtf8},
      // Truncated, overlong, a surrogate, beyond U+10FFFF: each byte alone.
      {"\xc3", "\xc3", kNotUtf8},
      {"a\xe2\x82", "\xe2\x82", kNotUtf8},
      {"\xc0\xaf", "\xc0\xaf", kNotUtf8},
      {"\xed\xa0\x80", "\xed\xa0\x80", kNotUtf8},
      {"\xf4\x90\x80\x80", "\xf4\x90\x80", kNotUtf8},
      {std::string("a\0b", 3), std::string(1, '\0'), kControl},
      {"01\x1d" "21\x7f", "\x1d\x7f", kControl},
      {"\x80\x1b", "\x80\x1b",
       "bytes that are not valid UTF-8 are not typed; no key stands for this control character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Printable(c.text));
    RecordingInjector keys;
    const TypingReport report =
        TypeText(keys, reinterpret_cast<const std::uint8_t*>(c.text.data()), c.text.size());
    EXPECT_EQ(report.untyped, c.untyped);
    EXPECT_EQ(report.why, c.why);
  }
}

TEST(TypeTextTest, AStopEndsTypingBetweenCharacters) {
  // Set before the call: nothing is typed.
  {
    RecordingInjector keys;
    TypingStop stop;
    stop.Set();
    TypingOptions options;
    options.stop = &stop;
    const std::string text = "ab";
    const TypingReport report =
        TypeText(keys, reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), options);
    EXPECT_TRUE(report.interrupted);
    EXPECT_EQ(keys.Events(), "");
  }
  // Set during a long key delay: the pause is cut short, the character in
  // progress is whole, the rest is not typed.
  {
    RecordingInjector keys;
    TypingStop stop;
    TypingOptions options;
    options.stop = &stop;
    options.keyDelay = std::chrono::hours(1);
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      stop.Set();
    });
    const std::string text = "Ab";
    const TypingReport report =
        TypeText(keys, reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), options);
    stopper.join();
    EXPECT_TRUE(report.interrupted);
    EXPECT_EQ(keys.Events(), Shifted(Tap("0x41")));
  }
  // A stop after the last character interrupts nothing.
  {
    RecordingInjector keys;
    TypingStop stop;
    TypingOptions options;
    options.stop = &stop;
    const std::string text = "a";
    const TypingReport report =
        TypeText(keys, reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), options);
    EXPECT_FALSE(report.interrupted);
    EXPECT_EQ(keys.Events(), Tap("0x41"));
  }
}

struct KeyCase {
  std::uint16_t flags;
  std::uint16_t vk;
  ModifierState state;
  std::string events;
};

// Ctrl and Alt wrapping: no table entry asks for them, but TypeKey serves any
// entry the same way.
TEST(TypeKeyTest, ModifierOrder) {
  const std::string all_down = "down 0x10 extended, down 0x11 extended, down 0x12 extended";
  const std::string all_up = "up 0x12 extended, up 0x11 extended, up 0x10 extended";
  const std::vector<KeyCase> cases = {
      {KF_SHIFT | KF_CTRL | KF_ALT, 0x35, kNothing, all_down + ", " + Tap("0x35") + ", " + all_up},
      {KF_EXTENDED | KF_SHIFT | KF_CTRL | KF_ALT, 0xba, kNothing,
       all_down + ", " + Tap("0xba", " extended") + ", " + all_up},
      {KF_CTRL, 0x35, kNothing, "down 0x11 extended, " + Tap("0x35") + ", up 0x11 extended"},
      {KF_ALT, 0x35, kNothing, "down 0x12 extended, " + Tap("0x35") + ", up 0x12 extended"},
      {KF_SHIFT | KF_CTRL | KF_ALT, 0x35, kCtrl,
       "down 0x10 extended, down 0x12 extended, " + Tap("0x35") + ", up 0x12 extended, up 0x10 extended"},
      {KF_SHIFT | KF_CTRL | KF_ALT, 0x35, Held(false, true, true, true), Tap("0x35")},
      // For letters the modifier flags are not consulted.
      {KF_LETTER | KF_CTRL | KF_ALT | KF_SHIFT, 0x41, kNothing, Tap("0x41")},
      {KF_LETTER | KF_UPPER | KF_CTRL, 0x41, kNothing, Shifted(Tap("0x41"))},
      {KF_LETTER | KF_EXTENDED, 0x41, kCaps, Shifted(Tap("0x41", " extended"))},
      // No key: nothing, whatever the flags.
      {KF_SHIFT | KF_CTRL | KF_ALT, 0, kNothing, ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const KeyCase& c = cases[i];
    SCOPED_TRACE("row " + std::to_string(i));
    RecordingInjector keys;
    keys.state = c.state;
    TypeKey(keys, c.flags, c.vk);
    EXPECT_EQ(keys.Events(), c.events);
    EXPECT_EQ(keys.modifier_reads, c.vk == 0 ? 0 : 1);
  }
}

TEST(KeyTableTest, DigitsAndLettersFollowTheirRules) {
  for (int c = '0'; c <= '9'; ++c) {
    SCOPED_TRACE(std::string(1, static_cast<char>(c)));
    EXPECT_EQ(g_KeyTable[c].flags, 0x0000);
    EXPECT_EQ(g_KeyTable[c].vk, c);
  }
  for (int c = 'A'; c <= 'Z'; ++c) {
    SCOPED_TRACE(std::string(1, static_cast<char>(c)));
    EXPECT_EQ(g_KeyTable[c].flags, KF_LETTER | KF_UPPER);
    EXPECT_EQ(g_KeyTable[c].vk, c);
  }
  for (int c = 'a'; c <= 'z'; ++c) {
    SCOPED_TRACE(std::string(1, static_cast<char>(c)));
    EXPECT_EQ(g_KeyTable[c].flags, KF_LETTER);
    EXPECT_EQ(g_KeyTable[c].vk, c - 0x20);
  }
}

TEST(KeyTableTest, ApostropheKeepsItsFlagButHasNoKey) {
  EXPECT_EQ(g_KeyTable[0x27].flags, KF_EXTENDED);
  EXPECT_EQ(g_KeyTable[0x27].vk, 0);
}

// A UTF-8 scan: each valid sequence is one character for TypeCharacter; one
// the layout cannot give is named by its bytes. With asciiOnly, every byte
// of 0x80 and above is skipped as by the key table alone.
TEST(TypeTextTest, TypesUtf8CharactersAsThemselves) {
  const std::string text = "ID:\xe4\xb8\xad\xe6\x96\x87-42 \xe2\x82\xac\xf0\x9f\x93\xa6";
  {
    RecordingInjector keys;
    keys.untypableCharacters.push_back(U'文');
    const TypingReport report =
        TypeText(keys, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    EXPECT_EQ(report.untyped, "\xe6\x96\x87");
    EXPECT_EQ(report.why, "the keyboard layout in force has no key for it");
    EXPECT_EQ(keys.frame_characters, U"ID:中文-42 €📦");
    EXPECT_NE(keys.Events().find("char U+4E2D, down 0x6d extended"), std::string::npos)
        << keys.Events();
    EXPECT_NE(keys.Events().find("char U+20AC, char U+1F4E6"), std::string::npos) << keys.Events();
  }
  {
    RecordingInjector keys;
    TypingOptions options;
    options.asciiOnly = true;
    const TypingReport report =
        TypeText(keys, reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), options);
    EXPECT_EQ(keys.Events().find("char"), std::string::npos);
    EXPECT_EQ(keys.frame_characters, U"ID:-42 ");
    EXPECT_EQ(report.why, "bytes of 0x80 and above are not typed");
    EXPECT_EQ(report.untyped.substr(0, 3), "\xe4\xb8\xad");
  }
}

// The backend hears of a frame before its first key, with all it will
// type, and of its end after the last, once each; a frame that types
// nothing is no frame.
TEST(TypeTextTest, FramesEachCallForTheBackend) {
  RecordingInjector keys;
  const std::string text = "a\n\x80" "B\r";
  TypeText(keys, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  EXPECT_EQ(keys.frames_begun, 1);
  EXPECT_EQ(keys.frames_ended, 1);
  EXPECT_EQ(keys.frame_characters, U"aB\r");

  RecordingInjector nothing;
  const std::string untyped = "\n\x80";
  TypeText(nothing, reinterpret_cast<const std::uint8_t*>(untyped.data()), untyped.size());
  EXPECT_EQ(nothing.frames_begun, 0);
  EXPECT_EQ(nothing.frames_ended, 0);
}

// A stop ends the frame with the user's modifiers pressed again.
TEST(TypeTextTest, AStopGivesBackTheUsersModifiers) {
  class StopAfterFirst : public RecordingInjector {
   public:
    TypingStop stop;
    bool SendKeyEvent(std::uint16_t vk, bool keyUp, bool extended, char character) override {
      if (keyUp && character != 0) stop.Set();
      return RecordingInjector::SendKeyEvent(vk, keyUp, extended, character);
    }
  } keys;
  keys.state = kCtrl;
  TypingOptions options;
  options.stop = &keys.stop;
  const std::string text = "ab";
  const TypingReport report =
      TypeText(keys, reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), options);
  EXPECT_TRUE(report.interrupted);
  EXPECT_EQ(keys.Events(), Lifted(kCtrl, Tap("0x41")));
  EXPECT_EQ(keys.frames_ended, 1);
}

}  // namespace
}  // namespace keyferry

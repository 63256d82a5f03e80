#include "server/key_scan_map.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "server/key_injector.h"
#include "server/key_typing.h"
#include "server/keyboard_model.h"

namespace keyferry {
namespace {

// Latin-1's letters and their case, standing in for IsCharAlphaW and
// CharUpperW / CharLowerW: ß and µ are letters without a capital here.
bool IsLatin1Letter(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == 0xB5 ||
         (c >= 0xC0 && c <= 0xFF && c != 0xD7 && c != 0xF7);
}
std::pair<char32_t, char32_t> Latin1CaseForms(char32_t c) {
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return {c, c - 0x20};
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return {c + 0x20, c};
  return AsciiCaseForms(c);
}

// A Windows layout as its key scans: what VkKeyScanExW answers for each
// character (nothing: -1) and which virtual keys are dead keys; and, where
// it can be asked, what each key gives with Caps Lock on (ToUnicodeEx).
struct WindowsLayout {
  using Level = std::pair<std::uint8_t, std::uint8_t>;  // virtual key, KM_SHIFT | KM_LEVEL3
  std::map<char32_t, std::int16_t> scans;
  std::set<std::uint8_t> deadKeys;
  // Whether the layout is asked what its keys give at all, and its
  // answers: with Caps Lock on the key and level's character (0: none), no
  // answer for a key and level not listed; without, what the key scans
  // say unless `plain` says otherwise.
  bool answersCapsLock = false;
  std::map<Level, char32_t> capsLock;
  std::map<Level, char32_t> plain;
  std::vector<char32_t> asked;  // what the builder asked, in order
  std::vector<Level> capsAsked, plainAsked;

  // A key giving `base` alone and `shifted` with Shift (0: nothing).
  void Key(std::uint8_t vk, char32_t base, char32_t shifted = 0) {
    scans[base] = vk;
    if (shifted != 0) scans[shifted] = static_cast<std::int16_t>(0x100 | vk);
  }
  void AltGr(std::uint8_t vk, char32_t c) { scans[c] = static_cast<std::int16_t>(0x600 | vk); }
  void Letters() {
    for (char c = 'A'; c <= 'Z'; ++c) Key(c, c - 'A' + 'a', c);
  }
  // Caps Lock as Shift on the keys `shifted` (but with AltGr), leaving the
  // other keys' characters as they are, as the layout answers it.
  void CapsLockShifts(const std::set<std::uint8_t>& shifted) {
    answersCapsLock = true;
    for (const auto& [c, scan] : scans) {
      auto [vk, mods] = LevelOf(scan);
      if (shifted.count(vk) != 0 && (mods & KM_LEVEL3) == 0) mods ^= KM_SHIFT;
      capsLock[{vk, mods}] = c;
    }
  }
  static Level LevelOf(std::int16_t scan) {
    std::uint8_t mods = (scan & 0x100) ? KM_SHIFT : 0;
    if ((scan & 0x600) == 0x600) mods |= KM_LEVEL3;
    return {static_cast<std::uint8_t>(scan & 0xFF), mods};
  }

  KeyScanFacts Facts() {
    KeyScanFacts facts;
    facts.keyScan = [this](char32_t c) -> std::int16_t {
      asked.push_back(c);
      const auto found = scans.find(c);
      return found != scans.end() ? found->second : -1;
    };
    facts.isDeadKey = [this](std::uint8_t vk) { return deadKeys.count(vk) != 0; };
    facts.isAlphabetic = IsLatin1Letter;
    facts.caseForms = Latin1CaseForms;
    if (answersCapsLock) {
      facts.keyCharacter = [this](std::uint8_t vk, std::uint8_t mods,
                                  bool caps) -> std::optional<char32_t> {
        if (!caps) {
          plainAsked.emplace_back(vk, mods);
          if (const auto found = plain.find({vk, mods}); found != plain.end()) {
            return found->second;
          }
          for (const auto& [c, scan] : scans) {
            if (LevelOf(scan) == Level{vk, mods}) return c;
          }
          return char32_t{0};
        }
        capsAsked.emplace_back(vk, mods);
        const auto found = capsLock.find({vk, mods});
        if (found == capsLock.end()) return std::nullopt;
        return found->second;
      };
    }
    return facts;
  }
};

constexpr std::uint8_t kOem1 = 0xBA, kOemPlus = 0xBB, kOemComma = 0xBC, kOemMinus = 0xBD,
                       kOemPeriod = 0xBE, kOem2 = 0xBF, kOem3 = 0xC0, kOem4 = 0xDB,
                       kOem5 = 0xDC, kOem6 = 0xDD, kOem7 = 0xDE, kOem8 = 0xDF, kOem102 = 0xE2;

// As VkKeyScanExW reports the US layout: the keypad's * + - . / are not
// named, the main keys give them.
WindowsLayout UsLayout() {
  WindowsLayout us;
  us.Letters();
  const char* shiftedDigits = ")!@#$%^&*(";
  for (char d = '0'; d <= '9'; ++d) us.Key(d, d, shiftedDigits[d - '0']);
  us.Key(kOem3, '`', '~');
  us.Key(kOemMinus, '-', '_');
  us.Key(kOemPlus, '=', '+');
  us.Key(kOem4, '[', '{');
  us.Key(kOem6, ']', '}');
  us.Key(kOem5, '\\', '|');
  us.Key(kOem1, ';', ':');
  us.Key(kOem7, '\'', '"');
  us.Key(kOemComma, ',', '<');
  us.Key(kOemPeriod, '.', '>');
  us.Key(kOem2, '/', '?');
  us.Key(0x20, ' ');
  us.Key(0x09, '\t');
  us.Key(0x0D, '\r');
  return us;
}

// German-like, with y and z on each other's virtual keys (virtual keys
// named after the US positions), so that the typing logic's key for a
// letter gives another one; ^ and ´ are dead keys, the shifted ° and ` on
// them too.
WindowsLayout GermanLikeLayout() {
  WindowsLayout de;
  de.Letters();
  de.Key('Z', 'y', 'Y');
  de.Key('Y', 'z', 'Z');
  const char32_t* shiftedDigits = U"=!\"§$%&/()";
  for (char d = '0'; d <= '9'; ++d) de.Key(d, d, shiftedDigits[d - '0']);
  de.Key(kOem4, U'ß', '?');
  de.Key(kOemPlus, '+', '*');
  de.Key(kOem2, '#', '\'');
  de.Key(kOemComma, ',', ';');
  de.Key(kOemPeriod, '.', ':');
  de.Key(kOemMinus, '-', '_');
  de.Key(kOem7, U'ä', U'Ä');
  de.Key(kOem3, U'ö', U'Ö');
  de.Key(kOem1, U'ü', U'Ü');
  de.Key(kOem102, '<', '>');
  de.Key(kOem5, '^', U'°');
  de.Key(kOem6, U'´', '`');
  de.deadKeys = {kOem5, kOem6};
  de.AltGr('Q', '@');
  de.AltGr('E', U'€');
  de.AltGr('7', '{');
  de.AltGr('8', '[');
  de.AltGr('9', ']');
  de.AltGr('0', '}');
  de.AltGr(kOem4, '\\');
  de.AltGr(kOemPlus, '~');
  de.AltGr(kOem102, '|');
  de.Key(0x20, ' ');
  de.Key(0x09, '\t');
  de.Key(0x0D, '\r');
  return de;
}

// French-like (AZERTY): the digits with Shift, accented letters on the
// digits' keys, ^ a dead key.
WindowsLayout FrenchLikeLayout() {
  WindowsLayout fr;
  fr.Letters();
  const char32_t* unshiftedDigits = U"à&é\"'(-è_ç";
  for (char d = '0'; d <= '9'; ++d) fr.Key(d, unshiftedDigits[d - '0'], d);
  fr.Key(kOem4, ')', U'°');
  fr.Key(kOemPlus, '=', '+');
  fr.Key(kOem1, '$', U'£');
  fr.Key(kOem3, U'ù', '%');
  fr.Key(kOem5, '*', U'µ');
  fr.Key(kOemComma, ',', '?');
  fr.Key(kOemPeriod, ';', '.');
  fr.Key(kOem2, ':', '/');
  fr.Key(kOem8, '!', U'§');
  fr.Key(kOem102, '<', '>');
  fr.Key(kOem6, '^', U'¨');
  fr.deadKeys = {kOem6};
  fr.AltGr('0', '@');
  fr.AltGr('3', '#');
  fr.AltGr('E', U'€');
  fr.AltGr(kOemPlus, '}');
  fr.Key(0x20, ' ');
  fr.Key(0x09, '\t');
  fr.Key(0x0D, '\r');
  return fr;
}

std::set<std::uint8_t> LetterKeys() {
  std::set<std::uint8_t> keys;
  for (char c = 'A'; c <= 'Z'; ++c) keys.insert(static_cast<std::uint8_t>(c));
  return keys;
}

// The US layout as Windows answers about Caps Lock: Shift on the letters'
// keys only.
WindowsLayout UsCapsLockLayout() {
  WindowsLayout us = UsLayout();
  us.CapsLockShifts(LetterKeys());
  return us;
}

// French-like, Caps Lock as Shift on the digits' row too: the '&' key gives
// '1' with Caps Lock and '&' with Caps Lock and Shift; é over 2 turns into
// 2, and é comes with Shift.
WindowsLayout FrenchCapsLockLayout() {
  WindowsLayout fr = FrenchLikeLayout();
  std::set<std::uint8_t> shifted = LetterKeys();
  for (char d = '0'; d <= '9'; ++d) shifted.insert(static_cast<std::uint8_t>(d));
  fr.CapsLockShifts(shifted);
  return fr;
}

// German-like, Caps Lock as Shift on the letters' keys but the ä key's,
// which it leaves alone, as it does the ß key; with Caps Lock and Shift the
// key right of Left Shift gives nothing.
WindowsLayout GermanCapsLockLayout() {
  WindowsLayout de = GermanLikeLayout();
  std::set<std::uint8_t> shifted = LetterKeys();
  shifted.insert({kOem3, kOem1});
  de.CapsLockShifts(shifted);
  de.capsLock[{kOem102, KM_SHIFT}] = 0;
  return de;
}

// US with ą and Ą on AltGr+A, which Caps Lock shifts too.
WindowsLayout PolishLikeLayout() {
  WindowsLayout pl = UsLayout();
  pl.AltGr('A', U'ą');
  pl.scans[U'Ą'] = static_cast<std::int16_t>(0x700 | 'A');
  pl.CapsLockShifts(LetterKeys());
  pl.capsLock[{'A', KM_LEVEL3}] = U'Ą';
  pl.capsLock[{'A', KM_LEVEL3 | KM_SHIFT}] = U'ą';
  return pl;
}

// German-like as Wine answers: Caps Lock as Shift on the letters' keys,
// nothing at all with AltGr, though the key scans put '@' there.
WindowsLayout GermanWineLikeLayout() {
  WindowsLayout de = GermanLikeLayout();
  std::set<std::uint8_t> shifted = LetterKeys();
  shifted.insert({kOem7, kOem3, kOem1});
  de.CapsLockShifts(shifted);
  for (auto& [level, c] : de.capsLock) {
    if ((level.second & KM_LEVEL3) != 0) c = 0;
  }
  for (const auto& [c, scan] : de.scans) {
    const WindowsLayout::Level level = WindowsLayout::LevelOf(scan);
    if ((level.second & KM_LEVEL3) != 0) de.plain[level] = 0;
  }
  return de;
}

// French-like, asked about Caps Lock and answering nothing.
WindowsLayout FrenchSilentLayout() {
  WindowsLayout fr = FrenchLikeLayout();
  fr.answersCapsLock = true;
  return fr;
}

// "A", "Shift+2", "AltGr+Q", "Shift+0xDE", "not typable".
std::string Describe(const Stroke& stroke) {
  if (stroke.kind == Stroke::kNotTypable) return "not typable";
  if (stroke.kind != Stroke::kKey) return "kind " + std::to_string(stroke.kind);
  std::string text;
  if (stroke.mods & KM_SHIFT) text += "Shift+";
  if (stroke.mods & KM_LEVEL3) text += "AltGr+";
  if ((stroke.key >= 'A' && stroke.key <= 'Z') || (stroke.key >= '0' && stroke.key <= '9')) {
    return text + static_cast<char>(stroke.key);
  }
  char hex[8];
  std::snprintf(hex, sizeof hex, "0x%02X", static_cast<unsigned>(stroke.key));
  return text + hex;
}

KeyboardModel ModelOf(WindowsLayout layout, const std::u32string& extra = U"") {
  // As the Windows injector plans: no spares, a character no key gives is
  // typed as itself.
  return KeyboardModel(KeyMapFromKeyScans(layout.Facts(), extra, "the keyboard layout"), {},
                       false);
}

KeyboardState Caps(bool on) {
  KeyboardState state;
  state.capsLock = on;
  return state;
}

TEST(KeyScanMapTest, StrokesOnWindowsLayouts) {
  struct Case {
    const char* layout;
    bool caps;
    char32_t character;
    std::uint32_t preferredKey;  // the typing logic's key and Shift; 0: none
    bool preferredShift;
    const char* stroke;
  };
  const Case cases[] = {
      // US: Caps Lock turns Shift around for letters, not for digits.
      {"us", false, U'a', 'A', false, "A"},
      {"us", true, U'a', 'A', true, "Shift+A"},
      {"us", true, U'A', 'A', false, "A"},
      {"us", true, U'1', '1', false, "1"},
      {"us", true, U'!', '1', true, "Shift+1"},
      {"us", false, U'\'', kOem7, false, "0xDE"},
      // The keypad's operators are typed on the main keys that give them.
      {"us", false, U'*', 0x6A, false, "Shift+8"},
      {"us", false, U'/', 0x6F, false, "0xBF"},
      // The arrows, which no key scan names.
      {"us", false, 0x1E, 0x26, false, "0x26"},
      {"us", true, 0x1F, 0x28, false, "0x28"},
      // No key: typed as itself.
      {"us", false, U'€', 0, false, "not typable"},
      {"us", false, U'é', 0, false, "not typable"},
      // German-like: the layout's key where the typing logic's gives another
      // letter, Caps Lock still on the letters' Shift.
      {"de", false, U'z', 'Z', false, "Y"},
      {"de", false, U'y', 'Y', false, "Z"},
      {"de", true, U'Y', 'Y', false, "Z"},
      {"de", true, U'y', 'Y', true, "Shift+Z"},
      {"de", false, U'a', 'A', false, "A"},
      {"de", false, U'"', kOem7, true, "Shift+2"},
      {"de", false, U'\'', kOem7, false, "Shift+0xBF"},
      {"de", false, U'/', 0x6F, false, "Shift+7"},
      // AltGr, which Caps Lock leaves alone.
      {"de", false, U'@', '2', true, "AltGr+Q"},
      {"de", true, U'@', '2', true, "AltGr+Q"},
      {"de", false, U'€', 0, false, "AltGr+E"},
      {"de", false, U'\\', kOem5, false, "AltGr+0xDB"},
      // Letters beyond ASCII: Caps Lock as Shift where the key holds both
      // cases; ß, whose key gives ? with Shift, is typed as itself then.
      {"de", false, U'ä', 0, false, "0xDE"},
      {"de", true, U'ä', 0, false, "Shift+0xDE"},
      {"de", true, U'Ä', 0, false, "0xDE"},
      {"de", false, U'ß', 0, false, "0xDB"},
      {"de", true, U'ß', 0, false, "not typable"},
      // Dead keys are left out, with every character on them.
      {"de", false, U'^', '6', true, "not typable"},
      {"de", false, U'`', kOem3, false, "not typable"},
      {"de", false, U'°', 0, false, "not typable"},
      // French-like: the digits with Shift, what the US digits give without.
      {"fr", false, U'1', '1', false, "Shift+1"},
      {"fr", false, U'&', '7', true, "1"},
      {"fr", false, U'(', '9', true, "5"},
      {"fr", false, U'.', 0x6E, false, "Shift+0xBE"},
      {"fr", true, U'a', 'A', true, "Shift+A"},
      {"fr", true, U'Q', 'Q', false, "Q"},
      {"fr", false, U'@', '2', true, "AltGr+0"},
      {"fr", false, U'#', '3', true, "AltGr+3"},
      // ^ on a dead key, ~ on none.
      {"fr", false, U'^', '6', true, "not typable"},
      {"fr", false, U'~', kOem3, true, "not typable"},
      // é over 2: its capital is on no key, so Caps Lock is not known to
      // shift it; typed as itself then.
      {"fr", false, U'é', 0, false, "2"},
      {"fr", true, U'é', 0, false, "not typable"},
      {"fr", false, U'ù', 0, false, "0xC0"},
      // The layouts' own word on Caps Lock. French-like: it shifts the
      // digits' row, so '1' is the '&' key alone and '&' that key with
      // Shift; é comes with Shift; the letters as before, AltGr and the
      // keys it leaves alone as without it.
      {"fr+caps", true, U'1', '1', false, "1"},
      {"fr+caps", true, U'&', '7', true, "Shift+1"},
      {"fr+caps", false, U'&', '7', true, "1"},
      {"fr+caps", true, U'2', '2', false, "2"},
      {"fr+caps", true, U'é', 0, false, "Shift+2"},
      {"fr+caps", true, U'(', '9', true, "Shift+5"},
      {"fr+caps", true, U'a', 'A', true, "Shift+A"},
      {"fr+caps", true, U'Q', 'Q', false, "Q"},
      {"fr+caps", true, U'@', '2', true, "AltGr+0"},
      {"fr+caps", true, U')', '0', true, "0xDB"},
      {"fr+caps", true, U'ù', 0, false, "0xC0"},
      // German-like: Caps Lock leaves the ä key alone though it holds a
      // case pair, and the ß key too; ö as Shift; a key and level that
      // give nothing with it.
      {"de+caps", true, U'ä', 0, false, "0xDE"},
      {"de+caps", true, U'Ä', 0, false, "Shift+0xDE"},
      {"de+caps", true, U'ö', 0, false, "Shift+0xC0"},
      {"de+caps", true, U'ß', 0, false, "0xDB"},
      {"de+caps", true, U'y', 'Y', true, "Shift+Z"},
      {"de+caps", true, U'<', kOem102, false, "0xE2"},
      {"de+caps", true, U'>', kOem102, true, "not typable"},
      {"de+caps", true, U'@', '2', true, "AltGr+Q"},
      // Caps Lock as Shift with AltGr too.
      {"pl+caps", false, U'ą', 0, false, "AltGr+A"},
      {"pl+caps", true, U'ą', 0, false, "Shift+AltGr+A"},
      {"pl+caps", true, U'Ą', 0, false, "AltGr+A"},
      {"pl+caps", true, U'a', 'A', true, "Shift+A"},
      // No answer: the rule, as for "fr" (Shift on the letters' keys only).
      {"fr, no answer", true, U'&', '7', true, "1"},
      {"fr, no answer", true, U'1', '1', false, "Shift+1"},
      {"fr, no answer", true, U'a', 'A', true, "Shift+A"},
      {"fr, no answer", true, U'é', 0, false, "not typable"},
      // An answer that the key scans belie is no answer: the rule for
      // AltGr where Wine tells nothing, its word elsewhere.
      {"de, Wine", true, U'@', '2', true, "AltGr+Q"},
      {"de, Wine", true, U'€', 0, false, "AltGr+E"},
      {"de, Wine", true, U'ä', 0, false, "Shift+0xDE"},
  };
  const std::u32string extra = U"€éäÄßöü°àùçąĄ";
  const std::map<std::string, KeyboardModel> models = {
      {"us", ModelOf(UsLayout(), extra)},
      {"de", ModelOf(GermanLikeLayout(), extra)},
      {"fr", ModelOf(FrenchLikeLayout(), extra)},
      {"fr+caps", ModelOf(FrenchCapsLockLayout(), extra)},
      {"de+caps", ModelOf(GermanCapsLockLayout(), extra)},
      {"pl+caps", ModelOf(PolishLikeLayout(), extra)},
      {"fr, no answer", ModelOf(FrenchSilentLayout(), extra)},
      {"de, Wine", ModelOf(GermanWineLikeLayout(), extra)},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const Stroke stroke = models.at(c.layout).StrokeFor(c.character, Caps(c.caps), c.preferredKey,
                                                        c.preferredShift ? KM_SHIFT : 0);
    EXPECT_EQ(Describe(stroke), c.stroke)
        << "case " << i << ": " << c.layout << (c.caps ? " with Caps Lock" : "") << ", U+"
        << std::hex << static_cast<unsigned>(c.character);
  }
}

// The typing logic's events planned as the Windows injector plans them: each
// key press asks the model for its character, with the typing logic's key
// and Shift preferred. Records the presses the model would press otherwise.
class PlannedKeys : public KeyInjector {
 public:
  PlannedKeys(const KeyboardModel& model, bool caps) : model_(model), caps_(caps) {}

  ModifierState ReadModifierState() override {
    ModifierState state;
    state.capsLockOn = caps_;
    return state;
  }
  bool SendKeyEvent(std::uint16_t vk, bool keyUp, bool /*extended*/, char character) override {
    if (vk == VK_SHIFT_KEY) shift_ = !keyUp;
    if (keyUp || character == 0) return true;
    const unsigned shift = shift_ ? KM_SHIFT : 0;
    const Stroke stroke = model_.StrokeFor(static_cast<unsigned char>(character), Caps(caps_), vk,
                                           shift);
    if (stroke.kind != Stroke::kKey || stroke.key != vk || stroke.mods != shift) {
      if (!departures.empty()) departures += ", ";
      departures += std::string(1, character) + " " + Describe(stroke);
    }
    return true;
  }

  std::string departures;

 private:
  const KeyboardModel& model_;
  bool caps_;
  bool shift_ = false;
};

// On the US layout every key the typing logic presses is pressed as it is,
// Shift as it holds it, with Caps Lock off and on, whether the layout is
// asked about Caps Lock or not; only the keypad's operators, which the key
// scans put on the main keys, are not.
TEST(KeyScanMapTest, UsLayoutKeepsTheTypingLogicsKeys) {
  std::string text = "\t\r\x1e\x1f";
  for (char c = 0x20; c < 0x7F; ++c) text += c;
  for (bool asked : {false, true}) {
    const KeyboardModel model = ModelOf(asked ? UsCapsLockLayout() : UsLayout());
    for (bool caps : {false, true}) {
      PlannedKeys keys(model, caps);
      const TypingReport report =
          TypeText(keys, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
      EXPECT_EQ(report.untyped, "");
      EXPECT_EQ(keys.departures, "* Shift+8, + Shift+0xBB, - 0xBD, . 0xBE, / 0xBF")
          << (caps ? "Caps Lock on" : "Caps Lock off")
          << (asked ? ", the layout asked about it" : "");
    }
  }
}

// Shift states that are no way to type text give no entry; Shift with
// AltGr is one.
TEST(KeyScanMapTest, OnlyShiftAndAltGrMakeAPlainKey) {
  struct Case {
    std::int16_t scan;
    const char* stroke;
  };
  const Case cases[] = {
      {0x0041, "A"},          {0x0141, "Shift+A"},     {0x0641, "AltGr+A"},
      {0x0741, "Shift+AltGr+A"}, {0x0241, "not typable"}, {0x0441, "not typable"},
      {0x0341, "not typable"},   {0x0841, "not typable"}, {-1, "not typable"},
  };
  for (const Case& c : cases) {
    WindowsLayout layout;
    layout.scans[U'ø'] = c.scan;
    const KeyboardModel model = ModelOf(layout, U"ø");
    EXPECT_EQ(Describe(model.StrokeFor(U'ø', Caps(false))), c.stroke)
        << "scan 0x" << std::hex << c.scan;
  }
}

// What the builder asks for: the base characters, each extra one and the
// other case of each letter, nothing beyond U+FFFF and no control
// character; each virtual key once whether it is dead; each key and level
// it uses once what it gives with Caps Lock, never a dead key, and AltGr's
// levels only on the keys with a character there.
TEST(KeyScanMapTest, AsksForTheFramesCharacters) {
  WindowsLayout layout = GermanCapsLockLayout();
  int deadQuestions = 0;
  KeyScanFacts facts = layout.Facts();
  facts.isDeadKey = [&](std::uint8_t vk) {
    ++deadQuestions;
    return layout.deadKeys.count(vk) != 0;
  };
  const std::u32string extra = U"ö\U0001F4E6\x85品ö";
  const KeyMap map = KeyMapFromKeyScans(facts, extra, "the keyboard layout 00000407");
  const std::set<char32_t> asked(layout.asked.begin(), layout.asked.end());
  EXPECT_EQ(asked.count(U'ö'), 1u);
  EXPECT_EQ(asked.count(U'Ö'), 1u) << "the other case, for Caps Lock";
  EXPECT_EQ(asked.count(U'品'), 1u);
  EXPECT_EQ(asked.count(U'\t'), 1u);
  EXPECT_EQ(asked.count(U'~'), 1u);
  EXPECT_EQ(asked.count(0x1F4E6), 0u);
  EXPECT_EQ(asked.count(0x85), 0u);
  EXPECT_EQ(layout.asked.size(), asked.size()) << "each character once";
  std::set<std::uint8_t> keys;
  for (const auto& [c, scan] : layout.scans) {
    if (asked.count(c) != 0) keys.insert(static_cast<std::uint8_t>(scan & 0xFF));
  }
  EXPECT_EQ(deadQuestions, static_cast<int>(keys.size()));
  const std::set<WindowsLayout::Level> capsAsked(layout.capsAsked.begin(),
                                                 layout.capsAsked.end());
  EXPECT_EQ(layout.capsAsked.size(), capsAsked.size()) << "each key and level once";
  std::set<std::uint8_t> capsKeys;
  for (const auto& [vk, mods] : capsAsked) capsKeys.insert(vk);
  std::set<std::uint8_t> liveKeys;
  for (std::uint8_t vk : keys) {
    if (layout.deadKeys.count(vk) == 0) liveKeys.insert(vk);
  }
  EXPECT_EQ(capsKeys, liveKeys);
  EXPECT_EQ(capsAsked.count({'Q', 0}), 1u);
  EXPECT_EQ(capsAsked.count({'Q', KM_SHIFT}), 1u);
  EXPECT_EQ(capsAsked.count({'Q', KM_LEVEL3}), 1u) << "@ is AltGr+Q";
  EXPECT_EQ(capsAsked.count({'Q', KM_LEVEL3 | KM_SHIFT}), 1u);
  EXPECT_EQ(capsAsked.count({'A', KM_LEVEL3}), 0u);
  EXPECT_EQ(capsAsked.count({0x20, KM_SHIFT}), 1u);
  const std::set<WindowsLayout::Level> plainAsked(layout.plainAsked.begin(),
                                                  layout.plainAsked.end());
  EXPECT_EQ(layout.plainAsked.size(), plainAsked.size());
  EXPECT_EQ(plainAsked.count({'Q', KM_LEVEL3}), 1u) << "to check @";
  EXPECT_EQ(plainAsked.count({'Q', KM_LEVEL3 | KM_SHIFT}), 0u) << "no character there";
  EXPECT_EQ(plainAsked.count({'Q', KM_SHIFT}), 1u);

  EXPECT_EQ(map.shiftKey, 0x10u);
  EXPECT_EQ(map.level3Key, kAltGrKey);
  EXPECT_EQ(map.spaceKey, 0x20u);
  EXPECT_TRUE(KeyScansCover(extra, U'ö'));
  EXPECT_TRUE(KeyScansCover(extra, U'a'));
  EXPECT_TRUE(KeyScansCover(extra, 0x1E));
  EXPECT_FALSE(KeyScansCover(extra, U'ü'));
  const KeyboardModel model(map, {}, false);
  EXPECT_EQ(Describe(model.StrokeFor(U'ö', Caps(false))), "0xC0");
  EXPECT_EQ(Describe(model.StrokeFor(0x1F4E6, Caps(false))), "not typable");
  EXPECT_EQ(model.StrokeFor(U'品', Caps(false)).why,
            "the keyboard layout 00000407 has no key for it");
}

}  // namespace
}  // namespace keyferry

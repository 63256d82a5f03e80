#include "server/key_typing.h"

#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace keyferry {

namespace {

constexpr std::uint16_t kNone = 0x0000;
constexpr std::uint16_t kExt = KF_EXTENDED;
constexpr std::uint16_t kShift = KF_SHIFT;
constexpr std::uint16_t kExtShift = KF_EXTENDED | KF_SHIFT;
constexpr std::uint16_t kLower = KF_LETTER;
constexpr std::uint16_t kUpper = KF_LETTER | KF_UPPER;

// Windows virtual-key codes of the table's non-alphanumeric keys.
constexpr std::uint16_t VK_TAB = 0x09;
constexpr std::uint16_t VK_RETURN = 0x0D;
constexpr std::uint16_t VK_SPACE = 0x20;
constexpr std::uint16_t VK_UP = 0x26;
constexpr std::uint16_t VK_DOWN = 0x28;
constexpr std::uint16_t VK_MULTIPLY = 0x6A;
constexpr std::uint16_t VK_ADD = 0x6B;
constexpr std::uint16_t VK_SUBTRACT = 0x6D;
constexpr std::uint16_t VK_DECIMAL = 0x6E;
constexpr std::uint16_t VK_DIVIDE = 0x6F;
constexpr std::uint16_t VK_OEM_1 = 0xBA;
constexpr std::uint16_t VK_OEM_PLUS = 0xBB;
constexpr std::uint16_t VK_OEM_COMMA = 0xBC;
constexpr std::uint16_t VK_OEM_MINUS = 0xBD;
constexpr std::uint16_t VK_OEM_PERIOD = 0xBE;
constexpr std::uint16_t VK_OEM_2 = 0xBF;
constexpr std::uint16_t VK_OEM_3 = 0xC0;
constexpr std::uint16_t VK_OEM_4 = 0xDB;
constexpr std::uint16_t VK_OEM_5 = 0xDC;
constexpr std::uint16_t VK_OEM_6 = 0xDD;
constexpr std::uint16_t VK_OEM_7 = 0xDE;

}  // namespace

// US English layout. * + - . / come from the numeric keypad. The apostrophe's
// row keeps the extended flag but no key; KeyOf below types it with the key of
// its Shift twin, the double quote.
const KeyTableEntry g_KeyTable[128] = {
    // 0x00-0x0F: only tab and carriage return have keys; line feed has none.
    {kNone, 0}, {kNone, 0}, {kNone, 0}, {kNone, 0},
    {kNone, 0}, {kNone, 0}, {kNone, 0}, {kNone, 0},
    {kNone, 0}, {kExt, VK_TAB}, {kNone, 0}, {kNone, 0},
    {kNone, 0}, {kExt, VK_RETURN}, {kNone, 0}, {kNone, 0},
    // 0x10-0x1F: the record and unit separators are the Up and Down arrows.
    {kNone, 0}, {kNone, 0}, {kNone, 0}, {kNone, 0},
    {kNone, 0}, {kNone, 0}, {kNone, 0}, {kNone, 0},
    {kNone, 0}, {kNone, 0}, {kNone, 0}, {kNone, 0},
    {kNone, 0}, {kNone, 0}, {kNone, VK_UP}, {kNone, VK_DOWN},
    // 0x20-0x2F:  space ! " # $ % & ' ( ) * + , - . /
    {kExt, VK_SPACE}, {kShift, '1'}, {kExtShift, VK_OEM_7}, {kShift, '3'},
    {kShift, '4'}, {kShift, '5'}, {kShift, '7'}, {kExt, 0},
    {kShift, '9'}, {kShift, '0'}, {kExt, VK_MULTIPLY}, {kExt, VK_ADD},
    {kExt, VK_OEM_COMMA}, {kExt, VK_SUBTRACT}, {kExt, VK_DECIMAL}, {kExt, VK_DIVIDE},
    // 0x30-0x3F:  0-9 : ; < = > ?
    {kNone, '0'}, {kNone, '1'}, {kNone, '2'}, {kNone, '3'},
    {kNone, '4'}, {kNone, '5'}, {kNone, '6'}, {kNone, '7'},
    {kNone, '8'}, {kNone, '9'}, {kExtShift, VK_OEM_1}, {kExt, VK_OEM_1},
    {kExtShift, VK_OEM_COMMA}, {kExt, VK_OEM_PLUS}, {kExtShift, VK_OEM_PERIOD}, {kExtShift, VK_OEM_2},
    // 0x40-0x5F:  @ A-Z [ \ ] ^ _
    {kShift, '2'}, {kUpper, 'A'}, {kUpper, 'B'}, {kUpper, 'C'},
    {kUpper, 'D'}, {kUpper, 'E'}, {kUpper, 'F'}, {kUpper, 'G'},
    {kUpper, 'H'}, {kUpper, 'I'}, {kUpper, 'J'}, {kUpper, 'K'},
    {kUpper, 'L'}, {kUpper, 'M'}, {kUpper, 'N'}, {kUpper, 'O'},
    {kUpper, 'P'}, {kUpper, 'Q'}, {kUpper, 'R'}, {kUpper, 'S'},
    {kUpper, 'T'}, {kUpper, 'U'}, {kUpper, 'V'}, {kUpper, 'W'},
    {kUpper, 'X'}, {kUpper, 'Y'}, {kUpper, 'Z'}, {kExt, VK_OEM_4},
    {kExt, VK_OEM_5}, {kExt, VK_OEM_6}, {kShift, '6'}, {kExtShift, VK_OEM_MINUS},
    // 0x60-0x7F:  ` a-z { | } ~ and DEL (no key)
    {kExt, VK_OEM_3}, {kLower, 'A'}, {kLower, 'B'}, {kLower, 'C'},
    {kLower, 'D'}, {kLower, 'E'}, {kLower, 'F'}, {kLower, 'G'},
    {kLower, 'H'}, {kLower, 'I'}, {kLower, 'J'}, {kLower, 'K'},
    {kLower, 'L'}, {kLower, 'M'}, {kLower, 'N'}, {kLower, 'O'},
    {kLower, 'P'}, {kLower, 'Q'}, {kLower, 'R'}, {kLower, 'S'},
    {kLower, 'T'}, {kLower, 'U'}, {kLower, 'V'}, {kLower, 'W'},
    {kLower, 'X'}, {kLower, 'Y'}, {kLower, 'Z'}, {kExtShift, VK_OEM_4},
    {kExtShift, VK_OEM_5}, {kExtShift, VK_OEM_6}, {kExtShift, VK_OEM_3}, {kNone, 0},
};

namespace {

// TypeKey with the modifier state already read.
bool TypeKeyIn(KeyInjector& injector, const ModifierState& state, std::uint16_t flags,
               std::uint16_t vk, char character) {
  const bool extended = (flags & KF_EXTENDED) != 0;

  // Modifier events always carry the extended flag, whatever the key's own.
  auto press = [&](std::uint16_t modifier) { injector.SendKeyEvent(modifier, false, true, 0); };
  auto release = [&](std::uint16_t modifier) { injector.SendKeyEvent(modifier, true, true, 0); };
  auto tap = [&] {
    const bool typed = injector.SendKeyEvent(vk, false, extended, character);
    injector.SendKeyEvent(vk, true, extended, character);
    return typed;
  };

  if (flags & KF_LETTER) {
    // The case follows Caps Lock alone: held Shift, Ctrl or Alt keys and the
    // modifier flags are ignored, so the typed case matches the data.
    const bool upper = (flags & KF_UPPER) != 0;
    const bool shift = upper != state.capsLockOn;
    if (shift) press(VK_SHIFT_KEY);
    const bool typed = tap();
    if (shift) release(VK_SHIFT_KEY);
    return typed;
  }

  const bool shift = (flags & KF_SHIFT) && !state.shiftDown;
  const bool ctrl = (flags & KF_CTRL) && !state.ctrlDown;
  const bool alt = (flags & KF_ALT) && !state.altDown;
  if (shift) press(VK_SHIFT_KEY);
  if (ctrl) press(VK_CONTROL_KEY);
  if (alt) press(VK_MENU_KEY);
  const bool typed = tap();
  if (alt) release(VK_MENU_KEY);
  if (ctrl) release(VK_CONTROL_KEY);
  if (shift) release(VK_SHIFT_KEY);
  return typed;
}

}  // namespace

bool TypeKey(KeyInjector& injector, std::uint16_t flags, std::uint16_t vk, char character) {
  if (vk == 0) return true;
  return TypeKeyIn(injector, injector.ReadModifierState(), flags, vk, character);
}

void TypingStop::Set() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    set_.store(true, std::memory_order_release);
  }
  wake_.notify_all();
}

bool TypingStop::SleepFor(std::chrono::milliseconds delay) {
  std::unique_lock<std::mutex> lock(mutex_);
  return wake_.wait_for(lock, delay, [this] { return set_.load(std::memory_order_acquire); });
}

namespace {

// The key a byte is typed with. The table leaves the apostrophe without a
// key; a scanned apostrophe is typed with the key of its Shift twin, the
// double quote, without Shift (VK_OEM_7 on the US layout), so that a
// barcode's apostrophe reaches the window like every other character.
KeyTableEntry KeyOf(std::uint8_t byte) {
  if (byte == 0x27) return {KF_EXTENDED, VK_OEM_7};
  return g_KeyTable[byte];
}

void NoteUntyped(const std::string& bytes, const std::string& why, TypingReport* report) {
  if (report->untyped.find(bytes) != std::string::npos) return;
  report->untyped += bytes;
  if (report->why.find(why) == std::string::npos) {
    if (!report->why.empty()) report->why += "; ";
    report->why += why;
  }
}
void NoteUntyped(char character, const std::string& why, TypingReport* report) {
  NoteUntyped(std::string(1, character), why, report);
}

constexpr const char* kHighByte = "bytes of 0x80 and above are not typed";
constexpr const char* kNotUtf8 = "bytes that are not valid UTF-8 are not typed";
constexpr const char* kNoKey = "no key stands for this control character";

// The length of the valid UTF-8 sequence at bytes[0..count) and its
// character, or 0 when it is not one (a stray continuation byte, a
// truncated or overlong sequence, a surrogate, beyond U+10FFFF).
std::size_t DecodeUtf8(const std::uint8_t* bytes, std::size_t count, char32_t* character) {
  const std::uint8_t lead = bytes[0];
  std::size_t length = 0;
  char32_t value = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07;
  } else {
    return 0;
  }
  if (count < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((bytes[i] & 0xC0) != 0x80) return 0;
    value = (value << 6) | (bytes[i] & 0x3F);
  }
  if ((length == 3 && value < 0x800) || (length == 4 && value < 0x10000) || value > 0x10FFFF ||
      (value >= 0xD800 && value <= 0xDFFF)) {
    return 0;
  }
  *character = value;
  return length;
}

// One thing a frame types: a key of the table, or a character beyond it.
struct FrameItem {
  std::size_t offset;
  std::size_t length;
  char32_t character;
  KeyTableEntry entry;  // vk 0 for a character beyond ASCII
};

// The modifiers that change what a key types or make it a shortcut, as
// the user may hold them, with the key TypeText releases them by.
struct HeldModifier {
  bool ModifierState::*down;
  std::uint16_t vk;
};
constexpr HeldModifier kHeldModifiers[] = {
    {&ModifierState::shiftDown, VK_SHIFT_KEY},
    {&ModifierState::ctrlDown, VK_CONTROL_KEY},
    {&ModifierState::altDown, VK_MENU_KEY},
    {&ModifierState::superDown, VK_LWIN_KEY},
};

}  // namespace

TypingReport TypeText(KeyInjector& injector, const std::uint8_t* bytes, std::size_t count,
                      const TypingOptions& options) {
  TypingReport report;
  // First what the frame types, so that the backend can prepare for all of
  // it before its first key.
  std::vector<FrameItem> items;
  std::u32string characters;
  for (std::size_t i = 0; i < count;) {
    // Bytes without a key type nothing, but the window then lacks part of
    // the scan: the report says so. A line feed after a carriage return is
    // the rest of a line end whose Enter is already typed.
    if (bytes[i] >= 0x80) {
      char32_t character = 0;
      const std::size_t length = options.asciiOnly ? 0 : DecodeUtf8(bytes + i, count - i, &character);
      if (length == 0) {
        NoteUntyped(static_cast<char>(bytes[i]), options.asciiOnly ? kHighByte : kNotUtf8,
                    &report);
        ++i;
        continue;
      }
      items.push_back({i, length, character, {0, 0}});
      characters += character;
      i += length;
      continue;
    }
    const KeyTableEntry entry = KeyOf(bytes[i]);
    if (entry.vk == 0) {
      if (!(bytes[i] == '\n' && i > 0 && bytes[i - 1] == '\r')) {
        NoteUntyped(static_cast<char>(bytes[i]), kNoKey, &report);
      }
      ++i;
      continue;
    }
    items.push_back({i, 1, bytes[i], entry});
    characters += bytes[i];
    ++i;
  }

  if (!items.empty()) injector.BeginFrame(characters);
  ModifierState released;  // the user's modifiers we released
  bool first = true;
  for (const FrameItem& item : items) {
    if (options.stop != nullptr && options.stop->IsSet()) {
      report.interrupted = true;
      break;
    }
    ModifierState state = injector.ReadModifierState();
    if (first) {
      first = false;
      // A held Shift would change the case of letters, a Ctrl or Alt make
      // the keys shortcuts: the user's modifiers are lifted for the frame.
      for (const HeldModifier& held : kHeldModifiers) {
        if (state.*held.down) {
          injector.SendKeyEvent(held.vk, true, true, 0);
          released.*held.down = true;
        }
      }
    }
    // The state may still show what we released (Windows' GetKeyState
    // follows our own queue).
    for (const HeldModifier& held : kHeldModifiers) {
      if (released.*held.down) state.*held.down = false;
    }
    const std::string text(reinterpret_cast<const char*>(bytes + item.offset), item.length);
    if (item.entry.vk != 0) {
      const char character = static_cast<char>(item.character);
      if (!TypeKeyIn(injector, state, item.entry.flags, item.entry.vk, character)) {
        NoteUntyped(text, injector.WhyNotTyped(item.character), &report);
      }
    } else if (!injector.TypeCharacter(item.character)) {
      NoteUntyped(text, injector.WhyNotTyped(item.character), &report);
    }
    if (options.keyDelay > std::chrono::milliseconds(0)) {
      // Some receivers drop keys that come too fast: push this character out
      // before pausing, so the pause lies between characters.
      injector.Flush();
      if (options.stop != nullptr) {
        // A stop cuts the pause short; the check above then ends the loop.
        options.stop->SleepFor(options.keyDelay);
      } else {
        std::this_thread::sleep_for(options.keyDelay);
      }
    }
  }
  // The user's modifiers go back down in the reverse order.
  for (auto it = std::rbegin(kHeldModifiers); it != std::rend(kHeldModifiers); ++it) {
    if (released.*(it->down)) injector.SendKeyEvent(it->vk, false, true, 0);
  }
  if (!items.empty()) injector.EndFrame();
  injector.Flush();
  return report;
}

}  // namespace keyferry

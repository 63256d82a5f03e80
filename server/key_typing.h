// The scanner's characters as key presses: the 128-entry key table of the US
// English layout and the rules that wrap Shift (and, for completeness, Ctrl
// and Alt) around a key according to Caps Lock and the held modifiers.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "server/key_injector.h"

namespace keyferry {

inline constexpr std::uint16_t KF_EXTENDED = 0x0001;
inline constexpr std::uint16_t KF_UPPER = 0x0002;
inline constexpr std::uint16_t KF_LETTER = 0x0004;
inline constexpr std::uint16_t KF_SHIFT = 0x0020;
inline constexpr std::uint16_t KF_CTRL = 0x0100;
inline constexpr std::uint16_t KF_ALT = 0x0800;

struct KeyTableEntry {
  std::uint16_t flags;
  std::uint16_t vk;  // 0: the character has no key and is not typed
};

extern const KeyTableEntry g_KeyTable[128];

// A request to stop typing, set from any thread (the exit-wait thread, a
// signal thread) and seen by TypeText between two characters.
class TypingStop {
 public:
  void Set();
  bool IsSet() const { return set_.load(std::memory_order_acquire); }
  // Sleeps for `delay` or until Set, whichever comes first; true when set.
  bool SleepFor(std::chrono::milliseconds delay);

 private:
  std::atomic<bool> set_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
};

struct TypingOptions {
  // With a non-zero delay, TypeText flushes and pauses after each character.
  std::chrono::milliseconds keyDelay{0};
  // When set (not owned; may be null), typing ends before the next character.
  TypingStop* stop = nullptr;
  // Bytes of 0x80 and above are skipped, as by the US key table alone,
  // instead of typing the characters of valid UTF-8 sequences.
  bool asciiOnly = false;
};

// What became of one TypeText call.
struct TypingReport {
  // The bytes that were not typed — characters the layout in force could
  // not give (a UTF-8 character as its bytes), control characters without a
  // key, bytes that are not valid UTF-8 (or, with asciiOnly, every byte of
  // 0x80 and above) — each once, in the order they first came, and why (one
  // reason per distinct cause, joined with "; ").
  std::string untyped;
  std::string why;
  // True when a stop ended typing before every character was typed.
  bool interrupted = false;
};

// Produces the key events of one table entry through `injector`;
// `character` is the character the entry stands for (0 when unknown). False
// when the injector could not type it (its modifiers have been released).
bool TypeKey(KeyInjector& injector, std::uint16_t flags, std::uint16_t vk, char character = 0);

// Types `count` bytes in order: ASCII through the key table, a valid UTF-8
// sequence as its character (KeyInjector::TypeCharacter), other bytes
// skipped. The modifiers the user holds (Shift, Ctrl, Alt, the Windows key)
// are released before the first key and pressed again after the last, so
// that they change no character and trigger no shortcut; the locks stay as
// they are. A stop is honoured between two characters, never inside one, so
// no key or modifier of ours stays down. Flushes the injector at the end.
TypingReport TypeText(KeyInjector& injector, const std::uint8_t* bytes, std::size_t count,
                      const TypingOptions& options = TypingOptions());

}  // namespace keyferry

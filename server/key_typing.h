// The scanner's characters as key presses: the 128-entry key table of the US
// English layout and the rules that wrap Shift (and, for completeness, Ctrl
// and Alt) around a key according to Caps Lock and the held modifiers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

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

// Produces the key events of one table entry through `injector`.
void TypeKey(KeyInjector& injector, std::uint16_t flags, std::uint16_t vk);

// Types `count` bytes in order; bytes of 0x80 and above are skipped. With a
// non-zero `key_delay`, flushes and pauses after each typed character.
// Flushes the injector at the end.
void TypeText(KeyInjector& injector, const std::uint8_t* bytes, std::size_t count,
              std::chrono::milliseconds key_delay = std::chrono::milliseconds(0));

}  // namespace keyferry

#include "server/key_scan_map.h"

#include <compare>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace keyferry {

namespace {

constexpr std::uint32_t kVkShift = 0x10;
constexpr std::uint32_t kVkSpace = 0x20;
constexpr std::uint32_t kVkUp = 0x26;
constexpr std::uint32_t kVkDown = 0x28;

// The characters every map is asked for, besides the extra ones.
bool IsBaseCharacter(char32_t c) {
  return c == U'\t' || c == U'\r' || c == 0x1E || c == 0x1F || (c >= 0x20 && c < 0x7F);
}

bool IsControl(char32_t c) { return c < 0x20 || (c >= 0x7F && c < 0xA0); }

// Where a character is: a virtual key and the level modifiers around it.
struct Place {
  std::uint32_t key;
  std::uint8_t mods;
  auto operator<=>(const Place&) const = default;
};

// The key scan's answer as a place, or none when it names no plain key.
std::optional<Place> PlaceOf(std::int16_t scan) {
  if (scan == -1) return std::nullopt;
  const auto key = static_cast<std::uint8_t>(scan & 0xFF);
  const auto shifts = static_cast<std::uint8_t>((scan >> 8) & 0xFF);
  const unsigned ctrlAlt = shifts & 6;
  if ((shifts & ~7u) != 0 || ctrlAlt == 2 || ctrlAlt == 4) return std::nullopt;
  std::uint8_t mods = (shifts & 1) ? KM_SHIFT : 0;
  if (ctrlAlt == 6) mods |= KM_LEVEL3;
  return Place{key, mods};
}

}  // namespace

bool KeyScansCover(const std::u32string& extra, char32_t c) {
  return IsBaseCharacter(c) || extra.find(c) != std::u32string::npos;
}

KeyMap KeyMapFromKeyScans(const KeyScanFacts& facts, const std::u32string& extra,
                          const std::string& name) {
  KeyMap map;
  map.name = name;
  map.shiftKey = kVkShift;
  map.level3Key = kAltGrKey;
  map.spaceKey = kVkSpace;

  // Each character once, in the order it comes.
  std::vector<char32_t> asked;
  std::set<char32_t> seen;
  auto ask = [&](char32_t c) {
    if (c <= 0xFFFF && !IsControl(c) && seen.insert(c).second) asked.push_back(c);
  };
  asked = {U'\t', U'\r'};
  for (char32_t c = 0x20; c < 0x7F; ++c) ask(c);
  for (char32_t c : extra) ask(c);
  // The other case of each letter, for the Caps Lock rule.
  const std::size_t own = asked.size();
  for (std::size_t i = 0; i < own; ++i) {
    const auto [small, capital] = facts.caseForms(asked[i]);
    if (small != capital) ask(asked[i] == small ? capital : small);
  }

  std::map<char32_t, Place> places;
  std::map<std::uint8_t, bool> dead;  // by virtual key, as asked
  for (char32_t c : asked) {
    const std::optional<Place> place = PlaceOf(facts.keyScan(c));
    if (!place) continue;
    const auto vk = static_cast<std::uint8_t>(place->key);
    auto known = dead.find(vk);
    if (known == dead.end()) known = dead.emplace(vk, facts.isDeadKey(vk)).first;
    if (known->second) continue;
    places.emplace(c, *place);
  }

  auto add = [&map](std::uint32_t key, std::uint8_t mods, bool capsLock, char32_t c) {
    for (bool numLock : {false, true}) {
      KeyMapEntry entry;
      entry.key = key;
      entry.mods = mods;
      entry.capsLock = capsLock;
      entry.numLock = numLock;
      entry.character = c;
      map.entries.push_back(entry);
    }
  };
  for (const auto& [c, place] : places) add(place.key, place.mods, false, c);

  // With Caps Lock on: what the layout says each key and level the map
  // uses gives, where it says and where what it says without Caps Lock is
  // what the key scans say (Wine's ToUnicodeEx gives nothing with AltGr).
  std::map<Place, char32_t> byPlace;
  for (const auto& [c, place] : places) byPlace.emplace(place, c);
  std::map<Place, bool> levels;  // told, by key and level
  for (const auto& [c, place] : places) {
    const std::uint8_t altGr = place.mods & KM_LEVEL3;
    for (std::uint8_t shift : {std::uint8_t{0}, static_cast<std::uint8_t>(KM_SHIFT)}) {
      levels.emplace(Place{place.key, static_cast<std::uint8_t>(altGr | shift)}, false);
    }
  }
  if (facts.keyCharacter) {
    const std::set<char32_t> wanted(asked.begin(), asked.end());
    for (auto& [level, told] : levels) {
      const auto vk = static_cast<std::uint8_t>(level.key);
      const auto scanned = byPlace.find(level);
      if (scanned != byPlace.end() &&
          facts.keyCharacter(vk, level.mods, false) != scanned->second) {
        continue;
      }
      const std::optional<char32_t> c = facts.keyCharacter(vk, level.mods, true);
      if (!c) continue;
      told = true;
      if (wanted.count(*c) != 0) add(level.key, level.mods, true, *c);
    }
  }
  // Elsewhere the rule: Shift turned around for a letter whose key gives
  // its other case with the other Shift state, nothing changed for the
  // others.
  for (const auto& [c, place] : places) {
    Place capsPlace = place;
    if ((place.mods & KM_LEVEL3) == 0 && facts.isAlphabetic(c)) {
      const auto [small, capital] = facts.caseForms(c);
      const char32_t other = c == small ? capital : small;
      const auto found = places.find(other);
      const Place flipped{place.key, static_cast<std::uint8_t>(place.mods ^ KM_SHIFT)};
      if (other == c || found == places.end() || found->second != flipped) continue;
      capsPlace = flipped;
    }
    if (!levels.at(capsPlace)) {
      add(capsPlace.key, capsPlace.mods, true, c);
    }
  }
  for (bool capsLock : {false, true}) {
    add(kVkUp, 0, capsLock, 0x1E);
    add(kVkDown, 0, capsLock, 0x1F);
  }
  return map;
}

}  // namespace keyferry

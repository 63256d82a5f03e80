#include "server/keyboard_model.h"

#include <algorithm>
#include <bit>
#include <tuple>

namespace keyferry {

std::pair<char32_t, char32_t> AsciiCaseForms(char32_t c) {
  if (c >= 'a' && c <= 'z') return {c, c - 'a' + 'A'};
  if (c >= 'A' && c <= 'Z') return {c - 'A' + 'a', c};
  return {c, c};
}

KeyboardModel::KeyboardModel(KeyMap map, std::vector<std::uint32_t> spareKeys,
                             bool bindsSpares, CaseForms caseForms)
    : map_(std::move(map)),
      bindsSpares_(bindsSpares),
      caseForms_(caseForms ? std::move(caseForms) : CaseForms(AsciiCaseForms)) {
  for (std::size_t i = 0; i < map_.entries.size(); ++i) {
    byCharacter_[map_.entries[i].character].push_back(i);
  }
  for (std::uint32_t key : spareKeys) spares_.push_back({key, 0, 0});
  lastUse_.assign(spares_.size(), 0);
}

bool KeyboardModel::Gives(const KeyMapEntry& e, const KeyboardState& state) const {
  return e.capsLock == state.capsLock && e.numLock == state.numLock;
}

const KeyMapEntry* KeyboardModel::FindEntry(char32_t c, const KeyboardState& state,
                                            bool allowDead) const {
  const auto found = byCharacter_.find(c);
  if (found == byCharacter_.end()) return nullptr;
  const KeyMapEntry* best = nullptr;
  // The user's group first, a plain key before a dead one, the keys every
  // keyboard has before the extra ones of some (XKB keycodes above 135: a
  // Euro key, media keys), fewer level modifiers (none, Shift, level three,
  // both), then the lower key.
  auto rank = [&](const KeyMapEntry& e) {
    return std::make_tuple(e.group != state.group, e.dead, e.key > 135, std::popcount(e.mods),
                           e.mods, e.key, e.group);
  };
  for (std::size_t i : found->second) {
    const KeyMapEntry& e = map_.entries[i];
    if (!Gives(e, state) || (e.dead && !allowDead)) continue;
    if (e.dead && map_.spaceKey == 0) continue;
    if ((e.mods & KM_SHIFT) && map_.shiftKey == 0) continue;
    if ((e.mods & KM_LEVEL3) && map_.level3Key == 0) continue;
    if (best == nullptr || rank(e) < rank(*best)) best = &e;
  }
  return best;
}

Stroke KeyboardModel::SpareStroke(char32_t c, const KeyboardState& state) const {
  Stroke stroke;
  for (const SpareBinding& spare : spares_) {
    if (spare.level1 == 0 || (spare.level1 != c && spare.level2 != c)) continue;
    const auto [small, capital] = caseForms_(spare.level1);
    const bool casePair = small != capital && small == spare.level1 && capital == spare.level2;
    const bool second = c == spare.level2 && c != spare.level1;
    stroke.kind = Stroke::kSpare;
    stroke.key = spare.key;
    stroke.group = state.group;
    // Caps Lock picks the capital of a case pair as Shift does, and both
    // together the small letter.
    const bool shift = casePair && state.capsLock ? !second : second;
    stroke.mods = shift ? KM_SHIFT : 0;
    return stroke;
  }
  return stroke;
}

Stroke KeyboardModel::StrokeFor(char32_t c, const KeyboardState& state,
                                std::uint32_t preferredKey, unsigned preferredMods) const {
  Stroke stroke;
  if (preferredKey != 0 && (preferredMods & KM_LEVEL3) == 0) {
    const auto found = byCharacter_.find(c);
    if (found != byCharacter_.end()) {
      for (std::size_t i : found->second) {
        const KeyMapEntry& e = map_.entries[i];
        if (e.key == preferredKey && e.group == state.group && e.mods == preferredMods &&
            !e.dead && Gives(e, state)) {
          stroke.kind = Stroke::kKey;
          stroke.key = e.key;
          stroke.group = e.group;
          stroke.mods = e.mods;
          return stroke;
        }
      }
    }
  }
  const KeyMapEntry* entry = FindEntry(c, state, !bindsSpares_);
  if (entry == nullptr) {
    stroke = SpareStroke(c, state);
    if (stroke.kind == Stroke::kSpare) return stroke;
    if (bindsSpares_) entry = FindEntry(c, state, true);
  }
  if (entry != nullptr) {
    stroke.kind = entry->dead ? Stroke::kDeadKey : Stroke::kKey;
    stroke.key = entry->key;
    stroke.group = entry->group;
    stroke.mods = entry->mods;
    return stroke;
  }
  stroke.kind = Stroke::kNotTypable;
  const auto why = untypable_.find(c);
  if (why != untypable_.end()) {
    stroke.why = why->second;
  } else if (!bindsSpares_) {
    stroke.why = map_.name + " has no key for it";
  } else if (spares_.empty()) {
    stroke.why = map_.name + " has no key for it and the keymap has no spare keycode to bind it to";
  } else {
    stroke.why = map_.name + " has no key for it and no spare keycode is bound to it";
  }
  return stroke;
}

FramePlan KeyboardModel::PlanFrame(const std::u32string& text, const KeyboardState& state) {
  ++frame_;
  untypable_.clear();
  FramePlan plan;
  // What no key gives, in the order it first comes, as the units one spare
  // holds: a case pair, or up to two characters without case.
  std::vector<std::pair<char32_t, char32_t>> units;
  char32_t lone = 0;  // a character without case waiting for a partner
  auto bound = [&](char32_t c) {
    for (std::size_t i = 0; i < spares_.size(); ++i) {
      if (spares_[i].level1 != 0 && (spares_[i].level1 == c || spares_[i].level2 == c)) {
        lastUse_[i] = frame_;
        return true;
      }
    }
    return false;
  };
  auto planned = [&](char32_t c) {
    if (c == lone) return true;
    for (const auto& [a, b] : units) {
      if (a == c || b == c) return true;
    }
    return false;
  };
  for (char32_t c : text) {
    if (FindEntry(c, state, !bindsSpares_) != nullptr) continue;
    if (bound(c) || planned(c)) continue;
    const auto [small, capital] = caseForms_(c);
    if (small != capital) {
      units.emplace_back(small, capital);
    } else if (lone == 0) {
      lone = c;
    } else {
      units.emplace_back(lone, c);
      lone = 0;
    }
  }
  if (lone != 0) units.emplace_back(lone, 0);

  for (const auto& [first, second] : units) {
    std::size_t chosen = spares_.size();
    for (std::size_t i = 0; i < spares_.size(); ++i) {
      if (lastUse_[i] == frame_) continue;  // this frame presses it
      if (chosen == spares_.size() ||
          (spares_[i].level1 == 0) > (spares_[chosen].level1 == 0) ||
          ((spares_[i].level1 == 0) == (spares_[chosen].level1 == 0) &&
           lastUse_[i] < lastUse_[chosen])) {
        chosen = i;
      }
    }
    if (chosen == spares_.size()) {
      const std::string why =
          spares_.empty()
              ? map_.name + " has no key for it and the keymap has no spare keycode to bind it to"
              : map_.name + " has no key for it, and the scan has more such characters than " +
                    "the keymap has spare keycodes to bind them to at once (" +
                    std::to_string(spares_.size()) + " keycodes, two characters each)";
      untypable_[first] = why;
      if (second != 0) untypable_[second] = why;
      continue;
    }
    spares_[chosen].level1 = first;
    spares_[chosen].level2 = second;
    lastUse_[chosen] = frame_;
    plan.bind.push_back(spares_[chosen]);
  }
  return plan;
}

void KeyboardModel::KeepBinding(const SpareBinding& binding) {
  for (std::size_t i = 0; i < spares_.size(); ++i) {
    if (spares_[i].key == binding.key) spares_[i] = binding;
  }
}

void KeyboardModel::ForgetBinding(std::uint32_t key) {
  for (std::size_t i = 0; i < spares_.size(); ++i) {
    if (spares_[i].key == key) {
      spares_[i].level1 = spares_[i].level2 = 0;
      lastUse_[i] = 0;
    }
  }
}

}  // namespace keyferry

/*
 * Turns a character and the current lock and group state into the key press that produces it,
 * through an index from character to key map entries. PlanFrame goes first for a frame: it marks
 * the spares the text needs, binds new pairs to the rest and records a reason for what did not
 * fit. StrokeFor then only reads that result, trying the preferred key, an ordinary key, a spare
 * and a dead key in turn. Planning and answering share the spare bindings, the last-use frames and
 * the reasons, so a stroke asked for under another state than the planned one may find no spare.
 */
#include "server/keyboard_model.h"

#include <algorithm>
#include <bit>
#include <tuple>

namespace keyferry {

// Two equal forms are how callers recognise a character without case. For 'q', 113 - 97 + 65 = 81,
// which is 'Q'.
std::pair<char32_t, char32_t> AsciiCaseForms(char32_t c) {
  if (c >= 'a' && c <= 'z') return {c, c - 'a' + 'A'};
  if (c >= 'A' && c <= 'Z') return {c - 'A' + 'a', c};
  return {c, c};
}

// The initialisers read map_ and not map, which has been moved from by then; this relies on map_
// being declared before pairsPerSpare_. A null caseForms falls back to the ASCII rule, and two
// pairs per spare are refused without a level three key, since the second pair could not be
// pressed.
KeyboardModel::KeyboardModel(KeyMap map, std::vector<std::uint32_t> spareKeys,
                             bool bindsSpares, CaseForms caseForms, unsigned pairsPerSpare)
    : map_(std::move(map)),
      bindsSpares_(bindsSpares),
      caseForms_(caseForms ? std::move(caseForms) : CaseForms(AsciiCaseForms)),
      pairsPerSpare_(pairsPerSpare == 2 && map_.level3Key != 0 ? 2 : 1) {
  for (std::size_t i = 0; i < map_.entries.size(); ++i) {
    byCharacter_[map_.entries[i].character].push_back(i);
  }
  for (std::uint32_t key : spareKeys) spares_.push_back({key});
  // Frame 0 means never needed, as PlanFrame counts from 1.
  lastUse_.assign(spares_.size(), {0, 0});
}

// Both locks must match exactly, so a key that ignores a lock needs an entry for each of its
// states. The group is not compared: a stroke may switch it.
bool KeyboardModel::Gives(const KeyMapEntry& e, const KeyboardState& state) const {
  return e.capsLock == state.capsLock && e.numLock == state.numLock;
}

bool KeyboardModel::Pressable(const KeyMapEntry& e, bool allowDead) const {
  if (e.dead && (!allowDead || map_.spaceKey == 0)) return false;
  if ((e.mods & KM_SHIFT) && map_.shiftKey == 0) return false;
  if ((e.mods & KM_LEVEL3) && map_.level3Key == 0) return false;
  return true;
}

const KeyMapEntry* KeyboardModel::FindEntry(char32_t c, const KeyboardState& state,
                                            bool allowDead) const {
  const auto found = byCharacter_.find(c);
  if (found == byCharacter_.end()) return nullptr;
  const KeyMapEntry* best = nullptr;
  // The main block of any group first; then the user's group, a plain key
  // before a dead one, the keys every keyboard has before those of some and
  // the keypad last, fewer level modifiers (none, Shift, level three,
  // both), the lower key.
  auto rank = [&](const KeyMapEntry& e) {
    // False sorts before true, so each flag names the worse case. Key and group come last to
    // settle ties, which keeps the choice independent of the order of the entries.
    return std::make_tuple(e.block != KeyBlock::kMain, e.group != state.group, e.dead, e.block,
                           std::popcount(e.mods), e.mods, e.key, e.group);
  };
  for (std::size_t i : found->second) {
    const KeyMapEntry& e = map_.entries[i];
    if (!Gives(e, state) || !Pressable(e, allowDead)) continue;
    if (best == nullptr || rank(e) < rank(*best)) best = &e;
  }
  return best;
}

// StrokeFor calls this after FindEntry failed with the same allowDead, so a pressable entry found
// here differs in at least one lock and an empty result means that no lock state helps.
std::string KeyboardModel::OtherLocks(char32_t c, const KeyboardState& state,
                                      bool allowDead) const {
  const auto found = byCharacter_.find(c);
  if (found == byCharacter_.end()) return std::string();
  // The fewest locks to change: one before both.
  const KeyMapEntry* best = nullptr;
  auto changes = [&](const KeyMapEntry& e) {
    // Counts the differing locks, 0 to 2. For a digit found only under Num Lock, with both locks
    // off, this is 1 and the text becomes "Num Lock is on".
    return (e.capsLock != state.capsLock) + (e.numLock != state.numLock);
  };
  for (std::size_t i : found->second) {
    const KeyMapEntry& e = map_.entries[i];
    if (!Pressable(e, allowDead)) continue;
    if (best == nullptr || changes(e) < changes(*best)) best = &e;
  }
  if (best == nullptr) return std::string();
  std::string locks;
  if (best->capsLock != state.capsLock) {
    locks = std::string("Caps Lock is ") + (best->capsLock ? "on" : "off");
  }
  if (best->numLock != state.numLock) {
    if (!locks.empty()) locks += " and ";
    locks += std::string("Num Lock is ") + (best->numLock ? "on" : "off");
  }
  return locks;
}

namespace {

// The two levels of pair `half` of a spare.
std::pair<char32_t, char32_t> PairOf(const SpareBinding& spare, unsigned half) {
  return half == 0 ? std::pair{spare.level1, spare.level2} : std::pair{spare.level3, spare.level4};
}

void SetPair(SpareBinding* spare, unsigned half, std::pair<char32_t, char32_t> pair) {
  if (half == 0) {
    spare->level1 = pair.first, spare->level2 = pair.second;
  } else {
    spare->level3 = pair.first, spare->level4 = pair.second;
  }
}

}  // namespace

Stroke KeyboardModel::SpareStroke(char32_t c, const KeyboardState& state) const {
  Stroke stroke;
  for (const SpareBinding& spare : spares_) {
    for (unsigned half = 0; half < 2; ++half) {
      const auto [first, second] = PairOf(spare, half);
      if (first == 0 || (first != c && second != c)) continue;
      const auto [small, capital] = caseForms_(first);
      // Both levels must match the case rule, because Caps Lock must not change the level of two
      // unrelated characters.
      const bool casePair = small != capital && small == first && capital == second;
      const bool upperLevel = c == second && c != first;
      stroke.kind = Stroke::kSpare;
      stroke.key = spare.key;
      stroke.group = state.group;
      // Caps Lock picks the capital of a case pair as Shift does, and both
      // together the small letter.
      const bool shift = casePair && state.capsLock ? !upperLevel : upperLevel;
      stroke.mods = (shift ? KM_SHIFT : 0) | (half == 1 ? KM_LEVEL3 : 0);
      return stroke;
    }
  }
  return stroke;
}

Stroke KeyboardModel::StrokeFor(char32_t c, const KeyboardState& state,
                                std::uint32_t preferredKey, unsigned preferredMods) const {
  Stroke stroke;
  // A preferred key that needs level three is ignored, and a dead or lock-mismatched entry does
  // not count either; the general search then decides.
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
  // Where spares are bound, dead keys are left out of this first search, so that a bound spare
  // wins over them; the search below lets them in.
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
    const std::string locks = OtherLocks(c, state, true);
    stroke.why = locks.empty() ? map_.name + " has no key for it"
                               : map_.name + " gives it only while " + locks;
  } else if (spares_.empty()) {
    stroke.why = map_.name + " has no key for it and the keymap has no spare keycode to bind it to";
  } else {
    stroke.why = map_.name + " has no key for it and no spare keycode is bound to it";
  }
  return stroke;
}

FramePlan KeyboardModel::PlanFrame(const std::u32string& text, const KeyboardState& state) {
  // Must advance before any marking: a last-use equal to frame_ reserves a pair for this frame.
  ++frame_;
  untypable_.clear();
  FramePlan plan;
  // What no key gives, in the order it first comes, as the units one spare
  // holds: a case pair, or up to two characters without case.
  std::vector<std::pair<char32_t, char32_t>> units;
  char32_t lone = 0;  // a character without case waiting for a partner
  // Besides answering, this marks the pair as needed now. The whole text passes through here
  // before any spare is chosen, so a binding needed by a late character is not given away to an
  // early one.
  auto bound = [&](char32_t c) {
    for (std::size_t i = 0; i < spares_.size(); ++i) {
      for (unsigned half = 0; half < pairsPerSpare_; ++half) {
        const auto [first, second] = PairOf(spares_[i], half);
        if (first != 0 && (first == c || second == c)) {
          lastUse_[i][half] = frame_;
          return true;
        }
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
      // Both forms are queued even if the text has one, so a later 'Q' after 'q' counts as
      // planned.
      units.emplace_back(small, capital);
    } else if (lone == 0) {
      lone = c;
    } else {
      units.emplace_back(lone, c);
      lone = 0;
    }
  }
  if (lone != 0) units.emplace_back(lone, 0);

  auto isCasePair = [&](std::pair<char32_t, char32_t> pair) {
    const auto [small, capital] = caseForms_(pair.first);
    return small != capital;
  };
  std::vector<std::size_t> changed;  // spares whose binding this frame changes
  for (const auto& unit : units) {
    // A free pair first, then the one unused longest; never one this frame
    // needs, and only beside a pair of the same kind.
    std::size_t chosen = spares_.size();
    unsigned chosenHalf = 0;
    // Ties keep the earlier candidate, so a spare's free second pair is filled before the next
    // spare is started.
    auto better = [&](std::size_t i, unsigned half) {
      if (chosen == spares_.size()) return true;
      const bool freeNew = PairOf(spares_[i], half).first == 0;
      const bool freeOld = PairOf(spares_[chosen], chosenHalf).first == 0;
      if (freeNew != freeOld) return freeNew;
      return lastUse_[i][half] < lastUse_[chosen][chosenHalf];
    };
    for (std::size_t i = 0; i < spares_.size(); ++i) {
      for (unsigned half = 0; half < pairsPerSpare_; ++half) {
        // Also true of pairs filled earlier in this loop, which keeps two units from landing on
        // the same one.
        if (lastUse_[i][half] == frame_) continue;  // this frame presses it
        // The second pair only beside a first; both of one kind.
        const auto other = PairOf(spares_[i], 1 - half);
        if (half == 1 && other.first == 0) continue;
        // With two spares and "qwe[]", q and w fill 300 and e takes 301; the brackets are refused
        // 301's second pair and end up untypable.
        if (pairsPerSpare_ == 2 && other.first != 0 && isCasePair(other) != isCasePair(unit)) {
          continue;
        }
        if (better(i, half)) {
          chosen = i;
          chosenHalf = half;
        }
      }
    }
    if (chosen == spares_.size()) {
      const std::string why =
          spares_.empty()
              ? map_.name + " has no key for it and the keymap has no spare keycode to bind it to"
              : map_.name + " has no key for it, and the scan has more such characters than " +
                    "the keymap has spare keycodes to bind them to at once (" +
                    std::to_string(spares_.size()) + " keycodes, " +
                    (pairsPerSpare_ == 2 ? "four" : "two") + " characters each)";
      untypable_[unit.first] = why;
      if (unit.second != 0) untypable_[unit.second] = why;
      continue;
    }
    SetPair(&spares_[chosen], chosenHalf, unit);
    lastUse_[chosen][chosenHalf] = frame_;
    if (std::find(changed.begin(), changed.end(), chosen) == changed.end()) {
      changed.push_back(chosen);
    }
  }
  // Copied only after all units are placed, so a spare that received two pairs is listed once,
  // with all its levels.
  for (std::size_t i : changed) plan.bind.push_back(spares_[i]);
  return plan;
}

// Replaces all levels but leaves the last-use frames alone; a key that is not a spare changes
// nothing.
void KeyboardModel::KeepBinding(const SpareBinding& binding) {
  for (std::size_t i = 0; i < spares_.size(); ++i) {
    if (spares_[i].key == binding.key) spares_[i] = binding;
  }
}

// Drops both pairs of the key, so StrokeFor stops offering it until a later plan binds it again.
void KeyboardModel::ForgetBinding(std::uint32_t key) {
  for (std::size_t i = 0; i < spares_.size(); ++i) {
    if (spares_[i].key == key) {
      spares_[i] = SpareBinding{key};
      lastUse_[i] = {0, 0};
    }
  }
}

}  // namespace keyferry

// The encoder is a shortest path over the states an encoder can be in
// between two input bytes: the code set in force (A, B or C) and whether the
// extended latch (two FNC4s) is on. Each edge writes symbol characters and
// costs their number:
//   - at one position: a code set change (1), the latch turned on or off (2);
//   - consuming bytes: a byte in the current set (1, plus 1 for a single
//     FNC4 when its high bit differs from the latch), a byte of the other of
//     A and B through Shift (2, plus the same FNC4), two digits in set C (1).
// Every cost is positive, so a few rounds of relaxation settle each
// position before its edges lead on. The inputs are a few hundred bytes.
#include "setup/codes/code128.h"

#include <array>
#include <cassert>
#include <climits>

namespace keyferry {
namespace {

// Bar and space widths of each symbol character value, from its first bar.
constexpr std::array<const char*, 107> kPatterns = {
    "212222", "222122", "222221", "121223", "121322", "131222", "122213", "122312", "132212",
    "221213", "221312", "231212", "112232", "122132", "122231", "113222", "123122", "123221",
    "223211", "221132", "221231", "213212", "223112", "312131", "311222", "321122", "321221",
    "312212", "322112", "322211", "212123", "212321", "232121", "111323", "131123", "131321",
    "112313", "132113", "132311", "211313", "231113", "231311", "112133", "112331", "132131",
    "113123", "113321", "133121", "313121", "211331", "231131", "213113", "213311", "213131",
    "311123", "311321", "331121", "312113", "312311", "332111", "314111", "221411", "431111",
    "111224", "111422", "121124", "121421", "141122", "141221", "112214", "112412", "122114",
    "122411", "142112", "142211", "241211", "221114", "413111", "241112", "134111", "111242",
    "121142", "121241", "114212", "124112", "124211", "411212", "421112", "421211", "212141",
    "214121", "412121", "111143", "111341", "131141", "114113", "114311", "411113", "411311",
    "113141", "114131", "311141", "411131", "211412", "211214", "211232", "2331112",
};

constexpr int kShift = 98;
constexpr int kCodeC = 99;

enum Set { kA = 0, kB = 1, kC = 2 };

// States: A and B each with the latch off and on; C only with it off.
constexpr int kStates = 5;
constexpr Set SetOf(int state) { return static_cast<Set>(state / 2); }
constexpr bool LatchOf(int state) { return state % 2 == 1; }
constexpr int StateOf(Set set, bool latch) { return set * 2 + (latch ? 1 : 0); }

// The value of a 7-bit character in set A or B, or -1 when the set lacks it.
int ValueIn(Set set, int c) {
  if (set == kA) return c < 32 ? c + 64 : c < 96 ? c - 32 : -1;
  return c >= 32 ? c - 32 : -1;
}

int Fnc4In(Set set) { return set == kA ? 101 : 100; }

// The character that changes to code set `to`; the same value in every set.
int SwitchTo(Set to) { return to == kA ? 101 : to == kB ? 100 : kCodeC; }

bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

enum class Step : std::uint8_t {
  kNone,
  kStart,    // the symbol begins in this state
  kSwitch,   // code set change at the same position
  kLatch,    // two FNC4s at the same position
  kByte,     // one byte in the current set
  kShifted,  // one byte of the other set through Shift
  kPair,     // two digits in set C
};

struct Node {
  int cost = INT_MAX;
  Step step = Step::kNone;
  int from = -1;  // the state before the step (same position, or where the bytes began)
};

// Emits the characters of one byte written in `set` under `latch`, with
// `viaShift` through Shift from the other of A and B.
void EmitByte(Set set, bool latch, unsigned char byte, bool viaShift, std::vector<int>* out) {
  const bool high = byte >= 0x80;
  const int c = byte & 0x7F;
  if (high != latch) out->push_back(Fnc4In(set));
  if (viaShift) {
    out->push_back(kShift);
    out->push_back(ValueIn(set == kA ? kB : kA, c));
  } else {
    out->push_back(ValueIn(set, c));
  }
}

}  // namespace

std::vector<int> Code128SymbolValues(std::string_view bytes) {
  const std::size_t n = bytes.size();
  std::vector<std::array<Node, kStates>> nodes(n + 1);
  for (Set s : {kA, kB, kC}) nodes[0][StateOf(s, false)] = {1, Step::kStart, -1};

  auto relax = [](Node* to, int cost, Step step, int from) {
    if (cost < to->cost) *to = {cost, step, from};
  };
  for (std::size_t i = 0; i <= n; ++i) {
    std::array<Node, kStates>& here = nodes[i];
    // Changes at this position: at most a set change, a latch change and
    // another set change are ever worth it, so three rounds settle it.
    for (int round = 0; round < 3; ++round) {
      for (int st = 0; st < kStates; ++st) {
        if (here[st].cost == INT_MAX) continue;
        const Set set = SetOf(st);
        const bool latch = LatchOf(st);
        for (Set to : {kA, kB, kC}) {
          if (to == set || (to == kC && latch)) continue;
          relax(&here[StateOf(to, latch)], here[st].cost + 1, Step::kSwitch, st);
        }
        if (set != kC) relax(&here[StateOf(set, !latch)], here[st].cost + 2, Step::kLatch, st);
      }
    }
    if (i == n) break;
    const unsigned char byte = static_cast<unsigned char>(bytes[i]);
    const bool high = byte >= 0x80;
    const int c = byte & 0x7F;
    for (int st = 0; st < kStates; ++st) {
      if (here[st].cost == INT_MAX) continue;
      const Set set = SetOf(st);
      if (set == kC) {
        if (i + 1 < n && IsDigit(byte) && IsDigit(static_cast<unsigned char>(bytes[i + 1]))) {
          relax(&nodes[i + 2][st], here[st].cost + 1, Step::kPair, st);
        }
        continue;
      }
      const int fnc4 = high != LatchOf(st) ? 1 : 0;
      if (ValueIn(set, c) >= 0) {
        relax(&nodes[i + 1][st], here[st].cost + 1 + fnc4, Step::kByte, st);
      } else {
        relax(&nodes[i + 1][st], here[st].cost + 2 + fnc4, Step::kShifted, st);
      }
    }
  }

  // Walk back from the cheapest end state, collecting the steps.
  struct Taken {
    std::size_t at;
    int state;
    Step step;
  };
  std::vector<Taken> path;
  int st = StateOf(kB, false);  // on a tie, and for no bytes at all
  for (int s = 0; s < kStates; ++s) {
    if (nodes[n][s].cost < nodes[n][st].cost) st = s;
  }
  std::size_t at = n;
  while (true) {
    const Node& node = nodes[at][st];
    assert(node.step != Step::kNone);
    path.push_back({at, st, node.step});
    if (node.step == Step::kStart) break;
    if (node.step == Step::kByte || node.step == Step::kShifted) at -= 1;
    if (node.step == Step::kPair) at -= 2;
    st = node.from;
  }

  std::vector<int> values;
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    const Set set = SetOf(it->state);
    const bool latch = LatchOf(it->state);
    switch (it->step) {
      case Step::kStart:
        values.push_back(set == kA ? kCode128StartA : set == kB ? kCode128StartB : kCode128StartC);
        break;
      case Step::kSwitch: values.push_back(SwitchTo(set)); break;
      case Step::kLatch:
        // The state after the step: the FNC4s belong to its set.
        values.push_back(Fnc4In(set));
        values.push_back(Fnc4In(set));
        break;
      case Step::kByte:
      case Step::kShifted:
        EmitByte(set, latch, static_cast<unsigned char>(bytes[it->at - 1]),
                 it->step == Step::kShifted, &values);
        break;
      case Step::kPair:
        values.push_back((bytes[it->at - 2] - '0') * 10 + (bytes[it->at - 1] - '0'));
        break;
      case Step::kNone: break;
    }
  }

  // The check character: the start's value plus each character's value
  // times its position, modulo 103.
  long sum = values.front();
  for (std::size_t k = 1; k < values.size(); ++k) sum += static_cast<long>(k) * values[k];
  values.push_back(static_cast<int>(sum % 103));
  values.push_back(kCode128Stop);
  return values;
}

std::vector<bool> Code128Modules(const std::vector<int>& values) {
  std::vector<bool> modules;
  modules.reserve(values.size() * kCode128CharacterModules + 2);
  for (int value : values) {
    assert(value >= 0 && value <= kCode128Stop);
    bool bar = true;
    for (const char* w = kPatterns[static_cast<std::size_t>(value)]; *w != '\0'; ++w) {
      modules.insert(modules.end(), static_cast<std::size_t>(*w - '0'), bar);
      bar = !bar;
    }
  }
  return modules;
}

}  // namespace keyferry

// Typing speed and fidelity of the x11 injector on a private Xvfb with the
// key sink focused, per keyboard layout (us, de and fr unless told), for the
// same 100,000 characters (letters, digits, every punctuation mark of the
// key table, space, tab; lines of 99 characters) typed by:
//   - the ceiling: a bare XTest loop that presses and releases the keycodes
//     (and Shift / AltGr) that give each character on the layout, resolved
//     before the clock starts, with no lookup and no round trip while it
//     types;
//   - the x11 injector in this process (TypeText on the whole text);
//   - KeyferryServer --injector x11, a scanner sending it one frame per
//     line and waiting for each receipt, as a real one does;
//   - `xdotool type --delay 0`.
// The time runs from the first key (or frame) until the sink has received
// the last line; the ceiling, the injector and the server run three times
// each, taking turns, and the best run of each is shown. The table reports
// characters per second and what arrived: received, and how many lines
// differ from what was typed (a lost, garbled or reordered character shows
// there); then the injector's and the server's rates as shares of the
// ceiling's. Nothing here asserts a speed.
//
//   x11_typing_bench [--characters N] [--layouts us,de,fr] [--display :N]
// Without --display it starts a private Xvfb; with one it types there, and
// sets that display's layout to each one named in turn.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/bench_support.h"
#include "server/key_injector.h"
#include "server/key_injector_backends.h"
#include "server/key_typing.h"
#include "server/scan_frame.h"
#include "tests/x11_session.h"

namespace keyferry {
namespace {

using Clock = std::chrono::steady_clock;
using testing::ChildProcess;

constexpr std::size_t kLineLength = 99;
constexpr int kRounds = 3;

// `count` characters as lines of kLineLength, each ended by '\n' (counted).
std::vector<std::string> MakeLines(std::size_t count) {
  const std::string alphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
      "!\"#$%&()*+,-./:;<=>?@[\\]^_`{|}~ \t";
  std::mt19937 random(7757);  // the same text in every run
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::vector<std::string> lines;
  for (std::size_t left = count; left > 0;) {
    const std::size_t length = std::min(kLineLength, left - 1);
    std::string line;
    for (std::size_t i = 0; i < length; ++i) line += alphabet[pick(random)];
    lines.push_back(line);
    left -= length + 1;
  }
  return lines;
}

struct Outcome {
  double seconds = 0;
  std::size_t received_characters = 0;  // line ends included
  std::size_t received_lines = 0;
  std::size_t differing_lines = 0;
  bool timed_out = false;

  double CharactersPerSecond() const {
    return seconds > 0 ? received_characters / seconds : 0.0;
  }
};

// Runs `type` (which returns once it has sent or handed off every key) and
// collects the sink's lines meanwhile, until all expected lines came or the
// sink stayed silent for long.
template <typename TypeFunction>
Outcome Measure(ChildProcess& sink, const std::vector<std::string>& lines, TypeFunction type) {
  Outcome outcome;
  std::vector<std::string> received;
  const Clock::time_point start = Clock::now();
  Clock::time_point last_line = start;
  // The reader runs beside the typist, so that the sink never blocks on a
  // full pipe while keys are still coming.
  std::thread reader([&] {
    std::string line;
    while (received.size() < lines.size()) {
      if (!sink.ReadLine(&line, std::chrono::seconds(30))) {
        outcome.timed_out = true;
        break;
      }
      received.push_back(line);
      last_line = Clock::now();
    }
  });
  type();
  reader.join();
  outcome.seconds = std::chrono::duration<double>(last_line - start).count();
  outcome.received_lines = received.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i < received.size()) outcome.received_characters += received[i].size() + 1;
    if (i >= received.size() || received[i] != lines[i]) ++outcome.differing_lines;
  }
  return outcome;
}

void Report(const std::string& typist, std::size_t characters, std::size_t line_count,
            const Outcome& o) {
  std::printf("%-26s %10zu %10zu %8zu/%zu %9.2f %12.0f%s\n", typist.c_str(), characters,
              o.received_characters, o.differing_lines, line_count, o.seconds,
              o.CharactersPerSecond(), o.timed_out ? "  (sink went silent: lines missing)" : "");
}

// One XTest event of the ceiling's run.
struct FakeKey {
  KeyCode keycode;
  bool press;
};

// The key events that type `text` on the display's current layout (group 1,
// no lock on): for each character the first key that gives it with no
// modifier, Shift, AltGr, or Shift+AltGr, with those modifiers around it; a
// character the layout lacks (`^` where it is a dead key) gets a keycode
// without symbols bound to it here, listed in *bound for the caller to
// empty again. False when the spare keycodes run out.
bool PlanBareKeys(Display* display, const std::string& text, std::vector<FakeKey>* keys,
                  std::vector<KeyCode>* bound) {
  XkbDescPtr keymap = XkbGetMap(display, XkbKeyTypesMask | XkbKeySymsMask | XkbModifierMapMask,
                                XkbUseCoreKbd);
  if (keymap == nullptr) return false;
  const KeyCode shift = XKeysymToKeycode(display, XK_Shift_L);
  KeyCode level3 = 0;
  unsigned level3_mask = 0;
  std::vector<KeyCode> spare;
  for (int kc = keymap->max_key_code; kc >= keymap->min_key_code; --kc) {
    if (XkbKeyNumSyms(keymap, kc) == 0) {
      spare.push_back(static_cast<KeyCode>(kc));
    } else if (XkbKeySymEntry(keymap, kc, 0, 0) == XK_ISO_Level3_Shift &&
               keymap->map->modmap[kc] != 0) {
      level3 = static_cast<KeyCode>(kc);
      level3_mask = keymap->map->modmap[kc];
    }
  }
  std::map<char, std::vector<FakeKey>> by_character;
  bool planned = true;
  for (char c : text) {
    if (by_character.count(c) != 0) continue;
    KeySym wanted = c == '\r' ? XK_Return : c == '\t' ? XK_Tab : static_cast<KeySym>(c);
    std::vector<FakeKey> events;
    for (unsigned mods : {0u, unsigned{ShiftMask}, level3_mask, ShiftMask | level3_mask}) {
      if ((mods & level3_mask) != 0 && level3 == 0) continue;
      for (int kc = keymap->min_key_code; kc <= keymap->max_key_code && events.empty(); ++kc) {
        KeySym keysym = NoSymbol;
        unsigned consumed = 0;
        XkbTranslateKeyCode(keymap, static_cast<KeyCode>(kc), mods, &consumed, &keysym);
        if (keysym != wanted) continue;
        if (mods & ShiftMask) events.push_back({shift, true});
        if (mods & level3_mask) events.push_back({level3, true});
        events.push_back({static_cast<KeyCode>(kc), true});
        events.push_back({static_cast<KeyCode>(kc), false});
        if (mods & level3_mask) events.push_back({level3, false});
        if (mods & ShiftMask) events.push_back({shift, false});
      }
      if (!events.empty()) break;
    }
    if (events.empty() && !spare.empty()) {
      const KeyCode kc = spare.back();
      spare.pop_back();
      XChangeKeyboardMapping(display, kc, 1, &wanted, 1);
      bound->push_back(kc);
      events = {{kc, true}, {kc, false}};
    }
    if (events.empty()) {
      planned = false;
      break;
    }
    by_character[c] = events;
  }
  XkbFreeKeyboard(keymap, 0, True);
  XSync(display, False);
  if (!planned) return false;
  for (char c : text) {
    const std::vector<FakeKey>& events = by_character[c];
    keys->insert(keys->end(), events.begin(), events.end());
  }
  return true;
}

// KeyferryServer typing on `display`, started afresh for each run so that
// it binds spare keycodes only while it runs (it empties them at its end).
std::unique_ptr<bench::ServerProcess> StartServerOn(const std::string& display,
                                                    std::string* error) {
  setenv("DISPLAY", display.c_str(), 1);
  const char* program = std::getenv("KF_BENCH_SERVER");
  return bench::ServerProcess::StartKeyferry(
      program != nullptr ? program : bench::DefaultServerProgram(), error, {"--injector", "x11"});
}

// Sends each line as one frame and waits for its receipt. False when the
// server does not answer a frame.
bool SendLinesAsScans(const bench::ServerProcess& server, const std::vector<std::string>& lines) {
  bench::ConnectReport connection =
      bench::OpenConnections(server, 1, 1, std::chrono::milliseconds(5000));
  if (connection.sockets.size() != 1) return false;
  const int s = connection.sockets[0];
  timeval timeout{30, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  bool answered = true;
  for (const std::string& line : lines) {
    const std::vector<std::uint8_t> frame = EncodeScanFrame(line + "\r");
    char receipt = 0;
    if (send(s, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size()) ||
        recv(s, &receipt, 1, 0) != 1 || receipt != static_cast<char>(kAckByte)) {
      answered = false;
      break;
    }
  }
  bench::CloseAll(&connection.sockets);
  return answered;
}

int RunLayout(const std::string& display, const std::string& layout,
              const std::vector<std::string>& lines, std::size_t characters) {
  std::string error;
  if (!testing::SetKeyboardLayout(display, layout, &error)) {
    std::fprintf(stderr, "x11_typing_bench: %s\n", error.c_str());
    return 1;
  }
  // A sink started after the layout change reads the new keymap from the start.
  std::unique_ptr<ChildProcess> sink = testing::StartKeySink(KF_KEY_SINK, display, &error);
  if (sink == nullptr) {
    std::fprintf(stderr, "x11_typing_bench: %s\n", error.c_str());
    return 1;
  }
  std::string scan_text;
  for (const std::string& line : lines) scan_text += line + "\r";

  std::printf("\nlayout %s: %zu characters in %zu lines\n", layout.c_str(), characters,
              lines.size());
  std::printf("%-26s %10s %10s %10s %9s %12s\n", "typist", "typed", "received", "bad lines",
              "seconds", "chars/s");

  // The ceiling and the injector take turns, kRounds times each; the best
  // run of each counts (the machine's other work only slows a run down),
  // and a line that came out wrong in any run counts against it.
  Outcome ceiling, ours, by_server;
  std::size_t ceiling_bad = 0, ours_bad = 0, server_bad = 0;
  bool server_unanswered = false;
  bool planned = true;
  for (int round = 0; round < kRounds; ++round) {
    Display* bare = XOpenDisplay(display.c_str());
    if (bare == nullptr) return 1;
    std::vector<FakeKey> keys;
    std::vector<KeyCode> bound;
    planned = PlanBareKeys(bare, scan_text, &keys, &bound);
    if (planned) {
      const Outcome run = Measure(*sink, lines, [&] {
        for (const FakeKey& key : keys) {
          XTestFakeKeyEvent(bare, key.keycode, key.press ? True : False, CurrentTime);
        }
        XSync(bare, False);
      });
      ceiling_bad += run.differing_lines;
      if (run.CharactersPerSecond() > ceiling.CharactersPerSecond()) ceiling = run;
    }
    // The injector finds the keycodes free again.
    for (KeyCode kc : bound) {
      KeySym none = NoSymbol;
      XChangeKeyboardMapping(bare, kc, 1, &none, 1);
    }
    XCloseDisplay(bare);

    std::unique_ptr<KeyInjector> injector = OpenX11Injector(display.c_str(), &error);
    if (injector == nullptr) {
      std::fprintf(stderr, "x11_typing_bench: %s\n", error.c_str());
      return 1;
    }
    const Outcome run = Measure(*sink, lines, [&] {
      TypeText(*injector, reinterpret_cast<const std::uint8_t*>(scan_text.data()),
               scan_text.size());
    });
    ours_bad += run.differing_lines;
    if (run.CharactersPerSecond() > ours.CharactersPerSecond()) ours = run;
    injector.reset();

    std::unique_ptr<bench::ServerProcess> server = StartServerOn(display, &error);
    if (server == nullptr) {
      std::fprintf(stderr, "x11_typing_bench: %s\n", error.c_str());
      return 1;
    }
    bool answered = true;
    const Outcome served =
        Measure(*sink, lines, [&] { answered = SendLinesAsScans(*server, lines); });
    if (!answered) server_unanswered = true;
    server_bad += served.differing_lines;
    if (served.CharactersPerSecond() > by_server.CharactersPerSecond()) by_server = served;
    server->StopWithSignal(SIGTERM, std::chrono::seconds(5));
  }
  if (planned) {
    Report("bare XTest loop (ceiling)", characters, lines.size(), ceiling);
  } else {
    std::printf("%-26s (the layout lacks more characters than it has spare keycodes)\n",
                "bare XTest loop (ceiling)");
  }
  Report("x11 injector", characters, lines.size(), ours);
  Report("KeyferryServer over TCP", characters, lines.size(), by_server);
  if (server_unanswered) std::printf("(the server left a frame without its receipt)\n");

  if (testing::IsOnPath("xdotool")) {
    char path[] = "/tmp/kf-x11-bench-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return 1;
    close(fd);
    {
      std::ofstream file(path);
      // xdotool types '\n' as the Linefeed keysym; '\r' is Return.
      file << scan_text;
    }
    Report("xdotool type --delay 0", characters, lines.size(), Measure(*sink, lines, [&] {
             std::unique_ptr<ChildProcess> xdotool = ChildProcess::Start(
                 {"xdotool", "type", "--delay", "0", "--file", path}, {"DISPLAY=" + display},
                 false, &error);
             int status = 0;
             if (xdotool != nullptr) xdotool->WaitFor(std::chrono::minutes(10), &status);
           }));
    std::remove(path);
  } else {
    std::printf("%-26s (not installed)\n", "xdotool type");
  }
  std::printf(
      "lines that differed, summed over the %d runs: injector %zu, server %zu, ceiling %zu\n",
      kRounds, ours_bad, server_bad, ceiling_bad);
  if (!planned) return 0;
  auto share = [&ceiling](const Outcome& o) {
    return ceiling.CharactersPerSecond() > 0
               ? o.CharactersPerSecond() / ceiling.CharactersPerSecond()
               : 0.0;
  };
  auto verdict = [&](const char* typist, const Outcome& o, std::size_t bad) {
    std::printf("%s / ceiling on %s: %.3f (goal 0.85: %s); lost or reordered: %s\n", typist,
                layout.c_str(), share(o), share(o) >= 0.85 ? "met" : "missed",
                bad == 0 && !o.timed_out ? "none" : "some lines differ");
  };
  verdict("x11 injector", ours, ours_bad);
  verdict("KeyferryServer", by_server, server_bad);
  return 0;
}

int Run(std::size_t characters, const std::vector<std::string>& layouts, std::string display) {
  std::unique_ptr<testing::Xvfb> xvfb;
  if (display.empty()) {
    if (!testing::IsOnPath("Xvfb")) {
      std::fprintf(stderr, "x11_typing_bench: Xvfb is not installed\n");
      return 1;
    }
    std::string error;
    xvfb = testing::Xvfb::Start(&error);
    if (xvfb == nullptr) {
      std::fprintf(stderr, "x11_typing_bench: %s\n", error.c_str());
      return 1;
    }
    display = xvfb->display();
  }
  std::printf("x11 typing on %s\n", display.c_str());
  const std::vector<std::string> lines = MakeLines(characters);
  int status = 0;
  for (const std::string& layout : layouts) {
    status |= RunLayout(display, layout, lines, characters);
  }
  return status;
}

std::vector<std::string> SplitCommas(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

}  // namespace
}  // namespace keyferry

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  keyferry::bench::Flags flags(argc, argv,
                               "typing speed and fidelity of the x11 injector and the server");
  const long characters =
      flags.Int("characters", 100000, "characters typed per run (lines of 99 and their ends)");
  const std::string layouts =
      flags.String("layouts", "us,de,fr", "keyboard layouts to type on, one after another");
  const std::string display =
      flags.String("display", "", "X display to type on; empty: a private Xvfb");
  flags.Finish();
  return keyferry::Run(characters < 2 ? 2 : static_cast<std::size_t>(characters),
                       keyferry::SplitCommas(layouts), display);
}

// Typing speed and fidelity of the x11 injector beside `xdotool type
// --delay 0`, on a private Xvfb with the key sink focused. Both type the
// same 100,000 characters (letters, digits, every punctuation mark of the
// key table, space, tab; lines of 99 characters); the time runs from the
// first key until the sink has received the last line. The table reports
// characters per second and what arrived: received, and how many lines
// differ from what was typed (a lost, garbled or reordered character shows
// there). Nothing here asserts a speed.
//
//   x11_typing_bench [CHARACTERS]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "server/key_injector.h"
#include "server/key_injector_backends.h"
#include "server/key_typing.h"
#include "tests/x11_session.h"

namespace keyferry {
namespace {

using Clock = std::chrono::steady_clock;
using testing::ChildProcess;

constexpr std::size_t kLineLength = 99;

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

void Report(const char* typist, std::size_t characters, std::size_t line_count,
            const Outcome& o) {
  std::printf("%-22s %10zu %10zu %8zu/%zu %9.2f %12.0f%s\n", typist, characters,
              o.received_characters, o.differing_lines, line_count, o.seconds,
              o.seconds > 0 ? o.received_characters / o.seconds : 0.0,
              o.timed_out ? "  (sink went silent: lines missing)" : "");
}

int Run(std::size_t characters) {
  if (!testing::IsOnPath("Xvfb")) {
    std::fprintf(stderr, "x11_typing_bench: Xvfb is not installed\n");
    return 1;
  }
  std::string error;
  std::unique_ptr<testing::Xvfb> xvfb = testing::Xvfb::Start(&error);
  if (xvfb == nullptr) {
    std::fprintf(stderr, "x11_typing_bench: %s\n", error.c_str());
    return 1;
  }
  std::unique_ptr<ChildProcess> sink = testing::StartKeySink(KF_KEY_SINK, xvfb->display(), &error);
  if (sink == nullptr) {
    std::fprintf(stderr, "x11_typing_bench: %s\n", error.c_str());
    return 1;
  }
  const std::vector<std::string> lines = MakeLines(characters);

  std::printf("%s, %zu characters in %zu lines\n", xvfb->display().c_str(), characters,
              lines.size());
  std::printf("%-22s %10s %10s %10s %9s %12s\n", "typist", "typed", "received", "bad lines",
              "seconds", "chars/s");

  std::unique_ptr<KeyInjector> injector = OpenX11Injector(xvfb->display().c_str(), &error);
  if (injector == nullptr) {
    std::fprintf(stderr, "x11_typing_bench: %s\n", error.c_str());
    return 1;
  }
  std::string scan_text;
  for (const std::string& line : lines) scan_text += line + "\r";
  Report("x11 injector", characters, lines.size(), Measure(*sink, lines, [&] {
           TypeText(*injector, reinterpret_cast<const std::uint8_t*>(scan_text.data()),
                    scan_text.size());
         }));
  injector.reset();

  if (!testing::IsOnPath("xdotool")) {
    std::printf("%-22s (not installed)\n", "xdotool type");
    return 0;
  }
  char path[] = "/tmp/kf-x11-bench-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return 1;
  {
    std::ofstream file(path);
    // xdotool types '\n' as the Linefeed keysym; '\r' is Return.
    for (const std::string& line : lines) file << line << '\r';
  }
  Report("xdotool type --delay 0", characters, lines.size(), Measure(*sink, lines, [&] {
           std::unique_ptr<ChildProcess> xdotool = ChildProcess::Start(
               {"xdotool", "type", "--delay", "0", "--file", path},
               {"DISPLAY=" + xvfb->display()}, false, &error);
           int status = 0;
           if (xdotool != nullptr) xdotool->WaitFor(std::chrono::minutes(10), &status);
         }));
  std::remove(path);
  return 0;
}

}  // namespace
}  // namespace keyferry

int main(int argc, char** argv) {
  const std::size_t characters = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  return keyferry::Run(characters < 2 ? 2 : characters);
}

// A KeyInjector for tests: remembers every key event as a line of text and
// answers ReadModifierState with a state the test sets.
//
//   RecordingInjector keys;
//   keys.state.capsLockOn = true;
//   TypeText(keys, ...);
//   EXPECT_EQ(keys.Events(), "down 0x10 extended, down 0x41, up 0x41, up 0x10 extended");
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "server/key_injector.h"

namespace keyferry {

class RecordingInjector : public KeyInjector {
 public:
  // What ReadModifierState returns; the test may change it at any time.
  ModifierState state;
  // One line per SendKeyEvent: "down 0x41", "up 0x10 extended".
  std::vector<std::string> events;
  int modifier_reads = 0;
  // For each Flush call, how many events had been recorded by then.
  std::vector<std::size_t> flushes;

  ModifierState ReadModifierState() override {
    ++modifier_reads;
    return state;
  }

  // Characters for which SendKeyEvent plays a layout that lacks them.
  std::string untypable;
  // The characters of the (non-modifier) key presses, in order.
  std::string characters;

  bool SendKeyEvent(std::uint16_t vk, bool keyUp, bool extended, char character) override {
    if (character != 0 && untypable.find(character) != std::string::npos) return false;
    if (!keyUp && character != 0) characters += character;
    char line[32];
    std::snprintf(line, sizeof line, "%s 0x%02x%s", keyUp ? "up" : "down",
                  static_cast<unsigned>(vk), extended ? " extended" : "");
    events.push_back(line);
    return true;
  }

  // Characters beyond the key table that TypeCharacter plays a layout
  // without; the others are recorded as "char U+00F6".
  std::u32string untypableCharacters;
  bool TypeCharacter(char32_t character) override {
    if (untypableCharacters.find(character) != std::u32string::npos) return false;
    char line[32];
    std::snprintf(line, sizeof line, "char U+%04X", static_cast<unsigned>(character));
    events.push_back(line);
    return true;
  }

  // How many frames BeginFrame and EndFrame framed, and the characters the
  // last BeginFrame was given.
  int frames_begun = 0;
  int frames_ended = 0;
  std::u32string frame_characters;
  void BeginFrame(const std::u32string& characters) override {
    ++frames_begun;
    frame_characters = characters;
  }
  void EndFrame() override { ++frames_ended; }

  void Flush() override { flushes.push_back(events.size()); }

  // What Failure reports; the test sets it to play a lost keyboard.
  std::string failure;
  std::string Failure() const override { return failure; }
  // What FrameInDoubt reports after every frame; the test sets it to play a
  // keyboard that changed while a frame was typed.
  std::string doubt;
  std::string FrameInDoubt() override { return doubt; }

  // The events joined with ", ", for comparing against one expected string.
  std::string Events() const {
    std::string joined;
    for (const std::string& e : events) {
      if (!joined.empty()) joined += ", ";
      joined += e;
    }
    return joined;
  }
};

}  // namespace keyferry

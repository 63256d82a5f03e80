// The injector port: the keyboard operations the typing logic needs,
// "press or release this Windows virtual key", "what is the modifier
// state", "type this character the key table has no key for", and the
// frame's beginning and end. The typing logic (key_typing.h) decides the
// events of the key table; the backends that know the layout in force plan
// each character's key with the keyboard model (keyboard_model.h) and press
// it. Backends, one file each:
//   key_injector_uinput.cpp  a virtual keyboard through /dev/uinput
//   key_injector_x11.cpp     XTest events on an X display
//   key_injector_log.cpp     every event as a line of text
//   key_injector_win32.cpp   keybd_event on Windows (which also chooses there)
// and key_injector_linux.cpp chooses one by name on Linux ("auto" picks).
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace keyferry {

struct ModifierState {
  bool capsLockOn = false;
  bool shiftDown = false;
  bool ctrlDown = false;
  bool altDown = false;
  bool superDown = false;
};

// Windows virtual-key codes the typing logic sends besides the table's keys.
inline constexpr std::uint16_t VK_SHIFT_KEY = 0x10;
inline constexpr std::uint16_t VK_CONTROL_KEY = 0x11;
inline constexpr std::uint16_t VK_MENU_KEY = 0x12;
inline constexpr std::uint16_t VK_LWIN_KEY = 0x5B;

// Used by one thread at a time (the server's window thread).
class KeyInjector {
 public:
  virtual ~KeyInjector() = default;

  // The role of GetKeyState for VK_CAPITAL, VK_SHIFT, VK_CONTROL, VK_MENU
  // and the Windows keys.
  virtual ModifierState ReadModifierState() = 0;

  // The role of keybd_event(vk, 0, flags, 0): one press (keyUp false) or
  // release of a virtual key; `extended` is KEYEVENTF_EXTENDEDKEY.
  //
  // `character` is what the typing logic means this key to give together
  // with the modifiers it has pressed around it ('@' for the key 2 under
  // Shift), 0 for a modifier key. On a US layout the virtual key gives it; on
  // another layout a backend that knows the layout in force presses what
  // gives `character` there instead (other keys, other modifiers, released
  // again before it returns from the key's release), so that the focused
  // window shows exactly the scanned character.
  //
  // Returns false when nothing was pressed because the layout in force
  // cannot give `character` at all; the matching release then sends nothing
  // either, and WhyNotTyped says why. A modifier press never fails.
  virtual bool SendKeyEvent(std::uint16_t vk, bool keyUp, bool extended, char character) = 0;

  // After SendKeyEvent or TypeCharacter returned false for `character`: why
  // it could not be typed, for the user ("the keyboard layout has no key
  // for it").
  virtual std::string WhyNotTyped(char32_t /*character*/) const {
    return "the keyboard layout in force has no key for it";
  }

  // Called before the first key of a frame with every character TypeText
  // will type in it (Unicode), and after its last key. Between the two the
  // backend may keep what it prepared for the frame: keys bound for its
  // characters, the group it typed in. BeginFrame releases the modifiers
  // the user holds where the backend itself can see and release them (x11),
  // so that ReadModifierState then shows them released; EndFrame presses
  // them again and restores the group.
  virtual void BeginFrame(const std::u32string& /*characters*/) {}
  virtual void EndFrame() {}

  // Types one character the key table has no key for (a character of a
  // UTF-8 scan beyond ASCII), down and up. False when the backend cannot
  // give it; WhyNotTyped then says why.
  virtual bool TypeCharacter(char32_t /*character*/) { return false; }

  // Pushes out what the backend has buffered, in order. Called after each
  // frame, and after each character when a key delay is set.
  virtual void Flush() {}

  // After a frame's Flush: why the frame's keys may have given other
  // characters than the backend meant, empty when they cannot have. The x11
  // backend starts a frame while the X server still works through the one
  // before, from the state that one started from; when the user changed the
  // state or the layout meanwhile, it says so here. The server then sends
  // no receipt, so that the scanner sends the scan again.
  virtual std::string FrameInDoubt() { return std::string(); }

  // Empty while keys can be pressed. Once the backend has lost its way to
  // the keyboard for good (the X display went away, the virtual keyboard
  // was removed), what happened, for the user: scans would be lost.
  virtual std::string Failure() const { return std::string(); }
};

// What the command line says about the keyboard, for the backends that
// need it.
struct KeyboardChoice {
  // --layout LAYOUT[:VARIANT]: the layout a backend that cannot ask the
  // desktop (uinput) types for; empty: the system's keyboard configuration.
  std::string layout;
  std::string variant;
  // With --verbose: where a backend says once, when it opens, which layout
  // it types for. Not owned; may be null.
  std::FILE* notes = nullptr;
};

// Opens the backend `name`: "auto", "uinput", "x11" or "log". On failure
// returns null with *error saying what went wrong and what to do.
std::unique_ptr<KeyInjector> CreateKeyInjector(const std::string& name,
                                               const KeyboardChoice& keyboard, std::string* error);
inline std::unique_ptr<KeyInjector> CreateKeyInjector(const std::string& name, std::string* error) {
  return CreateKeyInjector(name, KeyboardChoice(), error);
}

}  // namespace keyferry

// The factories of the key injector backends, one per file; the choosers
// (key_injector_linux.cpp, and CreateKeyInjector in key_injector_win32.cpp)
// and the tests of each backend call them.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/key_injector.h"
#include "server/xkb_layout.h"

namespace keyferry {

// Writes each event as one line on `out` ("down 0x41", "up 0x10 extended")
// and flushes `out` in Flush(). Reports every modifier released and Caps
// Lock off. Does not own `out`, which must outlive the injector.
std::unique_ptr<KeyInjector> CreateLogInjector(std::FILE* out);

// A virtual keyboard created through /dev/uinput (or `path`), kept for the
// injector's life and destroyed with it; it types for the keyboard layout
// `layout` (compiled first: its keys are the ones the device declares).
// Caps Lock and Num Lock are the LED state the system sends to this device;
// the keys the user holds on other keyboards are not seen (none count as
// held). On failure
// returns null with *error saying what went wrong and how to get keyboard
// access, or that the layout does not compile and how to name another (then
// with *layoutFailed set, when given).
std::unique_ptr<KeyInjector> OpenUinputInjector(const KeyboardLayoutName& layout,
                                                std::string* error, bool* layoutFailed = nullptr);
std::unique_ptr<KeyInjector> OpenUinputInjector(const char* path, const KeyboardLayoutName& layout,
                                                std::string* error, bool* layoutFailed = nullptr);

// What a user does to get write access to /dev/uinput (after ". "), as
// the system stands: with Keyferry's udev rule installed (by the package,
// or by hand), only the group and the module are left to do; without it,
// the rule is to be copied first. The rule is looked for in each of
// `ruleDirs` (the default: udev's own rule directories).
std::string UinputAccessHelp(const std::vector<std::string>& ruleDirs = {"/etc/udev/rules.d",
                                                                         "/usr/lib/udev/rules.d",
                                                                         "/lib/udev/rules.d"});

// Where ReadModifierState of the uinput backend gets its answer.
using ModifierStateSource = std::function<ModifierState()>;

// The uinput backend over `fd`, which it takes and closes (at once when it
// fails). The device must be set up and created already, or `fd` is
// anything else that takes the struct input_event stream (tests pass a
// pipe); no ioctl is made on it. `state` answers ReadModifierState (and
// Num Lock counts as off); without it, Caps Lock and Num Lock are read from
// the EV_LED events that come in on `fd` (a socket pair in tests). Keys
// are pressed for `layout`. Null, with *error, when the layout does not
// compile.
std::unique_ptr<KeyInjector> CreateUinputInjector(int fd, ModifierStateSource state,
                                                  const KeyboardLayoutName& layout,
                                                  std::string* error);

// The keys the uinput backend's device declares for `layout`, in ascending
// order; empty when the layout does not compile.
std::vector<std::uint16_t> UinputDeviceKeys(const KeyboardLayoutName& layout);

// XTest events on the X display `display` (null: $DISPLAY), with the
// modifier state read through XKB. On failure returns null with *error
// saying what went wrong.
std::unique_ptr<KeyInjector> OpenX11Injector(const char* display, std::string* error);

// Windows: keybd_event (and SendInput for what the focused window's layout
// has no key for), the modifier state from GetKeyState. Always succeeds.
std::unique_ptr<KeyInjector> CreateWin32KeyInjector();

}  // namespace keyferry

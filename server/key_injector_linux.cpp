// Chooses the Linux key injector backend by name.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "server/key_injector.h"
#include "server/key_injector_backends.h"

namespace keyferry {

namespace {

// The uinput backend for the layout the choice rule finds, saying which one
// on `keyboard.notes`.
std::unique_ptr<KeyInjector> OpenUinput(const KeyboardChoice& keyboard, std::string* error,
                                        bool* layoutFailed = nullptr) {
  // The layout matters only once /dev/uinput opens; choosing it may ask
  // localectl, which a machine without uinput access is spared (the open
  // then fails before the layout is looked at).
  KeyboardLayoutName layout{"us", "", "", "", "the default"};
  if (access("/dev/uinput", W_OK) == 0) {
    layout = ChooseKeyboardLayout(SystemKeyboardConfig(keyboard.layout, keyboard.variant));
  }
  std::unique_ptr<KeyInjector> injector = OpenUinputInjector(layout, error, layoutFailed);
  if (injector && keyboard.notes != nullptr) {
    std::fprintf(keyboard.notes, "KeyferryServer: typing for keyboard layout %s (%s)\n",
                 layout.Name().c_str(), layout.source.c_str());
    std::fflush(keyboard.notes);
  }
  return injector;
}

}  // namespace

std::unique_ptr<KeyInjector> CreateKeyInjector(const std::string& name,
                                               const KeyboardChoice& keyboard, std::string* error) {
  if (name == "log") return CreateLogInjector(stdout);
  if (name == "uinput") return OpenUinput(keyboard, error);
  if (name == "x11") return OpenX11Injector(nullptr, error);
  if (name == "auto") {
    // uinput first: it works in any session, Wayland included; X11 only
    // reaches the windows of one X display. A layout that does not compile
    // is the user's to correct, not a reason to try X11.
    std::string uinput_error;
    bool layoutFailed = false;
    if (auto injector = OpenUinput(keyboard, &uinput_error, &layoutFailed)) return injector;
    if (layoutFailed) {
      *error = uinput_error;
      return nullptr;
    }
    std::string x11_error;
    if (auto injector = OpenX11Injector(nullptr, &x11_error)) return injector;
    *error = "no way to type keys was found.\nuinput: " + uinput_error + "\nx11: " + x11_error +
             "\nTo see what would be typed without typing it, use --injector log";
    return nullptr;
  }
  *error = "unknown injector '" + name + "': choose auto, uinput, x11 or log";
  return nullptr;
}

}  // namespace keyferry

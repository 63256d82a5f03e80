// Chooses the Linux key injector backend by name.
#include <cstdio>
#include <memory>
#include <string>

#include "server/key_injector.h"
#include "server/key_injector_backends.h"

namespace keyferry {

std::unique_ptr<KeyInjector> CreateKeyInjector(const std::string& name, std::string* error) {
  if (name == "log") return CreateLogInjector(stdout);
  if (name == "uinput") return OpenUinputInjector(error);
  if (name == "x11") return OpenX11Injector(nullptr, error);
  if (name == "auto") {
    // uinput first: it works in any session, Wayland included; X11 only
    // reaches the windows of one X display.
    std::string uinput_error;
    if (auto injector = OpenUinputInjector(&uinput_error)) return injector;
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

// The keyboard options on Windows: keys are pressed with keybd_event for the
// layout of the window in focus, which the server asks for each key, so
// there is no layout to name.
#include "server/server_options.h"

namespace keyferry {

const KeyboardOptions& PlatformKeyboardOptions() {
  static const KeyboardOptions options{
      {"auto", "log"},
      "--layout is no option on Windows: keys are typed for the keyboard layout of the window "
      "in focus",
      R"(  --injector NAME   how keys are pressed: auto (default) or log
                      auto    key presses, for the keyboard layout of the
                              window in focus
                      log     print every key event on standard output
)",
      R"(  --verbose         print the status of every frame on standard error
)"};
  return options;
}

}  // namespace keyferry

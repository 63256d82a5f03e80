// The keyboard options on Linux: three ways to press keys, and the layout
// for the one that cannot ask the desktop.
#include "server/server_options.h"

namespace keyferry {

// The injector names are more than help text: ParseServerOptions accepts exactly these, lists them
// in this order in its error, and compares "x11" and "log" literally when a layout is given.
// Renaming one means changing that check too.
const KeyboardOptions& PlatformKeyboardOptions() {
  // Built on the first call and kept until the program ends, so callers may hold references into
  // it. The empty second field is what lets --layout through.
  static const KeyboardOptions options{
      {"auto", "uinput", "x11", "log"},
      "",
      R"(  --injector NAME   how keys are pressed: auto (default), uinput, x11 or log
                      uinput  a virtual keyboard (X11, Wayland and consoles);
                              needs write access to /dev/uinput
                      x11     XTest events on $DISPLAY
                      log     print every key event on standard output
                      auto    uinput if /dev/uinput opens, else x11
  --layout LAYOUT[:VARIANT]
                    the keyboard layout of your desktop, e.g. de or
                    de:nodeadkeys, for the uinput injector, which cannot ask
                    the desktop for it. Default: XKB_DEFAULT_LAYOUT (and
                    XKB_DEFAULT_VARIANT), else XKBLAYOUT (and XKBVARIANT) in
                    /etc/default/keyboard, else localectl's X11 layout, else
                    us; of a list like "us,ru" the first. --verbose shows the
                    layout used
)",
      R"(  --verbose         print the status of every frame on standard error, and
                    the keyboard layout typed for
)"};
  return options;
}

}  // namespace keyferry

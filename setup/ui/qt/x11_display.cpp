#include "setup/ui/qt/x11_display.h"

#include <X11/Xlib.h>

namespace keyferry {

bool CanOpenX11Display() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  XCloseDisplay(display);
  return true;
}

}  // namespace keyferry

// x11_key_sink: the focused window of the X11 end-to-end tests and the
// typing benchmark. It maps a window, takes the input focus, prints "ready"
// once it has it, and from then on writes the text of every key press to
// stdout, flushed at once:
//   - the characters XLookupString gives, tab included;
//   - Return (and KP_Enter) as a line end, so a reader gets one line per
//     typed line;
//   - any other key that gives no printable text, except the modifiers, as
//     "<keysym name>", e.g. "<Up>", "<Down>", "<KP_Delete>", so a wrong key
//     shows in the output instead of vanishing.
// It runs until it is killed or its X server goes away.
//
//   x11_key_sink [DISPLAY]
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <cstdio>
#include <string>

namespace {

bool IsPrintable(char c) { return c == '\t' || (c >= 0x20 && c < 0x7F); }

// The text one key press stands for in the output.
std::string KeyPressText(XKeyEvent* event) {
  char buffer[32];
  KeySym keysym = NoSymbol;
  const int count = XLookupString(event, buffer, sizeof buffer, &keysym, nullptr);
  if (keysym == XK_Return || keysym == XK_KP_Enter) return "\n";
  if (IsModifierKey(keysym) || keysym == NoSymbol) return "";
  std::string text(buffer, count > 0 ? count : 0);
  bool printable = !text.empty();
  for (char c : text) printable = printable && IsPrintable(c);
  if (printable) return text;
  const char* name = XKeysymToString(keysym);
  return std::string("<") + (name != nullptr ? name : "?") + ">";
}

}  // namespace

int main(int argc, char** argv) {
  Display* display = XOpenDisplay(argc > 1 ? argv[1] : nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "x11_key_sink: cannot open the X display\n");
    return 1;
  }
  // Xlib loads its keymap on first use. Loaded in the middle of a burst of
  // keymap changes and key presses (the first press is often Shift), it can
  // miss a change still queued; toolkits load it at start, and so do we.
  XKeysymToKeycode(display, XK_a);
  const int screen = DefaultScreen(display);
  Window window = XCreateSimpleWindow(display, RootWindow(display, screen), 0, 0, 400, 100, 0,
                                      BlackPixel(display, screen), WhitePixel(display, screen));
  XStoreName(display, window, "x11_key_sink");
  XSelectInput(display, window, KeyPressMask | StructureNotifyMask | FocusChangeMask);
  XMapRaised(display, window);

  bool focused = false;
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    switch (event.type) {
      case MapNotify:
        // There is no window manager: the focus is ours to take.
        XSetInputFocus(display, window, RevertToParent, CurrentTime);
        break;
      case FocusIn:
        if (!focused && event.xfocus.window == window) {
          focused = true;
          std::fputs("ready\n", stdout);
          std::fflush(stdout);
        }
        break;
      case MappingNotify:
        XRefreshKeyboardMapping(&event.xmapping);
        break;
      case KeyPress:
        if (focused) {
          const std::string text = KeyPressText(&event.xkey);
          if (!text.empty()) {
            std::fwrite(text.data(), 1, text.size(), stdout);
            std::fflush(stdout);
          }
        }
        break;
      default:
        break;
    }
  }
}

// Whether the X display Qt's xcb platform would use can be opened, asked
// before Qt is started: Qt aborts the program when it cannot open it. Apart
// from the Qt files, since Xlib's macros clash with Qt's names.
#pragma once

namespace keyferry {

// Opens and closes $DISPLAY.
bool CanOpenX11Display();

}  // namespace keyferry

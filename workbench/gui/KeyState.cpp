#include "KeyState.h"

#include <QGuiApplication>

#include "LeftShift.h"

#if defined(KIV_HAVE_X11) && QT_CONFIG(xcb)
// After Qt: Xlib defines macros (None, Bool, Status) that Qt's headers use as names.
#include <X11/Xlib.h>
#include <X11/keysym.h>
#endif

namespace kiv::gui {

bool LeftShiftHeld() {
  if (const std::optional<bool> down = LeftShiftDownBySystem()) return *down;
#if defined(KIV_HAVE_X11) && QT_CONFIG(xcb)
  if (const auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>()) {
    if (Display* display = x11->display()) {
      char keys[32] = {};
      XQueryKeymap(display, keys);
      const KeyCode code = XKeysymToKeycode(display, XK_Shift_L);
      if (code != 0) return (keys[code / 8] & (1 << (code % 8))) != 0;
    }
  }
#endif
  // Wayland and the offscreen platform do not tell the two Shift keys apart: either one counts.
  return QGuiApplication::queryKeyboardModifiers().testFlag(Qt::ShiftModifier);
}

}  // namespace kiv::gui

// The looks of our own window on X11: its class hint, no decoration, its icons
// and its shape.
#include "platform/x11/x11_window_looks.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

#include <algorithm>
#include <climits>

#include "platform/x11/x11_handles.h"

namespace launcher::x11 {

namespace {

Display* AsDisplay(void* display) {
  return static_cast<Display*>(display);
}

}  // namespace

bool SetClassHint(void* display, unsigned long window, const std::string& name) {
  // XPtr frees the hint with XFree; a null from XAllocClassHint gives false before anything is
  // sent.
  XPtr<XClassHint> hint(XAllocClassHint());
  if (!hint) {
    return false;
  }
  // The hint's fields are non-const char pointers, so writable copies of `name` back them.
  std::string instance = name;
  std::string klass = name;
  hint->res_name = instance.data();
  hint->res_class = klass.data();
  XSetClassHint(AsDisplay(display), window, hint.get());
  // XFlush sends the buffered requests now without waiting for the server's reply or errors, so
  // true says only that they were sent.
  XFlush(AsDisplay(display));
  return true;
}

bool SetUndecoratedAppWindow(void* display, unsigned long window) {
  Display* x = AsDisplay(display);
  // Bit 1 of the flags word marks the decorations field as meaningful; that field left at 0 asks
  // for no frame or title bar.
  constexpr unsigned long kDecorationsFlag = 1UL << 1;
  // flags, functions, decorations, input mode, status
  const unsigned long hints[5] = {kDecorationsFlag, 0, 0, 0, 0};
  const Atom motif = XInternAtom(x, "_MOTIF_WM_HINTS", False);
  // Format 32 data is handed to Xlib as C longs, hence the array of unsigned long; 5 is its
  // element count.
  XChangeProperty(x, window, motif, motif, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(hints), 5);
  XDeleteProperty(x, window, XA_WM_TRANSIENT_FOR);
  XFlush(x);
  return true;
}

bool SetIcons(void* display, unsigned long window, const std::vector<IconImage>& icons) {
  std::vector<unsigned long> data;
  // Each picture adds width, height, then its pixels: a 2x2 icon adds 6 values.
  for (const IconImage& icon : icons) {
    // A picture with a non-positive side or a pixel count other than width times height is
    // skipped, not fatal to the others.
    if (icon.width <= 0 || icon.height <= 0 ||
        icon.argb.size() !=
            static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height)) {
      continue;
    }
    data.push_back(static_cast<unsigned long>(icon.width));
    data.push_back(static_cast<unsigned long>(icon.height));
    data.insert(data.end(), icon.argb.begin(), icon.argb.end());
  }
  if (data.empty()) {
    return false;
  }
  Display* x = AsDisplay(display);
  XChangeProperty(x, window, XInternAtom(x, "_NET_WM_ICON", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(data.data()),
                  static_cast<int>(data.size()));
  XFlush(x);
  return true;
}

bool SetShape(void* display, unsigned long window, const std::vector<ShapeRectangle>& rectangles) {
  Display* x = AsDisplay(display);
  int eventBase = 0;
  int errorBase = 0;
  if (XShapeQueryExtension(x, &eventBase, &errorBase) == 0) {
    return false;
  }
  std::vector<XRectangle> clipped;
  clipped.reserve(rectangles.size());
  for (const ShapeRectangle& rect : rectangles) {
    // The sums are taken in 64 bits so x plus width cannot overflow; x = -40000, width = 50000
    // gives left -32768, right 10000, width 42768.
    const std::int64_t left = std::max<std::int64_t>(rect.x, SHRT_MIN);
    const std::int64_t top = std::max<std::int64_t>(rect.y, SHRT_MIN);
    const std::int64_t right = std::min<std::int64_t>(std::int64_t{rect.x} + rect.width, SHRT_MAX);
    const std::int64_t bottom =
        std::min<std::int64_t>(std::int64_t{rect.y} + rect.height, SHRT_MAX);
    // A rectangle left with no area is dropped; if all are dropped, the empty list still replaces
    // the shape.
    if (right <= left || bottom <= top) {
      continue;
    }
    clipped.push_back(XRectangle{static_cast<short>(left), static_cast<short>(top),
                                 static_cast<unsigned short>(right - left),
                                 static_cast<unsigned short>(bottom - top)});
  }
  // ShapeSet replaces the bounding shape rather than adding to it; Unsorted promises the server no
  // order.
  XShapeCombineRectangles(x, window, ShapeBounding, 0, 0, clipped.data(),
                          static_cast<int>(clipped.size()), ShapeSet, Unsorted);
  XFlush(x);
  return true;
}

}  // namespace launcher::x11

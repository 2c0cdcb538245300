#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The looks of our own window on X11 beside what SDL offers: its class hint, no
// decoration, its icons and its shape.
//
// The display and window are passed as the handles SDL reports (`Display*` as
// void*, `Window` as unsigned long) so that callers need no Xlib header.
namespace launcher::x11 {

// Sets both parts of WM_CLASS (instance and class) to `name`.
bool SetClassHint(void* display, unsigned long window, const std::string& name);

// Makes the window an undecorated application window with a taskbar entry: no
// frame or title bar (_MOTIF_WM_HINTS) and not transient for another window.
bool SetUndecoratedAppWindow(void* display, unsigned long window);

// One icon picture: `argb` holds width x height pixels, top row first, each
// 0xAARRGGBB.
struct IconImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> argb;
};

// Publishes the pictures as the window's icons (_NET_WM_ICON), all sizes at once.
bool SetIcons(void* display, unsigned long window, const std::vector<IconImage>& icons);

struct ShapeRectangle {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// Makes the window's bounding shape (what is drawn and what takes input) the
// union of the rectangles; an empty list makes the window invisible. Rectangles
// outside the range the protocol can carry are clipped to it. False when the
// server lacks the shape extension.
bool SetShape(void* display, unsigned long window, const std::vector<ShapeRectangle>& rectangles);

}  // namespace launcher::x11

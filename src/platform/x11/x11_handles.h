#pragma once

#include <X11/Xlib.h>

#include <memory>

// Owners of what Xlib hands out: a display connection, and data to be freed
// with XFree.
namespace launcher::x11 {

struct DisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};
using UniqueDisplay = std::unique_ptr<Display, DisplayCloser>;

struct XFreer {
  void operator()(void* data) const {
    if (data != nullptr) {
      XFree(data);
    }
  }
};
template <typename T>
using XPtr = std::unique_ptr<T, XFreer>;

}  // namespace launcher::x11

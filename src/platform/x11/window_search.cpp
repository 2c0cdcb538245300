// Bringing another program's window to the front on X11.
#include "platform/window_search.h"

#include "platform/x11/x11_window_search.h"

namespace launcher::platform {

bool RaiseWindow(std::string_view windowClass, std::string_view title) {
  return x11::RaiseWindow(windowClass, title);
}

}  // namespace launcher::platform

// Bringing another program's window to the front on Windows.
#include "platform/window_search.h"

#include "platform/win32/wide.h"
#include "text/text.h"

namespace launcher::platform {

bool RaiseWindow(std::string_view windowClass, std::string_view title) {
  const std::wstring wideClass = win32::Wide(Utf8ToUtf16(windowClass));
  const std::wstring wideTitle = win32::Wide(Utf8ToUtf16(title));
  // An empty title passes null, so FindWindowW takes the first top-level window of that class
  // whatever its title.
  const HWND window = ::FindWindowW(wideClass.c_str(), title.empty() ? nullptr : wideTitle.c_str());
  if (window == nullptr) {
    return false;
  }
  // A hidden window still counts as found and gives true, but is left hidden; only a visible one
  // is restored, put on top and given the foreground.
  if (::IsWindowVisible(window) != 0) {
    ::ShowWindow(window, SW_SHOWNORMAL);
    ::SetWindowPos(window, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
    ::SetForegroundWindow(window);
  }
  return true;
}

}  // namespace launcher::platform

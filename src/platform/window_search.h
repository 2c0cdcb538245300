#pragma once

#include <string_view>

// Bringing another program's window to the front.
namespace launcher::platform {

// Brings another program's top-level window of class `windowClass` (titled
// `title`, when that is not empty) to the front, in its normal size. On
// Windows: FindWindowW, then ShowWindow with SW_SHOWNORMAL, SetWindowPos to
// the top (which Wine needs to raise it) and SetForegroundWindow; a window
// that is not shown (the stand-in of the text displays) is only found, never
// shown. On Linux: the X11 window search of launcher_x11. False when no
// such window is found.
bool RaiseWindow(std::string_view windowClass, std::string_view title);

}  // namespace launcher::platform

#pragma once

#include <string>
#include <string_view>

// Finding another program's window on an X display by its class and title,
// and bringing it to the front.
namespace launcher::x11 {

// Finds a window whose WM_CLASS class part is `windowClass` and, unless `title`
// is empty, whose title is exactly `title`, on the display named by $DISPLAY,
// and activates it in its normal state: shown when hidden, restored when
// minimised or maximised, raised and given the focus. Returns whether a window
// was found and asked to activate; false without a display (nothing done).
bool RaiseWindow(std::string_view windowClass, std::string_view title);

// Same, on the named display (for example ":5").
bool RaiseWindowOn(const std::string& displayName, std::string_view windowClass,
                   std::string_view title);

}  // namespace launcher::x11

// The window's geometry: the hit test, the placement and the bar widths.
#include "ui/window_geometry.h"

#include <algorithm>

namespace launcher::ui {

HitArea HitTest(std::int32_t x, std::int32_t y) {
  return kCloseArea.Contains(x, y) ? HitArea::kClient : HitArea::kCaption;
}

Point CentredPosition(const Rect& desktop, std::int32_t width, std::int32_t height) {
  // Wide arithmetic: a skin larger than the desktop gives a negative position,
  // never an overflow.
  const auto x = (static_cast<std::int64_t>(desktop.right) - width - desktop.left) / 2;
  const auto y = (static_cast<std::int64_t>(desktop.bottom) - height - desktop.top) / 2;
  return Point{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)};
}

std::int32_t BarFillWidth(std::int32_t percent) {
  const std::int64_t width = static_cast<std::int64_t>(percent) * kBarWidth / 100;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(width, 0, kBarWidth));
}

}  // namespace launcher::ui

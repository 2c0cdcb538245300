#pragma once

#include <cstdint>

#include "ui/layout.h"

// The window's geometry: the hit test, the placement and the bar widths.
namespace launcher::ui {

enum class HitArea {
  kClient,   // the close button area: presses and releases reach the window
  kCaption,  // everywhere else: a press starts dragging the window
};

// Hit test in window coordinates: the close button area, 194 <= x <= 212 and
// 24 <= y <= 41, is client; every other point is caption.
HitArea HitTest(std::int32_t x, std::int32_t y);

struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend constexpr bool operator==(const Point&, const Point&) = default;
};

// Top-left corner that centres a window of the given size on the desktop:
// ((right - width - left) / 2, (bottom - height - top) / 2), divisions
// truncating towards zero.
Point CentredPosition(const Rect& desktop, std::int32_t width, std::int32_t height);

// Filled width of a progress bar for a percentage: value x 140 / 100 in integer
// arithmetic truncating towards zero, kept within 0..140 whatever the value so a
// bar never draws outside its rectangle.
std::int32_t BarFillWidth(std::int32_t percent);

}  // namespace launcher::ui

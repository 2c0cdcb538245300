#pragma once

#include <cstdint>

// Where things sit on the skin, and the colours and sizes the window draws
// with.
namespace launcher::ui {

// A rectangle in window pixels; right and bottom are exclusive.
struct Rect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;

  constexpr std::int32_t Width() const { return right - left; }
  constexpr std::int32_t Height() const { return bottom - top; }
  constexpr bool Empty() const { return right <= left || bottom <= top; }
  constexpr bool Contains(std::int32_t x, std::int32_t y) const {
    return x >= left && x < right && y >= top && y < bottom;
  }
  friend constexpr bool operator==(const Rect&, const Rect&) = default;
};

struct Colour {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  friend constexpr bool operator==(const Colour&, const Colour&) = default;
};

// Where things sit on the skin. The window has no frame, so window and skin
// coordinates are the same.
inline constexpr Rect kCloseArea{194, 24, 213, 42};
inline constexpr Rect kUpperBar{47, 119, 187, 129};
inline constexpr Rect kLowerBar{47, 132, 187, 142};
inline constexpr Rect kStatusLine{47, 154, 187, 168};
inline constexpr Rect kSecondStatusLine{47, 169, 187, 183};

// A skin must be at least this large for every area to lie on it.
inline constexpr std::int32_t kMinimumSkinWidth = 213;
inline constexpr std::int32_t kMinimumSkinHeight = 183;

// Size of each bar image, track and fills alike.
inline constexpr std::int32_t kBarWidth = 140;
inline constexpr std::int32_t kBarHeight = 10;

// Pixels of the skin in this colour are outside the window's shape (0xRRGGBB).
inline constexpr std::uint32_t kSkinKeyColour = 0xFF00FF;

inline constexpr Colour kStatusTextColour{250, 232, 162};
// Cell height of the status font in pixels.
inline constexpr int kStatusFontHeight = 13;

// Without a usable skin the window takes the size of its dialog template
// (230 x 111 dialog units in a 9-point font: 345 x 167 pixels), grown to hold
// the second status line, on a plain dark background.
inline constexpr std::int32_t kFallbackWidth = 345;
inline constexpr std::int32_t kFallbackHeight = 183;
inline constexpr Colour kFallbackBackground{28, 24, 22};

}  // namespace launcher::ui

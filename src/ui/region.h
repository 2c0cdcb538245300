#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "ui/layout.h"

// Pixel regions kept as bands, and the window's shape made from the skin's
// pixels.
namespace launcher::ui {

// A set of pixels, kept as horizontal bands: each band covers rows [top, bottom)
// and holds sorted, disjoint, non-touching spans [left, right). Adjacent bands
// with equal spans are merged, so equal pixel sets have equal bands.
class Region {
 public:
  struct Span {
    std::int32_t left = 0;
    std::int32_t right = 0;
    friend bool operator==(const Span&, const Span&) = default;
  };
  struct Band {
    std::int32_t top = 0;
    std::int32_t bottom = 0;
    std::vector<Span> spans;
    friend bool operator==(const Band&, const Band&) = default;
  };

  Region() = default;
  // The union of the given rectangles (empty ones are skipped).
  static Region FromRectangles(const std::vector<Rect>& rectangles);

  // This = this united with `other`.
  void Unite(const Region& other);

  bool Empty() const { return bands_.empty(); }
  bool Contains(std::int32_t x, std::int32_t y) const;
  // Number of pixels covered.
  std::int64_t Area() const;
  // Smallest rectangle holding every pixel; all zero when empty.
  Rect Bounds() const;
  // The pixels as rectangles in y-x banded order, one per span of each band.
  std::vector<Rect> Rectangles() const;
  const std::vector<Band>& Bands() const { return bands_; }

  friend bool operator==(const Region&, const Region&) = default;

 private:
  std::vector<Band> bands_;
};

// Read-only view of 32-bit pixels, top row first; each pixel is four bytes:
// blue, green, red and an ignored fourth byte.
struct PixelView {
  const std::uint8_t* pixels = nullptr;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::size_t pitch = 0;  // bytes from one row to the next
};

// How the shape was put together; for tests and measurements.
struct RegionBuildStats {
  std::size_t runs = 0;             // rectangles appended
  std::size_t batches = 0;          // regions made from the buffer and united
  std::size_t largestCapacity = 0;  // room of the rectangle buffer at its largest
};

// The shape of a skin: every pixel whose colour differs from `keyColour`
// (0xRRGGBB, compared exactly, the fourth byte ignored), built from horizontal
// runs one pixel high. The rectangle buffer starts with room for 100 and grows
// by 100; every 2000 rectangles are made into a region and united into the
// result. No pixels (a null view or a zero size): no region.
std::optional<Region> CreateRegionFromBitmap(const PixelView& bitmap, std::uint32_t keyColour,
                                             RegionBuildStats* stats = nullptr);

}  // namespace launcher::ui

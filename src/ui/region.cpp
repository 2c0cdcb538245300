// Pixel regions kept as bands, and the window's shape made from the skin's
// pixels.
#include "ui/region.h"

#include <algorithm>
#include <array>
#include <limits>

namespace launcher::ui {

namespace {

using Span = Region::Span;
using Band = Region::Band;

// Sorts spans and joins those that overlap or touch.
std::vector<Span> Normalise(std::vector<Span> spans) {
  std::sort(spans.begin(), spans.end(),
            [](const Span& a, const Span& b) { return a.left < b.left; });
  std::vector<Span> merged;
  for (const Span& span : spans) {
    // A span starting at or before the last merged right overlaps or touches it, so [0,5) then
    // [5,8) gives [0,8). The max stops a span lying inside another, such as [2,4) after [0,10),
    // from pulling right back to 4.
    if (!merged.empty() && span.left <= merged.back().right) {
      merged.back().right = std::max(merged.back().right, span.right);
    } else {
      merged.push_back(span);
    }
  }
  return merged;
}

// Rows with no spans add no band, so no stored band is empty and bands may have gaps between them.
// A band that starts where the last one ends, with equal spans, only moves that band's bottom, so
// equal pixel sets end with equal bands.
void AppendBand(std::vector<Band>& bands, std::int32_t top, std::int32_t bottom,
                std::vector<Span> spans) {
  if (spans.empty()) {
    return;
  }
  if (!bands.empty() && bands.back().bottom == top && bands.back().spans == spans) {
    bands.back().bottom = bottom;
    return;
  }
  bands.push_back(Band{top, bottom, std::move(spans)});
}

}  // namespace

// Sweeps the strips between distinct top and bottom edges; every rectangle's edges are among them,
// so an active rectangle covers its whole strip. With {0,0,10,2} and {5,1,15,3} the edges are
// 0,1,2,3 and the bands are [0,1) [0,10), [1,2) [0,15) and [2,3) [5,15).
Region Region::FromRectangles(const std::vector<Rect>& rectangles) {
  std::vector<Rect> sorted;
  sorted.reserve(rectangles.size());
  std::vector<std::int32_t> edges;
  for (const Rect& rect : rectangles) {
    if (!rect.Empty()) {
      sorted.push_back(rect);
      edges.push_back(rect.top);
      edges.push_back(rect.bottom);
    }
  }
  std::sort(sorted.begin(), sorted.end(),
            [](const Rect& a, const Rect& b) { return a.top < b.top; });
  std::sort(edges.begin(), edges.end());
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());

  Region region;
  std::vector<Rect> active;
  std::size_t next = 0;
  for (std::size_t i = 0; i + 1 < edges.size(); ++i) {
    const std::int32_t top = edges[i];
    const std::int32_t bottom = edges[i + 1];
    std::erase_if(active, [top](const Rect& rect) { return rect.bottom <= top; });
    // The rectangles are sorted by top, so one cursor admits each rectangle once, when its first
    // strip is reached.
    while (next < sorted.size() && sorted[next].top <= top) {
      active.push_back(sorted[next++]);
    }
    std::vector<Span> spans;
    spans.reserve(active.size());
    for (const Rect& rect : active) {
      spans.push_back(Span{rect.left, rect.right});
    }
    AppendBand(region.bands_, top, bottom, Normalise(std::move(spans)));
  }
  return region;
}

// Runs the same strip sweep over both band lists. Each list is sorted and its bands do not
// overlap, so a cursor skips the bands that ended by top, and the band it lands on counts only
// once it has begun; both lists' spans are pooled and normalised.
void Region::Unite(const Region& other) {
  if (other.bands_.empty()) {
    return;
  }
  if (bands_.empty()) {
    bands_ = other.bands_;
    return;
  }
  std::vector<std::int32_t> edges;
  for (const std::vector<Band>* list :
       std::array<const std::vector<Band>*, 2>{&bands_, &other.bands_}) {
    for (const Band& band : *list) {
      edges.push_back(band.top);
      edges.push_back(band.bottom);
    }
  }
  std::sort(edges.begin(), edges.end());
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());

  std::vector<Band> result;
  std::size_t a = 0;
  std::size_t b = 0;
  for (std::size_t i = 0; i + 1 < edges.size(); ++i) {
    const std::int32_t top = edges[i];
    const std::int32_t bottom = edges[i + 1];
    while (a < bands_.size() && bands_[a].bottom <= top) {
      ++a;
    }
    while (b < other.bands_.size() && other.bands_[b].bottom <= top) {
      ++b;
    }
    std::vector<Span> spans;
    if (a < bands_.size() && bands_[a].top <= top) {
      spans.insert(spans.end(), bands_[a].spans.begin(), bands_[a].spans.end());
    }
    if (b < other.bands_.size() && other.bands_[b].top <= top) {
      spans.insert(spans.end(), other.bands_[b].spans.begin(), other.bands_[b].spans.end());
    }
    AppendBand(result, top, bottom, Normalise(std::move(spans)));
  }
  bands_ = std::move(result);
}

// Finds the first band whose bottom exceeds y. The point is outside when no band is left or y lies
// above that band's top, as y=3 does with bands [0,2) and [5,7).
bool Region::Contains(std::int32_t x, std::int32_t y) const {
  const auto band =
      std::upper_bound(bands_.begin(), bands_.end(), y,
                       [](std::int32_t value, const Band& b) { return value < b.bottom; });
  if (band == bands_.end() || y < band->top) {
    return false;
  }
  return std::any_of(band->spans.begin(), band->spans.end(),
                     [x](const Span& span) { return x >= span.left && x < span.right; });
}

// The product is taken in 64 bits so a wide, tall region cannot overflow; the upper bar, [47,187)
// over rows [119,129), counts 1400.
std::int64_t Region::Area() const {
  std::int64_t area = 0;
  for (const Band& band : bands_) {
    for (const Span& span : band.spans) {
      area += static_cast<std::int64_t>(span.right - span.left) * (band.bottom - band.top);
    }
  }
  return area;
}

Rect Region::Bounds() const {
  if (bands_.empty()) {
    return Rect{};
  }
  // Top and bottom come from the first and last bands, and left and right from each band's first
  // and last span, which every stored band has.
  Rect bounds{std::numeric_limits<std::int32_t>::max(), bands_.front().top,
              std::numeric_limits<std::int32_t>::min(), bands_.back().bottom};
  for (const Band& band : bands_) {
    bounds.left = std::min(bounds.left, band.spans.front().left);
    bounds.right = std::max(bounds.right, band.spans.back().right);
  }
  return bounds;
}

std::vector<Rect> Region::Rectangles() const {
  std::vector<Rect> rectangles;
  for (const Band& band : bands_) {
    for (const Span& span : band.spans) {
      rectangles.push_back(Rect{span.left, band.top, span.right, band.bottom});
    }
  }
  return rectangles;
}

namespace {

// A batch closes at exactly kBatchSize rectangles, and the room grows by kBufferStep only when
// full: it grows at 100, 200 and so on up to 1900, and the 2000th rectangle flushes first, so the
// room stays at most 2000.
constexpr std::size_t kBufferStep = 100;
constexpr std::size_t kBatchSize = 2000;

// The rectangles of one batch, with room that grows in fixed steps.
class RunBuffer {
 public:
  RunBuffer() { rectangles_.reserve(capacity_); }

  // Capacity() reports the room asked for, not the vector's own capacity, which reserve may set
  // higher.
  void Append(const Rect& rect) {
    if (rectangles_.size() == capacity_) {
      capacity_ += kBufferStep;
      rectangles_.reserve(capacity_);
    }
    rectangles_.push_back(rect);
  }
  std::size_t Count() const { return rectangles_.size(); }
  std::size_t Capacity() const { return capacity_; }
  const std::vector<Rect>& Rectangles() const { return rectangles_; }
  void Clear() { rectangles_.clear(); }

 private:
  std::size_t capacity_ = kBufferStep;
  std::vector<Rect> rectangles_;
};

}  // namespace

std::optional<Region> CreateRegionFromBitmap(const PixelView& bitmap, std::uint32_t keyColour,
                                             RegionBuildStats* stats) {
  // A pitch below four bytes per pixel would make rows overlap, so such a view makes no region,
  // like a null or zero-sized one.
  if (bitmap.pixels == nullptr || bitmap.width <= 0 || bitmap.height <= 0 ||
      bitmap.pitch < static_cast<std::size_t>(bitmap.width) * 4) {
    return std::nullopt;
  }
  const auto keyBlue = static_cast<std::uint8_t>(keyColour & 0xFF);
  const auto keyGreen = static_cast<std::uint8_t>((keyColour >> 8) & 0xFF);
  const auto keyRed = static_cast<std::uint8_t>((keyColour >> 16) & 0xFF);

  RegionBuildStats local;
  RunBuffer buffer;
  local.largestCapacity = buffer.Capacity();
  std::optional<Region> result;
  const auto flush = [&] {
    // An empty batch still makes a (empty) region, as the last batch of an
    // all-key skin does: the result is then an empty shape, not none.
    Region batch = Region::FromRectangles(buffer.Rectangles());
    ++local.batches;
    if (result) {
      result->Unite(batch);
    } else {
      result = std::move(batch);
    }
    buffer.Clear();
  };

  for (std::int32_t y = 0; y < bitmap.height; ++y) {
    const std::uint8_t* row = bitmap.pixels + static_cast<std::size_t>(y) * bitmap.pitch;
    const auto isKey = [&](std::int32_t x) {
      const std::uint8_t* pixel = row + static_cast<std::size_t>(x) * 4;
      return pixel[0] == keyBlue && pixel[1] == keyGreen && pixel[2] == keyRed;
    };
    std::int32_t x = 0;
    // Each pass takes a run of non-key pixels, then steps over the key pixel that ended it: in a
    // row of width 5 with a key at x=2 the runs are [0,2) and [3,5).
    while (x < bitmap.width) {
      const std::int32_t x0 = x;
      while (x < bitmap.width && !isKey(x)) {
        ++x;
      }
      if (x > x0) {
        buffer.Append(Rect{x0, y, x, y + 1});
        ++local.runs;
        local.largestCapacity = std::max(local.largestCapacity, buffer.Capacity());
        if (buffer.Count() == kBatchSize) {
          flush();
        }
      }
      ++x;
    }
  }
  // This flush runs even with an empty buffer, so every valid view yields a region: 0 runs give
  // one batch, and 2000 runs give two.
  flush();
  if (stats != nullptr) {
    *stats = local;
  }
  return result;
}

}  // namespace launcher::ui

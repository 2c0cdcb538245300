// Opening the GDI window: the skin and its shape, the fonts, the icons, the
// bar pictures and the window's dialog from its template.
#include <algorithm>
#include <climits>
#include <utility>
#include <vector>

#include "protocol/program_names.h"
#include "text/text.h"
#include "ui/gdi/gdi_window.h"
#include "ui/gdi/resource_ids.h"

namespace launcher::ui {

namespace {

// Rectangles handed to the window system per region, each batch united into the shape.
constexpr std::size_t kRegionBatch = 2000;
// Character set of the status font: the simplified-Chinese set.
constexpr BYTE kStatusCharacterSet = 134;

// The shape as a region of the window system: the rectangles in batches, each
// batch made into a region and united into the result.
UniqueRegion ToWindowRegion(const Region& shape) {
  const std::vector<Rect> rectangles = shape.Rectangles();
  UniqueRegion result;
  for (std::size_t first = 0; first < rectangles.size(); first += kRegionBatch) {
    const std::size_t count = std::min(kRegionBatch, rectangles.size() - first);
    std::vector<std::byte> buffer(sizeof(RGNDATAHEADER) + count * sizeof(RECT));
    auto* data = reinterpret_cast<RGNDATA*>(buffer.data());
    data->rdh.dwSize = sizeof(RGNDATAHEADER);
    data->rdh.iType = RDH_RECTANGLES;
    data->rdh.nCount = static_cast<DWORD>(count);
    data->rdh.nRgnSize = static_cast<DWORD>(count * sizeof(RECT));
    RECT bounds{INT_MAX, INT_MAX, INT_MIN, INT_MIN};
    auto* out = reinterpret_cast<RECT*>(data->Buffer);
    for (std::size_t i = 0; i < count; ++i) {
      const Rect& r = rectangles[first + i];
      out[i] = RECT{r.left, r.top, r.right, r.bottom};
      bounds.left = std::min<LONG>(bounds.left, r.left);
      bounds.top = std::min<LONG>(bounds.top, r.top);
      bounds.right = std::max<LONG>(bounds.right, r.right);
      bounds.bottom = std::max<LONG>(bounds.bottom, r.bottom);
    }
    data->rdh.rcBound = bounds;
    UniqueRegion batch(::ExtCreateRegion(nullptr, static_cast<DWORD>(buffer.size()), data));
    if (!batch) {
      continue;  // a region that fails to be made is skipped
    }
    if (!result) {
      result = std::move(batch);
    } else {
      ::CombineRgn(result.get(), result.get(), batch.get(), RGN_OR);
    }
  }
  return result;
}

}  // namespace

void GdiWindow::LoadSkin(const std::filesystem::path& path) {
  Surface loaded = BitmapSurface(UniqueBitmap(
      static_cast<HBITMAP>(::LoadImageW(nullptr, path.wstring().c_str(), IMAGE_BITMAP, 0, 0,
                                        LR_LOADFROMFILE | LR_CREATEDIBSECTION))));
  if (loaded.Ok() && loaded.Width() > 0 && loaded.Height() > 0) {
    // Every pixel as four bytes (blue, green, red, unused), top row first: the
    // shape is read from these, and they are what the window copies.
    Surface pixels = PixelSurface(loaded.Width(), loaded.Height());
    if (pixels.Ok() && ::BitBlt(pixels.Dc(), 0, 0, loaded.Width(), loaded.Height(), loaded.Dc(), 0,
                                0, SRCCOPY) != 0) {
      ::GdiFlush();
      const PixelView view{static_cast<const std::uint8_t*>(pixels.Bits()), pixels.Width(),
                           pixels.Height(), static_cast<std::size_t>(pixels.Width()) * 4};
      facts_.shape = CreateRegionFromBitmap(view, kSkinKeyColour, &facts_.shapeStats);
      facts_.width = pixels.Width();
      facts_.height = pixels.Height();
      facts_.hasSkin = true;
      skin_ = std::move(pixels);
      return;
    }
  }
  // No usable skin: a plain dark rectangle, so the status still shows.
  skin_ = PixelSurface(kFallbackWidth, kFallbackHeight);
  if (skin_.Ok()) {
    const std::uint32_t pixel = std::uint32_t{kFallbackBackground.red} << 16 |
                                std::uint32_t{kFallbackBackground.green} << 8 |
                                kFallbackBackground.blue;
    std::fill_n(static_cast<std::uint32_t*>(skin_.Bits()),
                static_cast<std::size_t>(kFallbackWidth) * kFallbackHeight, pixel);
  }
}

void GdiWindow::CreateFonts(const std::string& family) {
  LOGFONTW description{};
  description.lfHeight = kStatusFontHeight;
  description.lfCharSet = kStatusCharacterSet;
  const std::wstring face = Wide(Utf8ToUtf16(family));
  face.copy(description.lfFaceName, LF_FACESIZE - 1);
  statusFont_.reset(::CreateFontIndirectW(&description));
  secondFont_.reset(::CreateFontIndirectW(&description));
  if (!statusFont_) {
    return;
  }
  // What the system made of the request, for the program's log and tests.
  const HDC dc = frame_.Dc();
  const HGDIOBJ previous = ::SelectObject(dc, statusFont_.get());
  wchar_t chosen[LF_FACESIZE] = {};
  TEXTMETRICW metrics{};
  const int length = ::GetTextFaceW(dc, LF_FACESIZE, chosen);
  if (length > 0 && ::GetTextMetricsW(dc, &metrics) != 0) {
    facts_.fontDescription = Utf16ToUtf8(std::u16string(chosen, chosen + length - 1)) +
                             " (character set " + std::to_string(metrics.tmCharSet) + ")";
  }
  ::SelectObject(dc, previous);
}

bool GdiWindow::Open(const LauncherWindowOptions& options) {
  // The launcher's class: the system dialog class's attributes under the
  // launcher's name, which the window template names. Registered once per
  // process; a later window finds it there.
  const HINSTANCE instance = ::GetModuleHandleW(nullptr);
  const std::wstring className = Wide(Utf8ToUtf16(names::kLauncherWindowClass));
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof(windowClass);
  if (::GetClassInfoExW(instance, className.c_str(), &windowClass) == 0) {
    if (::GetClassInfoExW(nullptr, L"#32770", &windowClass) == 0) {
      return false;
    }
    windowClass.cbSize = sizeof(windowClass);
    windowClass.hInstance = instance;
    windowClass.lpszClassName = className.c_str();
    if (::RegisterClassExW(&windowClass) == 0) {
      return false;
    }
  }
  icon_.reset(static_cast<HICON>(
      ::LoadImageW(instance, MAKEINTRESOURCEW(LAUNCHER_RESOURCE_ICON), IMAGE_ICON, 32, 32, 0)));
  smallIcon_.reset(static_cast<HICON>(
      ::LoadImageW(instance, MAKEINTRESOURCEW(LAUNCHER_RESOURCE_ICON), IMAGE_ICON, 16, 16, 0)));
  LoadSkin(options.skinPath);
  if (!skin_.Ok()) {
    return false;
  }
  frame_ = PixelSurface(facts_.width, facts_.height);
  if (!frame_.Ok()) {
    return false;
  }
  // A bitmap that fails to load leaves its surface empty; the skin shows there.
  upperFill_ = ResourceSurface(LAUNCHER_RESOURCE_BAR_UPPER);
  lowerFill_ = ResourceSurface(LAUNCHER_RESOURCE_BAR_LOWER);
  track_ = ResourceSurface(LAUNCHER_RESOURCE_BAR_TRACK);
  if (facts_.shape) {
    windowShape_ = ToWindowRegion(*facts_.shape);
  }
  CreateFonts(options.fontFamily);
  if (const HDC screen = ::GetDC(nullptr); screen != nullptr) {
    const int refresh = ::GetDeviceCaps(screen, VREFRESH);
    ::ReleaseDC(nullptr, screen);
    if (refresh > 1) {
      frameInterval_ = std::max<std::uint32_t>(1, 1000 / static_cast<std::uint32_t>(refresh));
    }
  }
  return true;
}

std::unique_ptr<LauncherWindow::Impl> MakePlatformWindow(BusySection& busy, Clock& clock,
                                                         WindowState& state) {
  return std::make_unique<GdiWindow>(busy, clock, state);
}

}  // namespace launcher::ui
